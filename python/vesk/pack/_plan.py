"""A pack planned on the client: the codec by name, what the store holds for the
source's samples, where the work runs, and a store path checked before any work."""

from __future__ import annotations

import os
import uuid
from dataclasses import dataclass, field
from typing import Any, Final, Literal

import numpy as np

from vesk import codecs
from vesk.codecs import FrameCodec
from vesk.pack import _objects as objects
from vesk.pack._errors import PackError
from vesk.pack._local import local_path
from vesk.pack._store import check_target, sibling, store_problem
from vesk.sources import Frames, Source
from vesk.sources._source import attributes_of, note_of

DEFAULT_CODEC: Final = "lossless"  # the default loses nothing

# Below this many bytes of frames a pack runs in the client's process unless
# workers are asked for: starting a local cluster (2.6 to 4.4 s for one or two
# workers on a loaded 2-core machine, and as long again for the workers' first
# imports) costs more than a second core gains on less (bench/pack.sh).
ALONE_BELOW: Final = 1 << 30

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


U8: Final = np.dtype(np.uint8)


def stored_dtype(source: np.dtype[Any], codec: FrameCodec, scale_to_8_bits: bool) -> np.dtype[Any]:
    """The dtype the store holds for frames of `source`'s dtype: the source's
    own, or with `scale_to_8_bits` (numbers of more than 8 bits) uint8. Samples
    the codec does not take are refused, naming what would store them."""
    cls = type(codec)
    name = cls.codec_id.removeprefix("vesk_")
    if scale_to_8_bits and source != U8:
        if source.kind not in "uif":
            raise PackError(f"{source} samples cannot be scaled to 8 bits")
        if not takes(cls, U8):
            raise PackError(f"the {name} codec does not store 8-bit samples")
        return U8
    if takes(cls, source):
        return source
    others = [n for n, c in codec_classes().items() if takes(c, source)]
    many = len(others) > 1
    exact = f"the {' and '.join(others)} codec{'s' * many} store{'' if many else 's'} them exactly"
    exact += " (--codec)"
    if takes(cls, U8) and source.kind in "uif":
        raise PackError(
            f"the {name} codec stores 8-bit samples, and these are {source}: "
            + (f"{exact}, or " if others else "")
            + "--scale-to-8-bits scales them to 8 bits over their range"
        )
    raise PackError(
        f"the {name} codec does not store {source} samples exactly"
        + (f"; {exact}" if others else "")
    )


@dataclass(frozen=True)
class Scale:
    """Samples of `dtype` from `low` to `high` (the source's range) mapped onto 0 to 255:
    stored = round((x - low) * 255 / (high - low)), and back
    x = low + stored * (high - low) / 255 (all 0 and low when high == low).
    The store's attribute ``vesk.scale`` records it as a dict of these fields."""

    dtype: str  # NumPy's description of the source's dtype, as "<u2"
    low: float | int
    high: float | int

    def to_8_bits(self, frames: Frames) -> Frames:
        if self.high == self.low:
            return np.zeros(frames.shape, U8)
        x = (frames.astype(np.float64) - self.low) * 255 / (self.high - self.low)
        return np.clip(np.rint(x), 0, 255).astype(U8)

    def back(self, stored: Frames) -> Frames:
        """The samples that `stored` stands for, as float64."""
        return self.low + stored.astype(np.float64) * ((self.high - self.low) / 255)

    def attribute(self) -> dict[str, Any]:
        return {"dtype": self.dtype, "low": self.low, "high": self.high}


def chunk_bounds(n: int, k: int) -> list[tuple[int, int]]:
    """Frames i0 to i1 of each chunk of k frames."""
    return [(i, min(i + k, n)) for i in range(0, n, k)]


# --- the plan -----------------------------------------------------------------------------


@dataclass(frozen=True)
class Plan:
    """A pack checked on the client: what to read, how to code it, where to write."""

    source: Source  # pinned: its reads check that its files are the ones planned with
    store: str  # absolute
    codec: FrameCodec
    dtype: np.dtype[Any]  # what the store holds
    chunk_frames: int
    zarr_format: Literal[2, 3]
    overwrite: bool
    note: str | None
    id: str = field(default_factory=lambda: uuid.uuid4().hex)
    shard_frames: int | None = None  # frames per shard (Zarr 3), a multiple of chunk_frames
    given: str = ""  # STORE as the user gave it, for the report
    scale: Scale | None = None  # set once the source's range is measured

    @property
    def partial(self) -> str:
        """The folder beside the store that the job writes into (on object
        storage: the prefix of its generation)."""
        if self.on_objects:
            return objects.generation_url(self.store, self.id)
        return sibling(self.store, "partial", self.id)

    @property
    def on_objects(self) -> bool:
        """Whether the store is on object storage (an s3:// URL)."""
        return objects.is_object_url(self.store)

    @property
    def scaling(self) -> bool:
        """Whether the source's samples are scaled to the store's 8 bits."""
        return self.dtype != self.source.dtype

    @property
    def loses(self) -> bool:
        """Whether the store may give back other samples than the source's: a
        lossy codec, or scaling. The job then measures the error."""
        return is_lossy(self.codec) or self.scaling

    @property
    def task_frames(self) -> int:
        """Frames per task: a shard, or a chunk."""
        return self.shard_frames or self.chunk_frames

    def tasks(self) -> list[tuple[int, int]]:
        """Frames i0 to i1 of each task."""
        return chunk_bounds(self.source.shape[0], self.task_frames)

    @property
    def raw_bytes(self) -> int:
        return int(np.prod(self.source.shape)) * self.source.dtype.itemsize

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
        if self.scale:
            vesk["scale"] = self.scale.attribute()
        return {"vesk": vesk}


def plan(
    source: Source,
    store: str | os.PathLike[str],
    codec: FrameCodec,
    chunk_frames: int = 8,
    zarr_format: Literal[2, 3] = 3,
    overwrite: bool = False,
    shard_frames: int | None = None,
    scale_to_8_bits: bool = False,
) -> Plan:
    """A pack of `source` into the store at `store`, checked before any work.

    Samples are stored as they are; a codec that does not take them is
    refused, unless `scale_to_8_bits` asks for samples of more than 8 bits to
    be scaled to 8 bits over the source's range (measured when the pack runs,
    and recorded in the store's attributes). With `shard_frames` the store is
    a Zarr 3 sharded array: each shard (a file) holds `shard_frames` frames in
    chunks of `chunk_frames`, the unit of decoding. The source is pinned: the
    workers check that every file they read is the one seen here."""
    if type(chunk_frames) is not int or chunk_frames < 1:
        raise PackError(f"chunk_frames must be 1 or more, not {chunk_frames!r}")
    if zarr_format not in (2, 3):
        raise PackError(f"zarr_format must be 2 or 3, not {zarr_format!r}")
    if shard_frames is not None:
        if type(shard_frames) is not int or shard_frames < 1 or shard_frames % chunk_frames:
            raise PackError(
                f"shard frames must be a multiple of the chunk's {chunk_frames} frames, "
                f"not {shard_frames!r}"
            )
        if zarr_format != 3:
            raise PackError("shards need Zarr format 3")
    on_objects = objects.is_object_url(store)
    if on_objects:
        path = objects.normal_url(os.fspath(store))
        if zarr_format != 3:
            raise PackError(f"{path}: stores on object storage are Zarr 3")
    else:
        path = local_path(store)
        if os.path.dirname(path) == path:
            raise PackError(f"{path}: the root folder cannot be a store")
    dtype = stored_dtype(source.dtype, codec, scale_to_8_bits)
    if on_objects:
        objects.check_target(path, overwrite)
    else:
        check_target(path, overwrite, "a Zarr store", store_problem, source.protects())
    scaled = None
    if dtype != source.dtype:
        scaled = f"{source.dtype} samples scaled to 8 bits over their range (--scale-to-8-bits)"
    note = "; ".join(n for n in (note_of(source), scaled) if n) or None
    return Plan(
        source.pinned(),
        path,
        codec,
        dtype,
        chunk_frames,
        zarr_format,
        overwrite,
        note,
        shard_frames=shard_frames,
        given=os.fspath(store),
    )


def runs_alone(p: Plan, workers: int | None, scheduler: str | None) -> bool:
    """Whether the pack runs in this process: one worker asked for, or, with no
    count asked for, a pack too small for a local cluster to pay."""
    if scheduler:
        return False
    if workers is not None:
        return workers == 1
    return len(os.sched_getaffinity(0)) == 1 or p.raw_bytes < ALONE_BELOW or len(p.tasks()) < 2
