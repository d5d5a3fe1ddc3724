"""Where the pack job writes: the paths it may replace, and the partial folder
it writes into, published when complete or discarded. ``unpack`` writes its
folder of frames the same way.

A job writes into a new hidden folder beside its target, ``.NAME.partial-<id>``
(``sibling``), and moves it into place only when it is complete (``publish``);
on a failure the folder is removed (``discard``). What is at the target is
replaced only when asked, and only when a check (``store_problem`` for a Zarr
store) finds nothing in it that is not the job's to replace.
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import re
import shutil
import signal
import stat
import threading
from collections.abc import Callable, Iterator, Mapping
from typing import Final

from vesk.pack._errors import PackError

META_FILES: Final = frozenset({"zarr.json", ".zarray", ".zattrs", ".zgroup", ".zmetadata"})
NODE_FILES: Final = ("zarr.json", ".zarray", ".zgroup")
# A chunk's key below its array's folder: Zarr 3's default "c/0/1/2" (or "c" for an
# array of no axes), or the "0.1.2" and "0/1/2" keys of Zarr 2 and of Zarr 3's v2
# encoding.
CHUNK_KEY: Final = re.compile(r"c(/\d+)*|\d+(\.\d+)*|\d+(/\d+)*")

# What keeps a folder from being one a job may replace, or None.
Problem = Callable[[str], str | None]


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


def clash(real: str, protected: Mapping[str, str]) -> str | None:
    """How the resolved path `real` meets one of the `protected` paths (each with
    the words naming it), or None."""
    for p, name in protected.items():
        src = os.path.realpath(p)
        if real == src:
            return f"is {name}"
        if inside(real, src):
            return f"lies inside {name}"
        if inside(src, real):
            return f"holds {name}"
    return None


def check_target(
    path: str, replace: bool, what: str, problem: Problem, protected: Mapping[str, str]
) -> None:
    """Refuses to write `what` at the absolute `path` unless it is new (or an
    empty folder), or `replace` is given and `problem(path)` finds nothing
    against replacing it. A folder that is, lies inside or holds one of the
    `protected` paths (each with the words naming it) is never replaced."""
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
    where = clash(os.path.realpath(path), protected)
    if where:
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


def publish(new: str, path: str, replace: bool, what: str, problem: Problem) -> None:
    """Moves the folder `new` to `path`: a rename when `path` is free; else, with
    `replace`, the old folder is moved aside, the new one into place and the
    old one deleted (moved back when the second move fails). Interrupts wait
    until the moves are done."""
    with signals_deferred(signal.SIGINT, signal.SIGTERM):
        if not os.path.lexists(path):
            os.rename(new, path)  # fails when something non-empty took the path meanwhile
            return
        check_target(path, replace, what, problem, {})  # it may have changed meanwhile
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


def stored_bytes(path: str) -> int:
    """The bytes of the chunks in the store at `path` (not its metadata)."""
    root = pathlib.Path(path)
    return sum(
        p.stat().st_size for p in root.rglob("*") if p.is_file() and p.name not in META_FILES
    )
