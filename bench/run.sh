#!/bin/sh
# Builds the module and runs the benchmark; arguments go to bench/bench.py.
exec "$(dirname "$0")/../tools/env.sh" sh -c '. tools/build.sh; PYTHONPATH=$bdir exec "$PY" bench/bench.py "$@"' sh "$@"
