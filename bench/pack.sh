#!/bin/sh
# Builds the module and runs the pack job's benchmark; arguments go to
# bench/pack_bench.py.
set -eu
cd "$(dirname "$0")/.."
[ "${VESK_ENV:-}" = 1 ] || exec tools/env.sh sh bench/pack.sh "$@"
. tools/build.sh >&2
mkdir -p out
PYTHONPATH=$pythonpath exec "$PY" bench/pack_bench.py "$@"
