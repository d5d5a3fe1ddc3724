// The container header's fixed fields.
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
#pragma once

#include <cstdint>

namespace vesk {

// Bytes of the header that read_header reads.
constexpr int header_size = 17;

struct header_fields {
    uint32_t w, h, b12, m_len;
};

// The fields of the 17 header bytes at p.
header_fields read_header(const uint8_t* p);

}  // namespace vesk
