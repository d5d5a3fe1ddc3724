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

namespace {

double median_ms(const std::function<void()>& f, int reps = 41) {
    f();
    std::vector<double> t;
    for (int i = 0; i < reps; ++i) {
        const auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a)
                        .count());
    }
    std::nth_element(t.begin(), t.begin() + reps / 2, t.end());
    return t[reps / 2];
}

volatile uint64_t sink;

}  // namespace

// Optional argument: 2 for 2160p.
int main(int argc, char** argv) {
    const int64_t scale = argc > 1 ? std::atoi(argv[1]) : 1;
    const int64_t h = 1080 * scale, w = 1920 * scale, n = h * w * 3;
    std::vector<uint8_t> p(n, 7), c(n, 9), t(n, 1), dst(n);
    std::vector<float> f(n, 2.f), fo(n), bands[4];
    for (auto& b : bands) b.assign(n / 4, 0.f);
    std::vector<int32_t> px(n, 5);
    std::vector<int16_t> s16(n, 3), o16(n);
    std::vector<uint8_t> best(h * 3);
    const int64_t gh = (h + 15) / 16, gw = (w + 15) / 16;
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
    const row rows[] = {
        {"haar_2d",
         [&](auto& k) {
             for (int ch = 0; ch < 3; ++ch)
                 k.haar_2d(f.data() + ch * h * w, bands[0].data(), bands[1].data(), bands[2].data(),
                           bands[3].data(), h, w);
         }},
        {"ihaar_2d",
         [&](auto& k) {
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
             for (int64_t y = 0; y < h; ++y)
                 for (int pl = 0; pl < 4; ++pl) sink = k.row_cost(s16.data() + y * 3 * w, 3 * w);
         }},
        {"copy_blocks",
         [&](auto& k) {
             k.copy_blocks(reinterpret_cast<const char*>(grid.data()), gs,
                           reinterpret_cast<char*>(tile.data()), gs, gh, gw);
         }},
    };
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
