// PNG's row filters, undone in place.
//
// A filtered image is `rows` rows of 1 + row_bytes bytes: a filter type
// byte, then the row's bytes. bpp is the number of bytes of one pixel
// (at least 1). Each byte x of a row is stored as x minus a prediction,
// modulo 256, from a (the byte bpp earlier in the row, or 0), b (the byte
// above, or 0 in the first row) and c (the byte bpp earlier in the row
// above, or 0):
//
//   type 0  none      0
//   type 1  sub       a
//   type 2  up        b
//   type 3  average   floor((a + b) / 2)
//   type 4  Paeth     a, b or c, whichever is nearest to a + b - c
//                     (ties to a, then b)
//
// The kernel undoes each row from the row above it (already undone), so
// the rows hold the raw image bytes afterwards; the type bytes are left as
// they are.
#pragma once

#include <cstdint>

namespace vesk {

// Undoes the filters of the rows at data. Every type byte must be 0 to 4:
// the caller checks them (png_filter_types_valid).
void png_unfilter(uint8_t* data, int64_t rows, int64_t row_bytes, int64_t bpp);

// True when every row's type byte is 0 to 4.
bool png_filter_types_valid(const uint8_t* data, int64_t rows, int64_t row_bytes);

}  // namespace vesk
