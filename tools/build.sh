# shellcheck shell=sh
# Sourced with $PY set: builds the module for that interpreter into
# build/py-<tag> (build/san-<tag> with VESK_SANITIZE=1 set), sets $bdir to
# that folder and $pythonpath to the module's path: the build folder, then
# python/ for the pure-Python packages.
tag=$(printf %s "$PY" | cksum | cut -d' ' -f1)
kind=py san=OFF
if [ "${VESK_SANITIZE:-0}" = 1 ]; then kind=san san=ON; fi
bdir=$PWD/build/$kind-$tag
# shellcheck disable=SC2034  # read by the scripts that source this one
pythonpath=$bdir:$PWD/python
. tools/configure.sh
configure "$bdir" -DVESK_SANITIZE=$san
cmake --build "$bdir" >&2
