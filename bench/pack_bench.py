"""The pack job's scaling and overhead, and the codecs against what a user would pick instead.

    bash bench/pack.sh [--frames N] [--quick]

On frames of the camera pan at 1920 x 1080 RGB:

- scaling: frames/s of the pack job on 2 worker processes over 1 worker, for
  Lossy quality 5 and Delta (goal: 1.8x or more on a 2-core machine), and 1
  worker as Dask makes it (MALLOC_TRIM_THRESHOLD_ set, its profiler on) for comparison;
- overhead: the pack job on 1 worker over a plain Python loop of the same
  module calls on the same frames, writing the same bytes (goal: 1.10x or less);
- safety: what the pack job's safety steps cost, each timed on its own in
  this run and set against the pack's time: writing beside the store and
  moving it into place (a rename; or, replacing a store, a swap, a rename and
  the old store's removal), the completeness mark, the check of the old
  store before it is replaced, and each task's check of the store's id;
- durability and the manifest: the 1-worker pack as shipped (every chunk file
  and folder synced, each chunk's SHA-256 in the manifest) against the same
  pack without syncing or checksums, interleaved in the same run;
- unpack: the store the 2-worker pack wrote, unpacked into PNG frames by 2
  worker processes, against that pack and against the 2-worker pack of the
  PNG frames unpack wrote (goal: at least as fast);
- lossless: Delta against numcodecs' Zstd, LZMA and Blosc (ratio and MB/s);
- lossy: the PSNR Lossy reaches at quality 5, and the bits per pixel Pillow's
  JPEG and WebP need for the same PSNR.

Each pack run starts on warm workers (a small pack first), so cluster start-up
is not counted. The machine's load average is printed with the results: other
processes on the same cores disturb the scaling figures.
"""

# mypy: disallow-untyped-calls=False
from __future__ import annotations

import argparse
import io
import os
import pathlib
import shutil
import tempfile
import time
from typing import Any

import numcodecs  # type: ignore[import-untyped]
import numpy as np
import zarr
from PIL import Image

import vesk
import vesk_cpp
from vesk import pack
from vesk.codecs import Compressor
from vesk.pack import _local
from vesk.pack._cluster import trimmed_workers
from vesk.pack._job import open_own_store, squared_error
from vesk.pack._plan import chunk_bounds
from vesk.pack._store import publish, store_problem
from vesk.sources import Pan, Source, open_source


def load() -> str:
    return "load average " + " ".join(f"{v:.2f}" for v in os.getloadavg())


def bare(on: bool) -> None:
    """Writes without syncing and without checksums (`on`), or as shipped."""
    _local.SYNC = not on
    _local.sha256 = (lambda data: "0" * 64) if on else SHA256


SHA256 = _local.sha256


def run_pack(
    source: Source,
    codec: Any,
    workers: int,
    k: int,
    tmp: pathlib.Path,
    trim: bool = False,
    unsafe: bool = False,
) -> tuple[float, float]:
    """Seconds of one pack on a fresh local cluster of warm workers, and the CPU
    seconds it took in the workers and this process (scheduler and client);
    `unsafe`: without syncing and checksums."""
    path = tmp / "bench.zarr"
    shutil.rmtree(path, ignore_errors=True)  # each pack makes a new store
    with pack.cluster(workers, tuned=not trim) as client:
        assert trimmed_workers(client) == (workers if trim else 0)
        # Warm-up: every worker imports the modules and builds the mosaic.
        client.run(lambda: (source.read(0, 1).shape, codec.encode(source.read(0, 1))))
        client.run(bare, unsafe)
        bare(unsafe)
        try:
            cpu0 = sum(client.run(time.process_time).values()) + time.process_time()
            r = pack.pack(source, path, codec, client, chunk_frames=k, progress=False)
            cpu = sum(client.run(time.process_time).values()) + time.process_time() - cpu0
        finally:
            bare(False)
    return r.seconds, cpu


def goal(t: float, against: float) -> str:
    return "met" if t <= against else "missed"


def run_unpack(tmp: pathlib.Path, workers: int) -> float:
    """Seconds of unpacking the last pack's store into PNG frames."""
    t = time.perf_counter()
    pack.unpack(tmp / "bench.zarr", tmp / "png", overwrite=True, workers=workers)
    return time.perf_counter() - t


def median_time(f: Any, n: int) -> float:
    times = []
    for _ in range(n):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return float(np.median(times))


def safety_costs(source: Pan, codec: Any, k: int, tmp: pathlib.Path) -> list[tuple[str, float]]:
    """Seconds of each safety step of a pack of `source`, timed on its own on the
    store the last pack made (best of a few, or a median over many calls)."""
    path = str(tmp / "bench.zarr")
    tasks = len(chunk_bounds(source.shape[0], k))
    out = []
    # Each task opens the store; the id check reads what the open already read.
    z = zarr.open_array(_local.Writer(path), mode="r+")
    attrs: Any = z.attrs["vesk"]
    ident = str(attrs["id"])
    z.update_attributes({"vesk": {**attrs, "complete": False}})  # as the workers see it
    plain = median_time(lambda: zarr.open_array(_local.Writer(path), mode="r+"), 200)
    checked = median_time(lambda: open_own_store(path, ident), 200)
    out.append(
        (
            f"id check, {tasks} tasks (each {1e6 * (checked - plain):+.0f} us)",
            tasks * (checked - plain),
        )
    )
    mark = {"vesk": {**attrs, "complete": True}}
    out.append(("completeness mark", median_time(lambda: z.update_attributes(mark), 20)))
    out.append(
        (
            "old store checked before it is replaced",
            median_time(lambda: store_problem(path), 20),
        )
    )
    # Publishing: a rename into a free path, and the replacing of a store.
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
        t = time.perf_counter()
        publish(other, path, True, "a Zarr store", store_problem)
        replaces.append(time.perf_counter() - t)
    out.append(("publish over an old store (a swap, a rename, removal)", min(replaces)))
    return out


def pad16(frame: Any) -> Any:
    """An (h, w, c) frame as float32 planes (c, H, W), edge-padded to multiples of 16."""
    h, w = frame.shape[:2]
    padded = np.pad(frame, ((0, -h % 16), (0, -w % 16), (0, 0)), mode="edge")
    return np.ascontiguousarray(padded.transpose(2, 0, 1), dtype=np.float32)


def plain_loop(source: Pan, codec: Any, k: int, tmp: pathlib.Path) -> tuple[float, float]:
    """The same module calls in a Python loop, one file per chunk."""
    out = tmp / "loop"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    source.read(0, 1)  # the mosaic, as the warm workers have it
    t, cpu = time.perf_counter(), time.process_time()
    err = 0.0
    for i0, i1 in chunk_bounds(source.shape[0], k):
        block = source.read(i0, i1)
        parts = []
        if isinstance(codec, vesk.Lossy):
            for f in block:
                s = vesk_cpp.c_encode_lossy(pad16(f), 3, codec.quality, codec.preset, {})
                parts.append(s)
                err += squared_error(vesk_cpp.c_decode_lossy(s, f.shape[1], f.shape[0], 3, {}), f)
        else:
            flat = block.reshape(len(block), -1)
            sums = [vesk_cpp.calculate_checksum(f) for f in flat]
            d = flat.copy()
            for i in range(len(d) - 1, 0, -1):
                vesk_cpp.block_xor(d[i], d[i - 1])
            parts.append(Compressor("zstd", codec.level).compress(d))
            parts.append(repr(sums).encode())
        (out / f"{i0}").write_bytes(b"".join(parts))
    return time.perf_counter() - t, time.process_time() - cpu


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


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--frames", type=int, default=24, help="lossy frames (delta: 4x as many)")
    ap.add_argument("--quick", action="store_true", help="8 lossy frames, no trim row")
    ap.add_argument("--repeat", type=int, default=2, help="runs of each pack (the best counts)")
    a = ap.parse_args()
    n = 8 if a.quick else a.frames
    lossy, delta = vesk.Lossy(5), vesk.Delta()
    cases = [
        ("lossy q5", lossy, Pan(n, 1920, 1080), 2),
        ("delta", delta, Pan(4 * n, 1920, 1080), 8),
    ]
    print(f"# pack job, 1920 x 1080 RGB frames of the camera pan ({load()})\n")
    print(
        "| codec | frames | 1 worker frames/s | 2 workers frames/s | 2 / 1 | "
        "plain loop frames/s | pack 1 worker / loop, time | same, CPU time | load average |"
    )
    print("|---|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(dir="out") as tmpdir:
        tmp = pathlib.Path(tmpdir)
        trim_row = ""
        packs: dict[str, float] = {}
        safeties: dict[str, list[tuple[str, float]]] = {}
        store_rows = []
        for name, codec, src, k in cases:
            frames = src.shape[0]
            # Best of `repeat` runs each, interleaved, against the other work on the machine.
            loops, ones, twos, unsafes, unpacks, pngs = [], [], [], [], [], []
            for _ in range(a.repeat):
                loops.append(plain_loop(src, codec, k, tmp))
                ones.append(run_pack(src, codec, 1, k, tmp))
                unsafes.append(run_pack(src, codec, 1, k, tmp, unsafe=True))
                twos.append(run_pack(src, codec, 2, k, tmp))
                unpacks.append(run_unpack(tmp, 2))
                pngs.append(run_pack(open_source(str(tmp / "png")), codec, 2, k, tmp))
            (loop, loop_cpu), (one, one_cpu), (two, _) = min(loops), min(ones), min(twos)
            unsafe, unpack, png = min(unsafes)[0], min(unpacks), min(pngs)[0]
            store_rows.append(
                f"| {name} | {frames} | {frames / one:.3f} | {frames / unsafe:.3f} | "
                f"{one / unsafe:.3f} | {frames / two:.3f} | {frames / png:.3f} | "
                f"{frames / unpack:.3f} | {unpack / two:.2f} ({goal(unpack, two)}) | "
                f"{unpack / png:.2f} ({goal(unpack, png)}) | "
                f"{' '.join(f'{v:.2f}' for v in os.getloadavg())} |"
            )
            packs[name] = one
            print(
                f"| {name} | {frames} | {frames / one:.3f} | {frames / two:.3f} | "
                f"{one / two:.2f}x | {frames / loop:.3f} | {one / loop:.3f} | "
                f"{one_cpu / loop_cpu:.3f} | {' '.join(f'{v:.2f}' for v in os.getloadavg())} |",
                flush=True,
            )
            if name.startswith("lossy") and not a.quick:
                trim, trim_cpu = min(
                    run_pack(src, codec, 1, k, tmp, trim=True) for _ in range(a.repeat)
                )
                trim_row = (
                    f"\n{name}, 1 worker as Dask makes it (MALLOC_TRIM_THRESHOLD_=65536, "
                    f"statistical profiler on): "
                    f"{frames / trim:.3f} frames/s, {trim / one:.2f}x the time and "
                    f"{trim_cpu / one_cpu:.2f}x the CPU time without it"
                )
            safeties[name] = safety_costs(src, codec, k, tmp)
        print(trim_row)
        print(f"\n({load()})\n")

        print("# the store: durability and the manifest; unpack against pack (best of runs)\n")
        print(
            "| codec | frames | pack 1 worker frames/s | same, no sync, no checksums | "
            "time, as shipped / without | pack 2 workers frames/s | same, of unpack's PNG | "
            "unpack 2 workers frames/s | unpack / pack time | unpack / pack of its PNG | "
            "load average |"
        )
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        print("\n".join(store_rows))
        print(f"\n({load()})\n")

        print("# the safety steps, each timed alone, over the 1-worker pack's time\n")
        print("| codec | step | ms | share of the pack |")
        print("|---|---|---|---|")
        for name, _, _, _ in cases:
            costs = safeties[name]
            for step, sec in costs:
                print(f"| {name} | {step} | {1e3 * sec:.2f} | {sec / packs[name]:.4%} |")
            idc, mark, check, rename, replace = (sec for _, sec in costs)
            for what, sec in (
                ("all, into a free path", idc + mark + rename),
                ("all, replacing a store", idc + mark + check + replace),
            ):
                print(f"| {name} | {what} | {1e3 * sec:.2f} | {sec / packs[name]:.4%} |")
        print(f"\n({load()})\n")

    # The codecs alone, in this process, on chunks of 8 frames.
    block = Pan(8 * (2 if a.quick else 4), 1920, 1080).read(0, 8 * (2 if a.quick else 4))
    chunks = [block[i : i + 8] for i in range(0, len(block), 8)]
    raw = block.nbytes
    print("# lossless, chunks of 8 frames\n")
    print("| codec | ratio | encode MB/s | decode MB/s |")
    print("|---|---|---|---|")
    peers = [
        ("vesk Delta (zstd 3)", delta),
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
            back = (
                np.frombuffer(c.decode(e), np.uint8)
                if not isinstance(c, vesk.Delta)
                else c.decode(e)
            )
            assert back.tobytes() == x.tobytes()
        td = time.perf_counter() - t
        size = sum(len(e) for e in enc)
        print(
            f"| {name} | {raw / size:.1f} | {raw / 1e6 / te:.0f} | {raw / 1e6 / td:.0f} |",
            flush=True,
        )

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


if __name__ == "__main__":
    main()
