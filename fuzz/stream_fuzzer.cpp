// libFuzzer harness of the lossy stream's framing parser and the decoder
// core.
//
// lzma belongs to the interpreter, so the layers of a fuzz input are the
// decompressed ones: raw little-endian int16 codes. An input is
//
//   2 bytes  w, little-endian
//   2 bytes  h, little-endian
//   1 byte   chans
//   1 byte   bit 0 set: the metadata holds "bit10"; the other bits are ignored
//   ...      the stream: the quality byte, then three (le32 length, layer) pairs
//
// (fuzz/make_corpus.py writes seeds of this form from real encodes.) A
// stream that the parser refuses, or whose layers hold too few values for
// the image, ends the run quietly; anything else must decode to an
// h x w x chans image without a sanitizer report. Each layer is copied into
// a heap block of its exact size, so that a read past the end of a layer is
// reported even where the next layer follows it in the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "lossy.hpp"

namespace {

constexpr size_t prefix = 6;

// Stops the run with a message that libFuzzer shows beside the input.
void fail(const char* what) {
    std::fprintf(stderr, "stream_fuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < prefix) return -1;
    const int w = data[0] | data[1] << 8, h = data[2] | data[3] << 8, chans = data[4];
    const bool bit10 = data[5] & 1;

    // The stream alone, in a block of its own size.
    const size_t n = size - prefix;
    std::unique_ptr<char[]> stream(new char[n]);
    if (n) std::memcpy(stream.get(), data + prefix, n);

    vesk::lossy::stream_layout lay;
    try {
        lay = vesk::lossy::parse_stream(stream.get(), int64_t(n));
    } catch (const std::invalid_argument&) {
        return 0;
    }
    // The layers follow the header byte, each after its length field.
    if (lay.quality != static_cast<unsigned char>(stream[0]) >> 4) fail("wrong quality");
    int64_t off = 1;
    for (int k = 0; k < 3; ++k) {
        if (lay.offset[k] != off + 4 || lay.length[k] < 0 || lay.length[k] > int64_t(n) - off - 4)
            fail("layer outside the stream");
        off = lay.offset[k] + lay.length[k];
    }

    std::unique_ptr<char[]> layer[3];
    for (int k = 0; k < 3; ++k) {
        layer[k].reset(new char[size_t(lay.length[k])]);
        std::memcpy(layer[k].get(), stream.get() + lay.offset[k], size_t(lay.length[k]));
    }
    try {
        vesk::lossy::check_layers(lay.length, h, w, chans);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    std::unique_ptr<uint8_t[]> image(new uint8_t[size_t(h) * size_t(w) * size_t(chans)]);
    vesk::lossy::decode_image(layer[0].get(), layer[1].get(), layer[2].get(), h, w, chans,
                              vesk::lossy::steps(lay.quality, bit10), image.get());
    return 0;
}
