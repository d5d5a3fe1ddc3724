"""``vesk.Delta``: lossless for any dtype, each frame XORed with the one
before it, a checksum per frame, then zstd or lzma.

Delta chunks
============

Magic b"VSKD"; w is the number of bytes per frame, h the number of frames
(axis 0). Flags: bits 0-3 the compressor (its flag id). The JSON block
adds ``sums``, the ``calculate_checksum`` of each frame's bytes. The one
part is one compressed stream holding the frames in order, each frame but
the first XORed with the frame before it.
"""

from __future__ import annotations

from typing import Any, Final

import numpy as np
import numpy.typing as npt

import vesk_cpp
from vesk.codecs import _compressors, _container
from vesk.codecs._base import FrameCodec, Order, base_meta, disagreement
from vesk.codecs._compressors import Name
from vesk.codecs._container import Chunk, DamagedChunk, damaged

MAGIC: Final = b"VSKD"

U8 = npt.NDArray[np.uint8]


class Delta(FrameCodec):
    """Lossless: each frame XORed with the one before it along axis 0, then compressed.

    Any dtype and shape (axis 0 runs over frames). ``compressor`` is "zstd"
    (``level`` -7 to 22, default 3) or "lzma" (``level`` is the preset,
    0 to 9, default 6). Decoding checks every frame's checksum and names the
    first frame that fails it.
    """

    codec_id = "vesk_delta"
    magic = MAGIC
    fields = ("level", "compressor")

    def __init__(self, level: int | None = None, compressor: Name = "zstd") -> None:
        self.compressor = _compressors.parse_name(compressor, self.codec_id)
        parsed = _compressors.DELTA.parse_level(level, self.compressor, self.codec_id)
        assert parsed != "max"  # Delta has no "max"
        self.level: int = parsed

    def encode_array(self, a: npt.NDArray[Any], order: Order) -> bytes:
        n = a.shape[0]
        frames = a.reshape(n, -1).view(np.uint8)
        sums = [vesk_cpp.calculate_checksum(f) for f in frames]
        d = frames.copy()
        for i in range(n - 1, 0, -1):  # from the back: frame i - 1 is still whole
            vesk_cpp.block_xor(d[i], d[i - 1])
        packed = _compressors.DELTA.compressor(self.compressor, self.level).compress(d)
        meta = base_meta(a, order) | {"sums": sums}
        flags = _compressors.flag_id(self.compressor)
        return _container.write(MAGIC, frames.shape[1], n, flags, meta, [packed])

    def plan(self, k: Chunk) -> tuple[Name, list[int], U8]:
        n, fb = k.shape[0], k.nbytes // k.shape[0]
        compressor = _compressors.from_flag_id(k.flags)
        if compressor is None or (k.w, k.h) != (fb, n):
            raise disagreement(k)
        sums = _container.parse_counts(k.meta, "sums", n, 2**32)
        (payload,) = k.parts(1)
        _compressors.need_inflation(k.nbytes, payload.size, compressor, "its payload")
        return compressor, sums, payload

    def decode_plan(self, k: Chunk, plan: Any) -> npt.NDArray[Any]:
        compressor, sums, payload = plan
        n, fb = k.shape[0], k.nbytes // k.shape[0]
        try:
            raw = _compressors.inflate(payload, n * fb, compressor, "its compressed frames")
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
