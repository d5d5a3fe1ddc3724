"""The vesk codecs: numcodecs codecs that store stacks of frames with the
vesk_cpp kernels, each writing the chunks of ``write_chunk``.

``Lossy`` runs each frame through the wavelet codec (``c_encode_lossy``);
``Delta`` is lossless for any dtype (the XOR of each frame with the one
before it, then zstd or lzma); ``Lossless`` codes uint8 and uint16 frames
exactly. ``CODECS`` lists every vesk codec, once: the numcodecs
registration, the Zarr 3 serializers (``vesk.zarr3``), the pack job's
``--codec`` choices and the shared tests follow it.

A new codec is a subclass of ``FrameCodec`` (see there) in a module of its
own, listed in ``CODECS``; what it needs to write and read chunks is here:
``write_chunk``, ``Chunk``, ``DamagedChunk`` and ``damaged``, the
configuration checks ``parse_int`` and ``parse_choice``, the frame split
``split_frames`` and ``base_meta``, and the compressors (``Compressor``,
``inflate``, ``need_inflation``).
"""

from __future__ import annotations

from typing import Final

from numcodecs.registry import register_codec  # type: ignore[import-untyped]

from vesk.codecs._base import (
    CONFIG_VERSION,
    FrameCodec,
    Order,
    base_meta,
    parse_choice,
    parse_int,
    split_frames,
)
from vesk.codecs._compressors import Compressor, inflate, need_inflation
from vesk.codecs._container import Chunk, DamagedChunk, damaged
from vesk.codecs._container import write as write_chunk
from vesk.codecs._delta import Delta
from vesk.codecs._lossless import Lossless
from vesk.codecs._lossy import Lossy

CODECS: Final[tuple[type[FrameCodec], ...]] = (Lossy, Delta, Lossless)
"""Every vesk codec, each listed once."""


def by_id(codec_id: str) -> type[FrameCodec]:
    """The codec of CODECS whose id is codec_id."""
    for c in CODECS:
        if c.codec_id == codec_id:
            return c
    raise ValueError(f"no vesk codec {codec_id!r}: expected one of {[c.codec_id for c in CODECS]}")


# Importing vesk registers the codecs; an interpreter that never imports it finds them
# through the package's numcodecs.codecs entry points.
for _c in CODECS:
    register_codec(_c)

__all__ = [
    "CODECS",
    "CONFIG_VERSION",
    "Chunk",
    "Compressor",
    "DamagedChunk",
    "Delta",
    "FrameCodec",
    "Lossless",
    "Lossy",
    "Order",
    "base_meta",
    "by_id",
    "damaged",
    "inflate",
    "need_inflation",
    "parse_choice",
    "parse_int",
    "split_frames",
    "write_chunk",
]
