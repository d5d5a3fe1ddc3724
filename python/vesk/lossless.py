"""``vesk.Lossless``: exact coding of uint8 and uint16 pictures and frame stacks.

Each frame is split into planes (YCoCg for RGB and RGBA, alpha and other
channels as they are), every sample is predicted from its coded neighbours
(the median edge predictor) or from the previous frame of the chunk, moved
by a global shift where the picture moved, and the residuals are sorted
into eight streams by the size of the residuals around them before zstd or
lzma compresses them. The prediction, the context classes and the byte
layout of the streams are documented in ``src/kernels/lossless.hpp``; the
kernels run in the package's extension ``vesk._native``.

Lossless chunks
===============

Magic b"VSKE"; w and h are the frame's width and height. Flags: bits 0-2
the channel count c (1 to 4), bit 3 set when the frames have a trailing
channel axis (..., h, w, c), bit 4 set when channels 0-2 are coded as
YCoCg (c is 3 or 4), bits 5-6 the compressor (1 zstd, 2 lzma). The JSON
block's dtype is "|u1", "<u2" or ">u2"; it adds

- ``sums``: the ``calculate_checksum`` of each frame's bytes;
- ``units``: the byte length of each compressed unit once inflated.

The payload's parts are the frame table, then the units. The frame table
holds one record of 35 + 33c bytes per frame (integers little-endian)::

    offset    size  field
    0         1     mode: 0 intra, 1 same, 2 change, 3 blend, 4 smooth
                    (lossless.hpp); the first frame is intra
    1         1     the number of shifts S of the reference, 0 to 4 (0 in
                    intra)
    2         1     L: the reference's map has blocks of 2^L x 2^L pixels
                    (1 to 16), or 0: no map
    3         16    dy of shifts 0 to 3, int32 (the unused ones 0)
    19        16    dx of shifts 0 to 3, int32 (the unused ones 0)
    35        c     each plane's class threshold shift, 0 to 24
    35 + c    32c   each plane's eight class counts, uint32; each plane's
                    counts add up to h * w

A frame's data is its map (when L is not 0: ceil(h / 2^L) * ceil(w / 2^L)
bytes, a shift's index or 255 for no reference, per block in raster order),
then its class streams, plane by plane, class by class, each of the length
its count gives (lossless.hpp). The frames' data laid end to end is the
units inflated and laid end to end; every unit ends where a map or a class
stream ends. A unit is one zstd frame (with its content checksum) or one xz
stream. Without the long window a unit never spans two frames; with it the
chunk is one unit, compressed with a window over the whole chunk.
"""

from __future__ import annotations

import lzma
from collections.abc import Iterator
from compression import zstd
from dataclasses import dataclass
from typing import Any, Final, Literal

import numpy as np
import numpy.typing as npt

import vesk_cpp
from vesk import chunk
from vesk.base import (
    FrameCodec,
    Order,
    base_meta,
    frames_of,
    parse_choice,
    parse_int,
    split_frames,
)
from vesk.chunk import Chunk, damaged

MAGIC: Final = b"VSKE"
CLASSES: Final = 8
MAX_CHANNELS: Final = 4
MAX_TSHIFT: Final = 24
MAX_SHIFTS: Final = 4
NO_SHIFT: Final = 255
BLOCK: Final = 4
"""The encoder's blocks of the reference map: 16 x 16 pixels."""
_CHANNEL_AXIS: Final = 0x08
_COLOUR: Final = 0x10
_COMPRESSORS: Final = {"zstd": 1, "lzma": 2}
_DEFAULT_LEVEL: Final = {"zstd": 1, "lzma": 6}
_MAX_LEVEL: Final = {"zstd": 19, "lzma": 9}
ZSTD_LEVELS: Final = (1, 22)
LZMA_LEVELS: Final = (0, 9)
INTRA, SAME, CHANGE, BLEND, SMOOTH = 0, 1, 2, 3, 4
# A class stream this long or longer is a unit of its own; shorter ones of a
# frame share units, where a frame of its own would cost more than it saves.
_OWN_UNIT: Final = 16 << 10
# The long window: the most a zstd window spans here (decoders accept it
# without being told), and lzma's dictionary at most.
_ZSTD_WINDOW_LOG_MAX: Final = 27
_LZMA_DICT_MAX: Final = 1 << 30

Compressor = Literal["zstd", "lzma"]
Level = int | Literal["max"]
U8 = npt.NDArray[np.uint8]


def _native() -> Any:
    from vesk import _native

    return _native


def record_dtype(c: int) -> np.dtype[Any]:
    """The frame table's record for frames of c planes."""
    return np.dtype(
        [
            ("mode", "u1"),
            ("shifts", "u1"),
            ("block", "u1"),
            ("dy", "<i4", (MAX_SHIFTS,)),
            ("dx", "<i4", (MAX_SHIFTS,)),
            ("tshift", "u1", (c,)),
            ("counts", "<u4", (c, CLASSES)),
        ]
    )


def map_shape(h: int, w: int, block: int) -> tuple[int, int]:
    """The blocks of 2^block pixels of an h x w frame, down and across."""
    return -(-h >> block), -(-w >> block)


def plane_bits(depth: int, colour: bool, p: int) -> int:
    """The bits of a residual of plane p (lossless.hpp)."""
    return 8 * depth + (1 if colour and p in (1, 2) else 0)


def stream_bytes(n: int, bits: int) -> int:
    """The bytes of a class stream of n samples of a plane of `bits` bits."""
    return n * (2 if bits >= 16 else 1) + ((n + 7) // 8 if bits & 1 else 0)


def _stream_sizes(counts: npt.NDArray[Any], depth: int, colour: bool) -> list[int]:
    """Each class stream's bytes, in (plane, class) order, for a (c, 8) count array."""
    return [
        stream_bytes(int(n), plane_bits(depth, colour, p))
        for p, row in enumerate(counts)
        for n in row
    ]


# --- the global shift ----------------------------------------------------------------------


class Spectra:
    """The phase correlation of a frame with the one before it.

    Each frame's first channel (the second of RGB), less its mean and under
    a Hann window, is taken to the frequency domain once; the previous
    frame's transform is kept for the next frame. (In float64: NumPy's
    float32 transforms of some lengths take several times as long.)"""

    def __init__(self, h: int, w: int) -> None:
        self.shape = (h, w)
        self.window = np.outer(np.hanning(h), np.hanning(w))
        self.before: npt.NDArray[np.complex128] | None = None
        self.now: npt.NDArray[np.complex128] | None = None

    def add(self, frame: npt.NDArray[Any]) -> None:
        g = frame[..., 1] if frame.shape[-1] >= 3 else frame[..., 0]
        s = np.subtract(g, g.mean(dtype=np.float64), dtype=np.float64)
        s *= self.window
        f = np.fft.rfft2(s)
        f /= np.abs(f) + 1e-9  # the phase alone
        self.before, self.now = self.now, f

    def shifts(self, peaks: int) -> list[tuple[int, int]]:
        """Up to `peaks` shifts (dy, dx), strongest first, that lay parts of
        the frame before over the last one added: there the last frame at
        (y, x) is about the one before at (y + dy, x + dx)."""
        if self.before is None or self.now is None:
            return []
        corr = np.fft.irfft2(self.before * np.conj(self.now), s=self.shape)
        hh, ww = corr.shape
        out: list[tuple[int, int]] = []
        for _ in range(peaks):
            iy, ix = np.unravel_index(int(np.argmax(corr)), corr.shape)
            if not corr[iy, ix] > 0:
                break
            out.append(
                (int(iy if iy <= hh // 2 else iy - hh), int(ix if ix <= ww // 2 else ix - ww))
            )
            # The peak's neighbourhood is spent.
            corr[np.ix_(np.arange(iy - 2, iy + 3) % hh, np.arange(ix - 2, ix + 3) % ww)] = -np.inf
        return out


# --- the codec ----------------------------------------------------------------------------


@dataclass(frozen=True)
class _Frames:
    """A chunk as n frames of (h, w, c) samples, native order."""

    data: npt.NDArray[Any]
    channel_axis: bool


@dataclass(frozen=True)
class _Choice:
    """A frame's mode and reference: its shifts and the map of blocks to them."""

    mode: int
    shifts: tuple[tuple[int, int], ...] = ()
    map: U8 | None = None

    @classmethod
    def of(
        cls, mode: int, cands: list[tuple[int, int]], pick: npt.NDArray[Any], none: int
    ) -> _Choice:
        """The choice of `mode` where block b takes candidate pick[b] (none: no reference)."""
        used = sorted(set(np.unique(pick).tolist()) - {none})
        if len(used) == 1 and none not in pick:
            return cls(mode, (cands[used[0]],))
        lut = np.full(len(cands) + 1, NO_SHIFT, np.uint8)
        lut[used] = np.arange(len(used), dtype=np.uint8)
        return cls(mode, tuple(cands[u] for u in used), np.ascontiguousarray(lut[pick]))


@dataclass(frozen=True)
class _Plan:
    n: int
    c: int
    depth: int
    colour: bool
    compressor: Compressor
    table: npt.NDArray[Any]
    sums: list[int]
    units: list[tuple[U8, int]]
    frame_pieces: list[list[int]]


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
    """

    codec_id = "vesk_lossless"
    magic = MAGIC
    fields = ("level", "compressor", "long_window", "channels_last")
    dtypes = "u1 u2"

    def __init__(
        self,
        level: Level | None = None,
        compressor: Compressor = "zstd",
        long_window: bool = False,
        channels_last: bool | None = None,
    ) -> None:
        self.compressor: Compressor = parse_choice(
            compressor, ("zstd", "lzma"), "vesk_lossless: compressor"
        )
        lo, hi = ZSTD_LEVELS if compressor == "zstd" else LZMA_LEVELS
        self.level: Level
        if level is None:
            self.level = _DEFAULT_LEVEL[compressor]
        elif level == "max":
            self.level = "max"
        else:
            try:
                self.level = parse_int(level, lo, hi, f"vesk_lossless: level for {compressor}")
            except ValueError:
                raise ValueError(
                    f"vesk_lossless: level for {compressor} must be an integer {lo} to {hi} "
                    f'or "max", not {level!r}'
                ) from None
        self.long_window = parse_choice(long_window, (False, True), "vesk_lossless: long_window")
        self.channels_last = parse_choice(
            channels_last, (None, True, False), "vesk_lossless: channels_last"
        )

    # --- encoding ---------------------------------------------------------------------

    def frames(self, a: npt.NDArray[Any]) -> _Frames:
        """The chunk as (n, h, w, c) frames of native byte order."""
        frames, with_c = split_frames(a, self.channels_last, self.codec_id, MAX_CHANNELS)
        h, w = frames.shape[1:3]
        if h >= 2**31 or w >= 2**31 or h * w >= 2**32:
            raise ValueError(f"vesk_lossless: frames of {h} x {w} pixels are too large")
        if not frames.dtype.isnative:
            frames = frames.astype(frames.dtype.newbyteorder("="))
        return _Frames(frames, with_c)

    def _zstd_options(self, window: int | None = None) -> dict[Any, int]:
        level = _MAX_LEVEL["zstd"] if self.level == "max" else self.level
        p = zstd.CompressionParameter
        # Residuals hold few repeats worth a match shorter than 7 bytes: the
        # literals' Huffman coding does the work.
        opts: dict[Any, int] = {p.compression_level: level, p.min_match: 7, p.checksum_flag: 1}
        if window is not None:
            opts[p.window_log] = max(10, min(_ZSTD_WINDOW_LOG_MAX, (window - 1).bit_length()))
            opts[p.enable_long_distance_matching] = 1
        return opts

    def _lzma_filters(self, window: int | None = None) -> list[dict[str, Any]]:
        preset = 9 | lzma.PRESET_EXTREME if self.level == "max" else int(self.level)
        f: dict[str, Any] = {"id": lzma.FILTER_LZMA2, "preset": preset}
        if window is not None:
            f["dict_size"] = max(4096, min(_LZMA_DICT_MAX, window))
        return [f]

    def _compress(self, pieces: list[Any], window: int | None = None) -> bytes:
        """One unit: the pieces compressed as one stream. In one call, so that
        the compressor knows the size and fits its tables to it (at the high
        levels a compressor sized for any input takes longer to set up than
        a small unit to compress)."""
        data = pieces[0] if len(pieces) == 1 else b"".join(pieces)
        if self.compressor == "zstd":
            return zstd.compress(data, options=self._zstd_options(window))
        return lzma.compress(data, lzma.FORMAT_XZ, filters=self._lzma_filters(window))

    def choose(self, frames: _Frames, i: int, colour: bool, spectra: Spectra | None) -> _Choice:
        """The mode and reference of frame i, by the estimated size of each
        candidate on every block of 16 x 16 pixels; spectra has had frames
        up to i added (None for frames too small for it)."""
        if i == 0:
            return _Choice(INTRA)
        native = _native()
        cur, prev = frames.data[i], frames.data[i - 1]
        h, w, c = cur.shape
        depth = cur.dtype.itemsize
        step = max(1, min(4, h // 8))

        def costs(cands: list[tuple[int, list[tuple[int, int]]]]) -> npt.NDArray[np.int64]:
            a: npt.NDArray[np.uint64] = native.lossless_block_costs(
                cur, prev, h, w, c, depth, colour, cands, BLOCK, step
            )
            return a.astype(np.int64)

        shifts = [(0, 0)]
        found = spectra.shifts(MAX_SHIFTS) if spectra else []
        shifts += [s for s in found if s not in shifts]
        shifts = [(dy, dx) for dy, dx in shifts if abs(dy) <= h and abs(dx) <= w][:MAX_SHIFTS]
        # Intra first (the change mode with no reference predicts as intra
        # does), then every shift in the change mode; the other modes try only
        # the shifts that some blocks took there.
        first = costs([(CHANGE, [])] + [(CHANGE, [s]) for s in shifts])
        intra, each = first[0], first[1:]
        best = _Choice(INTRA)
        best_total = int(intra.sum())
        if best_total == 0:
            return best
        choice = self._pick(CHANGE, shifts, np.concatenate([each, intra[None]]), len(shifts))
        if choice[1] < best_total:
            best, best_total = choice[0], choice[1]
        used = [s for i, s in enumerate(shifts) if choice[2] is None or i in choice[2]] or [(0, 0)]
        rest = costs([(m, [s]) for m in (SAME, BLEND, SMOOTH) for s in used])
        for k, mode in enumerate((SAME, BLEND, SMOOTH)):
            stack = rest[k * len(used) : (k + 1) * len(used)]
            choice = self._pick(mode, used, stack, None)
            if choice[1] < best_total:
                best, best_total = choice[0], choice[1]
        return best

    @staticmethod
    def _pick(
        mode: int, shifts: list[tuple[int, int]], stack: npt.NDArray[np.int64], none: int | None
    ) -> tuple[_Choice, int, set[int] | None]:
        """The best reference of each block among stacked candidate costs
        (the last one no reference when `none` is its index): the choice,
        its estimated cost and the candidates the blocks took."""
        # A block leaves the frame's best candidate only for a clear gain:
        # estimates of a few rows are noisy, and a map of random picks costs
        # more than it saves.
        main = int(np.argmin(stack.sum(axis=(1, 2))))
        pick = np.argmin(stack, axis=0)
        gain = stack[main] - np.take_along_axis(stack, pick[None], 0)[0]
        pick[gain * 32 < stack[main] + 32 * 16] = main
        total = int(np.take_along_axis(stack, pick[None], 0).sum())
        choice = _Choice.of(mode, shifts, pick, len(shifts) if none is None else none)
        return choice, total, set(np.unique(pick).tolist())

    def encode_array(self, a: npt.NDArray[Any], order: Order) -> bytes:
        native = _native()
        fr = self.frames(a)
        n, h, w, c = fr.data.shape
        depth = fr.data.dtype.itemsize
        colour = c >= 3
        table = np.zeros(n, record_dtype(c))
        sums: list[int] = []
        pieces: list[list[Any]] = []  # per frame, its class streams
        spectra = Spectra(h, w) if n > 1 and min(h, w) >= 16 else None
        for i in range(n):
            frame = fr.data[i]
            sums.append(vesk_cpp.calculate_checksum(frame.reshape(-1).view(np.uint8)))
            if spectra:
                spectra.add(frame)
            ch = self.choose(fr, i, colour, spectra)
            prev = fr.data[i - 1] if ch.mode != INTRA else None
            block = BLOCK if ch.map is not None else 0
            tshift, counts, raw = native.lossless_encode(
                frame, prev, h, w, c, depth, colour, ch.mode, list(ch.shifts), block, ch.map, None
            )
            rec = table[i]
            rec["mode"], rec["shifts"], rec["block"] = ch.mode, len(ch.shifts), block
            for j, (dy, dx) in enumerate(ch.shifts):
                rec["dy"][j], rec["dx"][j] = dy, dx
            rec["tshift"] = tshift
            rec["counts"] = np.asarray(counts, np.uint32).reshape(c, CLASSES)
            streams: list[Any] = [] if ch.map is None else [ch.map.reshape(-1)]
            at = 0
            for size in _stream_sizes(rec["counts"], depth, colour):
                streams.append(raw[at : at + size])
                at += size
            pieces.append(streams)
        units, raw_sizes = self._units(pieces)
        flags = (
            c
            | (_CHANNEL_AXIS if fr.channel_axis else 0)
            | (_COLOUR if colour else 0)
            | (_COMPRESSORS[self.compressor] << 5)
        )
        meta = base_meta(a, order) | {"sums": sums, "units": raw_sizes}
        return chunk.write(MAGIC, w, h, flags, meta, [table.tobytes(), *units])

    def _units(self, pieces: list[list[Any]]) -> tuple[list[bytes], list[int]]:
        """The compressed units of the frames' class streams, and their sizes once inflated."""
        if self.long_window:
            flat = [s for streams in pieces for s in streams if len(s)]
            total = sum(len(s) for s in flat)
            return [self._compress(flat, window=total)], [total]
        units: list[bytes] = []
        sizes: list[int] = []
        for streams in pieces:
            for group in self._groups(streams):
                size = sum(len(s) for s in group)
                if size:
                    units.append(self._compress(group))
                    sizes.append(size)
        return units, sizes

    def _groups(self, streams: list[Any]) -> Iterator[list[Any]]:
        """A frame's class streams in units: lzma, one unit; zstd, a unit for
        every long stream and one for each run of short ones between them."""
        if self.compressor == "lzma":
            yield streams
            return
        run: list[Any] = []
        for s in streams:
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

    def plan(self, k: Chunk) -> _Plan:
        c = k.flags & 0x07
        with_c = bool(k.flags & _CHANNEL_AXIS)
        colour = bool(k.flags & _COLOUR)
        comp = (k.flags >> 5) & 3
        frame = (k.h, k.w, c) if with_c else (k.h, k.w)
        depth = k.dtype.itemsize
        if (
            not 1 <= c <= MAX_CHANNELS
            or comp not in _COMPRESSORS.values()
            or colour != (c >= 3)
            or not 1 <= min(k.w, k.h)
            or k.h * k.w >= 2**32
            or k.dtype.kind != "u"
            or depth not in (1, 2)
            or len(k.shape) < len(frame)
            or k.shape[-len(frame) :] != frame
            or (not with_c and c != 1)
        ):
            raise damaged(
                f"header (w {k.w}, h {k.h}, flags {k.flags:#04x}) and JSON block "
                f"(dtype {k.dtype}, shape {list(k.shape)}) disagree"
            )
        compressor: Compressor = "zstd" if comp == _COMPRESSORS["zstd"] else "lzma"
        n = frames_of(k.shape, len(frame))
        sums = chunk.parse_counts(k.meta, "sums", n, 2**32)
        raw_units = k.meta.get("units")
        if not (isinstance(raw_units, list) and all(chunk.is_count(u) for u in raw_units)):
            raise damaged("its 'units' is not a list of counts")
        parts = k.parts(1 + len(raw_units))
        rec = record_dtype(c)
        if parts[0].size != n * rec.itemsize:
            raise damaged(
                f"its frame table holds {parts[0].size} bytes, not {n} records of {rec.itemsize}"
            )
        table = np.frombuffer(parts[0], rec)
        hw = k.h * k.w
        mode, shifts, block = table["mode"], table["shifts"], table["block"].astype(np.int64)
        unused = np.arange(MAX_SHIFTS) >= shifts[:, None]
        bad = (
            (mode > SMOOTH)
            | (shifts > MAX_SHIFTS)
            | ((mode == INTRA) & ((shifts != 0) | (block != 0)))
            | (block > 16)
            | (np.abs(table["dy"].astype(np.int64)) > k.h).any(axis=1)
            | (np.abs(table["dx"].astype(np.int64)) > k.w).any(axis=1)
            | (unused & ((table["dy"] != 0) | (table["dx"] != 0))).any(axis=1)
            | (table["tshift"] > MAX_TSHIFT).any(axis=1)
            | (table["counts"].astype(np.int64).sum(axis=2) != hw).any(axis=1)
        )
        bad[0] |= mode[0] != INTRA
        if bad.any():
            i = int(np.argmax(bad))
            raise damaged(f"the table record of frame {i} of {n} does not fit a frame")
        # The pieces of each frame's data (map, class streams) and where the units end.
        frame_pieces: list[list[int]] = []
        sizes = []
        for i in range(n):
            pieces = _stream_sizes(table["counts"][i], depth, colour)
            if block[i]:
                by, bx = map_shape(k.h, k.w, int(block[i]))
                pieces.insert(0, by * bx)
            frame_pieces.append(pieces)
            sizes.extend(pieces)
        total = sum(sizes)
        if sum(raw_units) != total:
            raise damaged(f"its units hold {sum(raw_units)} bytes, its frames' data {total}")
        ends = set(np.cumsum(sizes).tolist())
        at = 0
        for j, u in enumerate(raw_units):
            at += u
            if u == 0 or at not in ends:
                raise damaged(f"unit {j} does not end where a map or a class stream ends")
            k.need_inflation(u, parts[1 + j].size, compressor, f"unit {j}")
        units = list(zip(parts[1:], raw_units, strict=True))
        return _Plan(n, c, depth, colour, compressor, table, sums, units, frame_pieces)

    def decode_plan(self, k: Chunk, plan: Any) -> npt.NDArray[Any]:
        native = _native()
        p: _Plan = plan
        h, w, c = k.h, k.w, p.c
        out = np.empty((p.n, h, w, c), k.dtype.newbyteorder("="))
        units = iter(enumerate(p.units))
        data: bytes = b""
        at = 0  # the next unread byte of data
        for i in range(p.n):
            pieces: list[Any] = []
            for size in p.frame_pieces[i]:
                if size and at == len(data):
                    j, (u, raw) = next(units)
                    data = chunk.inflate(u, raw, p.compressor, f"unit {j} of {len(p.units)}")
                    at = 0
                pieces.append(memoryview(data)[at : at + size])
                at += size
            rec = p.table[i]
            mode, block, ns = int(rec["mode"]), int(rec["block"]), int(rec["shifts"])
            shifts = list(zip(rec["dy"][:ns].tolist(), rec["dx"][:ns].tolist(), strict=True))
            try:
                native.lossless_decode(
                    pieces[1:] if block else pieces,
                    rec["counts"].reshape(-1).tolist(),
                    out[i - 1] if mode != INTRA else None,
                    h,
                    w,
                    c,
                    p.depth,
                    p.colour,
                    mode,
                    shifts,
                    block,
                    pieces[0] if block else None,
                    rec["tshift"].tolist(),
                    out[i],
                )
            except ValueError as e:
                raise damaged(f"frame {i} of {p.n}: {e}") from None
            s = vesk_cpp.calculate_checksum(out[i].reshape(-1).view(np.uint8))
            if s != p.sums[i]:
                raise damaged(
                    f"frame {i} of {p.n} fails its checksum (stored {p.sums[i]}, computed {s})"
                )
        if not k.dtype.isnative:
            out = out.astype(k.dtype)
        return out.reshape(k.shape)
