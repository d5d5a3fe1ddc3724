#!/bin/sh
# Builds the module and times the codecs of this version against another
# version's, in one run:
#
#   bash bench/codecs.sh [--against REV] [--repeat N]
#
# REV is any commit or branch (main, for instance); the default is the
# codecs' first version, commit 21aa85a. It is taken out of git here, on the
# host (the build root has no git), into out/bench-REV/, and built there
# when it has an extension of its own (vesk._native), so that its package
# runs on its own kernels. Other arguments go to bench/codec_bench.py.
set -eu
cd "$(dirname "$0")/.."
if [ "${VESK_ENV:-}" != 1 ]; then
    rev=21aa85a
    if [ "${1:-}" = --against ]; then
        [ $# -ge 2 ] || { echo "codecs.sh: --against needs a revision" >&2; exit 2; }
        rev=$2
        shift 2
    fi
    dest=out/bench-$(printf %s "$rev" | tr -c 'A-Za-z0-9._\n-' '-')
    mkdir -p "$dest"
    # The other version's build folder is kept between runs.
    find "$dest" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
    git archive "$rev" | tar -x -C "$dest"
    exec tools/env.sh sh bench/codecs.sh "$dest" "$rev" "$@"
fi
# Inside the build root: the other version's folder and name come first.
other=$1 rev=$2
shift 2
. tools/build.sh >&2
otherpath=$PWD/$other/python
if [ -d "$other/src/native" ]; then
    # shellcheck disable=SC2016  # the inner shell expands its own variables
    otherbuild=$(sh -c 'cd "$1" && . tools/build.sh >&2 && echo "$bdir"' sh "$other")
    otherpath=$otherbuild:$otherpath
fi
PYTHONPATH=$pythonpath exec "$PY" bench/codec_bench.py --other "$otherpath" --rev "$rev" "$@"
