// libFuzzer harness of the container header reader.
//
// The first 17 bytes of an input are the header (shorter inputs are
// skipped), copied into a heap block of exactly 17 bytes so that a read past
// the header is reported. The fields must be the little-endian values at
// their offsets, whatever the alignment of the block.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kernels/header.hpp"

namespace {

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < size_t(vesk::header_size)) return -1;
    // One byte of slack in front lets the header start at an odd address.
    const size_t shift = data[0] & 1;
    std::unique_ptr<uint8_t[]> block(new uint8_t[vesk::header_size + shift]);
    uint8_t* head = block.get() + shift;
    std::memcpy(head, data, vesk::header_size);
    const vesk::header_fields f = vesk::read_header(head);
    if (f.w != le32(data + 4) || f.h != le32(data + 8) || f.b12 != data[12] ||
        f.m_len != le32(data + 13)) {
        std::fprintf(stderr, "header_fuzzer: fields differ from the bytes\n");
        std::abort();
    }
    return 0;
}
