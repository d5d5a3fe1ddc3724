// The lossless decoder (lossless.hpp): one pass over a frame, row by row,
// each sample rebuilt by the shared prediction rules (lossless_predict.hpp)
// from its decoded neighbours and the reference, then the planes turned
// back into interleaved samples.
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

}  // namespace

bool decode(const frame& f, const uint8_t* const* streams, const uint64_t* counts, const void* prev,
            void* out, const kernel_table* table) {
    if (f.h == 1)
        return f.depth == 1 ? decode_one_row<uint8_t>(f, streams, counts, prev, out)
                            : decode_one_row<uint16_t>(f, streams, counts, prev, out);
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
