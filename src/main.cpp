// The module vesk_cpp: its entry point, its function table and the short
// adaptors that check arguments and hand pointers and counts to the kernels.
//
// Functions are registered in a fixed order, take their arguments by
// position only and carry no docstring beyond pybind11's signature line.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "adapt.hpp"
#include "colour.hpp"
#include "container.hpp"
#include "filters.hpp"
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

// ---- colour -------------------------------------------------------------

void ycocg_forward(arr<int32_t> a) {
    a.mutable_unchecked<3>();  // number of dimensions, then writeability
    if (a.shape(2) != 3)
        refuse("a has shape " + shape_text(a) + ", but its last axis must hold the 3 values "
               "of a pixel");
    c_target<int32_t> t(a);
    aligned_run<int32_t> run(t.data(), static_cast<std::size_t>(a.size()));
    ycocg_forward_raw(run.data(), static_cast<uint64_t>(a.shape(1)),
                      static_cast<uint64_t>(a.shape(0)));
    run.put_back();
    t.finish();
}

// Float32 items in native byte order, as a buffer's format names them.
bool native_float32(const py::buffer_info& v) {
    if (v.itemsize != 4) return false;
    const std::string& f = v.format;
    const bool little = PY_LITTLE_ENDIAN;
    return f == "f" || f == "@f" || f == "=f" || (little ? f == "<f" : (f == ">f" || f == "!f"));
}

// True when the buffer's items form one C-ordered run.
bool c_contiguous(const py::buffer_info& v) {
    py::ssize_t step = v.itemsize;
    for (py::ssize_t i = v.ndim - 1; i >= 0; --i) {
        if (v.shape[i] == 0) return true;
        if (v.shape[i] != 1 && v.strides[i] != step) return false;
        step *= v.shape[i];
    }
    return true;
}

void ycocg_inverse(const py::buffer& b) {
    py::buffer_info v = b.request(true);  // a read-only buffer fails here
    if (!native_float32(v))
        refuse("ycocg_inverse needs a buffer of float32 items (format \"f\", item size 4), not "
               "format \"" + v.format + "\" with item size " + std::to_string(v.itemsize));
    if (!c_contiguous(v)) refuse("ycocg_inverse needs a C-contiguous buffer");
    const std::size_t n = static_cast<std::size_t>(v.size) / 3;
    aligned_run<float> run(v.ptr, 3 * n);
    ycocg_inverse_raw(run.data(), n);
    run.put_back();
}

// ---- filters ------------------------------------------------------------

py::array_t<uint8_t> select_best_filters(arr<int16_t> r0, arr<int16_t> r1, arr<int16_t> r2,
                                         arr<int16_t> r3) {
    const py::ssize_t h = r0.shape(0);
    if (h > INT32_MAX) throw std::overflow_error("filter input is too large");
    const py::ssize_t w = r0.shape(1);
    if (w > INT32_MAX) throw std::overflow_error("filter input is too large");
    const arr<int16_t>* planes[] = {&r0, &r1, &r2, &r3};
    for (const arr<int16_t>* p : planes) p->data(0, 0);  // element (0, 0) exists
    const char* names[] = {"r0", "r1", "r2", "r3"};
    for (int k = 0; k < 4; ++k) need_elements(planes[k]->size(), h * w, names[k]);
    // The kernel reads h*w samples of each plane as one C-ordered run.
    const std::size_t n = static_cast<std::size_t>(h * w);
    const carr<int16_t> c0 = c_order<int16_t>(r0), c1 = c_order<int16_t>(r1),
                        c2 = c_order<int16_t>(r2), c3 = c_order<int16_t>(r3);
    aligned_run<int16_t> p0(c0.data(), n), p1(c1.data(), n), p2(c2.data(), n), p3(c3.data(), n);
    py::array_t<uint8_t> best(h);
    vesk::select_best_filters_raw(p0.data(), p1.data(), p2.data(), p3.data(),
                                  static_cast<int32_t>(h), static_cast<int32_t>(w),
                                  best.mutable_data());
    return best;
}

// The first rows x cols samples of a 2-D int16 array, through its strides.
vesk::in_plane16 in_plane(const arr<int16_t>& a) {
    return {reinterpret_cast<const char*>(a.data()), a.strides(0), a.strides(1)};
}

// The byte range [first, last) that rows x cols samples of p occupy.
std::pair<const char*, const char*> extent(const vesk::in_plane16& p, py::ssize_t rows,
                                           py::ssize_t cols) {
    const int64_t dy = (rows - 1) * p.row, dx = (cols - 1) * p.col;
    return {p.data + std::min<int64_t>(dy, 0) + std::min<int64_t>(dx, 0),
            p.data + std::max<int64_t>(dy, 0) + std::max<int64_t>(dx, 0) + 2};
}

// True when writing o could change a sample of i that is read later: their
// memory overlaps and they do not address the same sample at every position.
bool clobbers(const vesk::in_plane16& o, const vesk::in_plane16& i, py::ssize_t rows,
              py::ssize_t cols) {
    const auto eo = extent(o, rows, cols), ei = extent(i, rows, cols);
    if (eo.second <= ei.first || ei.second <= eo.first) return false;
    const bool same = o.data == i.data && (rows == 1 || o.row == i.row) &&
                      (cols == 1 || o.col == i.col);
    return !same;
}

void paeth_filter(arr<int16_t>& x, arr<int16_t>& left, arr<int16_t>& above,
                  arr<int16_t>& above_left, arr<int16_t>& out) {
    x.unchecked<2>();
    left.unchecked<2>();
    above.unchecked<2>();
    above_left.unchecked<2>();
    out.mutable_unchecked<2>();
    const py::ssize_t rows = x.shape(0), cols = x.shape(1);
    if (rows == 0 || cols == 0) return;
    const std::pair<const char*, const arr<int16_t>*> others[] = {
        {"left", &left}, {"above", &above}, {"above_left", &above_left}, {"out", &out}};
    for (const auto& [name, a] : others)
        if (a->shape(0) < rows || a->shape(1) < cols)
            refuse(std::string(name) + " has shape " + shape_text(*a) +
                   ", smaller than the shape " + shape_text(x) + " of arr");
    const vesk::in_plane16 px = in_plane(x), pa = in_plane(left), pb = in_plane(above),
                           pc = in_plane(above_left), po = in_plane(out);
    const vesk::out_plane16 dst{reinterpret_cast<char*>(out.mutable_data()), po.row, po.col};
    if (!clobbers(po, px, rows, cols) && !clobbers(po, pa, rows, cols) &&
        !clobbers(po, pb, rows, cols) && !clobbers(po, pc, rows, cols)) {
        vesk::paeth_filter(px, pa, pb, pc, dst, rows, cols);
        return;
    }
    // out shares memory with an input at other positions: filter into a
    // separate plane first, so every input is read before out changes.
    std::vector<int16_t> tmp(static_cast<std::size_t>(rows * cols));
    const int64_t row = cols * static_cast<int64_t>(sizeof(int16_t));
    vesk::paeth_filter(px, pa, pb, pc, {reinterpret_cast<char*>(tmp.data()), row, 2}, rows, cols);
    vesk::copy_plane16({reinterpret_cast<const char*>(tmp.data()), row, 2}, dst, rows, cols);
}

// ---- container ----------------------------------------------------------

std::tuple<uint32_t, uint32_t, uint32_t, uint32_t> parse_header(arr<uint8_t> d) {
    const uint8_t* p = d.data(0);  // at least one dimension, and an element
    need_elements(d.size(), 17, "the header");
    uint8_t head[17];
    if (d.flags() & py::array::c_style) {
        std::memcpy(head, p, sizeof head);
    } else {
        // The first 17 elements in C order, through the strides.
        for (py::ssize_t k = 0; k < 17; ++k) {
            py::ssize_t rest = k, off = 0;
            for (py::ssize_t i = d.ndim() - 1; i >= 0; --i) {
                off += (rest % d.shape(i)) * d.strides(i);
                rest /= d.shape(i);
            }
            head[k] = p[off];
        }
    }
    const vesk::header_fields f = vesk::read_header(head);
    return {f.w, f.h, f.b12, f.m_len};
}

}  // namespace

PYBIND11_MODULE(vesk_cpp, m) {
    m.def("ycocg_forward", &ycocg_forward);
    m.def("ycocg_inverse", &ycocg_inverse);
    m.def("haar_level", &haar_level);
    m.def("ihaar_level", &ihaar_level);
    m.def("select_best_filters", &select_best_filters);
    m.def("parse_header", &parse_header);
    m.def("c_save_file", &vesk::c_save_file);
    m.def("c_load_file", &vesk::c_load_file);
    m.def("paeth_filter", &paeth_filter);
}
