"""The steps of a pack, whatever runs them: the partial store made from the plan,
each chunk's task (read, convert, write and, for a lossy codec, measure), and
the store marked complete and published.

The store side: every chunk is written durably (``_local.Writer``) and its
task returns the size and SHA-256 of what it wrote; ``finish`` removes the
temporary files of writers killed mid-write, refuses anything else no task
wrote, writes the manifest of those chunks, then the completeness mark that
names the manifest's checksum, and publishes the store.
"""

from __future__ import annotations

import os
import socket
import stat
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt
import zarr
from zarr.core.buffer import default_buffer_prototype

from vesk import zarr3
from vesk.pack import _manifest as manifest
from vesk.pack._check import entries, open_store
from vesk.pack._errors import PackError
from vesk.pack._local import (
    META_KEYS,
    META_LIMIT,
    TEMPORARY,
    Entry,
    Writer,
    open_folder,
    read_file,
    sha256,
)
from vesk.pack._plan import Plan, is_lossy, to_dtype
from vesk.pack._store import discard, hold, publish, store_problem
from vesk.sources import Source


class StoreMismatch(PackError):
    """A worker opened another store than the one the client made."""


def create_store(p: Plan, path: str) -> zarr.Array[Any]:
    """The new, empty Zarr array of the plan in the folder `path`, marked incomplete."""
    chunks = (p.chunk_frames, *p.source.shape[1:])
    common: dict[str, Any] = {
        "shape": p.source.shape,
        "chunks": chunks,
        "dtype": p.dtype,
        "attributes": p.attributes(complete=False),
    }
    store = Writer(path)
    if p.zarr_format == 2:
        return zarr.create_array(store, zarr_format=2, compressors=p.codec, filters=None, **common)
    return zarr.create_array(
        store, serializer=zarr3.serializer(p.codec), compressors=None, **common
    )


def begin(p: Plan) -> None:
    """Makes the plan's partial folder (new: its name holds the plan's id), holds
    its lock, and makes the empty store in it."""
    os.makedirs(os.path.dirname(p.store), exist_ok=True)
    os.mkdir(p.partial)
    try:
        hold(p.partial)
        create_store(p, p.partial)
    except BaseException:
        discard(p.partial)
        raise


def finish(p: Plan, frames: int, written: dict[str, Entry]) -> None:
    """Marks the partial store complete, once its `frames` written are all the
    source's and its chunk files the `written` ones (each key's size and
    SHA-256, as the tasks returned them), and moves it into place."""
    if frames != p.source.shape[0]:
        raise PackError(f"the workers wrote {frames} of {p.source.shape[0]} frames")
    root = p.partial
    meta = tidy(root, written)
    store = Writer(root)
    z = zarr.open_array(store, mode="r+")
    odd = set(manifest.chunk_keys(z)) ^ set(written)
    if odd:
        raise PackError(
            f"{root}: the chunks written are not the array's ({', '.join(sorted(odd)[:3])})"
        )
    data = manifest.Manifest(p.id, manifest.array_metadata(meta), dict(written)).to_bytes()
    store.put(manifest.NAME, default_buffer_prototype().buffer.from_bytes(data))
    vesk = p.attributes(complete=True)["vesk"]
    z.update_attributes({"vesk": {**vesk, manifest.ATTRIBUTE: sha256(data)}})
    with open_store(root) as s:  # as a reader will find it
        if s.problems:
            raise PackError(f"{root}: the store does not check: {s.problems[0]}")
    publish(root, p.store, p.overwrite, "a Zarr store", store_problem)


def tidy(root: str, written: dict[str, Entry]) -> dict[str, bytes]:
    """Removes from the partial store the temporary files of writers killed
    mid-write and refuses any file no task wrote, or of another size than
    written; returns its metadata files."""
    fd = open_folder(root)
    try:
        meta = {}
        for key, st in entries(fd):
            if stat.S_ISDIR(st.st_mode):
                continue
            if TEMPORARY.fullmatch(key) and stat.S_ISREG(st.st_mode):
                os.unlink(os.path.join(root, key))
            elif key in META_KEYS:
                meta[key] = bytes(read_file(fd, key, META_LIMIT, root) or b"")
            elif key not in written:
                raise PackError(f"{root}: holds {key}, which no task wrote")
            elif not stat.S_ISREG(st.st_mode) or st.st_size != written[key][0]:
                raise PackError(f"{root}: {key} is not the file its task wrote")
        return meta
    finally:
        os.close(fd)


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
    """The store at `path` opened for writing, when it is the one of id `ident`
    and not yet complete."""
    host = socket.gethostname()
    try:
        z = zarr.open_array(Writer(path), mode="r+")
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
    if isinstance(found, dict) and found.get("complete") is True:
        raise StoreMismatch(f"the worker on {host} finds the store at {path} complete")
    # Every chunk is written: no pass over it to see whether it is all zeros.
    return z.with_config({"write_empty_chunks": True})


class Written(NamedTuple):
    """What a chunk's task did: its frames, the summed squared error of what it
    stored, and the size and SHA-256 of each file it wrote, by key."""

    frames: int
    error: float
    keys: dict[str, Entry]


def write_chunk(job: Job, i0: int, i1: int) -> Written:
    """Reads frames i0 to i1 - 1 and writes them into the job's store; for a lossy
    codec reads them back."""
    z = open_own_store(job.path, job.id)
    block = to_dtype(job.source.read(i0, i1), np.dtype(job.dtype))
    z[i0:i1] = block
    err = squared_error(np.asarray(z[i0:i1]), block) if job.check else 0
    store = z.store
    keys = store.written if isinstance(store, Writer) else {}
    return Written(len(block), float(err), keys)


def squared_error(a: npt.NDArray[Any], b: npt.NDArray[Any]) -> int | float:
    """The sum of (a - b)**2, exactly for uint8 arrays."""
    if a.dtype == b.dtype == np.uint8:
        d = np.abs(np.subtract(a, b, dtype=np.int16)).view(np.uint16).ravel()
        return int(np.bincount(d, minlength=256) @ (np.arange(256, dtype=np.int64) ** 2))
    d = a.astype(np.float64) - b
    return float(np.vdot(d, d))
