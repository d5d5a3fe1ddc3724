#include "colour.hpp"

#include <cmath>

#include "dispatch.hpp"

namespace vesk {

namespace {

// v >> 1 as an arithmetic shift of the 32-bit two's-complement value held in
// v: a logical shift with the sign bit put back.
VESK_INLINE uint32_t shr1(uint32_t v) { return (v >> 1) | (v & 0x80000000u); }

VESK_INLINE void ycocg_forward_body(int32_t* d, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        int32_t* px = d + 3 * i;
        const uint32_t r = static_cast<uint32_t>(px[0]);
        const uint32_t g = static_cast<uint32_t>(px[1]);
        const uint32_t b = static_cast<uint32_t>(px[2]);
        const uint32_t co = r - b;
        const uint32_t t = b + shr1(co);
        const uint32_t cg = g - t;
        const uint32_t y = t + shr1(cg);
        // Back to signed: modulo 2^32 (guaranteed by g++, and by C++20).
        px[0] = static_cast<int32_t>(y);
        px[1] = static_cast<int32_t>(co);
        px[2] = static_cast<int32_t>(cg);
    }
}

VESK_INLINE void ycocg_inverse_body(float* d, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        float* px = d + 3 * i;
        const float y = px[0], co = px[1], cg = px[2];
        const float t = y - std::floor(cg * 0.5f);
        const float g = cg + t;
        const float b = t - std::floor(co * 0.5f);
        const float r = b + co;
        px[0] = r;
        px[1] = g;
        px[2] = b;
    }
}

}  // namespace

VESK_VARIANTS(ycocg_forward)
VESK_VARIANTS(ycocg_inverse)

}  // namespace vesk

extern "C" {

void ycocg_forward_raw(int32_t* d, uint64_t w, uint64_t h) {
    vesk::kernels().ycocg_forward(d, w * h);
}

void ycocg_inverse_raw(float* d, uint64_t n) { vesk::kernels().ycocg_inverse(d, n); }

}  // extern "C"
