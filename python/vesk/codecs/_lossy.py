"""``vesk.Lossy``: each frame through the wavelet codec of ``c_encode_lossy``.

The package composes the codec from the kernels of ``vesk._native``: the
encoder's layers, compressed here with lzma, framed into the stream that
``c_encode_lossy`` gives for the same planes, byte for byte; and on
decoding, the stream's layers inflated by a bounded decompressor and
decoded by the module's decoder core. The stream's layout and the layers'
sizes belong to ``src/kernels/lossy.hpp``.

Lossy chunks
============

Magic b"VSKL"; w and h are the frame's width and height. Flags: bits 0-3
the channel count (1 to 15), bit 4 set for the "Extreme" preset, bit 5 set
when the frames have a trailing channel axis (..., h, w, c), bit 6 set when
the frames were coded as YCoCg planes (format 2 only, 3 or 4 channels; see
``Lossy``). The JSON block's dtype is "|u1". The parts are the frames'
streams, one per frame, exactly as ``c_encode_lossy`` returns them for the
frame's planes, channel first, padded as the stream needs (the last row
and column repeated); each decodes with ``c_decode_lossy`` for the
unpadded w and h.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Final, Literal

import numpy as np
import numpy.typing as npt

import vesk_cpp
from vesk import _native
from vesk.codecs import _compressors, _container
from vesk.codecs._base import (
    FrameCodec,
    Order,
    base_meta,
    channel_axis,
    disagreement,
    frames_in,
    parse_choice,
    parse_int,
    split_frames,
)
from vesk.codecs._compressors import Compressor
from vesk.codecs._container import Chunk, damaged

MAGIC: Final = b"VSKL"
MAX_CHANNELS: Final = 15
_EXTREME: Final = 0x10
_CHANNEL_AXIS: Final = 0x20
_YCOCG: Final = 0x40

Preset = Literal["normal", "Extreme"]
Colour = Literal["rgb", "ycocg"]
U8 = npt.NDArray[np.uint8]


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


@dataclass(frozen=True)
class _Plan:
    n: int
    c: int
    ycocg: bool
    layer_bytes: tuple[int, int, int]
    streams: list[tuple[int, list[U8]]]


class Lossy(FrameCodec):
    """Lossy wavelet coding of uint8 frames, one ``c_encode_lossy`` stream per frame.

    A chunk of shape (..., h, w) or (..., h, w, c) holds one frame per entry
    of its leading axes; any h and w (each frame is edge-padded to
    multiples of 16 for coding and cropped after). ``channels_last`` tells
    which: True, False, or None for the trailing axis rule of
    ``channel_axis``. ``quality`` is 0 (smallest) to 15 (best);
    qualities 10 to 15 give the same frames (the chunk records the quality
    it was given). ``preset`` "Extreme" compresses the layers harder, for the same pixels.
    ``colour`` "ycocg" codes frames of 3 or 4 channels (RGB, RGBA) as YCoCg
    planes (``ycocg_forward``, chroma halved, alpha as it is), which needs
    about a third fewer bits for the same RGB error on photographs; "rgb"
    (the default) codes the channels as they are. Frames of 1 or 2 channels
    are coded as they are either way.
    """

    codec_id = "vesk_lossy"
    magic = MAGIC
    fields = ("quality", "preset", "channels_last", "colour")
    dtypes = "u1"
    exact = False
    max_channels = MAX_CHANNELS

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

    def check_chunk_shape(self, shape: tuple[int, ...]) -> None:
        super().check_chunk_shape(shape)
        hw = shape[-3:-1] if channel_axis(shape, self.channels_last) else shape[-2:]
        if max(hw) > _native.lossy_max_side:
            raise ValueError(
                f"vesk_lossy: frames of {hw} are too large: at most "
                f"{_native.lossy_max_side} pixels a side"
            )

    def frames(self, a: npt.NDArray[Any]) -> U8:
        """The chunk as (n, h, w, c) frames."""
        self.check_chunk_shape(a.shape)
        frames, _ = split_frames(a, self.channels_last, self.codec_id, MAX_CHANNELS)
        return frames

    def encode_frame(self, frame: npt.NDArray[Any]) -> bytes:
        """The stream of an (h, w, c) frame of samples 0 to 255: what
        c_encode_lossy gives for its planes, edge-padded to multiples of 16."""
        layers = _native.lossy_encode_layers(frame, self.quality)
        lzma = Compressor("lzma", _native.lossy_lzma_preset(self.preset))
        return _native.lossy_stream(self.quality, *(lzma.compress(layer) for layer in layers))

    def encode_array(self, a: npt.NDArray[Any], order: Order) -> bytes:
        frames = self.frames(a)
        _, h, w, c = frames.shape
        ycocg = self.colour == "ycocg" and c in (3, 4)
        streams = [self.encode_frame(to_ycocg_planes(f) if ycocg else f) for f in frames]
        flags = (
            c
            | (_EXTREME if self.preset == "Extreme" else 0)
            | (_CHANNEL_AXIS if channel_axis(a.shape, self.channels_last) else 0)
            | (_YCOCG if ycocg else 0)
        )
        return _container.write(MAGIC, w, h, flags, base_meta(a, order), streams)

    def plan(self, k: Chunk) -> _Plan:
        c = k.flags & 0x0F
        ycocg = bool(k.flags & _YCOCG)
        if (ycocg and (k.format < 2 or c not in (3, 4))) or c == 0 or k.dtype != np.uint8:
            raise disagreement(k)
        n = frames_in(k, c, bool(k.flags & _CHANNEL_AXIS))
        try:
            sizes = _native.lossy_layer_bytes(k.h, k.w, c)
        except ValueError as e:
            raise damaged(f"its header does not fit the codec: {e}") from None
        streams = []
        for i, s in enumerate(k.parts(n)):
            try:
                quality, spans = _native.lossy_layers(s)
            except ValueError as e:
                raise damaged(f"the stream of frame {i} of {n}: {e}") from None
            layers = [s[at : at + size] for at, size in spans]
            for j, layer in enumerate(layers):
                what = f"layer {j} of frame {i}"
                _compressors.need_inflation(sizes[j], layer.size, "lzma", what)
            streams.append((quality, layers))
        return _Plan(n, c, ycocg, sizes, streams)

    def decode_plan(self, k: Chunk, plan: Any) -> npt.NDArray[Any]:
        p: _Plan = plan
        result = np.empty((p.n, k.h, k.w, p.c), np.uint8)
        for i, (quality, layers) in enumerate(p.streams):
            raw = [
                _compressors.inflate(
                    layer, p.layer_bytes[j], "lzma", f"layer {j} of frame {i} of {p.n}"
                )
                for j, layer in enumerate(layers)
            ]
            _native.lossy_decode(raw[0], raw[1], raw[2], k.h, k.w, p.c, quality, result[i])
            if p.ycocg:
                from_ycocg_planes(result[i])
        return result.reshape(k.shape)
