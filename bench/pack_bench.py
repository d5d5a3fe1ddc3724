"""The pack job against a plain loop, its scaling, unpack, the cost of pinning the
source, shards, its safety steps, and the codecs against what a user would pick.

    bash bench/pack.sh [--frames N] [--quick] [--repeat R] [--only SECTION,...]

Sections (all by default):

- goals: whole commands, timed from their start to their end, on a folder of
  720p PNG pictures of the camera pan and on the pan itself, lossless (the
  default codec): `python -m vesk pack` on 1 worker (in one process) against
  a plain loop doing the same read, encode and write (goal: 1.10x its time
  or less), on 2 workers (a local cluster) against 1 (goal: 1.6x as fast or
  more on a 2-core machine; the load average is printed beside it), and
  `python -m vesk unpack` of the store against its pack on 1 worker (goal:
  as fast or faster). Each figure is the best of `--repeat` interleaved runs.
- rule: what a local cluster of 2 workers costs beyond one process (start-up,
  the workers' imports, closing), and the size of pack above which it pays,
  from the packing rates of the goals' runs.
- pins: the cost of pinning the source on a folder of 120 pictures: taking
  the pins on the client, and checking them in the tasks.
- shards: ratio and the time to read one frame against chunk and shard sizes,
  on the pan and on a still camera (sensor noise), 48 frames of 720p each.
- safety: the pack job's safety steps, each timed on its own.
- durability: the pack as shipped (chunk files and folders synced, each
  chunk's SHA-256 in the manifest) against the same pack without either.
- codecs: Delta against numcodecs' Zstd, LZMA and Blosc; the bits per pixel
  Pillow's JPEG and WebP need for the PSNR of Lossy quality 5.
"""

# mypy: disallow-untyped-calls=False
from __future__ import annotations

import argparse
import io
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any

import numcodecs  # type: ignore[import-untyped]
import numpy as np
import zarr
from PIL import Image

import vesk
from vesk import pack, sources
from vesk.pack import _local
from vesk.pack._job import open_own_store
from vesk.pack._plan import ALONE_BELOW, chunk_bounds
from vesk.pack._store import publish, store_problem
from vesk.sources import Pan
from vesk.sources import _pictures as pictures
from vesk.sources._source import check_pin

SECTIONS = ("goals", "rule", "pins", "shards", "safety", "durability", "codecs")


def load() -> str:
    return "load average " + " ".join(f"{v:.2f}" for v in os.getloadavg())


def write_pictures(folder: pathlib.Path, frames: Any) -> pathlib.Path:
    folder.mkdir(parents=True, exist_ok=True)
    for i, f in enumerate(frames):
        Image.fromarray(f).save(folder / f"f{i:05d}.png")
    return folder


def pan_pictures(folder: pathlib.Path, n: int, w: int = 1280, h: int = 720) -> pathlib.Path:
    """n frames of the pan as PNG pictures, written a chunk at a time."""
    pan = Pan(n, w, h)
    folder.mkdir(parents=True, exist_ok=True)
    for i0, i1 in chunk_bounds(n, 8):
        for i, f in enumerate(pan.read(i0, i1), start=i0):
            Image.fromarray(f).save(folder / f"f{i:05d}.png")
    return folder


# --- the plain loop, run as a command of its own ---------------------------------------------


def plain_loop(source: str, out: str, frames: int, k: int) -> None:
    """Reads SOURCE (a folder, or "pan") k frames at a time with the source's
    own reader, encodes each chunk with vesk.Lossless and writes it to a file
    of its own under OUT: the work of a pack, with none of the job."""
    src = sources.open_source(source, **({"frames": frames} if source == "pan" else {}))
    codec = vesk.Lossless()
    os.makedirs(out)
    for i0, i1 in chunk_bounds(src.shape[0], k):
        with open(os.path.join(out, str(i0)), "wb") as f:
            f.write(codec.encode(src.read(i0, i1)))


def command(*args: Any) -> tuple[float, str]:
    """Seconds of a command in a child process, from its start to its end, and its output."""
    t = time.perf_counter()
    r = subprocess.run(
        [sys.executable, *map(str, args)], capture_output=True, text=True, check=False
    )
    took = time.perf_counter() - t
    if r.returncode:
        raise RuntimeError(f"{' '.join(map(str, args))}: {r.stderr[-2000:]}")
    return took, r.stdout


def phase(report: str, name: str) -> float:
    m = re.search(rf"{name} ([\d.]+) s", report)
    return float(m[1]) if m else float("nan")


def goals(a: argparse.Namespace, tmp: pathlib.Path) -> dict[str, Any]:
    n = a.frames
    folder = pan_pictures(tmp / "pictures", n)
    raw = n * 1280 * 720 * 3
    cases = [("folder of PNG pictures", str(folder), []), ("pan", "pan", ["--frames", n])]
    print(f"# goals: {n} frames of 1280 x 720 RGB, lossless, whole commands ({load()})\n")
    print(
        "| source | plain loop s | pack 1 worker s | 1 worker / loop | pack 2 workers s | "
        "2 / 1 workers, speed | unpack s | unpack / pack | load average |"
    )
    print("|---|---|---|---|---|---|---|---|---|")
    rates: dict[str, tuple[float, float]] = {}
    lines = []
    for name, spec, extra in cases:
        store, png = tmp / "store.zarr", tmp / "unpacked"
        loops, ones, twos, unpacks = [], [], [], []
        one_report = two_report = ""
        for _ in range(a.repeat):
            shutil.rmtree(tmp / "loop", ignore_errors=True)
            loops.append(command(__file__, "--loop", spec, tmp / "loop", n)[0])
            t, one_report = command(
                "-m", "vesk", "pack", spec, store, *extra, "--workers", 1, "--quiet", "--overwrite"
            )
            ones.append(t)
            unpacks.append(command("-m", "vesk", "unpack", store, png, "--overwrite")[0])
            t, two_report = command(
                "-m", "vesk", "pack", spec, store, *extra, "--workers", 2, "--quiet", "--overwrite"
            )
            twos.append(t)
        loop, one, two, unpack = min(loops), min(ones), min(twos), min(unpacks)
        rates[name] = (phase(one_report, "packing"), phase(two_report, "packing"))
        la = " ".join(f"{v:.2f}" for v in os.getloadavg())
        print(
            f"| {name} | {loop:.2f} | {one:.2f} | {one / loop:.3f} | {two:.2f} | "
            f"{one / two:.2f}x | {unpack:.2f} | {unpack / one:.3f} | {la} |",
            flush=True,
        )
        lines += [
            goal(f"{name}: pack on 1 worker / plain loop", one / loop, "x", 1.10, True),
            goal(f"{name}: 2 workers over 1, speed", one / two, "x", 1.6, False)
            + f" ({load()}, 2 cores)",
            goal(f"{name}: unpack / pack on 1 worker, time", unpack / one, "x", 1.0, True),
        ]
    print("\n" + "\n".join(lines) + f"\n\n({load()})\n")
    return {"rates": rates, "raw": raw}


def goal(what: str, value: float, unit: str, target: float, at_most: bool) -> str:
    met = value <= target if at_most else value >= target
    side = "or less" if at_most else "or more"
    return f"goal {'met   ' if met else 'MISSED'}: {what} {value:.2f}{unit} ({target}{unit} {side})"


# --- when the cluster pays ---------------------------------------------------------------------


def rule(a: argparse.Namespace, tmp: pathlib.Path, measured: dict[str, Any]) -> None:
    """The fixed cost of a 2-worker local cluster over one process, and the pack
    size above which the cluster's second core makes up for it."""
    tiny = ["pan", tmp / "tiny.zarr", "--frames", 1, "--size", "64x48", "--quiet", "--overwrite"]
    ones, twos = [], []
    for _ in range(a.repeat + 1):
        ones.append(command("-m", "vesk", "pack", *tiny, "--workers", 1)[0])
        twos.append(command("-m", "vesk", "pack", *tiny, "--workers", 2)[0])
    cost = statistics.median(twos) - statistics.median(ones)
    print(f"# when a local cluster of 2 workers pays ({load()})\n")
    print(
        f"a 1-frame pack: {statistics.median(ones):.2f} s in one process, "
        f"{statistics.median(twos):.2f} s on 2 workers: the cluster costs {cost:.2f} s"
    )
    raw = measured["raw"]
    for name, (one, two) in measured["rates"].items():
        r1, r2 = raw / one / 1e6, raw / two / 1e6
        gain = 1 / r1 - 1 / r2  # seconds saved per MB
        above = cost / gain if gain > 0 else float("inf")
        print(
            f"{name}: packing at {r1:.1f} MB/s in one process, {r2:.1f} MB/s on 2 workers: "
            f"the cluster pays above {above:,.0f} MB of frames"
        )
    print(f"(the job starts a cluster by itself above {ALONE_BELOW >> 20} MiB)\n")


# --- pinning --------------------------------------------------------------------------------


def pins(a: argparse.Namespace, tmp: pathlib.Path) -> None:
    n = 120
    folder = pan_pictures(tmp / "pins", n, 640, 480)
    size = sum(p.stat().st_size for p in folder.iterdir())
    opened = min(timed(lambda: sources.open_source(str(folder))) for _ in range(3))
    src = sources.open_source(str(folder))
    pinned = min(timed(src.pinned) for _ in range(3))
    p = src.pinned()
    check = min(timed(lambda: [check_pin(f, q) for f, q in zip(p.files, p.pins)]) for _ in range(3))
    read = min(timed(lambda: [pictures.read(f) for f in p.files]) for _ in range(2))
    print(f"# pinning the source: {n} PNG pictures of 640 x 480, {size / 1e6:.1f} MB ({load()})\n")
    print("| step | ms | ms per picture | share |")
    print("|---|---|---|---|")
    print(
        f"| the client opens the folder (probes each picture) | {1e3 * opened:.1f} | "
        f"{1e3 * opened / n:.3f} | |"
    )
    print(
        f"| the client pins each picture | {1e3 * pinned:.1f} | {1e3 * pinned / n:.3f} | "
        f"{pinned / opened:.2f}x the opening |"
    )
    print(
        f"| the tasks check each pin | {1e3 * check:.1f} | {1e3 * check / n:.3f} | "
        f"{check / read:.1%} of reading the pictures ({1e3 * read:.0f} ms) |"
    )
    print()


def timed(f: Any) -> float:
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


# --- shards ---------------------------------------------------------------------------------


def shards(a: argparse.Namespace, tmp: pathlib.Path) -> None:
    import lossless_bench

    n = 16 if a.quick else 48
    layouts = [(1, None), (4, None), (8, None), (16, None), (n, None), (1, n), (4, n), (8, n)]
    if a.quick:
        layouts = [(1, None), (8, None), (n, None), (1, n), (8, n)]
    still = write_pictures(tmp / "still", lossless_bench.still_noise(n))
    inputs = [("pan", Pan(n, 1280, 720)), ("still camera", sources.open_source(str(still)))]
    print(f"# chunks and shards: {n} frames of 1280 x 720, lossless ({load()})\n")
    print("| frames | chunk frames | shard frames | files | ratio | read one frame, ms |")
    print("|---|---|---|---|---|---|")
    rng = np.random.default_rng(3)
    for name, src in inputs:
        for k, s in layouts:
            path = tmp / "shards.zarr"
            shutil.rmtree(path, ignore_errors=True)
            r = pack.pack(src, path, vesk.Lossless(), None, k, shard_frames=s, progress=False)
            z = zarr.open_array(path, mode="r")
            z[0]  # warm: the files in the page cache, the codec's scratch
            times = [timed(lambda: z[int(i)]) for i in rng.integers(0, n, 9)]
            files = sum(1 for p in path.rglob("*") if p.is_file() and p.name != "zarr.json")
            print(
                f"| {name} | {k} | {s or '-'} | {files} | {r.bytes_in / r.bytes_out:.2f} | "
                f"{1e3 * statistics.median(times):.0f} |",
                flush=True,
            )
    print(f"\n({load()})\n")


# --- the safety steps -----------------------------------------------------------------------


def median_time(f: Any, n: int) -> float:
    return float(np.median([timed(f) for _ in range(n)]))


def safety(a: argparse.Namespace, tmp: pathlib.Path) -> None:
    """Seconds of each safety step of a pack, timed on its own on a store the
    job made, against the pack's time."""
    n, k = (8 if a.quick else 24), 8
    source, codec = Pan(n, 1920, 1080), vesk.Lossless()
    path = str(tmp / "bench.zarr")
    r = pack.pack(source, path, codec, None, k, progress=False, overwrite=True)
    took = r.phases["packing"]
    tasks = len(chunk_bounds(n, k))
    out = []
    z = zarr.open_array(_local.Writer(path), mode="r+")
    attrs: Any = z.attrs["vesk"]
    ident = str(attrs["id"])
    z.update_attributes({"vesk": {**attrs, "complete": False}})  # as the workers see it
    plain = median_time(lambda: zarr.open_array(_local.Writer(path), mode="r+"), 200)
    checked = median_time(lambda: open_own_store(path, ident), 200)
    out.append((f"id check, {tasks} tasks", tasks * (checked - plain)))
    mark = {"vesk": {**attrs, "complete": True}}
    out.append(("completeness mark", median_time(lambda: z.update_attributes(mark), 20)))
    out.append(
        ("old store checked before it is replaced", median_time(lambda: store_problem(path), 20))
    )
    moved, other = path + ".moved", str(tmp / "other.zarr")
    renames = []
    for _ in range(20):
        t = time.perf_counter()
        os.rename(path, moved)
        renames.append(time.perf_counter() - t)
        os.rename(moved, path)
    out.append(("publish into a free path (rename)", float(np.median(renames))))
    replaces = []
    for _ in range(5):
        shutil.copytree(path, other)
        replaces.append(timed(lambda: publish(other, path, True, "a Zarr store", store_problem)))
    out.append(("publish over an old store (a swap, a rename, removal)", min(replaces)))
    print(f"# the safety steps, each timed alone, over the packing of {n} 1080p frames\n")
    print("| step | ms | share of the packing |")
    print("|---|---|---|")
    for step, sec in out:
        print(f"| {step} | {1e3 * sec:.2f} | {sec / took:.4%} |")
    print(f"\n({load()})\n")


def bare(on: bool) -> None:
    """Writes without syncing and without checksums (`on`), or as shipped."""
    _local.SYNC = not on
    _local.sha256 = (lambda data: "0" * 64) if on else SHA256


SHA256 = _local.sha256


def durability(a: argparse.Namespace, tmp: pathlib.Path) -> None:
    """The pack in one process as shipped (every chunk file and folder synced,
    each chunk's SHA-256 in the manifest) against the same pack without syncing
    or checksums, interleaved in one run."""
    n, k = (8 if a.quick else 48), 8
    source, codec = Pan(n, 1920, 1080), vesk.Lossless()
    path = str(tmp / "durable.zarr")
    times: dict[bool, list[float]] = {False: [], True: []}
    for _ in range(max(a.repeat, 2)):
        for unsafe in (False, True):
            bare(unsafe)
            try:
                r = pack.pack(source, path, codec, None, k, progress=False, overwrite=True)
            finally:
                bare(False)
            times[unsafe].append(r.phases["packing"])
    shipped, plain = min(times[False]), min(times[True])
    print(f"# durability and the manifest: {n} 1080p frames of the pan, lossless, one process\n")
    print("| pack | s |")
    print("|---|---|")
    print(f"| as shipped (synced, checksummed) | {shipped:.2f} |")
    print(f"| without syncing or checksums | {plain:.2f} |")
    print(f"\ncost: {shipped / plain:.3f}x ({load()})\n")


# --- the codecs against what a user would pick ------------------------------------------------


def psnr(a: Any, b: Any) -> float:
    d = a.astype(np.float64) - b
    return float(10 * np.log10(255.0**2 / np.mean(d * d)))


def pillow_bpp(frames: Any, fmt: str, target: float) -> tuple[float, float, int]:
    """Bits per pixel and PSNR of the lowest Pillow quality that reaches `target` dB."""

    def at(q: int) -> tuple[float, float]:
        size, back = 0, []
        for f in frames:
            buf = io.BytesIO()
            Image.fromarray(f).save(buf, fmt, quality=q)
            size += buf.tell()
            back.append(np.asarray(Image.open(io.BytesIO(buf.getvalue())).convert("RGB")))
        return 8 * size / (frames.shape[0] * frames.shape[1] * frames.shape[2]), psnr(
            np.stack(back), frames
        )

    lo, hi = 1, 100
    while lo < hi:  # PSNR grows with the quality, near enough for a search
        mid = (lo + hi) // 2
        if at(mid)[1] >= target:
            hi = mid
        else:
            lo = mid + 1
    bpp, p = at(lo)
    return bpp, p, lo


def codecs(a: argparse.Namespace, tmp: pathlib.Path) -> None:
    count = 8 * (2 if a.quick else 4)
    block = Pan(count, 1920, 1080).read(0, count)
    chunks = [block[i : i + 8] for i in range(0, len(block), 8)]
    raw = block.nbytes
    print("# lossless, chunks of 8 frames\n")
    print("| codec | ratio | encode MB/s | decode MB/s |")
    print("|---|---|---|---|")
    peers = [
        ("vesk Lossless", vesk.Lossless()),
        ("vesk Delta (zstd 3)", vesk.Delta()),
        ("vesk Delta (lzma 6)", vesk.Delta(compressor="lzma")),
        ("numcodecs Zstd(3)", numcodecs.Zstd(3)),
        ("numcodecs LZMA(preset 6)", numcodecs.LZMA(preset=6)),
        ("numcodecs Blosc(zstd, 5, shuffle)", numcodecs.Blosc("zstd", 5, numcodecs.Blosc.SHUFFLE)),
        ("numcodecs Blosc(lz4, 5, shuffle)", numcodecs.Blosc("lz4", 5, numcodecs.Blosc.SHUFFLE)),
    ]
    for name, c in peers:
        t = time.perf_counter()
        enc = [c.encode(x) for x in chunks]
        te = time.perf_counter() - t
        t = time.perf_counter()
        for e, x in zip(enc, chunks, strict=True):
            out = c.decode(e)
            back = out if isinstance(c, vesk.base.FrameCodec) else np.frombuffer(out, np.uint8)
            assert back.tobytes() == x.tobytes()
        td = time.perf_counter() - t
        size = sum(len(e) for e in enc)
        print(
            f"| {name} | {raw / size:.1f} | {raw / 1e6 / te:.0f} | {raw / 1e6 / td:.0f} |",
            flush=True,
        )
    lossy = vesk.Lossy(5)
    some = block[:: (4 if a.quick else 8)][:4]
    enc = [lossy.encode(f) for f in some]
    back = np.stack([lossy.decode(e) for e in enc])
    size = sum(map(len, enc))
    target = psnr(back, some)
    pixels = some.shape[0] * some.shape[1] * some.shape[2]
    print(f"\n# lossy, {len(some)} frames: the bits per pixel for Lossy q5's PSNR\n")
    print("| codec | PSNR dB | bits per pixel | setting |")
    print("|---|---|---|---|")
    print(f"| vesk Lossy q5 | {target:.2f} | {8 * size / pixels:.3f} | quality 5 |")
    for fmt in ("JPEG", "WEBP"):
        bpp, p, q = pillow_bpp(some, fmt, target)
        print(f"| Pillow {fmt} | {p:.2f} | {bpp:.3f} | quality {q} |", flush=True)
    print(f"\n({load()})")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--frames", type=int, default=96, help="frames of the goals' packs")
    ap.add_argument("--quick", action="store_true", help="fewer frames and runs")
    ap.add_argument("--repeat", type=int, default=2, help="runs of each command (the best counts)")
    ap.add_argument("--only", default=",".join(SECTIONS), help="sections, comma-separated")
    ap.add_argument("--loop", nargs=3, metavar=("SOURCE", "OUT", "FRAMES"), help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.loop:
        plain_loop(a.loop[0], a.loop[1], int(a.loop[2]), 8)
        return
    if a.quick:
        a.frames, a.repeat = min(a.frames, 24), 1
    only = a.only.split(",")
    unknown = set(only) - set(SECTIONS)
    if unknown:
        ap.error(f"no section {', '.join(sorted(unknown))} (the sections: {', '.join(SECTIONS)})")
    measured: dict[str, Any] = {}
    with tempfile.TemporaryDirectory(dir="out") as tmpdir:
        tmp = pathlib.Path(tmpdir)
        if "goals" in only or "rule" in only:
            measured = goals(a, tmp)
        if "rule" in only:
            rule(a, tmp, measured)
        for name in ("pins", "shards", "safety", "durability", "codecs"):
            if name in only:
                globals()[name](a, tmp)


if __name__ == "__main__":
    main()
