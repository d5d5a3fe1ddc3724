// The module's four functions that take bytes and strings rather than
// arrays: the lossy codec around the interpreter's lzma module, and
// whole-file save and load.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "py/adapt.hpp"

namespace vesk::adapt {

// The stream of the first `chans` planes of the 3-D (channel, row, column)
// array `input`; the format is described in kernels/lossy.hpp.
py::bytes c_encode_lossy(arr<float> input, int chans, int quality, std::string preset,
                         py::dict meta);

// The (h, w, chans) uint8 image of a stream.
py::array_t<uint8_t> c_decode_lossy(py::bytes data_bytes, int w, int h, int chans, py::dict meta);

// Files are plain byte sequences, written and read whole: no header,
// length or terminator is added. A save empties an existing file in place
// and writes all bytes at once; a load reads exactly as many bytes as the
// file held when it was opened. Neither waits for a peer: a save to a pipe
// without reader fails to open, and a load takes regular files only. A
// signal whose Python handler raises (Ctrl-C) ends a transfer that blocks.

// Writes the bytes of data to path, creating or emptying the file.
// RuntimeError "Could not open file for writing." when it cannot be opened
// (or is a pipe that nobody reads), "File write error." when writing or
// closing fails; ValueError for a path holding a NUL byte.
void c_save_file(std::string path, py::bytes data);

// The whole content of the regular file at path, as long as its end
// position when opened. RuntimeError "Could not open file for reading."
// when it cannot be opened, is not a regular file (a directory, a pipe, a
// device) or cannot be positioned at its end (most files of /proc), "File
// read error." when fewer bytes than that can be read; ValueError for a
// path holding a NUL byte.
py::bytes c_load_file(std::string path);

}  // namespace vesk::adapt
