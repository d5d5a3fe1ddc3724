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

constexpr int reset = 64;
constexpr int min_c = -128, max_c = 127;
constexpr int max_bucket_k = 14;
constexpr int pad = 2;  // columns left of a row buffer

// v >> n rounding toward minus infinity, through unsigned arithmetic.
VESK_V2_INLINE int32_t asr(int32_t v, int n) {
    const uint32_t u = static_cast<uint32_t>(v);
    return static_cast<int32_t>(v < 0 ? ~(~u >> n) : u >> n);
}

VESK_V2_INLINE int32_t iabs(int32_t v) { return v < 0 ? -v : v; }

VESK_V2_INLINE int32_t med(int32_t a, int32_t b, int32_t c) {
    const int32_t mx = a > b ? a : b, mn = a < b ? a : b;
    const int32_t g = a + b - c;
    const int32_t lo = g > mn ? g : mn;
    return lo < mx ? lo : mx;
}

VESK_V2_INLINE int32_t quantise(int32_t g, int32_t t1, int32_t t2, int32_t t3) {
    return int32_t(g > 0) - int32_t(g < 0) + int32_t(g >= t1) + int32_t(g >= t2) +
           int32_t(g >= t3) - int32_t(g <= -t1) - int32_t(g <= -t2) - int32_t(g <= -t3);
}

// The statistics of one plane's contexts, and its constants.
struct plane_model {
    int32_t A[contexts], B[contexts], C[contexts], N[contexts];
    int32_t t1, t2, t3, shift;
    int32_t bits, lo, hi;
    uint32_t mask, half;
    int32_t limit, qbpp;  // Golomb-Rice

    void start(int32_t b, int32_t low, int32_t s) {
        bits = b;
        lo = low;
        mask = (b >= 32 ? 0u : (1u << b)) - 1u;
        half = 1u << (b - 1);
        hi = lo + int32_t(mask);
        shift = s;
        t1 = 3 << s;
        t2 = 7 << s;
        t3 = 21 << s;
        qbpp = b;
        limit = 2 * (b + std::max(8, b)) - qbpp - 1;
        const int32_t a0 = std::max(2, ((256 << s) + 32) >> 6);
        std::fill(A, A + contexts, a0);
        std::fill(B, B + contexts, 0);
        std::fill(C, C + contexts, 0);
        std::fill(N, N + contexts, 1);
    }
};

// What the model says about the sample at column i before it is coded.
struct site {
    int32_t ctx, sign, pred, k;
    bool special;  // the k = 0 mapping with a negative bias
};

template <int Pred, bool Bias>
VESK_V2_INLINE site look(const plane_model& m, const int32_t* cur, const int32_t* up,
                         const int32_t* up2, int64_t i) {
    const int32_t a = cur[i - 1], b = up[i], c = up[i - 1], d = up[i + 1];
    const int32_t q = 81 * quantise(d - b, m.t1, m.t2, m.t3) +
                      9 * quantise(b - c, m.t1, m.t2, m.t3) + quantise(c - a, m.t1, m.t2, m.t3);
    site s;
    s.sign = q < 0 ? -1 : 1;
    s.ctx = q < 0 ? -q : q;
    int32_t p;
    if constexpr (Pred == median) {
        p = med(a, b, c);
    } else {
        const int32_t aa = cur[i - 2], bb = up2[i], bd = up2[i + 1];
        const int32_t dh = iabs(a - aa) + iabs(b - c) + iabs(b - d);
        const int32_t dv = iabs(a - c) + iabs(b - bb) + iabs(d - bd);
        const int32_t s80 = 80 << m.shift, s32 = 32 << m.shift, s8 = 8 << m.shift;
        if (dv - dh > s80) {
            p = a;
        } else if (dh - dv > s80) {
            p = b;
        } else {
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
    if constexpr (Bias) p += s.sign * m.C[s.ctx];
    s.pred = p < m.lo ? m.lo : (p > m.hi ? m.hi : p);
    const int32_t A = m.A[s.ctx], N = m.N[s.ctx];
    int32_t k = 0;
    while ((N << k) < A && k < 24) ++k;
    s.k = k;
    s.special = k == 0 && 2 * m.B[s.ctx] <= -N;
    return s;
}

template <bool Bias>
VESK_V2_INLINE void update(plane_model& m, int32_t ctx, int32_t e) {
    int32_t B = m.B[ctx] + e, N = m.N[ctx];
    m.A[ctx] += iabs(e);
    if (N == reset) {
        m.A[ctx] >>= 1;
        B = asr(B, 1);
        N >>= 1;
    }
    ++N;
    if constexpr (Bias) {
        int32_t C = m.C[ctx];
        if (B <= -N) {
            B += N;
            if (C > min_c) --C;
            if (B <= -N) B = -N + 1;
        } else if (B > 0) {
            B -= N;
            if (C < max_c) ++C;
            if (B > 0) B = 0;
        }
        m.C[ctx] = C;
    }
    m.B[ctx] = B;
    m.N[ctx] = N;
}

VESK_V2_INLINE uint32_t map_error(int32_t e, bool special) {
    if (special) return e >= 0 ? 2 * uint32_t(e) + 1 : 2 * uint32_t(-e) - 2;
    return e >= 0 ? 2 * uint32_t(e) : 2 * uint32_t(-e) - 1;
}

VESK_V2_INLINE int32_t unmap_error(uint32_t m, bool special) {
    if (special) return (m & 1) ? int32_t(m >> 1) : -int32_t(m >> 1) - 1;
    return (m & 1) ? -int32_t(m >> 1) - 1 : int32_t(m >> 1);
}

VESK_V2_INLINE int bucket_of(const site& s) {
    return s.ctx == 0 ? 0 : 1 + (s.k < max_bucket_k ? s.k : max_bucket_k);
}

VESK_V2_INLINE int bit_length(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

// The token of m and its extra bits' count.
VESK_V2_INLINE int token_of(uint32_t m, int& extra) {
    if (m < 16) {
        extra = 0;
        return int(m);
    }
    const int n = bit_length(m);
    extra = n - 1;
    return 16 + n - 5;
}

VESK_V2_INLINE uint32_t from_token(int t, bit_reader& bits) {
    if (t < 16) return uint32_t(t);
    const int n = t - 16 + 5;
    return (1u << (n - 1)) | bits.get(n - 1);
}

// --- the coders: put(plane, site, m) when encoding, get(plane, site) when decoding -------

struct golomb_out {
    bit_writer bits;
    explicit golomb_out(std::vector<uint8_t>& out) : bits(out) {}
    VESK_V2_INLINE void put(const plane_model& m, int, const site& s, uint32_t v) {
        const uint32_t q = v >> s.k;
        const uint32_t lim = uint32_t(m.limit);
        if (q < lim) {
            bits.put_unary(q);
            bits.put(v, s.k);
        } else {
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
    VESK_V2_INLINE uint32_t get(const plane_model& m, int, const site& s) {
        const uint32_t lim = uint32_t(m.limit);
        const uint32_t q = bits.get_unary(lim);
        if (q < lim) return (q << s.k) | bits.get(s.k);
        bad |= q > lim;
        return (bits.get(m.qbpp) + 1) & m.mask;
    }
    bool sound() const { return !bad && !bits.past_end(); }
};

// Tokens recorded in coding order, for the coders that write last first.
struct recorded {
    std::vector<uint8_t> tok;  // plane * buckets + bucket, then the token
    std::vector<uint8_t> ctx;
};

// The static tables of a tile: which[c] is the table of bucket c (plane *
// buckets + bucket); buckets without tokens share the last table, which
// gives token 0 the whole range.
struct rans_tables {
    static constexpr int none = max_planes * buckets;
    uint16_t freq[none + 1][tokens];
    uint16_t start[none + 1][tokens + 1];
    uint8_t lut[none + 1][entropy::prob_one];
    uint8_t which[none];
    rans_tables() {
        std::fill(freq[none], freq[none] + tokens, uint16_t(0));
        freq[none][0] = entropy::prob_one;
        build(none);
        std::fill(which, which + none, uint8_t(none));
    }
    void build(int t) {
        uint16_t s = 0;
        for (int i = 0; i < tokens; ++i) {
            start[t][i] = s;
            std::fill(lut[t] + s, lut[t] + s + freq[t][i], uint8_t(i));
            s = static_cast<uint16_t>(s + freq[t][i]);
        }
        start[t][tokens] = s;
    }
};

struct token_out {
    std::vector<uint8_t> extra_bytes;
    bit_writer extra;
    recorded rec;
    token_out() : extra(extra_bytes) {}
    VESK_V2_INLINE void put(const plane_model&, int p, const site& s, uint32_t v) {
        int n;
        const int t = token_of(v, n);
        extra.put(v, n);
        rec.ctx.push_back(static_cast<uint8_t>(p * buckets + bucket_of(s)));
        rec.tok.push_back(static_cast<uint8_t>(t));
    }
};

// Adaptive token frequencies of one bucket, rebuilt now and then.
struct adaptive_table {
    uint32_t count[tokens];
    uint16_t freq[tokens];
    uint16_t start[tokens + 1];
    uint32_t seen, next;
    void init() {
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
        if (count[t] > 65536)
            for (auto& c : count) c = (c + 1) >> 1;
        if (++seen == next) {
            rebuild();
            next = seen + std::min<uint32_t>(seen, 512);
        }
    }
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
        int32_t *c = cur[p], *u = up[p], *u2 = up2[p];
        c[-1] = c[-2] = u[0];
        u[-1] = u[0];
        u[w] = u[w - 1];
        u2[w] = u2[w - 1];
    }
    void next(int planes) {
        for (int p = 0; p < planes; ++p) {
            int32_t* t = up2[p];
            up2[p] = up[p];
            up[p] = cur[p];
            cur[p] = t;
        }
    }
};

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

void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// --- encoding --------------------------------------------------------------------------

struct tile_state {
    plane_model model[max_planes];
    rows r;
};

// Codes the tile's samples through out.put, row by row and plane by plane.
template <int Pred, bool Bias, class Out>
void model_tile(const frame& f, const void* samples, int64_t x0, int64_t tw, const int* shift,
                tile_state& st, Out& out) {
    const int np = f.chans;
    for (int p = 0; p < np; ++p) st.model[p].start(plane_bits(f, p), plane_lo(f, p), shift[p]);
    st.r.start(np, tw);
    const int64_t row_samples = f.w * f.chans;
    for (int64_t y = 0; y < f.h; ++y) {
        if (f.depth == 1)
            to_planes(static_cast<const uint8_t*>(samples) + y * row_samples, f, x0, tw, st.r.cur);
        else
            to_planes(static_cast<const uint16_t*>(samples) + y * row_samples, f, x0, tw,
                      st.r.cur);
        for (int p = 0; p < np; ++p) {
            plane_model& m = st.model[p];
            st.r.borders(p, tw);
            const int32_t *cur = st.r.cur[p], *up = st.r.up[p], *up2 = st.r.up2[p];
            for (int64_t i = 0; i < tw; ++i) {
                const site s = look<Pred, Bias>(m, cur, up, up2, i);
                const uint32_t d = (uint32_t(cur[i]) - uint32_t(s.pred)) * uint32_t(s.sign);
                const uint32_t u = (d + m.half) & m.mask;
                const int32_t e = int32_t(u) - int32_t(m.half);
                out.put(m, p, s, map_error(e, s.special));
                update<Bias>(m, s.ctx, e);
            }
        }
        st.r.next(np);
    }
}

template <class Out>
void model_tile_any(const frame& f, const void* samples, int64_t x0, int64_t tw, const int* shift,
                    const options& o, tile_state& st, Out& out) {
    if (o.predictor == gradient) {
        if (o.bias)
            model_tile<gradient, true>(f, samples, x0, tw, shift, st, out);
        else
            model_tile<gradient, false>(f, samples, x0, tw, shift, st, out);
    } else {
        if (o.bias)
            model_tile<median, true>(f, samples, x0, tw, shift, st, out);
        else
            model_tile<median, false>(f, samples, x0, tw, shift, st, out);
    }
}

void encode_tile(const frame& f, const void* samples, int64_t x0, int64_t tw, const int* shift,
                 const options& o, tile_state& st, std::vector<uint8_t>& out) {
    const int np = f.chans;
    if (o.coder == golomb) {
        golomb_out g(out);
        model_tile_any(f, samples, x0, tw, shift, o, st, g);
        g.finish();
        return;
    }
    token_out t;
    model_tile_any(f, samples, x0, tw, shift, o, st, t);
    t.extra.flush();
    const size_t n = t.rec.tok.size();
    std::vector<uint8_t> coded;
    if (o.coder == rans) {
        std::vector<uint32_t> counts(size_t(np) * buckets * tokens, 0);
        for (size_t i = 0; i < n; ++i) ++counts[size_t(t.rec.ctx[i]) * tokens + t.rec.tok[i]];
        auto tab = std::make_unique<rans_tables>();
        for (int p = 0; p < np; ++p) {
            uint32_t used = 0;
            for (int b = 0; b < buckets; ++b)
                for (int k = 0; k < tokens; ++k)
                    if (counts[(size_t(p) * buckets + size_t(b)) * tokens + size_t(k)])
                        used |= 1u << b;
            out.push_back(static_cast<uint8_t>(used));
            out.push_back(static_cast<uint8_t>(used >> 8));
            for (int b = 0; b < buckets; ++b) {
                if (!(used >> b & 1)) continue;
                const int c = p * buckets + b;
                entropy::normalise(&counts[size_t(c) * tokens], tokens, tab->freq[c]);
                entropy::put_table(tab->freq[c], tokens, out);
                uint16_t s = 0;
                for (int k = 0; k < tokens; ++k)
                    tab->start[c][k] = s, s = static_cast<uint16_t>(s + tab->freq[c][k]);
            }
        }
        entropy::rans_encoder enc;
        for (size_t i = n; i-- > 0;) {
            const int c = t.rec.ctx[i], k = t.rec.tok[i];
            enc.put(tab->start[c][k], tab->freq[c][k]);
        }
        enc.finish(coded);
    } else if (o.coder == rans_adaptive) {
        std::vector<adaptive_table> tabs(size_t(np) * buckets);
        for (auto& a : tabs) a.init();
        std::vector<uint32_t> sf(n);  // start << 16 | freq, in coding order
        for (size_t i = 0; i < n; ++i) {
            adaptive_table& a = tabs[t.rec.ctx[i]];
            const int k = t.rec.tok[i];
            sf[i] = uint32_t(a.start[k]) << 16 | a.freq[k];
            a.saw(k);
        }
        entropy::rans_encoder enc;
        for (size_t i = n; i-- > 0;) enc.put(sf[i] >> 16, sf[i] & 0xFFFF);
        enc.finish(coded);
    } else {
        std::vector<uint16_t> probs(size_t(np) * buckets * tokens, entropy::prob_one / 2);
        entropy::range_encoder enc(coded);
        for (size_t i = 0; i < n; ++i) {
            uint16_t* pr = &probs[size_t(t.rec.ctx[i]) * tokens];
            const int k = t.rec.tok[i];
            int node = 1;
            for (int j = 4; j >= 0; --j) {
                const int bit = k >> j & 1;
                enc.put(pr[node], bit);
                node = 2 * node + bit;
            }
        }
        enc.finish();
    }
    const size_t at = out.size();
    out.resize(at + 4);
    put32(out, at, uint32_t(coded.size()));
    out.insert(out.end(), coded.begin(), coded.end());
    out.insert(out.end(), t.extra_bytes.begin(), t.extra_bytes.end());
}

// --- decoding --------------------------------------------------------------------------

template <int Pred, bool Bias, class In>
bool decode_tile(const frame& f, int64_t x0, int64_t tw, const int* shift, tile_state& st, In& in,
                 void* out) {
    const int np = f.chans;
    for (int p = 0; p < np; ++p) st.model[p].start(plane_bits(f, p), plane_lo(f, p), shift[p]);
    st.r.start(np, tw);
    const int64_t row_samples = f.w * f.chans;
    for (int64_t y = 0; y < f.h; ++y) {
        for (int p = 0; p < np; ++p) {
            plane_model& m = st.model[p];
            st.r.borders(p, tw);
            int32_t* cur = st.r.cur[p];
            const int32_t *up = st.r.up[p], *up2 = st.r.up2[p];
            for (int64_t i = 0; i < tw; ++i) {
                const site s = look<Pred, Bias>(m, cur, up, up2, i);
                const int32_t e = unmap_error(in.get(m, p, s), s.special);
                const uint32_t v = uint32_t(s.pred) + uint32_t(e) * uint32_t(s.sign);
                cur[i] = int32_t((v - uint32_t(m.lo)) & m.mask) + m.lo;
                const uint32_t u = (uint32_t(e) + m.half) & m.mask;
                update<Bias>(m, s.ctx, int32_t(u) - int32_t(m.half));
            }
        }
        if (f.depth == 1)
            from_planes(st.r.cur, f, x0, tw, static_cast<uint8_t*>(out) + y * row_samples);
        else
            from_planes(st.r.cur, f, x0, tw, static_cast<uint16_t*>(out) + y * row_samples);
        st.r.next(np);
    }
    return in.sound();
}

template <class In>
bool decode_tile_any(const frame& f, int64_t x0, int64_t tw, const int* shift, int pred, bool bias,
                     tile_state& st, In& in, void* out) {
    if (pred == gradient)
        return bias ? decode_tile<gradient, true>(f, x0, tw, shift, st, in, out)
                    : decode_tile<gradient, false>(f, x0, tw, shift, st, in, out);
    return bias ? decode_tile<median, true>(f, x0, tw, shift, st, in, out)
                : decode_tile<median, false>(f, x0, tw, shift, st, in, out);
}

struct rans_static_in {
    entropy::rans_decoder dec;
    bit_reader extra;
    const rans_tables& tab;
    rans_static_in(const uint8_t* p, size_t n, const uint8_t* q, size_t m, const rans_tables& t)
        : dec(p, n), extra(q, m), tab(t) {}
    VESK_V2_INLINE uint32_t get(const plane_model&, int p, const site& s) {
        const int c = tab.which[p * buckets + bucket_of(s)];
        const uint32_t slot = dec.slot();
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
    rans_adaptive_in(const uint8_t* p, size_t n, const uint8_t* q, size_t m, int np)
        : dec(p, n), extra(q, m), tabs(size_t(np) * buckets) {
        for (auto& a : tabs) a.init();
    }
    VESK_V2_INLINE uint32_t get(const plane_model&, int p, const site& s) {
        adaptive_table& a = tabs[size_t(p * buckets + bucket_of(s))];
        const int t = a.find(dec.slot());
        dec.advance(a.start[t], a.freq[t]);
        a.saw(t);
        return from_token(t, extra);
    }
    bool sound() const { return dec.sound() && !extra.past_end(); }
};

struct binary_in {
    entropy::range_decoder dec;
    bit_reader extra;
    std::vector<uint16_t> probs;
    binary_in(const uint8_t* p, size_t n, const uint8_t* q, size_t m, int np)
        : dec(p, n), extra(q, m), probs(size_t(np) * buckets * tokens, entropy::prob_one / 2) {}
    VESK_V2_INLINE uint32_t get(const plane_model&, int p, const site& s) {
        uint16_t* pr = &probs[size_t(p * buckets + bucket_of(s)) * tokens];
        int node = 1;
        for (int j = 0; j < 5; ++j) node = 2 * node + dec.get(pr[node]);
        return from_token(node - 32, extra);
    }
    bool sound() const { return dec.sound() && !extra.past_end(); }
};

}  // namespace

void encode(const frame& f, const void* samples, const options& o, std::vector<uint8_t>& out) {
    const int np = f.chans;
    out.push_back(static_cast<uint8_t>((o.coder & 3) | (o.predictor == gradient ? 4 : 0) |
                                       (o.bias ? 8 : 0)));
    // The threshold shift: the bits of the largest sample beyond 8.
    uint32_t top = 0;
    const size_t n = size_t(f.h) * size_t(f.w) * size_t(np);
    if (f.depth == 1) {
        top = 255;
    } else {
        const uint16_t* s = static_cast<const uint16_t*>(samples);
        for (size_t i = 0; i < n; ++i) top |= s[i];
    }
    int shift[max_planes];
    for (int p = 0; p < np; ++p) {
        shift[p] = std::clamp(bit_length(top) - 8, 0, max_shift);
        out.push_back(static_cast<uint8_t>(shift[p]));
    }
    auto st = std::make_unique<tile_state>();
    for (int64_t x0 = 0; x0 < f.w; x0 += tile_width) {
        const int64_t tw = std::min(tile_width, f.w - x0);
        const size_t at = out.size();
        out.resize(at + 4);
        encode_tile(f, samples, x0, tw, shift, o, *st, out);
        put32(out, at, uint32_t(out.size() - at - 4));
    }
}

bool decode(const frame& f, const uint8_t* data, size_t size, void* out) {
    const int np = f.chans;
    if (np < 1 || np > max_planes || size < size_t(1 + np)) return false;
    const int flags = data[0];
    if (flags >> 4) return false;
    const int cod = flags & 3, pred = flags & 4 ? gradient : median;
    const bool bias = flags & 8;
    int shift[max_planes];
    for (int p = 0; p < np; ++p) {
        shift[p] = data[1 + p];
        if (shift[p] > max_shift) return false;
    }
    const uint8_t* p = data + 1 + np;
    const uint8_t* end = data + size;
    auto st = std::make_unique<tile_state>();
    std::unique_ptr<rans_tables> tab;
    for (int64_t x0 = 0; x0 < f.w; x0 += tile_width) {
        const int64_t tw = std::min(tile_width, f.w - x0);
        if (end - p < 4) return false;
        const size_t len = get32(p);
        p += 4;
        if (size_t(end - p) < len) return false;
        const uint8_t* t = p;
        const uint8_t* tend = p + len;
        p = tend;
        bool ok;
        if (cod == golomb) {
            golomb_in in(t, len);
            ok = decode_tile_any(f, x0, tw, shift, pred, bias, *st, in, out);
        } else {
            if (cod == rans) {
                if (!tab) tab = std::make_unique<rans_tables>();
                for (int q = 0; q < np; ++q) {
                    if (tend - t < 2) return false;
                    const uint32_t used = uint32_t(t[0]) | uint32_t(t[1]) << 8;
                    t += 2;
                    for (int b = 0; b < buckets; ++b) {
                        const int c = q * buckets + b;
                        tab->which[c] = uint8_t(rans_tables::none);
                        if (!(used >> b & 1)) continue;
                        if (!entropy::get_table(t, tend, tokens, tab->freq[c])) return false;
                        tab->build(c);
                        tab->which[c] = uint8_t(c);
                    }
                }
            }
            if (tend - t < 4) return false;
            const size_t clen = get32(t);
            t += 4;
            if (size_t(tend - t) < clen) return false;
            const uint8_t *extra = t + clen, *eend = tend;
            if (cod == rans) {
                rans_static_in in(t, clen, extra, size_t(eend - extra), *tab);
                ok = decode_tile_any(f, x0, tw, shift, pred, bias, *st, in, out);
            } else if (cod == rans_adaptive) {
                rans_adaptive_in in(t, clen, extra, size_t(eend - extra), np);
                ok = decode_tile_any(f, x0, tw, shift, pred, bias, *st, in, out);
            } else {
                binary_in in(t, clen, extra, size_t(eend - extra), np);
                ok = decode_tile_any(f, x0, tw, shift, pred, bias, *st, in, out);
            }
        }
        if (!ok) return false;
    }
    return p == end;
}

size_t decoder_memory(const frame& f) {
    const int64_t tw = std::min(tile_width, f.w);
    return sizeof(tile_state) + size_t(3 * f.chans) * size_t(tw + pad + 1) * sizeof(int32_t) +
           sizeof(rans_tables) + size_t(f.chans) * buckets * sizeof(adaptive_table);
}

}  // namespace vesk::lossless_v2
