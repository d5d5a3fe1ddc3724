#!/bin/sh
# Builds the libFuzzer harnesses of fuzz/ with clang under AddressSanitizer
# and UndefinedBehaviorSanitizer into build/fuzz (incremental) and runs each
# for a bounded time, starting from its seed corpus in fuzz/corpus/<name>/.
#
#   tools/fuzz.sh [SECONDS [NAME...]]   default: 60 seconds, every harness
#   tools/fuzz.sh --seeds [NAME...]     each seed once, no fuzzing
#
# New inputs go to build/fuzz/corpus-<name>/ (kept between runs), never to
# the committed seeds; a crashing input is saved as out/fuzz/<name>-crash-*
# and the script exits non-zero. The last lines of each run give the
# executions, their rate and the coverage (cov: edges, ft: features).
#
# From the host it runs itself inside the build root (tools/env.sh).
set -eu
cd "$(dirname "$0")/.."
[ "${VESK_ENV:-}" = 1 ] || exec tools/env.sh sh tools/fuzz.sh "$@"

secs=${1:-60}
[ $# -gt 0 ] && shift
case $secs in
--seeds) ;;
*[!0-9]* | '' | 0) echo "fuzz.sh: SECONDS must be a positive whole number, got '$secs'" >&2; exit 2 ;;
esac
[ $# -gt 0 ] || set -- stream header lossless lossless_v2

bdir=build/fuzz
. tools/configure.sh
configure "$bdir" -DCMAKE_CXX_COMPILER=clang++ -DVESK_FUZZ=ON -DVESK_SANITIZE=ON
targets=
for name in "$@"; do targets="$targets ${name}_fuzzer"; done
# shellcheck disable=SC2086
cmake --build "$bdir" --target $targets >&2

mkdir -p out/fuzz
export ASAN_OPTIONS=abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
if [ "$secs" = --seeds ]; then
    for name in "$@"; do
        "$bdir/fuzz/${name}_fuzzer" -artifact_prefix="out/fuzz/$name-" "fuzz/corpus/$name"/*
    done
    exit 0
fi
for name in "$@"; do
    mkdir -p "$bdir/corpus-$name"
    echo "== ${name}_fuzzer, $secs s" >&2
    "$bdir/fuzz/${name}_fuzzer" -max_total_time="$secs" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="out/fuzz/$name-" "$bdir/corpus-$name" "fuzz/corpus/$name" 2>"$bdir/$name.log" ||
        { tail -n 60 "$bdir/$name.log" >&2; echo "fuzz.sh: ${name}_fuzzer failed; see out/fuzz/$name-*" >&2; exit 1; }
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::(number_of_executed_units|average_exec_per_sec))' \
        "$bdir/$name.log" >&2
done
