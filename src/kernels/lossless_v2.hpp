// Lossless coding, version 2, frame by frame: a fast profile (contexts from
// the row above, static rANS) and a context profile (a context model with
// bias correction over one of four entropy coders of entropy.hpp).
// docs/lossless-v2.md has the measurements behind the choices.
//
// A frame is h rows of w pixels of `chans` interleaved unsigned samples of
// `depth` bytes (1 or 2; 2 in the machine's order), h, w >= 1. With colour
// (chans 3 or 4) planes 0-2 are Y, Co, Cg of channels 0-2 by the lifting
//
//   co = r - b;  t = b + (co >> 1);  cg = g - t;  y = t + (cg >> 1)
//
// and plane 3 is channel 3; otherwise plane p is channel p. With B = 8 *
// depth a plane holds b = B bits (Co and Cg: b = B + 1, from lo = -2^B;
// otherwise lo = 0).
//
// Stream. One byte of flags: 16 for the fast profile (below), otherwise
// bits 0-1 the coder (0 Golomb-Rice, 1 static rANS, 2 adaptive rANS, 3
// adaptive binary range coder), bit 2 the predictor (0 median, 1
// gradient-adjusted), bit 3 bias correction on; then one byte per plane,
// its threshold shift s (0 to 16: 0 for 8-bit samples; for 16-bit ones
// the encoder's choice, the bits of the channel's mean horizontal
// difference beyond 4); then the tiles, the frame's columns cut into runs of
// 4096 (the last shorter). A tile is, for each plane, a 32-bit
// little-endian byte count and that many bytes (the plane's part, below).
// A tile is coded on its own: every state below starts afresh in it, and
// the decoder keeps three rows of the tile's planes and the coders' state,
// whatever the frame's size.
//
// Samples are coded row by row, pixel by pixel, and within a pixel plane by
// plane; each plane has its own statistics and its own streams, so the
// planes of a pixel are independent chains. Around a sample x at column i
// of a plane's row, with that row
// (cur), the one above (up) and the one above that (up2):
//
//   a = cur[i-1], b = up[i], c = up[i-1], d = up[i+1]
//   (gradient-adjusted also: aa = cur[i-2], bb = up2[i], bd = up2[i+1])
//
// Rows above the tile's first are zeros; left of column 0 a row holds its
// row above's first sample (cur[-1] = cur[-2] = up[0], up[-1] = up[0]), and
// right of the last column its own last sample (up[w] = up[w-1]).
//
// Context. The gradients d - b, b - c and c - a, each shifted right by s
// (rounding down), are quantised to -4..4 (0 for 0; +-1 below 3, +-2 below
// 7, +-3 below 21 in magnitude, +-4 beyond); q = 81 q1 + 9 q2 + q3, the
// sign is -1 when q < 0, and the context is |q| (0 to 364; 0 is flat).
// Each context keeps A (sum of |error|), B (sum of errors), C (bias) and
// N (count): A = max(2, ((256 << s) + 32) >> 6), B = C = 0, N = 1 at the
// tile's start.
//
// Prediction. Median: med(a, b, c) = min(a, b) if c >= max(a, b), max(a, b)
// if c <= min(a, b), else a + b - c. Gradient-adjusted (thresholds scaled by
// << s): dh = |a - aa| + |b - c| + |b - d|, dv = |a - c| + |b - bb| + |d - bd|;
// dv - dh > 80: a; dh - dv > 80: b; otherwise t = ((a + b) >> 1) + ((d - c)
// >> 2), then by dv - dh > 32: (t + a) >> 1, > 8: (3t + a) >> 2, by dh - dv
// > 32: (t + b) >> 1, > 8: (3t + b) >> 2. With bias correction the
// prediction adds sign * C of the context; it is then clamped to the
// plane's [lo, lo + 2^b - 1].
//
// Error. e = sign * (x - prediction), wrapped into [-2^(b-1), 2^(b-1));
// k is the least k with N << k >= A; m = 2e (e >= 0) or -2e - 1, except
// when k = 0 and 2B <= -N: m = 2e + 1 (e >= 0) or -2e - 2. After coding:
// B += e, A += |e|, and at N = 64 A, B (rounding down) and N are halved;
// N += 1; then, with C in [-128, 127], B <= -N: B += N, C -= 1 (B at least
// -N + 1), or B > 0: B -= N, C += 1 (B at most 0).
//
// Coding m. The bucket is 0 in the flat context, else 1 + min(k, 14).
// Golomb-Rice: the plane's part is bits: m >> k in unary (zeros then a
// one) and m's low k bits, or, when m >> k reaches L = 2 (b + max(8, b)) -
// b - 1, L zeros, a one and m - 1 in b bits. The other coders code a
// token: m itself below 16, else 16 + n - 5 for m of n bits, whose n - 1
// low bits follow in a separate stream of bits.
//   static rANS: the plane's part is a 16-bit mask of the buckets used,
//     each used bucket's table (entropy::put_table, 32 tokens), a 32-bit
//     byte count and the rANS bytes, then the bits;
//   adaptive rANS: a 32-bit byte count, the rANS bytes, the bits; each
//     bucket's token frequencies start equal and follow counts (each seen
//     token + 24, all halved past 2^16) rebuilt after 16, 32, ... 512
//     tokens and then every 512;
//   binary: a 32-bit byte count, the range coder's bytes, the bits; the
//     token is 5 bits, most significant first, each coded with the
//     probability of its bucket and the bits above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::lossless_v2 {

constexpr int max_planes = 4;
constexpr int contexts = 365;
constexpr int buckets = 16;
constexpr int tokens = 32;
constexpr int64_t tile_width = 4096;
constexpr int max_shift = 16;

// In vesk.Lossless's chunks: the value of the flags' compressor bits (5-6)
// that marks a chunk of version-2 streams, one part per frame (the frame's
// stream) and a last part of zero bytes that brings the payload up to
// min_payload of the chunk's raw bytes, so that no chunk declares more than
// max_ratio raw bytes per byte it holds (a frame of one value costs a few
// bytes per tile whatever its height).
constexpr int chunk_coder = 3;
constexpr int64_t max_ratio = int64_t(1) << 15;
constexpr int64_t min_payload(int64_t raw_bytes) { return (raw_bytes + max_ratio - 1) / max_ratio; }

// A frame's part of such a chunk may hold, instead of a stream, the frame's
// samples as they are (the byte `stored_frame`, then h * w * chans samples,
// 16-bit ones little-endian), which decode() reads, or one zstd frame of
// those bytes (the byte `zstd_frame`, then the zstd frame), which the
// package inflates: what the encoder keeps where either is smaller than
// the coded stream (noise, or content that repeats beyond a row's reach).
constexpr uint8_t stored_frame = 32;
constexpr uint8_t zstd_frame = 48;

enum coder : int32_t { golomb = 0, rans = 1, rans_adaptive = 2, binary = 3 };
enum predictor : int32_t { median = 0, gradient = 1 };

struct frame {
    int64_t h = 1, w = 1;
    int32_t chans = 1;    // 1 to 4
    int32_t depth = 1;    // bytes per sample: 1 or 2
    bool colour = false;  // chans 3 or 4: planes 0-2 are YCoCg
};

struct options {
    int32_t coder = rans;
    int32_t predictor = median;
    bool bias = true;
    bool row_contexts = false;  // the fast profile (below); coder, predictor, bias unused
};

// Appends the frame's stream to out.
void encode(const frame& f, const void* samples, const options& o, std::vector<uint8_t>& out);

// Decodes a stream of the frame's shape into out (h * w * chans samples).
// False when the stream is damaged; out is then partly written, and
// nothing outside it or the stream is touched.
bool decode(const frame& f, const uint8_t* data, size_t size, void* out);

// The bytes the decoder holds besides the stream and out, for a frame.
size_t decoder_memory(const frame& f);

}  // namespace vesk::lossless_v2
