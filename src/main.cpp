// The module vesk_cpp: its entry point, its function table and the short
// adaptors of the array functions, which check arguments and hand pointers,
// counts and strides to the kernels. The functions on bytes and strings
// are in src/py.
//
// Functions are registered in a fixed order, take their arguments by
// position only and carry no docstring beyond pybind11's signature line.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kernels/colour.hpp"
#include "kernels/filters.hpp"
#include "kernels/frame.hpp"
#include "kernels/header.hpp"
#include "kernels/strided.hpp"
#include "kernels/tiling.hpp"
#include "kernels/wavelet.hpp"
#include "py/adapt.hpp"
#include "py/c_functions.hpp"

namespace py = pybind11;
namespace strided = vesk::strided;
using namespace vesk::adapt;

namespace {

// ---- wavelet ------------------------------------------------------------

// True when every (h, w) plane of the 4-D array a is one C-ordered run at
// an address aligned for its values, so that the kernels can take it by its
// first element.
bool planes_contiguous(const py::array& a) {
    const int64_t shape[2] = {a.shape(2), a.shape(3)}, strides[2] = {a.strides(2), a.strides(3)};
    return aligned(a) && strided::c_contiguous(2, shape, strides, a.itemsize());
}

// a with C-ordered planes: a itself, or a new C-ordered (and so aligned)
// copy of it. c_order would keep an unaligned C-ordered array as it is.
py::array with_contiguous_planes(const arr<float>& a) {
    if (planes_contiguous(a)) return a;
    py::array_t<float> b(std::vector<py::ssize_t>(a.shape(), a.shape() + 4));
    copy_into(b, a);
    return b;
}

// Start of plane (i, j) of a 4-D array, through its leading strides.
template <class P>
P plane(P base, const py::array& a, py::ssize_t i, py::ssize_t j) {
    using byte = std::conditional_t<std::is_const_v<std::remove_pointer_t<P>>, const char, char>;
    return reinterpret_cast<P>(reinterpret_cast<byte*>(base) + i * a.strides(0) + j * a.strides(1));
}

// The four bands, typed so that the generated signature names each one.
using bands4 = py::typing::Tuple<py::array_t<float>, py::array_t<float>, py::array_t<float>,
                                 py::array_t<float>>;

bands4 haar_level(arr<float>& input) {
    need_ndim<4>(input);
    const py::ssize_t n = input.shape(0), c = input.shape(1), h = input.shape(2),
                      w = input.shape(3);
    const std::vector<py::ssize_t> shape{n, c, h / 2, w / 2};
    py::array_t<float> ll(shape), hl(shape), lh(shape), hh(shape);
    // Bands without a value: nothing to compute, however many planes the
    // leading axes count (an empty or broadcast array may count 2^60).
    if (ll.size() == 0) return bands4(py::make_tuple(ll, hl, lh, hh));
    const py::array b = with_contiguous_planes(input);
    const float* src = static_cast<const float*>(b.data());
    for (py::ssize_t i = 0; i < n; ++i)
        for (py::ssize_t j = 0; j < c; ++j)
            vesk::haar_2d(plane(src, b, i, j), plane(ll.mutable_data(), ll, i, j),
                          plane(hl.mutable_data(), hl, i, j), plane(lh.mutable_data(), lh, i, j),
                          plane(hh.mutable_data(), hh, i, j), h, w);
    return bands4(py::make_tuple(ll, hl, lh, hh));
}

py::array_t<float> ihaar_level(arr<float>& ll_in, arr<float>& hl_in, arr<float>& lh_in,
                               arr<float>& hh_in) {
    need_ndim<4>(ll_in);
    need_ndim<4>(hl_in);
    need_ndim<4>(lh_in);
    need_ndim<4>(hh_in);
    const char* names[] = {"HL", "LH", "HH"};
    const arr<float>* others[] = {&hl_in, &lh_in, &hh_in};
    for (int k = 0; k < 3; ++k)
        for (int d = 0; d < 4; ++d)
            if (others[k]->shape(d) != ll_in.shape(d))
                refuse(std::string("band shapes differ: LL has shape ") + shape_text(ll_in) + ", " +
                       names[k] + " has shape " + shape_text(*others[k]));
    const py::ssize_t n = ll_in.shape(0), c = ll_in.shape(1), h = ll_in.shape(2),
                      w = ll_in.shape(3);
    py::array_t<float> b({n, c, 2 * h, 2 * w});
    if (b.size() == 0) return b;  // nothing to compute, however many planes
    const py::array ll = with_contiguous_planes(ll_in), hl = with_contiguous_planes(hl_in),
                    lh = with_contiguous_planes(lh_in), hh = with_contiguous_planes(hh_in);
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
    need_ndim<3>(a);
    need_writeable(a);
    if (a.shape(2) != 3)
        refuse("a has shape " + shape_text(a) +
               ", but its last axis must hold the 3 values of a pixel");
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

void ycocg_inverse(const py::buffer& b) {
    py::buffer_info v = b.request(true);  // a read-only buffer fails here
    if (!native_float32(v))
        refuse(std::string("ycocg_inverse needs a buffer of float32 items (format \"f\", ") +
               "item size 4), not format \"" + v.format + "\" with item size " +
               std::to_string(v.itemsize));
    if (!strided::c_contiguous(layout_of(v))) refuse("ycocg_inverse needs a C-contiguous buffer");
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
    for (const arr<int16_t>* p : planes) need_first_element<2>(*p);
    const char* names[] = {"r0", "r1", "r2", "r3"};
    for (int k = 0; k < 4; ++k) need_elements(planes[k]->size(), h * w, names[k]);
    // The kernel reads h*w samples of each plane as one C-ordered run.
    const std::size_t n = static_cast<std::size_t>(h * w);
    const carr<int16_t> c0 = c_prefix<int16_t>(r0, h * w), c1 = c_prefix<int16_t>(r1, h * w),
                        c2 = c_prefix<int16_t>(r2, h * w), c3 = c_prefix<int16_t>(r3, h * w);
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

// The bytes that rows x cols samples of p occupy.
strided::byte_range extent(const vesk::in_plane16& p, py::ssize_t rows, py::ssize_t cols) {
    const int64_t shape[2] = {rows, cols}, strides[2] = {p.row, p.col};
    return strided::extent(p.data, 2, shape, strides, sizeof(int16_t));
}

// True when writing o could change a sample of i that is read later: their
// memory overlaps and they do not address the same sample at every position.
bool clobbers(const vesk::in_plane16& o, const vesk::in_plane16& i, py::ssize_t rows,
              py::ssize_t cols) {
    if (!strided::may_overlap(extent(o, rows, cols), extent(i, rows, cols))) return false;
    const bool same =
        o.data == i.data && (rows == 1 || o.row == i.row) && (cols == 1 || o.col == i.col);
    return !same;
}

void paeth_filter(arr<int16_t>& x, arr<int16_t>& left, arr<int16_t>& above,
                  arr<int16_t>& above_left, arr<int16_t>& out) {
    need_ndim<2>(x);
    need_ndim<2>(left);
    need_ndim<2>(above);
    need_ndim<2>(above_left);
    need_ndim<2>(out);
    need_writeable(out);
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
    need_first_element(d);
    need_elements(d.size(), vesk::header_size, "the header");
    uint8_t head[vesk::header_size];
    if (numpy_c_contiguous(d))
        std::memcpy(head, d.data(), sizeof head);
    else
        strided::gather(reinterpret_cast<const char*>(d.data()), layout_of(d), vesk::header_size,
                        reinterpret_cast<char*>(head));
    const vesk::header_fields f = vesk::read_header(head);
    return {f.w, f.h, f.b12, f.m_len};
}

// ---- frame tools ----------------------------------------------------------

const char* read_bytes(const py::array& a) { return static_cast<const char*>(a.data()); }
// Only for arrays already checked to be writeable.
char* write_bytes(py::array& a) { return static_cast<char*>(a.mutable_data()); }

std::uint32_t calculate_checksum(arr<std::uint8_t> d) {
    need_first_element(d);
    const carr<std::uint8_t> b = c_order<std::uint8_t>(d);
    return calculate_checksum_raw(b.data(), static_cast<std::uint64_t>(b.size()));
}

// The in-place functions below call their kernel directly when every array
// is one C-ordered run. Otherwise they work on C-ordered copies and copy
// the result back into the target, unless the target may share memory with
// itself or an input: then the copies would not give the result of the
// element-by-element order, and the elements are processed one at a time
// through the arrays' strides instead.

void block_xor(arr<std::uint8_t> t, arr<std::uint8_t> s) {
    need_writeable(t);
    need_first_element(t);
    need_first_element(s);
    const py::ssize_t size = t.size();
    need_elements(s.size(), size, "source s");
    if (size == 0) return;
    const auto n = static_cast<std::uint64_t>(size);
    if (numpy_c_contiguous(t) && numpy_c_contiguous(s)) {
        block_xor_raw(t.mutable_data(), s.data(), n);
        return;
    }
    const strided::layout lt = layout_of(t), ls = layout_of(s);
    if (strided::may_overlap_itself(lt) ||
        strided::may_overlap(strided::extent(t.data(), lt), strided::extent(s.data(), ls))) {
        strided::c_walk<std::uint8_t> wt(t.mutable_data(), lt);
        strided::c_walk<const std::uint8_t> ws(s.data(), ls);
        for (py::ssize_t i = 0; i < size; ++i, wt.next(), ws.next())
            *wt.get() = static_cast<std::uint8_t>(*wt.get() ^ *ws.get());
    } else {
        c_target<std::uint8_t> work(t);
        const carr<std::uint8_t> src = c_prefix<std::uint8_t>(s, size);
        block_xor_raw(work.data(), src.data(), n);
        work.finish();
    }
}

void calculate_frame_diff(arr<std::uint8_t> p, arr<std::uint8_t> c, arr<float> d) {
    need_writeable(d);
    need_first_element(d);
    need_first_element(c);
    need_first_element(p);
    const py::ssize_t size = p.size();
    need_elements(c.size(), size, "current frame c");
    need_elements(d.size(), size, "difference array d");
    if (size == 0) return;
    const auto n = static_cast<std::uint64_t>(size);
    if (numpy_c_contiguous(p) && numpy_c_contiguous(c) && numpy_c_contiguous(d) && aligned(d)) {
        calculate_frame_diff_raw(p.data(), c.data(), d.mutable_data(), n);
        return;
    }
    const strided::layout lp = layout_of(p), lc = layout_of(c), ld = layout_of(d);
    const strided::byte_range ed = strided::extent(d.data(), ld);
    if (!aligned(d) || strided::may_overlap_itself(ld) ||
        strided::may_overlap(ed, strided::extent(p.data(), lp)) ||
        strided::may_overlap(ed, strided::extent(c.data(), lc))) {
        // d may be unaligned here: its elements are written as bytes.
        strided::c_walk<const std::uint8_t> wp(p.data(), lp), wc(c.data(), lc);
        strided::c_walk<char> wd(write_bytes(d), ld);
        for (py::ssize_t i = 0; i < size; ++i, wp.next(), wc.next(), wd.next()) {
            const float v = static_cast<float>(*wc.get()) - static_cast<float>(*wp.get());
            std::memcpy(wd.get(), &v, sizeof v);
        }
    } else {
        c_target<float> work(d);
        const carr<std::uint8_t> pc = c_order<std::uint8_t>(p);
        const carr<std::uint8_t> cc = c_prefix<std::uint8_t>(c, size);
        calculate_frame_diff_raw(pc.data(), cc.data(), work.data(), n);
        work.finish();
    }
}

// ---- tiling ---------------------------------------------------------------

// ValueError unless a holds 16 x 16-value blocks and, when ny x nx > 0
// blocks are copied, block rows y0 to y0 + ny - 1 and block columns x0 to
// x0 + nx - 1.
void need_blocks(const py::array& a, const char* what, std::int64_t y0, std::int64_t ny,
                 std::int64_t x0, std::int64_t nx) {
    if (a.shape(1) < vesk::block_edge || a.shape(3) < vesk::block_edge)
        refuse(std::string(what) + " has shape " + shape_text(a) +
               ", but blocks of 16 x 16 values need at least 16 along axes 1 and 3");
    if (ny > 0 && nx > 0 && (a.shape(0) < y0 + ny || a.shape(2) < x0 + nx))
        refuse(std::string(what) + " has shape " + shape_text(a) + ", but the copy needs " +
               std::to_string(y0 + ny) + " block rows (axis 0) and " + std::to_string(x0 + nx) +
               " block columns (axis 2)");
}

// tile_copy and untile_copy: the tile's blocks inside the grid (the grid's
// bottom and right edges clip it) go from source to target; the grid is the
// source for tile_copy and the target for untile_copy.
void move_tile(arr<float>& source, arr<float>& target, int ty, int tx, int tile_size, int gh,
               int gw, bool grid_is_source) {
    need_ndim<4>(source);
    need_ndim<4>(target);
    need_writeable(target);
    if (ty < 0 || tx < 0)
        throw std::out_of_range("tile position is negative: ty = " + std::to_string(ty) +
                                ", tx = " + std::to_string(tx));
    // Blocks the loops touch along each axis: the tile clipped at the grid's edge.
    const auto clip = [tile_size](std::int64_t room) {
        return std::max<std::int64_t>(0, std::min<std::int64_t>(tile_size, room));
    };
    const std::int64_t ny = clip(std::int64_t(gh) - ty), nx = clip(std::int64_t(gw) - tx);
    // Block offsets of the first block copied, in the source and the target.
    const std::int64_t sy = grid_is_source ? ty : 0, sx = grid_is_source ? tx : 0;
    const std::int64_t dy = grid_is_source ? 0 : ty, dx = grid_is_source ? 0 : tx;
    need_blocks(source, grid_is_source ? "source grid" : "source tile", sy, ny, sx, nx);
    need_blocks(target, grid_is_source ? "target tile" : "target grid", dy, ny, dx, nx);
    if (ny == 0 || nx == 0) return;
    std::int64_t ss[4], ds[4];
    for (int k = 0; k < 4; ++k) {
        ss[k] = source.strides(k);
        ds[k] = target.strides(k);
    }
    vesk::copy_blocks(read_bytes(source) + sy * ss[0] + sx * ss[2], ss,
                      write_bytes(target) + dy * ds[0] + dx * ds[2], ds, ny, nx);
}

void tile_copy(arr<float> source, arr<float> target, int ty, int tx, int tile_size, int gh,
               int gw) {
    move_tile(source, target, ty, tx, tile_size, gh, gw, true);
}

void untile_copy(arr<float> source, arr<float> target, int ty, int tx, int tile_size, int gh,
                 int gw) {
    move_tile(source, target, ty, tx, tile_size, gh, gw, false);
}

}  // namespace

PYBIND11_MODULE(vesk_cpp, m) {
    m.def("ycocg_forward", &ycocg_forward);
    m.def("ycocg_inverse", &ycocg_inverse);
    m.def("haar_level", &haar_level);
    m.def("ihaar_level", &ihaar_level);
    m.def("calculate_checksum", &calculate_checksum);
    m.def("block_xor", &block_xor);
    m.def("calculate_frame_diff", &calculate_frame_diff);
    m.def("select_best_filters", &select_best_filters);
    m.def("parse_header", &parse_header);
    m.def("c_encode_lossy", &c_encode_lossy);
    m.def("c_decode_lossy", &c_decode_lossy);
    m.def("c_save_file", &c_save_file);
    m.def("c_load_file", &c_load_file);
    m.def("paeth_filter", &paeth_filter);
    m.def("tile_copy", &tile_copy);
    m.def("untile_copy", &untile_copy);
}
