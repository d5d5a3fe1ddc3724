#!/bin/sh
# Builds the module and runs the benchmark; arguments go to bench/bench.py.
# tests/ is on the path for the helpers the benchmark shares with the tests.
set -eu
cd "$(dirname "$0")/.."
[ "${VESK_ENV:-}" = 1 ] || exec tools/env.sh sh bench/run.sh "$@"
. tools/build.sh
PYTHONPATH=$pythonpath:$PWD/tests exec "$PY" bench/bench.py "$@"
