"""The vesk codecs as Zarr 3 array-to-bytes codecs (``serializer=``).

Zarr 3 takes a plain numcodecs codec only as a bytes-to-bytes step; these
classes put the vesk codecs in the serializer's place, where they see each
chunk as a shaped array. There is one for every codec of
``vesk.codecs.CODECS``, of the same name and fields (``vesk.zarr3.Lossy``,
...), and their chunks are the bytes the numcodecs codecs write. Registered
under their codec ids ("vesk_lossy", ...) with Zarr's ``zarr.codecs`` entry
points::

    zarr.create_array(store, shape=(n, h, w, 3), chunks=(8, h, w, 3), dtype="u1",
                      serializer=vesk.zarr3.Lossy(quality=5), compressors=None)

An array is refused when made if its dtype or chunk shape is one the
codec cannot encode (``Lossy`` and ``Lossless`` need (h, w) or (h, w, c)
frames, so chunks of two axes at least); a read checks the chunk's declared
shape and dtype against the array's before anything of it is inflated.
"""

from __future__ import annotations

import itertools
from dataclasses import dataclass
from functools import cached_property
from typing import TYPE_CHECKING, Any, ClassVar, Self

import numpy as np
from zarr.abc.codec import ArrayBytesCodec
from zarr.core.common import JSON, parse_named_configuration
from zarr.registry import register_codec

from vesk.codecs import CODECS, CONFIG_VERSION, FrameCodec
from vesk.codecs._base import describe_dtype

if TYPE_CHECKING:
    from zarr.core.array_spec import ArraySpec
    from zarr.core.buffer import Buffer, NDBuffer
    from zarr.core.dtype.wrapper import TBaseDType, TBaseScalar, ZDType
    from zarr.core.metadata.v3 import ChunkGridMetadata


@dataclass(frozen=True, init=False)
class Serializer(ArrayBytesCodec):
    """A vesk codec as a Zarr 3 serializer: the codec's fields, checked when made."""

    codec_class: ClassVar[type[FrameCodec]]
    name: ClassVar[str]

    config: tuple[tuple[str, Any], ...]

    def __init__(self, *args: Any, **fields: Any) -> None:
        codec = self.codec_class(*args, **fields)
        # "version" is kept where it is one of the codec's fields (Lossless's coding version).
        config = {
            k: v
            for k, v in codec.get_config().items()
            if k != "id" and (k != "version" or k in codec.fields)
        }
        object.__setattr__(self, "config", tuple(config.items()))

    @cached_property
    def codec(self) -> FrameCodec:
        return self.codec_class(**dict(self.config))

    def __getattr__(self, name: str) -> Any:  # the codec's fields, as attributes
        for k, v in self.__dict__.get("config", ()):
            if k == name:
                return v
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    def configuration(self) -> dict[str, Any]:
        """The codec's fields."""
        return dict(self.config)

    @classmethod
    def from_dict(cls, data: dict[str, JSON]) -> Self:
        _, config = parse_named_configuration(data, cls.name, require_configuration=False)
        codec = cls.codec_class.from_config(dict(config or {}))
        return cls(**codec.field_values())

    def to_dict(self) -> dict[str, JSON]:
        return {
            "name": self.name,
            "configuration": {"version": CONFIG_VERSION, **self.configuration()},
        }

    def validate(
        self,
        *,
        shape: tuple[int, ...],
        dtype: ZDType[TBaseDType, TBaseScalar],
        chunk_grid: ChunkGridMetadata,
    ) -> None:
        native = dtype.to_native_dtype()
        self.codec_class.check_dtype(native)
        describe_dtype(native, self.name)
        for chunk in chunk_shapes(chunk_grid):
            self.codec.check_chunk_shape(chunk)

    def _decode_sync(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        dtype = chunk_spec.dtype.to_native_dtype()
        a = self.codec.decode_checked(
            chunk_bytes.as_numpy_array(), shape=tuple(chunk_spec.shape), dtype=dtype
        )
        return chunk_spec.prototype.nd_buffer.from_ndarray_like(a.astype(dtype, copy=False))

    def _encode_sync(self, chunk_array: Buffer | NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        # In Zarr 3 the byte order is the serializer's: chunks are stored in native order.
        a = np.asarray(chunk_array.as_numpy_array())
        data = self.codec.encode(a.astype(chunk_spec.dtype.to_native_dtype(), copy=False))
        return chunk_spec.prototype.buffer.from_bytes(data)

    # The codecs hold the interpreter lock for most of their work: a thread gains little.
    async def _decode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        return self._decode_sync(chunk_bytes, chunk_spec)

    async def _encode_single(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        return self._encode_sync(chunk_array, chunk_spec)

    def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
        raise NotImplementedError(f"{self.name} chunks vary in size")


def chunk_shapes(chunk_grid: ChunkGridMetadata) -> list[tuple[int, ...]]:
    """Chunk shapes of a grid that stand for all of its chunks where a codec
    checks them: a regular grid's one shape; for a grid of varying edges,
    the shortest and longest edge of each of the last three axes (the
    frames' and channels') with the longest of the others; none for a grid
    of another kind."""
    regular = getattr(chunk_grid, "chunk_shape", None)
    if regular is not None:
        return [tuple(regular)]
    edges = getattr(chunk_grid, "chunk_shapes", None)
    if edges is None:
        return []
    spans = [(e, e) if isinstance(e, int) else (min(e), max(e)) for e in edges]
    lead = tuple(hi for _, hi in spans[:-3])
    return [lead + tail for tail in itertools.product(*(sorted(set(s)) for s in spans[-3:]))]


def serializer_class(codec_class: type[FrameCodec]) -> type[Serializer]:
    """The Zarr 3 serializer of a vesk codec class."""
    return type(
        codec_class.__name__,
        (Serializer,),
        {
            "codec_class": codec_class,
            "name": codec_class.codec_id,
            "__module__": __name__,
            "__qualname__": codec_class.__name__,
            "__doc__": f"``vesk.{codec_class.__name__}`` as a Zarr 3 serializer; the same fields.",
        },
    )


SERIALIZERS: dict[str, type[Serializer]] = {c.codec_id: serializer_class(c) for c in CODECS}
_BY_NAME: dict[str, type[Serializer]] = {c.__name__: SERIALIZERS[c.codec_id] for c in CODECS}


def __getattr__(name: str) -> type[Serializer]:
    """Each codec's serializer under the codec's class name (``Lossy``, ...)."""
    try:
        return _BY_NAME[name]
    except KeyError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None


def __dir__() -> list[str]:
    return sorted([*globals(), *_BY_NAME])


def serializer(codec: FrameCodec) -> Serializer:
    """The Zarr 3 serializer that writes what the numcodecs codec `codec` writes."""
    return SERIALIZERS[codec.codec_id](**codec.field_values())


for _name, _cls in SERIALIZERS.items():
    register_codec(_name, _cls)
