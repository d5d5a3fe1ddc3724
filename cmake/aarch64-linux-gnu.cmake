# Cross build for 64-bit ARM Linux with Debian's cross tool chain
# (g++-aarch64-linux-gnu), run under qemu-user:
#
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DPython_EXECUTABLE=$PY
#
# The host's python3.14 only answers configuration questions; the module is
# compiled against the aarch64 headers of libpython3.14-dev:arm64 (pyconfig.h
# under /usr/include/aarch64-linux-gnu, the rest shared with the host).
# pybind11's headers do not depend on the machine; NumPy is not needed to
# build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Test programs run through qemu with the target's loader and libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)

# Libraries come from the target's tree only; programs, headers and CMake
# packages (pybind11) may come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The target interpreter's headers and module file name, which the host
# interpreter would otherwise report as its own: in cross mode pybind11 asks
# it nothing and takes the suffix given here.
set(Python_INCLUDE_DIR /usr/include/python3.14 CACHE PATH "")
set(PYBIND11_USE_CROSSCOMPILING ON)
set(PYTHON_MODULE_EXT_SUFFIX .cpython-314-aarch64-linux-gnu.so)
