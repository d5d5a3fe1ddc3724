// vesk._native's functions of the lossless codec's version 2
// (kernels/lossless_v2.hpp): a frame coded into its stream by one of two
// profiles, and a stream decoded into a frame, with what a chunk of such
// streams holds besides them.
#include "kernels/lossless_v2.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/lossless.hpp"
#include "native/native.hpp"
#include "py/adapt.hpp"

namespace vesk::native {

namespace {

namespace py = pybind11;
namespace v2 = vesk::lossless_v2;
using namespace vesk::adapt;

enum profile : int { fast = 0, context = 1 };

// The frame's shape, checked by the limits version 1 sets (which the chunk
// header and the decoder's tiles rely on), and its bytes.
v2::frame frame_of(integer h, integer w, integer chans, integer depth, bool colour,
                   int64_t& bytes) {
    const auto s = vesk::lossless::shape_of(h, w, chans, depth, colour);
    bytes = times(times(times(s.h, s.w, "the frame"), s.chans, "the frame"), s.depth, "the frame");
    v2::frame f;
    f.h = s.h;
    f.w = s.w;
    f.chans = s.chans;
    f.depth = s.depth;
    f.colour = s.colour;
    return f;
}

// Samples of 2 bytes at an odd address go through an aligned copy.
template <class Fn>
auto with_samples(const void* p, int64_t bytes, int depth, Fn&& fn) {
    if (depth == 2) {
        aligned_run<uint16_t> run(p, size_t(bytes) / 2);
        auto r = fn(static_cast<void*>(run.data()));
        run.put_back();
        return r;
    }
    return fn(const_cast<void*>(p));
}

py::bytes lossless_v2_encode(const py::buffer& frame, integer h, integer w, integer chans,
                             integer depth, bool colour, integer prof) {
    int64_t bytes = 0;
    const v2::frame f = frame_of(h, w, chans, depth, colour, bytes);
    if (prof != fast && prof != context) refuse("profile " + std::to_string(int64_t(prof)));
    v2::options o;
    o.row_contexts = prof == fast;
    o.coder = v2::rans;
    o.predictor = v2::median;
    o.bias = true;
    const bytes_in cur(frame, "frame");
    need_size(cur, bytes, "frame");
    std::vector<uint8_t> out;
    {
        py::gil_scoped_release unlocked;
        with_samples(cur.data(), bytes, f.depth, [&](void* s) {
            v2::encode(f, s, o, out);
            return 0;
        });
    }
    return py::bytes(reinterpret_cast<const char*>(out.data()), py::ssize_t(out.size()));
}

// Decodes one frame's stream into out; ValueError when the stream is
// damaged (out is then partly written).
void lossless_v2_decode(const py::buffer& stream, integer h, integer w, integer chans,
                        integer depth, bool colour, const py::buffer& out) {
    int64_t bytes = 0;
    const v2::frame f = frame_of(h, w, chans, depth, colour, bytes);
    const bytes_in s(stream, "stream");
    bytes_out o(out, "out");
    need_size(o, bytes, "out");
    bool ok;
    {
        py::gil_scoped_release unlocked;
        ok = with_samples(o.data(), bytes, f.depth, [&](void* dst) {
            return v2::decode(f, s.data(), size_t(s.size()), dst);
        });
    }
    if (!ok) refuse("the frame's stream does not decode");
}

// The bytes the decoder holds besides the stream and the frame.
int64_t lossless_v2_decoder_memory(integer h, integer w, integer chans, integer depth,
                                   bool colour) {
    int64_t bytes = 0;
    return int64_t(v2::decoder_memory(frame_of(h, w, chans, depth, colour, bytes)));
}

// The bytes a chunk of version-2 streams holds at least, for raw bytes.
int64_t lossless_v2_min_payload(integer raw_bytes) {
    if (raw_bytes < 0) refuse("a chunk of " + std::to_string(int64_t(raw_bytes)) + " bytes");
    return v2::min_payload(raw_bytes);
}

}  // namespace

void add_lossless_v2(py::module_& m) {
    py::dict profiles;
    profiles["fast"] = int(fast);
    profiles["context"] = int(context);
    m.attr("lossless_v2_profiles") = profiles;
    m.attr("lossless_v2_chunk_coder") = v2::chunk_coder;
    m.attr("lossless_v2_stored_frame") = v2::stored_frame;
    m.attr("lossless_v2_zstd_frame") = v2::zstd_frame;
    m.def("lossless_v2_encode", &lossless_v2_encode, py::arg("frame"), py::arg("h"), py::arg("w"),
          py::arg("chans"), py::arg("depth"), py::arg("colour"), py::arg("profile"));
    m.def("lossless_v2_decode", &lossless_v2_decode, py::arg("stream"), py::arg("h"), py::arg("w"),
          py::arg("chans"), py::arg("depth"), py::arg("colour"), py::arg("out"));
    m.def("lossless_v2_decoder_memory", &lossless_v2_decoder_memory, py::arg("h"), py::arg("w"),
          py::arg("chans"), py::arg("depth"), py::arg("colour"));
    m.def("lossless_v2_min_payload", &lossless_v2_min_payload, py::arg("raw_bytes"));
}

}  // namespace vesk::native
