// Per-CPU variants of the hot kernels, and the one place that picks among
// them.
//
// Every kernel is listed once in VESK_KERNELS: its name, the widest x86
// level that has code of its own, its result and its parameters. The list
// makes the fields of kernel_table and the declarations of the variants.
//
// A kernel's file writes its body once, as an always-inline function
// name_body, and VESK_VARIANTS(name) compiles it for each level of the
// target: on x86-64 for the baseline (base), for AVX2 and for AVX-512 (F,
// BW, VL); elsewhere for the baseline only. A kernel with hand-written
// code per level defines its variants one by one with VESK_VARIANT_FN.
// The variants differ only in vector width and give the same bits
// (floating-point results are fixed by the source order, since the build
// forbids contraction).
//
// The table of a level starts as the portable table, every kernel's base
// variant, and the x86 overrides of each level up to it replace kernels
// that have code for that level (dispatch.cpp). The table of the widest
// level this CPU runs is chosen once, on first use; tests and benchmarks
// ask for each level's table.
#pragma once

#include <cstdint>

#define VESK_INLINE inline __attribute__((always_inline))

#if defined(__x86_64__)
#define VESK_X86 1
#define VESK_TARGET_AVX2 __attribute__((target("avx2")))
#define VESK_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl")))
#else
#define VESK_X86 0
#endif

// name, widest x86 level with code of its own (base, avx2 or avx512),
// result, parameters. A kernel whose wider variants measure no faster is
// listed as base and defines its base variant alone (VESK_VARIANT).
#define VESK_KERNELS(X)                                                                           \
    X(haar_2d, avx512, void,                                                                      \
      (const float* b, float* ll, float* hl, float* lh, float* hh, int64_t h, int64_t w))         \
    X(ihaar_2d, avx512, void,                                                                     \
      (const float* ll, const float* hl, const float* lh, const float* hh, float* b, int64_t oh,  \
       int64_t ow))                                                                               \
    X(ycocg_forward, avx512, void, (int32_t* d, uint64_t n))                                      \
    X(ycocg_inverse, avx512, void, (float* d, uint64_t n))                                        \
    X(byte_sum, avx2, uint64_t, (const uint8_t* p, uint64_t n))                                   \
    X(block_xor, avx2, void, (uint8_t* target, const uint8_t* source, uint64_t size))             \
    X(frame_diff, avx512, void,                                                                   \
      (const uint8_t* prev, const uint8_t* curr, float* diff, uint64_t size))                     \
    X(paeth_row, avx512, void,                                                                    \
      (const int16_t* x, const int16_t* a, const int16_t* b, const int16_t* c, int16_t* out,      \
       int64_t cols))                                                                             \
    X(row_cost, avx512, int64_t, (const int16_t* p, int64_t n))                                   \
    X(copy_blocks, avx512, void,                                                                  \
      (const char* src, const int64_t* ss, char* dst, const int64_t* ds, int64_t ny, int64_t nx)) \
    X(round_codes, avx512, void, (const float* src, int16_t* dst, int64_t n))                     \
    X(quant_codes, avx512, void, (const float* src, int16_t* dst, int64_t n, float q, float nf))  \
    X(widen, avx512, void, (const char* src, float* dst, int64_t n))                              \
    X(dequant, avx512, void, (const char* src, float* dst, int64_t n, float q))                   \
    X(to_u8, avx512, void, (const float* src, uint8_t* dst, int64_t n))                           \
    X(interleave, avx512, void,                                                                   \
      (const uint8_t* src, int64_t stride, int ch, uint8_t* dst, int64_t n))                      \
    X(lossless_residual_row, avx512, void,                                                        \
      (const int32_t* x, const int32_t* xu, const int32_t* r, const int32_t* ru, int32_t mode,    \
       int32_t bits, uint32_t* z, int64_t w))                                                     \
    X(lossless_class_row, avx512, void,                                                           \
      (const uint32_t* zu, const uint32_t* zuu, int32_t tshift, uint8_t* cls, int64_t w))         \
    X(lossless_cost_row, avx2, uint64_t, (const uint32_t* z, int64_t w))                          \
    X(lossless_decode_row, avx2, bool, (lossless::row_state * s))                                 \
    X(lossless_from_planes, avx512, void,                                                         \
      (const int32_t* planes, int32_t depth, int32_t chans, int32_t colour, uint8_t* dst,         \
       int64_t w))

namespace vesk {

namespace lossless {
struct row_state;
}

#if VESK_X86
enum class isa { base = 0, avx2 = 1, avx512 = 2 };
constexpr int isa_count = 3;
#else
enum class isa { base = 0 };
constexpr int isa_count = 1;
#endif

// "base", "avx2", "avx512".
const char* isa_name(isa level);

// The widest level this CPU runs.
isa widest_isa();

struct kernel_table {
#define VESK_FIELD(name, top, ret, params) ret(*name) params;
    VESK_KERNELS(VESK_FIELD)
#undef VESK_FIELD
};

// The table of the widest level.
const kernel_table& kernels();
// The table of one level, or null when this CPU cannot run it.
const kernel_table* kernels_for(isa level);

// The variants, as constant pointers: name_base everywhere, name_avx2 and
// name_avx512 on x86-64 for the kernels that have them.
namespace variants {
#define VESK_LEVEL_avx2_base(x)
#define VESK_LEVEL_avx512_base(x)
#define VESK_LEVEL_avx2_avx2(x) x
#define VESK_LEVEL_avx2_avx512(x) x
#define VESK_LEVEL_avx512_avx2(x)
#define VESK_LEVEL_avx512_avx512(x) x
// x when a kernel whose widest level is top has code for level.
#define VESK_IF_LEVEL(level, top, x) VESK_LEVEL_##level##_##top(x)

#define VESK_DECLARE(name, top, ret, params)                                      \
    extern ret(*const name##_base) params;                                        \
    VESK_IF_X86(VESK_IF_LEVEL(avx2, top, extern ret(*const name##_avx2) params;)) \
    VESK_IF_X86(VESK_IF_LEVEL(avx512, top, extern ret(*const name##_avx512) params;))
#if VESK_X86
#define VESK_IF_X86(x) x
#else
#define VESK_IF_X86(x)
#endif
VESK_KERNELS(VESK_DECLARE)
#undef VESK_DECLARE
}  // namespace variants

namespace detail {
// Wrappers that compile Body for one level; the body is inlined into each.
template <class F>
struct variant_of;
template <class R, class... A>
struct variant_of<R (*)(A...)> {
    template <R (*Body)(A...)>
    static R base(A... a) {
        return Body(a...);
    }
#if VESK_X86
    template <R (*Body)(A...)>
    VESK_TARGET_AVX2 static R avx2(A... a) {
        return Body(a...);
    }
    template <R (*Body)(A...)>
    VESK_TARGET_AVX512 static R avx512(A... a) {
        return Body(a...);
    }
#endif
};
}  // namespace detail

}  // namespace vesk

// Defines variants::name_level as fn; used inside namespace vesk.
#define VESK_VARIANT_FN(name, level, fn) \
    decltype(kernel_table::name) const variants::name##_##level = fn;

// Defines variants::name_level from name_body; used inside namespace vesk.
#define VESK_VARIANT(name, level) \
    VESK_VARIANT_FN(name, level,  \
                    (&detail::variant_of<decltype(kernel_table::name)>::level<name##_body>))

// Every level's variant of name from name_body; used inside namespace vesk.
#if VESK_X86
#define VESK_VARIANTS(name) \
    VESK_VARIANT(name, base) VESK_VARIANT(name, avx2) VESK_VARIANT(name, avx512)
#else
#define VESK_VARIANTS(name) VESK_VARIANT(name, base)
#endif
