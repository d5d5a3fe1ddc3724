/*
 * Fills one table of kernel pointers per instruction-set level and hands out the one that suits
 * the running CPU. kernels() gets the level from widest_isa(), which probes the CPU through
 * cpu_runs(), then indexes tables(). The tables, the widest level and the active table are
 * function-local statics, so C++ initialises each once, on first use, even when several threads
 * arrive together.
 */
#include "dispatch.hpp"

#include <array>

namespace vesk {

namespace {

// The table of one level: the portable table, then the overrides of each
// x86 level up to it.
kernel_table table_for([[maybe_unused]] isa level) {
    kernel_table t;
#define VESK_SET_BASE(name, top, ret, params) t.name = variants::name##_base;
    VESK_KERNELS(VESK_SET_BASE)
#undef VESK_SET_BASE
#if VESK_X86
    if (level >= isa::avx2) {
#define VESK_SET_AVX2(name, top, ret, params) \
    VESK_IF_LEVEL(avx2, top, t.name = variants::name##_avx2;)
        VESK_KERNELS(VESK_SET_AVX2)
#undef VESK_SET_AVX2
    }
    if (level >= isa::avx512) {
#define VESK_SET_AVX512(name, top, ret, params) \
    VESK_IF_LEVEL(avx512, top, t.name = variants::name##_avx512;)
        VESK_KERNELS(VESK_SET_AVX512)
#undef VESK_SET_AVX512
    }
#endif
    return t;
}

bool cpu_runs(isa level) {
#if VESK_X86
    __builtin_cpu_init();
    switch (level) {
        case isa::base:
            return true;
        case isa::avx2:
            return __builtin_cpu_supports("avx2");
        case isa::avx512:
            // The AVX-512 variants are compiled for all four features, so a CPU with avx512f but
            // no avx512vl must drop to a lower level.
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    }
    return false;
#else
    return level == isa::base;
#endif
}

// Every level's table, made on first use.
const std::array<kernel_table, isa_count>& tables() {
    static const std::array<kernel_table, isa_count> all = [] {
        std::array<kernel_table, isa_count> a;
        for (int i = 0; i < isa_count; ++i) a[i] = table_for(static_cast<isa>(i));
        return a;
    }();
    return all;
}

}  // namespace

const char* isa_name(isa level) {
    static const char* const names[] = {"base", "avx2", "avx512"};
    return names[static_cast<int>(level)];
}

isa widest_isa() {
    static const isa widest = [] {
        // Level 0 is accepted without a probe, so the search cannot fail.
        int i = isa_count - 1;
        while (i > 0 && !cpu_runs(static_cast<isa>(i))) --i;
        return static_cast<isa>(i);
    }();
    return widest;
}

const kernel_table& kernels() {
    static const kernel_table& active = tables()[static_cast<int>(widest_isa())];
    return active;
}

const kernel_table* kernels_for(isa level) {
    // Tables hold only pointers and exist even for levels this CPU lacks; the null keeps callers
    // from running those.
    return cpu_runs(level) ? &tables()[static_cast<int>(level)] : nullptr;
}

}  // namespace vesk
