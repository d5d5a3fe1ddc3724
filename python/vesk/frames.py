"""Where the pack job's frames come from: a folder of pictures, or a camera pan.

A source is a small picklable object with a shape (n, h, w, c), a dtype,
and ``read(i0, i1)`` giving frames i0 to i1 - 1; Dask workers call it, so
each worker reads or makes only the frames of its own chunks.
"""

from __future__ import annotations

import functools
import os
import pathlib
from dataclasses import dataclass
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

from vesk import pictures

U8 = npt.NDArray[np.uint8]
Frames = npt.NDArray[Any]
PICTURES = (".png", ".jpg", ".jpeg", ".tif", ".tiff")
# A picture's channels (grey, grey and alpha, RGB, RGBA) as frame channels: grey
# and alpha becomes RGBA, so frames have 1, 3 or 4 channels.
FRAME_CHANNELS = {1: 1, 2: 4, 3: 3, 4: 4}


class Source(Protocol):
    @property
    def shape(self) -> tuple[int, int, int, int]: ...

    @property
    def dtype(self) -> np.dtype[Any]: ...

    def read(self, i0: int, i1: int) -> Frames: ...

    def describe(self) -> str: ...


def widen(a: Frames, channels: int) -> Frames:
    """An (h, w, c) picture with `channels` channels (as many or more): grey is
    repeated into RGB, and a missing alpha channel is opaque."""
    c = a.shape[2]
    if c == channels:
        return a
    opaque = np.iinfo(a.dtype).max if a.dtype.kind in "ui" else 1
    colour = a[..., :1].repeat(3, axis=2) if c in (1, 2) else a[..., :3]
    parts = [colour]
    if channels == 4:
        parts.append(
            a[..., 1:2] if c == 2 else a[..., 3:4] if c == 4 else np.full_like(a[..., :1], opaque)
        )
    return np.concatenate(parts, axis=2)


@dataclass(frozen=True)
class Folder:
    """The pictures of a folder in name order, all of one size and sample type:
    PNG, JPEG or TIFF (see ``vesk.pictures``).

    Frames have the channels of the richest picture (grey, RGB or RGBA):
    grey pictures among RGB ones are repeated into RGB, pictures without
    alpha among ones with it are opaque; nothing is dropped.
    """

    root: str
    files: tuple[str, ...]
    size: tuple[int, int]  # width, height
    channels: int
    sample: str  # the dtype's description, as "<u2"

    @classmethod
    def open(cls, path: str | pathlib.Path) -> Folder:
        folder = pathlib.Path(path)
        if not folder.is_dir():
            raise ValueError(f"{folder}: not a folder of pictures")
        files = sorted(
            str(folder / name)
            for name in os.listdir(folder)
            if os.path.splitext(name)[1].lower() in PICTURES
        )
        if not files:
            raise ValueError(f"{folder}: no PNG, JPEG or TIFF pictures in it")
        first = pictures.probe(files[0])
        channels = FRAME_CHANNELS[first.channels]
        for f in files[1:]:
            info = pictures.probe(f)
            if (info.width, info.height) != (first.width, first.height):
                raise ValueError(
                    f"{f}: {info.width} x {info.height}, while {files[0]} "
                    f"is {first.width} x {first.height}: the pictures differ in size"
                )
            if info.dtype != first.dtype:
                raise ValueError(
                    f"{f}: {info.dtype} samples, while {files[0]} has {first.dtype}: "
                    f"the pictures differ in depth"
                )
            channels = max(channels, FRAME_CHANNELS[info.channels])
        return cls(
            str(folder.resolve()),
            tuple(files),
            (first.width, first.height),
            channels,
            first.dtype.str,
        )

    @property
    def shape(self) -> tuple[int, int, int, int]:
        return (len(self.files), self.size[1], self.size[0], self.channels)

    @property
    def dtype(self) -> np.dtype[Any]:
        return np.dtype(self.sample)

    def read(self, i0: int, i1: int) -> Frames:
        out = np.empty((i1 - i0, *self.shape[1:]), self.dtype)
        for i, f in enumerate(self.files[i0:i1]):
            a = pictures.read(f)
            if a.shape[:2] != out.shape[1:3] or a.dtype != self.dtype:
                raise pictures.PictureError(
                    f"{f}: now {a.shape[1]} x {a.shape[0]} of {a.dtype}, no longer "
                    f"{self.size[0]} x {self.size[1]} of {self.dtype} as when the pack began"
                )
            out[i] = widen(a, self.channels)
        return out

    def describe(self) -> str:
        return f"{len(self.files)} pictures of {self.root}"


# The scikit-image sample pictures of the mosaic, in its reading order.
MOSAIC = (
    "astronaut",
    "coffee",
    "hubble_deep_field",
    "chelsea",
    "brick",
    "rocket",
    "immunohistochemistry",
    "camera",
    "retina",
    "coins",
    "colorwheel",
    "moon",
)
# Where the camera looks, as fractions of the room it has on the mosaic; it holds
# still at each stop for a while, then glides to the next.
STOPS = ((0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0), (0.5, 0.5), (0.0, 0.0))
STILL = 0.3  # the share of each stretch spent still


@functools.lru_cache(maxsize=2)
def mosaic(width: int, height: int) -> U8:
    """An RGB mosaic of the sample pictures, twice the frame's width and height."""
    import skimage.data
    from PIL import Image, ImageOps

    cols, rows = 4, 3
    canvas = np.empty((2 * height, 2 * width, 3), np.uint8)
    ys = np.linspace(0, 2 * height, rows + 1).astype(int)
    xs = np.linspace(0, 2 * width, cols + 1).astype(int)
    for k, name in enumerate(MOSAIC):
        r, c = divmod(k, cols)
        pic = Image.fromarray(getattr(skimage.data, name)()).convert("RGB")
        tile = ImageOps.fit(
            pic, (int(xs[c + 1] - xs[c]), int(ys[r + 1] - ys[r])), Image.Resampling.BILINEAR
        )
        canvas[ys[r] : ys[r + 1], xs[c] : xs[c + 1]] = np.asarray(tile)
    return canvas


def camera(i: int, n: int, width: int, height: int) -> tuple[int, int]:
    """The top-left corner of frame i of n on the mosaic."""
    t = i / max(n - 1, 1) * (len(STOPS) - 1)
    s = min(int(t), len(STOPS) - 2)
    u = max(0.0, (t - s - STILL) / (1 - STILL))
    u = u * u * (3 - 2 * u)  # ease in and out
    (x0, y0), (x1, y1) = STOPS[s], STOPS[s + 1]
    return round((x0 + (x1 - x0) * u) * width), round((y0 + (y1 - y0) * u) * height)


@dataclass(frozen=True)
class Pan:
    """A camera pan over a mosaic of real pictures, with still stretches: video-like frames."""

    frames: int = 48
    width: int = 1280
    height: int = 720

    def __post_init__(self) -> None:
        if self.frames < 1 or self.width < 1 or self.height < 1:
            raise ValueError(
                f"a pan needs frames and a size, not {self.frames} frames of "
                f"{self.width} x {self.height}"
            )

    @property
    def shape(self) -> tuple[int, int, int, int]:
        return (self.frames, self.height, self.width, 3)

    @property
    def dtype(self) -> np.dtype[Any]:
        return np.dtype(np.uint8)

    def read(self, i0: int, i1: int) -> U8:
        canvas = mosaic(self.width, self.height)
        out = np.empty((i1 - i0, self.height, self.width, 3), np.uint8)
        for k, i in enumerate(range(i0, i1)):
            x, y = camera(i, self.frames, self.width, self.height)
            out[k] = canvas[y : y + self.height, x : x + self.width]
        return out

    def describe(self) -> str:
        return f"a camera pan over sample pictures, {self.frames} frames"


def open_source(spec: str, frames: int = 48, size: str = "1280x720") -> Source:
    """``pan`` (with `frames` and `size`, "WxH") or a folder of pictures."""
    if spec == "pan":
        try:
            w, h = (int(v) for v in size.lower().split("x"))
        except ValueError:
            raise ValueError(f"size {size!r}: expected WIDTHxHEIGHT, as 1920x1080") from None
        return Pan(frames, w, h)
    return Folder.open(spec)


def chunk_bounds(n: int, k: int) -> list[tuple[int, int]]:
    """Frames i0 to i1 of each chunk of k frames."""
    return [(i, min(i + k, n)) for i in range(0, n, k)]
