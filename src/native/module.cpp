// vesk._native: the kernels that the vesk package needs beyond vesk_cpp's
// sixteen functions, on buffers the package has already sized and checked.
// Each function still checks every buffer's size, layout and writability
// before a kernel touches it, and raises ValueError when one is wrong. The
// kernels run without the interpreter lock: the buffers they use are held
// for the whole call.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/lossless.hpp"
#include "kernels/lossy.hpp"
#include "kernels/png.hpp"

namespace py = pybind11;

namespace {

[[noreturn]] void refuse(const std::string& msg) { throw std::invalid_argument(msg); }

// A contiguous run of bytes of a buffer argument, held for the call.
struct bytes_in {
    py::buffer_info info;
    bytes_in(const py::buffer& b, const char* what) : info(b.request()) {
        if (!PyBuffer_IsContiguous(view(), 'C'))
            refuse(std::string(what) + " is not one contiguous run of bytes");
    }
    Py_buffer* view() { return info.view(); }
    int64_t size() const { return int64_t(info.size) * int64_t(info.itemsize); }
    const char* data() const { return static_cast<const char*>(info.ptr); }
};

struct bytes_out : bytes_in {
    bytes_out(const py::buffer& b, const char* what) : bytes_in(b, what) {
        if (info.readonly) refuse(std::string(what) + " is read-only");
    }
    uint8_t* data() { return static_cast<uint8_t*>(info.ptr); }
};

void need_size(const bytes_in& b, int64_t n, const char* what) {
    if (b.size() != n)
        refuse(std::string(what) + " holds " + std::to_string(b.size()) + " bytes, not " +
               std::to_string(n));
}

// One frame of the lossy codec from its three decompressed layers, into
// out (h * w * chans bytes, channel last); quality 0..15, no bit10.
void lossy_decode(const py::buffer& l0, const py::buffer& l1, const py::buffer& l2, int64_t h,
                  int64_t w, int64_t chans, int64_t quality, const py::buffer& out) {
    if (h < 1 || w < 1 || h > INT_MAX - 15 || w > INT_MAX - 15)
        refuse("frame of " + std::to_string(w) + " x " + std::to_string(h) + " pixels");
    if (chans < 1 || chans > 255) refuse("channel count " + std::to_string(chans));
    if (quality < 0 || quality > 15) refuse("quality " + std::to_string(quality));
    const bytes_in in[3] = {{l0, "layer 0"}, {l1, "layer 1"}, {l2, "layer 2"}};
    const char* names[3] = {"layer 0", "layer 1", "layer 2"};
    for (int k = 0; k < 3; ++k)
        need_size(in[k], 2 * chans * vesk::lossy::layer_values(k, int(h), int(w)), names[k]);
    bytes_out res(out, "out");
    need_size(res, h * w * chans, "out");
    const vesk::lossy::Steps s = vesk::lossy::steps(int(quality), false);
    py::gil_scoped_release unlocked;
    vesk::lossy::decode_image(in[0].data(), in[1].data(), in[2].data(), int(h), int(w), int(chans),
                              s, res.data());
}

// Undoes PNG's row filters in data: rows of 1 + row_bytes bytes.
void png_unfilter(const py::buffer& data, int64_t rows, int64_t row_bytes, int64_t bpp) {
    if (rows < 0 || row_bytes < 0 || bpp < 1 || bpp > 8)
        refuse("rows " + std::to_string(rows) + " of " + std::to_string(row_bytes) + " bytes, " +
               std::to_string(bpp) + " bytes per pixel");
    bytes_out d(data, "data");
    if (rows && (row_bytes + 1) > INT64_MAX / rows) refuse("too many rows");
    need_size(d, rows * (row_bytes + 1), "data");
    if (!vesk::png_filter_types_valid(d.data(), rows, row_bytes))
        refuse("a row has a filter type above 4");
    py::gil_scoped_release unlocked;
    vesk::png_unfilter(d.data(), rows, row_bytes, bpp);
}

// --- lossless ---------------------------------------------------------------------------

namespace ll = vesk::lossless;

std::string str(int64_t v) { return std::to_string(v); }

using shift_list = std::vector<std::pair<int64_t, int64_t>>;

// A frame's description, checked; the map, when there is one, is held in
// `held` for the call.
ll::frame frame_of(int64_t h, int64_t w, int64_t chans, int64_t depth, bool colour, int64_t mode,
                   const shift_list& shifts, int64_t block_log2, const py::object& map,
                   std::unique_ptr<bytes_in>& held) {
    if (h < 1 || w < 1 || h >= (int64_t(1) << 31) || w >= (int64_t(1) << 31) ||
        h * w >= (int64_t(1) << 32))
        refuse("frame of " + str(w) + " x " + str(h) + " pixels");
    if (chans < 1 || chans > ll::max_planes) refuse("channel count " + str(chans));
    if (depth != 1 && depth != 2) refuse("sample depth " + str(depth) + " bytes");
    if (colour && chans < 3) refuse("the colour transform needs 3 or 4 channels");
    if (mode < ll::intra || mode > ll::smooth) refuse("mode " + str(mode));
    if (int64_t(shifts.size()) > ll::max_shifts || (mode == ll::intra && !shifts.empty()))
        refuse(str(int64_t(shifts.size())) + " shifts in mode " + str(mode));
    ll::frame f;
    f.h = h;
    f.w = w;
    f.chans = int32_t(chans);
    f.depth = int32_t(depth);
    f.colour = colour;
    f.mode = int32_t(mode);
    f.shifts = int32_t(shifts.size());
    for (size_t s = 0; s < shifts.size(); ++s) {
        const auto [dy, dx] = shifts[s];
        if (dy < -h || dy > h || dx < -w || dx > w)
            refuse("shift (" + str(dy) + ", " + str(dx) + ") beyond the frame");
        f.dy[s] = dy;
        f.dx[s] = dx;
    }
    if (map.is_none()) {
        if (block_log2 != 0) refuse("blocks without a map");
    } else {
        if (mode == ll::intra) refuse("a map without a reference");
        if (block_log2 < 1 || block_log2 > 16) refuse("blocks of 2^" + str(block_log2) + " pixels");
        held = std::make_unique<bytes_in>(map.cast<py::buffer>(), "map");
        const int64_t by = ((h - 1) >> block_log2) + 1, bx = ((w - 1) >> block_log2) + 1;
        need_size(*held, by * bx, "map");
        const auto* m = reinterpret_cast<const uint8_t*>(held->data());
        for (int64_t i = 0; i < by * bx; ++i)
            if (m[i] != ll::no_shift && m[i] >= f.shifts)
                refuse("block " + str(i) + " of the map names shift " + str(m[i]) + " of " +
                       str(f.shifts));
        f.block_log2 = int32_t(block_log2);
        f.map = m;
    }
    return f;
}

void set_tshift(ll::frame& f, const std::vector<int64_t>& tshift) {
    if (int64_t(tshift.size()) != f.chans)
        refuse(str(int64_t(tshift.size())) + " threshold shifts for " + str(f.chans) + " planes");
    for (int p = 0; p < f.chans; ++p) {
        if (tshift[p] < 0 || tshift[p] > ll::max_tshift)
            refuse("threshold shift " + str(tshift[p]));
        f.tshift[p] = int32_t(tshift[p]);
    }
}

int64_t frame_bytes(const ll::frame& f) { return f.h * f.w * f.chans * f.depth; }

// The previous frame, held for the call, or none in intra mode.
std::unique_ptr<bytes_in> reference_of(const ll::frame& f, const py::object& prev) {
    if (f.mode == ll::intra) {
        if (!prev.is_none()) refuse("an intra frame takes no previous frame");
        return nullptr;
    }
    if (prev.is_none()) refuse("mode " + str(f.mode) + " needs the previous frame");
    auto b = std::make_unique<bytes_in>(prev.cast<py::buffer>(), "prev");
    need_size(*b, frame_bytes(f), "prev");
    return b;
}

// The class streams of one frame: (threshold shifts, counts, streams), the
// streams one after the other in (plane, class) order. tshift None picks
// each plane's shift from its residuals.
py::tuple lossless_encode(const py::buffer& frame, const py::object& prev, int64_t h, int64_t w,
                          int64_t chans, int64_t depth, bool colour, int64_t mode,
                          const shift_list& shifts, int64_t block_log2, const py::object& map,
                          const py::object& tshift) {
    std::unique_ptr<bytes_in> held_map;
    ll::frame f = frame_of(h, w, chans, depth, colour, mode, shifts, block_log2, map, held_map);
    const bool pick = tshift.is_none();
    if (!pick) set_tshift(f, tshift.cast<std::vector<int64_t>>());
    bytes_in cur(frame, "frame");
    need_size(cur, frame_bytes(f), "frame");
    const auto ref = reference_of(f, prev);
    // The residuals and classes of a frame, kept by the thread between
    // calls: fresh pages cost more here than the coding itself.
    const size_t n = size_t(chans) * size_t(h) * size_t(w);
    thread_local std::vector<uint32_t> z;
    thread_local std::vector<uint8_t> cls;
    if (z.size() < n) z.resize(n), cls.resize(n);
    uint64_t sums[ll::max_planes], counts[ll::max_planes * ll::classes];
    uint64_t total = 0;
    {
        py::gil_scoped_release unlocked;
        ll::residuals(f, cur.data(), ref ? ref->data() : nullptr, z.data(), sums);
        if (pick)
            for (int p = 0; p < f.chans; ++p)
                f.tshift[p] = ll::pick_tshift(sums[p], uint64_t(h) * uint64_t(w));
        ll::classify(f, z.data(), cls.data(), counts);
        for (int p = 0; p < f.chans; ++p)
            for (int k = 0; k < ll::classes; ++k)
                total += ll::stream_bytes(counts[p * ll::classes + k], ll::plane_bits(f, p));
    }
    py::array_t<uint8_t> out(static_cast<py::ssize_t>(total));
    uint8_t* dst = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        ll::scatter(f, z.data(), cls.data(), counts, dst);
    }
    py::list tshifts, cs;
    for (int p = 0; p < f.chans; ++p) tshifts.append(f.tshift[p]);
    for (int i = 0; i < f.chans * ll::classes; ++i) cs.append(counts[i]);
    return py::make_tuple(tshifts, cs, out);
}

// The estimated coded size of each block of 2^log2 pixels of a frame under
// each candidate (mode, shifts: one or none), from every row_step-th row:
// an array of (candidates, blocks down, blocks across).
py::array_t<uint64_t> lossless_block_costs(
    const py::buffer& frame, const py::object& prev, int64_t h, int64_t w, int64_t chans,
    int64_t depth, bool colour, const std::vector<std::pair<int64_t, shift_list>>& candidates,
    int64_t log2, int64_t row_step) {
    if (candidates.empty() || candidates.size() > 64)
        refuse(str(int64_t(candidates.size())) + " candidates");
    std::vector<ll::frame> fs;
    bool any_reference = false;
    for (const auto& [mode, shifts] : candidates) {
        std::unique_ptr<bytes_in> held_map;
        if (shifts.size() > 1) refuse("a candidate of more than one shift");
        fs.push_back(frame_of(h, w, chans, depth, colour, mode, shifts, 0, py::none(), held_map));
        any_reference |= mode != ll::intra;
    }
    if (row_step < 1) refuse("row step " + str(row_step));
    if (log2 < 0 || log2 > 31) refuse("blocks of 2^" + str(log2) + " pixels");
    bytes_in cur(frame, "frame");
    need_size(cur, frame_bytes(fs[0]), "frame");
    std::unique_ptr<bytes_in> ref;
    if (any_reference) {
        if (prev.is_none()) refuse("candidates from the reference need the previous frame");
        ref = std::make_unique<bytes_in>(prev.cast<py::buffer>(), "prev");
        need_size(*ref, frame_bytes(fs[0]), "prev");
    }
    const int64_t by = ((h - 1) >> log2) + 1, bx = ((w - 1) >> log2) + 1;
    py::array_t<uint64_t> out({int64_t(fs.size()), by, bx});
    uint64_t* o = out.mutable_data();
    py::gil_scoped_release unlocked;
    ll::block_costs(fs.data(), int(fs.size()), cur.data(), ref ? ref->data() : nullptr, row_step,
                    int(log2), o);
    return out;
}

// Decodes one frame from its chans * 8 class streams into out.
void lossless_decode(const py::sequence& streams, const std::vector<uint64_t>& counts,
                     const py::object& prev, int64_t h, int64_t w, int64_t chans, int64_t depth,
                     bool colour, int64_t mode, const shift_list& shifts, int64_t block_log2,
                     const py::object& map, const std::vector<int64_t>& tshift,
                     const py::buffer& out) {
    std::unique_ptr<bytes_in> held_map;
    ll::frame f = frame_of(h, w, chans, depth, colour, mode, shifts, block_log2, map, held_map);
    set_tshift(f, tshift);
    const size_t ns = size_t(chans) * ll::classes;
    if (size_t(py::len(streams)) != ns || counts.size() != ns)
        refuse(str(int64_t(py::len(streams))) + " streams and " + str(int64_t(counts.size())) +
               " counts for " + str(chans) + " planes of " + str(ll::classes) + " classes");
    std::vector<bytes_in> held;
    held.reserve(ns);
    std::vector<const uint8_t*> ptrs(ns);
    for (int p = 0; p < f.chans; ++p) {
        uint64_t sum = 0;
        for (int k = 0; k < ll::classes; ++k) {
            const size_t i = size_t(p) * ll::classes + k;
            const uint64_t c = counts[i];
            if (c > uint64_t(h) * uint64_t(w))
                refuse("class " + str(k) + " of plane " + str(p) +
                       " holds more samples than a plane");
            sum += c;
            held.emplace_back(streams[i].cast<py::buffer>(), "a class stream");
            need_size(held.back(), int64_t(ll::stream_bytes(c, ll::plane_bits(f, p))),
                      ("class stream " + str(k) + " of plane " + str(p)).c_str());
            ptrs[i] = reinterpret_cast<const uint8_t*>(held.back().data());
        }
        if (sum != uint64_t(h) * uint64_t(w))
            refuse("the classes of plane " + str(p) + " hold " + str(int64_t(sum)) +
                   " samples, not " + str(h * w));
    }
    const auto ref = reference_of(f, prev);
    bytes_out res(out, "out");
    need_size(res, frame_bytes(f), "out");
    bool ok;
    {
        py::gil_scoped_release unlocked;
        ok = ll::decode(f, ptrs.data(), counts.data(), ref ? ref->data() : nullptr, res.data());
    }
    if (!ok) refuse("a class stream holds fewer samples than the frame's residuals reach");
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "Kernels of the vesk package beyond vesk_cpp's functions.";
    m.def("lossy_decode", &lossy_decode, py::arg("l0"), py::arg("l1"), py::arg("l2"), py::arg("h"),
          py::arg("w"), py::arg("chans"), py::arg("quality"), py::arg("out"));
    m.def("lossless_encode", &lossless_encode, py::arg("frame"), py::arg("prev"), py::arg("h"),
          py::arg("w"), py::arg("chans"), py::arg("depth"), py::arg("colour"), py::arg("mode"),
          py::arg("shifts"), py::arg("block_log2"), py::arg("map"), py::arg("tshift"));
    m.def("lossless_block_costs", &lossless_block_costs, py::arg("frame"), py::arg("prev"),
          py::arg("h"), py::arg("w"), py::arg("chans"), py::arg("depth"), py::arg("colour"),
          py::arg("candidates"), py::arg("log2"), py::arg("row_step"));
    m.def("lossless_decode", &lossless_decode, py::arg("streams"), py::arg("counts"),
          py::arg("prev"), py::arg("h"), py::arg("w"), py::arg("chans"), py::arg("depth"),
          py::arg("colour"), py::arg("mode"), py::arg("shifts"), py::arg("block_log2"),
          py::arg("map"), py::arg("tshift"), py::arg("out"));
    m.def("png_unfilter", &png_unfilter, py::arg("data"), py::arg("rows"), py::arg("row_bytes"),
          py::arg("bpp"));
}
