/*
 * Computes Paeth residuals of int16 planes and picks, row by row, the cheapest of four residual
 * planes. paeth_filter() sends whole rows to the dispatched paeth_row kernel when all planes are
 * contiguous and aligned, and otherwise works sample by sample with the same predictor and
 * residual helpers, so both paths agree. select_best_filters_raw() scores rows through the
 * dispatched row_cost kernel, whose x86 variants handle full vectors and leave the tail to the
 * scalar body.
 */
#include "filters.hpp"

#include <cstdlib>
#include <cstring>

#include "dispatch.hpp"

#if VESK_X86
#include <immintrin.h>
#endif

namespace vesk {

namespace {

// For int16 inputs p stays within about 98,000 of zero and the differences within about 131,000,
// so 32 bits cannot overflow. With a = 10, b = 20, c = 12, p is 18 and the distances are 8, 2 and
// 6, so b is returned.
inline int32_t paeth_predictor(int32_t a, int32_t b, int32_t c) {
    const int32_t p = a + b - c;
    const int32_t pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// The low 16 bits of x - pr as int16 (modulo 2^16: guaranteed by g++, and by
// C++20).
inline int16_t residual(int32_t x, int32_t pr) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(x - pr)));
}

// Samples at any byte address.
inline int32_t load16(const char* p) {
    // A memcpy is valid at odd addresses and for any underlying type, where dereferencing an
    // int16_t pointer would be undefined.
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store16(char* p, int16_t v) { std::memcpy(p, &v, sizeof v); }

// True when the plane's samples along a row are adjacent, aligned int16s.
bool rows_are_runs(const char* data, int64_t row, int64_t col, int64_t rows, int64_t cols) {
    // A stride that is never stepped does not matter, so row is ignored for a single row and col
    // for a single column. An even row stride keeps later rows as aligned as the first.
    const auto addr = reinterpret_cast<std::uintptr_t>(data);
    return addr % alignof(int16_t) == 0 && (rows <= 1 || row % 2 == 0) &&
           (cols <= 1 || col == static_cast<int64_t>(sizeof(int16_t)));
}

VESK_INLINE void paeth_row_body(const int16_t* x, const int16_t* a, const int16_t* b,
                                const int16_t* c, int16_t* out, int64_t cols) {
    // The compiler vectorises this loop for each level. Marking the pointers restrict would break
    // callers that pass an input plane as out.
    for (int64_t i = 0; i < cols; ++i) out[i] = residual(x[i], paeth_predictor(a[i], b[i], c[i]));
}

// Absolute value of the low byte of v read as a signed byte.
inline uint32_t low_byte_cost(int16_t v) {
    const uint32_t lo = static_cast<uint16_t>(v) & 0xFFu;
    // For example, 200 is 0xC8, which reads as -56 and costs 256 - 200 = 56.
    return lo < 128 ? lo : 256 - lo;
}

// The selection cost of n adjacent samples, one at a time.
int64_t row_cost_body(const int16_t* p, int64_t n) {
    int64_t s = 0;
    for (int64_t x = 0; x < n; ++x) s += low_byte_cost(p[x]);
    return s;
}

#if VESK_X86
// Row costs, eight samples per 16 bytes: the absolute value of every byte
// read as signed (-128 gives 0x80, that is 128), the high bytes masked off,
// and the low ones summed into 64-bit lanes by the sum-of-absolute-
// differences instruction against zero.
int64_t sad_cost_sse2(const int16_t* p, int64_t n) {
    const __m128i zero = _mm_setzero_si128(), low = _mm_set1_epi16(0xFF);
    __m128i acc = zero;
    int64_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
        // SSE2 has no byte absolute value, so it is built from a mask that is 0xFF for negative
        // bytes. Xor with the mask and subtracting it negates those bytes: 0xFD (-3) becomes 0x02,
        // then 0x03.
        const __m128i neg = _mm_cmpgt_epi8(zero, v);
        const __m128i abs = _mm_sub_epi8(_mm_xor_si128(v, neg), neg);
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_and_si128(abs, low), zero));
    }
    // Adds the two 64-bit lanes, then the last 0 to 7 samples that did not fill a vector.
    return _mm_cvtsi128_si64(acc) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)) +
           row_cost_body(p + x, n - x);
}

VESK_TARGET_AVX2 int64_t sad_cost_avx2(const int16_t* p, int64_t n) {
    const __m256i zero = _mm256_setzero_si256(), low = _mm256_set1_epi16(0xFF);
    __m256i acc = zero;
    int64_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x));
        // The byte absolute value leaves -128 as 0x80, which the unsigned sum counts as 128,
        // matching low_byte_cost().
        acc =
            _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_and_si256(_mm256_abs_epi8(v), low), zero));
    }
    // Folds the upper 128 bits onto the lower, leaving two lanes to add as in the SSE2 version.
    const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    return _mm_cvtsi128_si64(h) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(h, h)) +
           row_cost_body(p + x, n - x);
}

VESK_TARGET_AVX512 int64_t sad_cost_avx512(const int16_t* p, int64_t n) {
    const __m512i zero = _mm512_setzero_si512(), low = _mm512_set1_epi16(0xFF);
    __m512i acc = zero;
    int64_t x = 0;
    for (; x + 32 <= n; x += 32) {
        const __m512i v = _mm512_loadu_si512(p + x);
        acc =
            _mm512_add_epi64(acc, _mm512_sad_epu8(_mm512_and_si512(_mm512_abs_epi8(v), low), zero));
    }
    // Sums the eight lanes; up to 31 samples remain for the scalar body.
    return _mm512_reduce_add_epi64(acc) + row_cost_body(p + x, n - x);
}
#endif

}  // namespace

VESK_VARIANTS(paeth_row)
#if VESK_X86
VESK_VARIANT_FN(row_cost, base, sad_cost_sse2)
VESK_VARIANT_FN(row_cost, avx2, sad_cost_avx2)
VESK_VARIANT_FN(row_cost, avx512, sad_cost_avx512)
#else
VESK_VARIANT(row_cost, base)
#endif

void paeth_filter(in_plane16 x, in_plane16 left, in_plane16 above, in_plane16 above_left,
                  out_plane16 out, int64_t rows, int64_t cols) {
    if (rows <= 0 || cols <= 0) return;
    // One plane that fails the test sends the whole call down the per-sample path, since the
    // kernel takes all five rows as plain int16 arrays.
    const bool runs = rows_are_runs(x.data, x.row, x.col, rows, cols) &&
                      rows_are_runs(left.data, left.row, left.col, rows, cols) &&
                      rows_are_runs(above.data, above.row, above.col, rows, cols) &&
                      rows_are_runs(above_left.data, above_left.row, above_left.col, rows, cols) &&
                      rows_are_runs(out.data, out.row, out.col, rows, cols);
    const auto paeth_row = kernels().paeth_row;
    for (int64_t y = 0; y < rows; ++y) {
        const char* px = x.data + y * x.row;
        const char* pa = left.data + y * left.row;
        const char* pb = above.data + y * above.row;
        const char* pc = above_left.data + y * above_left.row;
        char* po = out.data + y * out.row;
        if (runs) {
            paeth_row(reinterpret_cast<const int16_t*>(px), reinterpret_cast<const int16_t*>(pa),
                      reinterpret_cast<const int16_t*>(pb), reinterpret_cast<const int16_t*>(pc),
                      reinterpret_cast<int16_t*>(po), cols);
            continue;
        }
        for (int64_t i = 0; i < cols; ++i) {
            // The prediction is finished before the store below, so out may share storage with an
            // input at the same position.
            const int32_t pr =
                paeth_predictor(load16(pa + i * left.col), load16(pb + i * above.col),
                                load16(pc + i * above_left.col));
            store16(po + i * out.col, residual(load16(px + i * x.col), pr));
        }
    }
}

// Copies one sample at a time through memcpy, so strides and addresses need no alignment. Rows and
// columns go in ascending order; if the planes overlap at shifted positions, later reads can see
// samples already overwritten.
void copy_plane16(in_plane16 src, out_plane16 dst, int64_t rows, int64_t cols) {
    for (int64_t y = 0; y < rows; ++y)
        for (int64_t i = 0; i < cols; ++i)
            std::memcpy(dst.data + y * dst.row + i * dst.col, src.data + y * src.row + i * src.col,
                        sizeof(int16_t));
}

void select_best_filters_raw(const int16_t* r0, const int16_t* r1, const int16_t* r2,
                             const int16_t* r3, int32_t h, int32_t w, uint8_t* best) {
    const auto cost = kernels().row_cost;
    for (int64_t y = 0; y < h; ++y) {
        // The offset is formed in 64 bits because h * w may exceed 32: 65536 rows of 65536 samples
        // already reach 2^32.
        const uint64_t row = static_cast<uint64_t>(y) * static_cast<uint64_t>(w);
        const int64_t c0 = cost(r0 + row, w), c1 = cost(r1 + row, w);
        const int64_t c2 = cost(r2 + row, w), c3 = cost(r3 + row, w);
        uint8_t b = 0;
        int64_t min_c = c0;
        // Strict comparisons keep the lowest index on ties: costs 7, 5, 5, 9 select 1, because the
        // second 5 does not replace the first.
        if (c1 < min_c) min_c = c1, b = 1;
        if (c2 < min_c) min_c = c2, b = 2;
        if (c3 < min_c) min_c = c3, b = 3;
        best[y] = b;
    }
}

}  // namespace vesk
