/*
 * Codes frames of 8-bit or 16-bit interleaved samples without loss, in vertical tiles of up to
 * tile_width columns, with a separate byte stream for each plane of a tile. In the adaptive path a
 * row is split into planes, look predicts a sample and finds its context from samples already
 * coded, a coder takes the mapped error, and update adjusts that context. The decoder repeats the
 * same look and update on the samples it rebuilds, so any change to the model must reach both
 * sides. The fast path instead takes its buckets from the mapped errors of the row above and codes
 * them with two alternating rANS states. Lengths, tables and final coder states are checked on
 * decoding, and a failed check makes decode return false.
 */
#include "lossless_v2.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "entropy.hpp"

#define VESK_V2_INLINE inline __attribute__((always_inline))

namespace vesk::lossless_v2 {

namespace {

using entropy::bit_reader;
using entropy::bit_writer;

// When a context has seen this many errors, update halves its sums, so that recent errors weigh
// more than old ones.
constexpr int reset = 64;
// The range of the bias correction C; update stops stepping it at these ends.
constexpr int min_c = -128, max_c = 127;
// Larger values of k share the last bucket, so bucket_of yields 0 to 15, which fits the 16-bit
// mask of used buckets.
constexpr int max_bucket_k = 14;
constexpr int pad = 2;  // columns left of a row buffer

// v >> n rounding toward minus infinity, through unsigned arithmetic.
VESK_V2_INLINE int32_t asr(int32_t v, int n) {
    // A negative value is inverted, shifted with zeros coming in, and inverted back: -5 by 1
    // becomes 4, then 2, then -3.
    const uint32_t u = static_cast<uint32_t>(v);
    return static_cast<int32_t>(v < 0 ? ~(~u >> n) : u >> n);
}

VESK_V2_INLINE int32_t iabs(int32_t v) { return v < 0 ? -v : v; }

// The gradient a + b - c, held between a and b. For a = 10 and b = 20, c = 14 gives 16, c = 5
// gives 20 and c = 25 gives 10.
VESK_V2_INLINE int32_t med(int32_t a, int32_t b, int32_t c) {
    const int32_t mx = a > b ? a : b, mn = a < b ? a : b;
    const int32_t g = a + b - c;
    const int32_t lo = g > mn ? g : mn;
    return lo < mx ? lo : mx;
}

// The quantised gradient of g >> s (clamped to [-32, 31]) at index + 32,
// times 81, 9 and 1.
struct gradient_table {
    // A level is -4 to 4, so the weights 81, 9 and 1 give each triple of levels its own sum
    // between -364 and 364. Folded by sign in look, contexts are 0 to 364, and the arrays of
    // plane_model must cover them.
    int16_t q[3][64];
    constexpr gradient_table() : q() {
        for (int i = 0; i < 64; ++i) {
            // For example g = 8 passes the tests at 0, 3 and 7 and gets level 3, while g = -3 gets
            // level -2.
            const int g = i - 32;
            const int v = (g > 0) - (g < 0) + (g >= 3) + (g >= 7) + (g >= 21) - (g <= -3) -
                          (g <= -7) - (g <= -21);
            q[0][i] = int16_t(81 * v);
            q[1][i] = int16_t(9 * v);
            q[2][i] = int16_t(v);
        }
    }
};
constexpr gradient_table grad;

// Clamping loses nothing, since the outermost levels begin at 21 and -21. A gradient of -100 with
// s = 0 lands on index 0.
VESK_V2_INLINE int32_t grad_index(int32_t g, int s) {
    const int32_t v = asr(g, s);
    return (v < -32 ? -32 : (v > 31 ? 31 : v)) + 32;
}

// The builtin is undefined for 0, hence the test.
VESK_V2_INLINE int bit_length(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

// The statistics of one plane's contexts, and its constants.
struct plane_model {
    // Per context: A sums the sizes of the errors, B their signed values, C is the correction
    // added to the prediction, and N counts the errors. look reads them and update changes them.
    int32_t A[contexts], B[contexts], C[contexts], N[contexts];
    int32_t shift;
    int32_t bits, lo, hi;
    uint32_t mask, half;
    // limit is the unary length that marks an escape, and qbpp is the number of bits that follow
    // it.
    int32_t limit, qbpp;  // Golomb-Rice

    // Called for each plane at the start of a tile on both sides, so a tile's statistics do not
    // depend on the tiles before it.
    void start(int32_t b, int32_t low, int32_t s) {
        bits = b;
        lo = low;
        mask = (b >= 32 ? 0u : (1u << b)) - 1u;
        half = 1u << (b - 1);
        hi = lo + int32_t(mask);
        shift = s;
        qbpp = b;
        // For b = 8 this is 2 * 16 - 8 - 1 = 23, and for b = 9 it is 26. golomb_out and golomb_in
        // both rely on it, so it is part of the format.
        limit = 2 * (b + std::max(8, b)) - qbpp - 1;
        // The first guess of an error's size grows with the threshold shift: s = 0 gives 4 and s =
        // 2 gives 16. With N = 1, a fresh context at s = 0 starts with k = 2.
        const int32_t a0 = std::max(2, ((256 << s) + 32) >> 6);
        std::fill(A, A + contexts, a0);
        std::fill(B, B + contexts, 0);
        std::fill(C, C + contexts, 0);
        std::fill(N, N + contexts, 1);
    }
};

// What the model says about the sample at column i before it is coded.
struct site {
    // sign is -1 where the context was mirrored, and the error is then negated before it is coded.
    // k is the Golomb-Rice parameter, which also picks the token bucket.
    int32_t ctx, sign, pred, k;
    bool special;  // the k = 0 mapping with a negative bias
};

template <int Pred, bool Bias>
VESK_V2_INLINE site look(const plane_model& m, const int32_t* cur, const int32_t* up,
                         const int32_t* up2, int64_t i) {
    // West, north, north-west and north-east. borders must have run for this row, since column 0
    // reads index -1 and the last column reads up[w].
    const int32_t a = cur[i - 1], b = up[i], c = up[i - 1], d = up[i + 1];
    const int sh = m.shift;
    // Three gradients along the neighbours, each reduced to a level and packed into one signed
    // number.
    const int32_t q = grad.q[0][grad_index(d - b, sh)] + grad.q[1][grad_index(b - c, sh)] +
                      grad.q[2][grad_index(c - a, sh)];
    site s;
    // A context and its mirror image share statistics: q = -95 uses context 95 with sign -1. This
    // halves the contexts and doubles what each one learns from.
    s.sign = q < 0 ? -1 : 1;
    s.ctx = q < 0 ? -q : q;
    int32_t p;
    if constexpr (Pred == median) {
        p = med(a, b, c);
    } else {
        // Column 0 reads cur[-2] here, which is why rows keep two columns on the left; up2[i + 1]
        // needs the border on the right.
        const int32_t aa = cur[i - 2], bb = up2[i], bd = up2[i + 1];
        // dh measures change along the rows and dv change down the columns. When dv is much larger
        // the west sample is the better guess, and when dh is much larger the north one.
        const int32_t dh = iabs(a - aa) + iabs(b - c) + iabs(b - d);
        const int32_t dv = iabs(a - c) + iabs(b - bb) + iabs(d - bd);
        const int32_t s80 = 80 << m.shift, s32 = 32 << m.shift, s8 = 8 << m.shift;
        if (dv - dh > s80) {
            p = a;
        } else if (dh - dv > s80) {
            p = b;
        } else {
            // The mean of west and north plus a quarter of the slope above, then drawn towards the
            // better direction. With a = 10, b = 20, c = 12, d = 24 it is 15 + 3 = 18; at shift 0
            // a dv - dh of 40 makes it 14, and one of 20 makes it 16.
            int32_t t = asr(a + b, 1) + asr(d - c, 2);
            if (dv - dh > s32)
                t = asr(t + a, 1);
            else if (dv - dh > s8)
                t = asr(3 * t + a, 2);
            else if (dh - dv > s32)
                t = asr(t + b, 1);
            else if (dh - dv > s8)
                t = asr(3 * t + b, 2);
            p = t;
        }
    }
    // C was learnt from errors already multiplied by the sign, so it is turned back before it is
    // added.
    if constexpr (Bias) p += s.sign * m.C[s.ctx];
    // The correction or the slope can push the prediction outside the plane's range; clamping
    // keeps it a value the sample could have.
    s.pred = p < m.lo ? m.lo : (p > m.hi ? m.hi : p);
    const int32_t A = m.A[s.ctx], N = m.N[s.ctx];
    // The least k with N << k >= A: from the bit lengths, then one more
    // when still short.
    const int32_t k0 = std::max(0, bit_length(uint32_t(A)) - bit_length(uint32_t(N)));
    // A = 20 and N = 3 have lengths 5 and 2, so k0 = 3, and 3 << 3 = 24 is enough. A = 31 and N =
    // 4 start at 2, where 16 is short, and end at 3.
    s.k = k0 + int32_t((N << k0) < A);
    // When errors lean below zero and k is 0, map_error gives the shortest code to -1 instead of
    // 0.
    s.special = s.k == 0 && 2 * m.B[s.ctx] <= -N;
    return s;
}

// Must run after the sample is coded and with the same e on both sides, or the next use of this
// context would differ between encoder and decoder.
template <bool Bias>
VESK_V2_INLINE void update(plane_model& m, int32_t ctx, int32_t e) {
    int32_t B = m.B[ctx] + e, N = m.N[ctx];
    m.A[ctx] += iabs(e);
    // The halving comes after the new error is added and before it is counted, so N goes from 64
    // to 32 and then to 33.
    if (N == reset) {
        m.A[ctx] >>= 1;
        B = asr(B, 1);
        N >>= 1;
    }
    ++N;
    if constexpr (Bias) {
        int32_t C = m.C[ctx];
        // Keeps B in the range -N + 1 to 0 and moves C by at most one step per error. With N = 10,
        // B = -12 becomes -2 and C drops by one; B = -25 would still be -15, so it is set to -9.
        if (B <= -N) {
            B += N;
            if (C > min_c) --C;
            if (B <= -N) B = -N + 1;
        } else if (B > 0) {
            // The mirror case: with N = 10, B = 3 becomes -7 and C rises by one, while B = 15
            // leaves 5 and is cut to 0.
            B -= N;
            if (C < max_c) ++C;
            if (B > 0) B = 0;
        }
        m.C[ctx] = C;
    }
    // B is stored without Bias as well, because look tests it for the special mapping.
    m.B[ctx] = B;
    m.N[ctx] = N;
}

// Interleaves the signs so that small errors get small numbers: 0, -1, 1, -2 become 0, 1, 2, 3. In
// the special case -1, 0, -2, 1 take those places.
VESK_V2_INLINE uint32_t map_error(int32_t e, bool special) {
    if (special) return e >= 0 ? 2 * uint32_t(e) + 1 : 2 * uint32_t(-e) - 2;
    return e >= 0 ? 2 * uint32_t(e) : 2 * uint32_t(-e) - 1;
}

// The exact inverse of map_error. The flag comes from look, not from the stream, so both sides
// must hold the same statistics.
VESK_V2_INLINE int32_t unmap_error(uint32_t m, bool special) {
    if (special) return (m & 1) ? int32_t(m >> 1) : -int32_t(m >> 1) - 1;
    return (m & 1) ? -int32_t(m >> 1) - 1 : int32_t(m >> 1);
}

// Context 0, where the three gradients are all at level 0, has a bucket to itself; the rest are
// grouped by k alone.
VESK_V2_INLINE int bucket_of(const site& s) {
    return s.ctx == 0 ? 0 : 1 + (s.k < max_bucket_k ? s.k : max_bucket_k);
}

// The token of m and its extra bits' count.
VESK_V2_INLINE int token_of(uint32_t m, int& extra) {
    if (m < 16) {
        extra = 0;
        return int(m);
    }
    // Larger values share a token per bit length: m = 100 has 7 bits, so it takes token 18 and 6
    // extra bits.
    const int n = bit_length(m);
    extra = n - 1;
    return 16 + n - 5;
}

VESK_V2_INLINE uint32_t from_token(int t, bit_reader& bits) {
    if (t < 16) return uint32_t(t);
    // The leading one is implied by the token. Token 18 means 7 bits, so 64 is combined with the 6
    // bits read, and 36 gives back 100.
    const int n = t - 16 + 5;
    return (1u << (n - 1)) | bits.get(n - 1);
}

// --- the coders: put(plane, site, m) when encoding, get(plane, site) when decoding -------

struct golomb_out {
    bit_writer bits;
    explicit golomb_out(std::vector<uint8_t>& out) : bits(out) {}
    VESK_V2_INLINE void put(const plane_model& m, const site& s, uint32_t v) {
        // The quotient goes out in unary and the low k bits follow: v = 13 with k = 2 is a
        // quotient of 3 and a remainder of 1.
        const uint32_t q = v >> s.k;
        const uint32_t lim = uint32_t(m.limit);
        if (q < lim) {
            bits.put_unary(q);
            bits.put(v, s.k);
        } else {
            // A quotient that reaches the limit is replaced by the limit itself as an escape,
            // followed by the whole value less one. v is at least lim here, so v - 1 does not
            // wrap.
            bits.put_unary(lim);
            bits.put(v - 1, m.qbpp);
        }
    }
    void finish() { bits.flush(); }
};

struct golomb_in {
    bit_reader bits;
    golomb_in(const uint8_t* p, size_t n) : bits(p, n) {}
    bool bad = false;
    VESK_V2_INLINE uint32_t get(const plane_model& m, const site& s) {
        const uint32_t lim = uint32_t(m.limit);
        const uint32_t q = bits.get_unary(lim);
        if (q < lim) return (q << s.k) | bits.get(s.k);
        // A run longer than the limit cannot come from golomb_out. It is only remembered here, and
        // sound reports it once the tile is done, so the sample loop needs no exit.
        bad |= q > lim;
        return (bits.get(m.qbpp) + 1) & m.mask;
    }
    bool sound() const { return !bad && !bits.past_end(); }
};

// Tokens recorded in coding order, for the coders that write last first.
struct recorded {
    std::vector<uint8_t> ctx;  // the bucket
    std::vector<uint8_t> tok;
};

// Tokens are kept until the plane is complete, since rANS codes them backwards and static tables
// need their counts first. Extra bits need neither, so they are written at once, in coding order.
struct token_out {
    std::vector<uint8_t> extra_bytes;
    bit_writer extra;
    recorded rec;
    // The writer is bound to this object's own extra_bytes, so a token_out has to stay where it
    // was made. extra_bytes is declared first and therefore exists before the writer is.
    token_out() : extra(extra_bytes) {}
    VESK_V2_INLINE void put(const plane_model&, const site& s, uint32_t v) {
        int n;
        const int t = token_of(v, n);
        extra.put(v, n);
        rec.ctx.push_back(static_cast<uint8_t>(bucket_of(s)));
        rec.tok.push_back(static_cast<uint8_t>(t));
    }
};

// A plane's static tables from its recorded tokens: put writes the mask of
// the buckets used and each used bucket's table, and keeps every used
// bucket's frequencies and starts for the encoder.
struct static_tables {
    uint16_t freq[buckets][tokens] = {}, start[buckets][tokens] = {};
    void put(const recorded& rec, std::vector<uint8_t>& out) {
        uint32_t counts[buckets][tokens] = {};
        for (size_t i = 0; i < rec.tok.size(); ++i) ++counts[rec.ctx[i]][rec.tok[i]];
        // One bit per bucket, written as two bytes with the low one first.
        uint32_t used = 0;
        for (int b = 0; b < buckets; ++b)
            for (int k = 0; k < tokens; ++k)
                if (counts[b][k]) used |= 1u << b;
        out.push_back(static_cast<uint8_t>(used));
        out.push_back(static_cast<uint8_t>(used >> 8));
        for (int b = 0; b < buckets; ++b) {
            // A bucket without tokens gets no table, so normalise is not called with counts that
            // are all zero.
            if (!(used >> b & 1)) continue;
            entropy::normalise(counts[b], tokens, freq[b]);
            entropy::put_table(freq[b], tokens, out);
            uint16_t s0 = 0;
            for (int k = 0; k < tokens; ++k)
                start[b][k] = s0, s0 = static_cast<uint16_t>(s0 + freq[b][k]);
        }
    }
};

// Adaptive token frequencies of one bucket, rebuilt now and then.
struct adaptive_table {
    // The counts follow each token, but freq and start change only at a rebuild. Encoder and
    // decoder call saw after each token, which keeps their tables equal.
    uint32_t count[tokens];
    uint16_t freq[tokens];
    uint16_t start[tokens + 1];
    uint32_t seen, next;
    void init() {
        // Starting from ones, no token has a zero count before it is first seen.
        std::fill(count, count + tokens, 1u);
        seen = 0;
        next = 16;
        rebuild();
    }
    void rebuild() {
        entropy::normalise(count, tokens, freq);
        uint16_t s = 0;
        for (int i = 0; i < tokens; ++i) start[i] = s, s = static_cast<uint16_t>(s + freq[i]);
        start[tokens] = s;
    }
    VESK_V2_INLINE void saw(int t) {
        count[t] += 24;
        // Halving rounds up, so a count of 1 stays 1 and does not fall to zero.
        if (count[t] > 65536)
            for (auto& c : count) c = (c + 1) >> 1;
        if (++seen == next) {
            rebuild();
            // Rebuilds come after 16, 32, 64, 128, 256, 512, 1024 and 1536 tokens, then every 512:
            // often while the counts are young, seldom later.
            next = seen + std::min<uint32_t>(seen, 512);
        }
    }
    // A binary search for the last token whose start is not above slot. A token of zero frequency
    // shares its start with the next one, so the search moves past it.
    VESK_V2_INLINE int find(uint32_t slot) const {
        int t = 0;
        for (int step = 16; step; step >>= 1)
            if (start[t + step] <= slot) t += step;
        return t;
    }
};

// --- rows ------------------------------------------------------------------------------

// Three rows per plane with their borders, rotated as rows go by.
struct rows {
    std::vector<int32_t> buf;
    int64_t stride = 0;
    int32_t* cur[max_planes] = {};
    int32_t* up[max_planes] = {};
    int32_t* up2[max_planes] = {};
    void start(int planes, int64_t w) {
        // Two columns on the left and one on the right. The buffer is cleared, so the first row of
        // a tile is predicted from zeros.
        stride = w + pad + 1;
        buf.assign(size_t(3 * planes) * size_t(stride), 0);
        for (int p = 0; p < planes; ++p) {
            up2[p] = buf.data() + (3 * p) * stride + pad;
            up[p] = up2[p] + stride;
            cur[p] = up[p] + stride;
        }
    }
    // Borders of the row about to be coded.
    VESK_V2_INLINE void borders(int p, int64_t w) {
        // Runs once per plane and row before look or med_at. In column 0 west and north-west take
        // the north sample, and beyond the last column the rows above repeat their last sample. It
        // writes only outside columns 0 to w - 1, so cur may be filled before or after it.
        int32_t *c = cur[p], *u = up[p], *u2 = up2[p];
        c[-1] = c[-2] = u[0];
        u[-1] = u[0];
        u[w] = u[w - 1];
        u2[w] = u2[w - 1];
    }
    void next(int planes) {
        for (int p = 0; p < planes; ++p) {
            // Only pointers move: the oldest row becomes the buffer for the next one, and its
            // samples are overwritten there.
            int32_t* t = up2[p];
            up2[p] = up[p];
            up[p] = cur[p];
            cur[p] = t;
        }
    }
};

// A colour difference needs one bit more than a sample: 9 bits for 8-bit input, with values from
// -256 to 255.
int plane_bits(const frame& f, int p) { return 8 * f.depth + (f.colour && (p == 1 || p == 2)); }
int32_t plane_lo(const frame& f, int p) {
    return f.colour && (p == 1 || p == 2) ? -(int32_t(1) << (8 * f.depth)) : 0;
}

template <class T>
void to_planes(const T* src, const frame& f, int64_t x0, int64_t n, int32_t* const* dst) {
    const int c = f.chans;
    const T* s = src + x0 * c;
    if (f.colour) {
        for (int64_t i = 0; i < n; ++i) {
            const int32_t r = s[c * i], g = s[c * i + 1], b = s[c * i + 2];
            // A reversible transform: r = 200, g = 100, b = 50 give co = 150, t = 125, cg = -25
            // and y = 112. The bits dropped by asr are not lost, as from_planes computes the same
            // halves again.
            const int32_t co = r - b, t = b + asr(co, 1), cg = g - t, y = t + asr(cg, 1);
            dst[0][i] = y;
            dst[1][i] = co;
            dst[2][i] = cg;
        }
        if (c == 4)
            for (int64_t i = 0; i < n; ++i) dst[3][i] = s[4 * i + 3];
    } else {
        for (int p = 0; p < c; ++p)
            for (int64_t i = 0; i < n; ++i) dst[p][i] = s[c * i + p];
    }
}

template <class T>
void from_planes(int32_t* const* src, const frame& f, int64_t x0, int64_t n, T* dst) {
    const int c = f.chans;
    T* d = dst + x0 * c;
    if (f.colour) {
        for (int64_t i = 0; i < n; ++i) {
            const uint32_t y = uint32_t(src[0][i]), co = uint32_t(src[1][i]),
                           cg = uint32_t(src[2][i]);
            // Undoes the steps of to_planes in reverse order. From y = 112, co = 150 and cg = -25
            // come t = 125, g = 100, b = 50 and r = 200.
            const uint32_t t = y - uint32_t(asr(int32_t(cg), 1));
            const uint32_t g = cg + t;
            const uint32_t b = t - uint32_t(asr(int32_t(co), 1));
            const uint32_t r = b + co;
            d[c * i] = static_cast<T>(r);
            d[c * i + 1] = static_cast<T>(g);
            d[c * i + 2] = static_cast<T>(b);
        }
        if (c == 4)
            for (int64_t i = 0; i < n; ++i) d[4 * i + 3] = static_cast<T>(src[3][i]);
    } else {
        for (int p = 0; p < c; ++p)
            for (int64_t i = 0; i < n; ++i) d[c * i + p] = static_cast<T>(src[p][i]);
    }
}

// Low byte first, over four bytes that must already be in out.
void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// --- encoding --------------------------------------------------------------------------

struct tile_state {
    // One instance serves all the tiles of a frame; the start calls at the head of a tile reset
    // what that tile uses.
    plane_model model[max_planes];
    rows r;
};

// Codes the tile's samples through out[p].put, row by row, pixel by pixel
// and plane by plane within a pixel (each plane its own chain).
template <int Planes, int Pred, bool Bias, class Out>
void model_tile(const frame& f, const void* samples, int64_t x0, int64_t tw, const int* shift,
                tile_state& st, Out* out) {
    for (int p = 0; p < Planes; ++p) st.model[p].start(plane_bits(f, p), plane_lo(f, p), shift[p]);
    st.r.start(Planes, tw);
    const int64_t row_samples = f.w * f.chans;
    for (int64_t y = 0; y < f.h; ++y) {
        if (f.depth == 1)
            to_planes(static_cast<const uint8_t*>(samples) + y * row_samples, f, x0, tw, st.r.cur);
        else
            to_planes(static_cast<const uint16_t*>(samples) + y * row_samples, f, x0, tw, st.r.cur);
        for (int p = 0; p < Planes; ++p) st.r.borders(p, tw);
        for (int64_t i = 0; i < tw; ++i)
            for (int p = 0; p < Planes; ++p) {
                plane_model& m = st.model[p];
                const int32_t *cur = st.r.cur[p], *up = st.r.up[p], *up2 = st.r.up2[p];
                // cur already holds the whole row here, but look reads only columns left of i,
                // which the decoder has by then.
                const site s = look<Pred, Bias>(m, cur, up, up2, i);
                const uint32_t d = (uint32_t(cur[i]) - uint32_t(s.pred)) * uint32_t(s.sign);
                // Wraps the error into -half to half - 1, since the sample is only needed modulo
                // 2^bits. For 8 bits with sign 1, a prediction of 250 and a sample of 3 differ by
                // -247, which becomes 9.
                const uint32_t u = (d + m.half) & m.mask;
                const int32_t e = int32_t(u) - int32_t(m.half);
                // The value is coded with the site as it was before update, because that is all
                // the decoder knows when it reads it.
                out[p].put(m, s, map_error(e, s.special));
                update<Bias>(m, s.ctx, e);
            }
        st.r.next(Planes);
    }
}

// Calls F with the template arguments of the frame's planes and options.
template <template <int, int, bool> class F, class... Args>
auto dispatch(int planes, int pred, bool bias, Args&&... args) {
#define VESK_V2_CASE(P)                                        \
    case P:                                                    \
        if (pred == gradient)                                  \
            return bias ? F<P, gradient, true>::run(args...)   \
                        : F<P, gradient, false>::run(args...); \
        return bias ? F<P, median, true>::run(args...) : F<P, median, false>::run(args...);
    // A plane count other than 1, 2 or 3 takes the code for 4, so the caller must pass 1 to 4.
    // Each case fixes the planes, predictor and bias at compile time, which takes those tests out
    // of the sample loop.
    switch (planes) {
        VESK_V2_CASE(1)
        VESK_V2_CASE(2)
        VESK_V2_CASE(3)
        default:
            VESK_V2_CASE(4)
    }
#undef VESK_V2_CASE
}

// dispatch takes a class template, so the function is wrapped in one. The outer class carries the
// coder type, and the inner one the arguments that dispatch selects.
template <class Out>
struct model_run {
    template <int Planes, int Pred, bool Bias>
    struct with {
        static int run(const frame& f, const void* samples, int64_t x0, int64_t tw,
                       const int* shift, tile_state& st, Out* out) {
            model_tile<Planes, Pred, Bias>(f, samples, x0, tw, shift, st, out);
            return 0;
        }
    };
};

// Call it right after the last byte of the part that reserve_len opened at the same position; the
// four bytes of the count itself are not included.
void put_len(std::vector<uint8_t>& out, size_t at) {
    put32(out, at, uint32_t(out.size() - at - 4));
}

size_t reserve_len(std::vector<uint8_t>& out) {
    const size_t at = out.size();
    out.resize(at + 4);
    return at;
}

// The tile: for each plane a 32-bit byte count and the plane's bytes.
void encode_tile(const frame& f, const void* samples, int64_t x0, int64_t tw, const int* shift,
                 const options& o, tile_state& st, std::vector<uint8_t>& out) {
    const int np = f.chans;
    if (o.coder == golomb) {
        std::vector<uint8_t> bytes[max_planes];
        std::vector<golomb_out> g;
        // The writers are passed on as an array, and reserving first keeps them from being moved
        // while it fills.
        g.reserve(size_t(np));
        for (int p = 0; p < np; ++p) g.emplace_back(bytes[p]);
        dispatch<model_run<golomb_out>::template with>(np, o.predictor, o.bias, f, samples, x0, tw,
                                                       shift, st, g.data());
        for (int p = 0; p < np; ++p) {
            // Bits still held by the writer must be flushed before the bytes are copied and
            // measured.
            g[size_t(p)].finish();
            const size_t at = reserve_len(out);
            out.insert(out.end(), bytes[p].begin(), bytes[p].end());
            put_len(out, at);
        }
        return;
    }
    // Made in place: each writes into its own member.
    std::vector<token_out> t(static_cast<size_t>(np));
    dispatch<model_run<token_out>::template with>(np, o.predictor, o.bias, f, samples, x0, tw,
                                                  shift, st, t.data());
    for (int p = 0; p < np; ++p) {
        token_out& tp = t[size_t(p)];
        tp.extra.flush();
        const size_t n = tp.rec.tok.size();
        const size_t plane_at = reserve_len(out);
        std::vector<uint8_t> coded;
        if (o.coder == rans) {
            static_tables tb;
            // The tables go in front of the count of coded bytes, where the decoder reads them
            // before split_part.
            tb.put(tp.rec, out);
            entropy::rans_encoder enc;
            // rANS gives symbols back in the reverse order of coding, so starting from the last
            // token lets the decoder read from the first.
            for (size_t i = n; i-- > 0;) {
                const int b = tp.rec.ctx[i], k = tp.rec.tok[i];
                enc.put(tb.start[b][k], tb.freq[b][k]);
            }
            enc.finish(coded);
        } else if (o.coder == rans_adaptive) {
            std::vector<adaptive_table> tabs(buckets);
            for (auto& a : tabs) a.init();
            // The tables must grow from the first token on, as in the decoder, but the coder runs
            // from the last. A forward pass therefore notes the start and frequency valid for each
            // token before saw changes them, and the backward pass uses the notes.
            std::vector<uint32_t> sf(n);  // start << 16 | freq, in coding order
            for (size_t i = 0; i < n; ++i) {
                adaptive_table& a = tabs[tp.rec.ctx[i]];
                const int k = tp.rec.tok[i];
                sf[i] = uint32_t(a.start[k]) << 16 | a.freq[k];
                a.saw(k);
            }
            entropy::rans_encoder enc;
            for (size_t i = n; i-- > 0;) enc.put(sf[i] >> 16, sf[i] & 0xFFFF);
            enc.finish(coded);
        } else {
            std::vector<uint16_t> probs(size_t(buckets) * tokens, entropy::prob_one / 2);
            entropy::range_encoder enc(coded);
            for (size_t i = 0; i < n; ++i) {
                // Each bucket has its own set of probabilities, indexed by the node of a binary
                // tree five levels deep.
                uint16_t* pr = &probs[size_t(tp.rec.ctx[i]) * tokens];
                const int k = tp.rec.tok[i];
                int node = 1;
                // The token goes out from its highest bit down, and node records the bits so far
                // behind a leading one. Token 18 visits nodes 1, 3, 6, 12 and 25.
                for (int j = 4; j >= 0; --j) {
                    const int bit = k >> j & 1;
                    enc.put(pr[node], bit);
                    node = 2 * node + bit;
                }
            }
            enc.finish();
        }
        const size_t at = reserve_len(out);
        out.insert(out.end(), coded.begin(), coded.end());
        put_len(out, at);
        // The extra bits have no count of their own; they are whatever the plane's count leaves
        // after the coded bytes.
        out.insert(out.end(), tp.extra_bytes.begin(), tp.extra_bytes.end());
        put_len(out, plane_at);
    }
}

// --- decoding --------------------------------------------------------------------------

template <int Planes, int Pred, bool Bias, class In>
void decode_tile(const frame& f, int64_t x0, int64_t tw, const int* shift, tile_state& st, In* in,
                 void* out) {
    for (int p = 0; p < Planes; ++p) st.model[p].start(plane_bits(f, p), plane_lo(f, p), shift[p]);
    st.r.start(Planes, tw);
    const int64_t row_samples = f.w * f.chans;
    for (int64_t y = 0; y < f.h; ++y) {
        for (int p = 0; p < Planes; ++p) st.r.borders(p, tw);
        for (int64_t i = 0; i < tw; ++i)
            for (int p = 0; p < Planes; ++p) {
                plane_model& m = st.model[p];
                // The three rows are separate parts of one buffer, so writes to cur do not touch
                // the other two, as __restrict promises.
                int32_t* __restrict cur = st.r.cur[p];
                const int32_t* __restrict up = st.r.up[p];
                const int32_t* __restrict up2 = st.r.up2[p];
                const site s = look<Pred, Bias>(m, cur, up, up2, i);
                const int32_t e = unmap_error(in[p].get(m, s), s.special);
                const uint32_t v = uint32_t(s.pred) + uint32_t(e) * uint32_t(s.sign);
                // Brings the sum back into the plane's range: prediction 250 and error 9 give 259,
                // which wraps to 3 for 8 bits.
                cur[i] = int32_t((v - uint32_t(m.lo)) & m.mask) + m.lo;
                // An error written by model_tile passes through unchanged. A value from a damaged
                // stream may lie outside the range, and folding it keeps the sums in the model
                // bounded.
                const uint32_t u = (uint32_t(e) + m.half) & m.mask;
                update<Bias>(m, s.ctx, int32_t(u) - int32_t(m.half));
            }
        if (f.depth == 1)
            from_planes(st.r.cur, f, x0, tw, static_cast<uint8_t*>(out) + y * row_samples);
        else
            from_planes(st.r.cur, f, x0, tw, static_cast<uint16_t*>(out) + y * row_samples);
        st.r.next(Planes);
    }
}

template <class In>
struct decode_run {
    template <int Planes, int Pred, bool Bias>
    struct with {
        static bool run(const frame& f, int64_t x0, int64_t tw, const int* shift, tile_state& st,
                        In* in, void* out) {
            decode_tile<Planes, Pred, Bias>(f, x0, tw, shift, st, in, out);
            // Checked once per tile, after its samples have been written, so out may hold wrong
            // samples when this returns false.
            for (int p = 0; p < Planes; ++p)
                if (!in[p].sound()) return false;
            return true;
        }
    };
};

// The static tables of one plane of a tile: which[b] is the table of
// bucket b; buckets without tokens share the last table, which gives token
// 0 the whole range.
struct rans_tables {
    static constexpr int none = buckets;
    uint16_t freq[none + 1][tokens];
    uint16_t start[none + 1][tokens + 1];
    // Maps a slot straight to its token, at the cost of prob_one bytes per table.
    uint8_t lut[none + 1][entropy::prob_one];
    uint8_t which[none];
    rans_tables() {
        std::fill(freq[none], freq[none] + tokens, uint16_t(0));
        freq[none][0] = entropy::prob_one;
        build(none);
    }
    void build(int t) {
        uint16_t s = 0;
        for (int i = 0; i < tokens; ++i) {
            start[t][i] = s;
            // Gives each token as many slots as its frequency, so the frequencies of a table must
            // not sum to more than prob_one.
            std::fill(lut[t] + s, lut[t] + s + freq[t][i], uint8_t(i));
            s = static_cast<uint16_t>(s + freq[t][i]);
        }
        start[t][tokens] = s;
    }
    // Reads the plane's mask and tables; false when they are damaged.
    bool read(const uint8_t*& p, const uint8_t* end) {
        if (end - p < 2) return false;
        const uint32_t used = uint32_t(p[0]) | uint32_t(p[1]) << 8;
        p += 2;
        for (int b = 0; b < buckets; ++b) {
            // The object is used again for the next tile, so a bucket missing from this tile's
            // mask must be reset to the shared table.
            which[b] = uint8_t(none);
            if (!(used >> b & 1)) continue;
            if (!entropy::get_table(p, end, tokens, freq[b])) return false;
            build(b);
            which[b] = uint8_t(b);
        }
        return true;
    }
};

struct rans_static_in {
    entropy::rans_decoder dec;
    bit_reader extra;
    // Only a reference is kept: the tables must outlive this coder and stay unchanged while the
    // tile is decoded.
    const rans_tables& tab;
    rans_static_in(const uint8_t* p, size_t n, const uint8_t* q, size_t m, const rans_tables& t)
        : dec(p, n), extra(q, m), tab(t) {}
    VESK_V2_INLINE uint32_t get(const plane_model&, const site& s) {
        const int c = tab.which[bucket_of(s)];
        const uint32_t slot = dec.slot();
        // The slot names the token. advance then removes it from the state, and extra bits come
        // from the second stream, so the two streams are read independently.
        const int t = tab.lut[c][slot];
        dec.advance(tab.start[c][t], tab.freq[c][t]);
        return from_token(t, extra);
    }
    bool sound() const { return dec.sound() && !extra.past_end(); }
};

struct rans_adaptive_in {
    entropy::rans_decoder dec;
    bit_reader extra;
    std::vector<adaptive_table> tabs;
    rans_adaptive_in(const uint8_t* p, size_t n, const uint8_t* q, size_t m)
        : dec(p, n), extra(q, m), tabs(buckets) {
        for (auto& a : tabs) a.init();
    }
    VESK_V2_INLINE uint32_t get(const plane_model&, const site& s) {
        adaptive_table& a = tabs[size_t(bucket_of(s))];
        const int t = a.find(dec.slot());
        dec.advance(a.start[t], a.freq[t]);
        // Comes after the token's start and frequency were used, the same order as in encode_tile.
        a.saw(t);
        return from_token(t, extra);
    }
    bool sound() const { return dec.sound() && !extra.past_end(); }
};

struct binary_in {
    entropy::range_decoder dec;
    bit_reader extra;
    std::vector<uint16_t> probs;
    binary_in(const uint8_t* p, size_t n, const uint8_t* q, size_t m)
        : dec(p, n), extra(q, m), probs(size_t(buckets) * tokens, entropy::prob_one / 2) {}
    VESK_V2_INLINE uint32_t get(const plane_model&, const site& s) {
        uint16_t* pr = &probs[size_t(bucket_of(s)) * tokens];
        int node = 1;
        // Follows the tree of encode_tile. After five bits node is 32 plus the token, so 50 means
        // token 18.
        for (int j = 0; j < 5; ++j) node = 2 * node + dec.get(pr[node]);
        return from_token(node - 32, extra);
    }
    bool sound() const { return dec.sound() && !extra.past_end(); }
};

// A plane's part of a tile, split into the coded bytes and the extra bits.
struct part {
    const uint8_t *coded, *extra;
    size_t coded_len, extra_len;
};

// The lengths are compared with what remains before a pointer moves, so a count that is too large
// fails instead of leading past end.
bool split_part(const uint8_t* p, const uint8_t* end, part& out) {
    if (end - p < 4) return false;
    const size_t n = get32(p);
    p += 4;
    if (size_t(end - p) < n) return false;
    out.coded = p;
    out.coded_len = n;
    out.extra = p + n;
    out.extra_len = size_t(end - out.extra);
    return true;
}

// --- the fast profile: contexts from the row above, rANS in two states --------------------

// Two rANS states taking symbols in turn (symbol i in state i mod 2),
// sharing one stream of words.
struct rans_pair_encoder {
    // Both states start at rans_low, and the decoder must arrive there again after its last
    // symbol, which sound uses as a check.
    uint32_t x[2] = {entropy::rans_low, entropy::rans_low};
    std::vector<uint16_t> rev;
    // Symbols go in last first; `which` is the symbol's index mod 2.
    VESK_V2_INLINE void put(int which, uint32_t start, uint32_t freq) {
        uint32_t& s = x[which];
        // Moves 16 bits out first if coding the symbol would overflow the state. The product needs
        // 64 bits: for a frequency of prob_one it is rans_low << 16.
        if (uint64_t(s) >= (uint64_t(entropy::rans_low >> entropy::prob_bits) << 16) * freq) {
            rev.push_back(static_cast<uint16_t>(s));
            s >>= 16;
        }
        // freq must not be 0. The tokens coded here were counted in the same table, which is why
        // their frequencies come from static_tables::put.
        s = ((s / freq) << entropy::prob_bits) + (s % freq) + start;
    }
    void finish(std::vector<uint8_t>& out) {
        // The words are reversed as a whole below, so pushing state 1 first and low words first
        // makes the decoder meet state 0, high word first.
        for (int k = 1; k >= 0; --k) {
            rev.push_back(static_cast<uint16_t>(x[k]));
            rev.push_back(static_cast<uint16_t>(x[k] >> 16));
        }
        for (auto it = rev.rbegin(); it != rev.rend(); ++it) {
            out.push_back(static_cast<uint8_t>(*it));
            out.push_back(static_cast<uint8_t>(*it >> 8));
        }
    }
};

struct rans_pair_decoder {
    const uint8_t *p, *end;
    uint32_t x[2] = {0, 0};
    bool past = false, odd;
    // The stream is made of 16-bit words. An odd last byte is left out of the reading range and
    // remembered, so that sound refuses the stream.
    rans_pair_decoder(const uint8_t* q, size_t n) : p(q), end(q + (n & ~size_t(1))), odd(n & 1) {
        for (int k = 0; k < 2; ++k) {
            x[k] = next() << 16;
            x[k] |= next();
        }
    }
    VESK_V2_INLINE uint32_t next() {
        if (p < end) {
            const uint32_t w = uint32_t(p[0]) | uint32_t(p[1]) << 8;
            p += 2;
            return w;
        }
        past = true;
        return 0;
    }
    // Renormalises s without a branch: the next word (zeros past the end,
    // remembered) comes in when s has fallen below 2^16.
    VESK_V2_INLINE void refill(uint32_t& s) {
        static const uint8_t zeros[2] = {0, 0};
        const bool in = p < end;
        // Past the end the load goes to a small block of zeros, so no byte outside the stream is
        // read although the load is unconditional.
        const uint8_t* q = in ? p : zeros;
        const uint32_t w = uint32_t(q[0]) | uint32_t(q[1]) << 8;
        const bool low = s < entropy::rans_low;
        s = low ? (s << 16) | w : s;
        p += (low && in) ? 2 : 0;
        past |= low && !in;
    }
    bool sound() const {
        // Intact data ends with both states at their starting value and each word used; leftover,
        // missing or altered words normally break one of these tests.
        return x[0] == entropy::rans_low && x[1] == entropy::rans_low && p == end && !past && !odd;
    }
};

// The bucket of each column from the mapped errors of the row above (zeros
// above the tile): the bit length of mu[i-1] + 2 mu[i] + mu[i+1] (the
// row's ends repeated), at most 15.
VESK_V2_INLINE void row_buckets(const uint32_t* mu, int64_t w, uint8_t* out) {
    auto at = [](uint32_t l, uint32_t c, uint32_t r) {
        // Neighbours 3, 5 and 2 give 3 + 10 + 2 = 15, which is bucket 4.
        const int n = bit_length(l + 2 * c + r);
        return static_cast<uint8_t>(n < 15 ? n : 15);
    };
    // With one column, mu[1] and mu[w - 2] would lie outside the row.
    if (w == 1) {
        out[0] = at(mu[0], mu[0], mu[0]);
        return;
    }
    out[0] = at(mu[0], mu[0], mu[1]);
    for (int64_t i = 1; i < w - 1; ++i) out[i] = at(mu[i - 1], mu[i], mu[i + 1]);
    out[w - 1] = at(mu[w - 2], mu[w - 1], mu[w - 1]);
}

VESK_V2_INLINE uint32_t zigzag(int32_t e) {
    return e >= 0 ? 2 * uint32_t(e) : 2 * uint32_t(-e) - 1;
}

// The median prediction of column i of a row with its borders set.
VESK_V2_INLINE int32_t med_at(const int32_t* cur, const int32_t* up, int64_t i) {
    return med(cur[i - 1], up[i], up[i - 1]);
}

// mu starts as zeros, so the first row of a tile uses bucket 0 throughout. After each row mu and m
// are swapped.
struct fast_plane {
    std::vector<uint32_t> mu, m;  // the mapped errors of the rows above and being coded
    std::vector<uint8_t> bucket;
    int32_t bits, lo;
    uint32_t mask, half;
    void start(int32_t b, int32_t low, int64_t w) {
        bits = b;
        lo = low;
        mask = (1u << b) - 1u;
        half = 1u << (b - 1);
        mu.assign(size_t(w), 0);
        m.assign(size_t(w), 0);
        bucket.assign(size_t(w), 0);
    }
};

// The tile in the fast profile: for each plane a 32-bit byte count and the
// plane's bytes: its bucket mask and tables as in the static rANS coder, a
// 32-bit count of the rANS bytes, the rANS bytes (two states), the bits.
void encode_tile_fast(const frame& f, const void* samples, int64_t x0, int64_t tw, tile_state& st,
                      std::vector<uint8_t>& out) {
    const int np = f.chans;
    fast_plane fp[max_planes];
    for (int p = 0; p < np; ++p) fp[p].start(plane_bits(f, p), plane_lo(f, p), tw);
    st.r.start(np, tw);
    std::vector<token_out> t(static_cast<size_t>(np));
    const int64_t row_samples = f.w * f.chans;
    for (int64_t y = 0; y < f.h; ++y) {
        if (f.depth == 1)
            to_planes(static_cast<const uint8_t*>(samples) + y * row_samples, f, x0, tw, st.r.cur);
        else
            to_planes(static_cast<const uint16_t*>(samples) + y * row_samples, f, x0, tw, st.r.cur);
        for (int p = 0; p < np; ++p) {
            fast_plane& q = fp[p];
            st.r.borders(p, tw);
            // The buckets depend on the row above alone, so the decoder knows all of them before
            // it reads the row; fast_row relies on that.
            row_buckets(q.mu.data(), tw, q.bucket.data());
            const int32_t *cur = st.r.cur[p], *up = st.r.up[p];
            token_out& o = t[size_t(p)];
            for (int64_t i = 0; i < tw; ++i) {
                const uint32_t u =
                    (uint32_t(cur[i]) - uint32_t(med_at(cur, up, i)) + q.half) & q.mask;
                const uint32_t v = zigzag(int32_t(u) - int32_t(q.half));
                q.m[size_t(i)] = v;
                int n;
                const int tok = token_of(v, n);
                o.extra.put(v, n);
                o.rec.ctx.push_back(q.bucket[size_t(i)]);
                o.rec.tok.push_back(static_cast<uint8_t>(tok));
            }
            // The errors of this row become the row above for the next call of row_buckets.
            std::swap(q.mu, q.m);
        }
        st.r.next(np);
    }
    for (int p = 0; p < np; ++p) {
        token_out& tp = t[size_t(p)];
        tp.extra.flush();
        const size_t n = tp.rec.tok.size();
        const size_t plane_at = reserve_len(out);
        static_tables tb;
        tb.put(tp.rec, out);
        rans_pair_encoder enc;
        for (size_t i = n; i-- > 0;) {
            const int b = tp.rec.ctx[i], k = tp.rec.tok[i];
            // i counts through the plane's whole tile and does not restart at a row, matching
            // index in fast_in.
            enc.put(int(i & 1), tb.start[b][k], tb.freq[b][k]);
        }
        std::vector<uint8_t> coded;
        enc.finish(coded);
        const size_t at = reserve_len(out);
        out.insert(out.end(), coded.begin(), coded.end());
        put_len(out, at);
        out.insert(out.end(), tp.extra_bytes.begin(), tp.extra_bytes.end());
        put_len(out, plane_at);
    }
}

struct fast_in {
    rans_pair_decoder dec;
    bit_reader extra;
    const rans_tables& tab;
    // Symbols decoded so far in this plane. Its parity tells which state has the next turn, also
    // after rows of odd width.
    uint64_t index = 0;
    fast_in(const part& q, const rans_tables& t)
        : dec(q.coded, q.coded_len), extra(q.extra, q.extra_len), tab(t) {}
    bool sound() const { return dec.sound() && !extra.past_end(); }
};

// Decodes one row of a plane: the buckets from the row above, the mapped
// errors (the two states in turn), then the samples.
VESK_V2_INLINE void fast_row(fast_plane& q, fast_in& in, int32_t* __restrict cur,
                             const int32_t* __restrict up, int64_t w) {
    row_buckets(q.mu.data(), w, q.bucket.data());
    uint32_t* __restrict m = q.m.data();
    const uint8_t* __restrict bk = q.bucket.data();
    const rans_tables& tab = in.tab;
    // The two states in registers, taking columns in turn from the state
    // whose turn it is.
    uint32_t xa = in.dec.x[in.index & 1], xb = in.dec.x[(in.index & 1) ^ 1];
    auto one = [&](uint32_t& s, int64_t i) {
        const int c = tab.which[bk[i]];
        const uint32_t slot = s & (entropy::prob_one - 1);
        const int t = tab.lut[c][slot];
        // Undoes rans_pair_encoder::put: the quotient times the frequency plus the offset within
        // the token. refill then brings in a word if the state has become too small.
        s = tab.freq[c][t] * (s >> entropy::prob_bits) + slot - tab.start[c][t];
        in.dec.refill(s);
        // Small tokens are their own value and read no extra bits; the others read theirs in
        // column order, as they were written.
        m[i] = t < 16 ? uint32_t(t) : from_token(t, in.extra);
    };
    int64_t i = 0;
    for (; i + 1 < w; i += 2) {
        one(xa, i);
        one(xb, i + 1);
    }
    // For an odd width the first state takes one column more, and the next row then begins with
    // the other state.
    if (i < w) one(xa, i);
    // Stored before index moves on, because index & 1 still tells which of the two states xa is.
    in.dec.x[in.index & 1] = xa;
    in.dec.x[(in.index & 1) ^ 1] = xb;
    in.index += uint64_t(w);
    const uint32_t mask = q.mask;
    const int32_t lo = q.lo;
    // A second pass, since each prediction needs the sample just rebuilt on its left, while the
    // errors above do not depend on samples.
    for (int64_t i = 0; i < w; ++i) {
        const uint32_t v = m[i];
        // Undoes zigzag without a branch: v = 3 gives 1 with its bits inverted, which is -2.
        const uint32_t e = (v >> 1) ^ (0u - (v & 1));
        cur[i] = int32_t((uint32_t(med_at(cur, up, i)) + e - uint32_t(lo)) & mask) + lo;
    }
    std::swap(q.mu, q.m);
}

bool decode_tile_fast(const frame& f, int64_t x0, int64_t tw, tile_state& st, const part* parts,
                      const std::vector<rans_tables>& tabs, void* out) {
    const int np = f.chans;
    fast_plane fp[max_planes];
    std::vector<fast_in> in;
    in.reserve(size_t(np));
    for (int p = 0; p < np; ++p) {
        fp[p].start(plane_bits(f, p), plane_lo(f, p), tw);
        in.emplace_back(parts[p], tabs[size_t(p)]);
    }
    st.r.start(np, tw);
    const int64_t row_samples = f.w * f.chans;
    for (int64_t y = 0; y < f.h; ++y) {
        for (int p = 0; p < np; ++p) {
            st.r.borders(p, tw);
            fast_row(fp[p], in[size_t(p)], st.r.cur[p], st.r.up[p], tw);
        }
        // Comes after all planes of the row, because a colour pixel needs its three planes
        // together.
        if (f.depth == 1)
            from_planes(st.r.cur, f, x0, tw, static_cast<uint8_t*>(out) + y * row_samples);
        else
            from_planes(st.r.cur, f, x0, tw, static_cast<uint16_t*>(out) + y * row_samples);
        st.r.next(np);
    }
    for (const auto& i : in)
        if (!i.sound()) return false;
    return true;
}

}  // namespace

void encode(const frame& f, const void* samples, const options& o, std::vector<uint8_t>& out) {
    const int np = f.chans;
    // Bits 0 and 1 hold the coder, bit 2 the gradient predictor and bit 3 the bias. The value 16
    // alone stands for the fast profile, which ignores those options.
    out.push_back(o.row_contexts
                      ? uint8_t(16)
                      : static_cast<uint8_t>((o.coder & 3) | (o.predictor == gradient ? 4 : 0) |
                                             (o.bias ? 8 : 0)));
    // The threshold shift: 0 for 8-bit samples (the thresholds fit them);
    // for 16-bit ones the bits of the mean horizontal difference of each
    // channel (every 8th row) beyond 4, so that a few saturated samples do
    // not coarsen the contexts of a frame of small differences.
    int shift[max_planes] = {};
    if (f.depth == 2) {
        const uint16_t* s = static_cast<const uint16_t*>(samples);
        for (int c = 0; c < np; ++c) {
            uint64_t sum = 0, count = 0;
            for (int64_t y = 0; y < f.h; y += 8) {
                const uint16_t* row = s + size_t(y) * size_t(f.w) * size_t(np) + size_t(c);
                for (int64_t x = 1; x < f.w; ++x) {
                    const int32_t d = int32_t(row[size_t(x) * size_t(np)]) -
                                      int32_t(row[size_t(x - 1) * size_t(np)]);
                    sum += uint64_t(d < 0 ? -d : d);
                }
                // With a width of 1 there are no differences, count stays 0 and the mean is taken
                // as 0.
                count += uint64_t(f.w - 1);
            }
            const uint32_t mean = count ? uint32_t(sum / count) : 0;
            // A mean of 100 has 7 bits and gives a shift of 3; a mean of 15 or less gives 0.
            shift[c] = std::clamp(bit_length(mean) - 4, 0, max_shift);
        }
        // Co and Cg take Y's (the colour planes are not channels).
        if (f.colour) shift[1] = shift[2] = shift[0];
    }
    // Written in the fast profile too, although that does not use them, so the tiles start at the
    // same offset in both.
    for (int p = 0; p < np; ++p) out.push_back(static_cast<uint8_t>(shift[p]));
    // On the heap, since it holds the context tables of max_planes planes.
    auto st = std::make_unique<tile_state>();
    for (int64_t x0 = 0; x0 < f.w; x0 += tile_width) {
        const int64_t tw = std::min(tile_width, f.w - x0);
        if (o.row_contexts)
            encode_tile_fast(f, samples, x0, tw, *st, out);
        else
            encode_tile(f, samples, x0, tw, shift, o, *st, out);
    }
}

// False means the data was refused, possibly after some tiles were already written to out, so the
// caller must not use out then.
bool decode(const frame& f, const uint8_t* data, size_t size, void* out) {
    const int np = f.chans;
    if (np < 1 || np > max_planes || size < size_t(1 + np)) return false;
    if (data[0] == stored_frame) {
        const size_t n = size_t(f.h) * size_t(f.w) * size_t(np);
        // A stored frame must have exactly the size of its samples. Those of 16 bits are kept low
        // byte first and put together byte by byte, whatever the machine's order.
        if (size - 1 != n * size_t(f.depth)) return false;
        const uint8_t* p = data + 1;
        if (f.depth == 1) {
            std::memcpy(out, p, n);
        } else {
            uint16_t* o = static_cast<uint16_t*>(out);
            for (size_t i = 0; i < n; ++i) o[i] = uint16_t(p[2 * i] | p[2 * i + 1] << 8);
        }
        return true;
    }
    const int flags = data[0];
    const bool fast = flags == 16;
    // Bits above the low four are refused unless the byte is exactly 16.
    if (flags >> 4 && !fast) return false;
    const int cod = fast ? int(rans) : flags & 3, pred = flags & 4 ? gradient : median;
    const bool bias = flags & 8;
    int shift[max_planes];
    for (int p = 0; p < np; ++p) {
        shift[p] = data[1 + p];
        // The value is later used as a shift count and to scale thresholds, so it is limited
        // before it reaches the model.
        if (shift[p] > max_shift) return false;
    }
    const uint8_t* p = data + 1 + np;
    const uint8_t* end = data + size;
    auto st = std::make_unique<tile_state>();
    // Made once and refilled for each tile. The fast profile is mapped to rans above, so it gets
    // tables as well.
    std::vector<rans_tables> tabs(cod == rans ? size_t(np) : 0);
    for (int64_t x0 = 0; x0 < f.w; x0 += tile_width) {
        const int64_t tw = std::min(tile_width, f.w - x0);
        const uint8_t *begin[max_planes], *stop[max_planes];
        for (int q = 0; q < np; ++q) {
            // All planes of the tile are located before decoding, because the adaptive path reads
            // them in turn, sample by sample.
            if (end - p < 4) return false;
            const size_t len = get32(p);
            p += 4;
            if (size_t(end - p) < len) return false;
            begin[q] = p;
            stop[q] = p += len;
        }
        bool ok;
        if (cod == golomb) {
            std::vector<golomb_in> in;
            for (int q = 0; q < np; ++q) in.emplace_back(begin[q], size_t(stop[q] - begin[q]));
            ok = dispatch<decode_run<golomb_in>::template with>(np, pred, bias, f, x0, tw, shift,
                                                                *st, in.data(), out);
        } else {
            part parts[max_planes];
            for (int q = 0; q < np; ++q) {
                const uint8_t* t = begin[q];
                // read moves t past the tables, so split_part then starts at the count of coded
                // bytes.
                if (cod == rans && !tabs[size_t(q)].read(t, stop[q])) return false;
                if (!split_part(t, stop[q], parts[q])) return false;
            }
            if (fast) {
                ok = decode_tile_fast(f, x0, tw, *st, parts, tabs, out);
            } else if (cod == rans) {
                std::vector<rans_static_in> in;
                for (int q = 0; q < np; ++q)
                    in.emplace_back(parts[q].coded, parts[q].coded_len, parts[q].extra,
                                    parts[q].extra_len, tabs[size_t(q)]);
                ok = dispatch<decode_run<rans_static_in>::template with>(
                    np, pred, bias, f, x0, tw, shift, *st, in.data(), out);
            } else if (cod == rans_adaptive) {
                std::vector<rans_adaptive_in> in;
                for (int q = 0; q < np; ++q)
                    in.emplace_back(parts[q].coded, parts[q].coded_len, parts[q].extra,
                                    parts[q].extra_len);
                ok = dispatch<decode_run<rans_adaptive_in>::template with>(
                    np, pred, bias, f, x0, tw, shift, *st, in.data(), out);
            } else {
                std::vector<binary_in> in;
                for (int q = 0; q < np; ++q)
                    in.emplace_back(parts[q].coded, parts[q].coded_len, parts[q].extra,
                                    parts[q].extra_len);
                ok = dispatch<decode_run<binary_in>::template with>(np, pred, bias, f, x0, tw,
                                                                    shift, *st, in.data(), out);
            }
        }
        if (!ok) return false;
    }
    // Bytes left over after the last tile also make the frame invalid.
    return p == end;
}

// The terms repeat the sizes used in rows::start and fast_plane::start and must follow them if
// those change. For the tables the larger of the static and adaptive kinds is counted, as a frame
// uses one coder.
size_t decoder_memory(const frame& f) {
    const int64_t tw = std::min(tile_width, f.w);
    // Rows of samples, the fast profile's rows of mapped errors and buckets,
    // the coders' tables.
    return sizeof(tile_state) + size_t(3 * f.chans) * size_t(tw + pad + 1) * sizeof(int32_t) +
           size_t(f.chans) * size_t(tw) * (2 * sizeof(uint32_t) + 1) +
           size_t(f.chans) * std::max(sizeof(rans_tables), buckets * sizeof(adaptive_table));
}

}  // namespace vesk::lossless_v2
