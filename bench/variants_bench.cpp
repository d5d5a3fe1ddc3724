// Times every per-CPU variant of the kernels on 1080p-sized buffers (3
// channels), as the median of repeated runs, so that the choice of the
// widest variant can be checked against figures. Kernels only: no Python.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "kernels/dispatch.hpp"
#include "kernels/lossless.hpp"

namespace {

// Calls f once untimed, so that cold caches and other first-run costs stay out of the figures,
// then times each of reps calls on its own. reps must be at least 1, since a middle element is
// read.
double median_ms(const std::function<void()>& f, int reps = 41) {
    f();
    std::vector<double> t;
    for (int i = 0; i < reps; ++i) {
        const auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a)
                        .count());
    }
    // Only the middle element has to be in its sorted place: index 20 of 41 runs, or 5 of 11. A
    // few runs slowed by other work do not move it.
    std::nth_element(t.begin(), t.begin() + reps / 2, t.end());
    return t[reps / 2];
}

// Volatile, so the stores of returned sums and costs have to happen and the results count as used.
volatile uint64_t sink;

}  // namespace

// Optional argument: 2 for 2160p.
int main(int argc, char** argv) {
    const int64_t scale = argc > 1 ? std::atoi(argv[1]) : 1;
    // n counts samples, not pixels: 1080 * 1920 * 3 = 6220800, and four times that for scale 2.
    const int64_t h = 1080 * scale, w = 1920 * scale, n = h * w * 3;
    std::vector<uint8_t> p(n, 7), c(n, 9), t(n, 1), dst(n);
    std::vector<float> f(n, 2.f), fo(n), bands[4];
    for (auto& b : bands) b.assign(n / 4, 0.f);
    // The forward colour row transforms px in place, so each run starts from the previous run's
    // output; the kernel's unsigned arithmetic wraps modulo 2^32.
    std::vector<int32_t> px(n, 5);
    std::vector<int16_t> s16(n, 3), o16(n);
    std::vector<uint8_t> best(h * 3);
    // Rounded up to whole 16 x 16 blocks: 1080 rows give 68 block rows (1088 rows), 1920 columns
    // give 120.
    const int64_t gh = (h + 15) / 16, gw = (w + 15) / 16;
    // Strides in bytes over 4-byte floats: a row of blocks, a row of samples, a block across, a
    // sample. At 1920 columns they are 122880, 7680, 64 and 4.
    const int64_t gs[4] = {16 * gw * 16 * 4, gw * 16 * 4, 16 * 4, 4};
    std::vector<float> grid(gh * 16 * gw * 16, 1.f), tile(grid.size());

    std::printf("%-14s", "kernel");
    for (int i = 0; i < vesk::isa_count; ++i)
        std::printf(" %10s", vesk::isa_name(static_cast<vesk::isa>(i)));
    std::printf("   (ms, %lldp x 3; memcpy of the frame: %.3f)\n", static_cast<long long>(h),
                median_ms([&] { std::memcpy(dst.data(), p.data(), n); }));

    struct row {
        const char* name;
        std::function<void(const vesk::kernel_table&)> run;
    };
    // The lambdas hold the buffers by reference, so these must outlive the table and keep their
    // size.
    const row rows[] = {
        {"haar_2d",
         [&](auto& k) {
             for (int ch = 0; ch < 3; ++ch)
                 k.haar_2d(f.data() + ch * h * w, bands[0].data(), bands[1].data(), bands[2].data(),
                           bands[3].data(), h, w);
         }},
        {"ihaar_2d",
         [&](auto& k) {
             // The inverse is given the size of a band, half the image each way, where the forward
             // call takes the full size.
             for (int ch = 0; ch < 3; ++ch)
                 k.ihaar_2d(bands[0].data(), bands[1].data(), bands[2].data(), bands[3].data(),
                            fo.data() + ch * h * w, h / 2, w / 2);
         }},
        {"ycocg_fwd", [&](auto& k) { k.ycocg_forward(px.data(), h * w); }},
        {"ycocg_inv", [&](auto& k) { k.ycocg_inverse(f.data(), h * w); }},
        {"byte_sum", [&](auto& k) { sink = k.byte_sum(p.data(), n); }},
        {"block_xor", [&](auto& k) { k.block_xor(t.data(), c.data(), n); }},
        {"frame_diff", [&](auto& k) { k.frame_diff(p.data(), c.data(), fo.data(), n); }},
        {"paeth_row",
         [&](auto& k) {
             for (int64_t y = 0; y < h; ++y)
                 k.paeth_row(s16.data() + y * 3 * w, s16.data() + y * 3 * w, s16.data(),
                             s16.data() + y * 3 * w, o16.data() + y * 3 * w, 3 * w);
         }},
        {"row_cost",
         [&](auto& k) {
             // One timed run covers 4 * h calls, four for each row.
             for (int64_t y = 0; y < h; ++y)
                 for (int pl = 0; pl < 4; ++pl) sink = k.row_cost(s16.data() + y * 3 * w, 3 * w);
         }},
        {"copy_blocks",
         [&](auto& k) {
             k.copy_blocks(reinterpret_cast<const char*>(grid.data()), gs,
                           reinterpret_cast<char*>(tile.data()), gs, gh, gw);
         }},
    };
    // A smooth colour frame through the lossless coder: its residuals,
    // classes and streams, then the whole decoder, on it and on three more
    // frames: coded from a moved copy of it, in smooth mode, and one grey
    // plane of 16-bit samples.
    namespace ll = vesk::lossless;
    std::vector<uint8_t> frame(n), back(n), moved(n);
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                // The cast keeps the value modulo 256: x = 1919, y = 0, ch = 2 gives 5757 / 4 =
                // 1439, stored as 159.
                frame[(y * w + x) * 3 + ch] = uint8_t((x * (ch + 1) + y * 3 + (x * y) % 7) / 4);
                // In channel 0 this equals frame at (y + 1, x + 2), as 2 + 3 = 5, the same 1 and 2
                // that lref gets as dy and dx. Channels 1 and 2 would need 7 and 9, so they come
                // out up to one level lower.
                moved[(y * w + x) * 3 + ch] =
                    uint8_t((x * (ch + 1) + y * 3 + 5 + ((x + 2) * (y + 1)) % 7) / 4);
            }
    std::vector<uint16_t> grey(h * w);
    for (int64_t i = 0; i < h * w; ++i) grey[i] = uint16_t((i % w) * 17 + (i / w) * 5 + i % 13);
    ll::frame lf;
    lf.h = h, lf.w = w, lf.chans = 3, lf.colour = true;
    std::vector<uint32_t> lz(n);
    std::vector<uint8_t> lcls(n);
    uint64_t lsums[4];
    // A frame's class streams and counts.
    struct coded {
        ll::frame f;
        const void* prev;
        std::vector<uint8_t> raw;
        uint64_t counts[32];
        // Points into raw. Moving a coded keeps the vector's heap block and so these pointers; a
        // copy would still point into the source's block.
        const uint8_t* streams[32];
    };
    // lz, lcls and lsums are scratch shared by all calls, so each call overwrites the last one's
    // residuals. prev is kept as a bare pointer and must outlive the result.
    auto code = [&](ll::frame f, const void* cur, const void* prev) {
        coded c{f, prev, {}, {}, {}};
        ll::residuals(f, cur, prev, lz.data(), lsums);
        ll::classify(f, lz.data(), lcls.data(), c.counts);
        // The stream sizes follow from the counts that classify fills, so raw can only be sized
        // here, before scatter writes to it.
        uint64_t total = 0;
        for (int i = 0; i < f.chans * 8; ++i)
            total += ll::stream_bytes(c.counts[i], ll::plane_bits(f, i / 8));
        c.raw.resize(total);
        ll::scatter(f, lz.data(), lcls.data(), c.counts, c.raw.data());
        // Index i is plane * 8 + class, so i = 10 is class 2 of plane 1. Offsets add up the same
        // sizes as the total above.
        for (uint64_t i = 0, at = 0; i < uint64_t(f.chans) * 8; ++i) {
            c.streams[i] = c.raw.data() + at;
            at += ll::stream_bytes(c.counts[i], ll::plane_bits(f, int(i / 8)));
        }
        return c;
    };
    ll::frame lref = lf, lsmooth = lf, lgrey = lf;
    lref.mode = ll::change, lref.shifts = 1, lref.dy[0] = 1, lref.dx[0] = 2;
    lsmooth.mode = ll::smooth, lsmooth.shifts = 1;
    lgrey.chans = 1, lgrey.colour = false, lgrey.depth = 2;
    // Same order as decode_names, as one index picks from both.
    const coded decodes[] = {
        code(lf, frame.data(), nullptr), code(lref, moved.data(), frame.data()),
        code(lsmooth, moved.data(), frame.data()), code(lgrey, grey.data(), nullptr)};
    const char* decode_names[] = {"ll_decode", "ll_decode_ref", "ll_decode_smo", "ll_decode_u16"};
    // The last code call left the grey plane's residuals in lz; this puts back those of the colour
    // frame, which the classify and cost rows read.
    ll::residuals(lf, frame.data(), nullptr, lz.data(), lsums);
    uint64_t lcounts[32];
    std::vector<int32_t> lplanes(3 * w, 100);
    std::vector<row> lossless_rows = {
        {"ll_residuals",
         [&](auto& k) { ll::residuals(lf, frame.data(), nullptr, lz.data(), lsums, &k); }},
        {"ll_classify", [&](auto& k) { ll::classify(lf, lz.data(), lcls.data(), lcounts, &k); }},
        {"ll_cost_row",
         [&](auto& k) {
             for (int64_t y = 0; y < 3 * h; ++y) sink = k.lossless_cost_row(lz.data() + y * w, w);
         }},
        {"ll_from_planes",
         [&](auto& k) {
             for (int64_t y = 0; y < h; ++y)
                 k.lossless_from_planes(lplanes.data(), 1, 3, 1, back.data() + y * 3 * w, w);
         }},
    };
    // i is captured by value because the lambda runs after this loop has ended.
    for (int i = 0; i < 4; ++i)
        lossless_rows.push_back({decode_names[i], [&, i](auto& k) {
                                     const coded& c = decodes[i];
                                     ll::decode(c.f, c.streams, c.counts, c.prev, back.data(), &k);
                                 }});
    for (const row& r : lossless_rows) {
        std::printf("%-14s", r.name);
        for (int i = 0; i < vesk::isa_count; ++i) {
            // A null table prints as a dash, which keeps the later columns under their names.
            const vesk::kernel_table* k = vesk::kernels_for(static_cast<vesk::isa>(i));
            if (k)
                std::printf(" %10.3f", median_ms([&] { r.run(*k); }, 11));
            else
                std::printf(" %10s", "-");
        }
        std::printf("\n");
    }
    // These rows use the default 41 runs, against 11 for the lossless ones. ihaar_2d reads the
    // bands that haar_2d left, and ycocg_inv changes f only after haar_2d has been timed.
    for (const row& r : rows) {
        std::printf("%-14s", r.name);
        for (int i = 0; i < vesk::isa_count; ++i) {
            const vesk::kernel_table* k = vesk::kernels_for(static_cast<vesk::isa>(i));
            if (k)
                std::printf(" %10.3f", median_ms([&] { r.run(*k); }));
            else
                std::printf(" %10s", "-");
        }
        std::printf("\n");
    }
    std::printf("chosen here: %s\n", vesk::isa_name(vesk::widest_isa()));
}
