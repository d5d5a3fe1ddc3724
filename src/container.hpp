// The container header's fixed fields, and whole-file save and load.
//
// The header is 17 bytes; multi-byte fields are little-endian:
//
//   offset  width  field
//        0      4  not examined
//        4      4  w       unsigned 32-bit
//        8      4  h       unsigned 32-bit
//       12      1  b12     one byte, returned as it stands
//       13      4  m_len   unsigned 32-bit, not aligned: read byte by byte
//
// Nothing is interpreted or limited; bytes from offset 17 on are ignored.
//
// Files are plain byte sequences, written and read whole: no header,
// length or terminator is added. A save empties an existing file in place
// and writes all bytes at once; a load reads exactly as many bytes as the
// file held when it was opened. Neither waits for a peer: a save to a pipe
// without reader fails to open, and a load takes regular files only. A
// signal whose Python handler raises (Ctrl-C) ends a transfer that blocks.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace vesk {

struct header_fields {
    uint32_t w, h, b12, m_len;
};

// The fields of the 17 header bytes at p.
header_fields read_header(const uint8_t* p);

// Writes the bytes of data to path, creating or emptying the file.
// RuntimeError "Could not open file for writing." when it cannot be opened
// (or is a pipe that nobody reads),
// "File write error." when writing or closing fails; ValueError for a path
// holding a NUL byte.
void c_save_file(std::string path, pybind11::bytes data);

// The whole content of the regular file at path, as long as its end
// position when opened. RuntimeError "Could not open file for reading."
// when it cannot be opened, is not a regular file (a directory, a pipe, a
// device) or cannot be positioned at its end (most files of /proc), "File
// read error." when fewer bytes than that can be read; ValueError for a
// path holding a NUL byte.
pybind11::bytes c_load_file(std::string path);

}  // namespace vesk
