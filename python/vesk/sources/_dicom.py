"""A DICOM series (a folder of slices) as frames, through pydicom."""

from __future__ import annotations

import os
import pathlib
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, replace
from typing import Any, ClassVar, Final

import numpy as np

from vesk.sources import _pictures as pictures
from vesk.sources._pictures import reading
from vesk.sources._source import Frames, Option, Pin, SourceError, check_pin, library, pin

PREAMBLE: Final = 128  # a DICOM file's bytes before its "DICM"
DICOMDIR: Final = "1.2.840.10008.1.3.10"  # the index of a medium, not a slice
# The transfer syntaxes whose samples decode to the same values whatever decodes
# them: uncompressed, and compressed without loss. Lossy ones are refused.
EXACT: Final = frozenset(
    {
        "1.2.840.10008.1.2",  # Implicit VR Little Endian
        "1.2.840.10008.1.2.1",  # Explicit VR Little Endian
        "1.2.840.10008.1.2.1.99",  # Deflated Explicit VR Little Endian
        "1.2.840.10008.1.2.2",  # Explicit VR Big Endian
        "1.2.840.10008.1.2.5",  # RLE Lossless
        "1.2.840.10008.1.2.4.57",  # JPEG Lossless
        "1.2.840.10008.1.2.4.70",  # JPEG Lossless, first-order prediction
        "1.2.840.10008.1.2.4.80",  # JPEG-LS Lossless
        "1.2.840.10008.1.2.4.90",  # JPEG 2000 Lossless Only
        "1.2.840.10008.1.2.4.110",  # JPEG XL Lossless
        "1.2.840.10008.1.2.4.201",  # HTJ2K Lossless
        "1.2.840.10008.1.2.4.202",  # HTJ2K Lossless RPCL
    }
)
# Photometric interpretations whose samples are kept as they are, and their channels.
PHOTOMETRIC: Final = {"MONOCHROME1": 1, "MONOCHROME2": 1, "RGB": 3, "YBR_FULL": 3}
# How far apart two slices' direction cosines may be and still be one orientation.
COSINE_TOLERANCE: Final = 1e-4


def is_dicom(path: str) -> bool:
    return pictures.head(path, PREAMBLE + 4)[PREAMBLE:] == b"DICM"


@dataclass(frozen=True)
class Slice:
    """What a slice's header says, as far as the series needs it."""

    name: str
    series: str
    syntax: str
    kind: tuple[int, int, int, int, int, str]  # rows, columns, samples, bits, signed, photometric
    position: tuple[float, ...] | None  # ImagePositionPatient
    cosines: tuple[float, ...] | None  # ImageOrientationPatient
    instance: int | None
    values: dict[str, Any]  # the rescale, units, window...


# Header values the store keeps for the frames, by their keyword: one value when
# every slice has the same, else one per frame.
KEPT: Final = {
    "RescaleSlope": "rescale_slope",
    "RescaleIntercept": "rescale_intercept",
    "RescaleType": "rescale_type",
    "Units": "units",
    "WindowCenter": "window_center",
    "WindowWidth": "window_width",
    "BitsStored": "bits_stored",
    "Modality": "modality",
    "PixelSpacing": "pixel_spacing",
    "SliceThickness": "slice_thickness",
    "ImageOrientationPatient": "image_orientation",
}


def plain(v: Any) -> Any:
    """A DICOM value as JSON holds it: numbers (DICOM's decimal and integer
    strings) as numbers, several values as a list."""
    if isinstance(v, bool | str):
        return v
    if isinstance(v, int):
        return int(v)
    if isinstance(v, float):
        return float(v)
    if isinstance(v, Sequence) and not isinstance(v, bytes):
        return [plain(x) for x in v]
    return str(v)


def header(path: str, name: str) -> Slice | None:
    """The header of the DICOM file at `path`, its pixel data not read; None for
    a DICOMDIR (the index of a medium)."""
    import pydicom

    with pictures.open_regular(path) as f, reading(path, "DICOM"):
        try:
            ds = pydicom.dcmread(f, defer_size=4096)
        except pydicom.errors.InvalidDicomError:
            raise SourceError(f"{path}: not a DICOM file, in a folder of DICOM slices") from None
        meta = getattr(ds, "file_meta", None)
        syntax = str(getattr(meta, "TransferSyntaxUID", ""))
        if str(getattr(meta, "MediaStorageSOPClassUID", "")) == DICOMDIR:
            return None
        if "PixelData" not in ds:
            raise SourceError(f"{path}: a DICOM file without pixel data, not a slice")
        frames = int(ds.get("NumberOfFrames", 1) or 1)
        if frames != 1:
            raise SourceError(
                f"{path}: a DICOM file of {frames} frames; this reads series of one slice a file"
            )
        kind = slice_kind(ds)
        position = ds.get("ImagePositionPatient")
        cosines = ds.get("ImageOrientationPatient")
        instance = ds.get("InstanceNumber")
        return Slice(
            name,
            str(ds.get("SeriesInstanceUID", "")),
            syntax,
            kind,
            tuple(float(v) for v in position) if position is not None else None,
            tuple(float(v) for v in cosines) if cosines is not None else None,
            int(instance) if instance is not None and str(instance) != "" else None,
            {k: plain(ds[k].value) for k in KEPT if k in ds and ds[k].value is not None},
        )


def slice_kind(ds: Any) -> tuple[int, int, int, int, int, str]:
    """A slice's rows, columns, samples a pixel, bits a sample, whether signed, and
    photometric interpretation: what every slice of a series shares."""
    return (
        int(ds.Rows),
        int(ds.Columns),
        int(ds.SamplesPerPixel),
        int(ds.BitsAllocated),
        int(ds.PixelRepresentation),
        str(ds.PhotometricInterpretation),
    )


def check_kind(path: str, kind: tuple[int, int, int, int, int, str]) -> np.dtype[Any]:
    """The sample type of slices of `kind`, when this reads them exactly."""
    rows, cols, spp, bits, signed, photometric = kind
    if PHOTOMETRIC.get(photometric) != spp:
        raise SourceError(
            f"{path}: {spp} samples a pixel of photometric interpretation {photometric}; "
            f"this reads MONOCHROME1, MONOCHROME2, RGB and YBR_FULL"
        )
    if bits not in (8, 16, 32) or signed not in (0, 1):
        raise SourceError(f"{path}: {bits}-bit samples; this reads 8, 16 and 32")
    pictures.check_pixels(path, cols, rows)
    return sample_type(kind)


def sample_type(kind: tuple[int, int, int, int, int, str]) -> np.dtype[Any]:
    return np.dtype(f"{'iu'[kind[4] == 0]}{kind[3] // 8}")


def check_syntax(path: str, syntax: str) -> None:
    """Refuses a transfer syntax whose samples this cannot decode exactly here."""
    from pydicom.pixels.decoders.base import get_decoder
    from pydicom.uid import UID

    name = UID(syntax).name if syntax else "none"
    if syntax not in EXACT:
        raise SourceError(
            f"{path}: transfer syntax {name}, which does not keep the samples exactly "
            f"(or is unknown here)"
        )
    if UID(syntax).is_compressed and not get_decoder(UID(syntax)).is_available:
        raise SourceError(
            f"{path}: transfer syntax {name}, which pydicom cannot decode here "
            f"(it needs a decoding plugin, such as pylibjpeg's)"
        )


def order(root: str, slices: list[Slice]) -> tuple[list[Slice], list[float] | None]:
    """The slices in their order in space: by position along the normal of their
    common orientation, then by instance number; by instance number alone
    when any lacks its position. With the positions along the normal."""
    if all(s.position is not None and s.cosines is not None for s in slices):
        cos = np.array([s.cosines for s in slices], np.float64)
        if cos.shape[1] != 6 or np.abs(cos - cos[0]).max() > COSINE_TOLERANCE:
            raise SourceError(
                f"{root}: its slices lie in different orientations (ImageOrientationPatient)"
            )
        normal = np.cross(cos[0, :3], cos[0, 3:])
        at = [float(np.dot(s.position or (), normal)) for s in slices]
        keyed = sorted(zip(at, slices, strict=True), key=lambda p: (p[0], p[1].instance or 0))
        return [s for _, s in keyed], [a for a, _ in keyed]
    if all(s.instance is not None for s in slices):
        return sorted(slices, key=lambda s: s.instance or 0), None
    raise SourceError(
        f"{root}: its slices carry neither ImagePositionPatient nor InstanceNumber: "
        f"their order is unknown"
    )


@dataclass(frozen=True)
class Dicom:
    """The slices of a DICOM series, one file each in a folder, as frames in their
    order in space (by ImagePositionPatient along the slices' normal, then
    InstanceNumber). Samples are as stored (uint8, int16, uint16 ...; RGB or YBR
    as they are), the rescale slope and intercept, units and window kept in the
    store's attributes, not applied."""

    root: str
    files: tuple[str, ...]  # in frame order
    kind: tuple[int, int, int, int, int, str]
    kept: tuple[tuple[str, Any], ...]
    pins: tuple[Pin, ...] | None = None  # each file as the client saw it, checked before reading

    name: ClassVar[str] = "dicom"
    usage: ClassVar[str] = "a folder of DICOM slices of one series"
    options: ClassVar[tuple[Option, ...]] = ()

    @classmethod
    def claims(cls, spec: str) -> bool:
        """A folder whose first files (in name order) include a DICOM file."""
        try:
            names = sorted(n for n in os.listdir(spec) if not n.startswith("."))
        except OSError:
            return False
        return any(is_dicom(os.path.join(spec, n)) for n in names[:16])

    @classmethod
    def open(cls, spec: str, **options: Any) -> Dicom:
        root = str(pathlib.Path(spec).resolve())
        library("pydicom", "pydicom", "pydicom", root)
        slices = []
        for n in sorted(os.listdir(root)):
            path = os.path.join(root, n)
            if n.startswith(".") or os.path.isdir(path):
                continue  # hidden files and folders are not slices
            s = header(path, n)
            if s is not None:
                slices.append(s)
        if not slices:
            raise SourceError(f"{root}: no DICOM slices in it")
        series = sorted({s.series for s in slices})
        if len(series) > 1:
            raise SourceError(
                f"{root}: slices of {len(series)} series ({', '.join(series[:3])}"
                f"{', ...' if len(series) > 3 else ''}); pack each series' folder alone"
            )
        first = slices[0]
        for s in slices:
            if s.kind != first.kind:
                raise SourceError(
                    f"{os.path.join(root, s.name)}: {words(s.kind)}, while "
                    f"{os.path.join(root, first.name)} is {words(first.kind)}: the slices differ"
                )
            check_syntax(os.path.join(root, s.name), s.syntax)
        check_kind(os.path.join(root, first.name), first.kind)
        ordered, positions = order(root, slices)
        kept: dict[str, Any] = {"series_instance_uid": first.series}
        for k, key in KEPT.items():
            values = [s.values.get(k) for s in ordered]
            if any(v is not None for v in values):
                kept[key] = values[0] if all(v == values[0] for v in values) else values
        if positions is not None:
            kept["positions"] = positions
        kept["instance_numbers"] = [s.instance for s in ordered]
        kept["photometric_interpretation"] = first.kind[5]
        source = cls(root, tuple(s.name for s in ordered), first.kind, tuple(kept.items()))
        source.read(0, 1)  # the first slice decodes here, or the pack stops now
        return source

    @property
    def shape(self) -> tuple[int, int, int, int]:
        return (len(self.files), self.kind[0], self.kind[1], self.kind[2])

    @property
    def dtype(self) -> np.dtype[Any]:
        return sample_type(self.kind)

    def read(self, i0: int, i1: int) -> Frames:
        import pydicom

        out = np.empty((i1 - i0, *self.shape[1:]), self.dtype)
        for k, name in enumerate(self.files[i0:i1]):
            path = os.path.join(self.root, name)
            if self.pins is not None:
                check_pin(path, self.pins[i0 + k])
            with pictures.open_regular(path) as f, reading(path, "DICOM"):
                ds = pydicom.dcmread(f)
                syntax = str(ds.file_meta.TransferSyntaxUID)
                kind = slice_kind(ds)
                if kind != self.kind:
                    raise SourceError(
                        f"{path}: now {words(kind)}, no longer {words(self.kind)} as when the "
                        f"pack began"
                    )
                check_syntax(path, syntax)
                ds.pixel_array_options(as_rgb=False)
                a = ds.pixel_array
                if a.shape[:2] != out.shape[1:3] or a.dtype.itemsize != self.dtype.itemsize:
                    raise SourceError(f"{path}: its pixel data decodes to {a.shape} {a.dtype}")
                out[k] = a.reshape(out.shape[1:])
        return out

    def describe(self) -> str:
        return f"{len(self.files)} slices of the DICOM series in {self.root}"

    def pinned(self) -> Dicom:
        paths = [os.path.join(self.root, n) for n in self.files]
        # Reading and hashing leave the interpreter lock: a few files at once.
        pool = ThreadPoolExecutor(8)
        try:
            return replace(self, pins=tuple(pool.map(pin, paths)))
        finally:
            pool.shutdown(wait=False, cancel_futures=True)

    def protects(self) -> dict[str, str]:
        return {self.root: "the source folder"}

    def attributes(self) -> dict[str, Any]:
        return {"dicom": {"files": list(self.files), **dict(self.kept)}}

    def note(self) -> str | None:
        kept = dict(self.kept)
        rescale = [
            f"{w} {kept[k]}"
            for k, w in (("rescale_slope", "slope"), ("rescale_intercept", "intercept"))
            if k in kept and not isinstance(kept[k], list)
        ]
        varies = any(isinstance(kept.get(k), list) for k in ("rescale_slope", "rescale_intercept"))
        if not rescale and not varies:
            return None
        what = "slice by slice" if varies else ", ".join(rescale)
        return (
            f"DICOM samples as stored; their rescale ({what}) is kept in the store's "
            f"attributes, not applied"
        )


def words(kind: tuple[int, int, int, int, int, str]) -> str:
    rows, cols, spp, bits, signed, photometric = kind
    return f"{cols} x {rows} {photometric} of {bits}-bit {'signed' if signed else 'unsigned'}"
