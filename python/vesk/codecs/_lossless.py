"""``vesk.Lossless``: exact coding of uint8 and uint16 pictures and frame stacks.

Each frame is split into planes (YCoCg for RGB and RGBA, alpha and other
channels as they are), every sample is predicted from its coded neighbours
(the median edge predictor) or from the previous frame of the chunk, moved
by a global shift where the picture moved, and the residuals are sorted
into eight streams by the size of the residuals around them before zstd or
lzma compresses them. The kernels run in the package's extension
``vesk._native``; the encoder's choice of modes and shifts is in
``vesk.codecs._lossless_choice``.

Lossless chunks
===============

Magic b"VSKE"; w and h are the frame's width and height. Flags: bits 0-2
the channel count c (1 to 4), bit 3 set when the frames have a trailing
channel axis (..., h, w, c), bit 4 set when channels 0-2 are coded as
YCoCg (c is 3 or 4), bits 5-6 the compressor (its flag id). The JSON
block's dtype is "|u1", "<u2" or ">u2"; it adds

- ``sums``: the ``calculate_checksum`` of each frame's bytes;
- ``units``: the byte length of each compressed unit once inflated.

The payload's parts are the frame table, one record per frame, then the
units. The records, the pieces of each frame's data (its map and class
streams) and the rule that a unit ends where a piece ends belong to
``src/kernels/lossless.hpp``: the kernels write the records and pieces and
check them when reading (``lossless_plan``). The frames' data laid end to
end is the units inflated and laid end to end. A unit is one compressed
stream. Without the long window a unit never spans two frames; with it the
chunk is one unit, compressed with a window over the whole chunk.

Version 2 (``version=2``) codes each frame on its own with the rANS coder of
``src/kernels/lossless_v2.hpp`` (contexts from the row above; no reference
to the previous frame). Its chunks have the same header and JSON block
(without ``units``); the compressor bits hold the value the kernels own
(``_native.lossless_v2_chunk_coder``), and the payload's parts are each
frame's stream, then zero bytes that bring the payload up to the size the
kernels require of a chunk of its raw bytes (``lossless_v2_min_payload``),
so that a declared size is bounded by the bytes that hold it. A frame's
part is its stream, or, where smaller, its samples as they are
(``lossless_v2_stored_frame`` then the samples, little-endian) or one zstd
frame of them (``lossless_v2_zstd_frame`` then the frame, level 1): no
frame costs more than one byte beyond its raw bytes or its zstd level 1.
Every decoder reads both versions, whatever its configuration.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any, Final

import numpy as np
import numpy.typing as npt

import vesk_cpp
from vesk import _native
from vesk.codecs import _compressors, _container
from vesk.codecs._base import (
    FrameCodec,
    Order,
    _check_version,
    base_meta,
    disagreement,
    frames_in,
    parse_choice,
    split_frames,
)
from vesk.codecs._compressors import Level, Name
from vesk.codecs._container import Chunk, damaged
from vesk.codecs._lossless_choice import BLOCK, INTRA, Spectra, choose

MAGIC: Final = b"VSKE"
_CHANNEL_AXIS: Final = 0x08
_COLOUR: Final = 0x10
_COMPRESSOR_AT: Final = 5
_V2: Final = _native.lossless_v2_chunk_coder
_PROFILES: Final = _native.lossless_v2_profiles
_STORED: Final = _native.lossless_v2_stored_frame
_ZSTD: Final = _native.lossless_v2_zstd_frame
_ZSTD_1: Final = _compressors.Compressor("zstd", 1)
VERSIONS: Final = (1, 2)
"""The coding versions Lossless writes and reads."""
DEFAULT_VERSION: Final = 1
# A piece this long or longer is a unit of its own; shorter ones of a frame
# share units, where a frame of its own would cost more than it saves.
_OWN_UNIT: Final = 16 << 10

U8 = npt.NDArray[np.uint8]


@dataclass(frozen=True)
class _Plan:
    n: int
    c: int
    depth: int
    colour: bool
    compressor: Name
    table: U8
    sums: list[int]
    units: list[tuple[U8, int]]
    pieces: list[list[int]]


@dataclass(frozen=True)
class _PlanV2:
    n: int
    c: int
    depth: int
    colour: bool
    sums: list[int]
    streams: list[U8]


class Lossless(FrameCodec):
    """Lossless coding of uint8 and uint16 frames of 1 to 4 channels.

    A chunk of shape (..., h, w) or (..., h, w, c) holds one frame per entry
    of its leading axes, any h and w; ``channels_last`` tells which, as for
    ``vesk.Lossy``: True, False, or None for the trailing axis rule (a chunk
    of three or more axes whose last axis has 1 to 4 entries holds
    (h, w, c) frames). RGB and RGBA frames (3 or 4 channels) are coded as
    YCoCg, exactly (the chroma planes of 16-bit samples take 17 bits);
    grey, grey with alpha and the alpha channel as they are. Any leading
    layout of frames is coded in order: each frame after the first is
    predicted within itself, or from the one before it, as it is or moved
    by a global shift, whichever the encoder estimates to be smallest.

    ``compressor`` "zstd" (``level`` 1 to 22, default 1) or "lzma" (the
    preset 0 to 9, default 6); ``level="max"`` compresses hardest (zstd
    19, lzma 9 extreme) for the same decoder. ``long_window=True``
    compresses the whole chunk as one stream whose window reaches back over
    its frames: it pays on frames that repeat content of earlier frames
    beyond the one before them, and costs on noisy frames.

    ``version`` 2 codes every frame on its own with a rANS coder over
    contexts of the row above (smaller than version 1 on pictures, no
    prediction from the previous frame); it takes no compressor, no long
    window and no level but "max", which also tries a slower context model
    on each frame and keeps the smaller. Either version's chunks decode
    with any configuration.
    """

    codec_id = "vesk_lossless"
    magic = MAGIC
    max_channels = _native.lossless_max_channels
    fields = ("level", "compressor", "long_window", "channels_last", "version")
    dtypes = "u1 u2"

    def __init__(
        self,
        level: Level | None = None,
        compressor: Name = "zstd",
        long_window: bool = False,
        channels_last: bool | None = None,
        version: int = DEFAULT_VERSION,
    ) -> None:
        self.version = parse_choice(version, VERSIONS, "vesk_lossless: version")
        self.compressor = _compressors.parse_name(compressor, self.codec_id)
        self.level = _compressors.LOSSLESS.parse_level(level, self.compressor, self.codec_id)
        self.long_window = parse_choice(long_window, (False, True), "vesk_lossless: long_window")
        self.channels_last = parse_choice(
            channels_last, (None, True, False), "vesk_lossless: channels_last"
        )
        if self.version == 2 and (
            self.compressor != "zstd"
            or self.long_window
            or self.level not in (_compressors.LOSSLESS.levels["zstd"].default, "max")
        ):
            raise ValueError(
                "vesk_lossless: version 2 takes no compressor, long window or level but "
                f'"max" (given compressor={compressor!r}, level={level!r}, '
                f"long_window={long_window!r})"
            )

    # The configuration's "version" is the coding version: 1 (as every
    # configuration written before version 2 says) or 2.
    @classmethod
    def from_config(cls, config: dict[str, Any]) -> FrameCodec:
        config = dict(config)
        v = config.pop("version", 1)
        if type(v) is int and v > VERSIONS[-1]:
            raise ValueError(
                f"{cls.__name__}: the configuration has version {v}, newer than "
                f"version {VERSIONS[-1]} that this vesk reads: upgrade vesk"
            )
        return cls(**_check_version(cls, config), version=v)

    # --- encoding ---------------------------------------------------------------------

    def encode_array(self, a: npt.NDArray[Any], order: Order) -> bytes:
        frames, with_c = split_frames(a, self.channels_last, self.codec_id, self.max_channels)
        if not frames.dtype.isnative:
            frames = frames.astype(frames.dtype.newbyteorder("="))
        if self.version == 2:
            return self._encode_v2(a, order, frames, with_c)
        n, h, w, c = frames.shape
        records, pieces, sums = [], [], []
        spectra = Spectra(h, w) if n > 1 and min(h, w) >= 16 else None
        for i, frame in enumerate(frames):
            sums.append(vesk_cpp.calculate_checksum(frame.reshape(-1).view(np.uint8)))
            if spectra:
                spectra.add(frame)
            record, frame_pieces = self.encode_frame(frame, frames[i - 1] if i else None, spectra)
            records.append(record)
            pieces.append(frame_pieces)
        units, raw_sizes = self._units(pieces)
        flags = (
            c
            | (_CHANNEL_AXIS if with_c else 0)
            | (_COLOUR if c >= 3 else 0)
            | (_compressors.flag_id(self.compressor) << _COMPRESSOR_AT)
        )
        meta = base_meta(a, order) | {"sums": sums, "units": raw_sizes}
        chunk = _container.write(MAGIC, w, h, flags, meta, [b"".join(records), *units])
        if sum(map(len, units)) + sum(map(len, records)) > a.nbytes:
            # Coding cost more than the samples (noise): the frames as they
            # are, in a chunk of version 2's layout.
            stored = self._encode_v2(a, order, frames, with_c, stored=True)
            chunk = stored if len(stored) < len(chunk) else chunk
        return chunk

    def _encode_v2(
        self,
        a: npt.NDArray[Any],
        order: Order,
        frames: npt.NDArray[Any],
        with_c: bool,
        stored: bool = False,
    ) -> bytes:
        n, h, w, c = frames.shape
        colour = c >= 3
        streams: list[bytes] = []
        sums = []
        for frame in frames:
            sums.append(vesk_cpp.calculate_checksum(frame.reshape(-1).view(np.uint8)))
            raw = frame.astype(frame.dtype.newbyteorder("<"), copy=False).tobytes()
            if stored:
                streams.append(bytes([_STORED]) + raw)
                continue
            s = _native.lossless_v2_encode(
                frame, h, w, c, frame.itemsize, colour, _PROFILES["fast"]
            )
            if self.level == "max":
                t = _native.lossless_v2_encode(
                    frame, h, w, c, frame.itemsize, colour, _PROFILES["context"]
                )
                s = t if len(t) < len(s) else s
            for other in (bytes([_ZSTD]) + _ZSTD_1.compress(raw), bytes([_STORED]) + raw):
                s = other if len(other) < len(s) else s
            streams.append(s)
        pad = _native.lossless_v2_min_payload(a.nbytes) - sum(len(s) for s in streams)
        flags = (
            c
            | (_CHANNEL_AXIS if with_c else 0)
            | (_COLOUR if colour else 0)
            | (_V2 << _COMPRESSOR_AT)
        )
        meta = base_meta(a, order) | {"sums": sums}
        return _container.write(MAGIC, w, h, flags, meta, [*streams, bytes(max(0, pad))])

    def encode_frame(
        self, frame: npt.NDArray[Any], prev: npt.NDArray[Any] | None, spectra: Spectra | None
    ) -> tuple[bytes, list[U8]]:
        """A frame's record of the frame table and the pieces of its data,
        coded after prev (None: the first frame of the chunk)."""
        h, w, c = frame.shape
        colour = c >= 3
        ch = choose(frame, prev, colour, spectra)
        block = BLOCK if ch.map is not None else 0
        ref = prev if ch.mode != INTRA else None
        try:
            return _native.lossless_encode(
                frame, ref, h, w, c, frame.itemsize, colour, ch.mode, ch.shifts, block, ch.map, None
            )
        except ValueError as e:
            raise ValueError(f"{self.codec_id}: {e}") from None

    def _units(self, pieces: list[list[U8]]) -> tuple[list[bytes], list[int]]:
        """The compressed units of the frames' pieces, and their sizes once inflated."""
        compressor = _compressors.LOSSLESS.compressor(self.compressor, self.level)
        if self.long_window:
            flat = [s for frame in pieces for s in frame if len(s)]
            total = sum(len(s) for s in flat)
            return [compressor.compress(b"".join(flat), window=total)], [total]
        units: list[bytes] = []
        sizes: list[int] = []
        for frame in pieces:
            for group in self._groups(frame):
                size = sum(len(s) for s in group)
                if size:
                    # In one call, so that the compressor knows the size and
                    # fits its tables to it (at the high levels a compressor
                    # sized for any input takes longer to set up than a small
                    # unit to compress).
                    units.append(
                        compressor.compress(group[0] if len(group) == 1 else b"".join(group))
                    )
                    sizes.append(size)
        return units, sizes

    def _groups(self, pieces: list[U8]) -> Iterator[list[U8]]:
        """A frame's pieces in units: lzma, one unit; zstd, a unit for every
        long piece and one for each run of short ones between them."""
        if self.compressor == "lzma":
            yield pieces
            return
        run: list[U8] = []
        for s in pieces:
            if len(s) >= _OWN_UNIT:
                if run:
                    yield run
                    run = []
                yield [s]
            else:
                run.append(s)
        if run:
            yield run

    # --- decoding ---------------------------------------------------------------------

    def plan(self, k: Chunk) -> _Plan | _PlanV2:
        c = k.flags & 0x07
        colour = bool(k.flags & _COLOUR)
        v2 = k.flags >> _COMPRESSOR_AT == _V2
        compressor = _compressors.from_flag_id(k.flags >> _COMPRESSOR_AT)
        depth = k.dtype.itemsize
        if (
            (compressor is None and not v2)
            or colour != (c >= 3)
            or k.dtype.kind != "u"
            or depth not in (1, 2)
        ):
            raise disagreement(k)
        n = frames_in(k, c, bool(k.flags & _CHANNEL_AXIS))
        sums = _container.parse_counts(k.meta, "sums", n, 2**32)
        if v2:
            return self._plan_v2(k, n, c, depth, colour, sums)
        assert compressor is not None
        raw_units = k.meta.get("units")
        if not (isinstance(raw_units, list) and all(_container.is_count(u) for u in raw_units)):
            raise damaged("its 'units' is not a list of counts")
        parts = k.parts(1 + len(raw_units))
        try:
            pieces = _native.lossless_plan(parts[0], n, k.h, k.w, c, depth, colour, raw_units)
        except ValueError as e:
            raise damaged(str(e)) from None
        for j, (u, part) in enumerate(zip(raw_units, parts[1:], strict=True)):
            _compressors.need_inflation(u, part.size, compressor, f"unit {j}")
        units = list(zip(parts[1:], raw_units, strict=True))
        return _Plan(n, c, depth, colour, compressor, parts[0], sums, units, pieces)

    def _plan_v2(
        self, k: Chunk, n: int, c: int, depth: int, colour: bool, sums: list[int]
    ) -> _PlanV2:
        # Shape limits first (h * w < 2^32 and the like), then the payload
        # the declared size needs, before anything of that size exists.
        try:
            _native.lossless_v2_decoder_memory(k.h, k.w, c, depth, colour)
        except ValueError as e:
            raise damaged(str(e)) from None
        if k.payload.size < _native.lossless_v2_min_payload(k.nbytes):
            raise damaged(
                f"its payload of {k.payload.size} bytes is too small to hold {k.nbytes} "
                f"bytes in version 2"
            )
        parts = k.parts(n + 1)
        pad = parts[-1]
        need = _native.lossless_v2_min_payload(k.nbytes) - (k.payload.size - pad.size)
        if pad.size != max(0, need) or pad.any():
            raise damaged(f"its last part is not the {max(0, need)} zero bytes of padding")
        frame_bytes = k.h * k.w * c * depth
        for i, part in enumerate(parts[:-1]):
            if part.size and part[0] == _ZSTD:
                what = f"frame {i} of {n}"
                _compressors.need_inflation(frame_bytes, part.size - 1, "zstd", what)
        return _PlanV2(n, c, depth, colour, sums, parts[:-1])

    def decode_plan(self, k: Chunk, plan: Any) -> npt.NDArray[Any]:
        out = np.empty((plan.n, k.h, k.w, plan.c), k.dtype.newbyteorder("="))
        if isinstance(plan, _PlanV2):
            self._decode_v2(k, plan, out)
        else:
            self._decode_v1(k, plan, out)
        if not k.dtype.isnative:
            out = out.astype(k.dtype)
        return out.reshape(k.shape)

    def _decode_v2(self, k: Chunk, p: _PlanV2, out: npt.NDArray[Any]) -> None:
        for i, stream in enumerate(p.streams):
            if stream.size and stream[0] == _ZSTD:
                what = f"frame {i} of {p.n}"
                raw = _compressors.inflate(stream[1:], out[i].nbytes, "zstd", what)
                out[i] = np.frombuffer(raw, out.dtype.newbyteorder("<")).reshape(out[i].shape)
            else:
                try:
                    _native.lossless_v2_decode(stream, k.h, k.w, p.c, p.depth, p.colour, out[i])
                except ValueError as e:
                    raise damaged(f"frame {i} of {p.n}: {e}") from None
            self._check_sum(out[i], i, p.n, p.sums[i])

    @staticmethod
    def _check_sum(frame: npt.NDArray[Any], i: int, n: int, stored: int) -> None:
        s = vesk_cpp.calculate_checksum(frame.reshape(-1).view(np.uint8))
        if s != stored:
            raise damaged(f"frame {i} of {n} fails its checksum (stored {stored}, computed {s})")

    def _decode_v1(self, k: Chunk, p: _Plan, out: npt.NDArray[Any]) -> None:
        units = iter(enumerate(p.units))
        data: bytes = b""
        at = 0  # the next unread byte of data
        for i in range(p.n):
            pieces: list[memoryview] = []
            for size in p.pieces[i]:
                if size and at == len(data):
                    j, (u, raw) = next(units)
                    what = f"unit {j} of {len(p.units)}"
                    data = _compressors.inflate(u, raw, p.compressor, what)
                    at = 0
                pieces.append(memoryview(data)[at : at + size])
                at += size
            prev = out[i - 1] if i else None
            try:
                _native.lossless_decode(
                    p.table, i, pieces, prev, k.h, k.w, p.c, p.depth, p.colour, out[i]
                )
            except ValueError as e:
                raise damaged(f"frame {i} of {p.n}: {e}") from None
            self._check_sum(out[i], i, p.n, p.sums[i])
