/*
 * Decodes the container header's fixed fields by assembling bytes, so neither the machine's byte
 * order nor alignment matters.
 */
#include "header.hpp"

namespace vesk {

namespace {

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

header_fields read_header(const uint8_t* p) {
    return {le32(p + 4), le32(p + 8), p[12], le32(p + 13)};
}

}  // namespace vesk
