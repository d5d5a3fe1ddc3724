"""Reading a packed store: ``info`` from its metadata, ``unpack`` into a folder of PNG frames."""

from __future__ import annotations

import os
import re
import stat
import uuid
from typing import Any, Final

import numpy as np
import zarr

from vesk.pack._errors import PackError
from vesk.pack._plan import chunk_bounds
from vesk.pack._store import check_target, discard, inside, publish, sibling, stored_bytes
from vesk.sources import _pictures as pictures

FRAME_FILE: Final = re.compile(r"frame_\d{5,}\.png")


def open_store(path: str) -> zarr.Array[Any]:
    if not os.path.isdir(path):
        raise PackError(
            f"{path}: {'no such folder' if not os.path.lexists(path) else 'not a folder'}"
        )
    try:
        return zarr.open_array(path, mode="r")
    except (OSError, ValueError, TypeError, KeyError) as e:
        raise PackError(
            f"{path}: not a Zarr array that reads ({' '.join(str(e).split())})"
        ) from None


def is_complete(z: zarr.Array[Any]) -> bool:
    """Whether the store's pack finished: its vesk attributes say so, or it has
    none (a store from before they were written, or of another program)."""
    v = z.attrs.get("vesk")
    return not (isinstance(v, dict) and v.get("complete", True) is not True)


def info(path: str) -> dict[str, Any]:
    """What the store holds, from its metadata and file sizes alone."""
    z = open_store(path)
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
        "complete": is_complete(z),
        "bytes": z.nbytes,
        "stored": out,
        "ratio": z.nbytes / out if out else None,
        "attributes": dict(z.attrs),
    }


def frames_folder_problem(path: str) -> str | None:
    """What keeps `path` from being a folder of frames that unpack may replace."""
    for name in sorted(os.listdir(path)):
        if not FRAME_FILE.fullmatch(name) or not stat.S_ISREG(
            os.lstat(os.path.join(path, name)).st_mode
        ):
            return f"it holds {name}"
    return None


def unpackable(path: str) -> zarr.Array[Any]:
    """The store at `path`, when it is a complete one of frames PNG can hold."""
    z = open_store(path)
    if not is_complete(z):
        raise PackError(f"{path}: an incomplete store: the pack that wrote it did not finish")
    if z.ndim != 4 or not 1 <= z.shape[-1] <= 4:
        raise PackError(f"{path}: holds {z.shape}, not (frames, h, w, 1 to 4 channels)")
    if z.dtype not in (np.uint8, np.uint16):
        raise PackError(f"{path}: holds {z.dtype} frames; PNG takes uint8 or uint16 ones")
    return z


def unpack(path: str, folder: str, overwrite: bool = False) -> int:
    """Writes every frame of the store as a PNG (8-bit for uint8 frames, 16-bit for
    uint16) into `folder`; returns the count.

    The frames are written into a new folder beside it, moved into place when
    all are written; an existing folder is replaced only with `overwrite`, and
    only when it holds nothing but frame_NNNNN.png files."""
    z = unpackable(path)
    target = os.path.abspath(folder)
    if os.path.dirname(target) == target:
        raise PackError(f"{target}: the root folder is never replaced")
    if inside(os.path.realpath(target), os.path.realpath(path)):
        raise PackError(f"{target}: lies inside the store")
    what = "a folder of frames"
    check_target(target, overwrite, what, frames_folder_problem, {path: "the store"})
    new = sibling(target, "partial", uuid.uuid4().hex)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    os.mkdir(new)
    try:
        for i0, i1 in chunk_bounds(z.shape[0], z.chunks[0]):
            for i, frame in enumerate(np.asarray(z[i0:i1]), start=i0):
                pictures.write_png(os.path.join(new, f"frame_{i:05d}.png"), frame)
        publish(new, target, overwrite, what, frames_folder_problem)
    except BaseException:
        discard(new)
        raise
    return int(z.shape[0])
