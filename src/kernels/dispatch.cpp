#include "dispatch.hpp"

#include "colour.hpp"
#include "filters.hpp"
#include "frame.hpp"
#include "lossy.hpp"
#include "tiling.hpp"
#include "wavelet.hpp"

namespace vesk {

namespace {

#define VESK_TABLE(level)                                                               \
    kernel_table {                                                                      \
        variants::haar_2d_##level, variants::ihaar_2d_##level,                          \
            variants::ycocg_forward_##level, variants::ycocg_inverse_##level,           \
            variants::byte_sum_##level, variants::block_xor_##level,                    \
            variants::frame_diff_##level, variants::paeth_row_##level,                  \
            variants::row_cost_##level, variants::copy_blocks_##level,                  \
            variants::round_codes_##level, variants::quant_codes_##level,               \
            variants::widen_##level, variants::dequant_##level, variants::to_u8_##level, \
            variants::interleave_##level,                                               \
    }

const kernel_table tables[isa_count] = {VESK_TABLE(base), VESK_TABLE(avx2), VESK_TABLE(avx512)};

#undef VESK_TABLE

bool cpu_runs(isa level) {
    __builtin_cpu_init();
    switch (level) {
        case isa::base:
            return true;
        case isa::avx2:
            return __builtin_cpu_supports("avx2");
        case isa::avx512:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    }
    return false;
}

}  // namespace

const char* isa_name(isa level) {
    static const char* const names[isa_count] = {"base", "avx2", "avx512"};
    return names[static_cast<int>(level)];
}

isa widest_isa() {
    static const isa widest = cpu_runs(isa::avx512) ? isa::avx512
                              : cpu_runs(isa::avx2) ? isa::avx2
                                                    : isa::base;
    return widest;
}

const kernel_table& kernels() {
    static const kernel_table& active = tables[static_cast<int>(widest_isa())];
    return active;
}

const kernel_table* kernels_for(isa level) {
    return cpu_runs(level) ? &tables[static_cast<int>(level)] : nullptr;
}

}  // namespace vesk
