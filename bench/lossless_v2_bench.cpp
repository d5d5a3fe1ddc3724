// The candidates of lossless coding, version 2, on frames of real data:
// for each candidate (coder, predictor, bias correction) the bytes stored
// and the CPU time of encoding and of decoding every frame, one core, each
// decoded frame checked against its input.
//
//   vesk_lossless_v2_bench [--only NAME] FILE...
//
// A file is a line "w h c depth n" then n frames of h x w x c samples of
// depth bytes, little-endian (bench/corpus_bench.py writes them). Every
// frame is coded on its own; c of 3 or 4 is coded as YCoCg (and alpha).
// Prints one line per candidate, "row NAME RAW STORED ENCODE_S DECODE_S",
// with the least time of up to three runs; exits 1 when any frame does not
// come back exactly.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/lossless_v2.hpp"

namespace v2 = vesk::lossless_v2;

namespace {

struct clip {
    v2::frame f;
    int64_t n = 0;
    std::vector<uint8_t> data;
    size_t frame_bytes() const { return size_t(f.h * f.w * f.chans * f.depth); }
};

bool read_clip(const char* path, clip& c) {
    FILE* fp = std::fopen(path, "rb");
    if (!fp) return false;
    long long w, h, ch, d, n;
    bool ok = std::fscanf(fp, "%lld %lld %lld %lld %lld", &w, &h, &ch, &d, &n) == 5 &&
              std::fgetc(fp) == '\n' && w > 0 && h > 0 && ch >= 1 && ch <= 4 &&
              (d == 1 || d == 2) && n > 0;
    if (ok) {
        c.f.w = w;
        c.f.h = h;
        c.f.chans = int32_t(ch);
        c.f.depth = int32_t(d);
        c.f.colour = ch >= 3;
        c.n = n;
        c.data.resize(c.frame_bytes() * size_t(n));
        ok = std::fread(c.data.data(), 1, c.data.size(), fp) == c.data.size();
    }
    std::fclose(fp);
    return ok;
}

double cpu_now() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

struct candidate {
    const char* name;
    v2::options o;
};

}  // namespace

int main(int argc, char** argv) {
    const char* only = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--only") == 0) {
        only = argv[2];
        argv += 2;
        argc -= 2;
    }
    std::vector<clip> clips(size_t(argc > 1 ? argc - 1 : 0));
    for (int i = 1; i < argc; ++i)
        if (!read_clip(argv[i], clips[size_t(i - 1)])) {
            std::fprintf(stderr, "vesk_lossless_v2_bench: cannot read %s\n", argv[i]);
            return 2;
        }
    const candidate cands[] = {
        {"golomb-med-bias", {v2::golomb, v2::median, true}},
        {"rans-med-bias", {v2::rans, v2::median, true}},
        {"rans-med", {v2::rans, v2::median, false}},
        {"rans-gap-bias", {v2::rans, v2::gradient, true}},
        {"adaptive-rans-med-bias", {v2::rans_adaptive, v2::median, true}},
        {"binary-med-bias", {v2::binary, v2::median, true}},
        {"binary-gap-bias", {v2::binary, v2::gradient, true}},
        {"fast-rowctx-rans2", {v2::rans, v2::median, false, true}},
    };
    int status = 0;
    std::vector<uint8_t> back;
    for (const candidate& c : cands) {
        if (only && std::strcmp(only, c.name) != 0) continue;
        uint64_t raw = 0, stored = 0;
        double enc = 0, dec = 0;
        for (const clip& cl : clips) {
            const size_t fb = cl.frame_bytes();
            std::vector<std::vector<uint8_t>> streams(size_t(cl.n));
            double best = 1e30, spent = 0;
            for (int run = 0; run < 3 && spent < 1.0; ++run) {
                const double t = cpu_now();
                for (int64_t k = 0; k < cl.n; ++k) {
                    streams[size_t(k)].clear();
                    v2::encode(cl.f, cl.data.data() + size_t(k) * fb, c.o, streams[size_t(k)]);
                }
                const double dt = cpu_now() - t;
                best = std::min(best, dt);
                spent += dt;
            }
            enc += best;
            back.assign(fb, 0);
            best = 1e30;
            spent = 0;
            for (int run = 0; run < 3 && spent < 1.0; ++run) {
                const double t = cpu_now();
                bool ok = true;
                for (int64_t k = 0; k < cl.n; ++k) {
                    const auto& s = streams[size_t(k)];
                    ok &= v2::decode(cl.f, s.data(), s.size(), back.data());
                    if (run == 0 &&
                        (!ok || std::memcmp(back.data(), cl.data.data() + size_t(k) * fb, fb))) {
                        std::fprintf(stderr, "%s: frame %lld of a clip is not given back\n", c.name,
                                     static_cast<long long>(k));
                        status = 1;
                    }
                }
                const double dt = cpu_now() - t;
                best = std::min(best, dt);
                spent += dt;
            }
            dec += best;
            raw += fb * size_t(cl.n);
            for (const auto& s : streams) stored += s.size();
        }
        std::printf("row %s %llu %llu %.6f %.6f\n", c.name, static_cast<unsigned long long>(raw),
                    static_cast<unsigned long long>(stored), enc, dec);
        std::fflush(stdout);
    }
    return status;
}
