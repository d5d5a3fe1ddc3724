/*
 * Splits a float plane into four half-size bands and merges them back, one 2x2 block at a time.
 * The loops are in the two body functions; the extern "C" entries forward to the 64-bit functions,
 * which call through kernels(). No state is kept between calls.
 */
#include "wavelet.hpp"

#include "dispatch.hpp"

namespace vesk {

namespace {

VESK_INLINE void haar_2d_body(const float* b, float* ll, float* hl, float* lh, float* hh, int64_t h,
                              int64_t w) {
    const int64_t oh = h / 2, ow = w / 2;
    if (oh <= 0 || ow <= 0) return;
    for (int64_t y = 0; y < oh; ++y) {
        // Rows advance by the full w even when it is odd: with h = 5, w = 7, block row 1 starts at
        // b + 14 and reads columns 0 to 5.
        const float* r0 = b + 2 * y * w;
        const float* r1 = r0 + w;
        const int64_t o = y * ow;
        for (int64_t x = 0; x < ow; ++x) {
            const float a = r0[2 * x], b_v = r0[2 * x + 1];
            const float c = r1[2 * x], d = r1[2 * x + 1];
            ll[o + x] = (((a + b_v) + c) + d) * 0.25f;
            hl[o + x] = (((a - b_v) + c) - d) * 0.25f;
            lh[o + x] = (((a + b_v) - c) - d) * 0.25f;
            hh[o + x] = (((a - b_v) - c) + d) * 0.25f;
        }
    }
}

VESK_INLINE void ihaar_2d_body(const float* ll, const float* hl, const float* lh, const float* hh,
                               float* b, int64_t oh, int64_t ow) {
    if (oh <= 0 || ow <= 0) return;
    const int64_t w = 2 * ow;
    for (int64_t y = 0; y < oh; ++y) {
        float* r0 = b + 2 * y * w;
        float* r1 = r0 + w;
        const int64_t o = y * ow;
        for (int64_t x = 0; x < ow; ++x) {
            // These are band coefficients, not pixels. Block 1 2 / 3 4 gives 2.5, -0.5, -1, 0, and
            // the sums below return 1, 2, 3, 4.
            const float a = ll[o + x], b_v = hl[o + x];
            const float c = lh[o + x], d = hh[o + x];
            r0[2 * x] = ((a + b_v) + c) + d;
            r0[2 * x + 1] = ((a - b_v) + c) - d;
            r1[2 * x] = ((a + b_v) - c) - d;
            r1[2 * x + 1] = ((a - b_v) - c) + d;
        }
    }
}

}  // namespace

VESK_VARIANTS(haar_2d)
VESK_VARIANTS(ihaar_2d)

void haar_2d(const float* b, float* ll, float* hl, float* lh, float* hh, int64_t h, int64_t w) {
    kernels().haar_2d(b, ll, hl, lh, hh, h, w);
}

void ihaar_2d(const float* ll, const float* hl, const float* lh, const float* hh, float* b,
              int64_t oh, int64_t ow) {
    kernels().ihaar_2d(ll, hl, lh, hh, b, oh, ow);
}

}  // namespace vesk

extern "C" {

// The int sizes widen to int64_t in this call, so the kernel's offsets are 64-bit products.
void haar_2d_raw(const float* b, float* ll, float* hl, float* lh, float* hh, int h, int w) {
    vesk::haar_2d(b, ll, hl, lh, hh, h, w);
}

void ihaar_2d_raw(const float* ll, const float* hl, const float* lh, const float* hh, float* b,
                  int oh, int ow) {
    vesk::ihaar_2d(ll, hl, lh, hh, b, oh, ow);
}

}  // extern "C"
