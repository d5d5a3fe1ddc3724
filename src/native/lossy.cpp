// vesk._native's functions of the lossy codec (kernels/lossy.hpp), which
// the package composes into vesk_cpp's c_encode_lossy stream around its
// own lzma calls: the encoder's layers, the stream's framing both ways, the
// layers' sizes and the decoder core.
#include "kernels/lossy.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "native/native.hpp"
#include "py/adapt.hpp"

namespace vesk::native {

namespace {

namespace py = pybind11;
using namespace vesk::adapt;

// The widest and tallest frame: its planes, padded to multiples of 16,
// stay below 2^31.
constexpr int64_t max_side = INT_MAX - 15;
constexpr int64_t max_chans = 255;

std::string str(int64_t v) { return std::to_string(v); }

void need_frame(int64_t h, int64_t w, int64_t chans) {
    if (h < 1 || w < 1 || h > max_side || w > max_side)
        refuse("frame of " + str(w) + " x " + str(h) + " pixels");
    if (chans < 1 || chans > max_chans) refuse("channel count " + str(chans));
}

void need_quality(int64_t quality) {
    if (quality < 0 || quality > 15) refuse("quality " + str(quality));
}

// The bytes each layer of an h x w frame of chans channels inflates to.
std::array<int64_t, 3> layer_bytes(int64_t h, int64_t w, int64_t chans) {
    need_frame(h, w, chans);
    std::array<int64_t, 3> n;
    for (int k = 0; k < 3; ++k)
        n[k] = times(
            2 * chans, vesk::lossy::layer_values(k, h, w),
            "layer " + str(k) + " of a frame of " + str(w) + " x " + str(h) + " x " + str(chans));
    return n;
}

py::tuple lossy_layer_bytes(integer h, integer w, integer chans) {
    const auto n = layer_bytes(h, w, chans);
    return py::make_tuple(n[0], n[1], n[2]);
}

// The quality of a stream and where its three compressed layers lie, as
// (start, size) pairs; the stream must end with its last layer.
py::tuple lossy_layers(const py::buffer& stream) {
    const bytes_in s(stream, "stream");
    const auto f =
        vesk::lossy::parse_stream(reinterpret_cast<const char*>(s.data()), s.size(), true);
    py::tuple spans(3);
    for (int k = 0; k < 3; ++k) spans[size_t(k)] = py::make_tuple(f.start[k], f.size[k]);
    return py::make_tuple(f.quality, spans);
}

// The three layers of an (h, w, chans) frame of float32 samples (0 to
// 255) at a quality: what c_encode_lossy compresses for its planes,
// edge-padded to multiples of 16, as bytes.
py::tuple lossy_encode_layers(arr<float> frame, integer quality) {
    need_ndim<3>(frame);
    need_quality(quality);
    const int64_t h = frame.shape(0), w = frame.shape(1), chans = frame.shape(2);
    need_frame(h, w, chans);
    const int64_t ph = vesk::lossy::padded(h), pw = vesk::lossy::padded(w);
    std::vector<float> planes(size_t(times(times(ph, pw, "a frame"), chans, "a frame")));
    py::bytes layer[3];
    int16_t* codes[3];
    for (int k = 0; k < 3; ++k) {
        const int64_t n = times(2 * chans, vesk::lossy::band_values(k, ph, pw), "a layer");
        layer[k] = py::bytes(static_cast<const char*>(nullptr), static_cast<py::ssize_t>(n));
        codes[k] = reinterpret_cast<int16_t*>(PyBytes_AS_STRING(layer[k].ptr()));
    }
    const auto s = vesk::lossy::steps(int(quality), false);
    const char* base = reinterpret_cast<const char*>(frame.data());
    {
        py::gil_scoped_release unlocked;
        vesk::lossy::pad_planes(base, frame.strides(0), frame.strides(1), frame.strides(2), h, w,
                                chans, planes.data());
        vesk::lossy::encode_layers(reinterpret_cast<const char*>(planes.data()),
                                   ph * pw * int64_t(sizeof(float)), pw * int64_t(sizeof(float)),
                                   sizeof(float), int(ph), int(pw), chans, s, codes[0], codes[1],
                                   codes[2]);
    }
    return py::make_tuple(layer[0], layer[1], layer[2]);
}

// The stream of a quality and three compressed layers.
py::bytes lossy_stream(integer quality, const py::buffer& l0, const py::buffer& l1,
                       const py::buffer& l2) {
    need_quality(quality);
    const bytes_in in[3] = {{l0, "layer 0"}, {l1, "layer 1"}, {l2, "layer 2"}};
    const char* data[3];
    int64_t sizes[3];
    for (int k = 0; k < 3; ++k) {
        data[k] = reinterpret_cast<const char*>(in[k].data());
        sizes[k] = in[k].size();
        if (uint64_t(sizes[k]) > UINT32_MAX)
            refuse("layer " + str(k) + " of " + str(sizes[k]) + " bytes is too large for a stream");
    }
    py::bytes res(static_cast<const char*>(nullptr),
                  static_cast<py::ssize_t>(vesk::lossy::stream_size(sizes)));
    vesk::lossy::write_stream(int(quality), data, sizes, PyBytes_AS_STRING(res.ptr()));
    return res;
}

// One frame from its three decompressed layers, into out (h * w * chans
// bytes, channel last); no bit10.
void lossy_decode(const py::buffer& l0, const py::buffer& l1, const py::buffer& l2, integer h,
                  integer w, integer chans, integer quality, const py::buffer& out) {
    const auto n = layer_bytes(h, w, chans);
    need_quality(quality);
    const bytes_in in[3] = {{l0, "layer 0"}, {l1, "layer 1"}, {l2, "layer 2"}};
    for (int k = 0; k < 3; ++k) need_size(in[k], n[k], "layer " + str(k));
    bytes_out res(out, "out");
    need_size(res, times(times(h, w, "out"), chans, "out"), "out");
    const auto s = vesk::lossy::steps(int(quality), false);
    const char* l[3];
    for (int k = 0; k < 3; ++k) l[k] = reinterpret_cast<const char*>(in[k].data());
    py::gil_scoped_release unlocked;
    vesk::lossy::decode_image(l[0], l[1], l[2], int(h), int(w), int(chans), s, res.data());
}

}  // namespace

void add_lossy(py::module_& m) {
    m.attr("lossy_max_side") = max_side;
    m.def("lossy_lzma_preset", &vesk::lossy::lzma_preset, py::arg("preset"));
    m.def("lossy_layer_bytes", &lossy_layer_bytes, py::arg("h"), py::arg("w"), py::arg("chans"));
    m.def("lossy_layers", &lossy_layers, py::arg("stream"));
    m.def("lossy_encode_layers", &lossy_encode_layers, py::arg("frame"), py::arg("quality"));
    m.def("lossy_stream", &lossy_stream, py::arg("quality"), py::arg("l0"), py::arg("l1"),
          py::arg("l2"));
    m.def("lossy_decode", &lossy_decode, py::arg("l0"), py::arg("l1"), py::arg("l2"), py::arg("h"),
          py::arg("w"), py::arg("chans"), py::arg("quality"), py::arg("out"));
}

}  // namespace vesk::native
