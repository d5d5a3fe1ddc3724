"""Where the pack job writes: the paths it may replace, and the partial folder
it writes into, published when complete or discarded. ``unpack`` writes its
folder of frames the same way.

A job writes into a new hidden folder beside its target, ``.NAME.partial-<id>``
(``sibling``), holds a lock on it while it runs (``hold``), and moves it into
place only when it is complete (``publish``); on a failure the folder is
removed (``discard``). What is at the target is replaced only when asked,
and only when a check (``store_problem`` for a Zarr store) finds nothing in
it that is not the job's to replace.

Replacing is one atomic step where the system has one: Linux's ``renameat2``
with ``RENAME_EXCHANGE`` swaps the new folder and the old one, so that the
path holds the old store or the new one at every moment; the old one is then
renamed ``.NAME.old-<id>`` and removed. Where the file system lacks the swap
the old folder is moved aside first (``.NAME.old-<id>``), then the new one
into place. A process killed between two steps leaves folders beside the
target: ``leftovers`` names them (a folder whose lock nobody holds belongs
to no running job), ``recover`` puts a store moved aside back when nothing
took its place, and ``clean`` removes the rest when asked.
"""

from __future__ import annotations

import contextlib
import ctypes
import errno
import fcntl
import functools
import os
import re
import shutil
import signal
import stat
import sys
import threading
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass
from typing import Any, Final

from vesk.pack._errors import PackError
from vesk.pack._local import META_KEYS, TEMPORARY, sync_folder
from vesk.pack._manifest import NAME as MANIFEST

META_FILES: Final = frozenset(META_KEYS) | {".zgroup", ".zmetadata"}
NODE_FILES: Final = ("zarr.json", ".zarray", ".zgroup")
# A chunk's key below its array's folder: Zarr 3's default "c/0/1/2" (or "c" for an
# array of no axes), or the "0.1.2" and "0/1/2" keys of Zarr 2 and of Zarr 3's v2
# encoding.
CHUNK_KEY: Final = re.compile(r"c(/\d+)*|\d+(\.\d+)*|\d+(/\d+)*")
# What a job leaves beside its target NAME: .NAME.partial-<id> (its new folder),
# .NAME.old-<id> (the old one, moved aside), and .NAME.partial-<id>.old (the old
# one as earlier versions moved it aside).
BESIDE: Final = re.compile(r"\.(.+)\.(partial|old)-([0-9a-f]{32})(\.old)?")
RENAME_NOREPLACE: Final = 1
RENAME_EXCHANGE: Final = 2
AT_FDCWD: Final = -100

# What keeps a folder from being one a job may replace, or None.
Problem = Callable[[str], str | None]


def inside(path: str, folder: str) -> bool:
    """Whether `path` lies inside `folder` (both resolved, absolute)."""
    return path != folder and os.path.commonpath([path, folder]) == folder


def store_problem(root: str) -> str | None:
    """What keeps the folder `root` from being a Zarr store that may be replaced, or None.

    A Zarr store holds, besides folders, only Zarr metadata files, chunk
    files whose key (its path below the folder of its array) is a chunk key,
    a manifest and the temporary files that killed writers leave beside
    chunks; nothing in it is a symbolic link.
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
            if name in META_FILES or name == MANIFEST and dirpath == node:
                continue
            key = os.path.relpath(p, node).replace(os.sep, "/")
            m = TEMPORARY.fullmatch(key)
            if m and (CHUNK_KEY.fullmatch(m[1]) or m[1] in META_FILES):
                continue
            if not CHUNK_KEY.fullmatch(key):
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
    `protected` paths (each with the words naming it) is never replaced, nor
    is a mount point. A folder a killed replace moved aside from `path` is
    put back first (``recover``)."""
    parent = os.path.dirname(path)
    up = parent
    while not os.path.lexists(up):
        up = os.path.dirname(up)
    if not os.path.isdir(up):
        raise PackError(f"{path}: {up} is not a folder")
    recover(path)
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
    if os.path.ismount(path):
        raise PackError(
            f"{path}: a mount point, which cannot be replaced: the job writes beside "
            f"its target and moves it into place; give a folder inside it"
        )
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


# --- locks: which folders a running job holds ---------------------------------------------------

_held: dict[str, int] = {}


def hold(path: str) -> None:
    """Takes the lock on the folder this process made at `path`, held until
    ``release`` (or the process ends): others see that a job still uses it."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        pass  # a file system without locks: the folder just looks abandoned to others
    old = _held.pop(path, None)
    if old is not None:
        os.close(old)
    _held[path] = fd


def release(path: str) -> None:
    fd = _held.pop(path, None)
    if fd is not None:
        os.close(fd)


def busy(path: str) -> bool | None:
    """Whether a running job holds the lock on the folder at `path` (None: the
    file system cannot tell)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except OSError:
        return None
    finally:
        os.close(fd)  # closing it releases a lock it took
    return False


# --- publishing --------------------------------------------------------------------------------


def discard(path: str) -> None:
    """Removes the folder this process made at `path`, if it is there (on object
    storage: the objects of the generation at the URL `path`, unless published)."""
    if path.startswith("s3://"):
        from vesk.pack import _objects

        _objects.discard_unpublished(path)
        return
    with signals_deferred(signal.SIGINT, signal.SIGTERM):
        shutil.rmtree(path, ignore_errors=True)
        release(path)


@functools.cache
def libc_renameat2() -> Any:
    if not sys.platform.startswith("linux"):
        return None
    return getattr(ctypes.CDLL(None, use_errno=True), "renameat2", None)


def renameat2(src: str, dst: str, flags: int) -> bool:
    """Renames with Linux's renameat2 `flags`; False where the system or the
    file system lacks them (nothing was done), OSError when it failed."""
    fn = libc_renameat2()
    if fn is None:
        return False
    if fn(AT_FDCWD, os.fsencode(src), AT_FDCWD, os.fsencode(dst), ctypes.c_uint(flags)) == 0:
        return True
    err = ctypes.get_errno()
    if err in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return False
    raise OSError(err, os.strerror(err), src, None, dst)


# The steps of a replace, each a function of its own (a test kills a process
# between them).


def exchange(new: str, path: str) -> bool:
    """Swaps the folders `new` and `path` in one step; False where it cannot."""
    return renameat2(new, path, RENAME_EXCHANGE)


def move_aside(path: str, aside: str) -> None:
    os.rename(path, aside)


def move_into_place(new: str, path: str) -> None:
    os.rename(new, path)


def remove_aside(aside: str) -> None:
    shutil.rmtree(aside, ignore_errors=True)


def aside_of(new: str, path: str) -> str:
    """Where a replace by the folder `new` moves the old folder at `path`."""
    m = BESIDE.fullmatch(os.path.basename(new))
    return sibling(path, "old", m[3] if m else os.urandom(16).hex())


def publish(new: str, path: str, replace: bool, what: str, problem: Problem) -> None:
    """Moves the folder `new` to `path`: a rename when `path` is free; else, with
    `replace`, the two are swapped in one step and the old folder deleted
    (where the swap is missing: the old folder moved aside, the new one into
    place, the old one deleted, or moved back when the second move fails).
    The parent folder is synced after. Interrupts wait until the moves are
    done."""
    parent = os.path.dirname(path)
    with signals_deferred(signal.SIGINT, signal.SIGTERM):
        if not os.path.lexists(path):
            # Fails when something took the path meanwhile (a plain rename, where
            # the flag is missing, when it is a non-empty folder).
            if not renameat2(new, path, RENAME_NOREPLACE):
                os.rename(new, path)
            sync_folder(parent)
            release(new)
            return
        check_target(path, replace, what, problem, {})  # it may have changed meanwhile
        aside = aside_of(new, path)
        if exchange(new, path):
            move_aside(new, aside)
        else:
            move_aside(path, aside)
            try:
                move_into_place(new, path)
            except BaseException:
                os.rename(aside, path)
                raise
        sync_folder(parent)
        release(new)
        remove_aside(aside)


def sibling(path: str, kind: str, ident: str) -> str:
    """A hidden folder beside `path` for this job: .NAME.KIND-ID."""
    return os.path.join(os.path.dirname(path), f".{os.path.basename(path)}.{kind}-{ident}")


# --- what killed jobs leave --------------------------------------------------------------------


@dataclass(frozen=True)
class Leftover:
    """A folder a job left beside its target."""

    path: str
    aside: bool  # an old folder moved aside by a replace (else a job's new folder)
    ident: str  # the job's id, from its name
    busy: bool | None  # whether a running job holds it (None: cannot tell)

    @property
    def name(self) -> str:
        return os.path.basename(self.path)


def leftovers(path: str) -> list[Leftover]:
    """The folders that jobs on `path` left beside it, running jobs' too."""
    parent, name = os.path.split(path)
    try:
        names = sorted(os.listdir(parent))
    except OSError:
        return []
    out = []
    for n in names:
        m = BESIDE.fullmatch(n)
        p = os.path.join(parent, n)
        if m and m[1] == name and stat.S_ISDIR(os.lstat(p).st_mode):
            aside = m[2] == "old" or m[4] is not None
            ours = sibling(path, "partial", m[3])
            out.append(Leftover(p, aside, m[3], busy(ours if aside else p)))
    return out


def recover(path: str) -> str | None:
    """Puts back the folder that a killed replace moved aside from `path`, when
    nothing is at `path` and exactly one such folder is there (no running job
    holding it); returns what was done, or None."""
    if os.path.lexists(path):
        return None
    asides = [x for x in leftovers(path) if x.aside and x.busy is False]
    if len(asides) != 1:
        return None
    with signals_deferred(signal.SIGINT, signal.SIGTERM):
        if not renameat2(asides[0].path, path, RENAME_NOREPLACE):
            os.rename(asides[0].path, path)
        sync_folder(os.path.dirname(path))
    return f"put back {asides[0].name}, which a killed replace had moved aside"


def clean(path: str) -> list[str]:
    """Recovers `path` and removes what killed jobs left beside it (not what a
    running job holds); returns what was done."""
    done = [r for r in [recover(path)] if r]
    for x in leftovers(path):
        if x.busy is False:
            discard(x.path)
            done.append(f"removed {x.name}")
    return done


def stored_bytes(path: str) -> int:
    """The bytes of the files in the store at `path` besides its metadata (no
    link followed)."""
    total = 0
    for dirpath, _, filenames in os.walk(path):
        for n in filenames:
            if n in META_FILES or n == MANIFEST and dirpath == path:
                continue
            st = os.lstat(os.path.join(dirpath, n))
            if stat.S_ISREG(st.st_mode):
                total += st.st_size
    return total
