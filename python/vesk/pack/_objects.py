# mypy: disallow-untyped-calls=False
"""Stores of the pack job on S3-compatible object storage (``s3://bucket/prefix``).

Object storage has no rename, so a store is published by switching one small
object. A store at ``s3://bucket/NAME.zarr`` is:

- ``NAME.zarr/gen-<id>/``: a generation, the Zarr array one pack wrote
  (its ``zarr.json``, chunks and ``vesk-manifest.json``, as in a local
  store), written by the tasks under the plan's id and nowhere else;
- ``NAME.zarr/zarr.json``: a Zarr 3 group whose ``vesk`` attributes name
  the current generation (``"current": "gen-<id>"``), written last.

A pack writes its generation's metadata (marked incomplete), the chunks,
the manifest, the generation's metadata again (complete, with the
manifest's SHA-256), checks it as a reader will, and only then writes the
top ``zarr.json``: create-only (``If-None-Match: *``) for a new store, over
the old one for ``--overwrite``. One PUT replaces an object whole, so a
reader finds the old generation or the new one, complete, at every
moment; the old generation is deleted after the switch. A reader follows
the top object to its generation and reads it through ``ObjectReader``,
which checks each chunk against the manifest, as ``_local.Reader`` does.

Generations that no top object names are what interrupted or failed packs
left (or a running pack's): ``leftovers`` names them and ``clean`` deletes
them. Nothing on object storage tells a running pack's generation from a
dead one's, so ``--clean`` must not run while a pack to the same URL runs.
"""

from __future__ import annotations

import asyncio
import json
import re
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any, Final

import zarr
from zarr.core.buffer import Buffer, BufferPrototype, default_buffer_prototype
from zarr.core.sync import sync

from vesk.pack import _manifest as manifest
from vesk.pack._errors import PackError
from vesk.pack._local import META_LIMIT, Entry, Reader, StoreError, check_listed, sha256

SCHEME: Final = "s3://"
GENERATION: Final = re.compile(r"gen-([0-9a-f]{32})")
TOP: Final = "zarr.json"
POINTER: Final = 1  # the version of the top object's "vesk" attributes


def is_object_url(store: object) -> bool:
    return isinstance(store, str) and store.startswith(SCHEME)


def s3() -> Any:
    """vesk.stores.s3, imported when first needed (boto3 is an extra)."""
    try:
        from vesk.stores import s3 as module
    except ImportError as e:
        raise PackError(str(e)) from None
    return module


def normal_url(url: str) -> str:
    """`url` as s3://bucket/prefix, checked (PackError in one line)."""
    try:
        bucket, prefix = s3().parse_url(url)
    except ValueError as e:
        raise PackError(str(e)) from None
    if not prefix:
        raise PackError(f"{url}: give a prefix for the store inside the bucket")
    return f"s3://{bucket}/{prefix}"


def generation_url(url: str, ident: str) -> str:
    return f"{url}/gen-{ident}"


def failing(f: Any, *args: Any, **kwargs: Any) -> Any:
    """f(*args, **kwargs), an object store's failure as PackError."""
    try:
        return f(*args, **kwargs)
    except s3().ObjectStoreError as e:
        raise PackError(str(e)) from None


# --- writing ---------------------------------------------------------------------------


def make_writer(url: str) -> Any:
    """The store a pack writes a generation through: each value one PUT, its size
    and SHA-256 recorded for the manifest."""
    base = s3().S3Store

    class ObjectWriter(base):  # type: ignore[misc, valid-type]
        def __init__(self, url: str, *, read_only: bool = False, **kw: Any) -> None:
            super().__init__(url, read_only=read_only, **kw)
            self.written: dict[str, Entry] = {}

        def _put(self, key: str, value: Buffer, only_new: bool = False) -> None:
            super()._put(key, value, only_new)
            data = value.as_buffer_like()
            self.written[key] = (len(memoryview(data).cast("B")), sha256(data))

        def set_sync(self, key: str, value: Buffer) -> None:
            self._put(key, value)

    return ObjectWriter(url)


def top_of(url: str) -> dict[str, Any] | None:
    """The top object of the store at `url` as JSON, or None when there is none."""
    store = s3().S3Store(url, read_only=True)
    data = failing(store._get, TOP, default_buffer_prototype(), None)
    if data is None:
        return None
    try:
        d = json.loads(data.to_bytes())
    except ValueError:
        d = None
    return d if isinstance(d, dict) else {}


def current_of(top: dict[str, Any] | None) -> str | None:
    """The generation the top object names, or None when it is not one the pack
    job wrote."""
    if top is None or top.get("node_type") != "group":
        return None
    v = (top.get("attributes") or {}).get("vesk")
    name = v.get("current") if isinstance(v, dict) else None
    return name if isinstance(name, str) and GENERATION.fullmatch(name) else None


def check_target(url: str, replace: bool) -> None:
    """Refuses to pack into `url` where a store is and `replace` is not given, or
    where something is that the pack job did not write."""
    top = top_of(url)
    if top is None:
        return
    if current_of(top) is None:
        raise PackError(
            f"{url}: holds a {TOP} that is not a store the pack job wrote; it is never replaced"
        )
    if not replace:
        raise PackError(f"{url}: exists; --overwrite replaces it")


def pointer(ident: str) -> bytes:
    attrs = {"vesk": {"pointer": POINTER, "current": f"gen-{ident}", "id": ident}}
    return json.dumps(
        {"zarr_format": 3, "node_type": "group", "attributes": attrs}, indent=2
    ).encode()


def publish(url: str, ident: str, replace: bool) -> None:
    """Makes generation `ident` the store at `url` (one PUT of the top object),
    then deletes the generation it replaced."""
    store = s3().S3Store(url)
    old = current_of(top_of(url)) if replace else None
    body = pointer(ident)
    if replace:
        failing(store.call, "put_object", f"writing {TOP}", Key=store.key(TOP), Body=body)
    else:
        client = store.client()
        try:
            client.put_object(Bucket=store.bucket, Key=store.key(TOP), Body=body, IfNoneMatch="*")
        except Exception as e:  # botocore's, untyped
            code = str(getattr(e, "response", {}).get("Error", {}).get("Code", ""))
            if code in ("PreconditionFailed", "412"):
                raise PackError(
                    f"{url}: another store was published there meanwhile; nothing was replaced"
                ) from None
            raise PackError(str(store.error(e, f"writing {TOP}"))) from None
    if old and old != f"gen-{ident}":
        discard(f"{url}/{old}")


def discard_unpublished(gen: str) -> None:
    """Deletes the generation at `gen` unless its store names it now (a pack's
    cleanup after its end never deletes what it published)."""
    url, name = gen.rsplit("/", 1)
    try:
        if current_of(top_of(url)) == name:
            return
    except PackError:
        pass
    discard(gen)


def discard(gen: str) -> None:
    """Deletes the objects of the generation at `gen` (as far as it can)."""
    try:
        store = s3().S3Store(gen)
        sync(store.delete_dir(""))
    except OSError, PackError:
        pass


# --- what interrupted packs leave -------------------------------------------------------------


@dataclass(frozen=True)
class Leftover:
    name: str  # gen-<id>
    objects: int
    size: int


def leftovers(url: str) -> list[Leftover]:
    """The generations below `url` that its top object does not name."""
    store = s3().S3Store(url, read_only=True)
    current = current_of(top_of(url))
    out: dict[str, list[int]] = {}

    async def walk() -> None:
        async for page in store._listing(store.key(""), delimiter=False):
            for o in page.get("Contents", []):
                rel = store._relative(o["Key"])
                name = rel.split("/", 1)[0]
                if GENERATION.fullmatch(name) and name != current:
                    n = out.setdefault(name, [0, 0])
                    n[0] += 1
                    n[1] += int(o.get("Size", 0))

    failing(sync, walk())
    return [Leftover(k, *v) for k, v in sorted(out.items())]


def clean(url: str) -> list[str]:
    done = []
    for x in leftovers(url):
        discard(f"{url}/{x.name}")
        done.append(f"removed {x.name}")
    return done


def leftover_notes(url: str) -> list[str]:
    return [
        f"note: {url}/{x.name} is {describe(x)}; `python -m vesk info {url} --clean` removes it"
        for x in leftovers(url)
    ]


def describe(x: Leftover) -> str:
    return (
        f"a generation no store names (an interrupted pack's, or a running one's), "
        f"{x.objects} objects, {x.size / 1e6:.1f} MB"
    )


# --- reading ----------------------------------------------------------------------------------


class ObjectReader(Reader):
    """A generation read as ``_local.Reader`` reads a folder: its metadata read
    once, each chunk checked against the manifest's size and SHA-256 as it is
    read, a listed chunk that is missing an error naming it, each object read
    no further than its bound."""

    def __init__(self, store: Any, meta: dict[str, bytes]) -> None:
        super().__init__(store.url, -1, meta)
        self.store = store

    def __repr__(self) -> str:
        return f"ObjectReader({self.path!r})"

    def fetch(self, key: str, limit: int) -> bytes | None:
        """The object `key`, or None when there is none; StoreError when it holds
        more than `limit` bytes or cannot be read."""
        s = self.store
        try:
            answer = s.client().get_object(Bucket=s.bucket, Key=s.key(key))
        except Exception as e:  # botocore's, untyped
            code = str(getattr(e, "response", {}).get("Error", {}).get("Code", ""))
            if code in s3().MISSING:
                return None
            what = str(s.error(e, f"reading {key}")).removeprefix(f"{s.url}: ")
            raise StoreError(self.path, what) from None
        body = answer["Body"]
        try:
            if int(answer.get("ContentLength", 0)) > limit:
                raise StoreError(
                    self.path, f"{key} holds {answer['ContentLength']} bytes, more than {limit}"
                )
            data = body.read(limit + 1)
        except StoreError:
            raise
        except Exception as e:  # a connection lost mid-answer
            raise StoreError(self.path, f"{key} cannot be read ({type(e).__name__})") from None
        finally:
            body.close()
        if len(data) > limit:
            raise StoreError(self.path, f"{key} holds more than the {limit} bytes it may")
        return bytes(data)

    def unlisted(self, key: str) -> bytes | None:
        return self.fetch(key, self.limit)

    def listed(self, key: str, entry: Entry) -> bytes:
        return check_listed(self.fetch(key, entry[0]), key, entry, self.path)

    async def get_partial_values(
        self, prototype: BufferPrototype, key_ranges: Iterable[tuple[str, Any]]
    ) -> list[Buffer | None]:
        return list(await asyncio.gather(*(self.get(k, prototype, r) for k, r in key_ranges)))


@dataclass
class OpenedObjects:
    """A store on object storage opened for reading: its current generation."""

    path: str  # the store's URL
    generation: str  # its URL
    reader: ObjectReader
    array: zarr.Array[Any]
    ident: Any
    manifest: manifest.Manifest | None
    checked: bool
    problems: list[str]

    def close(self) -> None:
        pass

    def __enter__(self) -> OpenedObjects:
        return self

    def __exit__(self, *exc: object) -> None:
        pass

    def check(self) -> None:
        from vesk.pack._check import refuse_damaged

        refuse_damaged(self.path, self.problems)

    def unchanged(self) -> None:
        """PackError when the store's top object names another generation now."""
        if current_of(top_of(self.path)) != self.generation.rsplit("/", 1)[1]:
            raise PackError(f"{self.path}: the store was replaced while it was read")


def open_generation(gen: str, url: str) -> OpenedObjects:
    """The generation at `gen` of the store `url`, opened and its manifest checked
    against its metadata as ``_check.open_store`` checks a folder's."""
    from vesk.pack._check import check_manifest

    store = s3().S3Store(gen, read_only=True)
    probe = ObjectReader(store, {})
    meta: dict[str, bytes] = {}
    data = failing(probe.fetch, TOP, META_LIMIT)  # Zarr 3: its one metadata object
    if data is not None:
        meta[TOP] = data
    reader = ObjectReader(store, meta)
    try:
        z = zarr.open_array(reader, mode="r")
    except (OSError, ValueError, TypeError, KeyError, NotImplementedError) as e:
        raise PackError(
            f"{url}: not a Zarr array that reads ({' '.join(str(e).split())})"
        ) from None
    ident, ref, found, problems = check_manifest(
        reader, z, meta, lambda limit: probe.fetch(manifest.NAME, limit)
    )
    if ref is None:
        problems.append("its generation names no manifest: the pack that wrote it did not finish")
    return OpenedObjects(url, gen, reader, z, ident, found, ref is not None, problems)


def open_store(url: str) -> OpenedObjects:
    """The store at `url` opened for reading (its current generation)."""
    url = normal_url(url)
    top = top_of(url)
    if top is None:
        raise PackError(f"{url}: no store there (no {TOP})")
    current = current_of(top)
    if current is None:
        raise PackError(f"{url}: its {TOP} is not a store the pack job wrote")
    return open_generation(f"{url}/{current}", url)
