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

}  // namespace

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
