#!/usr/bin/env bash
# Checks the wheel in dist/ (made by tools/wheel.sh) as a user gets it, and
# runs the whole test suite against the installed module.
#
#   bash tools/test-wheel.sh [PYTEST ARG...]
#
# On the host: its own loader (ldd -r) must find every library and symbol
# version the module needs. In the sid root: the wheel is installed into a
# fresh venv (system site packages for NumPy and the test tools, no index);
# the module must be imported from there; auditwheel must report the
# manylinux tag; the module must need no glibc above 2.34, GLIBCXX above
# 3.4.29 or CXXABI above 1.3.13, and still hold its AVX-512 kernels; then
# pytest runs the suite with that venv's interpreter.
set -euo pipefail

die() { echo "test-wheel.sh: $*" >&2; exit 1; }
tag=manylinux_2_34_$(uname -m)

if [ "${1:-}" != --in-root ]; then
    top=$(cd "$(dirname "$0")/.." && pwd)
    shopt -s nullglob
    wheels=("$top"/dist/vesk_cpp-*-"$tag".whl)
    [ ${#wheels[@]} = 1 ] || die "expected one $tag wheel in dist/ (run tools/wheel.sh)"
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    python3 -m zipfile -e "${wheels[0]}" "$tmp"
    # Python's own symbols are resolved by the interpreter: only missing
    # libraries and versions count.
    if ldd -r "$tmp"/vesk_cpp.*.so 2>&1 | grep -E 'not found'; then
        die "the host's loader misses the above"
    fi
    echo "host $(ldd --version | head -n 1): the module's libraries and versions are all found"
    VESK_SUITE=sid exec "$top/tools/env.sh" bash tools/test-wheel.sh --in-root \
        "dist/${wheels[0]##*/}" "${@}"
fi

# Inside the sid root, at the checkout.
whl=$2; shift 2
venv=/tmp/vesk-wheel-venv
rm -rf "$venv"
"$PY" -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install -q --no-deps --no-index "$whl"
so=$(cd / && "$venv/bin/python" -c 'import vesk_cpp; print(vesk_cpp.__file__)')
case $so in "$venv"/*) ;; *) die "vesk_cpp came from $so, not from the venv" ;; esac
[ -f "$(dirname "$so")/vesk_cpp-stubs/__init__.pyi" ] || die "the stub package is not installed"

shown=$(auditwheel show "$whl")
case $shown in *"\"$tag\""*) ;; *) echo "$shown"; die "auditwheel does not report $tag" ;; esac
echo "auditwheel: $tag"

# The newest version of each versioned library the module may need.
newest() { printf '%s\n' "$@" | sort -V | tail -n 1; }
bad=0
for need in $(objdump -T "$so" | grep -oE '\((GLIBC|GLIBCXX|CXXABI)_[0-9.]+\)' | tr -d '()' | sort -u); do
    case $need in
        GLIBC_*) max=2.34 ;;
        GLIBCXX_*) max=3.4.29 ;;
        CXXABI_*) max=1.3.13 ;;
    esac
    v=${need#*_}
    if [ "$(newest "$v" "$max")" != "$max" ]; then echo "too new: $need"; bad=1; fi
done
[ $bad = 0 ] || die "the module needs symbol versions above its tag"
echo "symbol versions: at most GLIBC_2.34, GLIBCXX_3.4.29, CXXABI_1.3.13"

code=$(objdump -d --no-show-raw-insn "$so")
for r in zmm ymm; do
    case $code in *"%$r"*) ;; *) die "the module holds no code on $r registers" ;; esac
done
echo "runtime dispatch: AVX-512 and AVX2 variants present"

exec "$venv/bin/python" -m pytest -p no:cacheprovider "$@"
