"""Where the pack job's frames come from: a folder of pictures, or a camera pan.

A source is a small picklable object with a shape (n, h, w, c), uint8, and
``read(i0, i1)`` giving frames i0 to i1 - 1; Dask workers call it, so each
worker reads or makes only the frames of its own chunks.
"""

from __future__ import annotations

import functools
import pathlib
from dataclasses import dataclass
from typing import Protocol

import numpy as np
import numpy.typing as npt

U8 = npt.NDArray[np.uint8]
PICTURES = (".png", ".jpg", ".jpeg", ".tif", ".tiff")


class Source(Protocol):
    @property
    def shape(self) -> tuple[int, int, int, int]: ...

    def read(self, i0: int, i1: int) -> U8: ...

    def describe(self) -> str: ...


@dataclass(frozen=True)
class Folder:
    """The pictures of a folder in name order, all of one size: PNG, JPEG or TIFF.

    Frames are RGB, or grey when the first picture is grey, or RGBA when it
    has an alpha channel; every picture is converted to that mode.
    """

    files: tuple[str, ...]
    size: tuple[int, int]  # width, height
    mode: str

    @classmethod
    def open(cls, path: str | pathlib.Path) -> Folder:
        from PIL import Image

        folder = pathlib.Path(path)
        if not folder.is_dir():
            raise ValueError(f"{folder}: not a folder of pictures")
        files = sorted(str(p) for p in folder.iterdir() if p.suffix.lower() in PICTURES)
        if not files:
            raise ValueError(f"{folder}: no PNG, JPEG or TIFF pictures in it")
        with Image.open(files[0]) as im:
            size, mode = im.size, im.mode
        mode = "L" if mode in ("1", "L", "I", "I;16", "F") else "RGBA" if "A" in mode else "RGB"
        for f in files[1:]:
            with Image.open(f) as im:
                if im.size != size:
                    raise ValueError(
                        f"{f}: {im.size[0]} x {im.size[1]}, while {files[0]} "
                        f"is {size[0]} x {size[1]}: the pictures differ in size"
                    )
        return cls(tuple(files), size, mode)

    @property
    def shape(self) -> tuple[int, int, int, int]:
        return (len(self.files), self.size[1], self.size[0], len(self.mode))

    def read(self, i0: int, i1: int) -> U8:
        from PIL import Image

        out = np.empty((i1 - i0, *self.shape[1:]), np.uint8)
        for i, f in enumerate(self.files[i0:i1]):
            with Image.open(f) as im:
                out[i] = np.asarray(im.convert(self.mode)).reshape(self.shape[1:])
        return out

    def describe(self) -> str:
        return f"{len(self.files)} pictures of {pathlib.Path(self.files[0]).parent}"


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
