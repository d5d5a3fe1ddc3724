"""Chunk and shard sizes against ratio and the time to read one frame.

Run by bench/chunks.sh. For each stack (a clip of the corpus, the synthetic
pan) and each layout (1-frame chunks, 8-frame chunks, the whole stack in one
chunk, and a shard of the whole stack holding 1- or 8-frame chunks) it writes
a Zarr 3 array with ``vesk.zarr3.Lossless()``, checks that it reads back
exactly, and prints the ratio (raw bytes over the bytes of the chunk files)
and the median warm time to read one frame at random (the files already in
the page cache): reading a frame decodes the whole chunk that holds it.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import platform
import shutil
import statistics
import tempfile
import time
from datetime import date
from typing import Any

import corpus
import numpy as np
import zarr
from zarr.storage import LocalStore

import vesk.zarr3
from vesk.sources import Pan

CLIP = "vtest.avi"


def cpu() -> str:
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown CPU"


def stacks(frames: int) -> list[tuple[str, np.ndarray]]:
    entry = next(e for e in corpus.entries() if e.name == CLIP)
    clip = corpus.read(entry, frames=frames).array
    pan = Pan(frames, 1280, 720).read(0, frames)
    return [(f"{CLIP} (still camera)", clip), ("pan", np.ascontiguousarray(pan))]


def layouts(n: int) -> list[tuple[str, int, int | None]]:
    return [
        ("1-frame chunks", 1, None),
        ("8-frame chunks", 8, None),
        (f"one chunk of {n} frames", n, None),
        (f"1-frame chunks in a shard of {n}", 1, n),
        (f"8-frame chunks in a shard of {n}", 8, n),
    ]


def stored(path: pathlib.Path) -> int:
    return sum(p.stat().st_size for p in path.rglob("*") if p.is_file() and p.name != "zarr.json")


def write(path: pathlib.Path, a: np.ndarray, chunk: int, shard: int | None) -> zarr.Array[Any]:
    shutil.rmtree(path, ignore_errors=True)
    z = zarr.create_array(
        LocalStore(path),
        shape=a.shape,
        chunks=(chunk, *a.shape[1:]),
        shards=(shard, *a.shape[1:]) if shard else None,
        dtype=a.dtype,
        serializer=vesk.zarr3.Lossless(),
        compressors=None,
    )
    z[...] = a
    return z


def one_frame_ms(z: zarr.Array[Any], n: int, rng: np.random.Generator, reads: int) -> float:
    z[0]  # warm: the files in the page cache, the codec's scratch made
    times = []
    for i in rng.integers(0, n, reads):
        t = time.perf_counter()
        z[int(i)]
        times.append(time.perf_counter() - t)
    return 1e3 * statistics.median(times)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=32, help="frames of each stack (default 32)")
    ap.add_argument("--reads", type=int, default=9, help="one-frame reads timed per layout")
    a = ap.parse_args()
    rng = np.random.default_rng(7)
    print(f"# {date.today()}, {cpu()}, {os.cpu_count()} cores, zarr {zarr.__version__}")
    print("# vesk.zarr3.Lossless(); ratio = raw bytes / chunk files' bytes; one frame: warm,")
    print(f"# median of {a.reads} reads of a random frame\n")
    print("| stack | layout | files | ratio | read one frame, ms |")
    print("|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "a.zarr"
        for name, frames in stacks(a.frames):
            n = len(frames)
            for label, chunk, shard in layouts(n):
                z = write(path, frames, chunk, shard)
                back = zarr.open_array(LocalStore(path, read_only=True), mode="r")
                assert np.array_equal(back[...], frames), f"{name}, {label}: not read back exactly"
                ms = one_frame_ms(back, n, rng, a.reads)
                files = sum(1 for p in path.rglob("*") if p.is_file() and p.name != "zarr.json")
                ratio = frames.nbytes / stored(path)
                shape = "x".join(map(str, frames.shape))
                print(
                    f"| {name}, {shape} | {label} | {files} | {ratio:.2f} | {ms:.0f} |", flush=True
                )
                del z


if __name__ == "__main__":
    main()
