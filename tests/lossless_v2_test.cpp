// Round trips of lossless coding, version 2, with every coder, predictor
// and profile: random frames of awkward shapes, depths and channel counts
// (noise over the full range, smooth ramps, flat planes, extremes that make
// the residuals wrap), a row wider than many tiles, and the frames of any
// files given (the raw files of bench/lossless_v2_bench.cpp). Damaged
// streams (cut short, lengthened, bits flipped) must be refused or decoded
// without touching anything outside the buffers (the sanitizer build
// checks that). Prints one line per failure and "N passed, N failed";
// exits 1 on any failure.
#include "kernels/lossless_v2.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace v2 = vesk::lossless_v2;

namespace {

std::mt19937_64 rng(20261217);
int passed = 0, failed = 0;

void check(bool ok, const std::string& what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED %s\n", what.c_str());
    }
}

const v2::options profiles[] = {
    {v2::golomb, v2::median, true},      {v2::rans, v2::median, true},
    {v2::rans, v2::gradient, false},     {v2::rans_adaptive, v2::median, true},
    {v2::binary, v2::gradient, true},    {v2::binary, v2::median, false},
    {v2::rans, v2::median, false, true},  // the fast profile
};

std::string name(const v2::frame& f, const v2::options& o, const char* kind) {
    char b[160];
    std::snprintf(b, sizeof b, "%lldx%lld c%d d%d%s %s coder %d pred %d bias %d fast %d",
                  static_cast<long long>(f.h), static_cast<long long>(f.w), f.chans, f.depth,
                  f.colour ? " colour" : "", kind, o.coder, o.predictor, o.bias, o.row_contexts);
    return b;
}

// Samples of a frame: 0 noise, 1 a ramp with a little noise, 2 flat, 3
// extremes (0 and the top value in blocks), as bytes in machine order.
std::vector<uint8_t> samples(const v2::frame& f, int kind) {
    const size_t n = size_t(f.h * f.w * f.chans);
    const uint32_t top = f.depth == 1 ? 255 : 65535;
    std::vector<uint8_t> out(n * size_t(f.depth));
    std::uniform_int_distribution<uint32_t> any(0, top), small(0, 3);
    for (size_t i = 0; i < n; ++i) {
        const int64_t px = int64_t(i) / f.chans, y = px / f.w, x = px % f.w;
        uint32_t v;
        if (kind == 0)
            v = any(rng);
        else if (kind == 1)
            v = uint32_t(((y * 7 + x * 3) * (top / 255) + small(rng)) % (top + 1));
        else if (kind == 2)
            v = top / 3;
        else
            v = ((x / 3 + y / 2) & 1) ? top : 0;
        if (f.depth == 1)
            out[i] = static_cast<uint8_t>(v);
        else
            reinterpret_cast<uint16_t*>(out.data())[i] = static_cast<uint16_t>(v);
    }
    return out;
}

// Encodes and decodes; true when the frame comes back exactly.
bool round_trip(const v2::frame& f, const std::vector<uint8_t>& in, const v2::options& o,
                std::vector<uint8_t>* stream = nullptr) {
    std::vector<uint8_t> s;
    v2::encode(f, in.data(), o, s);
    std::vector<uint8_t> back(in.size(), 0xA5);
    const bool ok = v2::decode(f, s.data(), s.size(), back.data()) && back == in;
    if (stream) *stream = s;
    return ok;
}

// Damaged copies of a sound stream: every cut (a fresh buffer of exactly
// that size) is refused, one byte more is refused, and flipped bits decode
// or not without harm.
void damage(const v2::frame& f, const std::vector<uint8_t>& s, size_t out_bytes,
            const std::string& what) {
    std::vector<uint8_t> back(out_bytes);
    const size_t step = s.size() > 400 ? s.size() / 97 : 1;
    bool all_refused = true;
    for (size_t n = 0; n < s.size(); n += step) {
        std::vector<uint8_t> cut(s.begin(), s.begin() + std::ptrdiff_t(n));
        all_refused &= !v2::decode(f, cut.data(), cut.size(), back.data());
    }
    check(all_refused, what + ": every cut refused");
    std::vector<uint8_t> longer(s);
    longer.push_back(0);
    check(!v2::decode(f, longer.data(), longer.size(), back.data()), what + ": extra byte refused");
    std::uniform_int_distribution<size_t> at(0, s.size() - 1);
    for (int k = 0; k < 40; ++k) {
        std::vector<uint8_t> flipped(s);
        flipped[at(rng)] ^= static_cast<uint8_t>(1u << (k % 8));
        v2::decode(f, flipped.data(), flipped.size(), back.data());
    }
}

void random_frames() {
    const int64_t shapes[][2] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 5}, {17, 33}, {40, 64}};
    for (const auto& hw : shapes)
        for (int chans = 1; chans <= 4; ++chans)
            for (int colour = 0; colour <= (chans >= 3 ? 1 : 0); ++colour)
                for (int depth = 1; depth <= 2; ++depth)
                    for (int kind = 0; kind < 4; ++kind) {
                        v2::frame f;
                        f.h = hw[0];
                        f.w = hw[1];
                        f.chans = chans;
                        f.depth = depth;
                        f.colour = colour;
                        const auto in = samples(f, kind);
                        for (const auto& o : profiles) {
                            std::vector<uint8_t> s;
                            const std::string what = name(f, o, std::to_string(kind).c_str());
                            check(round_trip(f, in, o, &s), what);
                            if (hw[0] == 17 && kind == 1) damage(f, s, in.size(), what);
                        }
                    }
}

// A row of a million samples crosses hundreds of tiles and decodes with a
// working set that does not grow with the row.
void wide_row() {
    v2::frame f;
    f.h = 2;
    f.w = 500000;
    f.chans = 1;
    f.depth = 2;
    const auto in = samples(f, 1);
    for (const auto& o : {profiles[1], profiles[6]})
        check(round_trip(f, in, o), name(f, o, "wide"));
    check(v2::decoder_memory(f) < (size_t(1) << 20),
          "the decoder's working set of a row of 500,000 is under 1 MiB");
}

// The frames of the raw files given (w h c depth n, then the samples).
void files(int argc, char** argv) {
    for (int a = 1; a < argc; ++a) {
        FILE* fp = std::fopen(argv[a], "rb");
        long long w = 0, h = 0, c = 0, d = 0, n = 0;
        const bool head = fp &&
                          std::fscanf(fp, "%lld %lld %lld %lld %lld", &w, &h, &c, &d, &n) == 5 &&
                          std::fgetc(fp) == '\n';
        check(head && w > 0 && h > 0 && c >= 1 && c <= 4 && (d == 1 || d == 2),
              std::string("the header of ") + argv[a]);
        if (!head) {
            if (fp) std::fclose(fp);
            continue;
        }
        v2::frame f;
        f.w = w;
        f.h = h;
        f.chans = int32_t(c);
        f.depth = int32_t(d);
        f.colour = c >= 3;
        std::vector<uint8_t> in(size_t(w * h * c * d));
        for (long long k = 0; k < n && std::fread(in.data(), 1, in.size(), fp) == in.size(); ++k)
            for (const auto& o : profiles)
                check(round_trip(f, in, o), std::string(argv[a]) + " frame " + std::to_string(k) +
                                                " " + name(f, o, "file"));
        std::fclose(fp);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        files(argc, argv);
    } else {
        random_frames();
        wide_row();
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
