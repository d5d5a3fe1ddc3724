#!/bin/sh
# Builds the module under AddressSanitizer and UndefinedBehaviorSanitizer
# with $PY and runs the whole test suite against it. Extra arguments go to
# pytest.
#
# The interpreter itself is not instrumented, so the sanitizer runtime and
# libstdc++ are preloaded. PYTHONMALLOC=malloc sends every Python object
# (small bytes objects included) through the checked allocator; leaks are not
# reported, since the interpreter keeps much of its memory until exit; a huge
# request fails as MemoryError, as without the sanitizer.
set -eu
VESK_SANITIZE=1
. tools/build.sh
asan=$(${CXX:-c++} -print-file-name=libasan.so)
stdcxx=$(${CXX:-c++} -print-file-name=libstdc++.so)
[ -f "$asan" ] || { echo "check-sanitized.sh: no libasan.so for ${CXX:-c++}" >&2; exit 1; }
LD_PRELOAD="$asan $stdcxx" \
ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
PYTHONMALLOC=malloc VESK_SANITIZED=1 PYTHONPATH=$bdir:$PWD/python exec "$PY" -m pytest "$@"
