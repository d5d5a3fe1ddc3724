// The format of vesk.Lossless (lossless.hpp): the checks of a frame's
// shape and choices, the frame table's records, the pieces of a frame's
// data; and the rows of planes and of the reference that the encoder and
// the decoder share (lossless_predict.hpp).
#include "lossless.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "lossless_predict.hpp"

namespace vesk::lossless {

namespace {

[[noreturn]] void refuse(const std::string& msg) { throw std::invalid_argument(msg); }

std::string str(int64_t v) { return std::to_string(v); }

uint32_t get_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Writes the low byte first by shifting, so the stored order matches get_le32 on any machine.
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Where the fields of a record start.
constexpr int at_mode = 0, at_shifts = 1, at_block = 2, at_dy = 3, at_dx = 19, at_tshift = 35;

}  // namespace

// --- the format -----------------------------------------------------------------------

frame shape_of(int64_t h, int64_t w, int64_t chans, int64_t depth, bool colour) {
    constexpr int64_t side = int64_t(1) << 31;
    // The side limits are tested before the product: with both sides under 2^31, h * w stays under
    // 2^62 and cannot overflow. The pixel limit keeps a class count, at most h * w, within the
    // record's 32-bit field; 65536 x 65536 is already refused.
    if (h < 1 || w < 1 || h >= side || w >= side || h * w >= (int64_t(1) << 32))
        refuse("frame of " + str(w) + " x " + str(h) + " pixels");
    if (chans < 1 || chans > max_planes) refuse("channel count " + str(chans));
    if (depth != 1 && depth != 2) refuse("sample depth " + str(depth) + " bytes");
    if (colour && chans < 3) refuse("the colour transform needs 3 or 4 channels");
    frame f;
    f.h = h;
    f.w = w;
    f.chans = int32_t(chans);
    f.depth = int32_t(depth);
    f.colour = colour;
    return f;
}

// Needs f.h and f.w set, since the shifts are checked against them. Entries of dy and dx from n on
// are not read, and the slots of f they would fill become 0, so nothing of an earlier choice stays
// behind.
void set_mode(frame& f, int64_t mode, int64_t n, const int64_t* dy, const int64_t* dx) {
    if (mode < intra || mode > smooth) refuse("mode " + str(mode));
    if (n < 0 || n > max_shifts || (mode == intra && n != 0))
        refuse(str(n) + " shifts in mode " + str(mode));
    f.mode = int32_t(mode);
    f.shifts = int32_t(n);
    for (int s = 0; s < max_shifts; ++s) {
        f.dy[s] = s < n ? dy[s] : 0;
        f.dx[s] = s < n ? dx[s] : 0;
        if (f.dy[s] < -f.h || f.dy[s] > f.h || f.dx[s] < -f.w || f.dx[s] > f.w)
            refuse("shift (" + str(f.dy[s]) + ", " + str(f.dx[s]) + ") beyond the frame");
    }
}

// Rounds up without overshooting on exact multiples: with L = 4, h = 16 gives (15 >> 4) + 1 = 1
// row of blocks and h = 17 gives 2.
int64_t map_bytes(const frame& f, int32_t block_log2) {
    return (((f.h - 1) >> block_log2) + 1) * (((f.w - 1) >> block_log2) + 1);
}

// Call after set_mode, because the entries are checked against f.mode and f.shifts. Only the
// pointer is kept, so the map must outlive the use of f.
void set_map(frame& f, int64_t block_log2, const uint8_t* map, int64_t size) {
    if (f.mode == intra) refuse("a map without a reference");
    if (block_log2 < 1 || block_log2 > max_block_log2)
        refuse("blocks of 2^" + str(block_log2) + " pixels");
    const int64_t n = map_bytes(f, int32_t(block_log2));
    if (size != n) refuse("map holds " + str(size) + " bytes, not " + str(n));
    for (int64_t i = 0; i < n; ++i)
        if (map[i] != no_shift && map[i] >= f.shifts)
            refuse("block " + str(i) + " of the map names shift " + str(map[i]) + " of " +
                   str(f.shifts));
    f.block_log2 = int32_t(block_log2);
    f.map = map;
}

void set_tshift(frame& f, int64_t n, const int64_t* tshift) {
    if (n != f.chans) refuse(str(n) + " threshold shifts for " + str(f.chans) + " planes");
    for (int p = 0; p < f.chans; ++p) {
        if (tshift[p] < 0 || tshift[p] > max_tshift) refuse("threshold shift " + str(tshift[p]));
        f.tshift[p] = int32_t(tshift[p]);
    }
}

// Co and Cg are differences and need one bit more for the sign: 8-bit colour frames give 8, 9, 9,
// 8 bits for planes 0 to 3.
int plane_bits(const frame& f, int p) {
    return 8 * f.depth + (f.colour && (p == 1 || p == 2) ? 1 : 0);
}

// An odd bit count adds a packed run of top bits, rounded up to whole bytes. For n = 10: 10 bytes
// at 8 bits, 10 + 2 = 12 at 9 bits, 20 at 16 bits and 20 + 2 = 22 at 17 bits.
uint64_t stream_bytes(uint64_t n, int bits) {
    return n * (bits >= 16 ? 2 : 1) + ((bits & 1) ? (n + 7) / 8 : 0);
}

void write_record(const frame& f, const uint64_t* counts, uint8_t* out) {
    // Clearing first leaves the unused shifts zero, which read_record insists on.
    std::memset(out, 0, size_t(record_bytes(f.chans)));
    out[at_mode] = uint8_t(f.mode);
    out[at_shifts] = uint8_t(f.shifts);
    out[at_block] = uint8_t(f.block_log2);
    for (int s = 0; s < f.shifts; ++s) {
        put_le32(out + at_dy + 4 * s, static_cast<uint32_t>(f.dy[s]));
        put_le32(out + at_dx + 4 * s, static_cast<uint32_t>(f.dx[s]));
    }
    for (int p = 0; p < f.chans; ++p) out[at_tshift + p] = uint8_t(f.tshift[p]);
    // The counts follow one threshold byte per plane, so their start depends on chans: for 3
    // planes they begin at byte 38 and fill 96 bytes, ending at 134 = record_bytes(3).
    uint8_t* c = out + at_tshift + f.chans;
    for (int i = 0; i < f.chans * classes; ++i) put_le32(c + 4 * i, uint32_t(counts[i]));
}

void read_record(const uint8_t* p, frame& f, uint64_t* counts) {
    const int64_t n = p[at_shifts], block = p[at_block];
    int64_t dy[max_shifts], dx[max_shifts];
    // Walks all four stored slots whatever n says, so a count above 4 cannot index past the
    // arrays; set_mode refuses such a count afterwards. The cast to int32_t brings back the sign
    // of negative shifts.
    for (int s = 0; s < max_shifts; ++s) {
        dy[s] = static_cast<int32_t>(get_le32(p + at_dy + 4 * s));
        dx[s] = static_cast<int32_t>(get_le32(p + at_dx + 4 * s));
        if (s >= n && (dy[s] || dx[s]))
            refuse("unused shift " + str(s) + " is (" + str(dy[s]) + ", " + str(dx[s]) +
                   "), not (0, 0)");
    }
    set_mode(f, p[at_mode], n, dy, dx);
    if (block > max_block_log2 || (block && f.mode == intra))
        refuse("blocks of 2^" + str(block) + " pixels in mode " + str(f.mode));
    f.block_log2 = int32_t(block);
    // A block size may now be set while the map is still null. reference::row looks at the map
    // pointer, not at block_log2, so the map has to be attached with set_map before rows are made.
    f.map = nullptr;
    int64_t tshift[max_planes];
    for (int q = 0; q < f.chans; ++q) tshift[q] = p[at_tshift + q];
    set_tshift(f, f.chans, tshift);
    const uint8_t* c = p + at_tshift + f.chans;
    const uint64_t hw = uint64_t(f.h) * uint64_t(f.w);
    for (int q = 0; q < f.chans; ++q) {
        uint64_t sum = 0;
        for (int k = 0; k < classes; ++k) {
            const size_t i = size_t(q) * classes + k;
            counts[i] = get_le32(c + 4 * i);
            sum += counts[i];
        }
        // Eight 32-bit counts add up to less than 2^35, so the 64-bit sum cannot wrap around to
        // the right total.
        if (sum != hw)
            refuse("the classes of plane " + str(q) + " hold " + std::to_string(sum) +
                   " samples, not " + std::to_string(hw));
    }
}

// sizes needs room for max_pieces entries. The map is recognised by block_log2, since its pointer
// is null after read_record. Empty classes keep a piece of size 0, so stream (p, k) stays at index
// p * 8 + k, plus 1 when there is a map.
int piece_sizes(const frame& f, const uint64_t* counts, uint64_t* sizes) {
    int n = 0;
    if (f.block_log2) sizes[n++] = uint64_t(map_bytes(f, f.block_log2));
    for (int p = 0; p < f.chans; ++p)
        for (int k = 0; k < classes; ++k)
            sizes[n++] = stream_bytes(counts[p * classes + k], plane_bits(f, p));
    return n;
}

namespace {

// Refuses units that do not hold the pieces exactly or end inside one.
void check_units(const std::vector<std::vector<uint64_t>>& pieces, const uint64_t* units,
                 int64_t unit_count) {
    // Unit sizes are arbitrary 64-bit values, so they are added in 128 bits; a wrapped sum could
    // otherwise match the need by chance.
    unsigned __int128 have = 0, need = 0;
    for (int64_t j = 0; j < unit_count; ++j) have += units[j];
    for (const auto& frame_pieces : pieces)
        for (uint64_t s : frame_pieces) need += s;
    if (have != need)
        refuse("its units hold " + std::to_string(uint64_t(have)) +
               (have >> 64 ? " and more" : "") + " bytes, its frames' data " +
               std::to_string(uint64_t(need)));
    // Where each unit ends must be where a piece ends: both run in order.
    uint64_t at = 0, piece_end = 0;
    // i is the frame and k the next piece in it. With pieces 5, 0, 7, units 5, 7 pass: the ends 5
    // and 12 are both piece ends. Units 6, 6 are refused at the first, where the pieces reach 5
    // and then 12 but never 6.
    size_t i = 0, k = 0;
    for (int64_t j = 0; j < unit_count; ++j) {
        at += units[j];
        while (piece_end < at && i < pieces.size()) {
            if (k == pieces[i].size()) {
                ++i, k = 0;
                continue;
            }
            piece_end += pieces[i][k++];
        }
        // An empty unit would end where the previous one did and pass the comparison, so it is
        // refused by itself.
        if (units[j] == 0 || piece_end != at)
            refuse("unit " + str(j) + " does not end where a map or a class stream ends");
    }
}

}  // namespace

std::vector<std::vector<uint64_t>> plan_table(const frame& shape, const uint8_t* table,
                                              int64_t size, int64_t n, const uint64_t* units,
                                              int64_t unit_count) {
    const int64_t rb = record_bytes(shape.chans);
    int64_t need;
    // The product is checked for overflow before it is compared, so a huge n cannot wrap to the
    // table's size and drive the allocation below. n = 0 with an empty table is accepted.
    if (n < 0 || __builtin_mul_overflow(n, rb, &need) || need != size)
        refuse("its frame table holds " + str(size) + " bytes, not " + str(n) + " records of " +
               str(rb));
    std::vector<std::vector<uint64_t>> pieces(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        // Each record is read into its own copy of the shape, so the choices of one frame cannot
        // leak into the next.
        frame f = shape;
        uint64_t counts[max_planes * classes], sizes[max_pieces];
        // Refusals are caught and thrown again with the frame's number in front; the intra check
        // sits inside the try to get the same prefix.
        try {
            read_record(table + i * rb, f, counts);
            if (i == 0 && f.mode != intra) refuse("the first frame is not intra");
        } catch (const std::invalid_argument& e) {
            refuse("the table record of frame " + str(i) + " of " + str(n) +
                   " does not fit a frame: " + e.what());
        }
        const int np = piece_sizes(f, counts, sizes);
        pieces[size_t(i)].assign(sizes, sizes + np);
    }
    check_units(pieces, units, unit_count);
    return pieces;
}

// --- rows of planes and of the reference ----------------------------------------------

namespace {

// Splits one row of interleaved samples into planes of w entries laid end to end, plane p starting
// at p * w. rgb is scratch for 3 * w values and is touched only with colour on.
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
        // The transform works in place on the triples, so Y, Co and Cg are read back from where R,
        // G and B stood. A fourth channel bypasses it.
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

}  // namespace

void to_planes(const void* frame_data, const frame& f, int64_t y, int32_t* planes, int32_t* rgb) {
    // Counted in samples, not bytes: the pointer is cast before y * row is added, so the step
    // scales with the sample type.
    const int64_t row = f.w * f.chans;
    if (f.depth == 1)
        to_planes_of(static_cast<const uint8_t*>(frame_data) + y * row, f, planes, rgb);
    else
        to_planes_of(static_cast<const uint16_t*>(frame_data) + y * row, f, planes, rgb);
}

// Given ready-made planes, nothing has to be converted and both buffers stay empty. Otherwise src_
// holds one converted source row per shift.
reference::reference(const frame& f, const void* prev, const int32_t* prev_planes)
    : f_(f),
      prev_(prev),
      prev_planes_(prev_planes),
      src_(prev_planes ? 0 : size_t(std::max(f.shifts, 1)) * size_t(f.chans) * size_t(f.w)),
      rgb_(prev_planes ? 0 : 3 * size_t(f.w)) {
    // No source row is ever -1, since segment clamps it to 0 or more, so the first use of each
    // shift converts its row.
    std::fill(src_row_, src_row_ + max_shifts, int64_t(-1));
}

// Columns x0 to x1 of row y of every plane under shift s, into out.
void reference::segment(int64_t y, int s, int64_t x0, int64_t x1, int32_t* out) {
    const int64_t h = f_.h, w = f_.w;
    const int64_t sy = std::clamp<int64_t>(y + f_.dy[s], 0, h - 1);
    const int32_t* planes;
    if (prev_planes_) {
        planes = prev_planes_ + sy * f_.chans * w;
    } else {
        int32_t* mine = src_.data() + size_t(s) * size_t(f_.chans) * size_t(w);
        // With a map, row calls this once per block, often with the same shift; remembering the
        // source row per shift converts it once instead of for every block.
        if (src_row_[s] != sy) {
            to_planes(prev_, f_, sy, mine, rgb_.data());
            src_row_[s] = sy;
        }
        planes = mine;
    }
    // Example with w = 10 and the whole row asked for: dx = 3 gives i0 = 0, i1 = 7, so columns 0-6
    // copy source columns 3-9 and 7-9 repeat the last sample. dx = -3 gives i0 = 3, i1 = 10, so
    // 0-2 repeat the first sample and 3-9 copy 0-6.
    const int64_t dx = f_.dx[s];
    // The columns whose source lies inside the row, and the repeated edges.
    const int64_t i0 = std::clamp<int64_t>(-dx, x0, x1), i1 = std::clamp<int64_t>(w - dx, i0, x1);
    for (int p = 0; p < f_.chans; ++p) {
        const int32_t* sp = planes + p * w;
        int32_t* dst = out + p * w;
        std::fill(dst + x0, dst + i0, sp[0]);
        if (i1 > i0) std::memcpy(dst + i0, sp + i0 + dx, size_t(i1 - i0) * 4);
        std::fill(dst + i1, dst + x1, sp[w - 1]);
    }
}

void reference::zero(int64_t x0, int64_t x1, int32_t* out) {
    for (int p = 0; p < f_.chans; ++p) std::fill(out + p * f_.w + x0, out + p * f_.w + x1, 0);
}

// Fills all w columns of every plane of out, whichever case applies: zeros without shifts, shift 0
// without a map, otherwise block by block.
void reference::row(int64_t y, int32_t* out) {
    const int64_t w = f_.w;
    if (f_.shifts == 0) {
        zero(0, w, out);
    } else if (!f_.map) {
        segment(y, 0, 0, w, out);
    } else {
        const int L = f_.block_log2;
        const int64_t bx = ((w - 1) >> L) + 1;
        const uint8_t* m = f_.map + (y >> L) * bx;
        for (int64_t b = 0; b < bx; ++b) {
            // The last block may be cut short: w = 20 with L = 3 gives blocks 0-8, 8-16 and 16-20.
            const int64_t x0 = b << L, x1 = std::min(w, x0 + (int64_t(1) << L));
            if (m[b] == no_shift)
                zero(x0, x1, out);
            else
                segment(y, m[b], x0, x1, out);
        }
    }
}

// buf_ has four rows: three slots for kept reference rows and a fourth for the smoothed mean. Its
// size is computed from row_, so row_ must be declared before buf_ in the class.
reference_rows::reference_rows(const frame& f, const void* prev, const int32_t* prev_planes)
    : f_(f), ref_(f, prev, prev_planes), row_(size_t(f.chans) * size_t(f.w)), buf_(4 * row_) {}

// Row yy of the reference, made unless kept; the slot it takes holds no row
// of [y0, y1].
const int32_t* reference_rows::get(int64_t yy, int64_t y0, int64_t y1) {
    for (int k = 0; k < 3; ++k)
        if (slot_row_[k] == yy) return buf_.data() + k * row_;
    // The search ends because the window spans at most three rows and yy is one of them but in no
    // slot, leaving at most two slots inside it.
    int k = 0;
    while (slot_row_[k] >= y0 && slot_row_[k] <= y1) ++k;
    slot_row_[k] = yy;
    ref_.row(yy, buf_.data() + k * row_);
    return buf_.data() + k * row_;
}

// The pointers handed out lead into buf_ and hold only until a later call reuses their slot. At
// the top row ru is row 0 itself, and at the bottom row the row below is y again. Going down row
// by row, the kept slots leave about one new row to make per call.
void reference_rows::at(int64_t y, const int32_t*& r, const int32_t*& ru) {
    const int64_t up = y > 0 ? y - 1 : 0, down = y + 1 < f_.h ? y + 1 : y;
    if (f_.mode != smooth) {
        // Both calls name the same window, so making the second row cannot overwrite the first.
        r = get(y, up, y);
        ru = get(up, up, y);
        return;
    }
    const int32_t* a = get(up, up, down);
    const int32_t* b = get(y, up, down);
    const int32_t* c = get(down, up, down);
    int32_t* g = buf_.data() + 3 * row_;
    const int64_t w = f_.w;
    for (int p = 0; p < f_.chans; ++p) {
        const int32_t *pa = a + p * w, *pb = b + p * w, *pc = c + p * w;
        int32_t* out = g + p * w;
        for (int64_t i = 0; i < w; ++i) {
            const int64_t l = i > 0 ? i - 1 : 0, rr = i + 1 < w ? i + 1 : i;
            // The weights add up to 16, so a flat area keeps its value: all samples 100 give 1600,
            // and (1600 + 8) / 16 rounds down to 100. Columns beyond the edges repeat the nearest
            // one.
            const int32_t sum = pa[l] + 2 * pa[i] + pa[rr] + 2 * (pb[l] + 2 * pb[i] + pb[rr]) +
                                pc[l] + 2 * pc[i] + pc[rr];
            out[i] = sixteenth_floor(sum + 8);
        }
    }
    // Smooth prediction takes only the mean at the sample's own position, so ru gets the same row
    // rather than a separate one for y - 1.
    r = g;
    ru = g;
}

}  // namespace vesk::lossless
