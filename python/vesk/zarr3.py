"""The vesk codecs as Zarr 3 array-to-bytes codecs (``serializer=``).

Zarr 3 takes a plain numcodecs codec only as a bytes-to-bytes step; these
classes put ``vesk.Lossy`` and ``vesk.Delta`` in the serializer's place,
where they see each chunk as a shaped array. Their chunks are the same bytes
the numcodecs codecs write. Registered as "vesk_lossy" and "vesk_delta"
under Zarr's ``zarr.codecs`` entry points::

    zarr.create_array(store, shape=(n, h, w, 3), chunks=(8, h, w, 3), dtype="u1",
                      serializer=vesk.zarr3.Lossy(quality=5), compressors=None)
"""

from __future__ import annotations

from dataclasses import asdict, dataclass
from functools import cached_property
from typing import TYPE_CHECKING, Any, ClassVar, Self

import numpy as np
from zarr.abc.codec import ArrayBytesCodec
from zarr.core.common import JSON, parse_named_configuration
from zarr.registry import register_codec

from vesk import codecs

if TYPE_CHECKING:
    from zarr.core.array_spec import ArraySpec
    from zarr.core.buffer import Buffer, NDBuffer
    from zarr.core.dtype.wrapper import TBaseDType, TBaseScalar, ZDType
    from zarr.core.metadata.v3 import ChunkGridMetadata


@dataclass(frozen=True)
class _Serializer(ArrayBytesCodec):
    """Shared plumbing: a numcodecs codec built from this codec's fields."""

    name: ClassVar[str]
    numcodec: ClassVar[type[codecs.Lossy | codecs.Delta]]

    @cached_property
    def codec(self) -> codecs.Lossy | codecs.Delta:
        return self.numcodec.from_config(self.configuration())

    def configuration(self) -> dict[str, Any]:
        """The codec's fields (the dataclass fields of the subclass)."""
        return asdict(self)

    @classmethod
    def from_dict(cls, data: dict[str, JSON]) -> Self:
        _, config = parse_named_configuration(data, cls.name, require_configuration=False)
        c = cls.numcodec.from_config(dict(config or {})).get_config()
        c.pop("id")
        c.pop("version")
        return cls(**c)

    def to_dict(self) -> dict[str, JSON]:
        return {
            "name": self.name,
            "configuration": {"version": codecs.CONFIG_VERSION, **self.configuration()},
        }

    def _decode_sync(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        a = self.codec.decode(chunk_bytes.as_numpy_array())
        dtype = chunk_spec.dtype.to_native_dtype()
        if a.shape != chunk_spec.shape or not np.can_cast(a.dtype, dtype, "equiv"):
            raise ValueError(
                f"{self.name}: the chunk holds {a.dtype} {a.shape}, the array's "
                f"chunks are {dtype} {chunk_spec.shape}"
            )
        return chunk_spec.prototype.nd_buffer.from_ndarray_like(a.astype(dtype, copy=False))

    def _encode_sync(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        # In Zarr 3 the byte order is the serializer's: chunks are stored in native order.
        a = chunk_array.as_numpy_array().astype(chunk_spec.dtype.to_native_dtype(), copy=False)
        data = self.codec.encode(a)
        return chunk_spec.prototype.buffer.from_bytes(data)

    # The calls hold the interpreter lock: a thread would gain nothing.
    async def _decode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        return self._decode_sync(chunk_bytes, chunk_spec)

    async def _encode_single(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        return self._encode_sync(chunk_array, chunk_spec)

    def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
        raise NotImplementedError(f"{self.name} chunks vary in size")


@dataclass(frozen=True)
class Lossy(_Serializer):
    """``vesk.Lossy`` as a Zarr 3 serializer; the same fields."""

    name: ClassVar[str] = "vesk_lossy"
    numcodec: ClassVar[type[codecs.Lossy]] = codecs.Lossy

    quality: int = 5
    preset: codecs.Preset = "normal"
    channels_last: bool | None = None

    def __post_init__(self) -> None:
        _ = self.codec  # made now, so that bad fields raise here

    def validate(
        self,
        *,
        shape: tuple[int, ...],
        dtype: ZDType[TBaseDType, TBaseScalar],
        chunk_grid: ChunkGridMetadata,
    ) -> None:
        if dtype.to_native_dtype() != np.uint8:
            raise TypeError(
                f"vesk_lossy encodes uint8 frames (its decoder gives 8-bit "
                f"samples), not {dtype.to_native_dtype()}"
            )


@dataclass(frozen=True)
class Delta(_Serializer):
    """``vesk.Delta`` as a Zarr 3 serializer; the same fields."""

    name: ClassVar[str] = "vesk_delta"
    numcodec: ClassVar[type[codecs.Delta]] = codecs.Delta

    level: int | None = None
    compressor: codecs.Compressor = "zstd"

    def __post_init__(self) -> None:
        if self.level is None:  # the compressor's default, written down
            object.__setattr__(self, "level", self.codec.level)


def serializer(codec: codecs.Lossy | codecs.Delta) -> Lossy | Delta:
    """The Zarr 3 serializer that writes what the numcodecs codec `codec` writes."""
    config = codec.get_config()
    del config["id"], config["version"]
    if isinstance(codec, codecs.Lossy):
        return Lossy(**config)
    return Delta(**config)


register_codec(Lossy.name, Lossy)
register_codec(Delta.name, Delta)
