"""Zarr stores in a local folder, written and read as the pack job trusts them.

A store's path is a path: it reaches Zarr only inside a store object of this
module, never as a string that Zarr would parse as a URL (where ``#`` starts
a fragment, ``?`` a query, and tabs and newlines vanish). ``local_path``
refuses a STORE that is a URL (``scheme://...``) in one line.

``Writer`` (a ``zarr.storage.LocalStore``) writes each value into a new file
beside its key (``KEY.<hex>.partial``), syncs it to disk, renames it over
the key and syncs its folder, every folder it made and the folders holding
them; it never makes the store's own folder, so a worker that does not see
the store writes nothing anywhere. It records the size and SHA-256 of every
value it wrote, for the manifest.

``Reader`` reads a store through one descriptor of its folder, opened once:
a store moved, replaced or removed while it is read is still the store that
was opened (or a read of it fails), and every file is found below that
folder without following a symbolic link. Only regular files are read, each
checked with fstat before a byte of it is read and read no further than a
bound (the size the manifest gives, or what the array's chunk can need); a
FIFO, a device, a folder or a link in a chunk's place raises ``StoreError``
naming it. With a manifest, every chunk is checked against its size and
SHA-256 as it is read, and a chunk the manifest lists but the folder lacks
is an error, never the fill value.
"""

from __future__ import annotations

import asyncio
import errno
import hashlib
import os
import re
import stat
import uuid
from collections.abc import AsyncIterator, Iterable
from pathlib import Path
from typing import Any, Final, Self

from zarr.abc.store import (
    ByteRequest,
    OffsetByteRequest,
    RangeByteRequest,
    Store,
    SuffixByteRequest,
)
from zarr.core.buffer import Buffer, BufferPrototype, default_buffer_prototype
from zarr.storage import LocalStore

from vesk.pack._errors import PackError

# A STORE of the form scheme://...: an object store's URL, not a local path.
URL: Final = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")
# The metadata files of a Zarr array, read whole when a store is opened.
META_KEYS: Final = ("zarr.json", ".zarray", ".zattrs")
# Zarr's own metadata files a reader may ask for; absent unless opened above.
OTHER_META: Final = frozenset({".zgroup", ".zmetadata"})
META_LIMIT: Final = 16 << 20  # bytes a metadata file may hold
# A file a writer makes beside a key and renames over it: KEY.<32 hex digits>.partial.
TEMPORARY: Final = re.compile(r"(.+)\.[0-9a-f]{32}\.partial")
READ_DIR: Final = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
READ_FILE: Final = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC

# Whether writes are synced to disk. Only the benchmark turns it off, to measure
# what syncing costs.
SYNC = True

Entry = tuple[int, str]  # a file's size and SHA-256 (hex)


class StoreError(PackError):
    """A store that does not read as it must; the message names the store, the
    file and why (`what`: the message without the store)."""

    def __init__(self, where: str, what: str) -> None:
        super().__init__(where, what)
        self.where, self.what = where, what

    def __str__(self) -> str:
        return f"{self.where}: {self.what}"


def local_path(store: str | os.PathLike[str]) -> str:
    """The absolute path of a local store; a URL (scheme://...) is refused."""
    text = os.fspath(store)
    if isinstance(text, str) and URL.match(text):
        raise PackError(
            f"{text}: a URL of a kind the job does not write; give a local folder, or an "
            f"s3://bucket/prefix URL for a store on S3-compatible object storage"
        )
    return os.path.abspath(text)


def key_parts(key: str) -> list[str]:
    """The names along a store key; one that could leave the folder is refused."""
    parts = key.split("/")
    if any(p in ("", ".", "..") for p in parts):
        raise StoreError("a store", f"{key!r} is not a key inside a store")
    return parts


def sync_folder(path: str | int) -> None:
    """Syncs a folder (by path, or an open descriptor of it) to disk."""
    if not SYNC:
        return
    if isinstance(path, int):
        os.fsync(path)
        return
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def kind(mode: int) -> str:
    """What a file of this mode is, in a few words."""
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISLNK(mode):
        return "a symbolic link"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "a regular file" if stat.S_ISREG(mode) else "a special file"


# --- writing -------------------------------------------------------------------------------


class Writer(LocalStore):
    """A store folder the pack job writes: durable, checksummed writes into a
    folder that must exist."""

    def __init__(self, root: Path | str, *, read_only: bool = False) -> None:
        super().__init__(root, read_only=read_only)
        self.written: dict[str, Entry] = {}

    def with_read_only(self, read_only: bool = False) -> Self:
        return type(self)(self.root, read_only=read_only)

    def _must_exist(self) -> None:
        if not self.root.is_dir():
            raise FileNotFoundError(errno.ENOENT, "no such folder", str(self.root))

    async def _open(self, *, mode: Any = None) -> None:
        await asyncio.to_thread(self._must_exist)
        await Store._open(self)

    async def _ensure_open(self) -> None:
        if not self._is_open:
            await asyncio.to_thread(self._must_exist)
            self._is_open = True

    def _ensure_open_sync(self) -> None:
        if not self._is_open:
            self._must_exist()
            self._is_open = True

    async def _set(self, key: str, value: Buffer, exclusive: bool = False) -> None:
        await self._ensure_open()
        self._check_writable()
        await asyncio.to_thread(self.put, key, value, exclusive)

    def set_sync(self, key: str, value: Buffer) -> None:
        self._ensure_open_sync()
        self._check_writable()
        self.put(key, value, False)

    def put(self, key: str, value: Buffer, exclusive: bool = False) -> None:
        """Writes `value` at `key`: into a new file, synced, then renamed over the
        key, and the folders synced (raises FileExistsError with `exclusive` when
        the key exists)."""
        parts = key_parts(key)
        data = value.as_buffer_like()
        digest = sha256(data)
        fd = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            for name in parts[:-1]:
                try:
                    os.mkdir(name, dir_fd=fd)
                    made = True
                except FileExistsError:
                    made = False
                sub = os.open(name, READ_DIR, dir_fd=fd)
                if made:
                    sync_folder(fd)  # the new folder's entry in its parent
                os.close(fd)
                fd = sub
            name = parts[-1]
            tmp = f"{name}.{uuid.uuid4().hex}.partial"
            size = write_new(fd, tmp, data)
            try:
                if exclusive:
                    os.link(tmp, name, src_dir_fd=fd, dst_dir_fd=fd, follow_symlinks=False)
                    os.unlink(tmp, dir_fd=fd)
                else:
                    os.replace(tmp, name, src_dir_fd=fd, dst_dir_fd=fd)
            except BaseException:
                try:
                    os.unlink(tmp, dir_fd=fd)
                except OSError:
                    pass
                raise
            sync_folder(fd)
        finally:
            os.close(fd)
        self.written[key] = (size, digest)


def write_new(dir_fd: int, name: str, data: Any) -> int:
    """Writes `data` into the new file `name` of the folder `dir_fd` and syncs it;
    returns its size. The file is removed when the write fails."""
    fd = os.open(
        name,
        os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
        0o666,
        dir_fd=dir_fd,
    )
    try:
        view = memoryview(data).cast("B")
        size = len(view)
        while view:
            view = view[os.write(fd, view) :]
        if SYNC:
            os.fsync(fd)
    except BaseException:
        os.close(fd)
        try:
            os.unlink(name, dir_fd=dir_fd)
        except OSError:
            pass
        raise
    os.close(fd)
    return size


# --- reading -------------------------------------------------------------------------------


def open_folder(path: str) -> int:
    """A descriptor of the folder at `path` (a link to it is followed); PackError
    when there is none."""
    try:
        return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except FileNotFoundError:
        raise PackError(f"{path}: no such folder") from None
    except NotADirectoryError:
        raise PackError(f"{path}: not a folder") from None
    except OSError as e:
        raise PackError(f"{path}: cannot be opened ({e.strerror})") from None


def read_file(root: int, key: str, limit: int, where: str) -> bytearray | None:
    """The bytes of the regular file `key` below the folder `root`, or None when
    there is none. Nothing on the way is a symbolic link; the file is checked
    before it is read and read no further than `limit` bytes (StoreError
    otherwise; `where` names the store in its message)."""
    parts = key_parts(key)
    fd, opened = root, []
    try:
        for i, name in enumerate(parts):
            try:
                st = os.stat(name, dir_fd=fd, follow_symlinks=False)
            except FileNotFoundError, NotADirectoryError:
                return None
            last = i == len(parts) - 1
            if last and not stat.S_ISREG(st.st_mode) or not last and not stat.S_ISDIR(st.st_mode):
                what = "a file" if last else "a folder"
                raise StoreError(
                    where, f"{'/'.join(parts[: i + 1])} is {kind(st.st_mode)}, not {what}"
                )
            try:
                fd = os.open(name, READ_FILE if last else READ_DIR, dir_fd=fd)
            except FileNotFoundError:
                return None
            except OSError as e:  # replaced by a link or a special file meanwhile
                raise StoreError(
                    where, f"{'/'.join(parts[: i + 1])} cannot be read ({e.strerror})"
                ) from None
            opened.append(fd)
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise StoreError(where, f"{key} is {kind(st.st_mode)}, not a file")
        if st.st_size > limit:
            raise StoreError(where, f"{key} holds {st.st_size} bytes, more than the {limit} it may")
        buf = bytearray(st.st_size + 1)  # one more: a file that grew is noticed
        view, n = memoryview(buf), 0
        while n < len(buf):
            got = os.readinto(fd, view[n:])
            if not got:
                break
            n += got
        if n != st.st_size:
            raise StoreError(where, f"{key} changed while it was read")
        del view
        del buf[n:]
        return buf
    finally:
        for f in opened:
            os.close(f)


def sha256(data: Any) -> str:
    return hashlib.sha256(data).hexdigest()


def read_listed(root: int, key: str, entry: Entry, where: str) -> bytearray:
    """The file `key` below the folder `root`, checked against its manifest
    `entry` (size and SHA-256); StoreError when it is missing or another."""
    return check_listed(read_file(root, key, entry[0], where), key, entry, where)


def check_listed[T: (bytes, bytearray)](data: T | None, key: str, entry: Entry, where: str) -> T:
    """The bytes `data` read for `key`, when they are what its manifest `entry`
    says; StoreError when they are missing or another."""
    size, digest = entry
    if data is None:
        raise StoreError(where, f"{key} is missing")
    if len(data) != size:
        raise StoreError(where, f"{key} holds {len(data)} bytes, not {size}")
    if sha256(data) != digest:
        raise StoreError(where, f"{key} does not match its checksum (damaged, or another chunk)")
    return data


class Reader(Store):
    """A store folder read through one descriptor of it, checked as it is read.

    `meta` holds the metadata files, read when the folder was opened (Zarr
    gets these bytes, not the files again); `manifest` the size and SHA-256
    of every chunk, or None for a store without one; `limit` bounds a chunk
    read without a manifest."""

    supports_writes = False
    supports_deletes = False
    supports_listing = False

    def __init__(
        self,
        path: str,
        fd: int,
        meta: dict[str, bytes],
        manifest: dict[str, Entry] | None = None,
        limit: int = META_LIMIT,
    ) -> None:
        super().__init__(read_only=True)
        self.path, self.fd, self.meta = path, fd, meta
        self.manifest, self.limit = manifest, limit
        self.last: tuple[str, bytes | bytearray] | None = None

    def __eq__(self, other: object) -> bool:
        return other is self

    def __hash__(self) -> int:
        return id(self)

    def __repr__(self) -> str:
        return f"Reader({self.path!r})"

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
        super().close()

    def with_read_only(self, read_only: bool = False) -> Self:
        if not read_only:
            raise ValueError("a Reader only reads")
        return self

    def read(self, key: str) -> bytes | bytearray | None:
        """The bytes of `key`, checked; None for a chunk Zarr fills in (only in
        a store without a manifest)."""
        if key in self.meta:
            return self.meta[key]
        if key in META_KEYS or key in OTHER_META:
            return None
        last = self.last
        if last is not None and last[0] == key:
            return last[1]
        if self.manifest is None:
            return self.unlisted(key)
        entry = self.manifest.get(key)
        if entry is None:
            raise StoreError(self.path, f"{key} is not in the store's manifest")
        data = self.listed(key, entry)
        self.last = (key, data)
        return data

    def unlisted(self, key: str) -> bytes | bytearray | None:
        """A chunk of a store without a manifest, read within the bound."""
        return read_file(self.fd, key, self.limit, self.path)

    def listed(self, key: str, entry: Entry) -> bytes | bytearray:
        """A chunk the manifest lists, checked against its `entry`."""
        return read_listed(self.fd, key, entry, self.path)

    async def get(
        self,
        key: str,
        prototype: BufferPrototype | None = None,
        byte_range: ByteRequest | None = None,
    ) -> Buffer | None:
        data = await asyncio.to_thread(self.read, key)
        if data is None:
            return None
        proto = prototype or default_buffer_prototype()
        return proto.buffer.from_bytes(byte_slice(data, byte_range))

    async def get_partial_values(
        self, prototype: BufferPrototype, key_ranges: Iterable[tuple[str, ByteRequest | None]]
    ) -> list[Buffer | None]:
        return [await self.get(k, prototype, r) for k, r in key_ranges]

    async def exists(self, key: str) -> bool:
        return await asyncio.to_thread(self.read, key) is not None

    async def set(self, key: str, value: Buffer) -> None:
        raise PackError(f"{self.path}: opened for reading")

    async def delete(self, key: str) -> None:
        raise PackError(f"{self.path}: opened for reading")

    def list(self) -> AsyncIterator[str]:
        raise NotImplementedError

    def list_prefix(self, prefix: str) -> AsyncIterator[str]:
        raise NotImplementedError

    def list_dir(self, prefix: str) -> AsyncIterator[str]:
        raise NotImplementedError


def byte_slice(data: bytes | bytearray, r: ByteRequest | None) -> bytes | bytearray | memoryview:
    """The part of `data` a Zarr byte request asks for."""
    if r is None:
        return data
    view = memoryview(data)
    if isinstance(r, RangeByteRequest):
        return view[r.start : r.end]
    if isinstance(r, OffsetByteRequest):
        return view[r.offset :]
    if isinstance(r, SuffixByteRequest):
        return view[max(0, len(data) - r.suffix) :]
    raise TypeError(f"unexpected byte request {r!r}")
