"""A look at a store: a contact sheet of some of its frames, as a PNG."""

from __future__ import annotations

import contextlib
import math
import os
import stat
import uuid
from typing import Any, Final

import numpy as np
import zarr

from vesk.pack import _objects as objects
from vesk.pack._check import open_store
from vesk.pack._errors import PackError
from vesk.pack._local import local_path
from vesk.pack._read import is_complete
from vesk.pack._store import inside, sibling

THUMBNAILS: Final = 24  # about how many frames a sheet shows by default
WIDTH: Final = 256  # a thumbnail's width in pixels, by default
LABEL: Final = 18  # pixels under each thumbnail for its frame's index
GAP: Final = 4


def frames_of(z: zarr.Array[Any]) -> tuple[int, int, int, int]:
    """The store's frames as (n, h, w, c), when it holds frames a picture can show."""
    if z.ndim == 3:
        return (*z.shape, 1)  # type: ignore[return-value]
    if z.ndim == 4 and 1 <= z.shape[3] <= 4:
        return z.shape  # type: ignore[return-value]
    raise PackError(f"holds an array of shape {z.shape}, not (frames, h, w[, 1 to 4 channels])")


def drawn(n: int, every: int | None) -> list[int]:
    """The frames a sheet shows: every `every`th from the first (by default
    about THUMBNAILS of them, evenly spaced)."""
    step = every if every is not None else max(1, math.ceil(n / THUMBNAILS))
    return list(range(0, n, step))


def small(frame: Any, width: int) -> Any:
    """Every sth row and column of an (h, w, c) frame, s such that it keeps at
    least `width` columns, as float32 RGB (alpha dropped, grey repeated)."""
    s = max(1, frame.shape[1] // width)
    f = frame[::s, ::s].astype(np.float32)
    if f.shape[2] < 3:
        f = f[..., :1].repeat(3, axis=2)
    return f[..., :3]


def sheet(thumbs: list[tuple[int, Any]], width: int, low: float, high: float) -> Any:
    """The contact sheet of the (index, frame) thumbnails, their samples from
    `low` to `high` shown as black to white."""
    from PIL import Image, ImageDraw

    h0, w0 = thumbs[0][1].shape[:2]
    height = max(1, round(h0 * width / w0))
    cols = min(len(thumbs), max(1, round(math.sqrt(len(thumbs) * 1.5))))
    rows = math.ceil(len(thumbs) / cols)
    cell_w, cell_h = width + GAP, height + LABEL + GAP
    canvas = Image.new("RGB", (cols * cell_w + GAP, rows * cell_h + GAP), (32, 32, 32))
    draw = ImageDraw.Draw(canvas)
    scale = 255 / (high - low) if high > low else 0.0
    for k, (i, f) in enumerate(thumbs):
        pixels = np.clip(np.rint((f - low) * scale), 0, 255).astype(np.uint8)
        thumb = Image.fromarray(pixels).resize((width, height), Image.Resampling.BILINEAR)
        x, y = GAP + (k % cols) * cell_w, GAP + (k // cols) * cell_h
        canvas.paste(thumb, (x, y))
        draw.text((x + 2, y + height + 3), f"frame {i}", fill=(230, 230, 230))
    return canvas


def preview(
    store: str | os.PathLike[str],
    out: str | os.PathLike[str],
    every: int | None = None,
    width: int = WIDTH,
    overwrite: bool = False,
) -> list[int]:
    """Draws every `every`th frame of the store (by default about THUMBNAILS
    frames over the whole store), each `width` pixels wide and labelled with
    its index, into the PNG `out`; returns the frames drawn.

    Only the chunks holding those frames are read. Samples other than uint8
    are shown from the smallest to the largest sample drawn. The picture is
    written beside `out` and moved into place; an existing file is replaced
    only with `overwrite`."""
    on_objects = objects.is_object_url(store)
    path = objects.normal_url(os.fspath(store)) if on_objects else local_path(store)
    target = local_path(out)
    for value, name in ((every, "every"), (width, "width")):
        if value is not None and (type(value) is not int or value < 1):
            raise PackError(f"{name} must be 1 or more, not {value!r}")
    if not on_objects and inside(os.path.realpath(target), os.path.realpath(path)):
        raise PackError(f"{target}: lies inside the store")
    if os.path.lexists(target):
        if not stat.S_ISREG(os.lstat(target).st_mode):
            raise PackError(f"{target}: exists and is not a file; it is never replaced")
        if not overwrite:
            raise PackError(f"{target}: exists; --overwrite replaces it")
    with objects.open_store(path) if on_objects else open_store(path) as opened:
        opened.check()
        thumbs = thumbnails(opened.array, path, every, width)
        eight_bits = opened.array.dtype == np.uint8
    indices = [i for i, _ in thumbs]
    if eight_bits:
        low, high = 0.0, 255.0
    else:
        low = float(min(f.min() for _, f in thumbs))
        high = float(max(f.max() for _, f in thumbs))
    picture = sheet(thumbs, width, low, high)
    new = sibling(target, "partial", uuid.uuid4().hex)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    try:
        picture.save(new, "PNG")
        os.replace(new, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(new)
        raise
    return indices


def thumbnails(
    z: zarr.Array[Any], path: str, every: int | None, width: int
) -> list[tuple[int, Any]]:
    """The drawn frames of the array `z` (of the store at `path`), each shrunk
    to `width` pixels, by index."""
    if not is_complete(z):
        raise PackError(f"{path}: an incomplete store: the pack that wrote it did not finish")
    try:
        n = frames_of(z)[0]
    except PackError as e:
        raise PackError(f"{path}: {e}") from None
    if z.dtype.kind not in "uif":
        raise PackError(f"{path}: holds {z.dtype} samples, not numbers a picture can show")
    if n == 0:
        raise PackError(f"{path}: holds no frames")
    indices = drawn(n, every)
    thumbs: list[tuple[int, Any]] = []
    k = z.chunks[0]
    for c0 in sorted({i // k * k for i in indices}):  # one read per chunk
        picked = [i for i in indices if c0 <= i < c0 + k]
        frames = np.asarray(z.get_orthogonal_selection((np.array(picked, np.int64),)))
        if frames.ndim == 3:
            frames = frames[..., None]
        thumbs += [(i, small(f, width)) for i, f in zip(picked, frames, strict=True)]
    return thumbs
