// Per-CPU variants of the hot kernels, and the one place that picks among
// them.
//
// A kernel body is written once, as an always-inline function, and
// VESK_VARIANTS compiles it three times: for the x86-64 baseline, for AVX2
// and for AVX-512 (F, BW, VL). The variants differ only in vector width and
// give the same bits (floating-point results are fixed by the source order,
// since the build forbids contraction). The table of the widest level this
// CPU runs is chosen once, on first use; tests ask for each level's table.
#pragma once

#include <cstdint>

#define VESK_INLINE inline __attribute__((always_inline))
#define VESK_TARGET_AVX2 __attribute__((target("avx2")))
#define VESK_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl")))

// Defines name_base, name_avx2 and name_avx512 from name_body.
#define VESK_VARIANTS(ret, name, params, args)                              \
    ret name##_base params { return name##_body args; }                     \
    VESK_TARGET_AVX2 ret name##_avx2 params { return name##_body args; }    \
    VESK_TARGET_AVX512 ret name##_avx512 params { return name##_body args; }

// Declares the three variants of a kernel.
#define VESK_DECLARE_VARIANTS(ret, name, params) \
    ret name##_base params;                      \
    ret name##_avx2 params;                      \
    ret name##_avx512 params;

namespace vesk {

enum class isa { base = 0, avx2 = 1, avx512 = 2 };
constexpr int isa_count = 3;

const char* isa_name(isa level);

// The widest level this CPU runs.
isa widest_isa();

struct kernel_table {
    void (*haar_2d)(const float* b, float* ll, float* hl, float* lh, float* hh, int64_t h,
                    int64_t w);
    void (*ihaar_2d)(const float* ll, const float* hl, const float* lh, const float* hh,
                     float* b, int64_t oh, int64_t ow);
    void (*ycocg_forward)(int32_t* d, uint64_t n);
    void (*ycocg_inverse)(float* d, uint64_t n);
    uint64_t (*byte_sum)(const uint8_t* p, uint64_t n);
    void (*block_xor)(uint8_t* target, const uint8_t* source, uint64_t size);
    void (*frame_diff)(const uint8_t* prev, const uint8_t* curr, float* diff, uint64_t size);
    void (*paeth_row)(const int16_t* x, const int16_t* a, const int16_t* b, const int16_t* c,
                      int16_t* out, int64_t cols);
    int64_t (*row_cost)(const int16_t* p, int64_t n);
    void (*copy_blocks)(const char* src, const int64_t* ss, char* dst, const int64_t* ds,
                        int64_t ny, int64_t nx);
    void (*round_codes)(const float* src, int16_t* dst, int64_t n);
    void (*quant_codes)(const float* src, int16_t* dst, int64_t n, float q, float nf);
    void (*widen)(const char* src, float* dst, int64_t n);
    void (*dequant)(const char* src, float* dst, int64_t n, float q);
    void (*to_u8)(const float* src, uint8_t* dst, int64_t n);
    void (*interleave)(const uint8_t* src, int64_t stride, int ch, uint8_t* dst, int64_t n);
};

// The table of the widest level.
const kernel_table& kernels();
// The table of one level, or null when this CPU cannot run it.
const kernel_table* kernels_for(isa level);

}  // namespace vesk
