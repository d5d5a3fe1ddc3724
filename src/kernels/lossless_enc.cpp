// The lossless encoder (lossless.hpp): residuals by the shared prediction
// rules (lossless_predict.hpp), their classes and class streams, and the
// estimates of what each way of coding a block costs.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dispatch.hpp"
#include "lossless.hpp"
#include "lossless_predict.hpp"

namespace vesk {

namespace lossless {

namespace {

// The zigzagged residuals of a row of w samples of a plane; xu is null in
// the first row.
template <int Mode>
VESK_INLINE void residual_row(const int32_t* x, const int32_t* xu, const int32_t* r,
                              const int32_t* ru, const plane_code& c, uint32_t* z, int64_t w) {
    // Column 0 has no west neighbour, so the border rules supply one. With w = 1 this is also the
    // last column, and the row is then complete.
    z[0] = zigzag(x[0], predict<Mode>(at_border<Mode>(x, xu, r, ru, 0, w)), c);
    if (!xu) {
        // With no row above, each column goes through at_border, which takes the west sample (G in
        // smooth mode) for the missing neighbours.
        for (int64_t i = 1; i < w; ++i)
            z[i] = zigzag(x[i], predict<Mode>(at_border<Mode>(x, nullptr, r, ru, i, w)), c);
        return;
    }
    // Columns 1 to w - 2 have all their neighbours, so inside needs no tests. x holds source
    // samples, so no column waits for another, unlike a decoder that must first rebuild x[i - 1].
    for (int64_t i = 1; i < w - 1; ++i)
        z[i] = zigzag(x[i], predict<Mode>(inside<Mode>(x[i - 1], xu, r, ru, i)), c);
    if (w > 1)
        z[w - 1] = zigzag(x[w - 1], predict<Mode>(at_border<Mode>(x, xu, r, ru, w - 1, w)), c);
}

VESK_INLINE void lossless_residual_row_body(const int32_t* x, const int32_t* xu, const int32_t* r,
                                            const int32_t* ru, int32_t mode, int32_t bits,
                                            uint32_t* z, int64_t w) {
    if (w <= 0) return;
    // For example bits = 9 gives half 256, mask 511 and low -256; bits = 8 gives 128, 255 and 0.
    const plane_code c = code_of(bits);
    switch (mode) {
        case intra:
            return residual_row<intra>(x, xu, r, ru, c, z, w);
        case same:
            return residual_row<same>(x, xu, r, ru, c, z, w);
        case change:
            return residual_row<change>(x, xu, r, ru, c, z, w);
        case blend:
            return residual_row<blend>(x, xu, r, ru, c, z, w);
        // A mode that is none of the four above is coded as smooth.
        default:
            return residual_row<smooth>(x, xu, r, ru, c, z, w);
    }
}

// floor(log2(z + 1)), summed: about the bits a residual costs.
VESK_INLINE uint64_t lossless_cost_row_body(const uint32_t* z, int64_t w) {
    uint32_t s = 0;
    uint64_t total = 0;
    // Blocks of 4096 let the inner loop sum in 32 bits, as wide as z, without overflow: a term is
    // at most 32, so a block adds at most 131072 before it moves to the 64-bit total.
    for (int64_t i0 = 0; i0 < w; i0 += 4096) {
        const int64_t i1 = std::min(w, i0 + 4096);
        s = 0;
        for (int64_t i = i0; i < i1; ++i) {
            const float f = static_cast<float>(z[i] + 1);  // exact: z < 2^24
            uint32_t u;
            std::memcpy(&u, &f, 4);
            // The float's exponent field, less its bias of 127, is the floor of the logarithm: z =
            // 0 gives 1.0 and 0 bits, z = 5 gives 6.0 = 1.5 * 2^2 and 2 bits.
            s += (u >> 23) - 127;
        }
        total += s;
    }
    return total;
}

// Adds to counts, so the caller clears them first. Neighbouring classes are often equal; four
// tables keep successive increments from waiting on the same counter.
void count_classes(const uint8_t* cls, int64_t n, uint64_t* counts) {
    uint64_t c[4][classes] = {};
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++c[0][cls[i]];
        ++c[1][cls[i + 1]];
        ++c[2][cls[i + 2]];
        ++c[3][cls[i + 3]];
    }
    for (; i < n; ++i) ++c[0][cls[i]];
    for (int k = 0; k < classes; ++k) counts[k] += c[0][k] + c[1][k] + c[2][k] + c[3][k];
}

}  // namespace

// z is laid out plane by plane, h * w values each, and sums[p] receives the total of plane p, the
// form pick_tshift takes. A null table means the kernels chosen by kernels().
void residuals(const frame& f, const void* cur, const void* prev, uint32_t* z, uint64_t* sums,
               const kernel_table* table) {
    const kernel_table& k = table ? *table : kernels();
    const int64_t h = f.h, w = f.w, hw = h * w;
    const int np = f.chans;
    const size_t row = size_t(np) * size_t(w);
    std::vector<int32_t> buf(2 * row), rgb(3 * size_t(w));
    int32_t *x = buf.data(), *xu = x + row;
    reference_rows ref(f, prev);
    const int32_t *r = nullptr, *ru = nullptr;
    std::fill(sums, sums + np, uint64_t(0));
    for (int64_t y = 0; y < h; ++y) {
        to_planes(cur, f, y, x, rgb.data());
        // In intra mode r and ru stay null, so prev is not read through them; the tests below keep
        // p * w from being added to a null pointer.
        if (f.mode != intra) ref.at(y, r, ru);
        for (int p = 0; p < np; ++p) {
            uint32_t* zp = z + p * hw + y * w;
            k.lossless_residual_row(x + p * w, y ? xu + p * w : nullptr, r ? r + p * w : nullptr,
                                    ru ? ru + p * w : nullptr, f.mode, plane_bits(f, p), zp, w);
            uint64_t s = 0;
            for (int64_t i = 0; i < w; ++i) s += zp[i];
            sums[p] += s;
        }
        // The row just coded becomes the north row of the next one, and the older buffer is
        // overwritten.
        std::swap(x, xu);
    }
}

// Finds the least t whose limit 16 << t is not below the mean. For sum = 4000 and n = 100 the
// limits times n are 1600, 3200 and 6400, so t = 2.
int pick_tshift(uint64_t sum, uint64_t n) {
    // The thresholds fit residuals of photographs of 8 bits, whose z average
    // about 4 to 16; wider residuals move them up in powers of 2.
    int t = 0;
    while (t < max_tshift && sum > (uint64_t(16) << t) * n) ++t;
    return t;
}

void classify(const frame& f, const uint32_t* z, uint8_t* cls, uint64_t* counts,
              const kernel_table* table) {
    const kernel_table& k = table ? *table : kernels();
    const int64_t h = f.h, w = f.w, hw = h * w;
    // count_classes adds row by row, so the counts must start from zero.
    std::fill(counts, counts + f.chans * classes, uint64_t(0));
    for (int p = 0; p < f.chans; ++p)
        for (int64_t y = 0; y < h; ++y) {
            const uint32_t* zp = z + p * hw + y * w;
            uint8_t* cp = cls + p * hw + y * w;
            // A class depends on the two rows of residuals above and not on its own row, so a
            // decoder can work it out before it reads the row.
            k.lossless_class_row(y ? zp - w : nullptr, y > 1 ? zp - 2 * w : nullptr, f.tshift[p],
                                 cp, w);
            count_classes(cp, w, counts + p * classes);
        }
}

// Writes the streams plane by plane and class by class; a stream is its low bytes, then high bytes
// from 16 bits up, then packed top bits for odd widths. counts must be those of cls, since they
// fix where each stream starts.
void scatter(const frame& f, const uint32_t* z, const uint8_t* cls, const uint64_t* counts,
             uint8_t* out) {
    const int64_t hw = f.h * f.w;
    for (int p = 0; p < f.chans; ++p) {
        const int bits = plane_bits(f, p);
        uint8_t *lo[classes], *hi[classes], *top[classes];
        uint64_t n[classes] = {};
        for (int k = 0; k < classes; ++k) {
            const uint64_t c = counts[p * classes + k];
            lo[k] = out;
            hi[k] = out + c;
            top[k] = out + c * (bits >= 16 ? 2 : 1);
            // The top bits are ORed in one at a time, so their bytes have to be zero beforehand.
            if (bits & 1) std::memset(top[k], 0, (c + 7) / 8);
            out += stream_bytes(c, bits);
        }
        const uint32_t* zp = z + p * hw;
        const uint8_t* cp = cls + p * hw;
        for (int64_t i = 0; i < hw; ++i) {
            const int k = cp[i];
            const uint32_t v = zp[i];
            // j is the sample's place within its own class stream, so a stream keeps the scan
            // order.
            const uint64_t j = n[k]++;
            lo[k][j] = static_cast<uint8_t>(v);
            if (bits >= 16) hi[k][j] = static_cast<uint8_t>(v >> 8);
            // With bits = 9, v = 300 stores 44 as its low byte and 1 as its top bit; for j = 10
            // that bit goes to bit 2 of byte 1.
            if (bits & 1)
                top[k][j >> 3] |= static_cast<uint8_t>(((v >> (bits - 1)) & 1) << (j & 7));
        }
    }
}

// Fills out by candidate, then block row, then block column. The candidates must share the size,
// channels and colour of fs[0], because the current planes are made once from it.
void block_costs(const frame* fs, int count, const void* cur, const void* prev, int64_t row_step,
                 int log2, uint64_t* out) {
    if (count <= 0) return;
    const kernel_table& k = kernels();
    const frame& f0 = fs[0];
    const int64_t h = f0.h, w = f0.w;
    const int np = f0.chans;
    // Rounds up so that a partial block counts: w = 100 with log2 = 4 gives 7 blocks.
    const int64_t bx = ((w - 1) >> log2) + 1, by = ((h - 1) >> log2) + 1;
    const size_t row = size_t(np) * size_t(w);
    std::vector<int32_t> buf(2 * row), rgb(3 * size_t(w));
    std::vector<uint32_t> z(static_cast<size_t>(w));
    int32_t *x = buf.data(), *xu = x + row;
    // The previous frame's planes, made once for every candidate.
    std::vector<int32_t> prev_planes;
    for (int j = 0; j < count && prev_planes.empty(); ++j)
        if (fs[j].mode != intra && fs[j].shifts > 0) {
            prev_planes.resize(size_t(h) * row);
            for (int64_t y = 0; y < h; ++y)
                to_planes(prev, f0, y, prev_planes.data() + y * row, rgb.data());
        }
    std::vector<reference_rows> refs;
    refs.reserve(size_t(count));
    for (int j = 0; j < count; ++j)
        refs.emplace_back(fs[j], prev, prev_planes.empty() ? nullptr : prev_planes.data());
    std::fill(out, out + count * bx * by, uint64_t(0));
    // With row_step = 4 this samples rows 3, 7, 11 and so on. Sampled rows need not be adjacent,
    // so row y - 1 is converted again instead of swapped in. A block without a sampled row keeps
    // cost 0.
    for (int64_t y = row_step - 1; y < h; y += row_step) {
        to_planes(cur, f0, y, x, rgb.data());
        if (y) to_planes(cur, f0, y - 1, xu, rgb.data());
        for (int j = 0; j < count; ++j) {
            const frame& f = fs[j];
            const int32_t *r = nullptr, *ru = nullptr;
            if (f.mode != intra) refs[size_t(j)].at(y, r, ru);
            uint64_t* o = out + (j * by + (y >> log2)) * bx;
            for (int p = 0; p < np; ++p) {
                k.lossless_residual_row(x + p * w, y ? xu + p * w : nullptr,
                                        r ? r + p * w : nullptr, ru ? ru + p * w : nullptr, f.mode,
                                        plane_bits(f, p), z.data(), w);
                for (int64_t b = 0; b < bx; ++b) {
                    // The last block ends at w, so it may be narrower than the others.
                    const int64_t x0 = b << log2, x1 = std::min(w, x0 + (int64_t(1) << log2));
                    o[b] += k.lossless_cost_row(z.data() + x0, x1 - x0);
                }
            }
        }
    }
}

}  // namespace lossless

using lossless::lossless_class_row_body;
using lossless::lossless_cost_row_body;
using lossless::lossless_residual_row_body;

// The cost row's float conversions gain nothing from 512-bit vectors (1080p
// x 3 on an AMD EPYC with AVX-512, base / AVX2 / AVX-512: residual row 3.8 /
// 1.1 / 0.6 ms, class row 5.5 / 2.8 / 1.2, cost row 1.5 / 0.8 / 0.7), so it
// stops at AVX2.
VESK_VARIANTS(lossless_residual_row)
VESK_VARIANTS(lossless_class_row)
#if VESK_X86
VESK_VARIANT(lossless_cost_row, base)
VESK_VARIANT(lossless_cost_row, avx2)
#else
VESK_VARIANT(lossless_cost_row, base)
#endif

}  // namespace vesk
