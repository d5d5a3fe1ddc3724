"""The steps of a pack, whatever runs them: the partial store made from the plan,
each chunk's task (read, convert, write and, for a lossy codec, measure), and
the store marked complete and published."""

from __future__ import annotations

import os
import socket
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
import zarr

from vesk import zarr3
from vesk.pack._errors import PackError
from vesk.pack._plan import Plan, is_lossy, to_dtype
from vesk.pack._store import discard, publish, store_problem
from vesk.sources import Source


class StoreMismatch(PackError):
    """A worker opened another store than the one the client made."""


def create_store(p: Plan, path: str) -> zarr.Array[Any]:
    """The new, empty Zarr array of the plan at `path`, marked incomplete."""
    chunks = (p.chunk_frames, *p.source.shape[1:])
    common: dict[str, Any] = {
        "shape": p.source.shape,
        "chunks": chunks,
        "dtype": p.dtype,
        "attributes": p.attributes(complete=False),
    }
    if p.zarr_format == 2:
        return zarr.create_array(path, zarr_format=2, compressors=p.codec, filters=None, **common)
    return zarr.create_array(path, serializer=zarr3.serializer(p.codec), compressors=None, **common)


def begin(p: Plan) -> None:
    """Makes the plan's partial folder (new: its name holds the plan's id) and the
    empty store in it."""
    os.makedirs(os.path.dirname(p.store), exist_ok=True)
    os.mkdir(p.partial)
    try:
        create_store(p, p.partial)
    except BaseException:
        discard(p.partial)
        raise


def finish(p: Plan, frames: int) -> None:
    """Marks the partial store complete, once its `frames` written are all the
    source's, and moves it into place."""
    if frames != p.source.shape[0]:
        raise PackError(f"the workers wrote {frames} of {p.source.shape[0]} frames")
    zarr.open_array(p.partial, mode="r+").update_attributes(p.attributes(complete=True))
    publish(p.partial, p.store, p.overwrite, "a Zarr store", store_problem)


# --- a chunk's task -------------------------------------------------------------------------


@dataclass(frozen=True)
class Job:
    """What every task of a pack gets: where to read and write, and the store's id."""

    source: Source
    path: str
    id: str
    dtype: str
    check: bool

    @classmethod
    def of(cls, p: Plan) -> Job:
        return cls(p.source, p.partial, p.id, p.dtype.str, is_lossy(p.codec))


def open_own_store(path: str, ident: str) -> zarr.Array[Any]:
    """The store at `path` opened for writing, when it is the one of id `ident`."""
    host = socket.gethostname()
    try:
        z = zarr.open_array(path, mode="r+")
    except (OSError, ValueError) as e:
        raise StoreMismatch(
            f"the worker on {host} finds no store at {path} ({type(e).__name__}): the "
            f"workers must see the client's files at the same path (a shared file system)"
        ) from None
    found = z.attrs.get("vesk")
    found_id = found.get("id") if isinstance(found, dict) else None
    if found_id != ident:
        raise StoreMismatch(
            f"the worker on {host} finds another store at {path} (id {found_id}, not "
            f"{ident}): the workers must see the client's files at the same path"
        )
    # Every chunk is written: no pass over it to see whether it is all zeros.
    return z.with_config({"write_empty_chunks": True})


def write_chunk(job: Job, i0: int, i1: int) -> tuple[int, float]:
    """Reads frames i0 to i1 - 1 and writes them into the job's store; for a lossy
    codec reads them back. Returns the frame count and the summed squared error
    of what was stored."""
    z = open_own_store(job.path, job.id)
    block = to_dtype(job.source.read(i0, i1), np.dtype(job.dtype))
    z[i0:i1] = block
    err = squared_error(np.asarray(z[i0:i1]), block) if job.check else 0
    return len(block), float(err)


def squared_error(a: npt.NDArray[Any], b: npt.NDArray[Any]) -> int | float:
    """The sum of (a - b)**2, exactly for uint8 arrays."""
    if a.dtype == b.dtype == np.uint8:
        d = np.abs(np.subtract(a, b, dtype=np.int16)).view(np.uint16).ravel()
        return int(np.bincount(d, minlength=256) @ (np.arange(256, dtype=np.int64) ** 2))
    d = a.astype(np.float64) - b
    return float(np.vdot(d, d))
