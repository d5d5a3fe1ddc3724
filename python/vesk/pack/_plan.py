"""A pack planned on the client: the codec by name, what the store holds for the
source's samples, and a store path checked before any work."""

from __future__ import annotations

import os
import uuid
from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np

from vesk import codecs
from vesk.codecs import FrameCodec
from vesk.pack._errors import PackError
from vesk.pack._local import local_path
from vesk.pack._store import check_target, sibling, store_problem
from vesk.sources import Frames, Source
from vesk.sources._source import attributes_of, note_of

# --- codecs and sample types ----------------------------------------------------------------


def codec_classes() -> dict[str, type[FrameCodec]]:
    """Every codec of ``vesk.codecs.CODECS`` by its short name (its id without "vesk_")."""
    return {c.codec_id.removeprefix("vesk_"): c for c in codecs.CODECS}


def make_codec(name: str, **options: Any) -> FrameCodec:
    """The codec `name` ("lossy", "delta", ...) with `options` for its fields."""
    classes = codec_classes()
    if name not in classes:
        raise PackError(f"no codec {name!r}: the codecs are {', '.join(classes)}")
    cls = classes[name]
    for k in options:
        if k not in cls.fields:
            raise PackError(
                f"the {name} codec has no setting {k!r} (its settings: {', '.join(cls.fields)})"
            )
    return cls(**options)


def takes(codec_class: type[FrameCodec], dtype: np.dtype[Any]) -> bool:
    try:
        codec_class.check_dtype(dtype)
    except TypeError:
        return False
    return True


def is_lossy(codec: FrameCodec) -> bool:
    """Whether the codec gives back other values than it was given; the pack
    job measures their error."""
    return not type(codec).exact


def stored_dtype(source: np.dtype[Any], codec: FrameCodec) -> tuple[np.dtype[Any], str | None]:
    """The dtype the store holds for frames of `source`'s dtype, and a note when
    it is not the source's own: 16-bit samples are scaled to 8 bits for a codec of
    8-bit samples. Any other dtype the codec does not take is refused."""
    cls = type(codec)
    if takes(cls, source):
        return source, None
    u8 = np.dtype(np.uint8)
    if source == np.uint16 and takes(cls, u8):
        return u8, f"16-bit samples scaled to 8 bits for {cls.codec_id}, which stores 8-bit ones"
    others = [n for n, c in codec_classes().items() if takes(c, source)]
    raise PackError(
        f"the {cls.codec_id.removeprefix('vesk_')} codec does not store {source} samples "
        f"exactly"
        + (f"; the {' and '.join(others)} codec does" if others else "")
        + (" (--codec)" if others else "")
    )


def to_dtype(frames: Frames, dtype: np.dtype[Any]) -> Frames:
    """Frames in the store's dtype: as they are, or 16-bit ones rounded to 8 bits."""
    if frames.dtype == dtype:
        return frames
    if frames.dtype == np.uint16 and dtype == np.uint8:
        return ((frames.astype(np.uint32) + 128) // 257).astype(np.uint8)  # round(x * 255 / 65535)
    raise TypeError(f"frames of {frames.dtype} are not stored as {dtype}")


def chunk_bounds(n: int, k: int) -> list[tuple[int, int]]:
    """Frames i0 to i1 of each chunk of k frames."""
    return [(i, min(i + k, n)) for i in range(0, n, k)]


# --- the plan -----------------------------------------------------------------------------


@dataclass(frozen=True)
class Plan:
    """A pack checked on the client: what to read, how to code it, where to write."""

    source: Source
    store: str  # absolute
    codec: FrameCodec
    dtype: np.dtype[Any]  # what the store holds
    chunk_frames: int
    zarr_format: Literal[2, 3]
    overwrite: bool
    note: str | None
    id: str = field(default_factory=lambda: uuid.uuid4().hex)

    @property
    def partial(self) -> str:
        """The folder beside the store that the job writes into."""
        return sibling(self.store, "partial", self.id)

    def attributes(self, complete: bool) -> dict[str, Any]:
        vesk: dict[str, Any] = {
            **attributes_of(self.source),
            "source": self.source.describe(),
            "codec": self.codec.get_config(),
            "id": self.id,
            "complete": complete,
        }
        if self.note:
            vesk["note"] = self.note
        return {"vesk": vesk}


def plan(
    source: Source,
    store: str | os.PathLike[str],
    codec: FrameCodec,
    chunk_frames: int = 8,
    zarr_format: Literal[2, 3] = 3,
    overwrite: bool = False,
) -> Plan:
    """A pack of `source` into the store at `store`, checked before any work."""
    if type(chunk_frames) is not int or chunk_frames < 1:
        raise PackError(f"chunk_frames must be 1 or more, not {chunk_frames!r}")
    if zarr_format not in (2, 3):
        raise PackError(f"zarr_format must be 2 or 3, not {zarr_format!r}")
    path = local_path(store)
    if os.path.dirname(path) == path:
        raise PackError(f"{path}: the root folder cannot be a store")
    dtype, note = stored_dtype(source.dtype, codec)
    note = "; ".join(n for n in (note_of(source), note) if n) or None
    check_target(path, overwrite, "a Zarr store", store_problem, source.protects())
    return Plan(source, path, codec, dtype, chunk_frames, zarr_format, overwrite, note)
