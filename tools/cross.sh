#!/bin/sh
# Cross-builds the kernel library, the variant checker, the module and the
# package's extension (vesk._native) for aarch64 with Debian's cross tool chain into build/aarch64 (incremental),
# then runs the variant checker and the round trips of the next lossless
# version (tests/lossless_v2_test.cpp) under qemu-user. Exits non-zero when
# the build fails, any variant differs from the scalar loops or any round
# trip fails.
#
# From the host it runs itself inside the build root (tools/env.sh).
set -eu
cd "$(dirname "$0")/.."
[ "${VESK_ENV:-}" = 1 ] || exec tools/env.sh sh tools/cross.sh "$@"

bdir=build/aarch64
tc=cmake/aarch64-linux-gnu.cmake
# A changed tool chain file needs a fresh configuration.
sum=$(cksum <"$tc")
[ "$(cat "$bdir/toolchain.sum" 2>/dev/null)" = "$sum" ] ||
    { rm -rf "$bdir" && mkdir -p "$bdir" && echo "$sum" >"$bdir/toolchain.sum"; }
. tools/configure.sh
configure "$bdir" -DCMAKE_TOOLCHAIN_FILE="$tc"
cmake --build "$bdir" --target vesk_kernels vesk_variants vesk_lossless_v2_test vesk_cpp vesk_native >&2
status=0
qemu-aarch64 -L /usr/aarch64-linux-gnu "$bdir/vesk_variants" || status=1
qemu-aarch64 -L /usr/aarch64-linux-gnu "$bdir/vesk_lossless_v2_test" || status=1
exit $status
