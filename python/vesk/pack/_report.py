"""What a pack did: the report the command line prints."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

from vesk.pack._plan import Plan, is_lossy
from vesk.pack._store import stored_bytes


@dataclass
class Report:
    store: str
    codec: dict[str, Any]
    shape: tuple[int, ...]
    dtype: str
    chunk_frames: int
    workers: int
    seconds: float
    bytes_in: int
    bytes_out: int
    psnr: float | None
    note: str | None = None

    @property
    def frames_per_second(self) -> float:
        return self.shape[0] / self.seconds

    def text(self) -> str:
        n, h, w, c = self.shape
        mb = 1e6
        ratio = f"{self.bytes_in / self.bytes_out:.1f}" if self.bytes_out else "-"
        lines = [
            f"packed {n} frames of {w} x {h} x {c} {self.dtype} into {self.store}",
            f"  codec      {self.codec}",
            f"  chunks     {self.chunk_frames} frames",
            f"  bytes in   {self.bytes_in / mb:10.1f} MB",
            (
                f"  bytes out  {self.bytes_out / mb:10.1f} MB   ratio {ratio}, "
                f"{8 * self.bytes_out / (n * h * w):.3f} bits per pixel"
            ),
            (
                f"  time       {self.seconds:10.1f} s    {self.frames_per_second:.2f} frames/s, "
                f"{self.bytes_in / mb / self.seconds:.1f} MB/s on {self.workers} workers"
            ),
        ]
        if self.psnr is not None:
            lines.append(f"  PSNR       {self.psnr:10.2f} dB over all frames")
        if self.note:
            lines.append(f"  note       {self.note}")
        return "\n".join(lines)


def peak(dtype: np.dtype[Any]) -> float:
    return float(np.iinfo(dtype).max) if dtype.kind in "ui" else 1.0


def report(p: Plan, seconds: float, workers: int, err: float) -> Report:
    """The report of the published pack `p`, given its time, its workers and the
    summed squared error of what its lossy codec stored."""
    size = int(np.prod(p.source.shape)) * p.dtype.itemsize
    psnr = None
    if is_lossy(p.codec):
        mse = err / np.prod(p.source.shape)
        psnr = float("inf") if mse == 0 else float(10 * np.log10(peak(p.dtype) ** 2 / mse))
    return Report(
        p.store,
        p.codec.get_config(),
        p.source.shape,
        str(p.dtype),
        p.chunk_frames,
        workers,
        seconds,
        size,
        stored_bytes(p.store),
        psnr,
        p.note,
    )
