#!/bin/sh
# Builds the module and times the codecs of this version against the first
# version's (commit 21aa85a, taken out of git here, on the host, since the
# build root has no git); arguments go to bench/codec_bench.py.
set -eu
cd "$(dirname "$0")/.."
if [ "${VESK_ENV:-}" != 1 ]; then
    rm -rf out/bench-old && mkdir -p out/bench-old
    git archive 21aa85a python/vesk | tar -x -C out/bench-old
    exec tools/env.sh sh bench/codecs.sh "$@"
fi
. tools/build.sh >&2
PYTHONPATH=$pythonpath exec "$PY" bench/codec_bench.py "$@"
