# shellcheck shell=sh
# Sourced with $PY set: defines `configure DIR [CMAKE-ARG...]`, which
# configures the build folder DIR for that interpreter once (a Release build,
# with Ninja where it is installed), adding the CMake arguments given. A
# failed configuration shows its log and leaves DIR to be configured again.
configure() {
    cfg_dir=$1
    shift
    [ -f "$cfg_dir/CMakeCache.txt" ] && return 0
    cfg_gen=
    command -v ninja >/dev/null 2>&1 && cfg_gen="-G Ninja"
    cfg_pybind11=$("$PY" -m pybind11 --cmakedir 2>/dev/null || true)
    mkdir -p "$cfg_dir"
    # shellcheck disable=SC2086
    cmake -S . -B "$cfg_dir" $cfg_gen -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PY" \
        ${cfg_pybind11:+-Dpybind11_DIR="$cfg_pybind11"} "$@" >"$cfg_dir/configure.log" 2>&1 ||
        { cat "$cfg_dir/configure.log" >&2; rm -f "$cfg_dir/CMakeCache.txt"; exit 1; }
}
