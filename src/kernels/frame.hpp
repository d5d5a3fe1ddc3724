// Frame delta tools: a byte checksum, the in-place XOR of two byte buffers
// and the signed per-byte difference of two frames.
//
// Each kernel takes its buffers as contiguous runs starting at their first
// element, plus an element count, and checks nothing:
//
//   checksum    (sum of all bytes, each 0..255) mod 4294967295. The modulus
//               is 2^32 - 1, not 2^32: a byte sum of exactly 2^32 - 1 gives
//               0 and one of 2^32 gives 1. The sum is exact, so its order
//               does not matter.
//   XOR         target[i] = target[i] ^ source[i]
//   difference  diff[i] = float(curr[i]) - float(prev[i]): signed, unscaled,
//               exact (every value is an integer in -255..255)
//
// The XOR and the difference give the result of processing the elements
// one at a time in increasing order of i, also when the output overlaps an
// input: the loops make no no-alias promise, so the compiler keeps that
// order wherever it matters. XOR of a buffer with itself zeroes it.
#pragma once

#include <cstdint>

#include "export.hpp"

extern "C" {
// Checksum of the size bytes at data; 0 for size 0.
VESK_EXPORT uint32_t calculate_checksum_raw(const uint8_t* data, uint64_t size);
// XORs the size bytes at source into the size bytes at target.
VESK_EXPORT void block_xor_raw(uint8_t* target, const uint8_t* source, uint64_t size);
}

// Writes curr - prev for size elements into diff. Exported under its C++
// (decorated) name.
VESK_EXPORT void calculate_frame_diff_raw(const uint8_t* prev, const uint8_t* curr, float* diff,
                                          uint64_t size);
