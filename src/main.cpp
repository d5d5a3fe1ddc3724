// The module vesk_cpp: its entry point, its function table and the short
// adaptors that check arguments and hand pointers and counts to the kernels.
//
// Functions are registered in a fixed order, take their arguments by
// position only and carry no docstring beyond pybind11's signature line.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "adapt.hpp"
#include "lossy.hpp"
#include "wavelet.hpp"

namespace py = pybind11;
using namespace vesk::adapt;

namespace {

// ---- wavelet ------------------------------------------------------------

// True when every (h, w) plane of the 4-D array a is one C-ordered run, so
// that the kernels can take it by its first element.
bool planes_contiguous(const py::array& a) {
    const py::ssize_t h = a.shape(2), w = a.shape(3), isz = a.itemsize();
    return (w <= 1 || a.strides(3) == isz) && (h <= 1 || a.strides(2) == w * isz);
}

// a with C-ordered planes: a itself, or a C-ordered copy of it.
py::array with_contiguous_planes(const arr<float>& a) {
    if (planes_contiguous(a)) return a;
    return c_order<float>(a);
}

// Start of plane (i, j) of a 4-D array, through its leading strides.
template <class P>
P plane(P base, const py::array& a, py::ssize_t i, py::ssize_t j) {
    using byte = std::conditional_t<std::is_const_v<std::remove_pointer_t<P>>, const char, char>;
    return reinterpret_cast<P>(reinterpret_cast<byte*>(base) + i * a.strides(0) + j * a.strides(1));
}

py::tuple haar_level(arr<float>& input) {
    input.unchecked<4>();  // "array has incorrect number of dimensions: N; expected 4"
    const py::array b = with_contiguous_planes(input);
    const py::ssize_t n = b.shape(0), c = b.shape(1), h = b.shape(2), w = b.shape(3);
    const std::vector<py::ssize_t> shape{n, c, h / 2, w / 2};
    py::array_t<float> ll(shape), hl(shape), lh(shape), hh(shape);
    const float* src = static_cast<const float*>(b.data());
    for (py::ssize_t i = 0; i < n; ++i)
        for (py::ssize_t j = 0; j < c; ++j)
            vesk::haar_2d(plane(src, b, i, j), plane(ll.mutable_data(), ll, i, j),
                          plane(hl.mutable_data(), hl, i, j), plane(lh.mutable_data(), lh, i, j),
                          plane(hh.mutable_data(), hh, i, j), h, w);
    return py::make_tuple(ll, hl, lh, hh);
}

py::array_t<float> ihaar_level(arr<float>& ll_in, arr<float>& hl_in, arr<float>& lh_in,
                               arr<float>& hh_in) {
    ll_in.unchecked<4>();
    hl_in.unchecked<4>();
    lh_in.unchecked<4>();
    hh_in.unchecked<4>();
    const char* names[] = {"HL", "LH", "HH"};
    const arr<float>* others[] = {&hl_in, &lh_in, &hh_in};
    for (int k = 0; k < 3; ++k)
        for (int d = 0; d < 4; ++d)
            if (others[k]->shape(d) != ll_in.shape(d))
                refuse(std::string("band shapes differ: LL has shape ") + shape_text(ll_in) +
                       ", " + names[k] + " has shape " + shape_text(*others[k]));
    const py::array ll = with_contiguous_planes(ll_in), hl = with_contiguous_planes(hl_in),
                    lh = with_contiguous_planes(lh_in), hh = with_contiguous_planes(hh_in);
    const py::ssize_t n = ll.shape(0), c = ll.shape(1), h = ll.shape(2), w = ll.shape(3);
    py::array_t<float> b({n, c, 2 * h, 2 * w});
    for (py::ssize_t i = 0; i < n; ++i)
        for (py::ssize_t j = 0; j < c; ++j)
            vesk::ihaar_2d(plane(static_cast<const float*>(ll.data()), ll, i, j),
                           plane(static_cast<const float*>(hl.data()), hl, i, j),
                           plane(static_cast<const float*>(lh.data()), lh, i, j),
                           plane(static_cast<const float*>(hh.data()), hh, i, j),
                           plane(b.mutable_data(), b, i, j), h, w);
    return b;
}

}  // namespace

PYBIND11_MODULE(vesk_cpp, m) {
    m.def("haar_level", &haar_level);
    m.def("ihaar_level", &ihaar_level);
    m.def("c_encode_lossy", &vesk::lossy::c_encode_lossy);
    m.def("c_decode_lossy", &vesk::lossy::c_decode_lossy);
}
