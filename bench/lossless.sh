#!/bin/sh
# Builds the module and runs the lossless benchmark; arguments go to
# bench/lossless_bench.py (--quick, --frames N, --only NAME,...).
set -eu
cd "$(dirname "$0")/.."
[ "${VESK_ENV:-}" = 1 ] || exec tools/env.sh sh bench/lossless.sh "$@"
. tools/build.sh >&2
mkdir -p out
PYTHONPATH=$pythonpath exec "$PY" bench/lossless_bench.py "$@"
