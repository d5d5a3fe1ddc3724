// libFuzzer harness of the lossless decoder (kernels/lossless.hpp) on
// hostile records, class streams, maps and references.
//
// zstd and lzma belong to the interpreter, so the pieces of an input are
// the inflated ones. An input is
//
//   1 byte          h - 1 (h 1 to 256)
//   1 byte          w - 1 (w 1 to 256)
//   1 byte          bits 0-1 chans - 1, bit 2 depth - 1, bit 3 colour
//   35 + 33 chans   the frame's record, as the frame table holds it
//   ...             the map (L > 0), ceil(h / 2^L) * ceil(w / 2^L) bytes
//   ...             the previous frame (mode > 0), h * w * chans * depth bytes
//   ...             the class streams, plane by plane, class by class, each
//                   of the length its count gives, and nothing after them
//
// (fuzz/make_corpus.py writes seeds of this form from real encodes.) The
// input goes through the checks vesk._native makes before it decodes (the
// shape, the record, the map); one they refuse ends the run quietly, as
// does an input whose parts do not have the sizes the record gives.
// Anything else must decode, or be refused by the decoder, without a
// sanitizer report, and a frame that decodes must have every byte written.
// Each class stream, the map and the previous frame are copied into heap
// blocks of their exact sizes, so that a read past the end of any of them
// is reported.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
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
    if (size < 3) return -1;
    ll::frame f;
    uint64_t counts[ll::max_planes * ll::classes], sizes[ll::max_pieces];
    size_t at = 3;
    try {
        f = ll::shape_of(data[0] + 1, data[1] + 1, (data[2] & 3) + 1, (data[2] >> 2 & 1) + 1,
                         data[2] >> 3 & 1);
        if (size - at < size_t(ll::record_bytes(f.chans))) return -1;
        ll::read_record(data + at, f, counts);
    } catch (const std::invalid_argument&) {
        return -1;
    }
    at += size_t(ll::record_bytes(f.chans));
    const int np = ll::piece_sizes(f, counts, sizes);
    const int first = f.block_log2 ? 1 : 0;
    std::unique_ptr<uint8_t[]> map;
    if (first) {
        if (size - at < sizes[0]) return -1;
        map = own(data + at, size_t(sizes[0]));
        try {
            ll::set_map(f, f.block_log2, map.get(), int64_t(sizes[0]));
        } catch (const std::invalid_argument&) {
            return -1;
        }
        at += size_t(sizes[0]);
    }
    const size_t bytes = size_t(f.h) * size_t(f.w) * size_t(f.chans) * size_t(f.depth);
    std::unique_ptr<uint8_t[]> prev;
    if (f.mode != ll::intra) {
        if (size - at < bytes) return -1;
        prev = own(data + at, bytes);
        at += bytes;
    }
    uint64_t stream_total = 0;
    for (int i = first; i < np; ++i) stream_total += sizes[i];
    if (size - at != stream_total) return -1;

    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    const uint8_t* streams[ll::max_planes * ll::classes];
    for (int i = first; i < np; ++i) {
        blocks.push_back(own(data + at, size_t(sizes[i])));
        streams[i - first] = blocks.back().get();
        at += size_t(sizes[i]);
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
