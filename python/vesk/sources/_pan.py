"""A camera pan over a mosaic of real pictures: video-like frames made on the spot."""

from __future__ import annotations

import functools
from dataclasses import dataclass
from typing import Any, ClassVar

import numpy as np
import numpy.typing as npt

from vesk.sources._source import Option, positive_int

U8 = npt.NDArray[np.uint8]

FRAMES, WIDTH, HEIGHT = 48, 1280, 720  # a pan's default length and size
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


def frame_size(text: str) -> tuple[int, int]:
    """WIDTHxHEIGHT as (width, height)."""
    try:
        w, h = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise ValueError(f"size {text!r}: expected WIDTHxHEIGHT, as 1920x1080") from None
    return w, h


@dataclass(frozen=True)
class Pan:
    """A camera pan over a mosaic of real pictures, with still stretches: video-like frames."""

    frames: int = FRAMES
    width: int = WIDTH
    height: int = HEIGHT

    name: ClassVar[str] = "pan"
    usage: ClassVar[str] = "'pan': a camera pan over sample pictures"
    options: ClassVar[tuple[Option, ...]] = (
        Option("frames", positive_int, str(FRAMES), "the number of frames"),
        Option("size", frame_size, f"{WIDTH}x{HEIGHT}", "the frames' size", "WIDTHxHEIGHT"),
    )

    def __post_init__(self) -> None:
        if self.frames < 1 or self.width < 1 or self.height < 1:
            raise ValueError(
                f"a pan needs frames and a size, not {self.frames} frames of "
                f"{self.width} x {self.height}"
            )

    @classmethod
    def claims(cls, spec: str) -> bool:
        return spec == "pan"

    @classmethod
    def open(cls, spec: str, **options: Any) -> Pan:
        w, h = options["size"]
        return cls(options["frames"], w, h)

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

    def protects(self) -> dict[str, str]:
        return {}

    def pinned(self) -> Pan:
        return self
