// The lossless decoder (lossless.hpp): one pass over a frame, row by row,
// each sample rebuilt by the shared prediction rules (lossless_predict.hpp)
// from its decoded neighbours and the reference, then the planes turned
// back into interleaved samples.
#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include "dispatch.hpp"
#include "lossless.hpp"
#include "lossless_predict.hpp"

namespace vesk {

namespace lossless {

namespace {

// One row of every plane: the classes from the rows above, the residuals
// from the class streams, then the samples in raster order, the planes of
// a pixel side by side (each plane's chain of left neighbours held in
// registers). The sample depth and the chroma planes are read from
// s.bits: they change only which bytes of a stream a residual takes.
template <int Planes, int Mode>
bool decode_row(row_state& s) {
    const int64_t w = s.w;
    for (int p = 0; p < Planes; ++p)
        lossless_class_row_body(s.zu[p], s.zuu[p], s.tshift[p], s.cls[p], w);
    int32_t* x[Planes];
    const int32_t *xu[Planes], *r[Planes], *ru[Planes];
    uint32_t* z[Planes];
    const uint8_t* cls[Planes];
    plane_code code[Planes];
    bool chroma[Planes];
    int32_t top_at[Planes];
    for (int p = 0; p < Planes; ++p) {
        x[p] = s.x[p];
        xu[p] = s.first_row ? nullptr : s.xu[p];
        r[p] = s.r[p];
        ru[p] = s.ru[p];
        z[p] = s.z[p];
        cls[p] = s.cls[p];
        code[p] = code_of(s.bits[p]);
        chroma[p] = s.bits[p] & 1;
        top_at[p] = s.bits[p] - 1;
    }
    const bool wide = s.bits[0] >= 16;
    // The residuals of the row, the planes of a column side by side.
    for (int64_t i = 0; i < w; ++i) {
        for (int p = 0; p < Planes; ++p) {
            const int k = cls[p][i];
            const uint64_t j = s.pos[p][k];
            if (j >= s.count[p][k]) return false;
            s.pos[p][k] = j + 1;
            uint32_t v = s.lo[p][k][j];
            if (wide) v |= uint32_t(s.hi[p][k][j]) << 8;
            if (chroma[p]) v |= uint32_t((s.top[p][k][j >> 3] >> (j & 7)) & 1) << top_at[p];
            z[p][i] = v;
        }
    }
    // The left neighbours, held in registers.
    int32_t xl[Planes] = {};
    auto put = [&](int p, int64_t i, int32_t pred) {
        const int32_t v = unzigzag(z[p][i], pred, code[p]);
        x[p][i] = v;
        xl[p] = v;
    };
    auto border = [&](int64_t i) {
        for (int p = 0; p < Planes; ++p)
            put(p, i, predict<Mode>(at_border<Mode>(x[p], xu[p], r[p], ru[p], i, w)));
    };
    // The first and last columns and the first row take the border rules.
    if (w > 0) border(0);
    if (s.first_row) {
        for (int64_t i = 1; i < w; ++i) border(i);
    } else {
        for (int64_t i = 1; i < w - 1; ++i)
            for (int p = 0; p < Planes; ++p)
                put(p, i, predict<Mode>(inside<Mode>(xl[p], xu[p], r[p], ru[p], i)));
        if (w > 1) border(w - 1);
    }
    return true;
}

template <int Planes>
bool decode_row_mode(row_state& s) {
    switch (s.mode) {
        case intra:
            return decode_row<Planes, intra>(s);
        case same:
            return decode_row<Planes, same>(s);
        case change:
            return decode_row<Planes, change>(s);
        case blend:
            return decode_row<Planes, blend>(s);
        default:
            return decode_row<Planes, smooth>(s);
    }
}

VESK_INLINE bool lossless_decode_row_body(row_state* s) {
    switch (s->planes) {
        case 1:
            return decode_row_mode<1>(*s);
        case 2:
            return decode_row_mode<2>(*s);
        case 3:
            return decode_row_mode<3>(*s);
        default:
            return decode_row_mode<4>(*s);
    }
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

// --- frames of one row -----------------------------------------------------------------
//
// A frame of one row has no rows above: every sample is of class 0, so each
// plane's class stream 0 holds the row in order, and every prediction takes
// the first-row rules (at_border without a row above). It is decoded pixel
// by pixel with no row buffers, the reference read straight from the
// previous frame's row: a row of millions of samples costs per sample what
// a short row does, and nothing beyond its registers.

// The planes of the pixel at column i of a row of interleaved samples.
template <class T>
VESK_INLINE void planes_at(const T* row, int chans, bool colour, int64_t i, int32_t* v) {
    const T* px = row + i * chans;
    if (colour) {
        const int32_t r = px[0], g = px[1], b = px[2];
        const int32_t co = r - b, t = b + half_floor(co), cg = g - t;
        v[0] = t + half_floor(cg);
        v[1] = co;
        v[2] = cg;
        if (chans == 4) v[3] = px[3];
    } else {
        for (int p = 0; p < chans; ++p) v[p] = px[p];
    }
}

template <class T>
class one_row_reference {
public:
    one_row_reference(const frame& f, const T* prev) : f_(f), prev_(prev) {}
    // R at column i of every plane: the previous frame's row moved by the
    // shift of i's block, or zeros where there is none.
    VESK_INLINE void at(int64_t i, int32_t* v) const {
        int s = 0;
        if (f_.map) {
            const uint8_t m = f_.map[i >> f_.block_log2];
            s = m == no_shift ? -1 : int(m);
        }
        if (f_.shifts == 0 || s < 0) {
            for (int p = 0; p < f_.chans; ++p) v[p] = 0;
            return;
        }
        // One row: every shift's row is row 0 of the previous frame.
        int64_t x = i + f_.dx[s];
        x = x < 0 ? 0 : x >= f_.w ? f_.w - 1 : x;
        planes_at(prev_, f_.chans, f_.colour, x, v);
    }

private:
    const frame& f_;
    const T* prev_;
};

template <class T, int Mode>
bool decode_one_row_mode(const frame& f, const uint8_t* const* streams, const uint64_t* counts,
                         const T* prev, T* out) {
    const int np = f.chans;
    const int64_t w = f.w;
    plane_code code[max_planes];
    const uint8_t *lo[max_planes], *hi[max_planes], *top[max_planes];
    int top_at[max_planes];
    for (int p = 0; p < np; ++p) {
        const int bits = plane_bits(f, p);
        top_at[p] = bits - 1;
        const uint64_t n = counts[p * classes];
        if (n < uint64_t(w)) return false;  // the row's samples are all of class 0
        code[p] = code_of(bits);
        lo[p] = streams[p * classes];
        hi[p] = bits >= 16 ? lo[p] + n : nullptr;
        top[p] = bits & 1 ? lo[p] + n * (bits >= 16 ? 2 : 1) : nullptr;
    }
    const one_row_reference<T> ref(f, prev);
    // R (in smooth mode G, its mean) at i - 1, i and i + 1.
    int32_t rl[max_planes] = {}, rc[max_planes] = {}, rr[max_planes] = {};
    int32_t x[max_planes] = {}, xl[max_planes] = {};
    if constexpr (Mode != intra) {
        ref.at(0, rc);
        if (w > 1) ref.at(1, rr);
        for (int p = 0; p < np; ++p) {
            rl[p] = rc[p];
            if (w == 1) rr[p] = rc[p];
        }
    }
    for (int64_t i = 0; i < w; ++i) {
        for (int p = 0; p < np; ++p) {
            uint32_t z = lo[p][i];
            if (hi[p]) z |= uint32_t(hi[p][i]) << 8;
            if (top[p]) z |= uint32_t((top[p][i >> 3] >> (i & 7)) & 1) << top_at[p];
            around a;
            if constexpr (Mode == smooth) {
                // G at i: the mean of R over i - 1, i, i + 1 of the one row,
                // taken three times (rows beyond the frame are the row).
                const int32_t g = sixteenth_floor(4 * (rl[p] + 2 * rc[p] + rr[p]) + 8);
                a.r = g;
                a.w = i > 0 ? xl[p] : g;
                a.n = a.ne = g;
            } else {
                if constexpr (Mode != intra) a.r = rc[p];
                const int32_t v = i > 0 ? xl[p] : 0;
                a.w = a.n = a.nw = v;
                if constexpr (Mode == change) {
                    const int32_t rv = i > 0 ? rl[p] : 0;
                    a.rw = a.rn = a.rnw = rv;
                }
            }
            x[p] = unzigzag(z, predict<Mode>(a), code[p]);
            xl[p] = x[p];
        }
        T* px = out + i * np;
        if (f.colour) {
            const uint32_t t =
                static_cast<uint32_t>(x[0]) - static_cast<uint32_t>(half_floor(x[2]));
            const uint32_t g = static_cast<uint32_t>(x[2]) + t;
            const uint32_t b = t - static_cast<uint32_t>(half_floor(x[1]));
            px[0] = static_cast<T>(b + static_cast<uint32_t>(x[1]));
            px[1] = static_cast<T>(g);
            px[2] = static_cast<T>(b);
            if (np == 4) px[3] = static_cast<T>(static_cast<uint32_t>(x[3]));
        } else {
            for (int p = 0; p < np; ++p) px[p] = static_cast<T>(static_cast<uint32_t>(x[p]));
        }
        if constexpr (Mode != intra) {
            for (int p = 0; p < np; ++p) rl[p] = rc[p], rc[p] = rr[p];
            if (i + 2 < w)
                ref.at(i + 2, rr);
            else
                for (int p = 0; p < np; ++p) rr[p] = rc[p];  // the last column repeats
        }
    }
    return true;
}

template <class T>
bool decode_one_row(const frame& f, const uint8_t* const* streams, const uint64_t* counts,
                    const void* prev, void* out) {
    const T* pv = static_cast<const T*>(prev);
    T* o = static_cast<T*>(out);
    switch (f.mode) {
        case intra:
            return decode_one_row_mode<T, intra>(f, streams, counts, pv, o);
        case same:
            return decode_one_row_mode<T, same>(f, streams, counts, pv, o);
        case change:
            return decode_one_row_mode<T, change>(f, streams, counts, pv, o);
        case blend:
            return decode_one_row_mode<T, blend>(f, streams, counts, pv, o);
        default:
            return decode_one_row_mode<T, smooth>(f, streams, counts, pv, o);
    }
}

// --- frames of few rows ----------------------------------------------------------------
//
// Rows of the whole width cost about 21 bytes per sample of a row (planes,
// residuals of three rows, classes), and from a reference some 30 more:
// more than a frame of few rows holds itself. Such a frame is decoded pixel
// by pixel through a window of four columns, taking what the rows above
// contribute back from the output: their samples turned into planes again,
// the reference and its smooth mean read straight from the previous frame.
// The residuals of the two rows above, which give the classes, are kept in
// two rows of 16 or 32 bits (row y's overwriting row y-2's as they are
// read) where those rows are no larger than the frame; otherwise they are
// coded again from the samples above by the same prediction rules.

// The neighbours a prediction at column i of a row of w takes: v holds
// every neighbour as inside the frame; up is false in the first row. The
// rules of at_border, on values rather than rows.
template <int Mode>
VESK_INLINE around bordered(const around& v, bool up, int64_t i, int64_t w) {
    if (up && i > 0 && i + 1 < w) return v;
    around a;
    if constexpr (Mode != intra) a.r = v.r;
    if constexpr (Mode == smooth) {
        a.w = i > 0 ? v.w : a.r;
        a.n = up ? v.n : a.r;
        a.ne = up && i + 1 < w ? v.ne : a.r;
    } else if (up && i > 0) {  // the last column
        return v;
    } else {
        const int32_t x = i > 0 ? v.w : up ? v.n : 0;
        a.w = a.n = a.nw = x;
        if constexpr (Mode == change) {
            const int32_t rx = i > 0 ? v.rw : up ? v.rn : 0;
            a.rw = a.rn = a.rnw = rx;
        }
    }
    return a;
}

// One column of the window while row y is decoded: x[k] the samples of row
// y-3+k, r[k] the reference of row y-3+k (rows and columns beyond the frame
// the nearest inside), g[k] its smooth mean in row y-2+k, z[k] the
// residuals of row y-2+k. Only the rows a path reads are filled.
template <int Planes>
struct column {
    int32_t x[3][Planes];
    int32_t r[5][Planes];
    int32_t g[3][Planes];
    uint32_t z[2][Planes];
};

// ZT: the type of the kept rows of residuals, or void where they are
// coded again.
template <class T, int Mode, int Planes, class ZT>
class few_rows {
public:
    few_rows(const frame& f, const uint8_t* const* streams, const uint64_t* counts, const T* prev,
             T* out)
        : f_(f), prev_(prev), out_(out) {
        for (int p = 0; p < Planes; ++p) {
            const int bits = plane_bits(f, p);
            code_[p] = code_of(bits);
            top_at_[p] = bits - 1;
            chroma_[p] = bits & 1;
            wide_[p] = bits >= 16;
            tshift_[p] = f.tshift[p];
            for (int c = 0; c < classes; ++c) {
                lo_[p][c] = streams[p * classes + c];
                count_[p][c] = counts[p * classes + c];
                pos_[p][c] = 0;
            }
        }
        if (f.map) bx_ = ((f.w - 1) >> f.block_log2) + 1;
        if constexpr (keep) zrows_.assign(2 * size_t(Planes) * size_t(f.w), 0);
    }

    bool run() {
        for (int64_t y = 0; y < f_.h; ++y)
            if (!row(y)) return false;
        return true;
    }

private:
    static constexpr bool keep = !std::is_void_v<ZT>;
    using zrow_t = std::conditional_t<keep, ZT, uint8_t>;
    using col = column<Planes>;
    // The rows of samples, of the reference and of its mean the window holds.
    static constexpr int x_from = keep ? 2 : 0;
    static constexpr int r_from = Mode == intra    ? 5
                                  : Mode == smooth ? (keep ? 2 : 0)
                                  : Mode == change ? (keep ? 2 : 0)
                                                   : (keep ? 3 : 1);
    static constexpr int r_to = Mode == smooth ? 5 : 4;
    static constexpr int g_from = keep ? 2 : 0;

    // Where row y-3+k of the reference comes from in the block of the
    // last column asked for: the previous frame's row and the shift across,
    // or zeros.
    struct source {
        int64_t block = -1, dx = 0;
        const T* row = nullptr;
    };

    // R at row y-3+k (moved into the frame), column j (inside it), of
    // every plane.
    VESK_INLINE void ref_at(int64_t y, int k, int64_t j, int32_t* v) {
        source& src = src_[k];
        const int64_t block = f_.map ? j >> f_.block_log2 : 0;
        if (src.block != block) {
            int64_t yy = y - 3 + k;
            yy = yy < 0 ? 0 : yy >= f_.h ? f_.h - 1 : yy;
            int s = 0;
            if (f_.map) {
                const uint8_t m = f_.map[(yy >> f_.block_log2) * bx_ + block];
                s = m == no_shift ? -1 : int(m);
            }
            src.block = block;
            src.row = nullptr;
            if (f_.shifts > 0 && s >= 0) {
                int64_t sy = yy + f_.dy[s];
                sy = sy < 0 ? 0 : sy >= f_.h ? f_.h - 1 : sy;
                src.row = prev_ + sy * f_.w * Planes;
                src.dx = f_.dx[s];
            }
        }
        if (!src.row) {
            for (int p = 0; p < Planes; ++p) v[p] = 0;
            return;
        }
        int64_t sx = j + src.dx;
        sx = sx < 0 ? 0 : sx >= f_.w ? f_.w - 1 : sx;
        planes_at(src.row, Planes, f_.colour, sx, v);
    }

    // The samples and the reference of column j (moved into the frame).
    // Rows above the frame are left out, but for the one a smooth mean of
    // the first row reads.
    VESK_INLINE void load(int64_t y, int64_t j, col& c) {
        const int64_t jj = j < 0 ? 0 : j >= f_.w ? f_.w - 1 : j;
        for (int k = x_from; k < 3; ++k) {
            const int64_t yy = y - 3 + k;
            if (yy >= 0) planes_at(out_ + yy * f_.w * Planes, Planes, f_.colour, jj, c.x[k]);
        }
        for (int k = r_from; k < r_to; ++k)
            if (y - 3 + k >= -1) ref_at(y, k, jj, c.r[k]);
    }

    // The smooth mean of column j, and where they are not kept the
    // residuals of the rows above, from columns j-1 to j+1 (a, c, b).
    VESK_INLINE void derive(int64_t y, int64_t j, const col& a, col& c, const col& b) const {
        if constexpr (Mode == smooth) {
            for (int k = g_from; k < 3; ++k) {
                if (y - 2 + k < 0) continue;
                for (int p = 0; p < Planes; ++p) {
                    const int32_t sum = a.r[k][p] + 2 * c.r[k][p] + b.r[k][p] +
                                        2 * (a.r[k + 1][p] + 2 * c.r[k + 1][p] + b.r[k + 1][p]) +
                                        a.r[k + 2][p] + 2 * c.r[k + 2][p] + b.r[k + 2][p];
                    c.g[k][p] = sixteenth_floor(sum + 8);
                }
            }
        }
        if constexpr (!keep) {
            for (int k = 1; k < 3; ++k) {  // rows y-2 and y-1
                const int64_t yy = y - 3 + k;
                if (yy < 0) continue;
                for (int p = 0; p < Planes; ++p) {
                    const int32_t pred = predict<Mode>(bordered<Mode>(
                        neighbours(a, c, b, k, p, a.x[k][p], yy > 0), yy > 0, j, f_.w));
                    c.z[k - 1][p] = zigzag(c.x[k][p], pred, code_[p]);
                }
            }
        }
    }

    // The neighbours of row y-3+k of plane p as inside the frame, its west
    // sample given.
    VESK_INLINE static around neighbours(const col& a, const col& c, const col& b, int k, int p,
                                         int32_t west, bool up) {
        around v;
        v.w = west;
        if (up) {
            v.n = c.x[k - 1][p];
            v.nw = a.x[k - 1][p];
            v.ne = b.x[k - 1][p];
        }
        if constexpr (Mode == smooth) {
            v.r = c.g[k - 1][p];
        } else if constexpr (Mode != intra) {
            v.r = c.r[k][p];
            if constexpr (Mode == change) {
                v.rw = a.r[k][p];
                v.rn = c.r[k - 1][p];
                v.rnw = a.r[k - 1][p];
            }
        }
        return v;
    }

    // The class of column i of row y from the residuals of row y-1 in
    // columns i-1 to i+1 (l, m, n) and of row y-2 in column i (uu, 0 in
    // the second row).
    VESK_INLINE uint8_t class_of(int64_t i, int p, uint32_t l, uint32_t m, uint32_t n,
                                 uint32_t uu) const {
        const int64_t w = f_.w;
        uint32_t s;
        if (w == 1)
            s = 3 * m + uu;
        else if (i == 0)
            s = 2 * m + n + uu;
        else if (i == w - 1)
            s = l + 2 * m + uu;
        else
            s = l + m + n + uu;
        return class_at(s, tshift_[p]);
    }

    bool row(int64_t y) {
        const int64_t w = f_.w;
        col win[4] = {};
        auto at = [&](int64_t j) -> col& { return win[(j + 1) & 3]; };
        for (source& src : src_) src = source();
        load(y, -1, at(-1));
        load(y, 0, at(0));
        load(y, 1, at(1));
        derive(y, 0, at(-1), at(0), at(1));
        // Kept residuals: zu holds row y-1; zc row y-2, overwritten by row y.
        zrow_t *zu = nullptr, *zc = nullptr;
        if constexpr (keep) {
            zu = zrows_.data() + size_t(y & 1) * Planes * size_t(w);
            zc = zrows_.data() + size_t((y + 1) & 1) * Planes * size_t(w);
        }
        int32_t xl[Planes] = {};
        auto step = [&](int64_t i) {
            if (i + 1 < w) {
                load(y, i + 2, at(i + 2));
                derive(y, i + 1, at(i), at(i + 1), at(i + 2));
            }
        };
        // The first and last columns and the first row take the border
        // rules, the columns between them the lean path.
        const int64_t inside_to = y > 0 ? w - 1 : 0;
        if (w > 0) {
            step(0);
            if (!pixel<false>(y, 0, at(-1), at(0), at(1), zu, zc, xl)) return false;
        }
        for (int64_t i = 1; i < inside_to; ++i) {
            step(i);
            if (!pixel<true>(y, i, at(i - 1), at(i), at(i + 1), zu, zc, xl)) return false;
        }
        for (int64_t i = inside_to > 1 ? inside_to : 1; i < w; ++i) {
            step(i);
            if (!pixel<false>(y, i, at(i - 1), at(i), at(i + 1), zu, zc, xl)) return false;
        }
        return true;
    }

    // The pixel at column i of row y, from columns i-1 to i+1 of the window
    // (a, c, b) and its left neighbours xl. Inside: not in the first row,
    // nor the first or last column.
    template <bool Inside>
    VESK_INLINE bool pixel(int64_t y, int64_t i, const col& a, const col& c, const col& b,
                           const zrow_t* zu, zrow_t* zc, int32_t* xl) {
        const int64_t w = f_.w;
        int32_t x[Planes];
        for (int p = 0; p < Planes; ++p) {
            int k = 0;
            if constexpr (Inside) {
                uint32_t s;
                if constexpr (keep) {
                    const zrow_t* u = zu + p * w;
                    s = uint32_t(u[i - 1]) + u[i] + u[i + 1] + (y > 1 ? zc[p * w + i] : 0);
                } else {
                    s = a.z[1][p] + c.z[1][p] + b.z[1][p] + (y > 1 ? c.z[0][p] : 0);
                }
                k = class_at(s, tshift_[p]);
            } else if (y == 0) {
                k = class_at(0, tshift_[p]);
            } else if constexpr (keep) {
                const zrow_t* u = zu + p * w;
                k = class_of(i, p, i > 0 ? u[i - 1] : 0, u[i], i + 1 < w ? u[i + 1] : 0,
                             y > 1 ? zc[p * w + i] : 0);
            } else {
                k = class_of(i, p, a.z[1][p], c.z[1][p], b.z[1][p], y > 1 ? c.z[0][p] : 0);
            }
            const uint64_t j = pos_[p][k], n = count_[p][k];
            if (j >= n) return false;
            pos_[p][k] = j + 1;
            const uint8_t* base = lo_[p][k];
            uint32_t z = base[j];
            if (wide_[p]) z |= uint32_t(base[n + j]) << 8;
            if (chroma_[p])
                z |= uint32_t((base[n * (wide_[p] ? 2 : 1) + (j >> 3)] >> (j & 7)) & 1)
                     << top_at_[p];
            if constexpr (keep) zc[p * w + i] = static_cast<zrow_t>(z);
            const around v = neighbours(a, c, b, 3, p, xl[p], y > 0);
            int32_t pred;
            if constexpr (Inside)
                pred = predict<Mode>(v);
            else
                pred = predict<Mode>(bordered<Mode>(v, y > 0, i, w));
            x[p] = unzigzag(z, pred, code_[p]);
            xl[p] = x[p];
        }
        put_pixel(x, out_ + (y * w + i) * Planes);
        return true;
    }

    VESK_INLINE void put_pixel(const int32_t* x, T* px) const {
        if (Planes >= 3 && f_.colour) {
            const uint32_t t =
                static_cast<uint32_t>(x[0]) - static_cast<uint32_t>(half_floor(x[2]));
            const uint32_t g = static_cast<uint32_t>(x[2]) + t;
            const uint32_t b = t - static_cast<uint32_t>(half_floor(x[1]));
            px[0] = static_cast<T>(b + static_cast<uint32_t>(x[1]));
            px[1] = static_cast<T>(g);
            px[2] = static_cast<T>(b);
            if constexpr (Planes == 4) px[3] = static_cast<T>(static_cast<uint32_t>(x[3]));
        } else {
            for (int p = 0; p < Planes; ++p) px[p] = static_cast<T>(static_cast<uint32_t>(x[p]));
        }
    }

    const frame& f_;
    const T* prev_;
    T* out_;
    int64_t bx_ = 0;
    source src_[5];
    plane_code code_[Planes];
    int top_at_[Planes], tshift_[Planes];
    bool chroma_[Planes], wide_[Planes];
    const uint8_t* lo_[Planes][classes];
    uint64_t count_[Planes][classes], pos_[Planes][classes];
    std::vector<zrow_t> zrows_;
};

template <class T, int Planes, class ZT>
bool few_rows_mode(const frame& f, const uint8_t* const* streams, const uint64_t* counts,
                   const void* prev, void* out) {
    const T* pv = static_cast<const T*>(prev);
    T* o = static_cast<T*>(out);
    switch (f.mode) {
        case intra:
            return few_rows<T, intra, Planes, ZT>(f, streams, counts, pv, o).run();
        case same:
            return few_rows<T, same, Planes, ZT>(f, streams, counts, pv, o).run();
        case change:
            return few_rows<T, change, Planes, ZT>(f, streams, counts, pv, o).run();
        case blend:
            return few_rows<T, blend, Planes, ZT>(f, streams, counts, pv, o).run();
        default:
            return few_rows<T, smooth, Planes, ZT>(f, streams, counts, pv, o).run();
    }
}

template <class T, class ZT>
bool few_rows_planes(const frame& f, const uint8_t* const* streams, const uint64_t* counts,
                     const void* prev, void* out) {
    switch (f.chans) {
        case 1:
            return few_rows_mode<T, 1, ZT>(f, streams, counts, prev, out);
        case 2:
            return few_rows_mode<T, 2, ZT>(f, streams, counts, prev, out);
        case 3:
            return few_rows_mode<T, 3, ZT>(f, streams, counts, prev, out);
        default:
            return few_rows_mode<T, 4, ZT>(f, streams, counts, prev, out);
    }
}

// A frame of few rows: its rows of residuals kept where two of them take
// no more than the frame (in 8, 16 or 32 bits, as wide as its planes'
// residuals), else coded again.
template <class T>
bool decode_few_rows(const frame& f, const uint8_t* const* streams, const uint64_t* counts,
                     const void* prev, void* out) {
    int bits = 0;
    for (int p = 0; p < f.chans; ++p) bits = std::max(bits, plane_bits(f, p));
    const int64_t z_bytes = bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
    if (2 * z_bytes > f.h * f.depth) return few_rows_planes<T, void>(f, streams, counts, prev, out);
    if constexpr (sizeof(T) == 1) {
        if (bits <= 8) return few_rows_planes<T, uint8_t>(f, streams, counts, prev, out);
        return few_rows_planes<T, uint16_t>(f, streams, counts, prev, out);
    } else {
        if (bits <= 16) return few_rows_planes<T, uint16_t>(f, streams, counts, prev, out);
        return few_rows_planes<T, uint32_t>(f, streams, counts, prev, out);
    }
}

// Whether the rows of the whole width would hold more than the frame: rows
// of planes (2), residuals (3) and classes (a byte) per sample; from a
// reference also its rows (4) and its source rows (one per shift), and a
// row of RGB per pixel.
bool rows_outweigh_frame(const frame& f) {
    const int64_t ref = f.mode != intra;
    const int64_t shifts = f.shifts > 1 ? f.shifts : 1;
    const int64_t per_column = f.chans * (21 + ref * (16 + 4 * shifts)) + ref * 12;
    return per_column > f.h * f.chans * f.depth;
}

}  // namespace

bool decode(const frame& f, const uint8_t* const* streams, const uint64_t* counts, const void* prev,
            void* out, const kernel_table* table) {
    if (f.h == 1)
        return f.depth == 1 ? decode_one_row<uint8_t>(f, streams, counts, prev, out)
                            : decode_one_row<uint16_t>(f, streams, counts, prev, out);
    if (rows_outweigh_frame(f))
        return f.depth == 1 ? decode_few_rows<uint8_t>(f, streams, counts, prev, out)
                            : decode_few_rows<uint16_t>(f, streams, counts, prev, out);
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

using lossless::lossless_decode_row_body;
using lossless::lossless_from_planes_body;

// The decoder's row vectorises only in its classes (1080p x 3 on an AMD
// EPYC with AVX-512, base / AVX2 / AVX-512: from planes 2.5 / 0.6 / 0.25
// ms, the whole decoder 25.2 / 23.5 / 23.3), so it stops at AVX2.
VESK_VARIANTS(lossless_from_planes)
#if VESK_X86
VESK_VARIANT(lossless_decode_row, base)
VESK_VARIANT(lossless_decode_row, avx2)
#else
VESK_VARIANT(lossless_decode_row, base)
#endif

}  // namespace vesk
