#!/usr/bin/env bash
# Builds the sdist and a portable wheel into dist/.
#
#   bash tools/wheel.sh
#
# The module is compiled and linked by Debian 12's GCC 12 against its glibc
# 2.36 and libstdc++ (linked dynamically), so that it needs no symbol
# version newer than glibc 2.34, GLIBCXX 3.4.29 and CXXABI 1.3.13; the wheel
# is tagged manylinux_2_34. Everything else (the build backend, CMake,
# Python 3.14's and pybind11's headers, auditwheel) comes from the sid root
# of tools/env.sh. The bookworm root is kept at $VESK_BOOKWORM_ROOT (default
# /var/cache/vesk-bookworm), made on first use and rebuilt whenever
# tools/bookworm-packages.txt changes. Needs root, as making the roots does.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
sid=${VESK_ROOT:-/var/cache/vesk-sid}
bw=${VESK_BOOKWORM_ROOT:-/var/cache/vesk-bookworm}
plat=manylinux_2_34_$(uname -m)
[ "$(id -u)" = 0 ] || { echo "wheel.sh: needs root (chroot and mounts)" >&2; exit 1; }

# Make or refresh both roots first.
VESK_SUITE=sid VESK_ROOT=$sid "$top/tools/env.sh" true
VESK_SUITE=bookworm VESK_ROOT=$bw VESK_PACKAGES=$top/tools/bookworm-packages.txt \
    "$top/tools/env.sh" true

# In a private mount namespace: sid's Python and pybind11 headers, CMake's
# modules and the checkout appear in the bookworm root at the paths sid sees them under, and
# the bookworm root appears at /mnt of the sid root, where tools/bookworm-cxx
# runs its g++.
multiarch=$(uname -m)-linux-gnu
# CMake's own modules too: it compiles some of them (its compiler checks).
cmakemods=$(cd "$sid" && set -- usr/share/cmake-* && [ -d "$1" ] && echo "$1")
# shellcheck disable=SC2016  # the script expands its own arguments
exec unshare -m -- /bin/sh -c '
    set -e
    top=$1 sid=$2 bw=$3 plat=$4; shift 4
    mount --make-rprivate /
    for d in "$@" src; do
        mkdir -p "$bw/$d"
        [ "$d" = src ] && from=$top || from=$sid/$d
        mount --bind "$from" "$bw/$d"
    done
    mount --rbind /dev "$bw/dev"
    [ -d "$sid/mnt" ] || { echo "wheel.sh: $sid has no /mnt" >&2; exit 1; }
    mount --rbind "$bw" "$sid/mnt"
    VESK_SUITE=sid VESK_ROOT=$sid exec "$top/tools/env.sh" \
        sh -c "exec \$PY tools/wheel-build.py $plat /src/tools/bookworm-cxx"
' sh "$top" "$sid" "$bw" "$plat" \
    usr/include/python3.14 "usr/include/$multiarch/python3.14" \
    usr/lib/python3/dist-packages/pybind11 "$cmakemods"
