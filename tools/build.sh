# Sourced with $PY set: builds the module for that interpreter into
# build/py-<tag> (build/san-<tag> with VESK_SANITIZE=1 set), sets $bdir to
# that folder and $pythonpath to the module's path: the build folder, then
# python/ for the pure-Python packages.
tag=$(printf %s "$PY" | cksum | cut -d' ' -f1)
kind=py san=OFF
if [ "${VESK_SANITIZE:-0}" = 1 ]; then kind=san san=ON; fi
bdir=$PWD/build/$kind-$tag
pythonpath=$bdir:$PWD/python
gen=
command -v ninja >/dev/null 2>&1 && gen="-G Ninja"
if [ ! -f "$bdir/CMakeCache.txt" ]; then
    cmakedir=$("$PY" -m pybind11 --cmakedir 2>/dev/null || true)
    mkdir -p "$bdir"
    # shellcheck disable=SC2086
    cmake -S . -B "$bdir" $gen -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PY" \
        -DVESK_SANITIZE=$san ${cmakedir:+-Dpybind11_DIR="$cmakedir"} >"$bdir/configure.log" 2>&1 ||
        { cat "$bdir/configure.log" >&2; rm -f "$bdir/CMakeCache.txt"; exit 1; }
fi
cmake --build "$bdir" >&2
