"""The chunk container that every vesk codec writes, and its checked reader.

A chunk is its header (``HEADER``: the codec's magic, two size fields,
flags and the length of the JSON block, integers little-endian; the 17
bytes ``vesk_cpp.parse_header`` reads), the JSON block, in format 2 a
CRC-32 of the header and the block (4 bytes, little-endian), then the
payload: the parts, one after the other. Flag bit 7 (``CHECKED``) marks
format 2; bits 0-6 are the codec's.

The JSON block is an object with at least

- ``format``: 1 or 2 (the writers write 2);
- ``dtype``: NumPy's description of the decoded array's dtype, as
  ``np.lib.format.dtype_to_descr`` gives it (a titled field's name is
  [title, name]; a field named "" of plain void bytes is padding); an
  encoder refuses a dtype that its description does not give back;
- ``shape``: the decoded array's shape, a list of counts of 1 or more;
- ``order``: "F" when the decoded array is laid out in Fortran order in
  memory (an encoder given such an array keeps its layout); absent for C;
- ``sizes`` and (format 2) ``crc32``: the byte length and the CRC-32 of each
  part of the payload; the sizes add up to the payload's length.

and the codec's own keys. In format 2 no byte of a chunk goes unchecked:
the header and JSON block are covered by the CRC after the block, each part
by its CRC in the block, so a chunk damaged anywhere is refused before
anything is decompressed. Format 1 chunks carry no CRCs; their codecs check
what they can.

Reading is bounded. The JSON block is parsed only after its CRC matches (or,
in format 1, with every field checked for type and range); a codec compares
a chunk's declared size with what its compressed payload can hold at most
(``vesk.codecs._compressors.need_inflation``) before anything of that size
is allocated.
"""

from __future__ import annotations

import json
import math
import re
import zlib
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Final, Literal

import numpy as np
import numpy.typing as npt

import vesk_cpp

HEADER: Final[tuple[tuple[str, int, int, str], ...]] = (
    ("magic", 0, 4, "the codec's four bytes"),
    ("w", 4, 4, "uint32, the codec's first size field"),
    ("h", 8, 4, "uint32, the codec's second size field"),
    ("flags", 12, 1, "bits 0-6 the codec's, bit 7 set in format 2"),
    ("m_len", 13, 4, "uint32, the length of the JSON block"),
)
"""The chunk header's fields: name, offset, size in bytes, meaning."""
HEADER_SIZE: Final = sum(size for _, _, size, _ in HEADER)
MAGIC_SIZE: Final = HEADER[0][2]
CRC_SIZE: Final = 4
FORMAT: Final = 2
"""The chunk format the codecs write; they read it and format 1."""
CHECKED: Final = 0x80
"""Flag bit 7: the chunk is of format 2, with CRCs."""
MAX_DIMS: Final = 32
MAX_ITEMSIZE: Final = 1 << 20

U8 = npt.NDArray[np.uint8]


class DamagedChunk(ValueError):
    """A chunk that does not read: damaged, truncated, foreign or too new.

    Its message says which; the codec puts its name in front."""


def damaged(what: str) -> DamagedChunk:
    return DamagedChunk(f"damaged chunk: {what}")


def byte_view(buf: Any) -> U8:
    """The bytes of any bytes-like object or array, as a flat uint8 array.

    Arrays give their bytes in memory order (as numcodecs hands chunks
    around); a strided view is copied first.
    """
    if isinstance(buf, np.ndarray):
        a = buf if buf.flags.c_contiguous or buf.flags.f_contiguous else np.ascontiguousarray(buf)
        if a.dtype.hasobject:
            raise TypeError("an object array holds no chunk bytes")
        return a.reshape(-1, order="A").view(np.uint8)
    try:
        m = memoryview(buf)
    except TypeError:
        raise TypeError(
            f"a chunk must be bytes-like or an array, not {type(buf).__name__}"
        ) from None
    if not m.c_contiguous:
        return np.frombuffer(m.tobytes(), np.uint8)
    return np.frombuffer(m.cast("B") if m.ndim != 1 or m.format != "B" else m, np.uint8)


# --- writing ---------------------------------------------------------------------------


def write(
    magic: bytes, w: int, h: int, flags: int, meta: dict[str, Any], parts: Sequence[bytes]
) -> bytes:
    """A format 2 chunk: header, JSON block (with ``format``, ``sizes`` and
    ``crc32`` added), its CRC, then the parts."""
    if len(magic) != MAGIC_SIZE:
        raise ValueError(f"a magic of {len(magic)} bytes, not {MAGIC_SIZE}")
    if not (0 <= w < 2**32 and 0 <= h < 2**32):
        raise ValueError(f"a frame of {w} x {h} does not fit the chunk header's 32-bit fields")
    if not 0 <= flags < CHECKED:
        raise ValueError(f"flags {flags:#x} use the format bit")
    meta = {
        "format": FORMAT,
        **meta,
        "sizes": [len(p) for p in parts],
        "crc32": [zlib.crc32(p) for p in parts],
    }
    block = json.dumps(meta, separators=(",", ":"), allow_nan=False).encode()
    values = {"w": w, "h": h, "flags": flags | CHECKED, "m_len": len(block)}
    head = magic + b"".join(
        values[name].to_bytes(size, "little") for name, _, size, _ in HEADER[1:]
    )
    head += block
    return b"".join([head, zlib.crc32(head).to_bytes(CRC_SIZE, "little"), *parts])


# --- reading: one parse function per field -----------------------------------------------


def _no_constants(name: str) -> Any:
    raise ValueError(f"{name} is not a number here")


def parse_json(block: bytes) -> dict[str, Any]:
    try:
        meta = json.loads(block.decode("utf-8"), parse_constant=_no_constants)
    except (ValueError, RecursionError) as e:  # UnicodeDecodeError is a ValueError
        raise damaged(f"its JSON block does not read ({short(e)})") from None
    if not isinstance(meta, dict):
        raise damaged("its JSON block is not an object")
    return meta


def short(e: BaseException) -> str:
    """An exception's message, cut to 200 characters."""
    s = str(e) or type(e).__name__
    return s if len(s) <= 200 else s[:200] + "..."


def is_count(v: Any, limit: int = 2**63) -> bool:
    """A JSON integer 0 <= v < limit (not a bool, not a float)."""
    return type(v) is int and 0 <= v < limit


def parse_format(meta: dict[str, Any], flags: int) -> int:
    fmt = meta.get("format")
    if type(fmt) is int and fmt > FORMAT:
        raise DamagedChunk(
            f"the chunk has format {fmt}, newer than the format {FORMAT} this "
            f"version reads: upgrade vesk"
        )
    if fmt not in (1, 2) or type(fmt) is not int:
        raise damaged(f"its JSON block names format {fmt!r}")
    if (fmt == 2) != bool(flags & CHECKED):
        raise damaged(f"its flags ({flags:#04x}) and its format ({fmt}) disagree")
    return fmt


_SIMPLE_DESCR = re.compile(r"[<>|=][?bBhHiIlLqQefdgFDGuifcmMSUV]\d{0,7}(\[[a-zA-Z]{1,3}\])?")


def _field_name(f: Any) -> tuple[str | None, str] | None:
    """A field's title and name from its description's first entry: a name,
    or [title, name] for a field with a title; None for anything else."""
    if isinstance(f, str):
        return None, f
    if isinstance(f, list) and len(f) == 2 and all(isinstance(x, str) for x in f):
        return f[0], f[1]
    return None


def parse_dtype(d: Any, depth: int = 0) -> np.dtype[Any]:
    """A dtype from its description: a plain one ("<u2") or a structured one,
    a list of [name, description] or [name, description, shape] fields,
    as ``np.lib.format.descr_to_dtype`` reads it: a name may be [title,
    name], and a field named "" of plain void bytes is padding, no field."""

    def fail(why: str) -> DamagedChunk:
        return damaged(f"its dtype {short(ValueError(repr(d)))} {why}")

    if depth > 8:
        raise fail("nests too deep")
    if isinstance(d, str):
        if not _SIMPLE_DESCR.fullmatch(d):
            raise fail("is not a dtype description")
        try:
            dtype = np.dtype(d)
        except (TypeError, ValueError, SyntaxError) as e:
            raise fail(f"does not read ({short(e)})") from None
    elif isinstance(d, list) and 0 < len(d) <= 256:
        names: list[str] = []
        titles: list[str | None] = []
        formats: list[np.dtype[Any]] = []
        offsets: list[int] = []
        offset = 0
        for f in d:
            named = _field_name(f[0]) if isinstance(f, list) and len(f) in (2, 3) else None
            if named is None:
                raise fail("has a field that is not [name, description(, shape)]")
            sub = parse_dtype(f[1], depth + 1)
            if len(f) == 3:
                shape = f[2]
                if not (
                    isinstance(shape, list)
                    and len(shape) <= MAX_DIMS
                    and all(is_count(n, 2**31) for n in shape)
                ):
                    raise fail("has a field of a bad shape")
                try:
                    sub = np.dtype((sub, tuple(shape)))
                except (TypeError, ValueError) as e:
                    raise fail(f"does not read ({short(e)})") from None
            if not (named == (None, "") and sub.type is np.void and sub.names is None):
                titles.append(named[0])
                names.append(named[1])
                formats.append(sub)
                offsets.append(offset)
            offset += sub.itemsize
            if offset > MAX_ITEMSIZE:
                break  # refused below
        try:
            dtype = np.dtype(
                {
                    "names": names,
                    "formats": formats,
                    "titles": titles,
                    "offsets": offsets,
                    "itemsize": offset,
                }
            )
        except (TypeError, ValueError, SyntaxError) as e:
            raise fail(f"does not read ({short(e)})") from None
    else:
        raise fail("is not a dtype description")
    if dtype.hasobject or not 0 < dtype.itemsize <= MAX_ITEMSIZE:
        raise fail(f"holds {dtype.itemsize}-byte items that cannot be stored")
    return dtype


def _has_metadata(dtype: np.dtype[Any]) -> bool:
    if dtype.metadata:
        return True
    if dtype.subdtype is not None:
        return _has_metadata(dtype.subdtype[0])
    return any(_has_metadata(f[0]) for f in (dtype.fields or {}).values())


def describe_dtype(dtype: np.dtype[Any]) -> Any:
    """The JSON block's description of dtype, which ``parse_dtype`` reads as
    a dtype equal to it: its fields, their names, titles, offsets, byte
    orders and the padding between them. ValueError, saying why, for a
    dtype that no description gives back."""
    if _has_metadata(dtype):
        raise ValueError(f"the dtype {dtype} carries metadata, which a chunk does not keep")
    try:
        descr = np.lib.format.dtype_to_descr(dtype)
    except ValueError:
        raise ValueError(
            f"the dtype {dtype} has overlapping or out-of-order fields, which a chunk "
            "cannot describe"
        ) from None
    try:
        back = parse_dtype(json.loads(json.dumps(descr)))
    except DamagedChunk:
        back = None
    if back is None or back != dtype:
        raise ValueError(f"the dtype {dtype} does not read back from its description {descr}")
    return descr


def parse_shape(s: Any) -> tuple[int, ...]:
    if not (
        isinstance(s, list)
        and 0 < len(s) <= MAX_DIMS
        and all(is_count(n, 2**63) and n > 0 for n in s)
    ):
        raise damaged(f"its shape {short(ValueError(repr(s)))} is not a list of counts")
    if math.prod(s) >= 2**62:
        raise damaged(f"its shape {s} holds too many values")
    return tuple(s)


def parse_order(o: Any) -> Literal["C", "F"]:
    if o == "C" or o is None:
        return "C"
    if o == "F":
        return "F"
    raise damaged(f"its order {o!r} is not 'C' or 'F'")


def parse_counts(meta: dict[str, Any], key: str, n: int, limit: int = 2**63) -> list[int]:
    """The list `key` of n counts below `limit`."""
    v = meta.get(key)
    if not (isinstance(v, list) and len(v) == n and all(is_count(x, limit) for x in v)):
        raise damaged(f"its {key!r} is not a list of {n} counts")
    return v


@dataclass(frozen=True)
class Chunk:
    """A chunk's fields, read and checked against one another.

    ``flags`` is without the format bit. ``payload`` is a view of the chunk's
    own bytes.
    """

    w: int
    h: int
    flags: int
    format: int
    meta: dict[str, Any]
    dtype: np.dtype[Any]
    shape: tuple[int, ...]
    order: Literal["C", "F"]
    payload: U8

    @property
    def nbytes(self) -> int:
        return math.prod(self.shape) * self.dtype.itemsize

    def parts(self, n: int) -> list[U8]:
        """The payload's n parts: in format 2 each checked against its CRC;
        in format 1 by the ``sizes`` list alone (n parts) or, with n == 1
        and no list, the whole payload."""
        if self.format == 1 and n == 1 and "sizes" not in self.meta:
            return [self.payload]
        sizes = parse_counts(self.meta, "sizes", n)
        if sum(sizes) != self.payload.size:
            raise damaged(f"its parts hold {sum(sizes)} bytes, the payload {self.payload.size}")
        crcs = parse_counts(self.meta, "crc32", n, 2**32) if self.format == 2 else None
        out, at = [], 0
        for i, size in enumerate(sizes):
            part = self.payload[at : at + size]
            at += size
            if crcs is not None and zlib.crc32(part) != crcs[i]:
                raise damaged(
                    f"part {i} of {n} fails its CRC (stored {crcs[i]:#010x}, "
                    f"computed {zlib.crc32(part):#010x})"
                )
            out.append(part)
        return out


def read(buf: Any, magic: bytes, name: str) -> Chunk:
    """The chunk in `buf` of the codec `name`, its header, JSON block and CRCs
    checked; raises DamagedChunk (without the codec's name) when it does not
    read."""
    data = byte_view(buf)
    if data.size < HEADER_SIZE:
        raise DamagedChunk(
            f"truncated chunk: {data.size} bytes, shorter than the {HEADER_SIZE}-byte header"
        )
    first = data[:MAGIC_SIZE].tobytes()
    if first != magic:
        raise DamagedChunk(f"not a {name} chunk (its first bytes are {first!r}, not {magic!r})")
    w, h, flags, m_len = vesk_cpp.parse_header(data[:HEADER_SIZE])
    end = HEADER_SIZE + m_len
    crc_end = end + (CRC_SIZE if flags & CHECKED else 0)
    if data.size < crc_end:
        raise DamagedChunk(
            f"truncated chunk: its JSON block of {m_len} bytes runs past the end "
            f"({data.size} bytes)"
        )
    if flags & CHECKED:
        stored = int.from_bytes(data[end:crc_end].tobytes(), "little")
        if zlib.crc32(data[:end]) != stored:
            raise damaged("its header or JSON block fails its CRC")
    meta = parse_json(data[HEADER_SIZE:end].tobytes())
    fmt = parse_format(meta, flags)
    return Chunk(
        w=w,
        h=h,
        flags=flags & ~CHECKED,
        format=fmt,
        meta=meta,
        dtype=parse_dtype(meta.get("dtype")),
        shape=parse_shape(meta.get("shape")),
        order=parse_order(meta.get("order")),
        payload=data[crc_end:],
    )
