#include "tiling.hpp"

#include <cstdint>
#include <cstring>

#include "dispatch.hpp"
#include "strided.hpp"

namespace vesk {

namespace {

// One row of a block: 16 values from sr to dr, sxs and dxs bytes apart.
// Each value goes through a local, so that a source and a target value
// sharing bytes are still read whole before the write.
VESK_INLINE void copy_row(const char* sr, int64_t sxs, char* dr, int64_t dxs) {
    for (int64_t sx = 0; sx < block_edge; ++sx) {
        float v;
        std::memcpy(&v, sr + sx * sxs, sizeof v);
        std::memcpy(dr + sx * dxs, &v, sizeof v);
    }
}

VESK_INLINE void copy_blocks_body(const char* src, const int64_t* ss, char* dst, const int64_t* ds,
                                  int64_t ny, int64_t nx) {
    constexpr int64_t row = block_edge * int64_t(sizeof(float));
    const bool adjacent = ss[3] == int64_t(sizeof(float)) && ds[3] == int64_t(sizeof(float));
    const int64_t n[4] = {ny, block_edge, nx, block_edge}, item = sizeof(float);
    if (adjacent &&
        !strided::may_overlap(strided::extent(src, 4, n, ss, item),
                              strided::extent(dst, 4, n, ds, item)) &&
        !strided::may_overlap_itself(4, n, ds, item)) {
        // Arrays apart, and no two target values sharing bytes: the order of
        // the copies does not matter. Where the blocks of a block row lie
        // side by side (a C-ordered grid or tile), each row of pixels across
        // them is one run.
        const bool runs = ss[2] == row && ds[2] == row;
        for (int64_t y = 0; y < ny; ++y)
            for (int64_t sy = 0; sy < block_edge; ++sy) {
                const char* sr = src + y * ss[0] + sy * ss[1];
                char* dr = dst + y * ds[0] + sy * ds[1];
                if (runs)
                    std::memcpy(dr, sr, size_t(nx * row));
                else
                    for (int64_t x = 0; x < nx; ++x)
                        std::memcpy(dr + x * ds[2], sr + x * ss[2], size_t(row));
            }
        return;
    }
    // Arrays that may share memory: element by element, in the order y, x,
    // sy, sx. Rows of adjacent values that do not overlap are still moved
    // whole, with the same result.
    for (int64_t y = 0; y < ny; ++y)
        for (int64_t x = 0; x < nx; ++x) {
            const char* sb = src + y * ss[0] + x * ss[2];
            char* db = dst + y * ds[0] + x * ds[2];
            for (int64_t sy = 0; sy < block_edge; ++sy) {
                const char* sr = sb + sy * ss[1];
                char* dr = db + sy * ds[1];
                if (adjacent && strided::apart(sr, dr, row))
                    std::memcpy(dr, sr, row);
                else
                    copy_row(sr, ss[3], dr, ds[3]);
            }
        }
}

}  // namespace

VESK_VARIANTS(copy_blocks)

void copy_blocks(const char* src, const int64_t ss[4], char* dst, const int64_t ds[4], int64_t ny,
                 int64_t nx) {
    kernels().copy_blocks(src, ss, dst, ds, ny, nx);
}

}  // namespace vesk
