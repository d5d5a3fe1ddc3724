// One level of the 2-D Haar transform on float32 planes.
//
// A plane is h rows of w values, row-major and contiguous. The forward step
// splits it into four bands of h/2 rows by w/2 columns (truncating; an odd
// last row or column is ignored), always named and ordered LL, HL, LH, HH.
// For the 2x2 block a b_v / c d at rows 2y, 2y+1 and columns 2x, 2x+1:
//
//   LL = (((a + b_v) + c) + d) * 0.25      block mean
//   HL = (((a - b_v) + c) - d) * 0.25      horizontal detail
//   LH = (((a + b_v) - c) - d) * 0.25      vertical detail
//   HH = (((a - b_v) - c) + d) * 0.25      diagonal detail
//
// The inverse writes the same four sums without the factor. Every operation
// is rounded to float32 in exactly this order (the build forbids
// contraction), which fixes the results bit for bit. Buffers never overlap.
#pragma once

#include <cstdint>

#include "export.hpp"

extern "C" {
// Forward level of the h x w plane b into ll, hl, lh, hh ((h/2) x (w/2)
// each, row stride w/2). Writes nothing when h < 2 or w < 2.
VESK_EXPORT void haar_2d_raw(const float* b, float* ll, float* hl, float* lh, float* hh, int h,
                             int w);
// Inverse level of four oh x ow bands into the (2*oh) x (2*ow) plane b.
// Writes nothing when oh < 1 or ow < 1.
VESK_EXPORT void ihaar_2d_raw(const float* ll, const float* hl, const float* lh, const float* hh,
                              float* b, int oh, int ow);
}

namespace vesk {
// The same kernels with 64-bit sizes, for planes beyond the 32-bit range.
void haar_2d(const float* b, float* ll, float* hl, float* lh, float* hh, int64_t h, int64_t w);
void ihaar_2d(const float* ll, const float* hl, const float* lh, const float* hh, float* b,
              int64_t oh, int64_t ow);
}  // namespace vesk
