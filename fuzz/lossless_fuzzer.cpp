// libFuzzer harness of the lossless decoder (kernels/lossless.hpp) on
// hostile class streams, counts, maps and references.
//
// zstd and lzma belong to the interpreter, so the class streams of an input
// are the inflated ones. An input is
//
//   1 byte    h - 1 (h 1 to 256)
//   1 byte    w - 1 (w 1 to 256)
//   1 byte    bits 0-1 chans - 1, bit 2 depth - 1, bit 3 colour (chans 3 or 4)
//   1 byte    bits 0-2 mode (0 to 4), bits 3-5 the number of shifts S
//             (0 to 4)
//   1 byte    L, the map's blocks of 2^L pixels (0 to 8; 0: no map)
//   2S bytes  each shift's dy and dx, signed bytes
//   chans     each plane's class threshold shift
//   16 chans  each plane's eight class counts, little-endian 16-bit
//   ...       the map (L > 0), ceil(h / 2^L) * ceil(w / 2^L) bytes
//   ...       the previous frame (mode > 0), h * w * chans * depth bytes
//   ...       the class streams, plane by plane, class by class, each of
//             the length its count gives, and nothing after them
//
// (fuzz/make_corpus.py writes seeds of this form from real encodes.) An
// input that vesk._native's checks refuse (a plane's counts that do not add
// up to h * w, a shift beyond the frame, a map entry naming a shift it does
// not have, sizes that do not match) ends the run quietly; anything else
// must decode, or be refused by the decoder, without a sanitizer report, and
// a frame that decodes must have every byte written. Each class stream, the
// map and the previous frame are copied into heap blocks of their exact
// sizes, so that a read past the end of any of them is reported.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kernels/lossless.hpp"

namespace ll = vesk::lossless;

namespace {

// Stops the run with a message that libFuzzer shows beside the input.
void fail(const char* what) {
    std::fprintf(stderr, "lossless_fuzzer: %s\n", what);
    std::abort();
}

// A copy of n bytes in a heap block of its own (one byte for n = 0).
std::unique_ptr<uint8_t[]> own(const uint8_t* data, size_t n) {
    std::unique_ptr<uint8_t[]> p(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(p.get(), data, n);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 5;
    if (size < at) return -1;
    ll::frame f;
    f.h = data[0] + 1;
    f.w = data[1] + 1;
    f.chans = (data[2] & 3) + 1;
    f.depth = (data[2] >> 2 & 1) + 1;
    f.colour = data[2] >> 3 & 1;
    f.mode = data[3] & 7;
    f.shifts = data[3] >> 3 & 7;
    const int L = data[4];
    if ((f.colour && f.chans < 3) || f.mode > ll::smooth || f.shifts > ll::max_shifts || L > 8 ||
        (f.mode == ll::intra && (f.shifts || L)))
        return -1;
    if (size < at + 2 * size_t(f.shifts) + size_t(f.chans) * 17) return -1;
    for (int s = 0; s < f.shifts; ++s) {
        f.dy[s] = int8_t(data[at++]);
        f.dx[s] = int8_t(data[at++]);
        if (f.dy[s] < -f.h || f.dy[s] > f.h || f.dx[s] < -f.w || f.dx[s] > f.w) return -1;
    }
    for (int p = 0; p < f.chans; ++p) {
        f.tshift[p] = data[at++];
        if (f.tshift[p] > ll::max_tshift) return -1;
    }
    const uint64_t hw = uint64_t(f.h) * uint64_t(f.w);
    uint64_t counts[ll::max_planes * ll::classes];
    size_t stream_total = 0;
    for (int p = 0; p < f.chans; ++p) {
        uint64_t sum = 0;
        for (int k = 0; k < ll::classes; ++k) {
            const uint64_t c = uint64_t(data[at]) | uint64_t(data[at + 1]) << 8;
            at += 2;
            counts[p * ll::classes + k] = c;
            sum += c;
            stream_total += ll::stream_bytes(c, ll::plane_bits(f, p));
        }
        if (sum != hw) return -1;
    }
    std::unique_ptr<uint8_t[]> map;
    if (L) {
        const size_t n = size_t(((f.h - 1) >> L) + 1) * size_t(((f.w - 1) >> L) + 1);
        if (size - at < n) return -1;
        for (size_t i = 0; i < n; ++i)
            if (data[at + i] != ll::no_shift && data[at + i] >= f.shifts) return -1;
        map = own(data + at, n);
        at += n;
        f.block_log2 = L;
        f.map = map.get();
    }
    const size_t bytes = size_t(hw) * size_t(f.chans) * size_t(f.depth);
    std::unique_ptr<uint8_t[]> prev;
    if (f.mode != ll::intra) {
        if (size - at < bytes) return -1;
        prev = own(data + at, bytes);
        at += bytes;
    }
    if (size - at != stream_total) return -1;

    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    const uint8_t* streams[ll::max_planes * ll::classes];
    for (int i = 0; i < f.chans * ll::classes; ++i) {
        const size_t n = ll::stream_bytes(counts[i], ll::plane_bits(f, i / ll::classes));
        blocks.push_back(own(data + at, n));
        streams[i] = blocks.back().get();
        at += n;
    }

    // Decoded twice, over frames filled with 0x00 and 0xFF: the results
    // agree only if every byte of the frame is written.
    std::unique_ptr<uint8_t[]> out[2];
    bool ok[2];
    for (int i = 0; i < 2; ++i) {
        out[i].reset(new uint8_t[bytes]);
        std::memset(out[i].get(), i ? 0xFF : 0x00, bytes);
        ok[i] = ll::decode(f, streams, counts, prev.get(), out[i].get());
    }
    if (ok[0] != ok[1]) fail("the same input decoded once and was refused once");
    if (ok[0] && std::memcmp(out[0].get(), out[1].get(), bytes) != 0)
        fail("bytes of the frame left unwritten");
    return 0;
}
