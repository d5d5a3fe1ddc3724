"""A folder of pictures as frames."""

from __future__ import annotations

import os
import pathlib
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, replace
from typing import Any, ClassVar

import numpy as np

from vesk.sources import _pictures as pictures
from vesk.sources._source import Frames, Option, Pin, check_pin, pin

PICTURES = (".png", ".jpg", ".jpeg", ".tif", ".tiff")
# A picture's channels (grey, grey and alpha, RGB, RGBA) as frame channels: grey
# and alpha becomes RGBA, so frames have 1, 3 or 4 channels.
FRAME_CHANNELS = {1: 1, 2: 4, 3: 3, 4: 4}
CHANNEL_NAMES = {1: "grey", 2: "grey and alpha", 3: "RGB", 4: "RGBA"}


def picture_words(width: int, height: int, channels: int, dtype: np.dtype[Any]) -> str:
    return f"{width} x {height} {CHANNEL_NAMES[channels]} {dtype}"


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
    PNG, JPEG or TIFF (read as ``vesk.sources._pictures`` says).

    Frames have the channels of the richest picture (grey, RGB or RGBA):
    grey pictures among RGB ones are repeated into RGB, pictures without
    alpha among ones with it are opaque; nothing is dropped. Pictures are
    turned by their EXIF orientation, as viewers show them, and the store's
    attributes name those turned. An animated picture is refused. Each
    picture is read as planned (its size, channels and sample type) or not
    at all.
    """

    root: str
    files: tuple[str, ...]
    size: tuple[int, int]  # width, height, as shown
    channels: int
    sample: str  # the dtype's description, as "<u2"
    kinds: tuple[int, ...]  # each picture's own channels
    turned: tuple[tuple[str, int], ...]  # the name and orientation of each turned picture
    pins: tuple[Pin, ...] | None = None  # each file as the client saw it, checked before reading

    name: ClassVar[str] = "folder"
    usage: ClassVar[str] = "a folder of pictures of one size (PNG, JPEG, TIFF)"
    options: ClassVar[tuple[Option, ...]] = ()

    @classmethod
    def claims(cls, spec: str) -> bool:
        return True  # last in the list: what no other source claims

    @classmethod
    def open(cls, spec: str | pathlib.Path, **options: Any) -> Folder:
        folder = pathlib.Path(spec)
        if not folder.is_dir():
            why = ", nor a file another source reads" if folder.exists() else " (nothing is there)"
            raise ValueError(f"{folder}: not a folder of pictures{why}")
        files = sorted(
            str(folder / name)
            for name in os.listdir(folder)
            if os.path.splitext(name)[1].lower() in PICTURES
        )
        if not files:
            raise ValueError(f"{folder}: no PNG, JPEG or TIFF pictures in it")
        infos = [pictures.probe(f) for f in files]
        first = infos[0]
        channels = FRAME_CHANNELS[first.channels]
        for f, info in zip(files[1:], infos[1:], strict=True):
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
            tuple(i.channels for i in infos),
            tuple(
                (os.path.basename(f), i.orientation)
                for f, i in zip(files, infos, strict=True)
                if i.orientation != 1
            ),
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
            if self.pins is not None:
                check_pin(f, self.pins[i0 + i])
            a = pictures.read(f)
            planned = (*self.shape[1:3], self.kinds[i0 + i])
            if a.shape != planned or a.dtype != self.dtype:
                now = picture_words(a.shape[1], a.shape[0], a.shape[2], a.dtype)
                then = picture_words(*self.size, planned[2], self.dtype)
                raise pictures.PictureError(
                    f"{f}: now {now}, no longer {then} as when the pack began"
                )
            out[i] = widen(a, self.channels)
        return out

    def describe(self) -> str:
        return f"{len(self.files)} pictures of {self.root}"

    def protects(self) -> dict[str, str]:
        return {self.root: "the source folder"}

    def attributes(self) -> dict[str, Any]:
        """The EXIF orientation of each picture turned, by name."""
        return {"orientation": dict(self.turned)} if self.turned else {}

    def note(self) -> str | None:
        if not self.turned:
            return None
        return (
            f"EXIF orientation applied to {len(self.turned)} of {len(self.files)} pictures, "
            f"as viewers show them"
        )

    def pinned(self) -> Folder:
        # Reading and hashing leave the interpreter lock: a few files at once
        # (and on an interrupt, no more than those).
        pool = ThreadPoolExecutor(8)
        try:
            return replace(self, pins=tuple(pool.map(pin, self.files)))
        finally:
            pool.shutdown(wait=False, cancel_futures=True)
