#include "lossless.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "dispatch.hpp"

namespace vesk {

namespace lossless {

namespace {

constexpr int thresholds[classes - 1] = {2, 6, 12, 20, 32, 52, 84};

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

// The smooth prediction from the reference's mean g and the neighbours
// west, north and north-east.
VESK_INLINE int32_t smooth_of(int32_t g, int32_t w, int32_t n, int32_t ne) {
    return sixteenth_floor(8 * g + 3 * w + 3 * n + 2 * ne + 8);
}

// The median edge predictor, as a + b - c clamped to [min(a, b), max(a, b)]:
// the same value as its three cases, without branches.
VESK_INLINE int32_t med(int32_t a, int32_t b, int32_t c) {
    const int32_t mx = a > b ? a : b, mn = a < b ? a : b;
    const int32_t g = a + b - c;
    const int32_t lo = g > mn ? g : mn;
    return lo < mx ? lo : mx;
}

// The prediction of column i of a row of w (see the header); xu and ru are
// unused in the first row. In smooth mode r holds the reference's mean.
template <int Mode>
VESK_INLINE int32_t predict(const int32_t* x, const int32_t* xu, const int32_t* r,
                            const int32_t* ru, int64_t i, bool first, int64_t w) {
    if constexpr (Mode == smooth) {
        const int32_t g = r[i];
        return smooth_of(g, i > 0 ? x[i - 1] : g, first ? g : xu[i],
                         first || i + 1 >= w ? g : xu[i + 1]);
    } else if constexpr (Mode == same) {
        return r[i];
    } else if constexpr (Mode == change) {
        const int32_t d = i == 0  ? (first ? 0 : xu[0] - ru[0])
                          : first ? x[i - 1] - r[i - 1]
                                  : med(x[i - 1] - r[i - 1], xu[i] - ru[i], xu[i - 1] - ru[i - 1]);
        return r[i] + d;
    } else {
        const int32_t m = i == 0  ? (first ? 0 : xu[0])
                          : first ? x[i - 1]
                                  : med(x[i - 1], xu[i], xu[i - 1]);
        if constexpr (Mode == intra)
            return m;
        else
            return half_floor(r[i] + m);
    }
}

// The zigzagged residual of x against pred in a plane of `half` = 2^(b-1)
// and mask 2^b - 1.
VESK_INLINE uint32_t zigzag(int32_t x, int32_t pred, uint32_t half, uint32_t mask) {
    const uint32_t u = (static_cast<uint32_t>(x) - static_cast<uint32_t>(pred) + half) & mask;
    return u >= half ? 2 * (u - half) : 2 * (half - u) - 1;
}

template <int Mode>
VESK_INLINE void residual_row(const int32_t* x, const int32_t* xu, const int32_t* r,
                              const int32_t* ru, uint32_t half, uint32_t mask, uint32_t* z,
                              int64_t w) {
    const bool first = xu == nullptr;
    z[0] = zigzag(x[0], predict<Mode>(x, xu, r, ru, 0, first, w), half, mask);
    if (first) {
        for (int64_t i = 1; i < w; ++i)
            z[i] = zigzag(x[i], predict<Mode>(x, xu, r, ru, i, true, w), half, mask);
    } else {
        for (int64_t i = 1; i < w - 1; ++i)
            z[i] = zigzag(x[i], predict<Mode>(x, xu, r, ru, i, false, w), half, mask);
        if (w > 1)
            z[w - 1] = zigzag(x[w - 1], predict<Mode>(x, xu, r, ru, w - 1, false, w), half, mask);
    }
}

VESK_INLINE void lossless_residual_row_body(const int32_t* x, const int32_t* xu, const int32_t* r,
                                            const int32_t* ru, int32_t mode, int32_t bits,
                                            uint32_t* z, int64_t w) {
    if (w <= 0) return;
    const uint32_t half = 1u << (bits - 1), mask = (half << 1) - 1;
    switch (mode) {
        case intra:
            residual_row<intra>(x, xu, r, ru, half, mask, z, w);
            break;
        case same:
            residual_row<same>(x, xu, r, ru, half, mask, z, w);
            break;
        case change:
            residual_row<change>(x, xu, r, ru, half, mask, z, w);
            break;
        case blend:
            residual_row<blend>(x, xu, r, ru, half, mask, z, w);
            break;
        default:
            residual_row<smooth>(x, xu, r, ru, half, mask, z, w);
            break;
    }
}

// The number of thresholds that s >> tshift reaches: compares rather than a
// table, so that rows of classes vectorise.
VESK_INLINE uint8_t class_at(uint32_t s, int32_t tshift) {
    static_assert(thresholds[0] == 2 && thresholds[6] == 84, "the compares below");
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

// floor(log2(z + 1)), summed: about the bits a residual costs.
VESK_INLINE uint64_t lossless_cost_row_body(const uint32_t* z, int64_t w) {
    uint32_t s = 0;
    uint64_t total = 0;
    for (int64_t i0 = 0; i0 < w; i0 += 4096) {
        const int64_t i1 = std::min(w, i0 + 4096);
        s = 0;
        for (int64_t i = i0; i < i1; ++i) {
            const float f = static_cast<float>(z[i] + 1);  // exact: z < 2^24
            uint32_t u;
            std::memcpy(&u, &f, 4);
            s += (u >> 23) - 127;
        }
        total += s;
    }
    return total;
}

// Reads the residuals of one row of a plane from its class streams (the
// classes are known from the rows above); false when a class runs out.
template <int Depth, bool Chroma>
VESK_INLINE bool fetch_row(const uint8_t* cls, const uint8_t* const* lo, const uint8_t* const* hi,
                           const uint8_t* const* top, uint64_t* pos, const uint64_t* count,
                           uint32_t* z, int64_t w) {
    for (int64_t i = 0; i < w; ++i) {
        const int k = cls[i];
        const uint64_t j = pos[k];
        if (j >= count[k]) return false;
        pos[k] = j + 1;
        uint32_t v = lo[k][j];
        if (Depth == 2) v |= uint32_t(hi[k][j]) << 8;
        if (Chroma) v |= uint32_t((top[k][j >> 3] >> (j & 7)) & 1) << (8 * Depth);
        z[i] = v;
    }
    return true;
}

// One row of every plane: the classes from the rows above, the residuals
// from the class streams, plane by plane, then the samples in raster order,
// the planes of a pixel side by side (each plane's chain of left neighbours
// held in registers).
template <int Planes, int Mode, int Depth, bool Colour>
bool decode_row(row_state& s) {
    constexpr int plain_bits = 8 * Depth;
    const int64_t w = s.w;
    for (int p = 0; p < Planes; ++p)
        lossless_class_row_body(s.zu[p], s.zuu[p], s.tshift[p], s.cls[p], w);
    int32_t* x[Planes];
    const int32_t *xu[Planes], *r[Planes], *ru[Planes];
    uint32_t* z[Planes];
    const uint8_t* cls[Planes];
    for (int p = 0; p < Planes; ++p) {
        x[p] = s.x[p];
        xu[p] = s.xu[p];
        r[p] = s.r[p];
        ru[p] = s.ru[p];
        z[p] = s.z[p];
        cls[p] = s.cls[p];
    }
    // The residuals of the row, the planes of a column side by side.
    {
        const uint8_t* const* lo = &s.lo[0][0];
        for (int64_t i = 0; i < w; ++i) {
            for (int p = 0; p < Planes; ++p) {
                constexpr bool colour = Colour;
                const bool chroma = colour && (p == 1 || p == 2);
                const int k = cls[p][i];
                const uint64_t j = s.pos[p][k];
                if (j >= s.count[p][k]) return false;
                s.pos[p][k] = j + 1;
                uint32_t v = lo[p * classes + k][j];
                if (Depth == 2) v |= uint32_t(s.hi[p][k][j]) << 8;
                if (chroma) v |= uint32_t((s.top[p][k][j >> 3] >> (j & 7)) & 1) << plain_bits;
                z[p][i] = v;
            }
        }
    }
    // The left neighbours, held in registers.
    int32_t xl[Planes] = {};
    auto column = [&](int64_t i, auto border) {
        constexpr bool at_border = decltype(border)::value;
        for (int p = 0; p < Planes; ++p) {
            constexpr bool colour = Colour;
            const bool chroma = colour && (p == 1 || p == 2);
            const int bits = plain_bits + (chroma ? 1 : 0);
            int32_t pred;
            if constexpr (at_border) {
                pred = predict<Mode>(x[p], xu[p], r[p], ru[p], i, s.first_row, w);
            } else if constexpr (Mode == intra) {
                pred = med(xl[p], xu[p][i], xu[p][i - 1]);
            } else if constexpr (Mode == same) {
                pred = r[p][i];
            } else if constexpr (Mode == change) {
                pred = r[p][i] +
                       med(xl[p] - r[p][i - 1], xu[p][i] - ru[p][i], xu[p][i - 1] - ru[p][i - 1]);
            } else if constexpr (Mode == blend) {
                pred = half_floor(r[p][i] + med(xl[p], xu[p][i], xu[p][i - 1]));
            } else {
                pred = smooth_of(r[p][i], xl[p], xu[p][i], xu[p][i + 1]);
            }
            const uint32_t v = z[p][i];
            const uint32_t e = (v >> 1) ^ (0u - (v & 1));
            const uint32_t mask = (1u << bits) - 1;
            const int32_t low = chroma ? -(int32_t(1) << plain_bits) : 0;
            const int32_t out =
                static_cast<int32_t>(
                    (static_cast<uint32_t>(pred) + e - static_cast<uint32_t>(low)) & mask) +
                low;
            x[p][i] = out;
            xl[p] = out;
        }
    };
    using yes = std::true_type;
    using no = std::false_type;
    // The first and last columns and the first row take the border rules.
    if (w > 0) column(0, yes());
    if (s.first_row) {
        for (int64_t i = 1; i < w; ++i) column(i, yes());
    } else {
        for (int64_t i = 1; i < w - 1; ++i) column(i, no());
        if (w > 1) column(w - 1, yes());
    }
    return true;
}

template <int Planes, int Depth, bool Colour>
bool decode_row_mode(row_state& s) {
    switch (s.mode) {
        case intra:
            return decode_row<Planes, intra, Depth, Colour>(s);
        case same:
            return decode_row<Planes, same, Depth, Colour>(s);
        case change:
            return decode_row<Planes, change, Depth, Colour>(s);
        case blend:
            return decode_row<Planes, blend, Depth, Colour>(s);
        default:
            return decode_row<Planes, smooth, Depth, Colour>(s);
    }
}

template <int Depth>
bool decode_row_depth(row_state& s) {
    const bool colour = s.bits[1] & 1;  // planes 1 and 2 are chroma
    switch (s.planes * 2 + (s.planes >= 3 && colour ? 1 : 0)) {
        case 2:
            return decode_row_mode<1, Depth, false>(s);
        case 4:
            return decode_row_mode<2, Depth, false>(s);
        case 6:
            return decode_row_mode<3, Depth, false>(s);
        case 7:
            return decode_row_mode<3, Depth, true>(s);
        case 8:
            return decode_row_mode<4, Depth, false>(s);
        default:
            return decode_row_mode<4, Depth, true>(s);
    }
}

VESK_INLINE bool lossless_decode_row_body(row_state* s) {
    return s->bits[0] >= 16 ? decode_row_depth<2>(*s) : decode_row_depth<1>(*s);
}

template <class T, int Chans, bool Colour>
VESK_INLINE void from_planes(const int32_t* planes, T* dst, int64_t w) {
    for (int64_t i = 0; i < w; ++i) {
        if constexpr (Colour) {
            const int32_t y = planes[i], co = planes[w + i], cg = planes[2 * w + i];
            const uint32_t t = static_cast<uint32_t>(y) - static_cast<uint32_t>(half_floor(cg));
            const uint32_t g = static_cast<uint32_t>(cg) + t;
            const uint32_t b = t - static_cast<uint32_t>(half_floor(co));
            const uint32_t r = b + static_cast<uint32_t>(co);
            dst[Chans * i] = static_cast<T>(r);
            dst[Chans * i + 1] = static_cast<T>(g);
            dst[Chans * i + 2] = static_cast<T>(b);
            if constexpr (Chans == 4) dst[Chans * i + 3] = static_cast<T>(planes[3 * w + i]);
        } else {
            for (int c = 0; c < Chans; ++c)
                dst[Chans * i + c] = static_cast<T>(static_cast<uint32_t>(planes[c * w + i]));
        }
    }
}

template <class T>
VESK_INLINE void from_planes_of(const int32_t* planes, int32_t chans, bool colour, T* dst,
                                int64_t w) {
    switch (chans * 2 + (colour ? 1 : 0)) {
        case 2:
            return from_planes<T, 1, false>(planes, dst, w);
        case 4:
            return from_planes<T, 2, false>(planes, dst, w);
        case 6:
            return from_planes<T, 3, false>(planes, dst, w);
        case 7:
            return from_planes<T, 3, true>(planes, dst, w);
        case 8:
            return from_planes<T, 4, false>(planes, dst, w);
        default:
            return from_planes<T, 4, true>(planes, dst, w);
    }
}

// One row of interleaved samples (planes: chans rows of w samples).
VESK_INLINE void lossless_from_planes_body(const int32_t* planes, int32_t depth, int32_t chans,
                                           int32_t colour, uint8_t* dst, int64_t w) {
    if (depth == 1)
        from_planes_of<uint8_t>(planes, chans, colour != 0, dst, w);
    else
        from_planes_of<uint16_t>(planes, chans, colour != 0, reinterpret_cast<uint16_t*>(dst), w);
}

// --- rows of planes -------------------------------------------------------------------

// Row y of a frame's planes, from its interleaved samples; rgb holds 3 * w
// int32 for the colour transform.
template <class T>
void to_planes_of(const T* src, const frame& f, int32_t* planes, int32_t* rgb) {
    const int64_t w = f.w;
    const int c = f.chans;
    if (f.colour) {
        for (int64_t i = 0; i < w; ++i) {
            rgb[3 * i] = src[c * i];
            rgb[3 * i + 1] = src[c * i + 1];
            rgb[3 * i + 2] = src[c * i + 2];
        }
        kernels().ycocg_forward(rgb, static_cast<uint64_t>(w));
        for (int64_t i = 0; i < w; ++i) {
            planes[i] = rgb[3 * i];
            planes[w + i] = rgb[3 * i + 1];
            planes[2 * w + i] = rgb[3 * i + 2];
        }
        if (c == 4)
            for (int64_t i = 0; i < w; ++i) planes[3 * w + i] = src[4 * i + 3];
    } else {
        for (int p = 0; p < c; ++p)
            for (int64_t i = 0; i < w; ++i) planes[p * w + i] = src[c * i + p];
    }
}

void to_planes(const void* frame_data, const frame& f, int64_t y, int32_t* planes, int32_t* rgb) {
    const int64_t row = f.w * f.chans;
    if (f.depth == 1)
        to_planes_of(static_cast<const uint8_t*>(frame_data) + y * row, f, planes, rgb);
    else
        to_planes_of(static_cast<const uint16_t*>(frame_data) + y * row, f, planes, rgb);
}

// The reference's rows (see the header), from the previous frame's rows
// turned into planes once per row and shift.
struct reference {
    const frame& f;
    const void* prev;
    const int32_t* prev_planes;  // every row of the previous frame's planes, or null
    std::vector<int32_t> src, rgb;
    int64_t src_row[max_shifts];
    reference(const frame& fr, const void* p, const int32_t* pp = nullptr)
        : f(fr),
          prev(p),
          prev_planes(pp),
          src(pp ? 0 : size_t(std::max(fr.shifts, 1)) * size_t(fr.chans) * size_t(fr.w)),
          rgb(pp ? 0 : 3 * size_t(fr.w)) {
        std::fill(src_row, src_row + max_shifts, int64_t(-1));
    }

    // Columns x0 to x1 of row y of every plane under shift s, into out.
    void segment(int64_t y, int s, int64_t x0, int64_t x1, int32_t* out) {
        const int64_t h = f.h, w = f.w;
        const int64_t sy = std::clamp<int64_t>(y + f.dy[s], 0, h - 1);
        const int32_t* planes;
        if (prev_planes) {
            planes = prev_planes + sy * f.chans * w;
        } else {
            int32_t* mine = src.data() + size_t(s) * size_t(f.chans) * size_t(w);
            if (src_row[s] != sy) {
                to_planes(prev, f, sy, mine, rgb.data());
                src_row[s] = sy;
            }
            planes = mine;
        }
        const int64_t dx = f.dx[s];
        // The columns whose source lies inside the row, and the repeated edges.
        const int64_t i0 = std::clamp<int64_t>(-dx, x0, x1),
                      i1 = std::clamp<int64_t>(w - dx, i0, x1);
        for (int p = 0; p < f.chans; ++p) {
            const int32_t* sp = planes + p * w;
            int32_t* dst = out + p * w;
            std::fill(dst + x0, dst + i0, sp[0]);
            if (i1 > i0) std::memcpy(dst + i0, sp + i0 + dx, size_t(i1 - i0) * 4);
            std::fill(dst + i1, dst + x1, sp[w - 1]);
        }
    }

    void zero(int64_t x0, int64_t x1, int32_t* out) {
        for (int p = 0; p < f.chans; ++p) std::fill(out + p * f.w + x0, out + p * f.w + x1, 0);
    }

    void row(int64_t y, int32_t* out) {
        const int64_t w = f.w;
        if (f.shifts == 0) {
            zero(0, w, out);
        } else if (!f.map) {
            segment(y, 0, 0, w, out);
        } else {
            const int L = f.block_log2;
            const int64_t bx = ((w - 1) >> L) + 1;
            const uint8_t* m = f.map + (y >> L) * bx;
            for (int64_t b = 0; b < bx; ++b) {
                const int64_t x0 = b << L, x1 = std::min(w, x0 + (int64_t(1) << L));
                if (m[b] == no_shift)
                    zero(x0, x1, out);
                else
                    segment(y, m[b], x0, x1, out);
            }
        }
    }
};

// The reference rows that row y's prediction reads: r, the reference's row
// y (in smooth mode its weighted 3 x 3 mean, rows and columns beyond the
// frame taken as the nearest inside), and ru, its row y - 1. Rows of the
// reference are made once and kept while they are near.
struct reference_rows {
    const frame& f;
    reference ref;
    size_t row;
    std::vector<int32_t> buf;
    int64_t slot_row[3] = {-1, -1, -1};

    reference_rows(const frame& fr, const void* prev, const int32_t* prev_planes = nullptr)
        : f(fr), ref(fr, prev, prev_planes), row(size_t(fr.chans) * size_t(fr.w)), buf(4 * row) {}

    // Row yy of the reference, made unless kept; the slot it takes holds
    // no row of [y0, y1].
    const int32_t* get(int64_t yy, int64_t y0, int64_t y1) {
        for (int k = 0; k < 3; ++k)
            if (slot_row[k] == yy) return buf.data() + k * row;
        int k = 0;
        while (slot_row[k] >= y0 && slot_row[k] <= y1) ++k;
        slot_row[k] = yy;
        ref.row(yy, buf.data() + k * row);
        return buf.data() + k * row;
    }

    void at(int64_t y, const int32_t*& r, const int32_t*& ru) {
        const int64_t up = y > 0 ? y - 1 : 0, down = y + 1 < f.h ? y + 1 : y;
        if (f.mode != smooth) {
            r = get(y, up, y);
            ru = get(up, up, y);
            return;
        }
        const int32_t* a = get(up, up, down);
        const int32_t* b = get(y, up, down);
        const int32_t* c = get(down, up, down);
        int32_t* g = buf.data() + 3 * row;
        const int64_t w = f.w;
        for (int p = 0; p < f.chans; ++p) {
            const int32_t *pa = a + p * w, *pb = b + p * w, *pc = c + p * w;
            int32_t* out = g + p * w;
            for (int64_t i = 0; i < w; ++i) {
                const int64_t l = i > 0 ? i - 1 : 0, rr = i + 1 < w ? i + 1 : i;
                const int32_t sum = pa[l] + 2 * pa[i] + pa[rr] + 2 * (pb[l] + 2 * pb[i] + pb[rr]) +
                                    pc[l] + 2 * pc[i] + pc[rr];
                out[i] = sixteenth_floor(sum + 8);
            }
        }
        r = g;
        ru = g;
    }
};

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

int plane_bits(const frame& f, int p) {
    return 8 * f.depth + (f.colour && (p == 1 || p == 2) ? 1 : 0);
}

uint64_t stream_bytes(uint64_t n, int bits) {
    return n * (bits >= 16 ? 2 : 1) + ((bits & 1) ? (n + 7) / 8 : 0);
}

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
        if (f.mode != intra) ref.at(y, r, ru);
        for (int p = 0; p < np; ++p) {
            uint32_t* zp = z + p * hw + y * w;
            k.lossless_residual_row(x + p * w, y ? xu + p * w : nullptr, r ? r + p * w : nullptr,
                                    ru ? ru + p * w : nullptr, f.mode, plane_bits(f, p), zp, w);
            uint64_t s = 0;
            for (int64_t i = 0; i < w; ++i) s += zp[i];
            sums[p] += s;
        }
        std::swap(x, xu);
    }
}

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
    std::fill(counts, counts + f.chans * classes, uint64_t(0));
    for (int p = 0; p < f.chans; ++p)
        for (int64_t y = 0; y < h; ++y) {
            const uint32_t* zp = z + p * hw + y * w;
            uint8_t* cp = cls + p * hw + y * w;
            k.lossless_class_row(y ? zp - w : nullptr, y > 1 ? zp - 2 * w : nullptr, f.tshift[p],
                                 cp, w);
            count_classes(cp, w, counts + p * classes);
        }
}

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
            if (bits & 1) std::memset(top[k], 0, (c + 7) / 8);
            out += stream_bytes(c, bits);
        }
        const uint32_t* zp = z + p * hw;
        const uint8_t* cp = cls + p * hw;
        for (int64_t i = 0; i < hw; ++i) {
            const int k = cp[i];
            const uint32_t v = zp[i];
            const uint64_t j = n[k]++;
            lo[k][j] = static_cast<uint8_t>(v);
            if (bits >= 16) hi[k][j] = static_cast<uint8_t>(v >> 8);
            if (bits & 1)
                top[k][j >> 3] |= static_cast<uint8_t>(((v >> (bits - 1)) & 1) << (j & 7));
        }
    }
}

void block_costs(const frame* fs, int count, const void* cur, const void* prev, int64_t row_step,
                 int log2, uint64_t* out) {
    if (count <= 0) return;
    const kernel_table& k = kernels();
    const frame& f0 = fs[0];
    const int64_t h = f0.h, w = f0.w;
    const int np = f0.chans;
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
                    const int64_t x0 = b << log2, x1 = std::min(w, x0 + (int64_t(1) << log2));
                    o[b] += k.lossless_cost_row(z.data() + x0, x1 - x0);
                }
            }
        }
    }
}

bool decode(const frame& f, const uint8_t* const* streams, const uint64_t* counts, const void* prev,
            void* out, const kernel_table* table) {
    const kernel_table& k = table ? *table : kernels();
    const int64_t h = f.h, w = f.w;
    const int np = f.chans;
    const size_t row = size_t(np) * size_t(w);
    std::vector<int32_t> buf(2 * row);
    std::vector<uint32_t> zbuf(3 * row);
    std::vector<uint8_t> cls(row);
    int32_t *x = buf.data(), *xu = x + row;
    uint32_t *z = zbuf.data(), *zu = z + row, *zuu = zu + row;
    reference_rows ref(f, prev);
    const int32_t *r = nullptr, *ru = nullptr;

    row_state s;
    s.w = w;
    s.planes = np;
    s.mode = f.mode;
    for (int p = 0; p < np; ++p) {
        const int bits = plane_bits(f, p);
        s.bits[p] = bits;
        s.tshift[p] = f.tshift[p];
        s.cls[p] = cls.data() + p * w;
        for (int c = 0; c < classes; ++c) {
            const uint64_t n = counts[p * classes + c];
            const uint8_t* base = streams[p * classes + c];
            s.lo[p][c] = base;
            s.hi[p][c] = base + n;
            s.top[p][c] = base + n * (bits >= 16 ? 2 : 1);
            s.count[p][c] = n;
        }
    }
    const int64_t row_bytes = w * np * f.depth;
    for (int64_t y = 0; y < h; ++y) {
        if (f.mode != intra) ref.at(y, r, ru);
        s.first_row = y == 0;
        for (int p = 0; p < np; ++p) {
            s.x[p] = x + p * w;
            s.xu[p] = xu + p * w;
            s.r[p] = r ? r + p * w : nullptr;
            s.ru[p] = ru ? ru + p * w : nullptr;
            s.z[p] = z + p * w;
            s.zu[p] = y > 0 ? zu + p * w : nullptr;
            s.zuu[p] = y > 1 ? zuu + p * w : nullptr;
        }
        if (!k.lossless_decode_row(&s)) return false;
        k.lossless_from_planes(x, f.depth, np, f.colour, static_cast<uint8_t*>(out) + y * row_bytes,
                               w);
        std::swap(x, xu);
        uint32_t* t = zuu;
        zuu = zu;
        zu = z;
        z = t;
    }
    return true;
}

}  // namespace lossless

using lossless::lossless_class_row_body;
using lossless::lossless_cost_row_body;
using lossless::lossless_decode_row_body;
using lossless::lossless_from_planes_body;
using lossless::lossless_residual_row_body;

// The row kernels vectorise; the decoder's row only in its classes, and the
// cost row's float conversions gain nothing from 512-bit vectors (1080p x 3
// on an AMD EPYC with AVX-512, base / AVX2 / AVX-512: residual row 3.8 /
// 1.1 / 0.6 ms, class row 5.5 / 2.8 / 1.2, from planes 2.5 / 0.6 / 0.25,
// cost row 1.5 / 0.8 / 0.7, the whole decoder 25.2 / 23.5 / 23.3), so
// those two stop at AVX2.
VESK_VARIANTS(lossless_residual_row)
VESK_VARIANTS(lossless_class_row)
VESK_VARIANTS(lossless_from_planes)
#if VESK_X86
VESK_VARIANT(lossless_cost_row, base)
VESK_VARIANT(lossless_cost_row, avx2)
VESK_VARIANT(lossless_decode_row, base)
VESK_VARIANT(lossless_decode_row, avx2)
#else
VESK_VARIANT(lossless_cost_row, base)
VESK_VARIANT(lossless_decode_row, base)
#endif

}  // namespace vesk
