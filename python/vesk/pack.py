# mypy: disallow-untyped-calls=False, warn-return-any=False
# (Dask and distributed are untyped.)
"""The pack job: a stack of frames into a Zarr store, by Dask workers.

A pack is planned, then run. ``plan`` checks everything on the client
before any work: the source, the codec against the frames' sample type,
and the store's path, resolved to an absolute one (an existing path is
replaced only when asked, and only when it is a Zarr store apart from the
source). ``run`` has the client's workers write the chunks, one task per
chunk that reads (or makes) its frames and writes them, into a new folder
beside the store (``.NAME.partial-<id>``); the store is marked complete and
only then moved into place. Each task checks that the store it opened is
the one the client made (its id) before it writes. On any failure or
interrupt the new folder is removed and an old store at the path is left
as it was.

The kernels hold the interpreter lock, so the workers are processes with
one thread each: by default a ``distributed.LocalCluster`` with one worker
per core, or the workers of a running scheduler.
"""

from __future__ import annotations

import contextlib
import logging
import os
import pathlib
import re
import shutil
import signal
import socket
import stat
import sys
import threading
import time
import uuid
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any, Final, Literal

import dask
import numpy as np
import numpy.typing as npt
import zarr
from dask.delayed import delayed
from distributed import Client, LocalCluster, as_completed

from vesk import codecs, zarr3
from vesk.codecs import FrameCodec
from vesk.frames import Folder, Frames, Source, chunk_bounds

# Dask's nannies set MALLOC_TRIM_THRESHOLD_ in their workers' environment, which makes
# glibc serve every large allocation with fresh pages and the codec about half as fast.
# And a worker's statistical profiler wakes every 10 ms to walk every thread's stack,
# taking the interpreter lock from the task each time: a fifth of the codec's speed.
# Local clusters get this configuration; workers started by hand get it from these
# environment variables (or run without a nanny, dask worker --no-nanny, for the first).
WORKER_CONFIG = {
    "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None,
    "distributed.worker.profile.enabled": False,
}
WORKER_ENV = {
    "DASK_DISTRIBUTED__NANNY__PRE_SPAWN_ENVIRON": '{"MALLOC_TRIM_THRESHOLD_": None}',
    "DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED": "False",
}

META_FILES: Final = frozenset({"zarr.json", ".zarray", ".zattrs", ".zgroup", ".zmetadata"})
NODE_FILES: Final = ("zarr.json", ".zarray", ".zgroup")
# A chunk's key below its array's folder: Zarr 3's default "c/0/1/2" (or "c" for an
# array of no axes), or the "0.1.2" and "0/1/2" keys of Zarr 2 and of Zarr 3's v2
# encoding.
CHUNK_KEY: Final = re.compile(r"c(/\d+)*|\d+(\.\d+)*|\d+(/\d+)*")
FRAME_FILE: Final = re.compile(r"frame_\d{5,}\.png")


class PackError(ValueError):
    """A pack, unpack or info that cannot be done as asked; the message says why."""


class StoreMismatch(PackError):
    """A worker opened another store than the one the client made."""


# --- codecs -------------------------------------------------------------------------------


def codec_classes() -> dict[str, type[FrameCodec]]:
    """Every codec of ``vesk.codecs.CODECS`` by its short name (its id without "vesk_")."""
    return {c.codec_id.removeprefix("vesk_"): c for c in codecs.CODECS}


def make_codec(name: str, **options: Any) -> FrameCodec:
    """The codec `name` ("lossy", "delta", ...) with `options` for its fields."""
    classes = codec_classes()
    if name not in classes:
        raise PackError(f"no codec {name!r}: the codecs are {', '.join(classes)}")
    cls = classes[name]
    for k in options:
        if k not in cls.fields:
            raise PackError(
                f"the {name} codec has no setting {k!r} (its settings: {', '.join(cls.fields)})"
            )
    return cls(**options)


def takes(codec_class: type[FrameCodec], dtype: np.dtype[Any]) -> bool:
    try:
        codec_class.check_dtype(dtype)
    except TypeError:
        return False
    return True


def is_lossy(codec: FrameCodec) -> bool:
    """Whether the codec gives back other values than it was given; the pack
    job measures their error."""
    return not type(codec).exact


def stored_dtype(source: np.dtype[Any], codec: FrameCodec) -> tuple[np.dtype[Any], str | None]:
    """The dtype the store holds for frames of `source`'s dtype, and a note when
    it is not the source's own: 16-bit samples are scaled to 8 bits for a codec of
    8-bit samples. Any other dtype the codec does not take is refused."""
    cls = type(codec)
    if takes(cls, source):
        return source, None
    u8 = np.dtype(np.uint8)
    if source == np.uint16 and takes(cls, u8):
        return u8, f"16-bit samples scaled to 8 bits for {cls.codec_id}, which stores 8-bit ones"
    others = [n for n, c in codec_classes().items() if takes(c, source)]
    raise PackError(
        f"the {cls.codec_id.removeprefix('vesk_')} codec does not store {source} samples "
        f"exactly"
        + (f"; the {' and '.join(others)} codec does" if others else "")
        + (" (--codec)" if others else "")
    )


def to_dtype(frames: Frames, dtype: np.dtype[Any]) -> Frames:
    """Frames in the store's dtype: as they are, or 16-bit ones rounded to 8 bits."""
    if frames.dtype == dtype:
        return frames
    if frames.dtype == np.uint16 and dtype == np.uint8:
        return ((frames.astype(np.uint32) + 128) // 257).astype(np.uint8)  # round(x * 255 / 65535)
    raise TypeError(f"frames of {frames.dtype} are not stored as {dtype}")


# --- paths and stores -------------------------------------------------------------------


def inside(path: str, folder: str) -> bool:
    """Whether `path` lies inside `folder` (both resolved, absolute)."""
    return path != folder and os.path.commonpath([path, folder]) == folder


def store_problem(root: str) -> str | None:
    """What keeps the folder `root` from being a Zarr store that may be replaced, or None.

    A Zarr store holds, besides folders, only Zarr metadata files and chunk
    files whose key (its path below the folder of its array) is a chunk key;
    nothing in it is a symbolic link.
    """
    if not any(os.path.isfile(os.path.join(root, m)) for m in NODE_FILES):
        return "no zarr.json, .zarray or .zgroup in it"
    nodes = {root: root}
    for dirpath, dirnames, filenames in os.walk(root):
        node = dirpath if any(m in filenames for m in NODE_FILES) else nodes[dirpath]
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, root)
            mode = os.lstat(p).st_mode
            if stat.S_ISLNK(mode):
                return f"{rel} is a symbolic link"
            if stat.S_ISDIR(mode):
                nodes[p] = node
                continue
            if not stat.S_ISREG(mode):
                return f"{rel} is not a regular file"
            if name in META_FILES:
                continue
            if not CHUNK_KEY.fullmatch(os.path.relpath(p, node).replace(os.sep, "/")):
                return f"{rel} is neither Zarr metadata nor a chunk"
    return None


def check_target(
    path: str,
    replace: bool,
    what: str,
    problem: Any,
    source: str | None,
    source_what: str = "the source folder",
) -> None:
    """Refuses to write `what` at the absolute `path` unless it is new (or an
    empty folder), or `replace` is given and `problem(path)` finds nothing
    against replacing it. Nothing at, inside or holding the `source` folder
    (resolved) is replaced."""
    parent = os.path.dirname(path)
    up = parent
    while not os.path.lexists(up):
        up = os.path.dirname(up)
    if not os.path.isdir(up):
        raise PackError(f"{path}: {up} is not a folder")
    if not os.path.lexists(path):
        return
    mode = os.lstat(path).st_mode
    if stat.S_ISLNK(mode):
        raise PackError(f"{path}: a symbolic link; give the path it points to")
    if not stat.S_ISDIR(mode):
        raise PackError(f"{path}: exists and is not a folder; it is never replaced")
    real = os.path.realpath(path)
    if source is not None and (real == source or inside(real, source) or inside(source, real)):
        where = (
            f"is {source_what}"
            if real == source
            else f"lies inside {source_what}"
            if inside(real, source)
            else f"holds {source_what}"
        )
        raise PackError(f"{path}: {where}; it is never replaced")
    if not os.listdir(path):
        return  # an empty folder holds nothing to lose
    if not replace:
        raise PackError(f"{path}: exists; --overwrite replaces it, when it is {what}")
    why = problem(path)
    if why:
        raise PackError(f"{path}: not {what} ({why}); it is never replaced")


@contextlib.contextmanager
def signals_deferred(*signums: int) -> Iterator[None]:
    """The signals held back from this thread for the block and delivered after
    it (in the main thread only; elsewhere the block runs as it is).

    Processes started in the block inherit the mask: worker processes of a
    local cluster started so never see the terminal's Ctrl-C, which reaches
    the whole process group; the client ends them when it stops.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    old = signal.pthread_sigmask(signal.SIG_BLOCK, set(signums))
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def discard(path: str) -> None:
    """Removes the folder this process made at `path`, if it is there."""
    with signals_deferred(signal.SIGINT, signal.SIGTERM):
        shutil.rmtree(path, ignore_errors=True)


def publish(new: str, path: str, replace: bool, what: str, problem: Any) -> None:
    """Moves the folder `new` to `path`: a rename when `path` is free; else, with
    `replace`, the old folder is moved aside, the new one into place and the
    old one deleted (moved back when the second move fails). Interrupts wait
    until the moves are done."""
    with signals_deferred(signal.SIGINT, signal.SIGTERM):
        if not os.path.lexists(path):
            os.rename(new, path)  # fails when something non-empty took the path meanwhile
            return
        check_target(path, replace, what, problem, None)  # it may have changed meanwhile
        old = f"{new}.old"
        os.rename(path, old)
        try:
            os.rename(new, path)
        except BaseException:
            os.rename(old, path)
            raise
        shutil.rmtree(old, ignore_errors=True)


def sibling(path: str, kind: str, ident: str) -> str:
    """A hidden folder beside `path` for this job: .NAME.KIND-ID."""
    return os.path.join(os.path.dirname(path), f".{os.path.basename(path)}.{kind}-{ident}")


# --- the plan -----------------------------------------------------------------------------


@dataclass(frozen=True)
class Plan:
    """A pack checked on the client: what to read, how to code it, where to write."""

    source: Source
    store: str  # absolute
    codec: FrameCodec
    dtype: np.dtype[Any]  # what the store holds
    chunk_frames: int
    zarr_format: Literal[2, 3]
    overwrite: bool
    note: str | None
    id: str = field(default_factory=lambda: uuid.uuid4().hex)

    @property
    def partial(self) -> str:
        return sibling(self.store, "partial", self.id)

    def attributes(self, complete: bool) -> dict[str, Any]:
        vesk: dict[str, Any] = {
            "source": self.source.describe(),
            "codec": self.codec.get_config(),
            "id": self.id,
            "complete": complete,
        }
        if self.note:
            vesk["note"] = self.note
        return {"vesk": vesk}


def plan(
    source: Source,
    store: str | os.PathLike[str],
    codec: FrameCodec,
    chunk_frames: int = 8,
    zarr_format: Literal[2, 3] = 3,
    overwrite: bool = False,
) -> Plan:
    """A pack of `source` into the store at `store`, checked before any work."""
    if type(chunk_frames) is not int or chunk_frames < 1:
        raise PackError(f"chunk_frames must be 1 or more, not {chunk_frames!r}")
    if zarr_format not in (2, 3):
        raise PackError(f"zarr_format must be 2 or 3, not {zarr_format!r}")
    path = os.path.abspath(store)
    if os.path.dirname(path) == path:
        raise PackError(f"{path}: the root folder cannot be a store")
    dtype, note = stored_dtype(source.dtype, codec)
    src = os.path.realpath(source.root) if isinstance(source, Folder) else None
    check_target(path, overwrite, "a Zarr store", store_problem, src)
    return Plan(source, path, codec, dtype, chunk_frames, zarr_format, overwrite, note)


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


# --- the workers' side ---------------------------------------------------------------------


@dataclass(frozen=True)
class Job:
    """What every task of a pack gets: where to read and write, and the store's id."""

    source: Source
    path: str
    id: str
    dtype: str
    check: bool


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


def peak(dtype: np.dtype[Any]) -> float:
    return float(np.iinfo(dtype).max) if dtype.kind in "ui" else 1.0


# --- running ---------------------------------------------------------------------------


@contextlib.contextmanager
def cluster(
    workers: int | None = None, scheduler: str | None = None, tuned: bool = True
) -> Iterator[Any]:
    """A Dask client: of the scheduler at `scheduler`, or of a local cluster of
    `workers` single-threaded worker processes (default: one per core). A
    tuned local cluster's workers run without MALLOC_TRIM_THRESHOLD_ and the
    profiler; `tuned=False` keeps Dask's defaults (for comparisons).

    A scheduler that does not answer, or has no workers, within Dask's
    connect timeout (``distributed.comm.timeouts.connect``) raises PackError.
    """
    if scheduler:
        timeout = dask.config.get("distributed.comm.timeouts.connect")
        try:
            client = Client(scheduler, timeout=timeout)
        except (OSError, TimeoutError, ValueError) as e:
            raise PackError(
                f"no Dask scheduler answers at {scheduler} ({' '.join(str(e).split())})"
            ) from None
        with client:
            try:
                client.wait_for_workers(1, timeout=timeout)
            except (OSError, TimeoutError) as e:
                raise PackError(
                    f"the Dask scheduler at {scheduler} has no workers ({' '.join(str(e).split())})"
                ) from None
            yield client
        return
    n = len(os.sched_getaffinity(0)) if workers is None else workers
    if type(n) is not int or n < 1:
        raise PackError(f"workers must be 1 or more, not {workers!r}")
    with contextlib.ExitStack() as stack:
        if tuned:
            stack.enter_context(dask.config.set(WORKER_CONFIG))
            stack.enter_context(untrimmed_environ())
        with signals_deferred(signal.SIGINT):
            lc = stack.enter_context(
                LocalCluster(
                    n_workers=n,
                    threads_per_worker=1,
                    processes=True,
                    host="127.0.0.1",
                    dashboard_address=None,
                    # No dashboard; the scheduler's own HTTP routes on a free port, not
                    # on 8787, where a running cluster's dashboard would make it warn.
                    scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                    # A task's failure reaches the client, which reports it.
                    silence_logs=logging.CRITICAL,
                )
            )
        yield stack.enter_context(Client(lc))


@contextlib.contextmanager
def untrimmed_environ() -> Iterator[None]:
    """This process's environment without MALLOC_TRIM_THRESHOLD_, which worker
    processes would inherit; a nanny of an earlier local cluster sets it here."""
    old = os.environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    try:
        yield
    finally:
        if old is not None:
            os.environ["MALLOC_TRIM_THRESHOLD_"] = old


def trimmed_workers(client: Any) -> int:
    """How many of the client's workers have MALLOC_TRIM_THRESHOLD_ set."""
    found = client.run(lambda: os.environ.get("MALLOC_TRIM_THRESHOLD_"))
    return sum(v is not None for v in found.values())


@dataclass
class Report:
    store: str
    codec: dict[str, Any]
    shape: tuple[int, ...]
    dtype: str
    chunk_frames: int
    workers: int
    seconds: float
    bytes_in: int
    bytes_out: int
    psnr: float | None
    note: str | None = None

    @property
    def frames_per_second(self) -> float:
        return self.shape[0] / self.seconds

    def text(self) -> str:
        n, h, w, c = self.shape
        mb = 1e6
        ratio = f"{self.bytes_in / self.bytes_out:.1f}" if self.bytes_out else "-"
        lines = [
            f"packed {n} frames of {w} x {h} x {c} {self.dtype} into {self.store}",
            f"  codec      {self.codec}",
            f"  chunks     {self.chunk_frames} frames",
            f"  bytes in   {self.bytes_in / mb:10.1f} MB",
            (
                f"  bytes out  {self.bytes_out / mb:10.1f} MB   ratio {ratio}, "
                f"{8 * self.bytes_out / (n * h * w):.3f} bits per pixel"
            ),
            (
                f"  time       {self.seconds:10.1f} s    {self.frames_per_second:.2f} frames/s, "
                f"{self.bytes_in / mb / self.seconds:.1f} MB/s on {self.workers} workers"
            ),
        ]
        if self.psnr is not None:
            lines.append(f"  PSNR       {self.psnr:10.2f} dB over all frames")
        if self.note:
            lines.append(f"  note       {self.note}")
        return "\n".join(lines)


def running_keys(prefix: str, dask_worker: Any) -> list[str]:
    """The keys starting with `prefix` of the tasks a worker is running (a
    cancelled task runs on until it returns)."""
    return [
        str(ts.key) for ts in dask_worker.state.all_running_tasks if str(ts.key).startswith(prefix)
    ]


def settle(client: Any, prefix: str, timeout: float = 60.0) -> None:
    """Waits (up to `timeout` seconds) until no worker runs a task whose key starts
    with `prefix`, so that no write lands after the partial store is removed."""
    deadline = time.monotonic() + timeout
    while any(client.run(running_keys, prefix).values()) and time.monotonic() < deadline:
        time.sleep(0.05)


def run(p: Plan, client: Any, progress: bool = True) -> Report:
    """Packs as planned on the client's workers and publishes the store.

    On any failure or interrupt the partial store is removed, an old store at
    the path stays as it was, and the exception goes on."""
    from tqdm import tqdm  # type: ignore[import-untyped]

    t0 = time.perf_counter()
    os.makedirs(os.path.dirname(p.store), exist_ok=True)
    os.mkdir(p.partial)  # ours: the id is new
    futures: list[Any] = []
    lossy = is_lossy(p.codec)
    try:
        create_store(p, p.partial)
        job = delayed(Job(p.source, p.partial, p.id, p.dtype.str, lossy), traverse=False)
        bounds = chunk_bounds(p.source.shape[0], p.chunk_frames)
        tasks = [
            delayed(write_chunk, pure=False)(job, i0, i1, dask_key_name=f"vesk-{p.id}-{i0}")
            for i0, i1 in bounds
        ]
        futures = client.compute(tasks)
        n_done, err = 0, 0.0
        with tqdm(
            total=p.source.shape[0],
            unit="frame",
            disable=not progress,
            file=sys.stderr,
            leave=False,
        ) as bar:
            for f in as_completed(futures):
                n, e = f.result()
                n_done, err = n_done + n, err + e
                bar.update(n)
        if n_done != p.source.shape[0]:
            raise PackError(f"the workers wrote {n_done} of {p.source.shape[0]} frames")
        zarr.open_array(p.partial, mode="r+").update_attributes(p.attributes(complete=True))
        publish(p.partial, p.store, p.overwrite, "a Zarr store", store_problem)
    except BaseException:
        try:
            with contextlib.suppress(Exception):
                client.cancel(futures)
                settle(client, f"vesk-{p.id}-")
        finally:
            discard(p.partial)
        raise
    seconds = time.perf_counter() - t0
    size = int(np.prod(p.source.shape)) * p.dtype.itemsize
    psnr = None
    if lossy:
        mse = err / np.prod(p.source.shape)
        psnr = float("inf") if mse == 0 else float(10 * np.log10(peak(p.dtype) ** 2 / mse))
    return Report(
        p.store,
        p.codec.get_config(),
        p.source.shape,
        str(p.dtype),
        p.chunk_frames,
        len(client.scheduler_info()["workers"]),
        seconds,
        size,
        stored_bytes(p.store),
        psnr,
        p.note,
    )


def pack(
    source: Source,
    path: str | os.PathLike[str],
    codec: FrameCodec,
    client: Any,
    chunk_frames: int = 8,
    zarr_format: Literal[2, 3] = 3,
    progress: bool = True,
    overwrite: bool = False,
) -> Report:
    """Plans and runs a pack of the source's frames into the store at `path`."""
    return run(plan(source, path, codec, chunk_frames, zarr_format, overwrite), client, progress)


# --- reading stores -----------------------------------------------------------------------


def stored_bytes(path: str) -> int:
    """The bytes of the chunks in the store at `path` (not its metadata)."""
    root = pathlib.Path(path)
    return sum(
        p.stat().st_size for p in root.rglob("*") if p.is_file() and p.name not in META_FILES
    )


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


def unpack(path: str, folder: str, overwrite: bool = False) -> int:
    """Writes every frame of the store as a PNG (8-bit for uint8 frames, 16-bit for
    uint16) into `folder`; returns the count.

    The frames are written into a new folder beside it, moved into place when
    all are written; an existing folder is replaced only with `overwrite`, and
    only when it holds nothing but frame_NNNNN.png files."""
    from vesk import pictures

    z = open_store(path)
    if not is_complete(z):
        raise PackError(f"{path}: an incomplete store: the pack that wrote it did not finish")
    if z.ndim != 4 or not 1 <= z.shape[-1] <= 4:
        raise PackError(f"{path}: holds {z.shape}, not (frames, h, w, 1 to 4 channels)")
    if z.dtype not in (np.uint8, np.uint16):
        raise PackError(f"{path}: holds {z.dtype} frames; PNG takes uint8 or uint16 ones")
    target = os.path.abspath(folder)
    if os.path.dirname(target) == target:
        raise PackError(f"{target}: the root folder is never replaced")
    if inside(os.path.realpath(target), os.path.realpath(path)):
        raise PackError(f"{target}: lies inside the store")
    check_target(
        target,
        overwrite,
        "a folder of frames",
        frames_folder_problem,
        os.path.realpath(path),
        "the store",
    )
    new = sibling(target, "partial", uuid.uuid4().hex)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    os.mkdir(new)
    try:
        for i0, i1 in chunk_bounds(z.shape[0], z.chunks[0]):
            for i, frame in enumerate(np.asarray(z[i0:i1]), start=i0):
                pictures.write_png(os.path.join(new, f"frame_{i:05d}.png"), frame)
        publish(new, target, overwrite, "a folder of frames", frames_folder_problem)
    except BaseException:
        discard(new)
        raise
    return int(z.shape[0])
