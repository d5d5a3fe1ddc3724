// Lossless coding of frames: prediction, context classes, the byte streams
// and the frame table of vesk.Lossless; the encoder (lossless_enc.cpp), the
// one-pass decoder (lossless_dec.cpp) and the rules both share
// (lossless_predict.hpp).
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
// The frame's data is its map (when L > 0: ceil(h / 2^L) * ceil(w / 2^L)
// bytes) followed by its class streams; each of these is a piece, and a
// chunk's compressed units end only where a piece ends.
//
// The frame table. Each frame of a chunk has a record of 35 + 33 chans
// bytes (integers little-endian):
//
//   offset    size      field
//   0         1         mode (0 to 4); the first frame of a chunk is intra
//   1         1         S, the number of shifts (0 to 4; 0 in intra)
//   2         1         L: the map's blocks are 2^L x 2^L pixels (1 to 16),
//                       or 0: no map (0 in intra)
//   3         16        dy of shifts 0 to 3, int32, |dy| <= h (unused ones 0)
//   19        16        dx of shifts 0 to 3, int32, |dx| <= w (unused ones 0)
//   35        chans     each plane's class threshold shift (0 to 24)
//   35+chans  32 chans  each plane's eight class counts, uint32, adding up
//                       to h * w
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

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk {
struct kernel_table;
}

namespace vesk::lossless {

constexpr int classes = 8;
constexpr int max_planes = 4;
constexpr int max_tshift = 24;
constexpr int max_shifts = 4;
constexpr int max_block_log2 = 16;
constexpr uint8_t no_shift = 255;  // a block of the map without reference
// The pieces of a frame's data at most: its map and its class streams.
constexpr int max_pieces = 1 + max_planes * classes;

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
    const uint8_t* map = nullptr;  // map_bytes(f) entries
    int32_t tshift[max_planes] = {0, 0, 0, 0};
};

// What the decoder's row kernel works on: row y of every plane. Rows hold
// w entries. zu and zuu are the residuals of rows y-1 and y-2 (null above
// the frame), r and ru the reference's rows y and y-1 (modes 1 to 3; in
// smooth mode r is the reference's mean), xu the samples of row y-1. The
// kernel writes the classes into cls, the residuals into z and the samples
// into x, and moves pos on; it returns false when a sample's class has no
// samples left.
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

// --- the format -----------------------------------------------------------------------
//
// The checks below throw std::invalid_argument with a message that names
// what does not fit.

// A frame of h x w pixels of chans samples of depth bytes, planes 0-2 YCoCg
// when colour is set; refused unless 1 <= h, w < 2^31, h * w < 2^32, chans
// 1 to 4, depth 1 or 2 and colour only with 3 or 4 channels.
frame shape_of(int64_t h, int64_t w, int64_t chans, int64_t depth, bool colour);

// Sets f's mode and its n shifts (dy[s], dx[s]); refused unless they fit
// f's shape (no shift in intra, at most 4, none beyond the frame).
void set_mode(frame& f, int64_t mode, int64_t n, const int64_t* dy, const int64_t* dx);

// The bytes of the map of blocks of 2^L pixels of a frame of f's shape.
int64_t map_bytes(const frame& f, int32_t block_log2);

// Sets f's map of `size` entries at map, of blocks of 2^L pixels; refused
// unless f has a reference, L is 1 to 16, the map has map_bytes entries and
// each names one of f's shifts or none.
void set_map(frame& f, int64_t block_log2, const uint8_t* map, int64_t size);

// Sets f's threshold shifts from n values; refused unless there is one of
// 0 to 24 per plane.
void set_tshift(frame& f, int64_t n, const int64_t* tshift);

// The bits b a residual of plane p takes.
int plane_bits(const frame& f, int p);

// The bytes of a class stream of n samples of a plane of b bits.
uint64_t stream_bytes(uint64_t n, int bits);

// The bytes of one frame's record in the table: 35 + 33 chans.
constexpr int64_t record_bytes(int64_t chans) { return 35 + 33 * chans; }

// The record of a frame of f's choices and counts (chans * 8) at out.
void write_record(const frame& f, const uint64_t* counts, uint8_t* out);

// The choices and counts of the record at p, into f (which holds the
// frame's shape) and counts; refused unless every field fits f's shape.
// f's map is not set: it is the first piece of the frame's data.
void read_record(const uint8_t* p, frame& f, uint64_t* counts);

// The bytes of each piece of a frame's data, in order (its map when f has
// blocks, then its class streams), into sizes; returns their number.
int piece_sizes(const frame& f, const uint64_t* counts, uint64_t* sizes);

// The pieces of each of the n frames of a table of `size` bytes (records
// of frames of `shape`), every record read and checked, the first intra;
// refused too unless the units, of these inflated sizes, hold the frames'
// data and each ends where a piece ends.
std::vector<std::vector<uint64_t>> plan_table(const frame& shape, const uint8_t* table,
                                              int64_t size, int64_t n, const uint64_t* units,
                                              int64_t unit_count);

// --- the kernels ----------------------------------------------------------------------
//
// They use the kernels of the widest level this CPU runs, or those of
// `table` (benchmarks and checks of each level), on frames whose fields
// have been checked as above.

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
