"""The steps of a pack, whatever runs them: the partial store made from the plan,
each task's steps (read and convert, encode, write and, for a lossy codec,
check the error against the source's samples), and the store marked complete
and published.

The store side: every chunk is written durably (``_local.Writer``) and its
task returns the size and SHA-256 of what it wrote; ``finish`` removes the
temporary files of writers killed mid-write, refuses anything else no task
wrote, writes the manifest of those chunks, then the completeness mark that
names the manifest's checksum, and publishes the store.
"""

from __future__ import annotations

import contextlib
import os
import socket
import stat
import time
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt
import zarr
from zarr.abc.store import SupportsSetSync
from zarr.core.array import AsyncArray
from zarr.core.buffer import Buffer, default_buffer_prototype
from zarr.core.sync import sync
from zarr.storage import StorePath, WrapperStore

from vesk import zarr3
from vesk.pack import _manifest as manifest
from vesk.pack import _objects as objects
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
from vesk.pack._plan import Plan, Scale
from vesk.pack._store import discard, hold, publish, store_problem
from vesk.sources import Frames, Source


class StoreMismatch(PackError):
    """A worker opened another store than the one the client made."""


def writer(path: str) -> Any:
    """The store a job writes at `path`: a folder, or a generation on object storage."""
    return objects.make_writer(path) if objects.is_object_url(path) else Writer(path)


def create_store(p: Plan, path: str) -> zarr.Array[Any]:
    """The new, empty Zarr array of the plan in the folder `path`, marked incomplete."""
    chunks = (p.chunk_frames, *p.source.shape[1:])
    common: dict[str, Any] = {
        "shape": p.source.shape,
        "chunks": chunks,
        "shards": (p.shard_frames, *p.source.shape[1:]) if p.shard_frames else None,
        "dtype": p.dtype,
        "attributes": p.attributes(complete=False),
    }
    store = writer(path)
    if p.zarr_format == 2:
        return zarr.create_array(store, zarr_format=2, compressors=p.codec, filters=None, **common)
    return zarr.create_array(
        store, serializer=zarr3.serializer(p.codec), compressors=None, **common
    )


def begin(p: Plan) -> None:
    """Makes the plan's partial folder (new: its name holds the plan's id), holds
    its lock, and makes the empty store in it. On object storage: the empty
    store in the plan's generation."""
    if p.on_objects:
        try:
            objects.failing(create_store, p, p.partial)
        except BaseException:
            objects.discard(p.partial)
            raise
        return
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
    if p.on_objects:
        objects.failing(finish_objects, p, written)
        return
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


def finish_objects(p: Plan, written: dict[str, Entry]) -> None:
    """``finish`` on object storage: the manifest of the chunks the tasks wrote,
    the generation's metadata marked complete, the generation checked as a
    reader finds it, and the store's top object switched to it."""
    store = writer(p.partial)
    z = zarr.open_array(store, mode="r+", zarr_format=3)
    odd = set(manifest.chunk_keys(z)) ^ set(written)
    if odd:
        raise PackError(
            f"{p.store}: the chunks written are not the array's ({', '.join(sorted(odd)[:3])})"
        )
    top = store._get("zarr.json", default_buffer_prototype(), None)
    meta = {"zarr.json": top.to_bytes() if top is not None else b""}
    data = manifest.Manifest(p.id, manifest.array_metadata(meta), dict(written)).to_bytes()
    store.set_sync(manifest.NAME, default_buffer_prototype().buffer.from_bytes(data))
    vesk = p.attributes(complete=True)["vesk"]
    z.update_attributes({"vesk": {**vesk, manifest.ATTRIBUTE: sha256(data)}})
    s = objects.open_generation(p.partial, p.store)  # as a reader will find it
    if s.problems:
        raise PackError(f"{p.store}: the store does not check: {s.problems[0]}")
    objects.publish(p.store, p.id, p.overwrite)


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


# --- a task's steps -------------------------------------------------------------------------


@dataclass(frozen=True)
class Job:
    """What every task of a pack gets: where to read and write, and the store's id."""

    source: Source
    path: str
    id: str
    dtype: str
    check: bool
    scale: Scale | None = None

    @classmethod
    def of(cls, p: Plan) -> Job:
        return cls(p.source, p.partial, p.id, p.dtype.str, p.loses, p.scale)


@contextlib.contextmanager
def timed(times: dict[str, float], name: str) -> Iterator[None]:
    """Adds the seconds the block takes to ``times[name]``."""
    t = time.perf_counter()
    try:
        yield
    finally:
        times[name] = times.get(name, 0.0) + time.perf_counter() - t


@dataclass
class Done:
    """What a task did: its frames, the error of what it stored against the
    source's samples (summed squares, largest), and the seconds of each step."""

    frames: int
    squared: float = 0.0
    largest: float = 0.0
    seconds: dict[str, float] = field(default_factory=dict)
    keys: dict[str, Entry] = field(default_factory=dict)  # each file written: size, SHA-256

    def timing(self, step: str) -> contextlib.AbstractContextManager[None]:
        return timed(self.seconds, step)

    def add(self, other: Done) -> None:
        self.frames += other.frames
        self.squared += other.squared
        self.largest = max(self.largest, other.largest)
        for k, v in other.seconds.items():
            self.seconds[k] = self.seconds.get(k, 0.0) + v
        self.keys.update(other.keys)


def open_own_store(path: str, ident: str) -> zarr.Array[Any]:
    """The store at `path` opened for writing, when it is the one of id `ident`
    and not yet complete."""
    host = socket.gethostname()
    on_objects = objects.is_object_url(path)
    try:
        # On object storage Zarr 3 only: one request, not one per format's file.
        z = zarr.open_array(writer(path), mode="r+", zarr_format=3 if on_objects else None)
    except (OSError, ValueError, PackError) as e:
        if on_objects:
            raise StoreMismatch(f"the worker on {host} cannot open {path}: {e}") from None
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


def read_block(job: Job, i0: int, i1: int) -> tuple[Frames, Frames]:
    """Frames i0 to i1 - 1 of the source, and as the store holds them."""
    frames = job.source.read(i0, i1)
    if frames.dtype == np.dtype(job.dtype):
        return frames, frames
    if job.scale is None:
        raise TypeError(f"frames of {frames.dtype} are not stored as {job.dtype} unscaled")
    return frames, job.scale.to_8_bits(frames)


def sample_range(source: Source, i0: int, i1: int) -> tuple[Any, Any]:
    """The smallest and largest sample of frames i0 to i1 - 1, as Python numbers."""
    frames = source.read(i0, i1)
    lo, hi = frames.min(), frames.max()
    if frames.dtype.kind == "f" and not (np.isfinite(lo) and np.isfinite(hi)):
        raise PackError(f"frames {i0} to {i1 - 1} hold samples that are not finite numbers")
    return lo.item(), hi.item()


class Held(WrapperStore[Any]):
    """A Zarr store that holds what is written to it instead of writing it, and
    reads from the store it wraps: the array's encoding without its writing."""

    def __init__(self, store: Any, held: list[tuple[str, Buffer]] | None = None) -> None:
        super().__init__(store)
        self.held = [] if held is None else held

    def _with_store(self, store: Any) -> Held:
        return type(self)(store, self.held)

    async def set(self, key: str, value: Buffer) -> None:
        self.held.append((key, value))

    def set_sync(self, key: str, value: Buffer) -> None:
        self.held.append((key, value))

    async def set_if_not_exists(self, key: str, value: Buffer) -> None:
        self.held.append((key, value))

    async def _set_many(self, values: Iterable[tuple[str, Buffer]]) -> None:
        self.held.extend(values)


def encode(z: zarr.Array[Any], i0: int, block: Frames) -> list[tuple[str, Buffer]]:
    """The files (their keys and bytes) that hold frames i0 onwards of the store
    `z` once `block` is written there, as Zarr encodes them."""
    held = Held(z.store)
    # The array of `z`'s metadata on the holding store, opened without reading
    # its metadata again (a request per task, on object storage).
    a = z._async_array
    on_held = AsyncArray(a.metadata, StorePath(held, a.store_path.path), a.config)
    zarr.Array(on_held).with_config({"write_empty_chunks": True})[i0 : i0 + len(block)] = block
    return held.held


def write(z: zarr.Array[Any], files: list[tuple[str, Buffer]]) -> dict[str, Entry]:
    """Writes encoded files into the store `z` (in this thread, where the store
    writes synchronously); returns the size and SHA-256 of each, by key, where
    the store is the job's own."""
    store = z.store
    for key, value in files:
        if isinstance(store, SupportsSetSync):
            store.set_sync(key, value)
        else:
            sync(store.set(key, value))
    if not hasattr(store, "written"):
        return {}
    return {key: store.written[key] for key, _ in files}


def error(job: Job, stored: Frames, original: Frames) -> tuple[float, float]:
    """The summed squared and the largest error of what the store gives back
    (`stored`), against the source's samples in their own units."""
    if job.scale is None:
        return float(squared_error(stored, original)), float(largest_error(stored, original))
    d = job.scale.back(stored) - original
    return float(np.vdot(d, d)), float(np.abs(d).max())


def write_chunk(job: Job, i0: int, i1: int) -> Done:
    """A task: reads frames i0 to i1 - 1, writes them into the job's store and,
    for a lossy codec, reads them back to measure their error."""
    done = Done(i1 - i0)
    z = open_own_store(job.path, job.id)
    with done.timing("read"):
        original, block = read_block(job, i0, i1)
    with done.timing("encode"):
        files = encode(z, i0, block)
    write_and_check(job, z, i0, i1, files, original, done)
    return done


def write_and_check(
    job: Job,
    z: zarr.Array[Any],
    i0: int,
    i1: int,
    files: list[tuple[str, Buffer]],
    original: Frames | None,
    done: Done,
) -> Done:
    """The write step of a task and, for a lossy codec, its check. A store
    removed meanwhile (the pack was stopped) is not made again."""
    with done.timing("write"):
        if not objects.is_object_url(job.path) and not os.path.isdir(job.path):
            raise StoreMismatch(f"{job.path}: removed, the pack was stopped")
        done.keys.update(write(z, files))
    if job.check and original is not None:
        with done.timing("check"):
            done.squared, done.largest = error(job, np.asarray(z[i0:i1]), original)
    return done


def squared_error(a: npt.NDArray[Any], b: npt.NDArray[Any]) -> int | float:
    """The sum of (a - b)**2, exactly for uint8 arrays."""
    if a.dtype == b.dtype == np.uint8:
        d = np.abs(np.subtract(a, b, dtype=np.int16)).view(np.uint16).ravel()
        return int(np.bincount(d, minlength=256) @ (np.arange(256, dtype=np.int64) ** 2))
    d = a.astype(np.float64) - b
    return float(np.vdot(d, d))


def largest_error(a: npt.NDArray[Any], b: npt.NDArray[Any]) -> int | float:
    """The largest |a - b|."""
    return float(np.abs(a.astype(np.float64) - b).max()) if a.size else 0
