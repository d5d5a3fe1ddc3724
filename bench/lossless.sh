#!/bin/sh
# Builds the module and runs the lossless benchmarks: first
# bench/lossless_bench.py (made-up pictures and stacks; arguments --quick,
# --frames N, --only NAME,... go to it), then bench/corpus_bench.py on the
# corpus of real data that tools/corpus.sh fetches (with --quick when given).
# --corpus-only runs the second alone.
set -eu
cd "$(dirname "$0")/.."
[ "${VESK_ENV:-}" = 1 ] || exec tools/env.sh sh bench/lossless.sh "$@"
. tools/build.sh >&2
mkdir -p out
quick="" first=1
for a in "$@"; do
    case $a in
        --quick) quick=--quick ;;
        --corpus-only) first= ;;
    esac
done
if [ -n "$first" ]; then
    for a in "$@"; do
        shift
        [ "$a" = --corpus-only ] || set -- "$@" "$a"
    done
    PYTHONPATH=$pythonpath "$PY" bench/lossless_bench.py "$@"
fi
sh tools/corpus.sh
PYTHONPATH=$pythonpath exec "$PY" bench/corpus_bench.py $quick
