#include "tiling.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

#include "dispatch.hpp"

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

// True when the n bytes at a and the n bytes at b share none.
VESK_INLINE bool apart(const void* a, const void* b, int64_t n) {
    const auto ia = reinterpret_cast<std::uintptr_t>(a), ib = reinterpret_cast<std::uintptr_t>(b);
    return ia + uint64_t(n) <= ib || ib + uint64_t(n) <= ia;
}

// The byte range [lo, hi) that ny x nx blocks at p with strides st cover.
VESK_INLINE void extent(const char* p, const int64_t* st, int64_t ny, int64_t nx,
                        uintptr_t& lo, uintptr_t& hi) {
    const int64_t n[4] = {ny, block_edge, nx, block_edge};
    int64_t a = 0, b = 0;
    for (int k = 0; k < 4; ++k) (st[k] < 0 ? a : b) += st[k] * (n[k] - 1);
    lo = reinterpret_cast<uintptr_t>(p) + a;
    hi = reinterpret_cast<uintptr_t>(p) + b + sizeof(float);
}

// True when two of the values that ny x nx blocks at strides st cover may
// share bytes: with the axes sorted by stride, some stride is shorter than
// the span of the axes inside it.
VESK_INLINE bool overlaps_itself(const int64_t* st, int64_t ny, int64_t nx) {
    int64_t ax[4][2] = {{st[0], ny}, {st[1], block_edge}, {st[2], nx}, {st[3], block_edge}};
    for (auto& a : ax) a[0] = a[0] < 0 ? -a[0] : a[0];
    for (int i = 1; i < 4; ++i)
        for (int j = i; j > 0 && ax[j][0] < ax[j - 1][0]; --j)
            for (int k = 0; k < 2; ++k) std::swap(ax[j][k], ax[j - 1][k]);
    int64_t span = sizeof(float);
    for (const auto& a : ax) {
        if (a[1] <= 1) continue;
        if (a[0] < span) return true;
        span += a[0] * (a[1] - 1);
    }
    return false;
}

VESK_INLINE void copy_blocks_body(const char* src, const int64_t* ss, char* dst,
                                  const int64_t* ds, int64_t ny, int64_t nx) {
    constexpr int64_t row = block_edge * int64_t(sizeof(float));
    const bool adjacent = ss[3] == int64_t(sizeof(float)) && ds[3] == int64_t(sizeof(float));
    uintptr_t slo, shi, dlo, dhi;
    extent(src, ss, ny, nx, slo, shi);
    extent(dst, ds, ny, nx, dlo, dhi);
    if (adjacent && (shi <= dlo || dhi <= slo) && !overlaps_itself(ds, ny, nx)) {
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
                if (adjacent && apart(sr, dr, row))
                    std::memcpy(dr, sr, row);
                else
                    copy_row(sr, ss[3], dr, ds[3]);
            }
        }
}

}  // namespace

namespace variants {
VESK_VARIANTS(void, copy_blocks,
              (const char* src, const int64_t* ss, char* dst, const int64_t* ds, int64_t ny,
               int64_t nx),
              (src, ss, dst, ds, ny, nx))
}  // namespace variants

void copy_blocks(const char* src, const int64_t ss[4], char* dst, const int64_t ds[4],
                 int64_t ny, int64_t nx) {
    kernels().copy_blocks(src, ss, dst, ds, ny, nx);
}

}  // namespace vesk
