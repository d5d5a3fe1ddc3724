// libFuzzer harness of the lossless version-2 decoder (kernels/lossless_v2.hpp)
// on hostile streams. An input is
//
//   2 bytes   w - 1, little-endian (w 1 to 65536; past 4096 a frame has
//             several tiles)
//   1 byte    h - 1 (h 1 to 256)
//   1 byte    bits 0-1 chans - 1, bit 2 depth - 1, bit 3 colour
//   ...       the frame's stream, nothing after it
//
// (fuzz/make_corpus.py writes seeds of this form from the golden chunks.)
// A shape the binding refuses (colour without three channels) or a frame
// past 2^20 pixels ends the run quietly. Anything else must decode, or be
// refused, without a sanitizer report; a frame that decodes must have every
// byte written, and must come back exactly through both encoder profiles.
// The stream is copied into a heap block of its exact size, so that a read
// past its end is reported.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kernels/lossless_v2.hpp"

namespace v2 = vesk::lossless_v2;

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "lossless_v2_fuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return -1;
    v2::frame f;
    f.w = int64_t(data[0] | data[1] << 8) + 1;
    f.h = int64_t(data[2]) + 1;
    f.chans = (data[3] & 3) + 1;
    f.depth = (data[3] >> 2 & 1) + 1;
    f.colour = data[3] >> 3 & 1;
    if ((f.colour && f.chans < 3) || f.h * f.w > (int64_t(1) << 20)) return -1;
    const size_t n = size - 4;
    std::unique_ptr<uint8_t[]> stream(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(stream.get(), data + 4, n);
    const size_t bytes = size_t(f.h) * size_t(f.w) * size_t(f.chans) * size_t(f.depth);

    // Decoded twice, over frames filled with 0x00 and 0xFF: the results
    // agree only if every byte of the frame is written. uint16_t blocks,
    // aligned for 16-bit samples.
    const size_t words = (bytes + 1) / 2;
    std::unique_ptr<uint16_t[]> out[2];
    bool ok[2];
    for (int i = 0; i < 2; ++i) {
        out[i].reset(new uint16_t[words]);
        std::memset(out[i].get(), i ? 0xFF : 0x00, words * 2);
        ok[i] = v2::decode(f, stream.get(), n, out[i].get());
    }
    if (ok[0] != ok[1]) fail("the same input decoded once and was refused once");
    if (!ok[0]) return 0;
    if (std::memcmp(out[0].get(), out[1].get(), bytes) != 0)
        fail("bytes of the frame left unwritten");

    // What decoded is a frame like any other: both profiles give it back.
    for (const bool fast : {true, false}) {
        v2::options o;
        o.row_contexts = fast;
        std::vector<uint8_t> again;
        v2::encode(f, out[0].get(), o, again);
        std::unique_ptr<uint16_t[]> back(new uint16_t[words]);
        if (!v2::decode(f, again.data(), again.size(), back.get()))
            fail("a stream the encoder wrote is refused");
        if (std::memcmp(back.get(), out[0].get(), bytes) != 0)
            fail("a decoded frame does not come back exactly");
    }
    return 0;
}
