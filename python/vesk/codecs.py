"""numcodecs codecs that store stacks of frames with the vesk_cpp kernels.

``Lossy`` runs each frame through the wavelet codec (``c_encode_lossy``);
``Delta`` is lossless for any dtype: the XOR of each frame with the one
before it, a checksum per frame, then zstd or lzma. Both take a chunk whose
axis 0 (after the leading axes are flattened, for ``Lossy``) runs over
frames, and both write self-describing chunks.

Chunk format
============

A chunk starts with a 17-byte header (integers little-endian), the one
``vesk_cpp.parse_header`` reads, then a JSON block, then the payload::

    offset  size   field
    0       4      magic: b"VSKL" (Lossy) or b"VSKD" (Delta)
    4       4      w, uint32: Lossy: frame width; Delta: bytes per frame
    8       4      h, uint32: Lossy: frame height; Delta: number of frames
    12      1      flags, see below
    13      4      m_len, uint32: length of the JSON block
    17      m_len  JSON block, UTF-8
    17+m_len       payload

Flags of a Lossy chunk: bits 0-3 the channel count (1 to 15), bit 4 set for
the "Extreme" preset, bit 5 set when the frames have a trailing channel
axis (..., h, w, c); bits 6-7 are zero. Flags of a Delta chunk: bits 0-3 the
compressor (1 zstd, 2 lzma); bits 4-7 are zero.

The JSON block holds ``format`` (1), ``dtype`` (NumPy's descr of the array's
dtype) and ``shape`` (the chunk's shape), and:

- Lossy: ``sizes``, the byte length of each frame's stream. The payload is
  the frames' streams, exactly as ``c_encode_lossy`` returned them, one after
  the other. Each stream was encoded from the frame's planes, channel first,
  edge-padded to multiples of 16, and decodes with ``c_decode_lossy`` for
  the unpadded w and h.
- Delta: ``sums``, the ``calculate_checksum`` of each frame's bytes. The
  payload is one zstd frame (with its content checksum) or one xz stream
  holding the frames in order, each frame but the first XORed with the
  frame before it.

A decoder refuses a chunk whose header, flags, JSON block or payload length
disagree, and a chunk of a newer format.
"""

from __future__ import annotations

import json
import lzma
import math
from compression import zstd
from typing import Any, Final, Literal, cast

import numpy as np
import numpy.typing as npt
from numcodecs.abc import Codec  # type: ignore[import-untyped]
from numcodecs.compat import (  # type: ignore[import-untyped]
    ensure_contiguous_ndarray,
    ensure_ndarray,
    ndarray_copy,
)
from numcodecs.registry import register_codec  # type: ignore[import-untyped]

import vesk_cpp

HEADER_SIZE: Final = 17
LOSSY_MAGIC: Final = b"VSKL"
DELTA_MAGIC: Final = b"VSKD"
FORMAT: Final = 1
"""The chunk format these codecs write and the newest they read."""
CONFIG_VERSION: Final = 1
"""The codec configuration version these codecs write and the newest they read."""

MAX_CHANNELS: Final = 15
_EXTREME: Final = 0x10
_CHANNEL_AXIS: Final = 0x20
_COMPRESSORS: Final = {"zstd": 1, "lzma": 2}
_DEFAULT_LEVEL: Final = {"zstd": 3, "lzma": 6}

Compressor = Literal["zstd", "lzma"]
Preset = Literal["normal", "Extreme"]
U8 = npt.NDArray[np.uint8]


# --- the container around both kinds of chunk ------------------------------------------


def write_chunk(
    magic: bytes, w: int, h: int, flags: int, meta: dict[str, Any], payload: list[bytes]
) -> bytes:
    """One chunk: header, JSON block, payload."""
    if not (0 <= w < 2**32 and 0 <= h < 2**32):
        raise ValueError(f"a frame of {w} x {h} does not fit the chunk header's 32-bit fields")
    block = json.dumps(meta, separators=(",", ":")).encode()
    head = (
        magic
        + w.to_bytes(4, "little")
        + h.to_bytes(4, "little")
        + bytes([flags])
        + len(block).to_bytes(4, "little")
    )
    return b"".join([head, block, *payload])


class Chunk:
    """A chunk's fields, read and checked against one another."""

    def __init__(self, buf: Any, magic: bytes, name: str) -> None:
        data = ensure_contiguous_ndarray(buf).view(np.uint8).reshape(-1)
        if data.size < HEADER_SIZE:
            raise ValueError(
                f"{name}: truncated chunk: {data.size} bytes, "
                f"shorter than the {HEADER_SIZE}-byte header"
            )
        if data[:4].tobytes() != magic:
            raise ValueError(
                f"{name}: not a {name} chunk (its first bytes are "
                f"{data[:4].tobytes()!r}, not {magic!r})"
            )
        self.w, self.h, self.flags, m_len = vesk_cpp.parse_header(data[:HEADER_SIZE])
        end = HEADER_SIZE + m_len
        if data.size < end:
            raise ValueError(
                f"{name}: truncated chunk: its JSON block of {m_len} bytes "
                f"runs past the end ({data.size} bytes)"
            )
        try:
            meta = json.loads(data[HEADER_SIZE:end].tobytes())
            fmt = meta["format"]
            dtype = _dtype_from_descr(meta["dtype"])
            shape = tuple(int(n) for n in meta["shape"])
        except (ValueError, TypeError, KeyError) as e:
            raise ValueError(f"{name}: damaged chunk: its JSON block does not read ({e})") from e
        if isinstance(fmt, int) and fmt > FORMAT:
            raise ValueError(
                f"{name}: the chunk has format {fmt}, newer than the "
                f"format {FORMAT} this version reads: upgrade vesk"
            )
        if fmt != FORMAT:
            raise ValueError(f"{name}: damaged chunk: it names format {fmt!r}")
        if not shape or min(shape) < 1 or dtype.itemsize == 0 or dtype.hasobject:
            raise ValueError(
                f"{name}: damaged chunk: {dtype} values of shape {shape} hold no frame"
            )
        self.name = name
        self.meta: dict[str, Any] = meta
        self.dtype: np.dtype[Any] = dtype
        self.shape: tuple[int, ...] = shape
        self.payload = data[end:]

    def damaged(self, what: str) -> ValueError:
        return ValueError(f"{self.name}: damaged chunk: {what}")

    def int_list(self, key: str, n: int) -> list[int]:
        v = self.meta.get(key)
        if (
            not isinstance(v, list)
            or len(v) != n
            or not all(isinstance(x, int) and x >= 0 for x in v)
        ):
            raise self.damaged(f"its {key!r} is not a list of {n} counts")
        return cast(list[int], v)


def _dtype_from_descr(d: Any) -> np.dtype[Any]:
    def tuples(x: Any) -> Any:
        return tuple(tuples(e) for e in x) if isinstance(x, list) else x

    if isinstance(d, list):
        d = [tuples(f) for f in d]
    return np.lib.format.descr_to_dtype(d)


def give(result: npt.NDArray[Any], out: Any, name: str) -> Any:
    """The decoded chunk, or `out` holding it: numcodecs' decode contract."""
    if out is None:
        return result
    dst = ensure_ndarray(out)
    if dst.nbytes != result.nbytes:
        raise ValueError(f"{name}: out holds {dst.nbytes} bytes, the chunk {result.nbytes}")
    return ndarray_copy(result, out)


def _check_version(cls: type, config: dict[str, Any]) -> dict[str, Any]:
    config = dict(config)
    config.pop("id", None)
    v = config.pop("version", CONFIG_VERSION)
    if isinstance(v, bool) or not isinstance(v, int) or v < 1:
        raise ValueError(f"{cls.__name__}: the configuration has no valid version ({v!r})")
    if v > CONFIG_VERSION:
        raise ValueError(
            f"{cls.__name__}: the configuration has version {v}, newer than "
            f"version {CONFIG_VERSION} that this vesk reads: upgrade vesk"
        )
    return config


def _frame_array(buf: Any, name: str) -> npt.NDArray[Any]:
    a = ensure_ndarray(buf)
    if a.dtype.hasobject:
        raise TypeError(f"{name}: object arrays hold no fixed bytes to encode")
    if a.ndim == 0 or a.size == 0:
        raise ValueError(f"{name}: nothing to encode: a chunk of shape {a.shape}")
    return np.ascontiguousarray(a)


# --- Lossy --------------------------------------------------------------------------------


def channel_axis(shape: tuple[int, ...], channels_last: bool | None) -> bool:
    """Whether frames of this chunk shape have a trailing channel axis.

    ``None`` means the trailing axis rule: a chunk of three or more axes whose
    last axis has 1 to 4 entries holds (..., h, w, c) frames; any other
    holds (..., h, w) frames.
    """
    if channels_last is None:
        return len(shape) >= 3 and 1 <= shape[-1] <= 4
    return channels_last


def pad16(frame: U8) -> npt.NDArray[np.float32]:
    """An (h, w, c) frame as float32 planes (c, H, W), edge-padded to multiples of 16."""
    h, w = frame.shape[:2]
    padded = np.pad(frame, ((0, -h % 16), (0, -w % 16), (0, 0)), mode="edge")
    return np.ascontiguousarray(padded.transpose(2, 0, 1), dtype=np.float32)


class Lossy(Codec):  # type: ignore[misc]  # numcodecs is untyped
    """Lossy wavelet coding of uint8 frames, one ``c_encode_lossy`` stream per frame.

    A chunk of shape (..., h, w) or (..., h, w, c) holds one frame per entry
    of its leading axes; any h and w (each frame is edge-padded to
    multiples of 16 for coding and cropped after). ``channels_last`` tells
    which: True, False, or None for the trailing axis rule of
    ``channel_axis``. ``quality`` is 0 (smallest) to 15 (best);
    ``preset`` "Extreme" compresses the layers harder, for the same pixels.
    """

    codec_id = "vesk_lossy"

    def __init__(
        self, quality: int = 5, preset: Preset = "normal", channels_last: bool | None = None
    ) -> None:
        if isinstance(quality, bool) or not isinstance(quality, int) or not 0 <= quality <= 15:
            raise ValueError(f"vesk_lossy: quality must be an integer 0 to 15, not {quality!r}")
        if preset not in ("normal", "Extreme"):
            raise ValueError(f"vesk_lossy: preset must be 'normal' or 'Extreme', not {preset!r}")
        if channels_last not in (None, True, False):
            raise ValueError(
                f"vesk_lossy: channels_last must be true, false or null, not {channels_last!r}"
            )
        self.quality = quality
        self.preset: Preset = preset
        self.channels_last = channels_last

    def get_config(self) -> dict[str, Any]:
        return {
            "id": self.codec_id,
            "version": CONFIG_VERSION,
            "quality": self.quality,
            "preset": self.preset,
            "channels_last": self.channels_last,
        }

    @classmethod
    def from_config(cls, config: dict[str, Any]) -> Lossy:
        return cls(**_check_version(cls, config))

    def frames(self, a: npt.NDArray[Any]) -> U8:
        """The chunk as (n, h, w, c) frames."""
        if a.dtype != np.uint8:
            raise TypeError(
                f"vesk_lossy encodes uint8 frames (its decoder gives 8-bit samples), not {a.dtype}"
            )
        if channel_axis(a.shape, self.channels_last):
            if a.ndim < 3:
                raise ValueError(f"vesk_lossy: a chunk of shape {a.shape} has no (h, w, c) frames")
            if a.shape[-1] > MAX_CHANNELS:
                raise ValueError(f"vesk_lossy: {a.shape[-1]} channels, more than {MAX_CHANNELS}")
            return a.reshape(-1, *a.shape[-3:])
        if a.ndim < 2:
            raise ValueError(f"vesk_lossy: a chunk of shape {a.shape} has no (h, w) frames")
        return a.reshape(-1, *a.shape[-2:], 1)

    def encode(self, buf: Any) -> bytes:
        a = _frame_array(buf, "vesk_lossy")
        frames = self.frames(a)
        _, h, w, c = frames.shape
        streams = [
            vesk_cpp.c_encode_lossy(pad16(f), c, self.quality, self.preset, {}) for f in frames
        ]
        flags = (
            c
            | (_EXTREME if self.preset == "Extreme" else 0)
            | (_CHANNEL_AXIS if channel_axis(a.shape, self.channels_last) else 0)
        )
        meta = {
            "format": FORMAT,
            "dtype": "|u1",
            "shape": list(a.shape),
            "sizes": [len(s) for s in streams],
        }
        return write_chunk(LOSSY_MAGIC, w, h, flags, meta, streams)

    def decode(self, buf: Any, out: Any = None) -> Any:
        k = Chunk(buf, LOSSY_MAGIC, "vesk_lossy")
        c = k.flags & 0x0F
        shape = k.shape
        with_c = bool(k.flags & _CHANNEL_AXIS)
        frame = (k.h, k.w, c) if with_c else (k.h, k.w)
        if (
            k.flags & 0xC0
            or c == 0
            or k.dtype != np.uint8
            or len(shape) < len(frame)
            or shape[-len(frame) :] != frame
        ):
            raise k.damaged(
                f"header (w {k.w}, h {k.h}, flags {k.flags:#04x}) and JSON block "
                f"(dtype {k.dtype}, shape {list(shape)}) disagree"
            )
        n = math.prod(shape[: -len(frame)])
        sizes = k.int_list("sizes", n)
        if sum(sizes) != k.payload.size:
            raise k.damaged(
                f"its frames' streams hold {sum(sizes)} bytes, the payload {k.payload.size}"
            )
        result = np.empty((n, k.h, k.w, c), np.uint8)
        at = 0
        for i, size in enumerate(sizes):
            stream = k.payload[at : at + size].tobytes()
            at += size
            try:
                result[i] = vesk_cpp.c_decode_lossy(stream, k.w, k.h, c, {})
            except (ValueError, IndexError, OverflowError, lzma.LZMAError, EOFError) as e:
                raise k.damaged(f"frame {i} of {n} does not decode ({e})") from e
        return give(result.reshape(shape), out, "vesk_lossy")


# --- Delta --------------------------------------------------------------------------------


def _zstd_options(level: int) -> dict[int, int]:
    return {
        zstd.CompressionParameter.compression_level: level,
        zstd.CompressionParameter.checksum_flag: 1,
    }


class Delta(Codec):  # type: ignore[misc]  # numcodecs is untyped
    """Lossless: each frame XORed with the one before it along axis 0, then compressed.

    Any dtype and shape (axis 0 runs over frames). ``compressor`` is "zstd"
    (``level`` -7 to 22, default 3) or "lzma" (``level`` is the preset,
    0 to 9, default 6). Decoding checks every frame's checksum and names the
    first frame that fails it.
    """

    codec_id = "vesk_delta"

    def __init__(self, level: int | None = None, compressor: Compressor = "zstd") -> None:
        if compressor not in _COMPRESSORS:
            raise ValueError(f"vesk_delta: compressor must be 'zstd' or 'lzma', not {compressor!r}")
        if level is None:
            level = _DEFAULT_LEVEL[compressor]
        lo, hi = (
            (zstd.CompressionParameter.compression_level.bounds()[0], 22)
            if compressor == "zstd"
            else (0, 9)
        )
        if isinstance(level, bool) or not isinstance(level, int) or not lo <= level <= hi:
            raise ValueError(
                f"vesk_delta: level must be an integer {lo} to {hi} for {compressor}, not {level!r}"
            )
        self.level = level
        self.compressor: Compressor = compressor

    def get_config(self) -> dict[str, Any]:
        return {
            "id": self.codec_id,
            "version": CONFIG_VERSION,
            "level": self.level,
            "compressor": self.compressor,
        }

    @classmethod
    def from_config(cls, config: dict[str, Any]) -> Delta:
        return cls(**_check_version(cls, config))

    def encode(self, buf: Any) -> bytes:
        a = _frame_array(buf, "vesk_delta")
        n = a.shape[0]
        frames = a.reshape(n, -1).view(np.uint8)
        sums = [vesk_cpp.calculate_checksum(f) for f in frames]
        d = frames.copy()
        for i in range(n - 1, 0, -1):  # from the back: frame i - 1 is still whole
            vesk_cpp.block_xor(d[i], d[i - 1])
        if self.compressor == "zstd":
            packed = zstd.compress(d, options=_zstd_options(self.level))
        else:
            packed = lzma.compress(d, preset=self.level)
        meta = {
            "format": FORMAT,
            "dtype": np.lib.format.dtype_to_descr(a.dtype),
            "shape": list(a.shape),
            "sums": sums,
        }
        return write_chunk(
            DELTA_MAGIC, frames.shape[1], n, _COMPRESSORS[self.compressor], meta, [packed]
        )

    def decode(self, buf: Any, out: Any = None) -> Any:
        k = Chunk(buf, DELTA_MAGIC, "vesk_delta")
        n, fb = k.shape[0], math.prod(k.shape[1:]) * k.dtype.itemsize
        if k.flags not in _COMPRESSORS.values() or (k.w, k.h) != (fb, n):
            raise k.damaged(
                f"header (w {k.w}, h {k.h}, flags {k.flags:#04x}) and JSON block "
                f"(dtype {k.dtype}, shape {list(k.shape)}) disagree"
            )
        sums = k.int_list("sums", n)
        try:
            if k.flags == _COMPRESSORS["zstd"]:
                raw = zstd.decompress(k.payload)
            else:
                raw = lzma.decompress(k.payload)
        except (zstd.ZstdError, lzma.LZMAError, EOFError) as e:
            raise k.damaged(
                f"its compressed frames do not decompress ({e}); no frame of it can be trusted"
            ) from e
        if len(raw) != n * fb:
            raise k.damaged(f"its frames decompress to {len(raw)} bytes, not {n} x {fb}")
        d = np.frombuffer(raw, np.uint8).copy().reshape(n, fb)  # writable, for block_xor
        for i in range(n):
            if i:
                vesk_cpp.block_xor(d[i], d[i - 1])
            s = vesk_cpp.calculate_checksum(d[i])
            if s != sums[i]:
                raise k.damaged(
                    f"frame {i} of {n} fails its checksum (stored {sums[i]}, computed {s})"
                )
        return give(d.view(k.dtype).reshape(k.shape), out, "vesk_delta")


# Importing vesk registers the codecs; an interpreter that never imports it finds them
# through the package's numcodecs.codecs entry points.
register_codec(Lossy)
register_codec(Delta)
