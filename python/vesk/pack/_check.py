"""A store opened for reading and checked: its metadata read once through a
descriptor of its folder, its manifest checked against that metadata, its
files compared with the manifest, and the store's identity checked again
when a read is done.

``open_store`` opens and checks what reading needs (the metadata, the
manifest); ``scan`` walks the folder without following links (what is
missing, extra, of the wrong kind or size, and the temporary files killed
writers left); ``verify`` reads every chunk against its checksum.
"""

from __future__ import annotations

import math
import os
import stat
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any, Final

import zarr

from vesk.pack import _manifest as manifest
from vesk.pack._errors import PackError
from vesk.pack._local import (
    META_KEYS,
    META_LIMIT,
    READ_DIR,
    TEMPORARY,
    Reader,
    StoreError,
    kind,
    open_folder,
    read_file,
    sha256,
)

NOT_CHECKED: Final = "no manifest: a store written before manifests, or by another program"


def refuse_damaged(path: str, problems: list[str]) -> None:
    """Raises PackError naming the first problem (and how many more) of a
    store that cannot be read whole; nothing when there is none."""
    if problems:
        more = len(problems) - 1
        raise PackError(
            f"{path}: damaged: {problems[0]}"
            + (f" (and {more} more; vesk info lists them)" if more else "")
        )


@dataclass
class Opened:
    """A store opened for reading: the array, read through `reader`."""

    path: str
    reader: Reader
    array: zarr.Array[Any]
    ident: Any  # the id in the store's attributes, or None
    manifest: manifest.Manifest | None
    checked: bool  # whether the store refers to a manifest
    problems: list[str]  # what keeps it from being read whole
    identity: tuple[int, int]

    def close(self) -> None:
        self.reader.close()

    def __enter__(self) -> Opened:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def check(self) -> None:
        refuse_damaged(self.path, self.problems)

    def unchanged(self) -> None:
        """Raises PackError when the path no longer holds the folder that was
        opened, or its metadata changed since."""
        try:
            st = os.stat(self.path)
        except OSError:
            raise PackError(f"{self.path}: removed while it was read") from None
        changed = (st.st_dev, st.st_ino) != self.identity
        if not changed:
            for key, data in self.reader.meta.items():
                try:
                    now = read_file(self.reader.fd, key, META_LIMIT, self.path)
                except StoreError:
                    now = None
                changed = changed or now is None or bytes(now) != data
        if changed:
            raise PackError(f"{self.path}: the store was replaced while it was read")


def chunk_limit(z: zarr.Array[Any]) -> int:
    """The most bytes a chunk file of the array `z` can need: twice its raw size
    and a MiB (a shard's, when sharded)."""
    grid = z.shards or z.chunks
    return 2 * math.prod(grid) * max(1, z.dtype.itemsize) + (1 << 20)


def open_store(path: str) -> Opened:
    """The store at `path` opened for reading, its manifest checked against its
    metadata (the problems found are in `problems`). PackError when it is no
    Zarr array that opens."""
    fd = open_folder(path)
    try:
        st = os.fstat(fd)
        meta: dict[str, bytes] = {}
        for key in META_KEYS:
            data = read_file(fd, key, META_LIMIT, path)
            if data is not None:
                meta[key] = bytes(data)
        reader = Reader(path, fd, meta)
        try:
            z = zarr.open_array(reader, mode="r")
        except (OSError, ValueError, TypeError, KeyError, NotImplementedError) as e:
            raise PackError(
                f"{path}: not a Zarr array that reads ({' '.join(str(e).split())})"
            ) from None
    except BaseException:
        os.close(fd)
        raise
    ident, ref, found, problems = check_manifest(
        reader, z, meta, lambda limit: read_file(fd, manifest.NAME, limit, path)
    )
    return Opened(path, reader, z, ident, found, ref is not None, problems, (st.st_dev, st.st_ino))


def check_manifest(
    reader: Reader,
    z: zarr.Array[Any],
    meta: dict[str, bytes],
    read: Callable[[int], bytes | bytearray | None],
) -> tuple[Any, Any, manifest.Manifest | None, list[str]]:
    """The store's id and manifest checksum from the attributes of `z`, its
    manifest (read by `read(limit)`: None when missing) and what keeps that
    manifest from describing the array whose metadata files are `meta`. The
    `reader`'s bound is set from the array, and its chunk entries from the
    manifest once it checks (none until then)."""
    try:
        reader.limit = chunk_limit(z)
    except NotImplementedError:  # an irregular chunk grid
        reader.limit = META_LIMIT
    attrs = z.attrs.get("vesk")
    attrs = attrs if isinstance(attrs, dict) else {}
    ident, ref = attrs.get("id"), attrs.get(manifest.ATTRIBUTE)
    found: manifest.Manifest | None = None
    problems: list[str] = []
    if ref is not None:
        reader.manifest = {}  # until the manifest checks: no chunk reads
        try:
            data = read(manifest.limit(z))
        except StoreError as e:
            problems.append(e.what)
            data = None
        else:
            if data is None:
                problems.append(f"{manifest.NAME} is missing")
            elif sha256(data) != ref:
                problems.append(f"{manifest.NAME} does not match the checksum its store gives")
        if data is not None and not problems:
            try:
                found = manifest.Manifest.parse(data)
                problems += manifest.problems(found, z, meta, ident)
            except (manifest.ManifestError, NotImplementedError) as e:
                problems.append(str(e))
        if found is not None and not problems:
            reader.manifest = found.keys
    return ident, ref, found, problems


# --- the files of a store ---------------------------------------------------------------------


def entries(fd: int) -> list[tuple[str, os.stat_result]]:
    """Every entry below the folder `fd` by its key, with its lstat; folders are
    walked into, links never followed."""
    out = []
    stack = [("", os.dup(fd))]
    while stack:
        prefix, dfd = stack.pop()
        try:
            with os.scandir(dfd) as it:
                names = sorted(e.name for e in it)
            for name in names:
                try:
                    st = os.stat(name, dir_fd=dfd, follow_symlinks=False)
                except FileNotFoundError:
                    continue
                out.append((prefix + name, st))
                if stat.S_ISDIR(st.st_mode):
                    try:
                        stack.append((prefix + name + "/", os.open(name, READ_DIR, dir_fd=dfd)))
                    except OSError:
                        pass
        finally:
            os.close(dfd)
    return sorted(out)


@dataclass
class Scan:
    """What a walk of a store's folder found."""

    problems: list[str] = field(default_factory=list)
    strays: list[str] = field(default_factory=list)  # temporary files of killed writers
    sizes: dict[str, int] = field(default_factory=dict)  # the chunk files found


def scan(fd: int, keys: dict[str, tuple[int, str]] | None) -> Scan:
    """The store folder `fd` against the chunk `keys` it should hold with their
    sizes (None: a store without a manifest, where any chunk key goes)."""
    out = Scan()
    found: set[str] = set()
    folders: set[str] = set()
    for key, st in entries(fd):
        mode = st.st_mode
        if stat.S_ISDIR(mode):
            folders.add(key)
            if keys is not None and key in keys:
                out.problems.append(f"{key} is a folder, not a chunk file")
                found.add(key)
            continue
        m = TEMPORARY.fullmatch(key)
        if m and stat.S_ISREG(mode):
            out.strays.append(key)
            continue
        if key in META_KEYS or key == manifest.NAME and keys is not None:
            if not stat.S_ISREG(mode):
                out.problems.append(f"{key} is {kind(mode)}, not a file")
            continue
        if keys is not None and key not in keys:
            out.problems.append(f"{key} is not in the manifest")
            continue
        found.add(key)
        if not stat.S_ISREG(mode):
            out.problems.append(f"{key} is {kind(mode)}, not a file")
        elif keys is not None and st.st_size != keys[key][0]:
            out.problems.append(f"{key} holds {st.st_size} bytes, the manifest says {keys[key][0]}")
        else:
            out.sizes[key] = st.st_size
    if keys is not None:
        missing = sorted(set(keys) - found)
        out.problems += [f"{k} is missing" for k in missing]
    return out


def verify(opened: Any, sizes: Mapping[str, object]) -> list[str]:
    """Reads every chunk file of `sizes` against the manifest's checksum; the
    problems found."""
    out = []
    for key in sorted(sizes):
        try:
            opened.reader.read(key)
        except StoreError as e:
            out.append(e.what)
    return out
