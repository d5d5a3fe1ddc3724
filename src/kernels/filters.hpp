// Prediction filters on planes of int16 samples.
//
// Paeth residual. For every position the caller supplies the sample x and
// its three neighbours a (left), b (above) and c (upper left) in planes of
// their own, so the caller decides what stands at the borders. In 32 bits:
//
//   p = a + b - c;   pa = |p - a|;   pb = |p - b|;   pc = |p - c|
//   pr = a if pa <= pb and pa <= pc, else b if pb <= pc, else c
//   residual = low 16 bits of (x - pr), stored as int16 (wrapping, not
//              saturating: 32767 - (-32768) stores -1)
//
// Ties go to left, then above, then upper left. Each residual depends only
// on the inputs at its own position, and all four are read before it is
// written, so the output plane may be the very plane of x or of a
// neighbour.
//
// Filter selection. Given four residual planes of h rows by w samples, each
// row is scored per plane by the sum over the row of |s|, where s is the low
// byte of the sample read as a signed byte (300 costs 44, -1 and 255 cost
// 1, 128 and -128 cost 128). Row y gets the index (0..3) of the plane with
// the smallest score, equal scores going to the lowest index.
#pragma once

#include <cstdint>

namespace vesk {

// A plane of int16 samples reached through byte strides: sample (y, x) is at
// data + y*row + x*col. Strides may be negative or odd.
struct in_plane16 {
    const char* data;
    int64_t row, col;
};
struct out_plane16 {
    char* data;
    int64_t row, col;
};

// Paeth residuals of the rows x cols samples of x into out.
void paeth_filter(in_plane16 x, in_plane16 left, in_plane16 above, in_plane16 above_left,
                  out_plane16 out, int64_t rows, int64_t cols);

// Copies rows x cols samples from src to dst.
void copy_plane16(in_plane16 src, out_plane16 dst, int64_t rows, int64_t cols);

// Row-by-row choice among four planes of h x w contiguous row-major samples;
// writes h indices to best. With w == 0 every row gets 0.
void select_best_filters_raw(const int16_t* r0, const int16_t* r1, const int16_t* r2,
                             const int16_t* r3, int32_t h, int32_t w, uint8_t* best);

}  // namespace vesk
