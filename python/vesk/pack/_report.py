"""What a pack did: the report the command line prints."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Final

import numpy as np

from vesk.pack._job import Done
from vesk.pack._plan import Plan
from vesk.pack._store import stored_bytes

# The steps of every task, in the order they run, and the job's phases.
STEPS: Final = ("read", "encode", "write", "check")
PHASES: Final = ("start-up", "range", "packing", "publishing")


@dataclass
class Report:
    store: str  # as the user gave it
    codec: dict[str, Any]
    shape: tuple[int, ...]
    dtype: str  # what the store holds
    chunk_frames: int
    workers: int  # 0: in the client's process
    seconds: float  # from the command's start (or from the start of the run)
    bytes_in: int  # of the source's own samples
    bytes_out: int
    psnr: float | None  # against the source's samples, with `peak` as the peak
    note: str | None = None
    source_dtype: str = ""
    shard_frames: int | None = None
    peak: float | None = None
    largest: float | None = None  # the largest error, in the source's units
    phases: dict[str, float] = field(default_factory=dict)
    steps: dict[str, float] = field(default_factory=dict)  # summed over the tasks

    @property
    def frames_per_second(self) -> float:
        return self.shape[0] / self.seconds

    def text(self) -> str:
        n, h, w, c = self.shape
        mb = 1e6
        ratio = f"{self.bytes_in / self.bytes_out:.1f}" if self.bytes_out else "-"
        kind = self.source_dtype or self.dtype
        stored = f" as {self.dtype}" if kind != self.dtype else ""
        where = "in one process" if self.workers == 0 else f"on {self.workers} workers"
        shards = f", in shards of {self.shard_frames}" if self.shard_frames else ""
        lines = [
            f"packed {n} frames of {w} x {h} x {c} {kind} into {self.store}{stored}",
            f"  codec      {self.codec}",
            f"  chunks     {self.chunk_frames} frames{shards}",
            f"  bytes in   {self.bytes_in / mb:10.1f} MB",
            (
                f"  bytes out  {self.bytes_out / mb:10.1f} MB   ratio {ratio}, "
                f"{8 * self.bytes_out / (n * h * w):.3f} bits per pixel"
            ),
            (
                f"  time       {self.seconds:10.1f} s    from the command's start, "
                f"{self.frames_per_second:.2f} frames/s, "
                f"{self.bytes_in / mb / self.seconds:.1f} MB/s {where}"
            ),
        ]
        if self.phases:
            lines.append("  phases     " + seconds_of(self.phases, PHASES))
        if self.steps:
            lines.append(
                "  tasks      "
                + seconds_of(self.steps, STEPS)
                + (", summed over the tasks (they overlap)")
            )
        if self.psnr is not None:
            lines.append(
                f"  PSNR       {self.psnr:10.2f} dB against the source's samples "
                f"(peak {self.peak:g}), largest error {self.largest:g}"
            )
        if self.note:
            lines.append(f"  note       {self.note}")
        return "\n".join(lines)


def seconds_of(times: dict[str, float], order: tuple[str, ...]) -> str:
    return ", ".join(f"{k} {times[k]:.2f} s" for k in order if k in times)


def peak(p: Plan) -> float:
    """What the PSNR of a lossy pack takes as the peak: the range of the source's
    samples when they were scaled, else the largest value of their dtype."""
    if p.scale is not None:
        return float(p.scale.high - p.scale.low)
    return float(np.iinfo(p.dtype).max) if p.dtype.kind in "ui" else 1.0


def report(p: Plan, seconds: float, workers: int, done: Done, phases: dict[str, float]) -> Report:
    """The report of the published pack `p`, given its time, its workers (0: in
    this process), what its tasks did and the time of each phase."""
    psnr = top = largest = None
    if p.loses:
        mse = done.squared / np.prod(p.source.shape)
        top = peak(p)
        psnr = math.inf if mse == 0 or top == 0 else float(10 * np.log10(top**2 / mse))
        largest = done.largest
    return Report(
        p.given or p.store,
        p.codec.get_config(),
        p.source.shape,
        str(p.dtype),
        p.chunk_frames,
        workers,
        seconds,
        p.raw_bytes,
        sum(size for size, _ in done.keys.values()) if p.on_objects else stored_bytes(p.store),
        psnr,
        p.note,
        source_dtype=str(p.source.dtype),
        shard_frames=p.shard_frames,
        peak=top,
        largest=largest,
        phases=phases,
        steps=dict(done.seconds),
    )
