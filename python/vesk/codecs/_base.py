"""What every vesk codec shares: configuration, the encode and decode
contract of numcodecs, the checks a decoder makes before it inflates, and
the split of a chunk into frames.

A codec is one subclass of ``FrameCodec``: its ``codec_id``, ``magic`` and
``fields`` (the configuration, in the order of its ``__init__``), and three
methods: ``encode_array`` (a C-ordered array to a chunk), ``plan`` (a read
chunk's fields checked against one another, before anything is inflated)
and ``decode_plan`` (the decoded array). Listing the class in
``vesk.codecs.CODECS`` gives it the Zarr 3 serializer, the pack job's
``--codec`` choice and the shared tests.
"""

from __future__ import annotations

import math
import sys
from typing import Any, ClassVar, Final, Literal

import numpy as np
import numpy.typing as npt
from numcodecs.abc import Codec  # type: ignore[import-untyped]
from numcodecs.compat import ensure_ndarray  # type: ignore[import-untyped]

from vesk.codecs import _container
from vesk.codecs._container import Chunk, DamagedChunk, damaged

CONFIG_VERSION: Final = 1
"""The codec configuration version the codecs write and the newest they read."""

Order = Literal["C", "F"]


def frame_input(buf: Any, name: str) -> tuple[npt.NDArray[Any], Order]:
    """The array to encode, C-ordered, and the memory order the caller gave it in.

    An array laid out in Fortran order (as Zarr 2 arrays with order="F" hand
    their chunks over) is encoded by its values and decoded into Fortran
    order again, so that its bytes come back as they were.
    """
    a = ensure_ndarray(buf)
    if a.dtype.hasobject:
        raise TypeError(f"{name}: object arrays hold no fixed bytes to encode")
    if a.ndim == 0 or a.size == 0:
        raise ValueError(f"{name}: nothing to encode: a chunk of shape {a.shape}")
    order: Order = "F" if a.flags.f_contiguous and not a.flags.c_contiguous else "C"
    return np.ascontiguousarray(a), order


def _check_version(cls: type, config: dict[str, Any]) -> dict[str, Any]:
    config = dict(config)
    config.pop("id", None)
    v = config.pop("version", CONFIG_VERSION)
    if type(v) is not int or v < 1:
        raise ValueError(f"{cls.__name__}: the configuration has no valid version ({v!r})")
    if v > CONFIG_VERSION:
        raise ValueError(
            f"{cls.__name__}: the configuration has version {v}, newer than "
            f"version {CONFIG_VERSION} that this vesk reads: upgrade vesk"
        )
    return config


def parse_int(v: Any, lo: int, hi: int, what: str) -> int:
    """v when it is an integer (not a bool, not a float) from lo to hi."""
    if type(v) is not int or not lo <= v <= hi:
        raise ValueError(f"{what} must be an integer {lo} to {hi}, not {v!r}")
    return v


def parse_choice[T](v: T, choices: tuple[T, ...], what: str) -> T:
    if not any(v is c or (type(v) is type(c) and v == c) for c in choices):
        raise ValueError(
            f"{what} must be {' or '.join(repr(c) for c in choices)}, not {v!r}".replace(
                "None", "null"
            )
        )
    return v


class FrameCodec(Codec):  # type: ignore[misc]  # numcodecs is untyped
    """A numcodecs codec that writes vesk chunks (see ``vesk.codecs.write_chunk``)."""

    codec_id: ClassVar[str]
    magic: ClassVar[bytes]
    fields: ClassVar[tuple[str, ...]]
    dtypes: ClassVar[str | None] = None
    """The dtype kinds and sizes the codec takes ("u1", "u1 u2"), or None for any."""
    exact: ClassVar[bool] = True
    """Whether decoding gives back exactly the values that were encoded."""
    max_channels: ClassVar[int | None] = None
    """The most channels of the frames the codec codes, where ``check_chunk_shape``
    checks them (None: its encoder alone does)."""

    # --- configuration ------------------------------------------------------------------

    def field_values(self) -> dict[str, Any]:
        return {f: getattr(self, f) for f in self.fields}

    def get_config(self) -> dict[str, Any]:
        return {"id": self.codec_id, "version": CONFIG_VERSION, **self.field_values()}

    @classmethod
    def from_config(cls, config: dict[str, Any]) -> FrameCodec:
        return cls(**_check_version(cls, config))

    def __repr__(self) -> str:
        args = ", ".join(f"{k}={v!r}" for k, v in self.field_values().items())
        return f"{type(self).__module__.split('.')[0]}.{type(self).__name__}({args})"

    @classmethod
    def check_dtype(cls, dtype: np.dtype[Any]) -> None:
        """TypeError unless the codec takes values of this dtype."""
        if cls.dtypes is not None and dtype.str[1:] not in cls.dtypes.split():
            kinds = " or ".join(np.dtype(d).name for d in cls.dtypes.split())
            raise TypeError(f"{cls.codec_id} encodes {kinds} values, not {dtype}")

    def check_chunk_shape(self, shape: tuple[int, ...]) -> None:
        """ValueError, saying what shapes the codec takes, unless it encodes
        chunks of this shape (as far as their shape decides). A codec with a
        ``channels_last`` field codes frames (``split_frames``): its chunks
        must hold (h, w) or (h, w, c) frames, of at most ``max_channels``
        channels where it says."""
        if "channels_last" in self.fields:
            top = self.max_channels if self.max_channels is not None else sys.maxsize
            frame_layout(shape, self.field_values()["channels_last"], self.codec_id, top)

    # --- the numcodecs contract ---------------------------------------------------------

    def encode(self, buf: Any) -> bytes:
        a, order = frame_input(buf, self.codec_id)
        self.check_dtype(a.dtype)
        describe_dtype(a.dtype, self.codec_id)
        return self.encode_array(a, order)

    def decode(self, buf: Any, out: Any = None) -> Any:
        """The chunk's array, or `out` holding its bytes; `out` is written only
        when the whole chunk has decoded and checked."""
        dst = None if out is None else ensure_ndarray(out)
        result = self.decode_checked(buf, out=dst)
        if dst is None:
            return result
        flat = dst.reshape(-1, order="A").view(np.uint8)
        flat[...] = result.reshape(-1, order="A").view(np.uint8)
        return out

    def decode_checked(
        self,
        buf: Any,
        out: npt.NDArray[Any] | None = None,
        shape: tuple[int, ...] | None = None,
        dtype: np.dtype[Any] | None = None,
    ) -> npt.NDArray[Any]:
        """The chunk's array, refused before anything is inflated when it
        does not fit `out` (by bytes) or `shape` and `dtype` (a Zarr array's
        chunk)."""
        try:
            k = _container.read(buf, self.magic, self.codec_id)
            plan = self.plan(k)
            if out is not None:
                if out.nbytes != k.nbytes:
                    raise ValueError(
                        f"{self.codec_id}: out holds {out.nbytes} bytes, the chunk {k.nbytes}"
                    )
                if not out.flags.writeable:
                    raise ValueError(f"{self.codec_id}: out is read-only")
                if not (out.flags.c_contiguous or out.flags.f_contiguous):
                    raise ValueError(f"{self.codec_id}: out is not contiguous")
            if shape is not None and k.shape != shape:
                raise ValueError(
                    f"{self.codec_id}: the chunk holds {k.dtype} {k.shape}, the array's "
                    f"chunks are {dtype} {shape}"
                )
            if dtype is not None and not np.can_cast(k.dtype, dtype, "equiv"):
                raise ValueError(
                    f"{self.codec_id}: the chunk holds {k.dtype} values, the array {dtype}"
                )
            a = self.decode_plan(k, plan)
        except DamagedChunk as e:
            raise ValueError(f"{self.codec_id}: {e}") from None
        return np.asfortranarray(a) if k.order == "F" else a

    # --- what each codec writes ---------------------------------------------------------

    def encode_array(self, a: npt.NDArray[Any], order: Order) -> bytes:
        """The chunk of a C-ordered array that the caller held in `order`."""
        raise NotImplementedError

    def plan(self, k: Chunk) -> Any:
        """Checks the chunk's header and JSON block against one another and
        against what its payload can hold, and returns what ``decode_plan``
        needs; raises DamagedChunk. Nothing is inflated or allocated yet."""
        raise NotImplementedError

    def decode_plan(self, k: Chunk, plan: Any) -> npt.NDArray[Any]:
        """The chunk's values, C-ordered, of k.shape and k.dtype."""
        raise NotImplementedError


def describe_dtype(dtype: np.dtype[Any], codec_id: str) -> Any:
    """The chunk's description of dtype; ValueError, begun by `codec_id`, for
    a dtype that decoding would not give back exactly."""
    try:
        return _container.describe_dtype(dtype)
    except ValueError as e:
        raise ValueError(f"{codec_id}: {e}") from None


def base_meta(a: npt.NDArray[Any], order: Order) -> dict[str, Any]:
    """The JSON keys every chunk has: dtype, shape and (for Fortran order) order."""
    meta: dict[str, Any] = {
        "dtype": _container.describe_dtype(a.dtype),
        "shape": list(a.shape),
    }
    if order == "F":
        meta["order"] = "F"
    return meta


def frames_in(k: Chunk, c: int, with_c: bool) -> int:
    """The number of frames in a chunk whose header says they are of k.h x
    k.w pixels of c channels, on a trailing channel axis when with_c; raises
    DamagedChunk unless its shape ends in such frames."""
    frame = (k.h, k.w, c) if with_c else (k.h, k.w)
    if len(k.shape) < len(frame) or k.shape[-len(frame) :] != frame or (not with_c and c != 1):
        raise disagreement(k)
    return math.prod(k.shape[: len(k.shape) - len(frame)])


def disagreement(k: Chunk) -> DamagedChunk:
    """The refusal of a chunk whose header and JSON block disagree."""
    return damaged(
        f"header (w {k.w}, h {k.h}, flags {k.flags:#04x}) and JSON block "
        f"(dtype {k.dtype}, shape {list(k.shape)}) disagree"
    )


def channel_axis(shape: tuple[int, ...], channels_last: bool | None) -> bool:
    """Whether frames of this chunk shape have a trailing channel axis.

    ``None`` means the trailing axis rule: a chunk of three or more axes whose
    last axis has 1 to 4 entries holds (..., h, w, c) frames; any other
    holds (..., h, w) frames.
    """
    if channels_last is None:
        return len(shape) >= 3 and 1 <= shape[-1] <= 4
    return channels_last


def frame_layout(
    shape: tuple[int, ...], channels_last: bool | None, codec_id: str, max_channels: int
) -> bool:
    """Whether chunks of this shape hold (..., h, w, c) frames (True) or
    (..., h, w) frames (False); ValueError, saying what shapes the codec
    takes, for a shape that holds neither."""
    with_c = channel_axis(shape, channels_last)
    if with_c:
        if len(shape) < 3:
            raise ValueError(
                f"{codec_id}: a chunk of shape {shape} has no (h, w, c) frames: with "
                "channels_last=True chunks are (..., h, w, c)"
            )
        if shape[-1] > max_channels:
            raise ValueError(f"{codec_id}: {shape[-1]} channels, more than {max_channels}")
    elif len(shape) < 2:
        raise ValueError(
            f"{codec_id}: a chunk of shape {shape} has no (h, w) frames: chunks are "
            "(..., h, w), or (..., h, w, c) of 1 to 4 channels"
        )
    return with_c


def split_frames(
    a: npt.NDArray[Any], channels_last: bool | None, codec_id: str, max_channels: int
) -> tuple[npt.NDArray[Any], bool]:
    """The chunk as (n, h, w, c) frames (c is 1 without a channel axis), and
    whether it has a channel axis; `codec_id` begins the refusals."""
    if frame_layout(a.shape, channels_last, codec_id, max_channels):
        return a.reshape(-1, *a.shape[-3:]), True
    return a.reshape(-1, *a.shape[-2:], 1), False
