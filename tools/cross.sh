#!/bin/sh
# Cross-builds the kernel library, the variant checker and the module for
# aarch64 with Debian's cross tool chain into build/aarch64 (incremental),
# then runs the variant checker under qemu-user. Exits non-zero when the
# build fails or any variant differs from the scalar loops.
#
# From the host it runs itself inside the build root (tools/env.sh).
set -eu
cd "$(dirname "$0")/.."
[ "${VESK_ENV:-}" = 1 ] || exec tools/env.sh sh tools/cross.sh "$@"

bdir=build/aarch64
tc=cmake/aarch64-linux-gnu.cmake
# A changed tool chain file needs a fresh configuration.
sum=$(cksum <"$tc")
[ "$(cat "$bdir/toolchain.sum" 2>/dev/null)" = "$sum" ] || rm -rf "$bdir"
if [ ! -f "$bdir/CMakeCache.txt" ]; then
    mkdir -p "$bdir"
    echo "$sum" >"$bdir/toolchain.sum"
    cmakedir=$("$PY" -m pybind11 --cmakedir)
    cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$tc" \
        -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$cmakedir" >"$bdir/configure.log" 2>&1 ||
        { cat "$bdir/configure.log" >&2; rm -f "$bdir/CMakeCache.txt"; exit 1; }
fi
cmake --build "$bdir" --target vesk_kernels vesk_variants vesk_cpp >&2
exec qemu-aarch64 -L /usr/aarch64-linux-gnu "$bdir/vesk_variants"
