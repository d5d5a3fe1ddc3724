"""A store's manifest: every chunk file the pack job wrote, with its size and
SHA-256, and the array's metadata they belong to.

The job writes the manifest, ``vesk-manifest.json`` at the store's top,
after every chunk and before the completeness mark; the mark (the store's
``vesk`` attributes) gives the manifest's own SHA-256. A reader then knows
what a whole store holds: the metadata must be the manifest's (its
attributes aside), the manifest must list exactly the chunk keys of that
array, and each chunk must have its size and checksum, so that a deleted
chunk, a folder in a chunk's place, a shape grown in zarr.json or a chunk
copied over another key is named instead of read as fill values or as
another chunk's frames. A store without a reference to a manifest (written
before manifests, or by another program) reads as before, unchecked.

The layout, one JSON object::

    {"vesk_manifest": 1, "id": "<the store's id>",
     "array": {<zarr.json without "attributes", or .zarray>},
     "keys": {"c/0/0/0/0": [size, "<sha256 hex>"], ...}}

Nothing in it depends on a local folder: on object storage it is one more
object, written after the chunks and before the metadata that marks the
store complete.
"""

from __future__ import annotations

import itertools
import json
import math
import re
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any, Final

from vesk.pack._errors import PackError
from vesk.pack._local import Entry

NAME: Final = "vesk-manifest.json"
VERSION: Final = 1
# The attribute of the store's "vesk" attributes that holds the manifest's SHA-256.
ATTRIBUTE: Final = "manifest_sha256"
HEX: Final = re.compile(r"[0-9a-f]{64}")
PER_KEY: Final = 256  # bytes the manifest may spend on one key, for its read's bound


class ManifestError(PackError):
    """A manifest that does not read."""


@dataclass(frozen=True)
class Manifest:
    id: str
    array: dict[str, Any]
    keys: dict[str, Entry]

    def to_bytes(self) -> bytes:
        return json.dumps(
            {
                "vesk_manifest": VERSION,
                "id": self.id,
                "array": self.array,
                "keys": {k: list(self.keys[k]) for k in sorted(self.keys)},
            },
            separators=(",", ":"),
        ).encode()

    @classmethod
    def parse(cls, data: bytes | bytearray) -> Manifest:
        try:
            d = json.loads(data)
        except ValueError, RecursionError:
            raise ManifestError(f"{NAME} is not JSON") from None
        if not isinstance(d, dict) or d.get("vesk_manifest") != VERSION:
            raise ManifestError(f"{NAME} is not a manifest of version {VERSION}")
        ident, array, keys = d.get("id"), d.get("array"), d.get("keys")
        if not isinstance(ident, str) or not isinstance(array, dict) or not isinstance(keys, dict):
            raise ManifestError(f"{NAME} lacks its id, array or keys")
        entries: dict[str, Entry] = {}
        for k, v in keys.items():
            if not (
                isinstance(v, list)
                and len(v) == 2
                and type(v[0]) is int
                and v[0] >= 0
                and isinstance(v[1], str)
                and HEX.fullmatch(v[1])
            ):
                raise ManifestError(f"{NAME}: the entry of {k!r} is not [size, sha256]")
            entries[k] = (v[0], v[1])
        return cls(ident, array, entries)


def array_metadata(meta: dict[str, bytes]) -> dict[str, Any]:
    """The array's metadata from its metadata files, without its attributes."""
    key = "zarr.json" if "zarr.json" in meta else ".zarray"
    try:
        d = json.loads(meta[key])
    except KeyError, ValueError, RecursionError:
        raise ManifestError(f"{key} is not JSON") from None
    if not isinstance(d, dict):
        raise ManifestError(f"{key} is not a JSON object")
    d.pop("attributes", None)
    return d


def canonical(value: Any) -> str:
    return json.dumps(value, sort_keys=True, separators=(",", ":"))


def metadata_differences(found: dict[str, Any], manifest: dict[str, Any]) -> list[str]:
    """How the array's metadata differs from what the manifest recorded."""
    out = []
    for k in sorted(set(found) | set(manifest)):
        a, b = found.get(k), manifest.get(k)
        if canonical(a) != canonical(b):
            out.append(f"its {k} is {canonical(a)}, the manifest says {canonical(b)}")
    return out


def chunk_keys(z: Any) -> Iterator[str]:
    """Every key of a chunk file of the Zarr array `z` (a shard's, when sharded)."""
    grid = z.shards or z.chunks
    counts = [math.ceil(s / c) for s, c in zip(z.shape, grid, strict=True)]
    for coords in itertools.product(*map(range, counts)):
        yield z.metadata.encode_chunk_key(coords)


def count_keys(z: Any) -> int:
    grid = z.shards or z.chunks
    return math.prod(math.ceil(s / c) for s, c in zip(z.shape, grid, strict=True))


def limit(z: Any) -> int:
    """How many bytes the manifest of the array `z` may hold."""
    return count_keys(z) * PER_KEY + (1 << 20)


def problems(m: Manifest, z: Any, meta: dict[str, bytes], ident: Any) -> list[str]:
    """What keeps the manifest `m` from describing the array `z` whose metadata
    files are `meta` and whose attributes give the id `ident`."""
    out = []
    if m.id != ident:
        out.append(f"{NAME} is of the store {m.id}, not {ident}")
    meta_file = "zarr.json" if "zarr.json" in meta else ".zarray"
    out += [f"{meta_file}: {d}" for d in metadata_differences(array_metadata(meta), m.array)]
    if out:
        return out
    if count_keys(z) != len(m.keys):  # before listing what could be a great many keys
        return [f"{NAME} lists {len(m.keys)} chunk files, the array has {count_keys(z)}"]
    want = set(chunk_keys(z))
    listed = set(m.keys)
    if want != listed:
        extra, lacking = sorted(listed - want), sorted(want - listed)
        out.append(
            f"{NAME} does not list the array's chunks ("
            + ", ".join(
                [f"lacks {', '.join(lacking[:3])}"] * bool(lacking)
                + [f"lists {', '.join(extra[:3])} besides"] * bool(extra)
            )
            + ")"
        )
    return out
