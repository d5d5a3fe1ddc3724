// The rules of lossless.hpp that the encoder (lossless_enc.cpp) and the
// decoder (lossless_dec.cpp) share: the predictions of the five modes with
// their borders, the residuals' zigzag and its inverse, the context
// classes, and the rows of planes and of the reference both work on.
//
// A prediction is written once, on the samples around (y, x) (`around`);
// the border rules say which samples stand in for the ones beyond the
// frame. The encoder and the decoder take the same functions, the decoder
// with its left neighbour held in a register.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dispatch.hpp"
#include "lossless.hpp"

namespace vesk::lossless {

// v >> 1, rounding toward minus infinity, through unsigned arithmetic.
VESK_INLINE int32_t half_floor(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    return static_cast<int32_t>((u >> 1) | (u & 0x80000000u));
}

// v >> 4, rounding toward minus infinity, through unsigned arithmetic.
VESK_INLINE int32_t sixteenth_floor(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    return static_cast<int32_t>((u >> 4) | (v < 0 ? 0xF0000000u : 0u));
}

// The median edge predictor, as a + b - c clamped to [min(a, b), max(a, b)]:
// the same value as its three cases, without branches.
VESK_INLINE int32_t med(int32_t a, int32_t b, int32_t c) {
    const int32_t mx = a > b ? a : b, mn = a < b ? a : b;
    const int32_t g = a + b - c;
    const int32_t lo = g > mn ? g : mn;
    return lo < mx ? lo : mx;
}

// The samples a prediction reads around (y, x): of the plane, west, north,
// north-west and north-east; of the reference, at (y, x) and its west,
// north and north-west (in smooth mode r is the reference's mean G).
// Fields a mode does not read are left 0.
struct around {
    int32_t w = 0, n = 0, nw = 0, ne = 0;
    int32_t r = 0, rw = 0, rn = 0, rnw = 0;
};

// The prediction of a sample from the samples around it.
template <int Mode>
VESK_INLINE int32_t predict(const around& a) {
    if constexpr (Mode == smooth) {
        return sixteenth_floor(8 * a.r + 3 * a.w + 3 * a.n + 2 * a.ne + 8);
    } else if constexpr (Mode == same) {
        return a.r;
    } else if constexpr (Mode == change) {
        return a.r + med(a.w - a.rw, a.n - a.rn, a.nw - a.rnw);
    } else {
        const int32_t m = med(a.w, a.n, a.nw);
        if constexpr (Mode == intra)
            return m;
        else
            return half_floor(a.r + m);
    }
}

// The samples around column i of a row inside the frame: not in the first
// row, nor the first or last column. west is the sample left of i.
template <int Mode>
VESK_INLINE around inside(int32_t west, const int32_t* xu, const int32_t* r, const int32_t* ru,
                          int64_t i) {
    around a;
    a.w = west;
    a.n = xu[i];
    a.nw = xu[i - 1];
    if constexpr (Mode == smooth) a.ne = xu[i + 1];
    if constexpr (Mode != intra) a.r = r[i];
    if constexpr (Mode == change) {
        a.rw = r[i - 1];
        a.rn = ru[i];
        a.rnw = ru[i - 1];
    }
    return a;
}

// The samples around column i of a row of w anywhere, with the border rules
// of lossless.hpp: x holds the row's samples left of i; xu is null in the
// first row. The median edge predictor at an edge takes the one neighbour
// there is (0 at the first sample), as med(v, v, v) = v gives; in change
// mode on the difference to the reference; in smooth mode a neighbour
// beyond the frame is G.
template <int Mode>
VESK_INLINE around at_border(const int32_t* x, const int32_t* xu, const int32_t* r,
                             const int32_t* ru, int64_t i, int64_t w) {
    if (xu && i > 0 && i + 1 < w) return inside<Mode>(x[i - 1], xu, r, ru, i);
    around a;
    if constexpr (Mode != intra) a.r = r[i];
    if constexpr (Mode == smooth) {
        a.w = i > 0 ? x[i - 1] : a.r;
        a.n = xu ? xu[i] : a.r;
        a.ne = xu && i + 1 < w ? xu[i + 1] : a.r;
    } else if (xu && i > 0) {  // the last column
        a = inside<Mode>(x[i - 1], xu, r, ru, i);
    } else {
        // The one neighbour: west in the first row, north in the first
        // column, none at the first sample.
        const int32_t v = i > 0 ? x[i - 1] : xu ? xu[0] : 0;
        a.w = a.n = a.nw = v;
        if constexpr (Mode == change) {
            const int32_t rv = i > 0 ? r[i - 1] : xu ? ru[0] : 0;
            a.rw = a.rn = a.rnw = rv;
        }
    }
    return a;
}

// A plane's residuals are b bits wide: half = 2^(b-1), mask = 2^b - 1, and
// its samples start at low (-2^(b-1) for a chroma plane of odd b, else 0).
struct plane_code {
    uint32_t half, mask;
    int32_t low;
};

VESK_INLINE plane_code code_of(int32_t bits) {
    const uint32_t half = 1u << (bits - 1);
    return {half, (half << 1) - 1, (bits & 1) ? -static_cast<int32_t>(half) : 0};
}

// The zigzagged residual of x against pred.
VESK_INLINE uint32_t zigzag(int32_t x, int32_t pred, const plane_code& c) {
    const uint32_t u = (static_cast<uint32_t>(x) - static_cast<uint32_t>(pred) + c.half) & c.mask;
    return u >= c.half ? 2 * (u - c.half) : 2 * (c.half - u) - 1;
}

// The sample whose zigzagged residual against pred is z.
VESK_INLINE int32_t unzigzag(uint32_t z, int32_t pred, const plane_code& c) {
    const uint32_t e = (z >> 1) ^ (0u - (z & 1));
    return static_cast<int32_t>((static_cast<uint32_t>(pred) + e - static_cast<uint32_t>(c.low)) &
                                c.mask) +
           c.low;
}

// The number of thresholds 2, 6, 12, 20, 32, 52, 84 that s >> tshift
// reaches: compares rather than a table, so that rows of classes vectorise.
VESK_INLINE uint8_t class_at(uint32_t s, int32_t tshift) {
    const uint32_t v = s >> tshift;
    return static_cast<uint8_t>(uint32_t(v >= 2) + uint32_t(v >= 6) + uint32_t(v >= 12) +
                                uint32_t(v >= 20) + uint32_t(v >= 32) + uint32_t(v >= 52) +
                                uint32_t(v >= 84));
}

// The classes of a row from the residuals of the two rows above it (zu,
// zuu), either null where the row lies above the frame.
VESK_INLINE void lossless_class_row_body(const uint32_t* zu, const uint32_t* zuu, int32_t tshift,
                                         uint8_t* cls, int64_t w) {
    if (w <= 0) return;
    if (!zu) {
        for (int64_t i = 0; i < w; ++i) cls[i] = class_at(0, tshift);
        return;
    }
    if (w == 1) {
        cls[0] = class_at(3 * zu[0] + (zuu ? zuu[0] : 0), tshift);
        return;
    }
    if (zuu) {
        cls[0] = class_at(2 * zu[0] + zu[1] + zuu[0], tshift);
        for (int64_t i = 1; i < w - 1; ++i)
            cls[i] = class_at(zu[i - 1] + zu[i] + zu[i + 1] + zuu[i], tshift);
        cls[w - 1] = class_at(zu[w - 2] + 2 * zu[w - 1] + zuu[w - 1], tshift);
    } else {
        cls[0] = class_at(2 * zu[0] + zu[1], tshift);
        for (int64_t i = 1; i < w - 1; ++i)
            cls[i] = class_at(zu[i - 1] + zu[i] + zu[i + 1], tshift);
        cls[w - 1] = class_at(zu[w - 2] + 2 * zu[w - 1], tshift);
    }
}

// --- rows of planes and of the reference (lossless.cpp) -------------------------------

// Row y of a frame's planes, from its interleaved samples; rgb holds 3 * w
// int32 for the colour transform.
void to_planes(const void* frame_data, const frame& f, int64_t y, int32_t* planes, int32_t* rgb);

// The reference's rows (see lossless.hpp), from the previous frame's rows
// turned into planes once per row and shift.
class reference {
public:
    // prev_planes: every row of the previous frame's planes, or null.
    reference(const frame& f, const void* prev, const int32_t* prev_planes = nullptr);
    // Row y of every plane of the reference, into out (chans rows of w).
    void row(int64_t y, int32_t* out);

private:
    void segment(int64_t y, int s, int64_t x0, int64_t x1, int32_t* out);
    void zero(int64_t x0, int64_t x1, int32_t* out);

    const frame& f_;
    const void* prev_;
    const int32_t* prev_planes_;
    std::vector<int32_t> src_, rgb_;
    int64_t src_row_[max_shifts];
};

// The reference rows that row y's prediction reads: r, the reference's row
// y (in smooth mode its weighted 3 x 3 mean, rows and columns beyond the
// frame taken as the nearest inside), and ru, its row y - 1. Rows of the
// reference are made once and kept while they are near.
class reference_rows {
public:
    reference_rows(const frame& f, const void* prev, const int32_t* prev_planes = nullptr);
    void at(int64_t y, const int32_t*& r, const int32_t*& ru);

private:
    const int32_t* get(int64_t yy, int64_t y0, int64_t y1);

    const frame& f_;
    reference ref_;
    size_t row_;
    std::vector<int32_t> buf_;
    int64_t slot_row_[3] = {-1, -1, -1};
};

}  // namespace vesk::lossless
