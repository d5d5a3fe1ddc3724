#include "tiling.hpp"

#include <cstring>

namespace vesk {

void copy_blocks(const char* src, const int64_t ss[4], char* dst, const int64_t ds[4],
                 int64_t ny, int64_t nx) {
    for (int64_t y = 0; y < ny; ++y)
        for (int64_t x = 0; x < nx; ++x) {
            const char* sb = src + y * ss[0] + x * ss[2];
            char* db = dst + y * ds[0] + x * ds[2];
            for (int64_t sy = 0; sy < block_edge; ++sy) {
                const char* sr = sb + sy * ss[1];
                char* dr = db + sy * ds[1];
                for (int64_t sx = 0; sx < block_edge; ++sx) {
                    // Through a local, so that a source and target element
                    // sharing bytes are still read whole, then written.
                    float v;
                    std::memcpy(&v, sr + sx * ss[3], sizeof v);
                    std::memcpy(dr + sx * ds[3], &v, sizeof v);
                }
            }
        }
}

}  // namespace vesk
