// vesk._native's functions of the lossless codec (kernels/lossless.hpp):
// a frame coded into its record and pieces, the estimates the encoder
// chooses by, a chunk's frame table read and checked into each frame's
// pieces, and a frame decoded from its record and pieces.
#include "kernels/lossless.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "native/native.hpp"
#include "py/adapt.hpp"

namespace vesk::native {

namespace {

namespace py = pybind11;
namespace ll = vesk::lossless;
using namespace vesk::adapt;

using shift_list = std::vector<std::pair<integer, integer>>;

std::string str(int64_t v) { return std::to_string(v); }

// A frame's shape and its mode and shifts, checked.
ll::frame frame_of(integer h, integer w, integer chans, integer depth, bool colour, integer mode,
                   const shift_list& shifts) {
    ll::frame f = ll::shape_of(h, w, chans, depth, colour);
    const int64_t n = int64_t(shifts.size());
    if (n > ll::max_shifts) refuse(str(n) + " shifts in mode " + str(mode));
    int64_t dy[ll::max_shifts], dx[ll::max_shifts];
    for (int64_t s = 0; s < n; ++s)
        dy[s] = shifts[size_t(s)].first, dx[s] = shifts[size_t(s)].second;
    ll::set_mode(f, mode, n, dy, dx);
    return f;
}

int64_t frame_bytes(const ll::frame& f) { return f.h * f.w * f.chans * f.depth; }

// The previous frame, held for the call, or none in intra mode (where a
// decoder may be given one, which it does not read).
std::unique_ptr<bytes_in> reference_of(const ll::frame& f, const py::object& prev,
                                       bool decoding = false) {
    if (f.mode == ll::intra) {
        if (!prev.is_none() && !decoding) refuse("an intra frame takes no previous frame");
        return nullptr;
    }
    if (prev.is_none()) refuse("mode " + str(f.mode) + " needs the previous frame");
    auto b = std::make_unique<bytes_in>(prev.cast<py::buffer>(), "prev");
    need_size(*b, frame_bytes(f), "prev");
    return b;
}

// n bytes of a, from byte `at`, as an array that keeps a alive.
py::array_t<uint8_t> view(const py::array_t<uint8_t>& a, int64_t at, int64_t n) {
    return py::array_t<uint8_t>({py::ssize_t(n)}, {py::ssize_t(1)}, a.data() + at, a);
}

// A frame coded: its record of the frame table and the pieces of its data
// (the map, when there is one, then the class streams). tshift None picks
// each plane's shift from its residuals.
py::tuple lossless_encode(const py::buffer& frame, const py::object& prev, integer h, integer w,
                          integer chans, integer depth, bool colour, integer mode,
                          const shift_list& shifts, integer block_log2, const py::object& map,
                          const py::object& tshift) {
    ll::frame f = frame_of(h, w, chans, depth, colour, mode, shifts);
    std::unique_ptr<bytes_in> held_map;
    if (!map.is_none()) {
        held_map = std::make_unique<bytes_in>(map.cast<py::buffer>(), "map");
        ll::set_map(f, block_log2, held_map->data(), held_map->size());
    } else if (block_log2 != 0) {
        refuse("blocks without a map");
    }
    const bool pick = tshift.is_none();
    if (!pick) {
        const auto t = tshift.cast<std::vector<integer>>();
        std::vector<int64_t> v(t.begin(), t.end());
        ll::set_tshift(f, int64_t(v.size()), v.data());
    }
    const bytes_in cur(frame, "frame");
    need_size(cur, frame_bytes(f), "frame");
    const auto ref = reference_of(f, prev);
    // The residuals and classes of a frame, kept by the thread between
    // calls: fresh pages cost more here than the coding itself.
    const size_t n = size_t(f.chans) * size_t(f.h) * size_t(f.w);
    thread_local std::vector<uint32_t> z;
    thread_local std::vector<uint8_t> cls;
    if (z.size() < n) z.resize(n), cls.resize(n);
    uint64_t sums[ll::max_planes], counts[ll::max_planes * ll::classes], sizes[ll::max_pieces];
    {
        py::gil_scoped_release unlocked;
        ll::residuals(f, cur.data(), ref ? ref->data() : nullptr, z.data(), sums);
        if (pick)
            for (int p = 0; p < f.chans; ++p)
                f.tshift[p] = ll::pick_tshift(sums[p], uint64_t(f.h) * uint64_t(f.w));
        ll::classify(f, z.data(), cls.data(), counts);
    }
    const int np = ll::piece_sizes(f, counts, sizes);
    int64_t total = 0;
    for (int i = 0; i < np; ++i) total += int64_t(sizes[i]);
    py::array_t<uint8_t> data(static_cast<py::ssize_t>(total));
    py::bytes record(static_cast<const char*>(nullptr),
                     static_cast<py::ssize_t>(ll::record_bytes(f.chans)));
    ll::write_record(f, counts, reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(record.ptr())));
    uint8_t* dst = data.mutable_data();
    {
        py::gil_scoped_release unlocked;
        if (f.map) std::memcpy(dst, f.map, sizes[0]);
        ll::scatter(f, z.data(), cls.data(), counts, dst + (f.map ? sizes[0] : 0));
    }
    py::list pieces;
    int64_t at = 0;
    for (int i = 0; i < np; ++i) {
        pieces.append(view(data, at, int64_t(sizes[i])));
        at += int64_t(sizes[i]);
    }
    return py::make_tuple(record, pieces);
}

// The estimated coded size of each block of 2^log2 pixels of a frame under
// each candidate (mode, shifts: one or none), from every row_step-th row:
// an array of (candidates, blocks down, blocks across).
py::array_t<uint64_t> lossless_block_costs(
    const py::buffer& frame, const py::object& prev, integer h, integer w, integer chans,
    integer depth, bool colour, const std::vector<std::pair<integer, shift_list>>& candidates,
    integer log2, integer row_step) {
    if (candidates.empty() || candidates.size() > 64)
        refuse(str(int64_t(candidates.size())) + " candidates");
    std::vector<ll::frame> fs;
    bool any_reference = false;
    for (const auto& [mode, shifts] : candidates) {
        if (shifts.size() > 1) refuse("a candidate of more than one shift");
        fs.push_back(frame_of(h, w, chans, depth, colour, mode, shifts));
        any_reference |= fs.back().mode != ll::intra;
    }
    if (row_step < 1) refuse("row step " + str(row_step));
    if (log2 < 0 || log2 > 31) refuse("blocks of 2^" + str(log2) + " pixels");
    const bytes_in cur(frame, "frame");
    need_size(cur, frame_bytes(fs[0]), "frame");
    std::unique_ptr<bytes_in> ref;
    if (any_reference) {
        if (prev.is_none()) refuse("candidates from the reference need the previous frame");
        ref = std::make_unique<bytes_in>(prev.cast<py::buffer>(), "prev");
        need_size(*ref, frame_bytes(fs[0]), "prev");
    }
    const int64_t by = ((fs[0].h - 1) >> log2) + 1, bx = ((fs[0].w - 1) >> log2) + 1;
    py::array_t<uint64_t> out({int64_t(fs.size()), by, bx});
    uint64_t* o = out.mutable_data();
    py::gil_scoped_release unlocked;
    ll::block_costs(fs.data(), int(fs.size()), cur.data(), ref ? ref->data() : nullptr, row_step,
                    int(log2), o);
    return out;
}

// The pieces of each frame of a chunk's frame table: the table's records of
// `frames` frames checked, and the units (their inflated sizes) checked to
// hold the frames' data, each ending where a piece ends.
py::list lossless_plan(const py::buffer& table, integer frames, integer h, integer w, integer chans,
                       integer depth, bool colour, const std::vector<integer>& units) {
    const ll::frame shape = ll::shape_of(h, w, chans, depth, colour);
    const bytes_in t(table, "table");
    std::vector<uint64_t> u;
    u.reserve(units.size());
    for (size_t j = 0; j < units.size(); ++j) {
        if (units[j] < 0) refuse("unit " + str(int64_t(j)) + " of " + str(units[j]) + " bytes");
        u.push_back(uint64_t(int64_t(units[j])));
    }
    std::vector<std::vector<uint64_t>> pieces;
    {
        py::gil_scoped_release unlocked;
        pieces = ll::plan_table(shape, t.data(), t.size(), frames, u.data(), int64_t(u.size()));
    }
    py::list out;
    for (const auto& p : pieces) out.append(py::cast(p));
    return out;
}

// Decodes frame `index` of a chunk from its record in the table and the
// pieces of its data, into out; prev is the frame before it (or None).
void lossless_decode(const py::buffer& table, integer index, const py::sequence& pieces,
                     const py::object& prev, integer h, integer w, integer chans, integer depth,
                     bool colour, const py::buffer& out) {
    ll::frame f = ll::shape_of(h, w, chans, depth, colour);
    const bytes_in t(table, "table");
    const int64_t rb = ll::record_bytes(f.chans);
    if (index < 0 || times(plus(index, 1, "index"), rb, "index") > t.size())
        refuse("the table holds no record " + str(index));
    uint64_t counts[ll::max_planes * ll::classes], sizes[ll::max_pieces];
    ll::read_record(t.data() + index * rb, f, counts);
    const int np = ll::piece_sizes(f, counts, sizes);
    if (int64_t(py::len(pieces)) != np)
        refuse(str(int64_t(py::len(pieces))) + " pieces, not the " + str(np) + " of the record");
    std::vector<bytes_in> held;
    held.reserve(size_t(np));
    for (int i = 0; i < np; ++i) {
        held.emplace_back(pieces[size_t(i)].cast<py::buffer>(), "a piece");
        need_size(held.back(), int64_t(sizes[i]), "piece " + str(i));
    }
    const int first = f.block_log2 ? 1 : 0;
    if (first) ll::set_map(f, f.block_log2, held[0].data(), held[0].size());
    std::vector<const uint8_t*> streams(size_t(np - first));
    for (int i = first; i < np; ++i) streams[size_t(i - first)] = held[size_t(i)].data();
    const auto ref = reference_of(f, prev, true);
    bytes_out res(out, "out");
    need_size(res, frame_bytes(f), "out");
    bool ok;
    {
        py::gil_scoped_release unlocked;
        ok = ll::decode(f, streams.data(), counts, ref ? ref->data() : nullptr, res.data());
    }
    if (!ok) refuse("a class stream holds fewer samples than the frame's residuals reach");
}

}  // namespace

void add_lossless(py::module_& m) {
    py::dict modes;
    modes["intra"] = int(ll::intra);
    modes["same"] = int(ll::same);
    modes["change"] = int(ll::change);
    modes["blend"] = int(ll::blend);
    modes["smooth"] = int(ll::smooth);
    m.attr("lossless_modes") = modes;
    m.attr("lossless_max_channels") = ll::max_planes;
    m.attr("lossless_max_shifts") = ll::max_shifts;
    m.attr("lossless_no_shift") = int(ll::no_shift);
    m.def("lossless_encode", &lossless_encode, py::arg("frame"), py::arg("prev"), py::arg("h"),
          py::arg("w"), py::arg("chans"), py::arg("depth"), py::arg("colour"), py::arg("mode"),
          py::arg("shifts"), py::arg("block_log2"), py::arg("map"), py::arg("tshift"));
    m.def("lossless_block_costs", &lossless_block_costs, py::arg("frame"), py::arg("prev"),
          py::arg("h"), py::arg("w"), py::arg("chans"), py::arg("depth"), py::arg("colour"),
          py::arg("candidates"), py::arg("log2"), py::arg("row_step"));
    m.def("lossless_plan", &lossless_plan, py::arg("table"), py::arg("frames"), py::arg("h"),
          py::arg("w"), py::arg("chans"), py::arg("depth"), py::arg("colour"), py::arg("units"));
    m.def("lossless_decode", &lossless_decode, py::arg("table"), py::arg("index"),
          py::arg("pieces"), py::arg("prev"), py::arg("h"), py::arg("w"), py::arg("chans"),
          py::arg("depth"), py::arg("colour"), py::arg("out"));
}

}  // namespace vesk::native
