"""Reading a packed store: ``info`` from its metadata and files, checked against
its manifest, and ``unpack`` into a folder of PNG frames.

A store reads whole or the read fails: both open the store once (through a
descriptor of its folder) and check its manifest against its metadata;
``unpack`` checks every chunk against the manifest as it reads it and, when
all frames are written, that the path still holds the store it opened, so a
store replaced or damaged meanwhile fails in one line instead of giving
frames of two stores or fill values. ``unpack`` decodes and writes the
frames in worker processes, one chunk (or shard) of frames per task.
"""

from __future__ import annotations

import concurrent.futures as cf
import json
import multiprocessing
import os
import re
import signal
import stat
import uuid
from collections.abc import Callable, Iterable, Iterator
from typing import Any, Final

import numpy as np
import zarr
from zarr.core.buffer import default_buffer_prototype
from zarr.storage import MemoryStore

from vesk.pack import _objects as objects
from vesk.pack._check import NOT_CHECKED, Opened, open_store, scan, verify
from vesk.pack._errors import PackError
from vesk.pack._local import (
    READ_DIR,
    Entry,
    key_parts,
    local_path,
    open_folder,
    read_file,
    read_listed,
)
from vesk.pack._store import (
    Leftover,
    check_target,
    discard,
    hold,
    inside,
    leftovers,
    publish,
    sibling,
)
from vesk.pack._store import clean as clean_beside
from vesk.sources import _pictures as pictures

FRAME_FILE: Final = re.compile(r"frame_\d{5,}\.png")


def is_complete(z: zarr.Array[Any]) -> bool:
    """Whether the store's pack finished: its vesk attributes say so, or it has
    none (a store from before they were written, or of another program)."""
    v = z.attrs.get("vesk")
    return not (isinstance(v, dict) and v.get("complete", True) is not True)


# --- info --------------------------------------------------------------------------------------


def size_of(path: str) -> int:
    total = 0
    for dirpath, _, filenames in os.walk(path):
        for n in filenames:
            st = os.lstat(os.path.join(dirpath, n))
            total += st.st_size if stat.S_ISREG(st.st_mode) else 0
    return total


def what_is(x: Leftover, path: str) -> str:
    """What the folder `x` beside the store at `path` is, in a few words."""
    if x.busy:
        return "in use by a running job"
    if x.aside:
        what = "a store a killed replace moved aside"
    else:
        what = "the partial folder of a killed job"
        try:
            with open_store(x.path) as s:
                if is_complete(s.array):
                    what = (
                        "a complete store a killed pack did not publish"
                        if s.ident == x.ident
                        else "a store a killed replace moved aside"
                    )
        except PackError:
            pass
    unsure = "; no lock tells whether a job still uses it" if x.busy is None else ""
    return f"{what}, {size_of(x.path) / 1e6:.1f} MB{unsure}"


def beside(path: str) -> list[dict[str, str]]:
    """The folders killed jobs left beside the store at `path` (and running
    jobs' folders), each with what it is."""
    return [{"name": x.name, "what": what_is(x, path)} for x in leftovers(path)]


def leftover_notes(path: str) -> list[str]:
    """A note for each folder a killed job left beside `path`, for a pack to print."""
    if objects.is_object_url(path):
        return objects.leftover_notes(path)
    return [
        f"note: {x.path} is {what_is(x, path)}; `python -m vesk info {path} --clean` removes it"
        for x in leftovers(path)
        if x.busy is False
    ]


def remove_key(fd: int, key: str) -> None:
    """Removes the file `key` below the folder `fd`, no link followed."""
    parts = key_parts(key)
    d, opened = fd, []
    try:
        for name in parts[:-1]:
            d = os.open(name, READ_DIR, dir_fd=d)
            opened.append(d)
        os.unlink(parts[-1], dir_fd=d)
    finally:
        for f in opened:
            os.close(f)


def info(path: str | os.PathLike[str], clean: bool = False) -> dict[str, Any]:
    """What the store holds, from its metadata, and whether it is whole: its
    files against its manifest, each chunk against its checksum. With
    `clean`, first puts back a store a killed replace moved aside, and
    removes what killed jobs left beside the store and temporary files in it."""
    if objects.is_object_url(path):
        return info_objects(os.fspath(path), clean)
    path = local_path(path)
    done = clean_beside(path) if clean else []
    try:
        s = open_store(path)
    except PackError as e:
        left = [x for x in leftovers(path) if x.aside and not x.busy]
        if left and not os.path.lexists(path):
            raise PackError(
                f"{e}; a killed replace left the store beside it ({left[0].name}): "
                f"`python -m vesk info {path} --clean` puts it back"
            ) from None
        raise
    with s:
        z = s.array
        md = z.metadata.to_dict()
        codec: Any = md.get("compressor") if z.metadata.zarr_format == 2 else md.get("codecs")
        found = scan(s.reader.fd, s.manifest.keys if s.manifest else None)
        problems = s.problems + found.problems
        if s.manifest is not None and not problems:
            problems += verify(s, found.sizes)
        strays = found.strays
        if clean:
            for key in strays:
                remove_key(s.reader.fd, key)
            done += [f"removed {key}" for key in strays]
            strays = []
        if problems:
            check = "damaged"
        else:
            check = "whole" if s.checked else "unchecked"
        return {
            **described(path, z, codec, found.sizes.values(), check),
            "problems": problems if problems else ([] if s.checked else [NOT_CHECKED]),
            "strays": strays,
            "beside": beside(path),
            "cleaned": done,
        }


def described(
    store: str, z: zarr.Array[Any], codec: Any, sizes: Iterable[int], check: str
) -> dict[str, Any]:
    """What ``info`` says of the array `z`, whose chunk files have `sizes`."""
    sizes = list(sizes)
    out = sum(sizes)
    return {
        "store": store,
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
        "check": check,
        "checked": len(sizes) if check == "whole" else 0,
    }


def info_objects(url: str, clean: bool) -> dict[str, Any]:
    """``info`` of a store on object storage: its current generation, every chunk
    read against the manifest, and the generations no store names."""
    url = objects.normal_url(url)
    done = objects.clean(url) if clean else []
    try:
        s = objects.open_store(url)
    except PackError as e:
        left = objects.leftovers(url)
        if left:
            raise PackError(
                f"{e}; {len(left)} generations of interrupted packs are there: "
                f"`python -m vesk info {url} --clean` removes them"
            ) from None
        raise
    problems = list(s.problems)
    keys = s.manifest.keys if s.manifest else {}
    if not problems:
        problems += objects.failing(verify, s, keys)
    sizes = [size for size, _ in keys.values()]
    return {
        **described(
            url,
            s.array,
            s.array.metadata.to_dict().get("codecs"),
            sizes,
            "damaged" if problems else "whole",
        ),
        "generation": s.generation.rsplit("/", 1)[1],
        "problems": problems,
        "strays": [],
        "beside": [{"name": x.name, "what": objects.describe(x)} for x in objects.leftovers(url)],
        "cleaned": done,
    }


def info_text(d: dict[str, Any]) -> str:
    """What ``info`` found, as the command line shows it."""
    ratio = f"{d['ratio']:.2f}" if d["ratio"] else "-"
    complete = "yes" if d["complete"] else "NO: the pack that wrote it did not finish"
    checked = {
        "whole": f"yes: {d['checked']} chunk files match the manifest",
        "unchecked": "cannot be: " + "; ".join(d["problems"]),
        "damaged": f"NO: {len(d['problems'])} problem" + "s" * (len(d["problems"]) != 1),
    }[d["check"]]
    more = "\n" + " " * 13
    lines = [
        f"{d['store']}: Zarr {d['zarr_format']} array",
        f"  complete   {complete}",
        f"  checked    {checked}",
        *(more[1:] + p for p in d["problems"] if d["check"] == "damaged"),
        f"  shape      {list(d['shape'])} {d['dtype']}, chunks {list(d['chunks'])}",
        f"  codec      {json.dumps(d['codec'])}",
        f"  bytes      {d['bytes']} raw, {d['stored']} stored, ratio {ratio}",
        f"  attributes {json.dumps(d['attributes'])}",
    ]
    if d["strays"]:
        lines.append(
            "  strays     " + more.join(f"{k}: a killed writer's file" for k in d["strays"])
        )
    if d["beside"]:
        lines.append("  beside     " + more.join(f"{b['name']}: {b['what']}" for b in d["beside"]))
    if d["strays"] or any(not b["what"].startswith("in use") for b in d["beside"]):
        lines.append(f"  (`python -m vesk info {d['store']} --clean` removes them)")
    lines += [f"  cleaned    {c}" for c in d["cleaned"]]
    return "\n".join(lines)


# --- unpack ------------------------------------------------------------------------------------


def frames_folder_problem(path: str) -> str | None:
    """What keeps `path` from being a folder of frames that unpack may replace."""
    for name in sorted(os.listdir(path)):
        if not FRAME_FILE.fullmatch(name) or not stat.S_ISREG(
            os.lstat(os.path.join(path, name)).st_mode
        ):
            return f"it holds {name}"
    return None


def unpackable(s: Opened | objects.OpenedObjects) -> zarr.Array[Any]:
    """The array of the opened store, when it reads whole, is complete and holds
    frames PNG can hold."""
    s.check()
    z, path = s.array, s.path
    if not is_complete(z):
        raise PackError(f"{path}: an incomplete store: the pack that wrote it did not finish")
    if z.ndim != 4 or not 1 <= z.shape[-1] <= 4:
        raise PackError(f"{path}: holds {z.shape}, not (frames, h, w, 1 to 4 channels)")
    if z.dtype not in (np.uint8, np.uint16):
        raise PackError(f"{path}: holds {z.dtype} frames; PNG takes uint8 or uint16 ones")
    return z


Block = tuple[int, int, list[str]]  # frames i0 to i1 - 1 and the files that hold them


def blocks(z: zarr.Array[Any]) -> Iterator[Block]:
    """The array's frames in runs that whole chunk files hold (shards, when sharded)."""
    grid = z.shards or z.chunks
    counts = [-(-s // c) for s, c in zip(z.shape, grid, strict=True)]
    rest = [()] if len(counts) == 1 else list(np.ndindex(*counts[1:]))
    for j in range(counts[0]):
        keys = [z.metadata.encode_chunk_key((j, *map(int, r))) for r in rest]
        yield j * grid[0], min(z.shape[0], (j + 1) * grid[0]), keys


def write_frames(
    path: str,
    fd: int | None,
    meta: dict[str, bytes],
    files: list[tuple[str, Entry | int]],
    i0: int,
    i1: int,
    folder: str,
) -> int:
    """Decodes frames i0 to i1 - 1 from the array of metadata `meta` and the
    chunk `files` that hold them, each with its manifest entry (or, in a store
    without a manifest, the most bytes it may hold), read from the store's
    folder at `path` (through `fd` when given), and writes each frame as
    folder/frame_NNNNN.png."""
    store = open_folder(path) if fd is None else fd
    try:
        found: dict[str, bytes | bytearray] = {}
        for key, bound in files:
            data = (
                read_file(store, key, bound, path)
                if isinstance(bound, int)
                else read_listed(store, key, bound, path)
            )
            if data is not None:
                found[key] = data
    finally:
        if fd is None:
            os.close(store)
    proto = default_buffer_prototype().buffer
    chunks = MemoryStore(
        {k: proto.from_bytes(v) for d in (meta, found) for k, v in d.items()}, read_only=True
    )
    frames = np.asarray(zarr.open_array(chunks, mode="r")[i0:i1])
    for i, frame in enumerate(frames, start=i0):
        pictures.write_png(os.path.join(folder, f"frame_{i:05d}.png"), frame, fast=True)
    return len(frames)


def quiet_worker() -> None:
    """A worker process leaves Ctrl-C, which reaches the whole process group, to
    the command, which stops the workers itself."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def workers_for(workers: int | None) -> int:
    n = len(os.sched_getaffinity(0)) if workers is None else workers
    if type(n) is not int or n < 1:
        raise PackError(f"workers must be 1 or more, not {workers!r}")
    return n


def decode_all(s: Opened, z: zarr.Array[Any], folder: str, workers: int) -> int:
    """Writes every frame of the store into `folder`, in `workers` processes
    (in this one for 1 worker or one run of frames); returns the count. The
    workers read the chunk files themselves, each checked against the
    manifest of the store this process opened (``unpack`` checks after that
    the path still holds that store)."""
    runs = list(blocks(z))
    listed, limit = s.reader.manifest, s.reader.limit

    def files(b: Block) -> list[tuple[str, Entry | int]]:
        return [(k, limit if listed is None else listed[k]) for k in b[2]]

    if workers == 1 or len(runs) == 1:
        return sum(
            write_frames(s.path, s.reader.fd, s.reader.meta, files(b), b[0], b[1], folder)
            for b in runs
        )
    ctx = multiprocessing.get_context("forkserver")
    ctx.set_forkserver_preload(["vesk.pack._read"])
    pool = cf.ProcessPoolExecutor(min(workers, len(runs)), mp_context=ctx, initializer=quiet_worker)
    done, pending = 0, set[cf.Future[int]]()
    try:
        for b in runs:
            if len(pending) >= 2 * workers:  # a bounded number of tasks in flight
                finished, pending = cf.wait(pending, return_when=cf.FIRST_COMPLETED)
                done += sum(f.result() for f in finished)
            args = (s.path, None, s.reader.meta, files(b), b[0], b[1], folder)
            pending.add(pool.submit(write_frames, *args))
        done += sum(f.result() for f in cf.as_completed(pending))
    except BaseException:
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    pool.shutdown(wait=True)
    return done


def unpack(
    path: str | os.PathLike[str],
    folder: str | os.PathLike[str],
    overwrite: bool = False,
    workers: int | None = None,
) -> int:
    """Writes every frame of the store as a PNG (8-bit for uint8 frames, 16-bit for
    uint16) into `folder`; returns the count. `workers` processes (default:
    one per core) decode and write the frames.

    The store must read whole: every chunk is checked against its manifest,
    and the store must still be at `path` when all are read. The frames are
    written into a new folder beside `folder`, moved into place when all are
    written; an existing folder is replaced only with `overwrite`, and only
    when it holds nothing but frame_NNNNN.png files."""
    if objects.is_object_url(path):
        return unpack_objects(os.fspath(path), local_path(folder), overwrite, workers_for(workers))
    path, target = local_path(path), local_path(folder)
    n = workers_for(workers)
    with open_store(path) as s:
        z = unpackable(s)
        if os.path.dirname(target) == target:
            raise PackError(f"{target}: the root folder is never replaced")
        if inside(os.path.realpath(target), os.path.realpath(path)):
            raise PackError(f"{target}: lies inside the store")
        protects = {path: "the store"}
        return publish_frames(s, target, overwrite, protects, lambda new: decode_all(s, z, new, n))


def publish_frames(
    s: Any, target: str, overwrite: bool, protects: dict[str, str], write: Callable[[str], int]
) -> int:
    """Writes frames into a new folder beside `target` (`write` fills it and
    returns the count), checks that the opened store `s` is still the one at
    its path, and moves the folder into place; on any failure the new folder
    is removed and `target` stays as it was."""
    what = "a folder of frames"
    check_target(target, overwrite, what, frames_folder_problem, protects)
    new = sibling(target, "partial", uuid.uuid4().hex)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    os.mkdir(new)
    try:
        hold(new)
        count = write(new)
        s.unchanged()
        publish(new, target, overwrite, what, frames_folder_problem)
    except BaseException:
        discard(new)
        raise
    return count


def unpack_objects(url: str, target: str, overwrite: bool, workers: int) -> int:
    """``unpack`` of a store on object storage: its current generation's chunks,
    each checked against the manifest, decoded in this process by `workers`
    threads into a new folder moved into place when all frames are written."""
    with objects.open_store(url) as s:
        z = unpackable(s)
        if os.path.dirname(target) == target:
            raise PackError(f"{target}: the root folder is never replaced")

        def write(new: str) -> int:
            def one(b: Block) -> int:
                frames = np.asarray(z[b[0] : b[1]])
                for i, frame in enumerate(frames, start=b[0]):
                    pictures.write_png(os.path.join(new, f"frame_{i:05d}.png"), frame, fast=True)
                return len(frames)

            with cf.ThreadPoolExecutor(workers) as pool:
                return sum(objects.failing(list, pool.map(one, blocks(z))))

        return publish_frames(s, target, overwrite, {}, write)
