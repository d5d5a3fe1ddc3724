// vesk._native: the kernels that the vesk package needs beyond vesk_cpp's
// sixteen functions, in one file per codec, each adding its functions to
// the module (module.cpp). The bindings follow py/adapt.hpp: every integer
// is an `integer`, every size is computed with checked arithmetic, and
// every buffer's size, layout and writability is checked before a kernel
// touches it; what does not fit raises ValueError. The kernels run without
// the interpreter lock: the buffers they use are held for the whole call.
#pragma once

#include <pybind11/pybind11.h>

namespace vesk::native {

void add_lossy(pybind11::module_& m);
void add_lossless(pybind11::module_& m);
void add_lossless_v2(pybind11::module_& m);
void add_png(pybind11::module_& m);

}  // namespace vesk::native
