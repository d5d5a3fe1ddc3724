// Runs every per-CPU variant of the kernels that this CPU supports on
// random inputs of many sizes and compares the results bit for bit with
// plain scalar loops written here. Prints one line per kernel and level and
// exits non-zero on the first difference.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dispatch.hpp"

namespace {

std::mt19937_64 rng(20261216);

template <class T>
std::vector<T> random_vec(size_t n, T lo, T hi) {
    std::vector<T> v(n);
    if constexpr (std::is_floating_point_v<T>) {
        std::uniform_real_distribution<T> d(lo, hi);
        for (auto& x : v) x = d(rng);
    } else {
        std::uniform_int_distribution<int64_t> d(lo, hi);
        for (auto& x : v) x = static_cast<T>(d(rng));
    }
    return v;
}

int failures = 0;

template <class T>
void expect_same(const std::vector<T>& got, const std::vector<T>& want, const std::string& what) {
    if (got.size() != want.size() ||
        std::memcmp(got.data(), want.data(), got.size() * sizeof(T)) != 0) {
        std::printf("DIFFERS: %s\n", what.c_str());
        ++failures;
    }
}

// Plane sizes that hit empty, odd, sub-vector and multi-vector paths.
const int sides[] = {0, 1, 2, 3, 5, 8, 16, 17, 31, 32, 33, 64, 67, 130};

void check_haar(const vesk::kernel_table& k, const std::string& level) {
    for (int h : sides)
        for (int w : sides) {
            const int oh = h / 2, ow = w / 2;
            const size_t nb = size_t(oh) * ow;
            auto b = random_vec<float>(size_t(h) * w + 1, -1e4f, 1e4f);
            std::vector<float> ref[4], got[4];
            for (int i = 0; i < 4; ++i) ref[i].assign(nb, 0.f), got[i].assign(nb, 0.f);
            for (int y = 0; y < oh; ++y)
                for (int x = 0; x < ow; ++x) {
                    float a = b[2 * y * w + 2 * x], bv = b[2 * y * w + 2 * x + 1];
                    float c = b[(2 * y + 1) * w + 2 * x], d = b[(2 * y + 1) * w + 2 * x + 1];
                    ref[0][y * ow + x] = (((a + bv) + c) + d) * 0.25f;
                    ref[1][y * ow + x] = (((a - bv) + c) - d) * 0.25f;
                    ref[2][y * ow + x] = (((a + bv) - c) - d) * 0.25f;
                    ref[3][y * ow + x] = (((a - bv) - c) + d) * 0.25f;
                }
            k.haar_2d(b.data(), got[0].data(), got[1].data(), got[2].data(), got[3].data(), h,
                      w);
            for (int i = 0; i < 4; ++i)
                expect_same(got[i], ref[i], "haar_2d " + level + " " + std::to_string(h) + "x" +
                                                std::to_string(w));

            std::vector<float> plane(size_t(2 * oh) * 2 * ow), want(plane.size());
            for (int y = 0; y < oh; ++y)
                for (int x = 0; x < ow; ++x) {
                    float a = ref[0][y * ow + x], bv = ref[1][y * ow + x];
                    float c = ref[2][y * ow + x], d = ref[3][y * ow + x];
                    const size_t r0 = size_t(2 * y) * 2 * ow, r1 = r0 + 2 * ow;
                    want[r0 + 2 * x] = ((a + bv) + c) + d;
                    want[r0 + 2 * x + 1] = ((a - bv) + c) - d;
                    want[r1 + 2 * x] = ((a + bv) - c) - d;
                    want[r1 + 2 * x + 1] = ((a - bv) - c) + d;
                }
            k.ihaar_2d(ref[0].data(), ref[1].data(), ref[2].data(), ref[3].data(), plane.data(),
                       oh, ow);
            expect_same(plane, want, "ihaar_2d " + level + " " + std::to_string(oh) + "x" +
                                         std::to_string(ow));
        }
}

}  // namespace

int main() {
    for (int i = 0; i < vesk::isa_count; ++i) {
        const auto level = static_cast<vesk::isa>(i);
        const std::string name = vesk::isa_name(level);
        const vesk::kernel_table* k = vesk::kernels_for(level);
        if (!k) {
            std::printf("%s: not supported by this CPU, skipped\n", name.c_str());
            continue;
        }
        const int before = failures;
        check_haar(*k, name);
        std::printf("%s: %s\n", name.c_str(), failures == before ? "all kernels match" : "FAILED");
    }
    std::printf("widest level here: %s\n", vesk::isa_name(vesk::widest_isa()));
    return failures ? 1 : 0;
}
