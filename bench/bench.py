"""Times every vesk_cpp function against the NumPy a user would write and
against the memory-bandwidth limit for the same bytes, in one run.

    bash bench/run.sh [--quick] [--only NAME[,NAME...]]

For each case it first checks that module and NumPy give identical results,
then times module, peer and limit in interleaved rounds and prints medians of
the paired ratios, which stay meaningful on a noisy machine. The limit is
np.copyto moving the same number of bytes (read + written) as the module
must, or a plain read of the input for reductions.
"""

import argparse
import gc
import lzma
import os
import statistics
import struct
import subprocess
import sys
import time

import numpy as np

import vesk_cpp as vk
from arrays import split as split_stream  # tests/arrays.py: bench/run.sh puts tests/ on the path

SIZES = {"1080p": (1080, 1920), "2160p": (2160, 3840)}
BIG = 256 << 20  # bytes, for the flat byte kernels


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def paired(fns, rounds, min_time=0.2):
    """Runs each fn once per round, interleaved; returns the list of times per fn."""
    for f in fns:
        f()
    times = [[] for _ in fns]
    start = time.perf_counter()
    r = 0
    while r < rounds or time.perf_counter() - start < min_time:
        # Each round starts with another function, so that none always
        # finds the caches as the one before it left them.
        for k in range(len(fns)):
            i = (r + k) % len(fns)
            times[i].append(timed(fns[i]))
        r += 1
        if r >= 50 * rounds:
            break
    return times


# Scratch buffers for the bandwidth limit, made once at the largest size.
_scratch = {}


def copy_limit(nbytes):
    """A copy of nbytes/2 bytes: nbytes of traffic in all."""
    half = max(int(nbytes) // 2, 64)
    if _scratch.get("n", 0) < half:
        _scratch["src"] = np.ones(half, np.uint8)
        _scratch["dst"] = np.ones(half, np.uint8)
        _scratch["n"] = half
    src, dst = _scratch["src"][:half], _scratch["dst"][:half]
    return lambda: np.copyto(dst, src)


def read_limit(arr):
    """A plain read of arr's bytes: the faster of two SIMD reductions."""
    flat = arr.reshape(-1).view(np.uint8)
    n8 = flat.size // 8 * 8
    words = flat[:n8].view(np.uint64)
    fns = [lambda: np.bitwise_or.reduce(words), lambda: np.count_nonzero(words)]
    best = min(fns, key=lambda f: min(timed(f) for _ in range(3)))
    return best


def same(a, b):
    """Identical results: arrays bit for bit, tuples element-wise."""
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    a, b = np.asarray(a), np.asarray(b)
    return (
        a.dtype == b.dtype
        and a.shape == b.shape
        and np.array_equal(
            np.ascontiguousarray(a).view(np.uint8), np.ascontiguousarray(b).view(np.uint8)
        )
    )


class Case:
    def __init__(self, name, size, module, peer, limit, check=None, peer_name="numpy"):
        self.name, self.size = name, size
        self.module, self.peer, self.limit = module, peer, limit
        self.check, self.peer_name = check, peer_name


# ---- cases --------------------------------------------------------------


def frame_cases(label, h, w, rng):
    px = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    cur = np.clip(px.astype(np.int16) + rng.integers(-3, 4, px.shape), 0, 255).astype(np.uint8)
    cases = []

    # ycocg_forward / inverse, in place on (h, w, 3)
    rgb = px.astype(np.int32)
    a = rgb.copy()

    def np_ycocg_fwd(x):
        r, g, b = x[..., 0], x[..., 1], x[..., 2]
        co = r - b
        t = b + (co >> 1)
        cg = g - t
        x[..., 0] = t + (cg >> 1)
        x[..., 1] = co
        x[..., 2] = cg

    def check_fwd():
        m, p = rgb.copy(), rgb.copy()
        vk.ycocg_forward(m)
        np_ycocg_fwd(p)
        return np.array_equal(m, p)

    b_np = rgb.copy()
    cases.append(
        Case(
            "ycocg_forward",
            label,
            lambda: vk.ycocg_forward(a),
            lambda: np_ycocg_fwd(b_np),
            copy_limit(2 * a.nbytes),
            check_fwd,
        )
    )

    yc = rgb.copy()
    vk.ycocg_forward(yc)
    ycf = yc.astype(np.float32)
    f_m, f_p = ycf.copy(), ycf.copy()

    def np_ycocg_inv(x):
        y, co, cg = x[..., 0], x[..., 1], x[..., 2]
        half = np.float32(0.5)
        t = y - np.floor(cg * half)
        g = cg + t
        b = t - np.floor(co * half)
        x[..., 0] = b + co
        x[..., 1] = g
        x[..., 2] = b

    def check_inv():
        m, p = ycf.copy(), ycf.copy()
        vk.ycocg_inverse(m)
        np_ycocg_inv(p)
        return same(m, p) and np.array_equal(m, rgb.astype(np.float32))

    cases.append(
        Case(
            "ycocg_inverse",
            label,
            lambda: vk.ycocg_inverse(f_m),
            lambda: np_ycocg_inv(f_p),
            copy_limit(2 * f_m.nbytes),
            check_inv,
        )
    )

    # haar_level / ihaar_level on (1, 3, h, w) float32
    planes = np.ascontiguousarray(px.transpose(2, 0, 1)[None], np.float32)
    q = np.float32(0.25)

    def np_haar(x):
        a_, b_ = x[..., 0::2, 0::2], x[..., 0::2, 1::2]
        c_, d_ = x[..., 1::2, 0::2], x[..., 1::2, 1::2]
        s, t = a_ + b_, a_ - b_
        return ((s + c_) + d_) * q, ((t + c_) - d_) * q, ((s - c_) - d_) * q, ((t - c_) + d_) * q

    cases.append(
        Case(
            "haar_level",
            label,
            lambda: vk.haar_level(planes),
            lambda: np_haar(planes),
            copy_limit(2 * planes.nbytes),
            lambda: same(vk.haar_level(planes), np_haar(planes)),
        )
    )
    try:
        import pywt

        cases.append(
            Case(
                "haar_level",
                label,
                lambda: vk.haar_level(planes),
                lambda: pywt.dwt2(planes, "haar"),
                copy_limit(2 * planes.nbytes),
                None,
                peer_name="pywt.dwt2",
            )
        )
    except ImportError:
        pass

    bands = vk.haar_level(planes)

    def np_ihaar(ll, hl, lh, hh):
        out = np.empty(ll.shape[:2] + (2 * ll.shape[2], 2 * ll.shape[3]), np.float32)
        s, t = ll + hl, ll - hl
        out[..., 0::2, 0::2] = (s + lh) + hh
        out[..., 0::2, 1::2] = (t + lh) - hh
        out[..., 1::2, 0::2] = (s - lh) - hh
        out[..., 1::2, 1::2] = (t - lh) + hh
        return out

    cases.append(
        Case(
            "ihaar_level",
            label,
            lambda: vk.ihaar_level(*bands),
            lambda: np_ihaar(*bands),
            copy_limit(2 * planes.nbytes),
            lambda: same(vk.ihaar_level(*bands), np_ihaar(*bands)),
        )
    )

    # frame tools on the whole frame
    flat_p, flat_c = px.reshape(-1), cur.reshape(-1)
    cases += byte_cases(label, flat_p, flat_c)

    # prediction filters on one 16-bit plane per channel, side by side: (h, 3w)
    plane = (px.reshape(h, 3 * w).astype(np.int32) * 257 - 32768).astype(np.int16)
    left = np.zeros_like(plane)
    left[:, 1:] = plane[:, :-1]
    above = np.zeros_like(plane)
    above[1:] = plane[:-1]
    above_left = np.zeros_like(plane)
    above_left[1:, 1:] = plane[:-1, :-1]
    out = np.empty_like(plane)

    def np_paeth(x, a_, b_, c_):
        a32, b32, c32 = a_.astype(np.int32), b_.astype(np.int32), c_.astype(np.int32)
        p = a32 + b32 - c32
        pa, pb, pc = np.abs(p - a32), np.abs(p - b32), np.abs(p - c32)
        pr = np.where((pa <= pb) & (pa <= pc), a32, np.where(pb <= pc, b32, c32))
        return (x.astype(np.int32) - pr).astype(np.int16)

    def check_paeth():
        o = np.empty_like(plane)
        vk.paeth_filter(plane, left, above, above_left, o)
        return np.array_equal(o, np_paeth(plane, left, above, above_left))

    cases.append(
        Case(
            "paeth_filter",
            label,
            lambda: vk.paeth_filter(plane, left, above, above_left, out),
            lambda: np_paeth(plane, left, above, above_left),
            copy_limit(5 * plane.nbytes),
            check_paeth,
        )
    )

    res = [
        np_paeth(plane, left, above, above_left),
        plane - left,
        plane - above,
        (plane.astype(np.int32) - ((left.astype(np.int32) + above) >> 1)).astype(np.int16),
    ]

    def np_select(r0, r1, r2, r3):
        costs = np.stack(
            [np.abs(r.astype(np.int8).astype(np.int16)).sum(axis=1) for r in (r0, r1, r2, r3)]
        )
        return np.argmin(costs, axis=0).astype(np.uint8)

    cases.append(
        Case(
            "select_best_filters",
            label,
            lambda: vk.select_best_filters(*res),
            lambda: np_select(*res),
            copy_limit(4 * plane.nbytes),
            lambda: np.array_equal(vk.select_best_filters(*res), np_select(*res)),
        )
    )

    # tiles: every 8x8-block tile of a (gh, 16, gw, 16) grid per channel
    gh, gw = -(-h // 16), -(-w // 16)
    grids = [rng.random((gh, 16, gw, 16), dtype=np.float32) for _ in range(3)]
    ts = 8
    tile_m = np.zeros((ts, 16, ts, 16), np.float32)
    tile_p = np.zeros_like(tile_m)
    back_m = [np.zeros_like(g) for g in grids]
    back_p = [np.zeros_like(g) for g in grids]
    spots = [(ty, tx) for ty in range(0, gh, ts) for tx in range(0, gw, ts)]

    def mod_tiles():
        for g, bm in zip(grids, back_m):
            for ty, tx in spots:
                vk.tile_copy(g, tile_m, ty, tx, ts, gh, gw)
                vk.untile_copy(tile_m, bm, ty, tx, ts, gh, gw)

    def np_tiles():
        for g, bp in zip(grids, back_p):
            for ty, tx in spots:
                blk = g[ty : ty + ts, :, tx : tx + ts, :]
                ny, nx = blk.shape[0], blk.shape[2]
                tile_p[:ny, :, :nx, :] = blk
                bp[ty : ty + ts, :, tx : tx + ts, :] = tile_p[:ny, :, :nx, :]

    def check_tiles():
        mod_tiles()
        np_tiles()
        return all(
            np.array_equal(a_, g) and np.array_equal(b_, g)
            for a_, b_, g in zip(back_m, back_p, grids)
        )

    nbytes = sum(g.nbytes for g in grids)
    cases.append(
        Case("tile+untile_copy", label, mod_tiles, np_tiles, copy_limit(4 * nbytes), check_tiles)
    )
    return cases


def byte_cases(label, p, c):
    cases = []
    t_m, t_p = p.copy(), p.copy()
    cases.append(
        Case(
            "block_xor",
            label,
            lambda: vk.block_xor(t_m, c),
            lambda: np.bitwise_xor(t_p, c, out=t_p),
            copy_limit(3 * p.nbytes),
            lambda: (
                vk.block_xor(t_m, c),
                np.bitwise_xor(t_p, c, out=t_p),
                np.array_equal(t_m, t_p),
            )[-1],
        )
    )
    d_m = np.empty(p.size, np.float32)
    d_p = np.empty(p.size, np.float32)

    def np_diff():
        np.subtract(c, p, out=d_p, dtype=np.float32)

    cases.append(
        Case(
            "calculate_frame_diff",
            label,
            lambda: vk.calculate_frame_diff(p, c, d_m),
            np_diff,
            copy_limit(2 * p.nbytes + 4 * p.nbytes),
            lambda: (vk.calculate_frame_diff(p, c, d_m), np_diff(), same(d_m, d_p))[-1],
        )
    )

    def np_checksum():
        return int(p.sum(dtype=np.uint64)) % 4294967295

    cases.append(
        Case(
            "calculate_checksum",
            label,
            lambda: vk.calculate_checksum(p),
            np_checksum,
            read_limit(p),
            lambda: vk.calculate_checksum(p) == np_checksum(),
        )
    )
    return cases


def small_cases():
    rng = np.random.default_rng(1)
    p = rng.integers(0, 256, 64, dtype=np.uint8)
    t = p.copy()
    hdr = bytes(range(17))
    arr = np.frombuffer(hdr, np.uint8)
    return [
        Case(
            "calculate_checksum",
            "64 B",
            lambda: vk.calculate_checksum(p),
            lambda: int(p.sum(dtype=np.uint64)) % 4294967295,
            lambda: None,
            lambda: vk.calculate_checksum(p) == int(p.sum(dtype=np.uint64)) % 4294967295,
        ),
        Case(
            "block_xor",
            "64 B",
            lambda: vk.block_xor(t, p),
            lambda: np.bitwise_xor(t, p, out=t),
            lambda: None,
        ),
        Case(
            "parse_header",
            "17 B",
            lambda: vk.parse_header(arr),
            lambda: struct.unpack_from("<IIBI", hdr, 4),
            lambda: None,
            lambda: vk.parse_header(arr) == struct.unpack_from("<IIBI", hdr, 4),
            peer_name="struct.unpack_from",
        ),
    ]


def run_cases(cases, rounds):
    rows = []
    for cs in cases:
        if cs.check is not None and not cs.check():
            raise SystemExit(f"{cs.name} {cs.size}: module and {cs.peer_name} results differ")
        gc.collect()
        tm, tp, tl = paired([cs.module, cs.peer, cs.limit], rounds)
        r_peer = statistics.median(a / b for a, b in zip(tm, tp))
        r_lim = statistics.median(a / b for a, b in zip(tm, tl))
        rows.append(
            (
                cs.name,
                cs.size,
                cs.peer_name,
                statistics.median(tm),
                statistics.median(tp),
                statistics.median(tl),
                r_peer,
                r_lim,
            )
        )
        print(fmt_row(rows[-1]), flush=True)
    return rows


def fmt_time(t):
    return f"{t * 1e3:9.3f} ms" if t >= 1e-4 else f"{t * 1e6:9.2f} us"


HEADER = (
    f"{'function':22} {'size':7} {'baseline':18} {'t_module':>12} {'t_baseline':>12}"
    f" {'t_limit':>12} {'mod/base':>9} {'mod/limit':>9}"
)

LEGEND = """\
columns:
  function    the vesk_cpp function timed
  size        its input: a 1080p or 2160p frame of 3 channels, 256 MiB of bytes, or a tiny input
  baseline    what it is compared with: numpy (the code a user would write), pywt.dwt2 or
              struct.unpack_from; the module's results are checked against numpy's first
  t_module    median time of one vesk_cpp call
  t_baseline  median time of one baseline call
  t_limit     median time of the memory-bandwidth limit: np.copyto moving as many bytes as the
              call reads and writes, or a plain read of the input for the checksum
              ("-": none for tiny inputs)
  mod/base    median over interleaved rounds of t_module / t_baseline: below 1, the module wins
  mod/limit   median over interleaved rounds of t_module / t_limit: near 1, memory speed
"""


def fmt_row(r):
    name, size, peer, tm, tp, tl, rp, rl = r
    lim = fmt_time(tl) if tl > 2e-6 else "-"
    rl_s = f"{rl:9.2f}" if tl > 2e-6 else f"{'-':>9}"
    return (
        f"{name:22} {size:7} {peer:18} {fmt_time(tm):>12} {fmt_time(tp):>12} {lim:>12}"
        f" {rp:9.2f} {rl_s}"
    )


def cpu_info():
    """The CPU's model name and flags, from /proc/cpuinfo."""
    model, flags = "unknown CPU", set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "model name" and model == "unknown CPU":
                    model = value.strip()
                elif key == "flags" and not flags:
                    flags = set(value.split())
    except OSError:
        pass
    return model, flags


def kernel_level(flags):
    """The kernel level the module picks, by its own rule, from the CPU flags."""
    if {"avx2", "avx512f", "avx512bw", "avx512vl"} <= flags:
        return "avx512"
    return "avx2" if "avx2" in flags else "base"


def print_setting():
    model, flags = cpu_info()
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"cpu      {model}, {cores} logical cores for this process")
    print(
        f"kernels  {kernel_level(flags)}, the module's choice for these CPU flags (avx512:"
        f" avx2, avx512f, avx512bw, avx512vl; avx2: avx2; else base)"
    )
    print(f"python   {sys.version.split()[0]}, numpy {np.__version__}\n")


# The user's name for each preset, and the string the encoder takes for it.
PRESETS = {"normal": "", "extreme": "Extreme"}


# ---- codec --------------------------------------------------------------

CODEC_LEGEND = """\
  quality     0..15
  preset      normal (lzma preset 2) or extreme (lzma preset 9)
  bytes       the stream's size
  t_encode    median time of c_encode_lossy
  t_compress  median time of lzma.compress on the three layers it compresses
  enc/lzma    median over rounds of t_encode / t_compress: near 1, lzma takes nearly all the time
  t_decode    median time of c_decode_lossy
  t_decomp    median time of lzma.decompress on the three layers
  dec/lzma    median over rounds of t_decode / t_decomp
"""
CODEC_HEADER = (
    f"{'quality':>7} {'preset':8} {'bytes':>10} {'t_encode':>12} {'t_compress':>12}"
    f" {'enc/lzma':>9} {'t_decode':>12} {'t_decomp':>12} {'dec/lzma':>9}"
)


def codec_rows(rounds):
    import skimage.data

    img = skimage.data.astronaut()
    # a 1080p frame made of the real picture, tiled
    frame = np.tile(img, (3, 4, 1))[:1088, :1920]
    planes = np.ascontiguousarray(frame.transpose(2, 0, 1), np.float32)
    rows = []
    for quality, name in [(0, "normal"), (5, "normal"), (10, "normal"), (5, "extreme")]:
        preset = PRESETS[name]
        lvl = 9 if preset == "Extreme" else 2
        s = vk.c_encode_lossy(planes, 3, quality, preset, {})
        raw = [lzma.decompress(x) for x in split_stream(s)]
        comp = split_stream(s)
        n = rounds if lvl == 2 else max(3, rounds // 4)
        enc, enc_lz = paired(
            [
                lambda: vk.c_encode_lossy(planes, 3, quality, preset, {}),
                lambda: [lzma.compress(r, preset=lvl) for r in raw],
            ],
            n,
            min_time=0,
        )
        dec, dec_lz = paired(
            [
                lambda: vk.c_decode_lossy(s, 1920, 1088, 3, {}),
                lambda: [lzma.decompress(x) for x in comp],
            ],
            n,
            min_time=0,
        )
        rows.append(
            (
                quality,
                name,
                len(s),
                statistics.median(enc),
                statistics.median(enc_lz),
                statistics.median(a / b for a, b in zip(enc, enc_lz)),
                statistics.median(dec),
                statistics.median(dec_lz),
                statistics.median(a / b for a, b in zip(dec, dec_lz)),
            )
        )
        r = rows[-1]
        print(
            f"{r[0]:7} {r[1]:8} {r[2]:10} {fmt_time(r[3]):>12} {fmt_time(r[4]):>12}"
            f" {r[5]:9.3f} {fmt_time(r[6]):>12} {fmt_time(r[7]):>12} {r[8]:9.3f}",
            flush=True,
        )
    return rows


PEAK = r"""
import lzma, pathlib, sys, numpy as np, vesk_cpp as vk
what, tmp = sys.argv[1], pathlib.Path(sys.argv[2])
planes = np.load(tmp / "planes.npy")
stream = (tmp / "stream.bin").read_bytes()
layers = [(tmp / f"c{k}.bin").read_bytes() for k in range(3)]
raw = [(tmp / f"r{k}.bin").read_bytes() for k in range(3)]

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024

base = status("VmRSS:")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak below counts from here
if what == "encode":
    vk.c_encode_lossy(planes, 3, 5, "", {})
elif what == "decode":
    vk.c_decode_lossy(stream, 1920, 1088, 3, {})
elif what == "lzma-compress":
    [lzma.compress(r, preset=2) for r in raw]
elif what == "lzma-decompress":
    [lzma.decompress(x) for x in layers]
print(status("VmHWM:") - base)
"""


def peak_rows():
    """Peak resident memory of each codec call above what the process held
    before it, each in a fresh interpreter with its inputs already loaded."""
    import tempfile

    import skimage.data

    frame = np.tile(skimage.data.astronaut(), (3, 4, 1))[:1088, :1920]
    planes = np.ascontiguousarray(frame.transpose(2, 0, 1), np.float32)
    s = vk.c_encode_lossy(planes, 3, 5, PRESETS["normal"], {})
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        d = __import__("pathlib").Path(tmp)
        np.save(d / "planes.npy", planes)
        (d / "stream.bin").write_bytes(s)
        for k, c in enumerate(split_stream(s)):
            (d / f"c{k}.bin").write_bytes(c)
            (d / f"r{k}.bin").write_bytes(lzma.decompress(c))
        for what in ["encode", "lzma-compress", "decode", "lzma-decompress"]:
            r = subprocess.run(
                [sys.executable, "-c", PEAK, what, tmp], capture_output=True, text=True, check=True
            )
            out[what] = int(r.stdout.split()[-1])
    return out, planes.nbytes


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer rounds, 1080p only")
    ap.add_argument("--only", default="", help="comma-separated function names")
    args = ap.parse_args()
    rounds = 5 if args.quick else 15
    only = set(filter(None, args.only.split(",")))
    rng = np.random.default_rng(2026)

    print_setting()
    if not only or only - {"codec"}:
        print(LEGEND)
        print(HEADER)
    for label, (h, w) in SIZES.items():
        if args.quick and label != "1080p":
            continue
        run_cases([c for c in frame_cases(label, h, w, rng) if not only or c.name in only], rounds)
    if not args.quick:
        p = rng.integers(0, 256, BIG, dtype=np.uint8)
        c = rng.integers(0, 256, BIG, dtype=np.uint8)
        run_cases(
            [cs for cs in byte_cases("256MiB", p, c) if not only or cs.name in only],
            max(3, rounds // 3),
        )
        del p, c
    run_cases([c for c in small_cases() if not only or c.name in only], 2000)

    if not only or "codec" in only:
        print(
            "\ncodec, 1088x1920x3 (the astronaut tiled): the module's whole call against lzma"
            " alone on the same three layers"
        )
        print(CODEC_LEGEND)
        print(CODEC_HEADER)
        codec_rows(3 if args.quick else 7)
        peaks, inp = peak_rows()
        print(
            f"\npeak memory above the caller's, quality 5, preset normal (input {inp / 2**20:.1f}"
            f" MiB of float32, 2 B/sample = {inp / 2 / 2**20:.1f} MiB):"
        )
        for what, extra in peaks.items():
            print(f"  {what:16} {extra / 2**20:7.1f} MiB")


if __name__ == "__main__":
    main()
