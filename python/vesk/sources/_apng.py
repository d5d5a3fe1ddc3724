"""A PNG file as frames: every frame of an animated PNG, composited as viewers
show it, or the one picture of a still PNG."""

from __future__ import annotations

import io
import os
import pathlib
import struct
from collections.abc import Iterator
from dataclasses import dataclass, replace
from typing import IO, Any, ClassVar, Final

import numpy as np

from vesk.sources import _pictures as pictures
from vesk.sources._folder import FRAME_CHANNELS, widen
from vesk.sources._pictures import PNG_SIGNATURE, PictureError, png_chunk, reading
from vesk.sources._source import Frames, Option, Pin, check_pin, pin

# What a frame leaves for the next (dispose_op), and how it is drawn (blend_op).
DISPOSE_NONE, DISPOSE_BACKGROUND, DISPOSE_PREVIOUS = 0, 1, 2
BLEND_SOURCE, BLEND_OVER = 0, 1
# The chunks before the image data that each frame's picture needs to decode.
SHARED: Final = (b"PLTE", b"tRNS")


@dataclass(frozen=True)
class Control:
    """A frame's fcTL: its region of the canvas, how it is drawn and disposed of,
    and where in the file its chunks begin."""

    width: int
    height: int
    x: int
    y: int
    dispose: int
    blend: int
    at: int


@dataclass(frozen=True)
class Animation:
    """What an animated PNG's chunks say of it."""

    header: pictures.PngHeader
    shared: bytes  # its PLTE and tRNS chunks, whole
    controls: tuple[Control, ...]


def scan(f: IO[bytes], path: str) -> Animation:
    """The animation of the PNG in `f`, every chunk's CRC checked."""
    f.seek(len(PNG_SIGNATURE))
    hd = pictures.png_header(f, path)
    pictures.check_pixels(path, hd.width, hd.height)
    f.seek(len(PNG_SIGNATURE))
    shared: list[bytes] = []
    controls: list[Control] = []
    seq, at, image = 0, len(PNG_SIGNATURE), False
    for ctype, data in pictures.png_chunks(f, path):
        if ctype in SHARED and not image:
            shared.append(png_chunk(ctype, data))
        elif ctype in (b"fcTL", b"fdAT"):
            if len(data) < 4 or struct.unpack(">I", data[:4])[0] != seq:
                raise PictureError(f"{path}: damaged animated PNG (its chunks are out of sequence)")
            seq += 1
        if ctype == b"fcTL":
            if len(data) != 26:
                raise PictureError(f"{path}: damaged animated PNG (an fcTL of {len(data)} bytes)")
            w, h, x, y, _, _, dispose, blend = struct.unpack(">IIIIHHBB", data[4:])
            c = Control(w, h, x, y, dispose, blend, at)
            if (
                not (w and h)
                or x + w > hd.width
                or y + h > hd.height
                or dispose > DISPOSE_PREVIOUS
                or blend > BLEND_OVER
                or (not image and not controls and (x, y, w, h) != (0, 0, hd.width, hd.height))
            ):
                raise PictureError(f"{path}: damaged animated PNG (frame {len(controls)}: {c})")
            controls.append(c)
        image |= ctype == b"IDAT"
        at += 12 + len(data)
    if len(controls) != hd.frames:
        raise PictureError(
            f"{path}: damaged animated PNG (its acTL counts {hd.frames} frames, it holds "
            f"{len(controls)})"
        )
    return Animation(hd, b"".join(shared), tuple(controls))


def frame_picture(a: Animation, c: Control, data: bytes, path: str) -> Frames:
    """A frame's picture (h, w, c) as a still PNG of its own gives it: the
    animation's header with the frame's size, its PLTE and tRNS, the frame's data."""
    hd = a.header
    ihdr = struct.pack(">IIBBBBB", c.width, c.height, hd.depth, hd.colour, 0, 0, hd.interlaced)
    png = b"".join(
        [
            PNG_SIGNATURE,
            png_chunk(b"IHDR", ihdr),
            a.shared,
            png_chunk(b"IDAT", data),
            png_chunk(b"IEND", b""),
        ]
    )
    picture, _ = pictures.read_png(io.BytesIO(png), path)
    return picture


def play(f: IO[bytes], path: str, a: Animation, start: int) -> Iterator[tuple[int, Frames]]:
    """Each frame's index and canvas (h, w, colours and alpha) from frame `start`
    (0, or one that draws over the whole canvas and leaves no copy to go back to)
    on, each composited as viewers show it, or PictureError where that would be
    inexact: partly transparent pixels drawn over others (viewers round that apart)."""
    hd = a.header
    f.seek(a.controls[start].at)
    canvas: Frames | None = None
    k = start - 1  # the frame whose image data is being gathered
    data: list[bytes] = []
    for ctype, chunk in pictures.png_chunks(f, path):
        if ctype in (b"fcTL", b"IEND") and k >= start:
            if not data:
                raise PictureError(f"{path}: damaged animated PNG (frame {k} has no image data)")
            c = a.controls[k]
            sub = frame_picture(a, c, b"".join(data), path)
            if canvas is None:
                colours = 1 if sub.shape[2] <= 2 else 3
                canvas = np.zeros((hd.height, hd.width, colours + 1), sub.dtype)
            yield k, draw(canvas, sub, c, k, path)
            if k == len(a.controls) - 1:
                return
        if ctype == b"fcTL":
            k, data = k + 1, []
        elif (ctype == b"IDAT" and k == 0) or (ctype == b"fdAT" and k >= start):
            data.append(chunk if ctype == b"IDAT" else chunk[4:])
    raise PictureError(f"{path}: damaged animated PNG (it ends before its frame {k + 1})")


def draw(canvas: Frames, sub: Frames, c: Control, k: int, path: str) -> Frames:
    """Draws frame `k`, its picture `sub`, on the canvas as its control `c` says,
    and disposes of it as `c` says; returns (a copy of) the canvas as shown."""
    top = np.iinfo(canvas.dtype).max
    if sub.shape[2] != canvas.shape[2]:  # no alpha: opaque
        sub = np.concatenate([sub, np.full_like(sub[..., :1], top)], axis=2)
    region = canvas[c.y : c.y + c.height, c.x : c.x + c.width]
    before = region.copy()
    if c.blend == BLEND_OVER:
        sa, da = sub[..., -1:], region[..., -1:]
        if ((sa > 0) & (sa < top) & (da > 0)).any():
            raise PictureError(
                f"{path}: frame {k} draws partly transparent pixels over others, which "
                f"viewers round apart; this does not read it exactly"
            )
        sub = np.where(sa == 0, region, sub)
    region[...] = sub
    shown = canvas.copy()
    if c.dispose == DISPOSE_BACKGROUND or (c.dispose == DISPOSE_PREVIOUS and k == 0):
        region[...] = 0  # the first frame has nothing to go back to: it clears
    elif c.dispose == DISPOSE_PREVIOUS:
        region[...] = before
    return shown


def is_key(c: Control, width: int, height: int) -> bool:
    """Whether a frame's canvas does not depend on the frames before it, nor the
    next one on those before it: it replaces the whole canvas, and does not go back."""
    whole = (c.x, c.y, c.width, c.height) == (0, 0, width, height)
    return whole and c.blend == BLEND_SOURCE and c.dispose != DISPOSE_PREVIOUS


@dataclass(frozen=True)
class Png:
    """The frames of a PNG file: every frame of an animated PNG, composited on its
    canvas as viewers show it (each frame's region drawn by replacing, or over
    the canvas where it is opaque or the canvas transparent, then cleared or
    restored as the frame says), or the one picture of a still PNG. Frames have
    the picture's channels (grey and alpha as RGBA), with alpha where the
    animation leaves the canvas transparent; 8-bit pictures give uint8 frames,
    16-bit ones uint16; turned by the file's EXIF orientation. An animation
    that viewers would show inexactly is refused."""

    path: str
    animation: Animation | None  # None for a still PNG
    frames: int
    channels: int  # the frames', 1, 3 or 4
    sample: str
    size: tuple[int, int]  # width, height as shown
    orientation: int
    keys: tuple[int, ...]
    pins: tuple[Pin, ...] | None = None  # the file as the client saw it, checked before reading

    name: ClassVar[str] = "png"
    usage: ClassVar[str] = "a PNG file (every frame of an animated one)"
    options: ClassVar[tuple[Option, ...]] = ()

    @classmethod
    def claims(cls, spec: str) -> bool:
        return pictures.head(spec, len(PNG_SIGNATURE)) == PNG_SIGNATURE

    @classmethod
    def open(cls, spec: str, **options: Any) -> Png:
        path = str(pathlib.Path(spec).resolve())
        with pictures.open_regular(path) as f, reading(path, "a PNG"):
            f.seek(len(PNG_SIGNATURE))
            hd = pictures.png_header(f, path)
            if not hd.frames:
                info = pictures.probe(path)
                c = FRAME_CHANNELS[info.channels]
                size = (info.width, info.height)
                return cls(path, None, 1, c, info.dtype.str, size, info.orientation, ())
            a = scan(f, path)
            opaque, channels, dtype = True, 0, np.dtype(np.uint8)
            for _, canvas in play(f, path, a, 0):
                opaque &= bool((canvas[..., -1] == np.iinfo(canvas.dtype).max).all())
                channels, dtype = canvas.shape[2], canvas.dtype
        alpha = hd.colour in (4, 6) or hd.key is not None or has_trns(a) or not opaque
        c = FRAME_CHANNELS[channels if alpha else channels - 1]
        turned = pictures.ORIENTATIONS[hd.orientation][0]
        size = (hd.height, hd.width) if turned else (hd.width, hd.height)
        keys = tuple(
            k for k, ctl in enumerate(a.controls) if k and is_key(ctl, hd.width, hd.height)
        )
        return cls(path, a, len(a.controls), c, dtype.str, size, hd.orientation, keys)

    @property
    def shape(self) -> tuple[int, int, int, int]:
        return (self.frames, self.size[1], self.size[0], self.channels)

    @property
    def dtype(self) -> np.dtype[Any]:
        return np.dtype(self.sample)

    def read(self, i0: int, i1: int) -> Frames:
        if self.pins is not None:
            check_pin(self.path, self.pins[0])
        out = np.empty((i1 - i0, *self.shape[1:]), self.dtype)
        if self.animation is None:
            a = pictures.read(self.path)
            if (*a.shape[:2], FRAME_CHANNELS[a.shape[2]], a.dtype) != (*self.shape[1:], self.dtype):
                raise PictureError(f"{self.path}: no longer the picture it was when the pack began")
            out[0] = widen(a, self.channels)
            return out
        start = max((k for k in self.keys if k <= i0), default=0)
        with pictures.open_regular(self.path) as f, reading(self.path, "a PNG"):
            if scan(f, self.path) != self.animation:
                raise PictureError(
                    f"{self.path}: no longer the animation it was when the pack began"
                )
            for k, canvas in play(f, self.path, self.animation, start):
                if k >= i0:
                    colours = canvas if self.channels in (4, 2) else canvas[..., :-1]
                    out[k - i0] = widen(pictures.orient(colours, self.orientation), self.channels)
                if k == i1 - 1:
                    break
        return out

    def describe(self) -> str:
        kind = "animated PNG" if self.animation else "PNG"
        return f"{self.frames} frames of the {kind} {self.path}"

    def pinned(self) -> Png:
        return replace(self, pins=(pin(self.path),))

    def protects(self) -> dict[str, str]:
        return {self.path: "the source file"}

    def attributes(self) -> dict[str, Any]:
        out: dict[str, Any] = {}
        if self.animation is not None:
            out["png"] = {"frames": self.frames, "composited": "as viewers show the animation"}
        if self.orientation != 1:
            out["orientation"] = {os.path.basename(self.path): self.orientation}
        return out

    def note(self) -> str | None:
        parts = []
        if self.animation is not None:
            parts.append(
                f"the {self.frames} frames of the animation, composited as viewers show it"
            )
        if self.orientation != 1:
            parts.append(f"EXIF orientation {self.orientation} applied, as viewers show it")
        return "; ".join(parts) or None


def has_trns(a: Animation) -> bool:
    return b"tRNS" in a.shared
