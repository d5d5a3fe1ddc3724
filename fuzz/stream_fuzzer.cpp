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
// h x w x chans image, every byte written, without a sanitizer report. Each layer is copied into
// a heap block of its exact size, so that a read past the end of a layer is
// reported even where the next layer follows it in the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "kernels/lossy.hpp"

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

    vesk::lossy::stream_frame fr;
    try {
        fr = vesk::lossy::parse_stream(stream.get(), int64_t(n));
    } catch (const std::invalid_argument&) {
        return 0;
    }
    // The layers follow the header byte, each after its length field.
    if (fr.quality != static_cast<unsigned char>(stream[0]) >> 4) fail("wrong quality");
    int64_t off = 1;
    for (int k = 0; k < 3; ++k) {
        if (fr.start[k] != off + 4 || fr.size[k] < 0 || fr.size[k] > int64_t(n) - off - 4)
            fail("layer outside the stream");
        off = fr.start[k] + fr.size[k];
    }

    std::unique_ptr<char[]> layer[3];
    try {
        for (int k = 0; k < 3; ++k) vesk::lossy::check_layer(k, fr.size[k] / 2, h, w, chans);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    for (int k = 0; k < 3; ++k) {
        layer[k].reset(new char[size_t(fr.size[k])]);
        std::memcpy(layer[k].get(), stream.get() + fr.start[k], size_t(fr.size[k]));
    }
    // Decoded twice, over images filled with 0x00 and 0xFF: the results
    // agree only if every byte of the image is written.
    const size_t bytes = size_t(h) * size_t(w) * size_t(chans);
    const vesk::lossy::Steps st = vesk::lossy::steps(fr.quality, bit10);
    std::unique_ptr<uint8_t[]> image[2];
    for (int i = 0; i < 2; ++i) {
        image[i].reset(new uint8_t[bytes]);
        std::memset(image[i].get(), i ? 0xFF : 0x00, bytes);
        vesk::lossy::decode_image(layer[0].get(), layer[1].get(), layer[2].get(), h, w, chans, st,
                                  image[i].get());
    }
    if (bytes && std::memcmp(image[0].get(), image[1].get(), bytes) != 0)
        fail("bytes of the image left unwritten");
    return 0;
}
