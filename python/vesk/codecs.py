"""numcodecs codecs that store stacks of frames with the vesk_cpp kernels.

``Lossy`` runs each frame through the wavelet codec (``c_encode_lossy``);
``Delta`` is lossless for any dtype: the XOR of each frame with the one
before it, a checksum per frame, then zstd or lzma. Both take a chunk whose
axis 0 (after the leading axes are flattened, for ``Lossy``) runs over
frames, and both write the chunks of ``vesk.chunk``. ``CODECS`` lists every
vesk codec; the Zarr 3 serializers, the pack job and the tests follow it.

Lossy chunks
============

Magic b"VSKL"; w and h are the frame's width and height. Flags: bits 0-3
the channel count (1 to 15), bit 4 set for the "Extreme" preset, bit 5 set
when the frames have a trailing channel axis (..., h, w, c), bit 6 set when
the frames were coded as YCoCg planes (format 2 only, 3 or 4 channels; see
``Lossy``). The
JSON block's dtype is "|u1". The parts are the frames' streams, one per
frame, exactly as ``c_encode_lossy`` returned them. Each stream was encoded
from the frame's planes, channel first, edge-padded to multiples of 16, and
decodes with ``c_decode_lossy`` for the unpadded w and h.

Delta chunks
============

Magic b"VSKD"; w is the number of bytes per frame, h the number of frames
(axis 0). Flags: bits 0-3 the compressor (1 zstd, 2 lzma). The JSON block
adds ``sums``, the ``calculate_checksum`` of each frame's bytes. The one
part is one zstd frame (with its content checksum) or one xz stream holding
the frames in order, each frame but the first XORed with the frame before
it.
"""

from __future__ import annotations

import lzma
import struct
from compression import zstd
from dataclasses import dataclass
from typing import Any, Final, Literal

import numpy as np
import numpy.typing as npt
from numcodecs.registry import register_codec  # type: ignore[import-untyped]

import vesk_cpp
from vesk import chunk
from vesk.base import (
    FrameCodec,
    Order,
    base_meta,
    channel_axis,
    frames_of,
    parse_choice,
    parse_int,
    split_frames,
)
from vesk.chunk import Chunk, DamagedChunk, damaged
from vesk.lossless import Lossless

HEADER_SIZE: Final = chunk.HEADER_SIZE
LOSSY_MAGIC: Final = b"VSKL"
DELTA_MAGIC: Final = b"VSKD"

MAX_CHANNELS: Final = 15
MAX_SIDE: Final = 2**31 - 16
_EXTREME: Final = 0x10
_CHANNEL_AXIS: Final = 0x20
_YCOCG: Final = 0x40
_COMPRESSORS: Final = {"zstd": 1, "lzma": 2}
_DEFAULT_LEVEL: Final = {"zstd": 3, "lzma": 6}
ZSTD_LEVELS: Final = (-7, 22)
LZMA_LEVELS: Final = (0, 9)

Compressor = Literal["zstd", "lzma"]
Preset = Literal["normal", "Extreme"]
Colour = Literal["rgb", "ycocg"]
U8 = npt.NDArray[np.uint8]


def _native() -> Any:
    from vesk import _native

    return _native


# --- Lossy --------------------------------------------------------------------------------


def pad16(frame: npt.NDArray[Any]) -> npt.NDArray[np.float32]:
    """An (h, w, c) frame as float32 planes (c, H, W), edge-padded to multiples of 16."""
    h, w = frame.shape[:2]
    padded = np.pad(frame, ((0, -h % 16), (0, -w % 16), (0, 0)), mode="edge")
    return np.ascontiguousarray(padded.transpose(2, 0, 1), dtype=np.float32)


def to_ycocg_planes(frame: U8) -> npt.NDArray[np.float32]:
    """An (h, w, 3 or 4) RGB(A) frame as the planes the YCoCg mode codes.

    ``ycocg_forward`` turns RGB into Y (0 to 255) and Co, Cg (-255 to 255);
    the planes are Y and (Co + 255) / 2, (Cg + 255) / 2, so that all lie in 0
    to 255, and alpha as it is."""
    ycc = frame[..., :3].astype(np.int32)
    vesk_cpp.ycocg_forward(ycc)
    planes = np.empty(frame.shape, np.float32)
    planes[..., 0] = ycc[..., 0]
    planes[..., 1:3] = (ycc[..., 1:3] + 255) * np.float32(0.5)
    planes[..., 3:] = frame[..., 3:]
    return planes


def from_ycocg_planes(decoded: U8) -> U8:
    """RGB(A) from the decoded planes of the YCoCg mode, in place of them."""
    ycc = decoded[..., :3].astype(np.float32)
    ycc[..., 1:3] *= 2
    ycc[..., 1:3] -= 255
    vesk_cpp.ycocg_inverse(ycc)  # exact for whole numbers
    np.clip(ycc, 0, 255, out=ycc)
    decoded[..., :3] = ycc
    return decoded


def layer_bytes(k: int, h: int, w: int, c: int) -> int:
    """The bytes that layer k (0, 1, 2) of an h x w frame of c channels inflates to."""
    s2 = 16 * ((h + 15) // 16) * ((w + 15) // 16)
    return 2 * c * (s2 if k == 0 else 3 * s2 if k == 1 else 12 * s2)


def stream_layers(stream: U8) -> tuple[int, list[U8]]:
    """The quality and the three compressed layers of one frame's stream."""
    if stream.size < 1:
        raise damaged("a frame's stream is empty")
    quality, at, layers = int(stream[0]) >> 4, 1, []
    for k in range(3):
        if at + 4 > stream.size:
            raise damaged(f"a frame's stream ends inside the length of layer {k}")
        (n,) = struct.unpack_from("<I", stream, at)
        if at + 4 + n > stream.size:
            raise damaged(f"layer {k} of a frame's stream runs past its end")
        layers.append(stream[at + 4 : at + 4 + n])
        at += 4 + n
    if at != stream.size:
        raise damaged(f"a frame's stream has {stream.size - at} stray bytes after its layers")
    return quality, layers


@dataclass(frozen=True)
class _LossyPlan:
    n: int
    c: int
    ycocg: bool
    streams: list[tuple[int, list[U8]]]


class Lossy(FrameCodec):
    """Lossy wavelet coding of uint8 frames, one ``c_encode_lossy`` stream per frame.

    A chunk of shape (..., h, w) or (..., h, w, c) holds one frame per entry
    of its leading axes; any h and w (each frame is edge-padded to
    multiples of 16 for coding and cropped after). ``channels_last`` tells
    which: True, False, or None for the trailing axis rule of
    ``channel_axis``. ``quality`` is 0 (smallest) to 15 (best);
    ``preset`` "Extreme" compresses the layers harder, for the same pixels.
    ``colour`` "ycocg" codes frames of 3 or 4 channels (RGB, RGBA) as YCoCg
    planes (``ycocg_forward``, chroma halved, alpha as it is), which needs
    about a third fewer bits for the same RGB error on photographs; "rgb"
    (the default) codes the channels as they are. Frames of 1 or 2 channels
    are coded as they are either way.
    """

    codec_id = "vesk_lossy"
    magic = LOSSY_MAGIC
    fields = ("quality", "preset", "channels_last", "colour")
    dtypes = "u1"
    exact = False

    def __init__(
        self,
        quality: int = 5,
        preset: Preset = "normal",
        channels_last: bool | None = None,
        colour: Colour = "rgb",
    ) -> None:
        self.quality = parse_int(quality, 0, 15, "vesk_lossy: quality")
        self.preset: Preset = parse_choice(preset, ("normal", "Extreme"), "vesk_lossy: preset")
        self.channels_last = parse_choice(
            channels_last, (None, True, False), "vesk_lossy: channels_last"
        )
        self.colour: Colour = parse_choice(colour, ("rgb", "ycocg"), "vesk_lossy: colour")

    def get_config(self) -> dict[str, Any]:
        config = super().get_config()
        if self.colour == "rgb":  # as configurations were before the colour mode
            del config["colour"]
        return config

    @classmethod
    def check_dtype(cls, dtype: np.dtype[Any]) -> None:
        if dtype != np.uint8:
            raise TypeError(
                f"vesk_lossy encodes uint8 frames (its decoder gives 8-bit samples), not {dtype}"
            )

    def frames(self, a: npt.NDArray[Any]) -> U8:
        """The chunk as (n, h, w, c) frames."""
        frames, _ = split_frames(a, self.channels_last, self.codec_id, MAX_CHANNELS)
        if max(frames.shape[1:3]) > MAX_SIDE:
            raise ValueError(f"vesk_lossy: frames of {frames.shape[1:3]} are too large")
        return frames

    def encode_array(self, a: npt.NDArray[Any], order: Order) -> bytes:
        frames = self.frames(a)
        _, h, w, c = frames.shape
        ycocg = self.colour == "ycocg" and c in (3, 4)
        streams = [
            vesk_cpp.c_encode_lossy(
                pad16(to_ycocg_planes(f) if ycocg else f), c, self.quality, self.preset, {}
            )
            for f in frames
        ]
        flags = (
            c
            | (_EXTREME if self.preset == "Extreme" else 0)
            | (_CHANNEL_AXIS if channel_axis(a.shape, self.channels_last) else 0)
            | (_YCOCG if ycocg else 0)
        )
        return chunk.write(LOSSY_MAGIC, w, h, flags, base_meta(a, order), streams)

    def plan(self, k: Chunk) -> _LossyPlan:
        c = k.flags & 0x0F
        with_c = bool(k.flags & _CHANNEL_AXIS)
        frame = (k.h, k.w, c) if with_c else (k.h, k.w)
        ycocg = bool(k.flags & _YCOCG)
        if (
            (ycocg and (k.format < 2 or c not in (3, 4)))
            or c == 0
            or not 1 <= min(k.w, k.h) <= max(k.w, k.h) <= MAX_SIDE
            or k.dtype != np.uint8
            or len(k.shape) < len(frame)
            or k.shape[-len(frame) :] != frame
            or (not with_c and c != 1)
        ):
            raise damaged(
                f"header (w {k.w}, h {k.h}, flags {k.flags:#04x}) and JSON block "
                f"(dtype {k.dtype}, shape {list(k.shape)}) disagree"
            )
        n = frames_of(k.shape, len(frame))
        streams = [stream_layers(s) for s in k.parts(n)]
        for i, (_, layers) in enumerate(streams):
            for j, layer in enumerate(layers):
                k.need_inflation(
                    layer_bytes(j, k.h, k.w, c), layer.size, "lzma", f"layer {j} of frame {i}"
                )
        return _LossyPlan(n, c, ycocg, streams)

    def decode_plan(self, k: Chunk, plan: Any) -> npt.NDArray[Any]:
        native = _native()
        n, c = plan.n, plan.c
        result = np.empty((n, k.h, k.w, c), np.uint8)
        for i, (quality, layers) in enumerate(plan.streams):
            raw = [
                chunk.inflate(
                    layer, layer_bytes(j, k.h, k.w, c), "lzma", f"layer {j} of frame {i} of {n}"
                )
                for j, layer in enumerate(layers)
            ]
            native.lossy_decode(*raw, k.h, k.w, c, quality, result[i])
            if plan.ycocg:
                from_ycocg_planes(result[i])
        return result.reshape(k.shape)


# --- Delta --------------------------------------------------------------------------------


def _zstd_options(level: int) -> dict[int, int]:
    return {
        zstd.CompressionParameter.compression_level: level,
        zstd.CompressionParameter.checksum_flag: 1,
    }


class Delta(FrameCodec):
    """Lossless: each frame XORed with the one before it along axis 0, then compressed.

    Any dtype and shape (axis 0 runs over frames). ``compressor`` is "zstd"
    (``level`` -7 to 22, default 3) or "lzma" (``level`` is the preset,
    0 to 9, default 6). Decoding checks every frame's checksum and names the
    first frame that fails it.
    """

    codec_id = "vesk_delta"
    magic = DELTA_MAGIC
    fields = ("level", "compressor")

    def __init__(self, level: int | None = None, compressor: Compressor = "zstd") -> None:
        self.compressor: Compressor = parse_choice(
            compressor, ("zstd", "lzma"), "vesk_delta: compressor"
        )
        lo, hi = ZSTD_LEVELS if compressor == "zstd" else LZMA_LEVELS
        self.level = (
            _DEFAULT_LEVEL[compressor]
            if level is None
            else parse_int(level, lo, hi, f"vesk_delta: level for {compressor}")
        )

    def encode_array(self, a: npt.NDArray[Any], order: Order) -> bytes:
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
        meta = base_meta(a, order) | {"sums": sums}
        return chunk.write(
            DELTA_MAGIC, frames.shape[1], n, _COMPRESSORS[self.compressor], meta, [packed]
        )

    def plan(self, k: Chunk) -> tuple[Compressor, list[int], U8]:
        n, fb = k.shape[0], k.nbytes // k.shape[0]
        if k.flags not in _COMPRESSORS.values() or (k.w, k.h) != (fb, n):
            raise damaged(
                f"header (w {k.w}, h {k.h}, flags {k.flags:#04x}) and JSON block "
                f"(dtype {k.dtype}, shape {list(k.shape)}) disagree"
            )
        compressor: Compressor = "zstd" if k.flags == _COMPRESSORS["zstd"] else "lzma"
        sums = chunk.parse_counts(k.meta, "sums", n, 2**32)
        (payload,) = k.parts(1)
        k.need_inflation(k.nbytes, payload.size, compressor, "its payload")
        return compressor, sums, payload

    def decode_plan(self, k: Chunk, plan: Any) -> npt.NDArray[Any]:
        compressor, sums, payload = plan
        n, fb = k.shape[0], k.nbytes // k.shape[0]
        try:
            raw = chunk.inflate(payload, n * fb, compressor, "its compressed frames")
        except DamagedChunk as e:
            raise DamagedChunk(f"{e}; no frame of it can be trusted") from None
        d = np.frombuffer(raw, np.uint8).copy().reshape(n, fb)  # writable, for block_xor
        for i in range(n):
            if i:
                vesk_cpp.block_xor(d[i], d[i - 1])
            s = vesk_cpp.calculate_checksum(d[i])
            if s != sums[i]:
                raise damaged(
                    f"frame {i} of {n} fails its checksum (stored {sums[i]}, computed {s})"
                )
        return d.view(k.dtype).reshape(k.shape)


# The codecs, each listed once: the Zarr 3 serializers, the entry points, the pack
# job's --codec choices and the shared tests follow this list.
CODECS: Final[tuple[type[FrameCodec], ...]] = (Lossy, Delta, Lossless)


def by_id(codec_id: str) -> type[FrameCodec]:
    for c in CODECS:
        if c.codec_id == codec_id:
            return c
    raise ValueError(f"no vesk codec {codec_id!r}: expected one of {[c.codec_id for c in CODECS]}")


# Importing vesk registers the codecs; an interpreter that never imports it finds them
# through the package's numcodecs.codecs entry points.
for _c in CODECS:
    register_codec(_c)
