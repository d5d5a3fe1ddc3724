// The lossy wavelet codec: two Haar levels per channel, deadzone
// quantisation to int16, three lzma-compressed layers.
//
// Bands of one h x w channel plane (sizes truncate: h/2 of 7 is 3), in the
// order of ChannelBands::bands:
//
//   0  level-2 LL (approximation)  h/4 x w/4   rounded, no step, no deadzone
//   1  level-2 HL                  h/4 x w/4   step q2, deadzone nf
//   2  level-2 LH                  h/4 x w/4   step q2, deadzone nf
//   3  level-2 HH                  h/4 x w/4   step q2, deadzone nf
//   4  level-1 HL                  h/2 x w/2   step q1, deadzone nf
//   5  level-1 LH                  h/2 x w/2   step q1, deadzone nf
//   6  level-1 HH                  h/2 x w/2   step q1, deadzone nf
//
// Level 1 runs haar_2d_raw on the plane, level 2 on level 1's LL, which is
// not stored. A detail coefficient v gives the code 0 when |v| < nf, else
// round(v / q) (float32 division, halves away from zero); band 0 gives
// round(v). Codes saturate to -32768..32767; NaN gives 0, +-inf the ends.
//
// The stream (multi-byte fields little-endian):
//
//   1 byte   quality << 4 | 9          (the decoder ignores the low four bits)
//   4 bytes  len0, then len0 bytes     lzma.compress(l0, preset=lvl)
//   4 bytes  len1, then len1 bytes     lzma.compress(l1, preset=lvl)
//   4 bytes  len2, then len2 bytes     lzma.compress(l2, preset=lvl)
//
// Layers are little-endian int16 codes: l0 holds band 0 of every channel,
// l1 bands 1, 2, 3 of channel 0, then of channel 1, ..., l2 bands 4, 5, 6
// likewise. lvl is 9 for the preset "Extreme" and 2 for anything else. The
// stream carries no size, channel count or bit depth: the decoder is given
// them, and rebuilds planes of 16*ceil(h/16) x 16*ceil(w/16), so the
// encoder must have been given planes padded to multiples of 16.
//
// Steps, in float32 in exactly this order, with ds 32 when the metadata
// has the key "bit10" and 8 otherwise:
//
//   q1 = max(1, 2*ds - 1.5f*quality)   level-1 step
//   q2 = max(1, ds - 0.75f*quality)    level-2 step
//   nf = max(0, ds/4 - 0.2f*quality)   deadzone (encoder only)
//
// The decoder multiplies each code by its step, runs ihaar_2d_raw twice
// and clamps to 0..255, truncating.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "export.hpp"

// The seven int16 bands of one channel, in the order above.
struct ChannelBands {
    std::array<std::vector<int16_t>, 7> bands;
};

// Decomposes the h x w row-major plane `input` and quantises its seven bands
// into `out`, resizing each band to its exact size. Only the first
// 2*(h/2) rows and 2*(w/2) columns are read. Throws std::length_error when
// a band size would be negative; a negative h or w gives the bands of an
// all-zero plane without reading input.
VESK_EXPORT void process_channel_to_bands(const float* input, int h, int w, ChannelBands& out,
                                          float q1, float q2, float nf);

namespace vesk::lossy {

struct Steps {
    float q1, q2, nf;
};

// The quantiser steps of a quality, for the scale 8 or, with bit10, 32.
Steps steps(int quality, bool bit10);

// Codes of one h x w channel plane whose rows start s1 bytes apart and whose
// values lie s2 bytes apart, into out[0..6]: the seven bands in order, each
// (h/4)*(w/4) or (h/2)*(w/2) native int16 values.
void encode_channel(const char* plane, int64_t s1, int64_t s2, int h, int w, int16_t* const out[7],
                    Steps s);

// n native int16 codes as the stream stores them: little-endian.
void codes_to_little_endian(int16_t* p, int64_t n);

// Values that layer k (0, 1 or 2) holds for each channel of planes of
// h x w: band 0, bands 1-3 or bands 4-6 of a plane.
int64_t band_values(int k, int64_t h, int64_t w);

// The side of the planes that a frame's side is coded at: the next multiple
// of 16, which the decoder rebuilds.
int64_t padded(int64_t side);

// The planes (chans, padded(h), padded(w)) of an h x w frame of chans
// float samples (sample (y, x, c) at frame + y * s0 + x * s1 + c * s2
// bytes), its last row and column repeated to fill them, into out.
void pad_planes(const char* frame, int64_t s0, int64_t s1, int64_t s2, int64_t h, int64_t w,
                int64_t chans, float* out);

// The layers of chans planes of h x w (plane c at base + c * s0, its rows
// s1 bytes apart and its values s2), as the stream stores them: into l0,
// l1 and l2, each of chans * band_values(k, h, w) values.
void encode_layers(const char* base, int64_t s0, int64_t s1, int64_t s2, int h, int w,
                   int64_t chans, Steps s, int16_t* l0, int16_t* l1, int16_t* l2);

// The lzma preset of the layers for an encoder's preset: 9 for "Extreme",
// 2 for any other.
int lzma_preset(const std::string& preset);

// The bytes of the stream of three compressed layers of these sizes;
// std::overflow_error when a layer is too large for its length field.
int64_t stream_size(const int64_t sizes[3]);

// The stream of a quality and three compressed layers, at out (of
// stream_size bytes).
void write_stream(int quality, const char* const layers[3], const int64_t sizes[3], char* out);

// Where the three compressed layers of a stream lie, and its quality.
struct stream_frame {
    int quality;
    int64_t start[3], size[3];  // byte offsets into the stream, and lengths
};

// The framing of the size bytes of a stream at data, checked whole:
// std::invalid_argument when the stream is empty, ends inside a length
// field or a layer runs past its end, or (exact) bytes follow the layers.
stream_frame parse_stream(const char* data, int64_t size, bool exact = false);

// Values that decompressed layer k (0, 1 or 2) holds for each channel of an
// h x w image: its bands at the padded plane size.
int64_t layer_values(int k, int64_t h, int64_t w);

// std::invalid_argument unless layer k, holding `have` values, covers chans
// channels of an h x w image.
void check_layer(int k, int64_t have, int h, int w, int chans);

// The h x w x chans uint8 image (channel last) at res, from layers l0, l1,
// l2 of little-endian int16 codes that hold at least the values the padded
// planes need.
void decode_image(const char* l0, const char* l1, const char* l2, int h, int w, int chans, Steps s,
                  uint8_t* res);

}  // namespace vesk::lossy
