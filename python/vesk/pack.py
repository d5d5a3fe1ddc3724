# mypy: disallow-untyped-calls=False, warn-return-any=False
# (Dask and distributed are untyped.)
"""The pack job: a stack of frames into a Zarr store, by Dask workers.

The frames become a Dask array chunked by frames, one Zarr chunk per Dask
block; each block is read (or made) and written by one worker process,
which for the lossy codec reads its chunk back to measure the PSNR. The
kernels hold the interpreter lock, so the workers are processes with one
thread each: by default a ``distributed.LocalCluster`` with one worker per
core, or the workers of a running scheduler.
"""

from __future__ import annotations

import contextlib
import logging
import os
import pathlib
import sys
import time
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any, Literal

import dask
import numpy as np
import zarr
from dask.array.core import Array, concatenate, from_delayed
from dask.delayed import delayed
from distributed import Client, LocalCluster, as_completed

from vesk import codecs, zarr3
from vesk.frames import Source, chunk_bounds

CodecName = Literal["lossy", "delta"]

# Dask's nannies set MALLOC_TRIM_THRESHOLD_ in their workers' environment, which makes
# glibc serve every large allocation with fresh pages and the codec about half as fast.
# And a worker's statistical profiler wakes every 10 ms to walk every thread's stack,
# taking the interpreter lock from the task each time: a fifth of the codec's speed.
# Local clusters get this configuration; workers started by hand get it from these
# environment variables (or run without a nanny, dask worker --no-nanny, for the first).
WORKER_CONFIG = {
    "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None,
    "distributed.worker.profile.enabled": False,
}
WORKER_ENV = {
    "DASK_DISTRIBUTED__NANNY__PRE_SPAWN_ENVIRON": '{"MALLOC_TRIM_THRESHOLD_": None}',
    "DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED": "False",
}


def make_codec(
    name: CodecName, quality: int = 5, preset: codecs.Preset = "normal", level: int | None = None
) -> codecs.Lossy | codecs.Delta:
    if name == "lossy":
        return codecs.Lossy(quality, preset)
    if name == "delta":
        return codecs.Delta(level)
    raise ValueError(f"codec {name!r}: expected 'lossy' or 'delta'")


@contextlib.contextmanager
def cluster(
    workers: int | None = None, scheduler: str | None = None, tuned: bool = True
) -> Iterator[Any]:
    """A Dask client: of the scheduler at `scheduler`, or of a local cluster of
    `workers` single-threaded worker processes (default: one per core). A
    tuned local cluster's workers run without MALLOC_TRIM_THRESHOLD_ and the
    profiler; `tuned=False` keeps Dask's defaults (for comparisons)."""
    if scheduler:
        with Client(scheduler) as client:
            yield client
        return
    n = workers or len(os.sched_getaffinity(0))
    with (
        dask.config.set(WORKER_CONFIG) if tuned else contextlib.nullcontext(),
        untrimmed_environ() if tuned else contextlib.nullcontext(),
        LocalCluster(
            n_workers=n,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            silence_logs=logging.ERROR,
        ) as lc,
        Client(lc) as client,
    ):
        yield client


@contextlib.contextmanager
def untrimmed_environ() -> Iterator[None]:
    """This process's environment without MALLOC_TRIM_THRESHOLD_, which worker
    processes would inherit; a nanny of an earlier local cluster sets it here."""
    old = os.environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    try:
        yield
    finally:
        if old is not None:
            os.environ["MALLOC_TRIM_THRESHOLD_"] = old


def trimmed_workers(client: Any) -> int:
    """How many of the client's workers have MALLOC_TRIM_THRESHOLD_ set."""
    found = client.run(lambda: os.environ.get("MALLOC_TRIM_THRESHOLD_"))
    return sum(v is not None for v in found.values())


def frames_array(source: Source, chunk_frames: int) -> Array:
    """The source as a lazy Dask array, one block of `chunk_frames` frames per chunk."""
    n, h, w, c = source.shape
    blocks = [
        from_delayed(delayed(source.read, pure=True)(i0, i1), (i1 - i0, h, w, c), np.uint8)
        for i0, i1 in chunk_bounds(n, chunk_frames)
    ]
    return concatenate(blocks, axis=0)


def create_store(
    path: str,
    shape: tuple[int, ...],
    chunk_frames: int,
    codec: codecs.Lossy | codecs.Delta,
    zarr_format: Literal[2, 3] = 3,
    attributes: dict[str, Any] | None = None,
) -> zarr.Array[Any]:
    """A new Zarr array of uint8 frames at `path`, chunked by frames, replacing any."""
    chunks = (chunk_frames, *shape[1:])
    if zarr_format == 2:
        return zarr.create_array(
            path,
            shape=shape,
            chunks=chunks,
            dtype="u1",
            zarr_format=2,
            compressors=codec,
            filters=None,
            overwrite=True,
            attributes=attributes,
        )
    return zarr.create_array(
        path,
        shape=shape,
        chunks=chunks,
        dtype="u1",
        serializer=zarr3.serializer(codec),
        compressors=None,
        overwrite=True,
        attributes=attributes,
    )


def write_block(block: Any, path: str, i0: int, check: bool) -> tuple[int, float]:
    """Writes frames i0... of the store at `path`; with `check`, reads them back.

    Returns the frame count and the summed squared error of what was stored.
    """
    # Every chunk is written: no pass over it to see whether it is all zeros.
    z = zarr.open_array(path, mode="r+").with_config({"write_empty_chunks": True})
    z[i0 : i0 + len(block)] = block
    err = squared_error(np.asarray(z[i0 : i0 + len(block)]), block) if check else 0
    return len(block), float(err)


def squared_error(a: Any, b: Any) -> int:
    """The sum of (a - b)**2 over two uint8 arrays, exactly."""
    d = np.abs(np.subtract(a, b, dtype=np.int16)).view(np.uint16).ravel()
    return int(np.bincount(d, minlength=256) @ (np.arange(256, dtype=np.int64) ** 2))


@dataclass
class Report:
    store: str
    codec: dict[str, Any]
    shape: tuple[int, ...]
    chunk_frames: int
    workers: int
    seconds: float
    bytes_in: int
    bytes_out: int
    psnr: float | None

    @property
    def frames_per_second(self) -> float:
        return self.shape[0] / self.seconds

    def text(self) -> str:
        n, h, w, c = self.shape
        mb = 1e6
        lines = [
            f"packed {n} frames of {w} x {h} x {c} into {self.store}",
            f"  codec      {self.codec}",
            f"  chunks     {self.chunk_frames} frames",
            f"  bytes in   {self.bytes_in / mb:10.1f} MB",
            (
                f"  bytes out  {self.bytes_out / mb:10.1f} MB   "
                f"ratio {self.bytes_in / self.bytes_out:.1f}, "
                f"{8 * self.bytes_out / (n * h * w):.3f} bits per pixel"
            ),
            (
                f"  time       {self.seconds:10.1f} s    {self.frames_per_second:.2f} frames/s, "
                f"{self.bytes_in / mb / self.seconds:.1f} MB/s on {self.workers} workers"
            ),
        ]
        if self.psnr is not None:
            lines.append(f"  PSNR       {self.psnr:10.2f} dB over all frames")
        return "\n".join(lines)


def pack(
    source: Source,
    path: str,
    codec: codecs.Lossy | codecs.Delta,
    client: Any,
    chunk_frames: int = 8,
    zarr_format: Literal[2, 3] = 3,
    progress: bool = True,
) -> Report:
    """Packs the source's frames into a new store at `path` on the client's workers."""
    from tqdm import tqdm  # type: ignore[import-untyped]

    if chunk_frames < 1:
        raise ValueError(f"chunk_frames must be 1 or more, not {chunk_frames}")
    t0 = time.perf_counter()
    lossy = isinstance(codec, codecs.Lossy)
    create_store(
        path,
        source.shape,
        chunk_frames,
        codec,
        zarr_format,
        {"vesk": {"source": source.describe(), "codec": codec.get_config()}},
    )
    frames = frames_array(source, chunk_frames)
    starts = [i0 for i0, _ in chunk_bounds(source.shape[0], chunk_frames)]
    tasks = [
        delayed(write_block)(b, path, i0, lossy)
        for b, i0 in zip(frames.to_delayed().ravel(), starts, strict=True)
    ]
    futures = client.compute(tasks)
    n_done, err = 0, 0.0
    with tqdm(
        total=source.shape[0], unit="frame", disable=not progress, file=sys.stderr, leave=False
    ) as bar:
        for f in as_completed(futures):
            n, e = f.result()
            n_done, err = n_done + n, err + e
            bar.update(n)
    seconds = time.perf_counter() - t0
    mse = err / frames.size
    psnr = (float("inf") if mse == 0 else 10 * np.log10(255.0**2 / mse)) if lossy else None
    return Report(
        path,
        codec.get_config(),
        source.shape,
        chunk_frames,
        len(client.scheduler_info()["workers"]),
        seconds,
        int(frames.nbytes),
        stored_bytes(path),
        psnr,
    )


def stored_bytes(path: str) -> int:
    """The bytes of the chunks in the store at `path` (not its metadata)."""
    root = pathlib.Path(path)
    meta = {"zarr.json", ".zarray", ".zattrs", ".zgroup", ".zmetadata"}
    return sum(p.stat().st_size for p in root.rglob("*") if p.is_file() and p.name not in meta)


def info(path: str) -> dict[str, Any]:
    """What the store holds, from its metadata and file sizes alone."""
    z = zarr.open_array(path, mode="r")
    md = z.metadata.to_dict()
    codec: Any = md.get("compressor") if z.metadata.zarr_format == 2 else md.get("codecs")
    out = stored_bytes(path)
    return {
        "store": path,
        "zarr_format": z.metadata.zarr_format,
        "shape": z.shape,
        "chunks": z.chunks,
        "dtype": str(z.dtype),
        "codec": codec,
        "bytes": z.nbytes,
        "stored": out,
        "ratio": z.nbytes / out if out else None,
        "attributes": dict(z.attrs),
    }


def unpack(path: str, folder: str) -> int:
    """Writes every frame of the store as a PNG into `folder`; returns the count."""
    from PIL import Image

    z = zarr.open_array(path, mode="r")
    if z.ndim != 4 or z.shape[-1] not in (1, 3, 4):
        raise ValueError(f"{path}: holds {z.shape}, not (frames, h, w, 1, 3 or 4 channels)")
    out = pathlib.Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    for i0, i1 in chunk_bounds(z.shape[0], z.chunks[0]):
        for i, frame in enumerate(np.asarray(z[i0:i1]), start=i0):
            Image.fromarray(frame[..., 0] if frame.shape[-1] == 1 else frame).save(
                out / f"frame_{i:05d}.png"
            )
    return int(z.shape[0])
