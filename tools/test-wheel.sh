#!/usr/bin/env bash
# Checks the wheel in dist/ (made by tools/wheel.sh) as a user gets it, and
# runs the whole test suite against the installed module and package.
#
#   bash tools/test-wheel.sh [PYTEST ARG...]
#
# The wheel carries two extension modules: vesk_cpp and the vesk package's
# own vesk._native. On the host: its own loader (ldd -r) must find every
# library and symbol version each of them needs. In the sid root: the wheel
# is installed with its zarr extra, as the README shows it, into a fresh venv
# (system site packages for NumPy, the extra's libraries and the test tools,
# no index); both extensions must be imported from there and
# `python -m vesk --help` must run; auditwheel must report the manylinux
# tag; neither extension may need glibc above 2.34, GLIBCXX above 3.4.29 or
# CXXABI above 1.3.13; vesk_cpp must still hold its AVX-512 kernels; then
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
    for ext in vesk_cpp vesk/_native; do
        sos=("$tmp/$ext".*.so)
        [ ${#sos[@]} = 1 ] || die "the wheel holds ${#sos[@]} $ext extensions, not one"
        # Python's own symbols are resolved by the interpreter: only missing
        # libraries and versions count.
        if ldd -r "${sos[0]}" 2>&1 | grep -E 'not found'; then
            die "the host's loader misses the above for ${sos[0]#"$tmp"/}"
        fi
    done
    echo "host $(ldd --version | head -n 1): the libraries and versions of vesk_cpp and vesk._native are all found"
    VESK_SUITE=sid exec "$top/tools/env.sh" bash tools/test-wheel.sh --in-root \
        "dist/${wheels[0]##*/}" "${@}"
fi

# Inside the sid root, at the checkout.
whl=$2; shift 2
venv=/tmp/vesk-wheel-venv
rm -rf "$venv"
"$PY" -m venv --system-site-packages "$venv"
# The README's install line: the wheel with its zarr extra. Offline, pip
# cannot resolve the extra here: Debian's zarr declares a dependency
# (google-crc32c) that Debian does not package. So the wheel goes in without
# resolving, and the extra's own requirements are checked against what the
# system site packages hold.
[ "$(ls dist/vesk_cpp-*.whl)" = "$whl" ] || die "dist/ holds other wheels than $whl"
"$venv/bin/python" -m pip install -q --no-deps --no-index "$(ls dist/vesk_cpp-*.whl)[zarr]"
"$venv/bin/python" - <<'PY' || die "the zarr extra's requirements are not all met"
from importlib.metadata import PackageNotFoundError, requires, version

from packaging.requirements import Requirement

unmet = []
for line in requires("vesk_cpp") or []:
    req = Requirement(line)
    if req.marker is not None and not req.marker.evaluate({"extra": "zarr"}):
        continue
    try:
        found = version(req.name)
    except PackageNotFoundError:
        found = None
    if found is None or not req.specifier.contains(found, prereleases=True):
        unmet.append(f"{req} (installed: {found})")
for u in unmet:
    print("unmet:", u)
raise SystemExit(bool(unmet))
PY
echo "venv: the wheel with its zarr extra, whose requirements are all installed"
# Both extensions, from the venv; the package's command line runs.
where() { (cd / && "$venv/bin/python" -c "import $1 as m; print(m.__file__)"); }
so=$(where vesk_cpp)
native=$(where vesk._native)
for f in "$so" "$native"; do
    case $f in "$venv"/*) ;; *) die "$f is not in the venv" ;; esac
done
[ -f "$(dirname "$so")/vesk_cpp-stubs/__init__.pyi" ] || die "the stub package is not installed"
[ -f "$(dirname "$native")/_native.pyi" ] || die "vesk._native's stub is not installed"
(cd / && "$venv/bin/python" -m vesk --help >/dev/null) || die "python -m vesk --help fails in the venv"
echo "venv: vesk_cpp and vesk._native imported from it; python -m vesk runs"

shown=$(auditwheel show "$whl")
case $shown in *"\"$tag\""*) ;; *) echo "$shown"; die "auditwheel does not report $tag" ;; esac
echo "auditwheel: $tag"

# The newest version of each versioned library an extension may need.
newest() { printf '%s\n' "$@" | sort -V | tail -n 1; }
bad=0
for f in "$so" "$native"; do
    for need in $(objdump -T "$f" | grep -oE '\((GLIBC|GLIBCXX|CXXABI)_[0-9.]+\)' | tr -d '()' | sort -u); do
        case $need in
            GLIBC_*) max=2.34 ;;
            GLIBCXX_*) max=3.4.29 ;;
            CXXABI_*) max=1.3.13 ;;
        esac
        v=${need#*_}
        if [ "$(newest "$v" "$max")" != "$max" ]; then echo "too new: $need in ${f##*/}"; bad=1; fi
    done
done
[ $bad = 0 ] || die "an extension needs symbol versions above its tag"
echo "symbol versions of both extensions: at most GLIBC_2.34, GLIBCXX_3.4.29, CXXABI_1.3.13"

code=$(objdump -d --no-show-raw-insn "$so")
for r in zmm ymm; do
    case $code in *"%$r"*) ;; *) die "the module holds no code on $r registers" ;; esac
done
echo "runtime dispatch: AVX-512 and AVX2 variants present"

exec "$venv/bin/python" -m pytest -p no:cacheprovider "$@"
