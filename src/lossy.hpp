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
// 2*(h/2) rows and 2*(w/2) columns are read. Checks nothing.
VESK_EXPORT void process_channel_to_bands(const float* input, int h, int w, ChannelBands& out,
                                          float q1, float q2, float nf);

namespace vesk::lossy {

struct Steps {
    float q1, q2, nf;
};

// The quantiser steps of a quality, for the scale 8 or, with bit10, 32.
Steps steps(int quality, bool bit10);

}  // namespace vesk::lossy

// The codec's two Python functions, registered by the module body. Declared
// only where pybind11 is already included, so that the rest of this header
// stays usable from plain C++.
#ifdef PYBIND11_VERSION_MAJOR
namespace vesk::lossy {
namespace py = pybind11;

// The stream of the first `chans` planes of the 3-D (channel, row, column)
// array `input`.
py::bytes c_encode_lossy(py::array_t<float, py::array::forcecast> input, int chans, int quality,
                         std::string preset, py::dict meta);

// The (h, w, chans) uint8 image of a stream.
py::array_t<uint8_t> c_decode_lossy(py::bytes data_bytes, int w, int h, int chans, py::dict meta);
}  // namespace vesk::lossy
#endif
