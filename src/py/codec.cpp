// c_encode_lossy and c_decode_lossy: argument checks and the calls into the
// interpreter's lzma module around the codec of kernels/lossy.cpp, where
// the format is described.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "kernels/lossy.hpp"
#include "py/adapt.hpp"
#include "py/c_functions.hpp"

namespace vesk::adapt {

using namespace vesk::lossy;

namespace {

// A new bytes object of n int16 values, contents undefined.
py::bytes int16_bytes(int64_t n) {
    if (n > PY_SSIZE_T_MAX / 2) throw std::bad_alloc();
    return py::bytes(static_cast<const char*>(nullptr), static_cast<py::ssize_t>(2 * n));
}

int16_t* int16_data(py::handle b) { return reinterpret_cast<int16_t*>(PyBytes_AS_STRING(b.ptr())); }

// The result of an lzma call, which must be bytes.
py::bytes as_bytes(py::object r, const char* what) {
    if (!PyBytes_Check(r.ptr()))
        throw py::type_error(std::string("lzma.") + what + " returned " +
                             std::string(py::str(py::type::of(r).attr("__name__"))) +
                             ", not bytes");
    return py::reinterpret_steal<py::bytes>(r.release());
}

}  // namespace

py::bytes c_encode_lossy(arr<float> input, int chans, int quality, std::string preset,
                         py::dict meta) {
    // The lookup may run Python code (a key's __eq__) that reshapes input or
    // changes its dtype in place, so it comes first: everything about input
    // is read after it, and nothing after it runs Python code until the
    // planes have been read.
    const bool bit10 = meta.contains("bit10");
    if (!arr<float>::check_(input)) input = arr<float>::ensure(input);
    if (!input) throw py::error_already_set();
    need_ndim<3>(input);
    const py::ssize_t planes = input.shape(0), hs = input.shape(1), ws = input.shape(2);
    if (hs > INT_MAX || ws > INT_MAX)
        refuse("input planes of " + std::to_string(hs) + " x " + std::to_string(ws) +
               " are too large: height and width must be below 2^31");
    if (chans > planes)
        refuse("chans is " + std::to_string(chans) + ", but input has only " +
               std::to_string(planes) + " planes along axis 0");
    if (quality < 0 || quality > 15)
        refuse("quality must be in 0..15, got " + std::to_string(quality));
    const int h = static_cast<int>(hs), w = static_cast<int>(ws);

    const Steps s = steps(quality, bit10);

    // The three layers, filled in place. Counts are 64-bit: 3 * chans alone
    // can pass 2^31. A chans below 1 encodes no channel.
    const int64_t nc = chans > 0 ? chans : 0;
    py::object layer[3];
    for (int k = 0; k < 3; ++k) layer[k] = int16_bytes(nc * band_values(k, h, w));
    const char* const base = reinterpret_cast<const char*>(input.data());
    encode_layers(base, input.strides(0), input.strides(1), input.strides(2), h, w, nc, s,
                  int16_data(layer[0]), int16_data(layer[1]), int16_data(layer[2]));

    // Each layer is dropped as soon as it is compressed.
    py::object compress = py::module_::import("lzma").attr("compress");
    const int lvl = lzma_preset(preset);
    py::bytes packed[3];
    const char* data[3];
    int64_t sizes[3];
    for (int k = 0; k < 3; ++k) {
        packed[k] = as_bytes(compress(layer[k], py::arg("preset") = lvl), "compress");
        layer[k] = py::object();
        data[k] = PyBytes_AS_STRING(packed[k].ptr());
        sizes[k] = PyBytes_GET_SIZE(packed[k].ptr());
    }
    py::bytes res(static_cast<const char*>(nullptr), stream_size(sizes));
    write_stream(quality, data, sizes, PyBytes_AS_STRING(res.ptr()));
    return res;
}

py::array_t<uint8_t> c_decode_lossy(py::bytes data_bytes, int w, int h, int chans, py::dict meta) {
    if (w < 0 || h < 0 || chans < 0)
        refuse("w, h and chans must not be negative, got " + std::to_string(w) + ", " +
               std::to_string(h) + " and " + std::to_string(chans));

    // The framing, checked whole before anything is decompressed.
    const char* const data = PyBytes_AS_STRING(data_bytes.ptr());
    const stream_frame f = parse_stream(data, PyBytes_GET_SIZE(data_bytes.ptr()));
    const Steps s = steps(f.quality, meta.contains("bit10"));

    py::object decompress = py::module_::import("lzma").attr("decompress");
    py::bytes layer[3];
    for (int k = 0; k < 3; ++k) {
        layer[k] = as_bytes(decompress(py::bytes(data + f.start[k], f.size[k])), "decompress");
        check_layer(k, PyBytes_GET_SIZE(layer[k].ptr()) / 2, h, w, chans);
    }
    const char* const l0 = PyBytes_AS_STRING(layer[0].ptr());
    const char* const l1 = PyBytes_AS_STRING(layer[1].ptr());
    const char* const l2 = PyBytes_AS_STRING(layer[2].ptr());

    py::array_t<uint8_t> result({py::ssize_t(h), py::ssize_t(w), py::ssize_t(chans)});
    decode_image(l0, l1, l2, h, w, chans, s, result.mutable_data());
    return result;
}

}  // namespace vesk::adapt
