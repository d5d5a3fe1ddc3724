// Runs every per-CPU variant of the kernels that this CPU supports on
// random inputs of many sizes and compares the results bit for bit with
// plain scalar loops written here. Prints one line per level and kernel of
// the dispatch table, "LEVEL KERNEL: ok", "LEVEL KERNEL: DIFFERS (first
// case)", "LEVEL KERNEL: NOT CHECKED" (a kernel this file has no check for)
// or "LEVEL KERNEL: skipped, ..." (a level this CPU lacks). Every kernel is
// checked on every case; the exit status is 1 when any line says DIFFERS or
// NOT CHECKED, else 0.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kernels/dispatch.hpp"
#include "kernels/lossless.hpp"

namespace {

// The fixed seed makes a run repeatable with the same standard library and the same set of
// supported levels. The generator is shared and is not reset between levels, so each level gets
// fresh data, and a draw added to one check shifts the inputs of those that run after it.
std::mt19937_64 rng(20261216);

template <class T>
std::vector<T> random_vec(size_t n, T lo, T hi) {
    std::vector<T> v(n);
    if constexpr (std::is_floating_point_v<T>) {
        std::uniform_real_distribution<T> d(lo, hi);
        for (auto& x : v) x = d(rng);
    } else {
        // The distribution runs over int64_t because the standard does not allow uint8_t as its
        // type. Both bounds are inclusive here, so 0 and 255 can both come up, while the
        // floating-point branch leaves out hi.
        std::uniform_int_distribution<int64_t> d(lo, hi);
        for (auto& x : v) x = static_cast<T>(d(rng));
    }
    return v;
}

// The kernels of the dispatch table, in its order.
#define VESK_NAME(name, top, ret, params) #name,
// Each entry's name becomes a string. main looks these strings up in results, so the names the
// checks pass to record must match them exactly, and a kernel added to the table without a check
// is reported instead of being passed over.
const char* const kernel_names[] = {VESK_KERNELS(VESK_NAME)};
#undef VESK_NAME

// Per kernel of the level being checked: the first case that differs, or ""
// when none has.
std::map<std::string, std::string> results;

// Records a case of kernel; `what` describes it.
void record(const std::string& kernel, bool same, const std::string& what) {
    // operator[] creates the entry even when the case agrees. An entry with an empty string
    // therefore means "checked, no difference", and no entry means "not checked". A failing case
    // needs a non-empty `what`, or it would read as a pass.
    std::string& first = results[kernel];
    if (!same && first.empty()) first = what;
}

// Compares bytes, not values: 0.f and -0.f differ, and two NaNs agree only with the same payload.
// Many callers pass vectors with spare elements past the count given to the kernel, so a write
// beyond the end also shows up as a difference.
template <class T>
void expect_same(const std::vector<T>& got, const std::vector<T>& want, const std::string& kernel,
                 const std::string& what) {
    // Empty vectors may hold null pointers, which memcmp must not see.
    record(kernel,
           got.size() == want.size() &&
               (got.empty() || std::memcmp(got.data(), want.data(), got.size() * sizeof(T)) == 0),
           what);
}

// Plane sizes that hit empty, odd, sub-vector and multi-vector paths.
const int sides[] = {0, 1, 2, 3, 5, 8, 16, 17, 31, 32, 33, 64, 67, 130};

void check_haar(const vesk::kernel_table& k) {
    for (int h : sides)
        for (int w : sides) {
            // Halving drops the last row or column of an odd side: a 3 x 5 input gives 1 x 2
            // bands. The input is still indexed with the full width w, so the dropped column is
            // stepped over.
            const int oh = h / 2, ow = w / 2;
            const size_t nb = size_t(oh) * ow;
            // The extra element keeps the vector non-empty, and its pointer valid, when h or w is
            // 0.
            auto b = random_vec<float>(size_t(h) * w + 1, -1e4f, 1e4f);
            std::vector<float> ref[4], got[4];
            for (int i = 0; i < 4; ++i) ref[i].assign(nb, 0.f), got[i].assign(nb, 0.f);
            for (int y = 0; y < oh; ++y)
                for (int x = 0; x < ow; ++x) {
                    float a = b[2 * y * w + 2 * x], bv = b[2 * y * w + 2 * x + 1];
                    float c = b[(2 * y + 1) * w + 2 * x], d = b[(2 * y + 1) * w + 2 * x + 1];
                    // The parentheses fix the order of the float additions. Another order can
                    // round differently, and the comparison is bit for bit, so the kernel must add
                    // in this order as well. For a, bv, c, d = 1, 2, 3, 4 the four bands get 2.5,
                    // -0.5, -1 and 0.
                    ref[0][y * ow + x] = (((a + bv) + c) + d) * 0.25f;
                    ref[1][y * ow + x] = (((a - bv) + c) - d) * 0.25f;
                    ref[2][y * ow + x] = (((a + bv) - c) - d) * 0.25f;
                    ref[3][y * ow + x] = (((a - bv) - c) + d) * 0.25f;
                }
            k.haar_2d(b.data(), got[0].data(), got[1].data(), got[2].data(), got[3].data(), h, w);
            for (int i = 0; i < 4; ++i)
                expect_same(got[i], ref[i], "haar_2d", std::to_string(h) + "x" + std::to_string(w));

            // The inverse is fed the reference bands, not the kernel's, so a fault in haar_2d
            // cannot show up as one in ihaar_2d. The plane has the even sides 2 * oh and 2 * ow,
            // which may be smaller than h and w.
            std::vector<float> plane(size_t(2 * oh) * 2 * ow), want(plane.size());
            for (int y = 0; y < oh; ++y)
                for (int x = 0; x < ow; ++x) {
                    float a = ref[0][y * ow + x], bv = ref[1][y * ow + x];
                    float c = ref[2][y * ow + x], d = ref[3][y * ow + x];
                    // Starts of output rows 2y and 2y + 1, which are 2 * ow wide rather than w. No
                    // scaling is needed here because the forward step already multiplied by 0.25:
                    // bands 2.5, -0.5, -1, 0 give back 1, 2, 3, 4.
                    const size_t r0 = size_t(2 * y) * 2 * ow, r1 = r0 + 2 * ow;
                    want[r0 + 2 * x] = ((a + bv) + c) + d;
                    want[r0 + 2 * x + 1] = ((a - bv) + c) - d;
                    want[r1 + 2 * x] = ((a + bv) - c) - d;
                    want[r1 + 2 * x + 1] = ((a - bv) - c) + d;
                }
            k.ihaar_2d(ref[0].data(), ref[1].data(), ref[2].data(), ref[3].data(), plane.data(), oh,
                       ow);
            expect_same(plane, want, "ihaar_2d", std::to_string(oh) + "x" + std::to_string(ow));
        }
}

std::string at(uint64_t n) { return "n=" + std::to_string(n); }

// Counts that hit empty, sub-vector, odd and multi-vector paths.
std::vector<uint64_t> counts() {
    std::vector<uint64_t> v;
    // Running through each count up to 300 covers the possible tail lengths of vector loops with
    // steps up to that size. The larger counts add long runs, three of them one or more past a
    // round number.
    for (uint64_t n = 0; n <= 300; ++n) v.push_back(n);
    for (uint64_t n : {511u, 1000u, 4097u, 65537u, 1000003u}) v.push_back(n);
    return v;
}

// memcpy reads the bit pattern of the float without breaking the aliasing rules, which a pointer
// cast would do.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

void check_colour(const vesk::kernel_table& k) {
    for (uint64_t n : counts()) {
        // Full-range values, so that wrapping and the shift of negatives count.
        auto d = random_vec<int32_t>(3 * n + 2, INT32_MIN, INT32_MAX);
        // Every seventh value is cut down to between -299 and 299, so ordinary small samples are
        // mixed with ones that overflow. The last two elements lie beyond the n triples and must
        // come back unchanged.
        for (size_t i = 0; i < d.size(); i += 7) d[i] = static_cast<int32_t>(d[i] % 300);
        auto want = d;
        for (uint64_t i = 0; i < n; ++i) {
            const uint32_t r = uint32_t(want[3 * i]), g = uint32_t(want[3 * i + 1]),
                           b = uint32_t(want[3 * i + 2]);
            // Sums and differences use uint32_t because they wrap by definition, where signed
            // overflow would be undefined. The halvings go through int32_t so that the shift keeps
            // the sign and rounds down: -5 becomes -3. For r, g, b = 10, 20, 5: co = 5, t = 5 + 2
            // = 7, cg = 13 and y = 7 + 6 = 13.
            const uint32_t co = r - b, t = b + uint32_t(int32_t(co) >> 1), cg = g - t,
                           y = t + uint32_t(int32_t(cg) >> 1);
            want[3 * i] = int32_t(y), want[3 * i + 1] = int32_t(co), want[3 * i + 2] = int32_t(cg);
        }
        k.ycocg_forward(d.data(), n);
        expect_same(d, want, "ycocg_forward", at(n));

        // Whole and fractional values, signed zeros, infinities and NaNs.
        auto f = random_vec<float>(3 * n + 2, -1e6f, 1e6f);
        const float inf = from_bits(0x7f800000u), nan = from_bits(0x7fc00001u);
        const float neg_nan = from_bits(0xffc12345u);
        const float specials[] = {0.f,        -0.f, 0.5f, -0.5f, 1.5f,    -1.5f, 8388609.f,
                                  -8388609.f, inf,  -inf, nan,   neg_nan, 1e-40f};
        // The step of 3 puts the special values in the first place of each triple, which is y
        // below; co and cg stay finite.
        for (size_t i = 0; i < f.size(); i += 3) f[i] = specials[(i / 3) % 13];
        for (size_t i = 1; i < f.size(); i += 5) f[i] = std::floor(f[i]);
        auto fw = f;
        for (uint64_t i = 0; i < n; ++i) {
            const float y = fw[3 * i], co = fw[3 * i + 1], cg = fw[3 * i + 2];
            // Undoes the forward steps in reverse order, with floor in place of the shift. From y,
            // co, cg = 13, 5, 13: t = 13 - 6 = 7, g = 20, b = 7 - 2 = 5, and then r = 5 + 5 = 10.
            // The 0.5f products and the order of operations have to match for equal bits.
            const float t = y - std::floor(cg * 0.5f), g = cg + t, b = t - std::floor(co * 0.5f);
            fw[3 * i] = b + co, fw[3 * i + 1] = g, fw[3 * i + 2] = b;
        }
        k.ycocg_inverse(f.data(), n);
        std::vector<uint32_t> gb, wb;
        for (size_t i = 0; i < f.size(); ++i) gb.push_back(bits(f[i])), wb.push_back(bits(fw[i]));
        expect_same(gb, wb, "ycocg_inverse", at(n));
    }
}

void check_frame(const vesk::kernel_table& k) {
    for (uint64_t n : counts()) {
        // The 64 bytes past n leave room for the sum that starts at offset 3, and show a block_xor
        // that writes too far.
        auto p = random_vec<uint8_t>(n + 64, 0, 255), c = random_vec<uint8_t>(n + 64, 0, 255);
        // Making every third byte 255 pushes the sums up, so that an accumulator too narrow for
        // the count is more likely to overflow.
        for (uint64_t i = 0; i < n; i += 3) p[i] = 255;
        uint64_t sum = 0;
        for (uint64_t i = 0; i < n; ++i) sum += p[i];
        record("byte_sum", k.byte_sum(p.data(), n) == sum, at(n));
        // Unaligned starts, too.
        uint64_t sum1 = 0;
        for (uint64_t i = 0; i < n; ++i) sum1 += p[i + 3];
        record("byte_sum", k.byte_sum(p.data() + 3, n) == sum1, at(n) + " at +3");

        auto t = p, want = p;
        for (uint64_t i = 0; i < n; ++i) want[i] ^= c[i];
        k.block_xor(t.data(), c.data(), n);
        expect_same(t, want, "block_xor", at(n));
        // Overlapping buffers: the one-at-a-time order, in both directions.
        for (int shift : {1, -1, 17, -33}) {
            auto buf = random_vec<uint8_t>(n + 80, 0, 255), ref = buf;
            uint8_t* tgt = buf.data() + 40;
            const uint8_t* src = buf.data() + 40 + shift;
            for (uint64_t i = 0; i < n; ++i) ref[40 + i] ^= ref[40 + shift + i];
            k.block_xor(tgt, src, n);
            expect_same(buf, ref, "block_xor", at(n) + " overlap " + std::to_string(shift));
        }

        std::vector<float> d(n + 3, -7.f), dw(n + 3, -7.f);
        // The difference is the second argument minus the first, from -255 to 255, which a float
        // holds exactly. The three trailing -7 values must survive.
        for (uint64_t i = 0; i < n; ++i) dw[i] = float(c[i]) - float(p[i]);
        k.frame_diff(p.data(), c.data(), d.data(), n);
        expect_same(d, dw, "frame_diff", at(n));
    }
}

void check_filters(const vesk::kernel_table& k) {
    for (uint64_t n : counts()) {
        auto x = random_vec<int16_t>(n + 1, INT16_MIN, INT16_MAX);
        auto a = random_vec<int16_t>(n + 1, INT16_MIN, INT16_MAX);
        auto b = random_vec<int16_t>(n + 1, INT16_MIN, INT16_MAX);
        auto c = random_vec<int16_t>(n + 1, INT16_MIN, INT16_MAX);
        // Small values too, where ties are common.
        for (uint64_t i = 0; i < n; i += 2)
            a[i] = int16_t(a[i] % 4), b[i] = int16_t(b[i] % 4), c[i] = int16_t(c[i] % 4);
        // The largest sample against the lowest neighbours forces the subtraction to wrap: the
        // prediction is -32768, 32767 + 32768 = 65535, and this is stored as -1.
        for (uint64_t i = 0; i < n; i += 5) x[i] = INT16_MAX, a[i] = b[i] = c[i] = INT16_MIN;
        std::vector<int16_t> out(n + 1, 3), want(n + 1, 3);
        for (uint64_t i = 0; i < n; ++i) {
            // 32 bits are needed, since p can reach 98302 in size and more. Ties go to a first,
            // then b, then c. With a, b, c = 4, 1, 2, p is 3 and the distances are 1, 2 and 1, so
            // a wins over c and the prediction is 4.
            const int32_t p = a[i] + b[i] - c[i];
            const int32_t pa = std::abs(p - a[i]), pb = std::abs(p - b[i]), pc = std::abs(p - c[i]);
            const int32_t pr = (pa <= pb && pa <= pc) ? a[i] : (pb <= pc ? b[i] : c[i]);
            want[i] = int16_t(uint16_t(uint32_t(x[i] - pr)));
        }
        k.paeth_row(x.data(), a.data(), b.data(), c.data(), out.data(), int64_t(n));
        expect_same(out, want, "paeth_row", at(n));

        int64_t cost = 0;
        // Only the low byte of the sample counts, read as signed: 0x00FF is -1 and costs 1, 0x0180
        // is -128 and costs 128. The int cast matters for the latter, as 128 does not fit int8_t.
        for (uint64_t i = 0; i < n; ++i) cost += std::abs(int(int8_t(uint8_t(x[i] & 0xFF))));
        record("row_cost", k.row_cost(x.data(), int64_t(n)) == cost, at(n));
    }
}

void check_tiles(const vesk::kernel_table& k) {
    // A 3 x 4 grid of blocks in the blocked layout, copied into a 2 x 3 tile
    // and, with rows overlapping by half a row, within one buffer.
    const int64_t gh = 3, gw = 4;
    auto grid = random_vec<float>(size_t(gh * 16 * gw * 16), -1e3f, 1e3f);
    // Strides in bytes: to the next row of blocks, the next row inside a block, the next block to
    // the right and the next float. For this grid they are 4096, 256, 64 and 4; for the tile
    // below, 3072, 192, 64 and 4.
    const int64_t gs[4] = {16 * gw * 16 * 4, gw * 16 * 4, 16 * 4, 4};
    std::vector<float> tile(2 * 16 * 3 * 16, 0.f), want(tile.size(), 0.f);
    const int64_t ts[4] = {16 * 3 * 16 * 4, 3 * 16 * 4, 16 * 4, 4};
    for (int y = 0; y < 2; ++y)
        for (int sy = 0; sy < 16; ++sy)
            for (int x = 0; x < 3; ++x)
                for (int sx = 0; sx < 16; ++sx)
                    want[((y * 16 + sy) * 3 + x) * 16 + sx] =
                        grid[(((1 + y) * 16 + sy) * gw + 1 + x) * 16 + sx];
    // Starts at block row 1, block column 1, 4096 + 64 bytes in. The 2 x 3 blocks then reach the
    // last row and column of the grid, and the `1 + y` and `1 + x` above follow the same offset.
    const char* src = reinterpret_cast<const char*>(grid.data()) + gs[0] + gs[2];
    k.copy_blocks(src, gs, reinterpret_cast<char*>(tile.data()), ts, 2, 3);
    expect_same(tile, want, "copy_blocks", "2 x 3 blocks");

    auto buf = random_vec<float>(16 * 16 * 2 + 8, -1e3f, 1e3f), ref = buf;
    // The block strides are 0 because only one block is copied. The target starts 8 floats after
    // the source, and rows follow each other every 16 floats. The reference copies float by float,
    // so the first 8 floats repeat through the whole target; a kernel that read 16 floats before
    // storing them would differ.
    const int64_t bs[4] = {0, 16 * 4, 0, 4};
    for (int sy = 0; sy < 16; ++sy)
        for (int sx = 0; sx < 16; ++sx) ref[8 + sy * 16 + sx] = ref[sy * 16 + sx];
    k.copy_blocks(reinterpret_cast<const char*>(buf.data()), bs,
                  reinterpret_cast<char*>(buf.data() + 8), bs, 1, 1);
    expect_same(buf, ref, "copy_blocks", "overlap");
}

// round(x) halves away from zero, saturated to int16, NaN to 0: the codec's
// rule, written plainly.
int16_t plain_round(float x) {
    // NaN has to be caught first, because it fails both limit tests and converting it to an
    // integer is undefined. Clamping before the cast covers infinities as well: 32767.5 rounds to
    // 32768 and becomes 32767, and -32768.5 becomes -32768.
    if (std::isnan(x)) return 0;
    const double r = std::round(static_cast<double>(x));
    return static_cast<int16_t>(r < -32768 ? -32768 : r > 32767 ? 32767 : r);
}

void check_codec(const vesk::kernel_table& k) {
    const float steps[] = {1.f, 4.25f, 8.5f, 56.5f};
    for (uint64_t n : counts()) {
        auto v = random_vec<float>(n + 1, -5e5f, 5e5f);
        const float inf = from_bits(0x7f800000u), nan = from_bits(0x7fc00000u);
        const float specials[] = {0.f,      -0.f, 0.5f, -0.5f, 2.5f,   -2.5f, 32767.5f, -32768.5f,
                                  40000.4f, inf,  -inf, nan,   1e-40f, 1.99f, -1.99f};
        for (size_t i = 0; i < n; i += 2) v[i] = specials[(i / 2) % 15];
        // Brings every fourth value, from index 1, to less than 70 in size, near the steps and
        // thresholds used below. Indices 3, 7 and so on keep the full range, where many results
        // saturate.
        for (size_t i = 1; i < n; i += 4) v[i] = std::fmod(v[i], 70.f);
        std::vector<int16_t> got(n + 1, 9), want(n + 1, 9);
        for (uint64_t i = 0; i < n; ++i) want[i] = plain_round(v[i]);
        k.round_codes(v.data(), got.data(), int64_t(n));
        expect_same(got, want, "round_codes", at(n));
        for (float q : steps)
            for (float nf : {0.f, 1.f, 7.f}) {
                // The threshold applies to the value before division. With q = 4.25 and nf = 7,
                // 6.9 gives 0 although 6.9 / 4.25 is about 1.62 and would round to 2. A NaN fails
                // the comparison and becomes 0 through plain_round; with nf = 0 nothing is cut.
                for (uint64_t i = 0; i < n; ++i)
                    want[i] = std::fabs(v[i]) < nf ? int16_t(0) : plain_round(v[i] / q);
                k.quant_codes(v.data(), got.data(), int64_t(n), q, nf);
                expect_same(got, want, "quant_codes",
                            at(n) + " q=" + std::to_string(q) + " nf=" + std::to_string(nf));
            }

        auto codes = random_vec<int16_t>(n + 1, INT16_MIN, INT16_MAX);
        // widen and dequant take the codes as raw bytes, n codes being 2 * n bytes in the
        // machine's own byte order.
        const char* bytes = reinterpret_cast<const char*>(codes.data());
        std::vector<float> f(n + 1, 3.f), fw(n + 1, 3.f);
        for (uint64_t i = 0; i < n; ++i) fw[i] = float(codes[i]);
        k.widen(bytes, f.data(), int64_t(n));
        expect_same(f, fw, "widen", at(n));
        for (float q : steps) {
            for (uint64_t i = 0; i < n; ++i) fw[i] = float(codes[i]) * q;
            k.dequant(bytes, f.data(), int64_t(n), q);
            expect_same(f, fw, "dequant", at(n) + " q=" + std::to_string(q));
        }

        auto x = random_vec<float>(n + 1, -100.f, 400.f);
        // Only the first nine specials are used, which are finite. A NaN would pass both limits of
        // the plain clamp and reach the int cast, where the result is undefined.
        for (size_t i = 0; i < n; i += 3) x[i] = specials[(i / 3) % 9];
        std::vector<uint8_t> u(n + 1, 7), uw(n + 1, 7);
        for (uint64_t i = 0; i < n; ++i) {
            // Clamped first, then cut toward zero, not rounded: 2.5 gives 2, -0.5 gives 0 and 400
            // gives 255.
            const float c = x[i] < 0.f ? 0.f : x[i] > 255.f ? 255.f : x[i];
            uw[i] = static_cast<uint8_t>(static_cast<int>(c));
        }
        k.to_u8(x.data(), u.data(), int64_t(n));
        expect_same(u, uw, "to_u8", at(n));

        for (int ch : {1, 2, 3, 4}) {
            // The planes start n + 5 bytes apart, so a kernel that took n as the stride would read
            // the wrong bytes. With n = 2 and ch = 3 they start at 0, 7 and 14, and the output
            // takes bytes 0, 7, 14, 1, 8, 15.
            auto planes = random_vec<uint8_t>(size_t(ch) * (n + 5), 0, 255);
            std::vector<uint8_t> o(size_t(ch) * n + 2, 1), ow(o);
            for (uint64_t i = 0; i < n; ++i)
                for (int c = 0; c < ch; ++c) ow[i * ch + c] = planes[c * (n + 5) + i];
            k.interleave(planes.data(), int64_t(n + 5), ch, o.data(), int64_t(n));
            expect_same(o, ow, "interleave", at(n) + " ch=" + std::to_string(ch));
        }
    }
}

// The lossless kernels against the rules of lossless.hpp written plainly:
// the median edge predictor by its three cases, wrapping in 64 bits, the
// class by counting thresholds, and a decoder row that reads the streams
// one sample at a time.
namespace ll = vesk::lossless;

int64_t plain_med(int64_t a, int64_t b, int64_t c) {
    // With a = 10 and b = 20, c = 25 gives 10, c = 5 gives 20 and c = 12 gives 18. The result
    // never leaves the range between a and b.
    if (c >= std::max(a, b)) return std::min(a, b);
    if (c <= std::min(a, b)) return std::max(a, b);
    return a + b - c;
}

// The prediction of column i of a row; xu == nullptr in the first row.
int64_t plain_predict(int mode, const int32_t* x, const int32_t* xu, const int32_t* r,
                      const int32_t* ru, int64_t i, int64_t w) {
    // Reads neighbours through the two callables, so the same edge rules serve plain samples and
    // differences from the reference. Column 0 takes the value above, the first row the one to the
    // left, and the very first sample 0. `above` is not called in the first row, so the null xu is
    // never read.
    auto med_of = [&](auto at, auto above) -> int64_t {
        if (i == 0) return xu ? above(0) : 0;
        if (!xu) return at(i - 1);
        return plain_med(at(i - 1), above(i), above(i - 1));
    };
    const int64_t m = med_of([&](int64_t j) -> int64_t { return x[j]; },
                             [&](int64_t j) -> int64_t { return xu[j]; });
    if (mode == ll::smooth) {
        // r holds the reference's mean here; missing neighbours are it.
        const int64_t g = r[i], west = i > 0 ? x[i - 1] : g, north = xu ? xu[i] : g;
        const int64_t ne = xu && i + 1 < w ? xu[i + 1] : g;
        // The weights 8, 3, 3 and 2 add up to 16, and the extra 8 rounds to nearest: g = 10, west
        // = 12, north = 8, ne = 9 give 166 and so 10. The negative branch rounds down, as plain
        // division would cut toward zero: v = -1 gives -1, not 0.
        const int64_t v = 8 * g + 3 * west + 3 * north + 2 * ne + 8;
        return v >= 0 ? v / 16 : -((-v + 15) / 16);
    }
    if (mode == ll::intra) return m;
    if (mode == ll::same) return r[i];
    // Predicts how far the row departs from its reference and adds that to r[i]. At the first
    // sample of a first row the departure is 0, so the prediction is r[i] itself.
    if (mode == ll::change)
        return r[i] + med_of([&](int64_t j) -> int64_t { return int64_t(x[j]) - r[j]; },
                             [&](int64_t j) -> int64_t { return int64_t(xu[j]) - ru[j]; });
    // Modes not named above use the mean of r[i] and the median prediction, rounded down: a sum of
    // -3 gives -2.
    const int64_t sum = r[i] + m;
    return sum >= 0 ? sum / 2 : -((-sum + 1) / 2);
}

uint32_t plain_zigzag(int64_t x, int64_t pred, int bits) {
    const int64_t m = int64_t(1) << bits;
    // The second remainder is needed because % keeps the sign of a negative dividend. The
    // difference is then moved into -m/2 to m/2 - 1 and folded so that 0, -1, 1, -2 become 0, 1,
    // 2, 3. With 8 bits, x = 250 and pred = 3: 247 wraps to -9 and gives 17. The result is always
    // below 2^bits.
    int64_t e = ((x - pred) % m + m) % m;
    if (e >= m / 2) e -= m;
    return uint32_t(e >= 0 ? 2 * e : -2 * e - 1);
}

int plain_class(uint64_t s, int tshift) {
    // The cap of 127 lies above the last threshold, 84, so it never changes the class. The class
    // is the number of thresholds reached, 0 to 7: s = 25 with tshift = 1 gives 12, which reaches
    // 2, 6 and 12, hence class 3.
    const uint64_t v = std::min<uint64_t>(s >> tshift, 127);
    int k = 0;
    for (uint64_t t : {2, 6, 12, 20, 32, 52, 84}) k += v >= t;
    return k;
}

void plain_classes(const uint32_t* zu, const uint32_t* zuu, int tshift, uint8_t* cls, int64_t w) {
    for (int64_t i = 0; i < w; ++i) {
        uint64_t s = 0;
        // At the ends the missing neighbour is replaced by the column itself: a row above of 4, 6,
        // 10 gives 4 + 4 + 6 = 14 in column 0. Without a row above, s stays 0 and every column
        // gets class 0; zuu counts only when zu is there too.
        if (zu) s += zu[std::max<int64_t>(i - 1, 0)] + zu[i] + zu[std::min<int64_t>(i + 1, w - 1)];
        if (zu && zuu) s += zuu[i];
        cls[i] = uint8_t(plain_class(s, tshift));
    }
}

// A row of random samples of a plane of `bits` bits (chroma: odd bits).
std::vector<int32_t> plane_row(int64_t w, int bits, bool smooth) {
    // Odd depths are signed and symmetric, 9 bits giving -255 to 255; even ones are unsigned, 8
    // bits giving 0 to 255.
    const int32_t lo = bits & 1 ? -(1 << (bits - 1)) + 1 : 0,
                  hi = bits & 1 ? (1 << (bits - 1)) - 1 : (1 << bits) - 1;
    auto v = random_vec<int32_t>(size_t(w), lo, hi);
    if (smooth)
        for (int64_t i = 1; i < w; ++i)
            v[i] = std::clamp<int32_t>(v[i - 1] + int32_t(v[i] % 5), lo, hi);
    return v;
}

void check_lossless(const vesk::kernel_table& k) {
    // Width 0 is left out: the short-stream case below reads the class of column 0, which must
    // exist.
    const int widths[] = {1, 2, 3, 5, 16, 17, 33, 67, 130};
    for (int w : widths)
        for (int bits : {8, 9, 16, 17})
            for (int mode = 0; mode < 5; ++mode)
                for (int first = 0; first < 2; ++first) {
                    const bool smooth = (w + bits + mode) % 2;
                    auto x = plane_row(w, bits, smooth), xu = plane_row(w, bits, smooth),
                         r = plane_row(w, bits, smooth), ru = plane_row(w, bits, smooth);
                    const int32_t* xup = first ? nullptr : xu.data();
                    std::vector<uint32_t> z(size_t(w) + 1, 7), want(z);
                    for (int64_t i = 0; i < w; ++i)
                        want[i] = plain_zigzag(
                            x[i], plain_predict(mode, x.data(), xup, r.data(), ru.data(), i, w),
                            bits);
                    k.lossless_residual_row(x.data(), xup, r.data(), ru.data(), mode, bits,
                                            z.data(), w);
                    const std::string what =
                        "w=" + std::to_string(w) + " bits=" + std::to_string(bits) +
                        " mode=" + std::to_string(mode) + (first ? " first row" : "");
                    expect_same(z, want, "lossless_residual_row", what);

                    uint64_t cost = 0;
                    // Adds floor(log2(z + 1)) for each residual: 0 costs 0, 1 costs 1, and 6 costs
                    // 2 as 7 goes to 3 and then 1. The kernel gets the reference residuals, so the
                    // result does not depend on lossless_residual_row.
                    for (int64_t i = 0; i < w; ++i)
                        for (uint64_t v = uint64_t(want[i]) + 1; v > 1; v >>= 1) ++cost;
                    record("lossless_cost_row", k.lossless_cost_row(want.data(), w) == cost, what);

                    for (int rows = 0; rows < 3; ++rows)
                        for (int tshift : {0, 1, 5}) {
                            auto zu = random_vec<uint32_t>(size_t(w), 0, 200);
                            // These values go far beyond those of zu, so that large sums, well
                            // past the highest threshold, are tested too.
                            auto zuu = random_vec<uint32_t>(size_t(w), 0, 1u << 17);
                            const uint32_t* zup = rows > 0 ? zu.data() : nullptr;
                            const uint32_t* zuup = rows > 1 ? zuu.data() : nullptr;
                            std::vector<uint8_t> cls(size_t(w) + 1, 9), cw(cls);
                            plain_classes(zup, zuup, tshift, cw.data(), w);
                            k.lossless_class_row(zup, zuup, tshift, cls.data(), w);
                            expect_same(cls, cw, "lossless_class_row",
                                        what + " rows above " + std::to_string(rows));
                        }
                }

    // A decoder row: every plane's residuals against the plain predictor,
    // their classes and streams, then the row back from the streams.
    for (int w : widths)
        for (int planes = 1; planes <= 4; ++planes)
            for (int depth = 1; depth <= 2; ++depth)
                for (int colour = 0; colour < (planes >= 3 ? 2 : 1); ++colour)
                    for (int mode = 0; mode < 5; ++mode)
                        for (int rows = 0; rows < 3; ++rows) {
                            ll::row_state s;
                            s.w = w;
                            s.planes = planes;
                            s.mode = mode;
                            // s.xu is filled in below even when rows is 0, while the expected
                            // residuals are then computed without a row above. The kernel must
                            // therefore not predict from xu when first_row is set.
                            s.first_row = rows == 0;
                            std::vector<std::vector<int32_t>> x(planes), xu(planes), r(planes),
                                ru(planes), xo(planes);
                            std::vector<std::vector<uint32_t>> zu(planes), zuu(planes), zw(planes),
                                zo(planes);
                            std::vector<std::vector<uint8_t>> cls(planes), stream(planes * 8);
                            std::vector<uint32_t> z_of_class;
                            for (int p = 0; p < planes; ++p) {
                                // The colour transform makes planes 1 and 2 signed differences,
                                // which need one more bit: 9 or 17 instead of 8 or 16.
                                const int bits = 8 * depth + (colour && (p == 1 || p == 2));
                                x[p] = plane_row(w, bits, (w + p) % 2);
                                xu[p] = plane_row(w, bits, true);
                                r[p] = plane_row(w, bits, (w + p) % 3 == 0);
                                ru[p] = plane_row(w, bits, true);
                                zu[p] = random_vec<uint32_t>(size_t(w), 0, 60);
                                zuu[p] = random_vec<uint32_t>(size_t(w), 0, 60);
                                const uint32_t* zup = rows > 0 ? zu[p].data() : nullptr;
                                cls[p].assign(size_t(w), 0);
                                const int tshift = p % 2;
                                plain_classes(zup, rows > 1 ? zuu[p].data() : nullptr, tshift,
                                              cls[p].data(), w);
                                zw[p].resize(size_t(w));
                                std::vector<uint32_t> per[8];
                                for (int64_t i = 0; i < w; ++i) {
                                    zw[p][i] =
                                        plain_zigzag(x[p][i],
                                                     plain_predict(mode, x[p].data(),
                                                                   rows ? xu[p].data() : nullptr,
                                                                   r[p].data(), ru[p].data(), i, w),
                                                     bits);
                                    // Residuals go to the stream of their class in column order.
                                    // The decoder works out the same class for each column and
                                    // takes the next entry of that stream, so a single wrong class
                                    // would throw off what follows.
                                    per[cls[p][i]].push_back(zw[p][i]);
                                }
                                for (int c = 0; c < 8; ++c) {
                                    const size_t n = per[c].size();
                                    auto& st = stream[p * 8 + c];
                                    // Each stream in a block of its own size, one spare byte.
                                    st.assign(ll::stream_bytes(n, bits) + 1, 0);
                                    for (size_t j = 0; j < n; ++j) {
                                        // A stream holds n low bytes, then n high bytes when depth
                                        // is 2, then the top bits for odd depths, eight to a byte
                                        // with the lowest bit first. With bits = 17 and n = 10,
                                        // the high bytes start at 10 and the top bits at 20; entry
                                        // 9 has bit 1 of byte 21.
                                        st[j] = uint8_t(per[c][j]);
                                        if (depth == 2) st[n + j] = uint8_t(per[c][j] >> 8);
                                        if (bits & 1)
                                            st[n * depth + j / 8] |=
                                                uint8_t(((per[c][j] >> (bits - 1)) & 1) << (j % 8));
                                    }
                                    // These pointers stay valid because the outer vector was sized
                                    // beforehand and st is not resized after this. With depth 1,
                                    // hi equals top, since there are no high bytes.
                                    s.lo[p][c] = st.data();
                                    s.hi[p][c] = st.data() + n;
                                    s.top[p][c] = st.data() + n * depth;
                                    s.count[p][c] = n;
                                    s.pos[p][c] = 0;
                                }
                                // The outputs start with fillers, so columns that were left alone
                                // show up; 1 << 30 is larger than any residual here. The decoder
                                // gets xo, not x, so its left neighbours are samples it has
                                // decoded itself.
                                xo[p].assign(size_t(w), -1);
                                zo[p].assign(size_t(w), 1u << 30);
                                s.x[p] = xo[p].data();
                                s.xu[p] = xu[p].data();
                                s.r[p] = r[p].data();
                                s.ru[p] = ru[p].data();
                                s.z[p] = zo[p].data();
                                s.zu[p] = zup;
                                s.zuu[p] = rows > 1 ? zuu[p].data() : nullptr;
                                s.cls[p] = cls[p].data();  // overwritten with the same classes
                                s.bits[p] = bits;
                                s.tshift[p] = tshift;
                            }
                            const std::string what =
                                "w=" + std::to_string(w) + " planes=" + std::to_string(planes) +
                                " depth=" + std::to_string(depth) + (colour ? " colour" : "") +
                                " mode=" + std::to_string(mode) + " rows above " +
                                std::to_string(rows);
                            bool ok = k.lossless_decode_row(&s);
                            // Success also requires every stream to be used up exactly, which
                            // catches a decoder that reads too few or too many entries but still
                            // reports true.
                            for (int p = 0; p < planes; ++p)
                                for (int c = 0; c < 8; ++c) ok &= s.pos[p][c] == s.count[p][c];
                            record("lossless_decode_row", ok, what);
                            for (int p = 0; p < planes; ++p) {
                                expect_same(xo[p], x[p], "lossless_decode_row", what);
                                expect_same(zo[p], zw[p], "lossless_decode_row", what);
                            }
                            // One sample short in the last plane's first class: refused.
                            for (int p = 0; p < planes; ++p)
                                for (int c = 0; c < 8; ++c) s.pos[p][c] = 0;
                            const int last = planes - 1;
                            const int c0 = cls[last][0];
                            // Column 0 has class c0, so this count is at least 1 and cannot wrap
                            // below 0. Only the return value is checked afterwards, not what the
                            // refused call left in the outputs.
                            --s.count[last][c0];
                            record("lossless_decode_row", !k.lossless_decode_row(&s),
                                   what + " short stream");
                        }

    // Rows of planes back to interleaved samples.
    for (int w : widths)
        for (int chans = 1; chans <= 4; ++chans)
            for (int depth = 1; depth <= 2; ++depth)
                for (int colour = 0; colour < (chans >= 3 ? 2 : 1); ++colour) {
                    const int B = 8 * depth;
                    std::vector<int32_t> planes(size_t(chans) * w);
                    for (int p = 0; p < chans; ++p) {
                        auto v = plane_row(w, B + (colour && (p == 1 || p == 2)), false);
                        std::copy(v.begin(), v.end(), planes.begin() + p * w);
                    }
                    const size_t n = size_t(chans) * w * depth;
                    std::vector<uint8_t> got(n + 2, 5), want(n + 2, 5);
                    auto put = [&](int64_t i, int c, int64_t v) {
                        // Keeps the low B bits, since random planes can lead to colours outside
                        // the sample range: -3 at depth 1 is stored as 253.
                        const uint32_t u = uint32_t(v) & ((1u << B) - 1);
                        const size_t at = (size_t(i) * chans + c) * depth;
                        if (depth == 1) {
                            want[at] = uint8_t(u);
                        } else {
                            const uint16_t u16 = uint16_t(u);
                            // Stores the sample in the machine's byte order; memcpy works on a
                            // byte buffer without needing an aligned uint16_t there.
                            std::memcpy(&want[at], &u16, 2);
                        }
                    };
                    for (int64_t i = 0; i < w; ++i) {
                        if (colour) {
                            const int64_t y = planes[i], co = planes[w + i], cg = planes[2 * w + i];
                            // The halvings round down for negative values too, as in the forward
                            // shift. For y, co, cg = 100, -3, 5: t = 100 - 2 = 98, g = 103, b = 98
                            // + 2 = 100 and r = 97.
                            const int64_t t = y - (cg >= 0 ? cg / 2 : -((-cg + 1) / 2));
                            const int64_t g = cg + t, b = t - (co >= 0 ? co / 2 : -((-co + 1) / 2));
                            put(i, 0, b + co), put(i, 1, g), put(i, 2, b);
                            // The fourth plane takes no part in the colour transform and is copied
                            // as it is.
                            if (chans == 4) put(i, 3, planes[3 * w + i]);
                        } else {
                            for (int c = 0; c < chans; ++c) put(i, c, planes[c * w + i]);
                        }
                    }
                    k.lossless_from_planes(planes.data(), depth, chans, colour, got.data(), w);
                    expect_same(got, want, "lossless_from_planes",
                                "w=" + std::to_string(w) + " chans=" + std::to_string(chans) +
                                    " depth=" + std::to_string(depth) + (colour ? " colour" : ""));
                }
}

}  // namespace

int main() {
    bool failed = false;
    for (int i = 0; i < vesk::isa_count; ++i) {
        const auto level = static_cast<vesk::isa>(i);
        const char* name = vesk::isa_name(level);
        const vesk::kernel_table* k = vesk::kernels_for(level);
        // A null table means the CPU lacks this level. Its kernels are listed as skipped and do
        // not affect the exit status.
        if (!k) {
            for (const char* kernel : kernel_names)
                std::printf("%s %s: skipped, this CPU lacks %s\n", name, kernel, name);
            continue;
        }
        // Must come before the checks of each level; otherwise entries of an earlier level would
        // hide a missing check or carry its failures over.
        results.clear();
        check_haar(*k);
        check_colour(*k);
        check_frame(*k);
        check_filters(*k);
        check_tiles(*k);
        check_codec(*k);
        check_lossless(*k);
        for (const char* kernel : kernel_names) {
            // find, not operator[], because the latter would insert an empty string and turn an
            // unchecked kernel into "ok".
            const auto r = results.find(kernel);
            if (r == results.end()) {
                std::printf("%s %s: NOT CHECKED\n", name, kernel);
                failed = true;
            } else if (!r->second.empty()) {
                std::printf("%s %s: DIFFERS (%s)\n", name, kernel, r->second.c_str());
                failed = true;
            } else {
                std::printf("%s %s: ok\n", name, kernel);
            }
        }
    }
    std::printf("widest level here: %s\n", vesk::isa_name(vesk::widest_isa()));
    return failed ? 1 : 0;
}
