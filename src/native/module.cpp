// The table of vesk._native (native.hpp).
#include "native/native.hpp"

// Runs once at import; an exception thrown while a codec registers its functions fails the import.
PYBIND11_MODULE(_native, m) {
    m.doc() = "Kernels of the vesk package beyond vesk_cpp's functions.";
    vesk::native::add_lossy(m);
    vesk::native::add_lossless(m);
    vesk::native::add_lossless_v2(m);
    vesk::native::add_png(m);
}
