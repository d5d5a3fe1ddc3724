// libFuzzer harness of the container header reader, on the way that the
// module reads a header: the first 17 elements, in C order, of a uint8
// array of any shape and strides, gathered and then decoded.
//
// An input describes the array and holds the bytes it lies in:
//
//   1 byte       ndim - 1 in the low two bits (1 to 4 axes)
//   2 per axis   the length (low five bits: 0 to 31), then the byte stride
//                as a signed byte (negative and zero strides included)
//   ...          the bytes; the array starts where its lowest element is
//                the first of them
//
// Arrays of fewer than 17 elements, or reaching past the bytes, are
// skipped. The bytes and the gathered header each get a heap block of their
// exact size, so that any read or write outside them is reported. The
// gathered bytes must be the elements at the offsets that the indices give,
// the array's extent must be the bytes it reaches, and the fields must be
// the little-endian values at their offsets in the header.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kernels/header.hpp"
#include "kernels/strided.hpp"

namespace {

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void fail(const char* what) {
    std::fprintf(stderr, "header_fuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr int64_t need = vesk::header_size;
    if (size < 1) return -1;
    vesk::strided::layout l;
    l.ndim = (data[0] & 3) + 1;
    const size_t head = 1 + 2 * size_t(l.ndim);
    if (size < head) return -1;
    int64_t count = 1, lo = 0, hi = 1;  // elements; lowest and end offsets
    for (int k = 0; k < l.ndim; ++k) {
        l.shape[k] = data[1 + 2 * k] & 31;
        l.strides[k] = static_cast<int8_t>(data[2 + 2 * k]);
        count *= l.shape[k];
        const int64_t ext = l.strides[k] * (l.shape[k] - 1);
        (ext < 0 ? lo : hi) += ext;
    }
    const int64_t n = int64_t(size - head);
    if (count < need || hi - lo > n) return -1;

    std::unique_ptr<char[]> bytes(new char[size_t(n)]);
    std::memcpy(bytes.get(), data + head, size_t(n));
    const char* first = bytes.get() - lo;
    const vesk::strided::byte_range r = vesk::strided::extent(first, l);
    if (r.lo != reinterpret_cast<uintptr_t>(bytes.get()) ||
        r.hi != reinterpret_cast<uintptr_t>(bytes.get()) + uintptr_t(hi - lo))
        fail("extent differs from the bytes the array reaches");

    std::unique_ptr<uint8_t[]> got(new uint8_t[need]);
    vesk::strided::gather(first, l, need, reinterpret_cast<char*>(got.get()));
    uint8_t want[need];
    for (int64_t i = 0; i < need; ++i) {
        int64_t rest = i, off = 0;
        for (int k = l.ndim - 1; k >= 0; --k) {
            off += rest % l.shape[k] * l.strides[k];
            rest /= l.shape[k];
        }
        want[i] = static_cast<uint8_t>(first[off]);
    }
    if (std::memcmp(got.get(), want, need) != 0) fail("gathered bytes differ from the elements");

    const vesk::header_fields f = vesk::read_header(got.get());
    if (f.w != le32(want + 4) || f.h != le32(want + 8) || f.b12 != want[12] ||
        f.m_len != le32(want + 13))
        fail("fields differ from the header bytes");
    return 0;
}
