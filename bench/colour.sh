#!/bin/sh
# Builds the module and runs the benchmark of the lossy YCoCg mode;
# arguments go to bench/colour_bench.py (--quick).
set -eu
cd "$(dirname "$0")/.."
[ "${VESK_ENV:-}" = 1 ] || exec tools/env.sh sh bench/colour.sh "$@"
. tools/build.sh >&2
PYTHONPATH=$pythonpath exec "$PY" bench/colour_bench.py "$@"
