// Lossless coding of frames: prediction, context classes and the byte
// streams of vesk.Lossless, and the one-pass decoder.
//
// A frame is h rows of w pixels of `chans` interleaved samples (1 to 4),
// each an unsigned integer of `depth` bytes (1: uint8, 2: uint16 in the
// machine's order). It is coded as `chans` planes of int32 samples:
//
//   colour off   plane p is channel p;
//   colour on    (chans 3 or 4) planes 0, 1, 2 are Y, Co, Cg of channels
//                0, 1, 2 (R, G, B) by the reversible lifting of colour.hpp,
//                co = r - b; t = b + (co >> 1); cg = g - t; y = t + (cg >> 1);
//                plane 3 is channel 3 as it is.
//
// With B = 8 * depth, a plain plane (Y, or a channel as it is) holds values
// in [0, 2^B) and is coded in b = B bits; a chroma plane (Co, Cg) holds
// values in (-2^B, 2^B) and is coded in b = B + 1 bits, with low bound
// lo = -2^B (lo = 0 for a plain plane).
//
// The reference. A frame coded from the previous frame of the chunk has 0
// to 4 shifts (dy_s, dx_s) and, optionally, a map of blocks of 2^L x 2^L
// pixels (the last row and column of blocks may be cut short), one byte per
// block in raster order: a shift's index, or 255 for none. R(., .), a plane
// of the reference, is at (y, x) the previous frame's sample of that plane
// at (clamp(y + dy_s, 0, h-1), clamp(x + dx_s, 0, w-1)) for the shift s of
// the block holding (y, x) (shift 0 everywhere without a map), or 0 where
// the block has none or the frame has no shift.
//
// Prediction. Every sample x at (y, x) of a plane gets a prediction from
// already coded samples: X(., .) is the plane, R(., .) the reference's.
// med(P) is the median edge predictor of the plane P at (y, x) with its
// borders:
//
//   y = 0, x = 0     0
//   y = 0, x > 0     P(0, x-1)
//   y > 0, x = 0     P(y-1, 0)
//   otherwise        a = P(y, x-1), b = P(y-1, x), c = P(y-1, x-1):
//                    min(a, b) if c >= max(a, b), max(a, b) if c <= min(a, b),
//                    else a + b - c
//
// and the frame's mode picks the prediction of all its samples:
//
//   0 intra    med(X)
//   1 same     R(y, x)
//   2 change   R(y, x) + med(X - R)   (the median edge predictor of the
//                                      difference to the reference; where
//                                      R is 0, med(X) as in intra)
//   3 blend    (R(y, x) + med(X)) >> 1
//   4 smooth   (8 G(y, x) + 3 X(y, x-1) + 3 X(y-1, x) + 2 X(y-1, x+1) + 8) >> 4,
//              where G is R's weighted mean over the 3 x 3 pixels around
//              (y, x) (weights 1 2 1, 2 4 2, 1 2 1, then + 8 >> 4; rows
//              and columns beyond the frame are the nearest inside), and a
//              neighbour beyond the frame (left in column 0, above in row
//              0, above right in row 0 and column w-1) is G(y, x): for
//              noisy frames, a prediction that averages the noise away
//              (modes 1 to 4 "from the reference")
//
// (>> is the arithmetic shift; all of it in 32-bit integers, which never
// overflow for b <= 17.)
//
// Residuals. The residual is x - prediction wrapped into b bits,
// e = ((x - pred + 2^(b-1)) mod 2^b) - 2^(b-1), then zigzagged to
// z = 2e for e >= 0, -2e - 1 for e < 0 (0 <= z < 2^b). The decoder takes
// x = ((pred + e - lo) mod 2^b) + lo, which is exact since x lies in
// [lo, lo + 2^b).
//
// Context classes. Each sample goes to one of 8 classes by the residuals
// above it in its plane, s = z(y-1, x-1) + z(y-1, x) + z(y-1, x+1) + z(y-2, x),
// where z(y-1, -1) is z(y-1, 0), z(y-1, w) is z(y-1, w-1), and rows above
// the frame are zeros. The class is the number of thresholds 2, 6, 12, 20,
// 32, 52, 84 that min(s >> tshift, 127) reaches, with a shift tshift per
// plane (0 to 24) that the encoder picks for the plane's scale. Classes
// never depend on the row being decoded, so a decoder knows a whole row's
// classes before it reads any of its residuals.
//
// Streams. The samples of class k of plane p, in raster order, make the
// class stream (p, k): with n samples,
//
//   n bytes            bits 0-7 of each z
//   n bytes            bits 8-15 of each z, when b >= 16
//   ceil(n / 8) bytes  the top bit of each z (bit 8 when b = 9, bit 16 when
//                      b = 17), when b is odd: sample i's bit is bit i % 8
//                      of byte i / 8; unused bits are zero
//
// A frame's streams are taken in the order (p, k), plane by plane.
//
// The decoder reads the streams in one pass in raster order, pixel by pixel
// and plane by plane within a pixel, rebuilding each sample from its
// reconstructed neighbours and reference, and writes the interleaved
// samples (colour undone by the integer lifting: t = y - (cg >> 1);
// g = cg + t; b = t - (co >> 1); r = b + co). It never reads a class stream
// past its count: a sample whose class has no samples left ends the
// decoding with a refusal. Stored samples are the low `depth` bytes of the
// reconstructed values, so whatever the streams hold, every output sample
// is written and nothing outside the buffers is touched.
#pragma once

#include <cstdint>

namespace vesk {
struct kernel_table;
}

namespace vesk::lossless {

constexpr int classes = 8;
constexpr int max_planes = 4;
constexpr int max_tshift = 24;
constexpr int max_shifts = 4;
constexpr uint8_t no_shift = 255;  // a block of the map without reference

enum mode : int32_t { intra = 0, same = 1, change = 2, blend = 3, smooth = 4 };

// One frame's shape and coding choices.
struct frame {
    int64_t h = 0, w = 0;  // at least 1 each
    int32_t chans = 1;     // 1 to 4 samples per pixel, = planes
    int32_t depth = 1;     // bytes per sample: 1 or 2
    bool colour = false;   // planes 0-2 are YCoCg (chans 3 or 4)
    int32_t mode = intra;  // 0 to 4; 1 to 4 need the previous frame
    int32_t shifts = 0;    // 0 to 4 (0 in intra)
    int64_t dy[max_shifts] = {}, dx[max_shifts] = {};
    int32_t block_log2 = 0;        // the map's blocks, 1 to 16; 0: no map
    const uint8_t* map = nullptr;  // ceil(h / 2^L) * ceil(w / 2^L) entries
    int32_t tshift[max_planes] = {0, 0, 0, 0};
};

// What the decoder's row kernel works on: row y of every plane. Rows hold
// w entries. zu and zuu are the residuals of rows y-1 and y-2 (null above
// the frame), r and ru the reference's rows y and y-1 (modes 1 to 3), xu
// the samples of row y-1. The kernel writes the classes into cls, the
// residuals into z and the samples into x, and moves pos on; it returns
// false when a sample's class has no samples left.
struct row_state {
    int64_t w = 0;
    int32_t planes = 1;
    int32_t mode = intra;
    bool first_row = true;
    int32_t* x[max_planes] = {};
    const int32_t* xu[max_planes] = {};
    const int32_t* r[max_planes] = {};
    const int32_t* ru[max_planes] = {};
    uint32_t* z[max_planes] = {};
    const uint32_t* zu[max_planes] = {};
    const uint32_t* zuu[max_planes] = {};
    uint8_t* cls[max_planes] = {};
    int32_t bits[max_planes] = {}, tshift[max_planes] = {};
    const uint8_t* lo[max_planes][classes] = {};
    const uint8_t* hi[max_planes][classes] = {};
    const uint8_t* top[max_planes][classes] = {};
    uint64_t pos[max_planes][classes] = {}, count[max_planes][classes] = {};
};

// The bits b a residual of plane p takes.
int plane_bits(const frame& f, int p);

// The bytes of a class stream of n samples of a plane of b bits.
uint64_t stream_bytes(uint64_t n, int bits);

// The functions below use the kernels of the widest level this CPU runs,
// or those of `table` (benchmarks and checks of each level).

// Encoder, first pass: the zigzagged residual of every sample, plane after
// plane in raster order (z holds chans * h * w entries), and the sum of the
// residuals of each plane. prev is the previous frame (same shape) when
// mode is not intra.
void residuals(const frame& f, const void* cur, const void* prev, uint32_t* z, uint64_t* sums,
               const kernel_table* table = nullptr);

// The class threshold shift for a plane of n residuals that add up to sum.
int pick_tshift(uint64_t sum, uint64_t n);

// Encoder, second pass: the class of every residual (by f.tshift) and the
// number of samples of each class, counts[p * 8 + k].
void classify(const frame& f, const uint32_t* z, uint8_t* cls, uint64_t* counts,
              const kernel_table* table = nullptr);

// Encoder, third pass: the class streams, one after the other in (p, k)
// order, into out (the sum of their stream_bytes).
void scatter(const frame& f, const uint32_t* z, const uint8_t* cls, const uint64_t* counts,
             uint8_t* out);

// An estimate of the coded size of each block of 2^log2 x 2^log2 pixels of
// a frame under each of `count` ways to code it (fs: the same frame, each
// with its own mode and reference, no map): the sum of floor(log2(z + 1))
// over the block's samples in every row_step-th row (rows row_step - 1,
// 2 * row_step - 1, ...). out holds count blocks of ceil(h / 2^log2) *
// ceil(w / 2^log2) entries, each in raster order.
void block_costs(const frame* fs, int count, const void* cur, const void* prev, int64_t row_step,
                 int log2, uint64_t* out);

// Decodes a frame from its class streams (streams[p * 8 + k], each of
// stream_bytes(counts[p * 8 + k], plane_bits(f, p)) bytes; the counts of a
// plane add up to h * w) into out, interleaved. False when a class runs out
// of samples; out is then partly written.
bool decode(const frame& f, const uint8_t* const* streams, const uint64_t* counts, const void* prev,
            void* out, const kernel_table* table = nullptr);

}  // namespace vesk::lossless
