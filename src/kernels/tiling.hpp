// Tiles of 16 x 16-value blocks.
//
// Grid and tile arrays are 4-D float32 arrays indexed (block row, row within
// the block, block column, column within the block): a frame of 16*G rows
// and 16*H columns stored row-major and reshaped to (G, 16, H, 16) has this
// layout, pixel (py, px) being element (py/16, py%16, px/16, px%16). A tile
// is a square of blocks at block position (ty, tx) of a grid of gh x gw
// blocks; the grid's bottom and right edges clip it, so only its blocks
// inside the grid are copied, and nothing is filled in for the rest.
//
// Arrays are reached through their own byte strides, so views of any
// layout work; elements are moved as 4-byte values without assuming
// alignment.
#pragma once

#include <cstdint>

namespace vesk {

// The block edge: rows and columns of values in one block.
constexpr int64_t block_edge = 16;

// Copies ny x nx blocks from src to dst: element (y, sy, x, sx) of one to
// the same element of the other, for y < ny, x < nx and sy, sx < 16. src
// and dst point at element (0, 0, 0, 0) of the first block copied; ss and
// ds are the byte strides of the four axes. Elements go one at a time in
// the order y, x, sy, sx (each ascending), each read followed at once by
// its write, so arrays that share memory get the result of that order.
void copy_blocks(const char* src, const int64_t ss[4], char* dst, const int64_t ds[4], int64_t ny,
                 int64_t nx);

}  // namespace vesk
