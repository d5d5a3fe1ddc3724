// vesk._native's PNG row filters, for the package's 16-bit PNG reader.
#include "kernels/png.hpp"

#include <pybind11/pybind11.h>

#include <string>

#include "native/native.hpp"
#include "py/adapt.hpp"

namespace vesk::native {

namespace {

namespace py = pybind11;
using namespace vesk::adapt;

// Undoes PNG's row filters in data: rows of 1 + row_bytes bytes.
void png_unfilter(const py::buffer& data, integer rows, integer row_bytes, integer bpp) {
    if (rows < 0 || row_bytes < 0 || bpp < 1 || bpp > 8)
        refuse("rows " + std::to_string(rows) + " of " + std::to_string(row_bytes) + " bytes, " +
               std::to_string(bpp) + " bytes per pixel");
    bytes_out d(data, "data");
    need_size(d, times(rows, plus(row_bytes, 1, "a row"), "the rows"), "data");
    if (!vesk::png_filter_types_valid(d.data(), rows, row_bytes))
        refuse("a row has a filter type above 4");
    py::gil_scoped_release unlocked;
    vesk::png_unfilter(d.data(), rows, row_bytes, bpp);
}

}  // namespace

void add_png(py::module_& m) {
    m.def("png_unfilter", &png_unfilter, py::arg("data"), py::arg("rows"), py::arg("row_bytes"),
          py::arg("bpp"));
}

}  // namespace vesk::native
