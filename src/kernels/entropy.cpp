/*
 * Turns symbol counts into 12-bit frequencies and moves such tables to and from bytes. The output
 * of normalise() is what put_table() expects, and get_table() rebuilds the same frequencies while
 * advancing the caller's pointer.
 */
#include "entropy.hpp"

#include <algorithm>

namespace vesk::entropy {

void normalise(const uint32_t* counts, int n, uint16_t* freq) {
    uint64_t total = 0;
    for (int i = 0; i < n; ++i) total += counts[i];
    if (total == 0) {
        std::fill(freq, freq + n, uint16_t(0));
        freq[0] = prob_one;
        return;
    }
    int32_t sum = 0, big = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t f = 0;
        // Rounds down but lifts rare symbols to 1: counts {1, 9999} give 1 and 4095. Counts {1, 1,
        // 1} give 1365 each, one short of 4096, so the first becomes 1366 below.
        if (counts[i]) f = std::max<uint32_t>(1, uint32_t(uint64_t(counts[i]) * prob_one / total));
        freq[i] = static_cast<uint16_t>(f);
        sum += int32_t(f);
        if (counts[i] > counts[big]) big = i;
    }
    // The difference goes to or comes from the largest symbols, never
    // taking one below 1.
    int32_t diff = int32_t(prob_one) - sum;
    if (diff >= 0 || freq[big] > -diff) {
        freq[big] = static_cast<uint16_t>(freq[big] + diff);
        return;
    }
    // Reached when the largest symbol alone cannot pay for those lifted to 1. Each pass lowers the
    // current largest, at most down to 1, so the loop ends provided no more than 4096 symbols have
    // counts.
    while (diff < 0) {
        int j = 0;
        for (int i = 1; i < n; ++i)
            if (freq[i] > freq[j]) j = i;
        const int32_t take = std::min<int32_t>(-diff, freq[j] - 1);
        freq[j] = static_cast<uint16_t>(freq[j] - take);
        diff += take;
    }
}

void put_table(const uint16_t* freq, int n, std::vector<uint8_t>& out) {
    uint32_t mask = 0;
    int present = 0;
    for (int i = 0; i < n; ++i)
        if (freq[i]) mask |= 1u << i, ++present;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(mask >> (8 * i)));
    if (present <= 1) return;
    bit_writer bits(out);
    for (int i = 0; i < n; ++i)
        if (freq[i]) bits.put(freq[i] - 1u, prob_bits);
    bits.flush();
}

bool get_table(const uint8_t*& p, const uint8_t* end, int n, uint16_t* freq) {
    if (end - p < 4) return false;
    uint32_t mask = 0;
    for (int i = 0; i < 4; ++i) mask |= uint32_t(p[i]) << (8 * i);
    p += 4;
    // A bit at n or above would index past freq. At n == 32 no such bit exists and the shift would
    // be undefined.
    if (n < 32 && (mask >> n) != 0) return false;
    const int present = __builtin_popcount(mask);
    std::fill(freq, freq + n, uint16_t(0));
    if (present == 0) return false;
    if (present == 1) {
        freq[__builtin_ctz(mask)] = prob_one;
        return true;
    }
    // Rounded up to whole bytes: three symbols take 36 bits, so 5 bytes.
    const size_t bytes = (size_t(present) * prob_bits + 7) / 8;
    if (size_t(end - p) < bytes) return false;
    bit_reader bits(p, bytes);
    uint32_t sum = 0;
    for (int i = 0; i < n; ++i)
        if (mask >> i & 1) {
            freq[i] = static_cast<uint16_t>(bits.get(prob_bits) + 1);
            sum += freq[i];
        }
    p += bytes;
    return sum == prob_one;
}

}  // namespace vesk::entropy
