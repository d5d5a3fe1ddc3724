#include "frame.hpp"

#include "dispatch.hpp"
#include "strided.hpp"

#if VESK_X86
#include <immintrin.h>
#endif

namespace vesk {

namespace {

// Sum of the n bytes at p, one at a time.
uint64_t byte_sum_body(const uint8_t* p, uint64_t n) {
    uint64_t s = 0;
    for (uint64_t i = 0; i < n; ++i) s += p[i];
    return s;
}

#if VESK_X86
// Sum of the n bytes at p. Both widths add bytes eight at a time into 64-bit
// lanes with the sum-of-absolute-differences instruction against zero;
// the sum is exact, so the order of the lanes does not matter.
uint64_t sum_sse2(const uint8_t* p, uint64_t n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a0 = zero, a1 = zero;
    uint64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a0 = _mm_add_epi64(
            a0, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero));
        a1 = _mm_add_epi64(
            a1, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)), zero));
    }
    const __m128i a = _mm_add_epi64(a0, a1);
    return uint64_t(_mm_cvtsi128_si64(a)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(a, a))) +
           byte_sum_body(p + i, n - i);
}

VESK_TARGET_AVX2 uint64_t sum_avx2(const uint8_t* p, uint64_t n) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i a0 = zero, a1 = zero;
    uint64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        a0 = _mm256_add_epi64(
            a0, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), zero));
        a1 = _mm256_add_epi64(
            a1, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)),
                                zero));
    }
    const __m256i a = _mm256_add_epi64(a0, a1);
    const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    return uint64_t(_mm_cvtsi128_si64(h)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(h, h))) +
           byte_sum_body(p + i, n - i);
}
#endif

VESK_INLINE void xor_apart(uint8_t* __restrict t, const uint8_t* __restrict s, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) t[i] = static_cast<uint8_t>(t[i] ^ s[i]);
}

VESK_INLINE void block_xor_body(uint8_t* target, const uint8_t* source, uint64_t size) {
    if (target == source) {
        // x ^ x: every byte becomes 0.
        for (uint64_t i = 0; i < size; ++i) target[i] = 0;
    } else if (strided::apart(target, source, static_cast<int64_t>(size))) {
        xor_apart(target, source, size);
    } else {
        // Overlapping buffers: byte by byte, so that a source byte written
        // earlier in the run is read with its new value.
        for (uint64_t i = 0; i < size; ++i) {
            const uint8_t v = source[i];
            target[i] = static_cast<uint8_t>(target[i] ^ v);
        }
    }
}

VESK_INLINE void frame_diff_body(const uint8_t* prev, const uint8_t* curr, float* diff,
                                 uint64_t size) {
    for (uint64_t i = 0; i < size; ++i)
        diff[i] = static_cast<float>(curr[i]) - static_cast<float>(prev[i]);
}

}  // namespace

// The checksum and the XOR stream through memory doing almost nothing per
// byte; 512-bit vectors make them measurably slower on large frames (2160p:
// 0.5 against 0.65 ms and 0.9 against 1.4 ms on an AMD EPYC with
// AVX-512), so they have no AVX-512 code and that level keeps their AVX2
// variant.
#if VESK_X86
VESK_VARIANT_FN(byte_sum, base, sum_sse2)
VESK_VARIANT_FN(byte_sum, avx2, sum_avx2)
VESK_VARIANT(block_xor, base)
VESK_VARIANT(block_xor, avx2)
#else
VESK_VARIANT(byte_sum, base)
VESK_VARIANT(block_xor, base)
#endif
VESK_VARIANTS(frame_diff)

}  // namespace vesk

extern "C" {

uint32_t calculate_checksum_raw(const uint8_t* data, uint64_t size) {
    return static_cast<uint32_t>(vesk::kernels().byte_sum(data, size) % 4294967295u);
}

void block_xor_raw(uint8_t* target, const uint8_t* source, uint64_t size) {
    vesk::kernels().block_xor(target, source, size);
}

}  // extern "C"

void calculate_frame_diff_raw(const uint8_t* prev, const uint8_t* curr, float* diff,
                              uint64_t size) {
    vesk::kernels().frame_diff(prev, curr, diff, size);
}
