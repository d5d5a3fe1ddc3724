"""The compressors behind the vesk codecs: their names and their ids in a
chunk's flags, each codec's range of levels and its default, the options
each runs with, and the bounded inflation every decoder uses.

A stream is one zstd frame (with its content checksum) or one xz stream.
An xz decoder reserves the dictionary its stream's header asks for before
it reads a byte of data, so each runs under a memory limit: what an
encoder of the package uses for a stream of that size (see ``_lzma_memlimit``).
"""

from __future__ import annotations

import lzma
from compression import zstd
from dataclasses import dataclass
from typing import Any, Final, Literal

from vesk.codecs._base import parse_choice
from vesk.codecs._container import damaged, short

Name = Literal["zstd", "lzma"]
Level = int | Literal["max"]

NAMES: Final[tuple[Name, ...]] = ("zstd", "lzma")
_IDS: Final[dict[Name, int]] = {"zstd": 1, "lzma": 2}
"""A compressor's id where a chunk's flags name it."""


# A window over a whole chunk: the most a zstd window spans here (decoders
# accept it without being told), and lzma's dictionary at most.
_ZSTD_WINDOW_LOG_MAX: Final = 27
_LZMA_DICT_MAX: Final = 1 << 30
# The largest dictionary of xz's presets (preset 9; 6 uses 8 MiB), and what
# an xz decoder holds beside its dictionary (about 60 KiB), with room to spare.
_LZMA_PRESET_DICT_MAX: Final = 64 << 20
_LZMA_DECODER_STATE: Final = 1 << 20

# The most bytes a compressed stream can inflate to per byte of it, from the
# formats themselves: a zstd block holds at most 128 KiB and costs at least 4
# bytes (3 of header, 1 of RLE data); an LZMA2 chunk holds at most 2 MiB and
# costs at least 5 (control byte and two sizes).
_MAX_RATIO: Final[dict[Name, int]] = {"zstd": (128 << 10) // 4, "lzma": -(-(2 << 20) // 5)}


@dataclass(frozen=True)
class Levels:
    """The levels a codec takes of one compressor: lo to hi, its default,
    and what "max" means (None: no "max")."""

    lo: int
    hi: int
    default: int
    max: int | None = None


@dataclass(frozen=True)
class Compressor:
    """A compressor at a level (for lzma, the preset; extreme adds its
    extreme flag), with zstd's shortest match where it is set."""

    name: Name
    level: int
    extreme: bool = False
    min_match: int | None = None

    def compress(self, data: Any, window: int | None = None) -> bytes:
        """One stream of data (bytes-like). A window of that many bytes
        reaches back over all of it (a chunk's long window)."""
        if self.name == "zstd":
            return zstd.compress(data, options=self._zstd_options(window))
        return lzma.compress(data, lzma.FORMAT_XZ, filters=self._lzma_filters(window))

    def _zstd_options(self, window: int | None) -> dict[Any, int]:
        p = zstd.CompressionParameter
        opts: dict[Any, int] = {p.compression_level: self.level, p.checksum_flag: 1}
        if self.min_match is not None:
            opts[p.min_match] = self.min_match
        if window is not None:
            opts[p.window_log] = max(10, min(_ZSTD_WINDOW_LOG_MAX, (window - 1).bit_length()))
            opts[p.enable_long_distance_matching] = 1
        return opts

    def _lzma_filters(self, window: int | None) -> list[dict[str, Any]]:
        preset = self.level | (lzma.PRESET_EXTREME if self.extreme else 0)
        f: dict[str, Any] = {"id": lzma.FILTER_LZMA2, "preset": preset}
        if window is not None:
            f["dict_size"] = max(4096, min(_LZMA_DICT_MAX, window))
        return [f]


@dataclass(frozen=True)
class Settings:
    """How a codec uses the compressors: the levels it takes of each, and
    zstd's shortest match (None: zstd's own)."""

    levels: dict[Name, Levels]
    min_match: int | None = None

    def parse_level(self, v: Any, name: Name, codec_id: str) -> Level:
        """The level v of compressor `name`: its default for None, "max"
        where the codec has one; `codec_id` begins the refusal."""
        levels = self.levels[name]
        if v is None:
            return levels.default
        if v == "max" and levels.max is not None:
            return "max"
        if type(v) is not int or not levels.lo <= v <= levels.hi:
            also = ' or "max"' if levels.max is not None else ""
            raise ValueError(
                f"{codec_id}: level for {name} must be an integer {levels.lo} to {levels.hi}"
                f"{also}, not {v!r}"
            )
        return v

    def compressor(self, name: Name, level: Level) -> Compressor:
        """The compressor at a level that parse_level gave."""
        top = self.levels[name].max
        if level == "max":
            assert top is not None
            return Compressor(name, top, name == "lzma", self.min_match)
        return Compressor(name, level, False, self.min_match)


DELTA: Final = Settings({"zstd": Levels(-7, 22, 3), "lzma": Levels(0, 9, 6)})
# Residuals hold few repeats worth a match shorter than 7 bytes: the
# literals' Huffman coding does the work.
LOSSLESS: Final = Settings(
    {"zstd": Levels(1, 22, 1, max=19), "lzma": Levels(0, 9, 6, max=9)}, min_match=7
)


def parse_name(v: Any, codec_id: str) -> Name:
    """v when it names a compressor."""
    name: Name = parse_choice(v, NAMES, f"{codec_id}: compressor")
    return name


def flag_id(name: Name) -> int:
    """The compressor's id in a chunk's flags."""
    return _IDS[name]


def from_flag_id(v: int) -> Name | None:
    """The compressor a chunk's flags name, or None."""
    return next((n for n, i in _IDS.items() if i == v), None)


def need_inflation(raw: int, compressed: int, name: Name, what: str) -> None:
    """Refuses a chunk whose `raw` bytes cannot come from `compressed` bytes
    of one stream: nothing is allocated for more than a stream can hold."""
    if raw > compressed * _MAX_RATIO[name] + 64:
        raise damaged(
            f"{what} declares {raw} bytes, more than its {compressed} compressed "
            f"bytes of {name} can hold"
        )


def _lzma_memlimit(size: int) -> int:
    """The most memory an xz decoder of a stream of `size` bytes may take.

    The package's encoders use a preset's dictionary (64 MiB at most) or,
    with the long window, one as long as the stream (1 GiB at most); an xz
    header holds a dictionary size as 2^n or 3 * 2^(n-1) bytes, rounded up.
    A header asking for more comes from no encoder of the package."""
    need = min(_LZMA_DICT_MAX, max(size, _LZMA_PRESET_DICT_MAX))
    n = (need - 1).bit_length()  # 2^n >= need > 2^(n-1)
    held = 3 << (n - 2) if 3 << (n - 2) >= need else 1 << n
    return held + _LZMA_DECODER_STATE


def inflate(data: Any, size: int, name: Name, what: str) -> bytes:
    """Exactly `size` bytes from one stream, never more.

    Refuses data that holds fewer or more bytes, anything after the stream,
    an xz stream that asks for more memory than `size` bytes need, and
    damaged data, with DamagedChunk naming `what`.
    """
    d: lzma.LZMADecompressor | zstd.ZstdDecompressor
    limit = _lzma_memlimit(size)
    if name == "lzma":
        d = lzma.LZMADecompressor(lzma.FORMAT_XZ, memlimit=limit)
    else:
        d = zstd.ZstdDecompressor()
    try:
        out = d.decompress(data, max_length=size)
        if not d.eof and len(out) == size and d.decompress(b"", max_length=1):
            raise damaged(f"{what} inflates to more than its {size} bytes")
    except (lzma.LZMAError, zstd.ZstdError, EOFError) as e:
        if isinstance(e, lzma.LZMAError) and "memory usage limit" in str(e).lower():
            raise damaged(
                f"the xz header of {what} asks for more decoder memory than {size} "
                f"bytes need (at most {limit >> 20} MiB)"
            ) from None
        raise damaged(f"{what} does not decompress ({short(e)})") from None
    if not d.eof:
        raise damaged(f"{what} ends early: {len(out)} of {size} bytes")
    if len(out) != size:
        raise damaged(f"{what} inflates to {len(out)} bytes, not {size}")
    if d.unused_data:
        raise damaged(f"{what} has {len(d.unused_data)} stray bytes after it")
    return out
