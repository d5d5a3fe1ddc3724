#include "frame.hpp"

#include <algorithm>

extern "C" {

uint32_t calculate_checksum_raw(const uint8_t* data, uint64_t size) {
    // Runs of 2^16 bytes are summed in 32 bits (255 * 2^16 < 2^32), which
    // vectorises with narrower lanes than a 64-bit sum per byte.
    constexpr uint64_t run = uint64_t(1) << 16;
    uint64_t sum = 0;
    for (uint64_t i = 0; i < size; i += run) {
        const uint8_t* p = data + i;
        const uint64_t n = std::min(run, size - i);
        uint32_t part = 0;
        for (uint64_t k = 0; k < n; ++k) part += p[k];
        sum += part;
    }
    return static_cast<uint32_t>(sum % 4294967295u);
}

void block_xor_raw(uint8_t* target, const uint8_t* source, uint64_t size) {
    for (uint64_t i = 0; i < size; ++i) target[i] = static_cast<uint8_t>(target[i] ^ source[i]);
}

}  // extern "C"

void calculate_frame_diff_raw(const uint8_t* prev, const uint8_t* curr, float* diff,
                              uint64_t size) {
    for (uint64_t i = 0; i < size; ++i)
        diff[i] = static_cast<float>(curr[i]) - static_cast<float>(prev[i]);
}
