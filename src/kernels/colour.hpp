// The reversible YCoCg colour transform (the YCoCg-R lifting), in place.
//
// A pixel is three consecutive values with no gap between pixels: pixel i
// holds values 3i, 3i+1 and 3i+2.
//
// Forward, on 32-bit integers, (R, G, B) -> (Y, Co, Cg):
//
//   co = r - b;   t = b + (co >> 1);   cg = g - t;   y = t + (cg >> 1)
//
// where >> 1 is an arithmetic shift (it rounds toward minus infinity:
// -25 >> 1 == -13). The arithmetic is 32-bit two's complement: exact for
// inputs in -2^30 .. 2^30-1, wrapping modulo 2^32 beyond. It runs on
// unsigned values, so wrapping is well defined.
//
// Inverse, on float32, (Y, Co, Cg) -> (R, G, B), each operation rounded to
// float32 on its own in this order:
//
//   t = y - floor(cg * 0.5);   g = cg + t;   b = t - floor(co * 0.5);   r = b + co
//
// For integer-valued inputs floor(x * 0.5) equals x >> 1, so the inverse
// undoes the forward transform exactly (for every value up to 2^24, where
// float32 still holds all integers).
#pragma once

#include <cstdint>

#include "export.hpp"

extern "C" {
// Forward transform of the first w*h pixels at d; only the product matters.
VESK_EXPORT void ycocg_forward_raw(int32_t* d, uint64_t w, uint64_t h);
// Inverse transform of the first n pixels at d.
VESK_EXPORT void ycocg_inverse_raw(float* d, uint64_t n);
}
