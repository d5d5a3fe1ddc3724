#!/bin/sh
# Builds the module and prints the table of chunk and shard sizes against
# ratio and the time to read one frame (bench/chunks_bench.py), on a clip of
# the corpus that tools/corpus.sh fetches and on the pan:
#
#   bash bench/chunks.sh [--frames N] [--reads N]
set -eu
cd "$(dirname "$0")/.."
[ "${VESK_ENV:-}" = 1 ] || exec tools/env.sh sh bench/chunks.sh "$@"
. tools/build.sh >&2
sh tools/corpus.sh >&2
PYTHONPATH=$pythonpath exec "$PY" bench/chunks_bench.py "$@"
