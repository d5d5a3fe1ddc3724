// The lossy codec: band decomposition and quantisation, the encoder and the
// decoder. The format is described in lossy.hpp.
//
// Both directions work in strips: four plane rows give two rows of each
// level-1 band and one row of each level-2 band. The kernels compute every
// band element from its own 2x2 block, so running them strip by strip gives
// the same bits as running them on whole planes, while the working set stays
// in cache and each code is written once, straight into its layer.
#include "lossy.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "dispatch.hpp"
#include "strided.hpp"
#include "wavelet.hpp"

namespace vesk::lossy {

namespace {

constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

template <class To, class From>
VESK_INLINE To bits_as(From v) {
    static_assert(sizeof(To) == sizeof(From));
    To r;
    std::memcpy(&r, &v, sizeof r);
    return r;
}

// The quantiser and the output conversion test floats through their bit
// patterns: integer selects let the compiler vectorise the loops, where
// float comparisons (which may trap) would keep them scalar. For floats of
// one sign, the order of the bit patterns is the order of the values.

// round(x), halves away from zero, saturated to -32768..32767; NaN gives 0.
VESK_INLINE int16_t sat_round(float x) {
    const int32_t b = bits_as<int32_t>(x);
    const int32_t mag = b & 0x7FFFFFFF;
    const float a = bits_as<float>(mag < 0x47000000 ? mag : 0x47000000);  // min(|x|, 32768)
    const int32_t t = static_cast<int32_t>(a);
    const int32_t f = bits_as<int32_t>(a - static_cast<float>(t));  // the fraction, exact
    const int32_t r = t + (f >= 0x3F000000);                        // fraction >= 0.5
    const int32_t v = b < 0 ? -r : (r < 32767 ? r : 32767);
    return static_cast<int16_t>(mag > 0x7F800000 ? 0 : v);
}

// Codes of the approximation band: no step, no deadzone.
VESK_INLINE void round_codes_body(const float* src, int16_t* dst, int64_t n) {
    for (int64_t i = 0; i < n; ++i) dst[i] = sat_round(src[i]);
}

// Codes of a detail band: 0 when |v| < nf, tested before dividing, else
// round(v / q). A NaN coefficient is outside the deadzone and gives 0.
VESK_INLINE void quant_codes_body(const float* src, int16_t* dst, int64_t n, float q, float nf) {
    const int32_t lim = nf > 0.f ? bits_as<int32_t>(nf) : 0;  // |v| < nf as bit patterns
    for (int64_t i = 0; i < n; ++i) {
        const float v = src[i];
        const int16_t c = sat_round(v / q);
        dst[i] = (bits_as<int32_t>(v) & 0x7FFFFFFF) < lim ? int16_t(0) : c;
    }
}

// Decomposes and quantises one h x w plane (h, w >= 0) into out[0..6], the
// seven bands in order, each row-major. rows(y, n) gives plane rows y to
// y+n-1 as one run with row stride w; scratch is reused between calls.
template <class Rows>
void plane_to_codes(Rows&& rows, int h, int w, int16_t* const out[7], float q1, float q2, float nf,
                    std::vector<float>& scratch) {
    const int64_t oh = h / 2, ow = w / 2, oh2 = oh / 2, ow2 = ow / 2;
    if (oh <= 0 || ow <= 0) return;
    const auto quant_codes = kernels().quant_codes;
    const auto round_codes = kernels().round_codes;
    scratch.resize(static_cast<size_t>(8 * ow + 4 * ow2));
    float* l1[4];  // two rows of each level-1 band
    float* l2[4];  // one row of each level-2 band
    for (int k = 0; k < 4; ++k) {
        l1[k] = scratch.data() + k * 2 * ow;
        l2[k] = scratch.data() + 8 * ow + k * ow2;
    }
    for (int64_t y = 0; y < oh2; ++y) {
        haar_2d_raw(rows(4 * y, 4), l1[0], l1[1], l1[2], l1[3], 4, w);
        for (int k = 1; k < 4; ++k) quant_codes(l1[k], out[3 + k] + 2 * y * ow, 2 * ow, q1, nf);
        haar_2d_raw(l1[0], l2[0], l2[1], l2[2], l2[3], 2, static_cast<int>(ow));
        round_codes(l2[0], out[0] + y * ow2, ow2);
        for (int k = 1; k < 4; ++k) quant_codes(l2[k], out[k] + y * ow2, ow2, q2, nf);
    }
    if (oh % 2) {  // the last level-1 row reaches no level-2 block
        const int64_t y = oh - 1;
        haar_2d_raw(rows(2 * y, 2), l1[0], l1[1], l1[2], l1[3], 2, w);
        for (int k = 1; k < 4; ++k) quant_codes(l1[k], out[3 + k] + y * ow, ow, q1, nf);
    }
}

// Value i of a little-endian int16 layer.
VESK_INLINE int16_t le16(const char* p, int64_t i) {
    uint16_t u;
    std::memcpy(&u, p + 2 * i, 2);
    if constexpr (!little_endian) u = __builtin_bswap16(u);
    int16_t v;
    std::memcpy(&v, &u, 2);
    return v;
}

// n samples clamped to 0..255 and truncated. The decoder's samples are
// always finite (codes of at most 2^15 times steps of at most 64), so NaN
// needs no case of its own.
VESK_INLINE void to_u8_body(const float* src, uint8_t* dst, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        int32_t b = bits_as<int32_t>(src[i]);
        b = b > 0 ? b : 0;                    // negative values and -0 give 0
        b = b < 0x437F0000 ? b : 0x437F0000;  // at most 255.0
        dst[i] = static_cast<uint8_t>(static_cast<int32_t>(bits_as<float>(b)));
    }
}

// Interleaves n values of each of the ch channels (channel c at src + c *
// stride) into dst, channel last.
VESK_INLINE void interleave_body(const uint8_t* src, int64_t stride, int ch, uint8_t* dst,
                                 int64_t n) {
    if (ch == 3) {
        const uint8_t *a = src, *b = src + stride, *c = src + 2 * stride;
        for (int64_t x = 0; x < n; ++x) {
            dst[3 * x] = a[x];
            dst[3 * x + 1] = b[x];
            dst[3 * x + 2] = c[x];
        }
        return;
    }
    for (int64_t x = 0; x < n; ++x)
        for (int c = 0; c < ch; ++c) dst[x * ch + c] = src[c * stride + x];
}

// n codes of a little-endian int16 layer times their step, in float32.
VESK_INLINE void dequant_body(const char* src, float* dst, int64_t n, float q) {
    for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(le16(src, i)) * q;
}

// n codes of a little-endian int16 layer as float32, unscaled.
VESK_INLINE void widen_body(const char* src, float* dst, int64_t n) {
    for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(le16(src, i));
}

}  // namespace

Steps steps(int quality, bool bit10) {
    const float ds = bit10 ? 32.f : 8.f;
    const float qf = static_cast<float>(quality);
    const float q1 = 2.f * ds - 1.5f * qf;
    const float q2 = ds - 0.75f * qf;
    const float nf = ds / 4.f - 0.2f * qf;
    return {std::max(1.f, q1), std::max(1.f, q2), std::max(0.f, nf)};
}

// ---- encoder ----------------------------------------------------------------

void encode_channel(const char* plane, int64_t s1, int64_t s2, int h, int w, int16_t* const out[7],
                    Steps s) {
    if (h < 2 || w < 2) return;  // no 2 x 2 block: every band is empty
    std::vector<float> scratch;
    // A plane is read in place when its rows follow each other as one
    // aligned run, else four rows at a time through the strides.
    const int64_t shape[2] = {h, w}, strides[2] = {s1, s2};
    const bool in_place = reinterpret_cast<uintptr_t>(plane) % alignof(float) == 0 &&
                          strided::c_contiguous(2, shape, strides, sizeof(float));
    if (in_place) {
        const float* p = reinterpret_cast<const float*>(plane);
        plane_to_codes([&](int64_t y, int) { return p + y * w; }, h, w, out, s.q1, s.q2, s.nf,
                       scratch);
        return;
    }
    std::vector<float> rows_copy(4 * size_t(w));
    plane_to_codes(
        [&](int64_t y, int n) {
            float* g = rows_copy.data();
            for (int r = 0; r < n; ++r) {
                const char* row = plane + (y + r) * s1;
                for (int64_t x = 0; x < w; ++x)
                    std::memcpy(g + r * int64_t(w) + x, row + x * s2, sizeof(float));
            }
            return static_cast<const float*>(g);
        },
        h, w, out, s.q1, s.q2, s.nf, scratch);
}

void codes_to_little_endian([[maybe_unused]] int16_t* p, [[maybe_unused]] int64_t n) {
    if constexpr (!little_endian)
        for (int64_t i = 0; i < n; ++i)
            p[i] = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(p[i])));
}

int64_t band_values(int k, int64_t h, int64_t w) {
    const int64_t s2 = (h / 4) * (w / 4), s1 = (h / 2) * (w / 2);
    return k == 0 ? s2 : k == 1 ? 3 * s2 : 3 * s1;
}

int64_t padded(int64_t side) { return 16 * ((side + 15) / 16); }

void pad_planes(const char* frame, int64_t s0, int64_t s1, int64_t s2, int64_t h, int64_t w,
                int64_t chans, float* out) {
    const int64_t ph = padded(h), pw = padded(w);
    for (int64_t c = 0; c < chans; ++c)
        for (int64_t y = 0; y < ph; ++y) {
            const char* row = frame + std::min(y, h - 1) * s0 + c * s2;
            float* dst = out + (c * ph + y) * pw;
            for (int64_t x = 0; x < w; ++x) std::memcpy(dst + x, row + x * s1, sizeof(float));
            std::fill(dst + w, dst + pw, dst[w - 1]);
        }
}

void encode_layers(const char* base, int64_t s0, int64_t s1, int64_t s2, int h, int w,
                   int64_t chans, Steps s, int16_t* l0, int16_t* l1, int16_t* l2) {
    // l0 band 0 of every channel, l1 bands 1-3 and l2 bands 4-6 of channel
    // 0, then of channel 1, and so on.
    const int64_t sz2 = band_values(0, h, w), sz1 = band_values(2, h, w) / 3;
    for (int64_t c = 0; c < chans; ++c) {
        int16_t* const out[7] = {l0 + c * sz2,           l1 + 3 * c * sz2, l1 + (3 * c + 1) * sz2,
                                 l1 + (3 * c + 2) * sz2, l2 + 3 * c * sz1, l2 + (3 * c + 1) * sz1,
                                 l2 + (3 * c + 2) * sz1};
        encode_channel(base + c * s0, s1, s2, h, w, out, s);
    }
    codes_to_little_endian(l0, chans * sz2);
    codes_to_little_endian(l1, 3 * chans * sz2);
    codes_to_little_endian(l2, 3 * chans * sz1);
}

namespace {

constexpr int64_t length_field = 4;

void put_le32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

int lzma_preset(const std::string& preset) { return preset == "Extreme" ? 9 : 2; }

int64_t stream_size(const int64_t sizes[3]) {
    int64_t total = 1;
    for (int k = 0; k < 3; ++k) {
        if (sizes[k] < 0 || uint64_t(sizes[k]) > UINT32_MAX)
            throw std::overflow_error("compressed layer is too large");
        total += length_field + sizes[k];
    }
    return total;
}

void write_stream(int quality, const char* const layers[3], const int64_t sizes[3], char* out) {
    *out++ = static_cast<char>(quality << 4 | 9);
    for (int k = 0; k < 3; ++k) {
        put_le32(out, static_cast<uint32_t>(sizes[k]));
        if (sizes[k]) std::memcpy(out + length_field, layers[k], size_t(sizes[k]));
        out += length_field + sizes[k];
    }
}

// ---- decoder ----------------------------------------------------------------

namespace {

uint32_t get_le32(const char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

[[noreturn]] void refuse(const std::string& msg) { throw std::invalid_argument(msg); }

}  // namespace

stream_frame parse_stream(const char* data, int64_t size, bool exact) {
    if (size < 1) refuse("lossy stream is empty: it has no header byte");
    stream_frame f;
    int64_t off = 1;
    for (int k = 0; k < 3; ++k) {
        if (size - off < 4)
            refuse("lossy stream ends inside the length of layer " + std::to_string(k) +
                   ": it needs bytes " + std::to_string(off) + " to " + std::to_string(off + 3) +
                   ", but the stream has " + std::to_string(size) + " bytes");
        f.size[k] = get_le32(data + off);
        off += 4;
        if (f.size[k] > size - off)
            refuse("layer " + std::to_string(k) + " runs past the end of the lossy stream: " +
                   std::to_string(f.size[k]) + " bytes from offset " + std::to_string(off) +
                   ", but the stream has " + std::to_string(size) + " bytes");
        f.start[k] = off;
        off += f.size[k];
    }
    if (exact && off != size)
        refuse("lossy stream has " + std::to_string(size - off) + " stray bytes after its layers");
    f.quality = static_cast<unsigned char>(data[0]) >> 4;
    return f;
}

int64_t layer_values(int k, int64_t h, int64_t w) { return band_values(k, padded(h), padded(w)); }

void check_layer(int k, int64_t have, int h, int w, int chans) {
    const int64_t per_chan = layer_values(k, h, w);
    if (per_chan > 0 && have / per_chan < chans)
        refuse("layer " + std::to_string(k) + " of the lossy stream holds " + std::to_string(have) +
               " values, but a " + std::to_string(h) + " x " + std::to_string(w) + " image needs " +
               std::to_string(per_chan) + " for each of its " + std::to_string(chans) +
               " channels");
}

void decode_image(const char* l0, const char* l1, const char* l2, int h, int w, int chans, Steps s,
                  uint8_t* res) {
    if (h <= 0 || w <= 0 || chans <= 0) return;  // an empty image: nothing to write
    // Planes of 16*gh x 16*gw; a level-2 band has S2 values, a level-1 band S1.
    const int64_t gh = (int64_t(h) + 15) / 16, gw = (int64_t(w) + 15) / 16;
    const int64_t S2 = 16 * gh * gw, S1 = 64 * gh * gw;

    // Row y of the level-2 bands gives rows 2y, 2y+1 of the level-1 bands and
    // plane rows 4y to 4y+3; strips below row h are not needed.
    const int64_t bw2 = 4 * gw, bw1 = 8 * gw, pw = 16 * gw;
    std::vector<float> scratch(size_t(4 * bw2 + 8 * bw1 + 4 * pw));
    // Several channels are converted into u8 (chans blocks of 4 rows) and
    // interleaved row by row; a single channel goes straight to the result.
    std::vector<uint8_t> u8(chans > 1 ? size_t(chans) * 4 * size_t(w) : 0);
    float* r2[4];
    float* r1[4];
    for (int k = 0; k < 4; ++k) {
        r2[k] = scratch.data() + k * bw2;
        r1[k] = scratch.data() + 4 * bw2 + k * 2 * bw1;
    }
    float* const full = scratch.data() + 4 * bw2 + 8 * bw1;
    const kernel_table& k = kernels();
    for (int64_t y = 0; 4 * y < h; ++y) {
        const int rows = static_cast<int>(std::min<int64_t>(4, h - 4 * y));
        for (int64_t c = 0; c < chans; ++c) {
            const int64_t a0 = c * S2 + y * bw2;
            k.widen(l0 + 2 * a0, r2[0], bw2);
            for (int j = 1; j < 4; ++j)
                k.dequant(l1 + 2 * ((3 * c + j - 1) * S2 + y * bw2), r2[j], bw2, s.q2);
            ihaar_2d_raw(r2[0], r2[1], r2[2], r2[3], r1[0], 1, static_cast<int>(bw2));
            for (int j = 1; j < 4; ++j)
                k.dequant(l2 + 2 * ((3 * c + j - 1) * S1 + 2 * y * bw1), r1[j], 2 * bw1, s.q1);
            ihaar_2d_raw(r1[0], r1[1], r1[2], r1[3], full, 2, static_cast<int>(bw1));
            for (int r = 0; r < rows; ++r) {
                if (chans == 1)
                    k.to_u8(full + r * pw, res + (4 * y + r) * int64_t(w), w);
                else
                    k.to_u8(full + r * pw, u8.data() + (int64_t(c) * 4 + r) * w, w);
            }
        }
        if (chans > 1)
            for (int r = 0; r < rows; ++r)
                k.interleave(u8.data() + r * int64_t(w), 4 * int64_t(w), chans,
                             res + (4 * y + r) * int64_t(w) * chans, w);
    }
}

}  // namespace vesk::lossy

namespace vesk {
using namespace lossy;
VESK_VARIANTS(round_codes)
VESK_VARIANTS(quant_codes)
VESK_VARIANTS(widen)
VESK_VARIANTS(dequant)
VESK_VARIANTS(to_u8)
VESK_VARIANTS(interleave)
}  // namespace vesk

// ---- band decomposition -----------------------------------------------------

void process_channel_to_bands(const float* input, int h, int w, ChannelBands& out, float q1,
                              float q2, float nf) {
    const int64_t sz1 = int64_t(h / 2) * (w / 2), sz2 = int64_t(h / 4) * (w / 4);
    if (sz1 < 0 || sz2 < 0) throw std::length_error("band size is negative");
    int16_t* dst[7];
    for (int k = 0; k < 7; ++k) {
        out.bands[k].resize(size_t(k < 4 ? sz2 : sz1));
        dst[k] = out.bands[k].data();
    }
    if (h < 0 || w < 0) {  // nothing to read: the bands of an all-zero plane
        for (auto& b : out.bands) std::fill(b.begin(), b.end(), int16_t(0));
        return;
    }
    std::vector<float> scratch;
    vesk::lossy::plane_to_codes([&](int64_t y, int) { return input + y * w; }, h, w, dst, q1, q2,
                                nf, scratch);
}
