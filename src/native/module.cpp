// vesk._native: the kernels that the vesk package needs beyond vesk_cpp's
// sixteen functions, on buffers the package has already sized and checked.
// Each function still checks every buffer's size, layout and writability
// before a kernel touches it, and raises ValueError when one is wrong. The
// kernels run without the interpreter lock: the buffers they use are held
// for the whole call.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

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

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "Kernels of the vesk package beyond vesk_cpp's functions.";
    m.def("lossy_decode", &lossy_decode, py::arg("l0"), py::arg("l1"), py::arg("l2"), py::arg("h"),
          py::arg("w"), py::arg("chans"), py::arg("quality"), py::arg("out"));
    m.def("png_unfilter", &png_unfilter, py::arg("data"), py::arg("rows"), py::arg("row_bytes"),
          py::arg("bpp"));
}
