"""The lossless benchmark's corpus: the files of bench/corpus.txt, read into arrays.

`tools/corpus.sh` fetches the files (from the Debian packages the list names)
into build/corpus/PACKAGE/PATH; `load` reads them. Every kind of data is a
list of items; an item is one picture or one stack of frames:

- pictures (photo, grey, scan, screen, picture16): one (h, w) or (h, w, 3)
  array each. Conversions, all exact and reported by `Item.note`: palette
  pictures become RGB (grey when the palette is grey), an alpha channel
  that is opaque everywhere is dropped (RGB kept), signed 16-bit samples
  are offset by 32768 into uint16, and 16-bit samples that are never
  negative are read as they are into uint16;
- video: the first N frames of a clip, decoded to RGB (n, h, w, 3) uint8 at
  full size (PyAV, or pydicom for a DICOM cine);
- stack16: a 16-bit volume as a stack of slices (n, h, w) uint16.
"""

from __future__ import annotations

import gzip
import io
import pathlib
from dataclasses import dataclass, field

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
LIST = ROOT / "bench" / "corpus.txt"
CACHE = ROOT / "build" / "corpus"
KINDS = ("photo", "grey", "scan", "screen", "video", "picture16", "stack16")
TITLES = {
    "photo": "colour photographs",
    "grey": "grey photographs",
    "scan": "scanned documents and drawings",
    "screen": "screenshots and plots",
    "video": "video clips",
    "picture16": "16-bit pictures (DICOM, FITS)",
    "stack16": "16-bit stack (CT volume)",
}


@dataclass
class Entry:
    kind: str
    package: str
    path: str
    sha256: str
    how: dict[str, str] = field(default_factory=dict)

    @property
    def name(self) -> str:
        n = pathlib.PurePosixPath(self.path).name
        return n.removesuffix(".gz")

    def file(self, cache: pathlib.Path = CACHE) -> pathlib.Path:
        return cache / self.package / self.path


@dataclass
class Item:
    kind: str
    name: str
    package: str
    array: np.ndarray  # a picture (h, w[, c]) or a stack (n, h, w[, c])
    note: str = ""

    @property
    def stack(self) -> bool:
        return self.kind in ("video", "stack16")

    @property
    def frames(self) -> list[np.ndarray]:
        return list(self.array) if self.stack else [self.array]


def entries(path: pathlib.Path = LIST) -> list[Entry]:
    out = []
    for line in path.read_text().splitlines():
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        kind, package, p, sha, *rest = words
        if kind not in KINDS:
            raise ValueError(f"{path.name}: unknown kind {kind!r}")
        how = dict(w.split("=", 1) for w in rest)
        out.append(Entry(kind, package, p, sha, how))
    return out


def _picture(path: pathlib.Path) -> tuple[np.ndarray, str]:
    from PIL import Image

    with Image.open(path) as im:
        mode, note = im.mode, ""
        if mode == "P":
            im = im.convert("RGB")
            a = np.asarray(im)
            if (a[..., 0] == a[..., 1]).all() and (a[..., 1] == a[..., 2]).all():
                return np.ascontiguousarray(a[..., 0]), "palette to grey"
            return a, "palette to RGB"
        if mode in ("RGBA", "LA"):
            a = np.asarray(im)
            if (a[..., -1] == 255).all():
                return np.ascontiguousarray(a[..., :-1]), "opaque alpha dropped"
            return a, note
        if mode not in ("L", "RGB", "I;16"):
            raise ValueError(f"{path.name}: mode {mode} not read here")
        return np.asarray(im), note


def _to_u16(a: np.ndarray) -> tuple[np.ndarray, str]:
    if a.dtype.kind == "u" and a.dtype.itemsize <= 2:
        return a.astype(np.uint16), ""
    if a.dtype.kind == "i" and a.dtype.itemsize == 2:
        if a.min() >= 0:
            return a.astype(np.uint16), "int16, never negative, read as uint16"
        return (a.astype(np.int32) + 32768).astype(np.uint16), "int16 + 32768 as uint16"
    raise ValueError(f"{a.dtype} is not 16-bit")


def _dicom(path: pathlib.Path) -> tuple[np.ndarray, str]:
    import pydicom

    ds = pydicom.dcmread(path)
    a = ds.pixel_array
    return a, ""


def _fits(path: pathlib.Path) -> np.ndarray:
    from astropy.io import fits

    with fits.open(path) as hdus:
        for h in hdus:
            if h.data is not None and h.data.ndim >= 2:
                # Stored integers with their offset applied: uint16 with
                # BZERO 32768 comes back as uint16, int16 as int16.
                return np.array(h.data)
    raise ValueError(f"{path.name}: no image")


def _video(path: pathlib.Path, n: int) -> np.ndarray:
    if path.suffix == ".dcm":
        a, _ = _dicom(path)
        return np.ascontiguousarray(a[:n])
    import av

    src: object = io.BytesIO(gzip.decompress(path.read_bytes())) if path.suffix == ".gz" else path
    frames = []
    with av.open(src) as c:  # type: ignore[arg-type]
        stream = c.streams.video[0]
        stream.thread_type = "NONE"
        for f in c.decode(stream):
            frames.append(f.to_ndarray(format="rgb24"))
            if len(frames) == n:
                break
    return np.stack(frames)


def read(e: Entry, cache: pathlib.Path = CACHE, frames: int | None = None) -> Item:
    """The entry's item; frames (videos) overrides the list's count when smaller."""
    path = e.file(cache)
    if not path.exists():
        raise FileNotFoundError(f"{path} is missing: run `bash tools/corpus.sh`")
    note = ""
    if e.kind == "video":
        n = int(e.how["frames"])
        a = _video(path, min(n, frames) if frames else n)
    elif e.kind == "stack16":
        dtype, shape = e.how["raw"].split(":")
        dims = tuple(int(d) for d in shape.split("x"))
        a, note = _to_u16(np.fromfile(path, np.dtype(dtype).newbyteorder("<")).reshape(dims))
        if frames:
            a = a[:frames]
    elif e.kind == "picture16":
        raw = _dicom(path)[0] if path.suffix == ".dcm" else _fits(path)
        a, note = _to_u16(raw)
    else:
        a, note = _picture(path)
    return Item(e.kind, e.name, e.package, np.ascontiguousarray(a), note)


def load(kinds: tuple[str, ...] = KINDS, frames: int | None = None) -> dict[str, list[Item]]:
    """The corpus by kind, in the list's order."""
    out: dict[str, list[Item]] = {k: [] for k in kinds}
    for e in entries():
        if e.kind in out:
            out[e.kind].append(read(e, frames=frames))
    return out


def describe(items: list[Item]) -> str:
    total = sum(i.array.nbytes for i in items)
    return f"{len(items)} items, {total / 1e6:.1f} MB raw"


if __name__ == "__main__":
    for kind, items in load().items():
        print(f"{kind}: {describe(items)}")
        for i in items:
            print(f"  {i.name} ({i.package}): {i.array.shape} {i.array.dtype} {i.note}")
