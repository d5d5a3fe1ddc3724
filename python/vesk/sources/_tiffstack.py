"""A multi-page TIFF or OME-TIFF as frames, through tifffile."""

from __future__ import annotations

import math
import os
import pathlib
from dataclasses import dataclass, replace
from typing import Any, ClassVar

import numpy as np

from vesk.sources import _pictures as pictures
from vesk.sources._pictures import TIFF_MAGICS, orient, reading
from vesk.sources._source import Frames, Option, Pin, SourceError, check_pin, library, pin


@dataclass(frozen=True)
class Layout:
    """Where a TIFF's frames are: the pages of each, and the axes they run over."""

    pages: tuple[int, ...]  # each frame's pages, frame after frame, `planes` to a frame
    planes: int  # pages to a frame: the channel axis C's length when pages hold one channel
    axes: str  # the file's axes as tifffile reads them: "TCZYX", "IYXS" ...
    dims: tuple[int, ...]  # their lengths
    frame_axes: str  # the axes the frames run over, slowest first
    channel_axis: str  # where the frames' channels come from: "C", "S" (samples), or ""


def layout(tif: Any, path: str) -> Layout:
    """The frames of the TIFF `tif`: the pages of its one series of images in the
    order of its axes (OME-TIFF, ImageJ or tifffile's own metadata), its C axis
    as channels when a page holds one channel of at most four; or, without such
    metadata, every page in file order."""
    n = len(tif.pages)
    series = tif.series
    page = tif.pages.first
    whole = (
        len(series) == 1
        and len(series[0].pages) == n
        and all(p is not None and p.parent is tif and type(p.index) is int for p in series[0].pages)
    )
    if not whole:
        if tif.is_ome or tif.is_imagej:
            raise SourceError(
                f"{path}: its {len(series)} image series do not take up its {n} pages as one "
                f"stack; this reads TIFFs of one series"
            )
        return Layout(tuple(range(n)), 1, "I" + page.axes, (n, *page.shape), "I", samples(page))
    s = series[0]
    order = tuple(int(p.index) for p in s.pages)
    lead = len(s.shape) - len(page.shape)
    if lead < 0 or tuple(s.shape[lead:]) != tuple(page.shape):
        raise SourceError(f"{path}: a TIFF of axes {s.axes}, {s.shape}, not a stack of pages")
    axes, dims = s.axes[:lead], tuple(s.shape[:lead])
    positions = np.arange(math.prod(dims), dtype=np.int64).reshape(dims)
    if page.axes == "YX" and "C" in axes and dims[axes.index("C")] <= 4:
        c = axes.index("C")
        positions = np.moveaxis(positions, c, -1)
        planes, frame_axes, channel = dims[c], axes.replace("C", ""), "C"
    else:
        planes, frame_axes, channel = 1, axes, samples(page)
    pages = tuple(order[i] for i in positions.reshape(-1).tolist())
    return Layout(pages, planes, s.axes, tuple(s.shape), frame_axes, channel)


def samples(page: Any) -> str:
    return "S" if "S" in page.axes else ""


@dataclass(frozen=True)
class TiffStack:
    """The pages of a TIFF as frames, all of one size and sample type: a stack of
    pages, or an OME-TIFF (or ImageJ) stack read by its axes, so that frames run
    over its T, Z and other axes and a C axis of up to four becomes the frames'
    channels. Samples are as stored (any integer or float type, in native byte
    order; 1-bit pages as 0 and 255), pages turned by their TIFF orientation."""

    path: str
    layout: Layout
    height: int  # a page's, as stored
    width: int
    samples: int  # a page's channels
    sample: str  # the dtype's description
    orientation: int
    pins: tuple[Pin, ...] | None = None  # the file as the client saw it, checked before reading

    name: ClassVar[str] = "tiff"
    usage: ClassVar[str] = "a TIFF or OME-TIFF stack (its pages as frames)"
    options: ClassVar[tuple[Option, ...]] = ()

    @classmethod
    def claims(cls, spec: str) -> bool:
        return pictures.head(spec, 4) in TIFF_MAGICS

    @classmethod
    def open(cls, spec: str, **options: Any) -> TiffStack:
        path = str(pathlib.Path(spec).resolve())
        tifffile = library("tifffile", "tifffile", "tifffile", path)
        with pictures.open_regular(path) as f, reading(path, "a TIFF"):
            with tifffile.TiffFile(f, name=os.path.basename(path)) as tif:
                lay = layout(tif, path)
            f.seek(0)
            # Afresh, so that every page is read as a page of its own and not as
            # a copy of the series' first.
            with tifffile.TiffFile(f, name=os.path.basename(path)) as tif:
                first = page_of(tif, lay.pages[0], path)
                want = kind(first)
                for i in sorted(set(lay.pages[1:])):
                    t = page_of(tif, i, path)
                    if kind(t) != want:
                        raise SourceError(
                            f"{path}: page {i} is {words(*kind(t))}, while page {lay.pages[0]} "
                            f"is {words(*want)}: the pages differ"
                        )
        return cls(
            path,
            lay,
            first.height,
            first.width,
            first.channels,
            first.dtype.str,
            first.orientation,
        )

    @property
    def shape(self) -> tuple[int, int, int, int]:
        h, w = (self.width, self.height) if self.turned else (self.height, self.width)
        c = self.layout.planes * self.samples
        return (len(self.layout.pages) // self.layout.planes, h, w, c)

    @property
    def turned(self) -> bool:
        return pictures.ORIENTATIONS[self.orientation][0]

    @property
    def dtype(self) -> np.dtype[Any]:
        return np.dtype(self.sample)

    def read(self, i0: int, i1: int) -> Frames:
        import tifffile

        if self.pins is not None:
            check_pin(self.path, self.pins[0])

        planes = self.layout.planes
        out = np.empty((i1 - i0, *self.shape[1:]), self.dtype)
        want = (self.height, self.width, self.samples, self.dtype, self.orientation)
        with pictures.open_regular(self.path) as f, reading(self.path, "a TIFF"):
            with tifffile.TiffFile(f, name=os.path.basename(self.path)) as tif:
                for k in range(i0, i1):
                    parts = []
                    for i in self.layout.pages[k * planes : (k + 1) * planes]:
                        t = page_of(tif, i, self.path)
                        if kind(t) != want:
                            raise SourceError(
                                f"{self.path}: page {i} is now {words(*kind(t))}, no longer "
                                f"{words(*want)} as when the pack began"
                            )
                        parts.append(pictures.read_tiff_page(t))
                    a = parts[0] if planes == 1 else np.concatenate(parts, axis=2)
                    out[k - i0] = orient(a, self.orientation)
        return out

    def describe(self) -> str:
        return f"{self.shape[0]} frames of the TIFF {self.path}"

    def pinned(self) -> TiffStack:
        return replace(self, pins=(pin(self.path),))

    def protects(self) -> dict[str, str]:
        return {self.path: "the source file"}

    def attributes(self) -> dict[str, Any]:
        lay = self.layout
        out: dict[str, Any] = {
            "tiff": {
                "axes": lay.axes,
                "shape": list(lay.dims),
                "frame_axes": lay.frame_axes,
                "channel_axis": lay.channel_axis,
            }
        }
        if self.orientation != 1:
            out["orientation"] = {os.path.basename(self.path): self.orientation}
        return out

    def note(self) -> str | None:
        if self.orientation == 1:
            return None
        return f"TIFF orientation {self.orientation} applied to every page, as viewers show them"


def page_of(tif: Any, i: int, path: str) -> pictures.TiffPicture:
    try:
        page = tif.pages[i]
    except IndexError:
        raise SourceError(f"{path}: has no page {i} (now {len(tif.pages)} pages)") from None
    return pictures.page_picture(page, path)


def kind(t: pictures.TiffPicture) -> tuple[int, int, int, np.dtype[Any], int]:
    return (t.height, t.width, t.channels, t.dtype, t.orientation)


def words(h: int, w: int, c: int, dtype: np.dtype[Any], orientation: int) -> str:
    turned = f", orientation {orientation}" if orientation != 1 else ""
    return f"{w} x {h} x {c} {dtype}{turned}"
