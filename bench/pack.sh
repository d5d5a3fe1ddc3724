#!/bin/sh
# Builds the module and runs the pack job's benchmark; arguments go to bench/pack_bench.py.
exec "$(dirname "$0")/../tools/env.sh" sh -c '. tools/build.sh >&2; mkdir -p out; PYTHONPATH=$bdir:$PWD/python exec "$PY" bench/pack_bench.py "$@"' sh "$@"
