"""A FITS cube as frames, through astropy."""

from __future__ import annotations

import math
import os
import pathlib
from dataclasses import dataclass, replace
from typing import Any, ClassVar, Final

import numpy as np

from vesk.sources import _pictures as pictures
from vesk.sources._pictures import reading
from vesk.sources._source import Frames, Option, Pin, SourceError, check_pin, library, pin

FITS_MAGIC: Final = b"SIMPLE  ="
# BITPIX: the samples of a data unit, big-endian in the file.
BITPIX: Final = {8: ">u1", 16: ">i2", 32: ">i4", 64: ">i8", -32: ">f4", -64: ">f8"}
# Header keywords the store keeps beside the frames, when the header has them.
KEPT: Final = ("BZERO", "BSCALE", "BUNIT", "BLANK", "DATAMIN", "DATAMAX")


def open_fits(f: Any) -> Any:
    """The HDU list of a FITS file opened in `f`, samples as stored: BZERO and
    BSCALE not applied, signed 16-bit samples not made unsigned."""
    from astropy.io import fits  # type: ignore[import-untyped]

    return fits.open(f, memmap=False, do_not_scale_image_data=True, uint=False, mode="readonly")


def image_units(hdus: Any) -> list[int]:
    """The indices of the units of `hdus` that hold an image of samples."""
    return [i for i, h in enumerate(hdus) if h.is_image and h.header.get("NAXIS", 0) > 0]


@dataclass(frozen=True)
class Fits:
    """The image data unit of a FITS file as frames along its first axis (the
    last FITS axis, NAXISn; further axes run over the frames too): a cube gives
    NAXIS3 frames of NAXIS2 rows of NAXIS1 samples, an image one frame. Samples
    are the file's own, exactly (uint8, int16, int32, int64, float32, float64),
    BZERO and BSCALE not applied but kept in the store's attributes."""

    path: str
    hdu: int
    dims: tuple[int, ...]  # the data's shape, NumPy's order (NAXISn first)
    bitpix: int
    header: str  # the unit's header cards, for the store's attributes
    kept: tuple[tuple[str, Any], ...]
    pins: tuple[Pin, ...] | None = None  # the file as the client saw it, checked before reading

    name: ClassVar[str] = "fits"
    usage: ClassVar[str] = "a FITS cube (frames along its first axis)"
    options: ClassVar[tuple[Option, ...]] = ()

    @classmethod
    def claims(cls, spec: str) -> bool:
        return pictures.head(spec, len(FITS_MAGIC)) == FITS_MAGIC

    @classmethod
    def open(cls, spec: str, **options: Any) -> Fits:
        path = str(pathlib.Path(spec).resolve())
        library("astropy", "astropy", "astropy", path)
        with pictures.open_regular(path) as f, reading(path, "FITS"), open_fits(f) as hdus:
            size = os.fstat(f.fileno()).st_size
            units = image_units(hdus)
            if len(units) != 1:
                raise SourceError(
                    f"{path}: holds {len(units) or 'no'} image data units"
                    + (f" (HDUs {', '.join(map(str, units))})" if units else "")
                    + "; this reads FITS files of one"
                )
            i = units[0]
            h = hdus[i]
            dims = tuple(int(d) for d in h.shape)
            bitpix = int(h.header["ZBITPIX" if h.header.get("ZIMAGE") else "BITPIX"])
            if len(dims) < 2 or bitpix not in BITPIX:
                raise SourceError(
                    f"{path}: its data unit {i} is {len(dims)}-dimensional of BITPIX "
                    f"{bitpix}, not pictures"
                )
            pictures.check_pixels(path, dims[-1], dims[-2])
            info = h.fileinfo()
            if not h.header.get("ZIMAGE") and info["datLoc"] + info["datSpan"] > size:
                raise SourceError(
                    f"{path}: truncated FITS (its data unit {i} needs "
                    f"{info['datLoc'] + info['datSpan']} bytes, the file has {size})"
                )
            header = h.header.tostring(sep="\n", padding=False)
            kept = tuple((k, plain(h.header[k])) for k in KEPT if k in h.header)
        return cls(path, i, dims, bitpix, header, kept)

    @property
    def shape(self) -> tuple[int, int, int, int]:
        return (math.prod(self.dims[:-2]), self.dims[-2], self.dims[-1], 1)

    @property
    def dtype(self) -> np.dtype[Any]:
        return np.dtype(BITPIX[self.bitpix]).newbyteorder("=")

    def read(self, i0: int, i1: int) -> Frames:
        if self.pins is not None:
            check_pin(self.path, self.pins[0])
        out = np.empty((i1 - i0, *self.shape[1:]), self.dtype)
        lead = self.dims[:-2]
        with pictures.open_regular(self.path) as f, reading(self.path, "FITS"):
            with open_fits(f) as hdus:
                h = hdus[self.hdu] if self.hdu < len(hdus) else None
                if h is None or not h.is_image or tuple(h.shape) != self.dims:
                    raise SourceError(
                        f"{self.path}: its data unit {self.hdu} is no longer the "
                        f"{' x '.join(map(str, self.dims))} image it was when the pack began"
                    )
                if len(lead) <= 1:
                    part = h.section[i0:i1] if lead else h.section[...][None]
                    out[..., 0] = part
                else:
                    for k in range(i0, i1):
                        out[k - i0, ..., 0] = h.section[np.unravel_index(k, lead)]
        return out

    def describe(self) -> str:
        return f"{self.shape[0]} frames of the FITS file {self.path}"

    def pinned(self) -> Fits:
        return replace(self, pins=(pin(self.path),))

    def protects(self) -> dict[str, str]:
        return {self.path: "the source file"}

    def attributes(self) -> dict[str, Any]:
        return {
            "fits": {
                "hdu": self.hdu,
                "naxis": list(reversed(self.dims)),
                "bitpix": self.bitpix,
                **{k.lower(): v for k, v in self.kept},
                "scaling": "not applied: a value is BZERO + BSCALE * sample",
                "header": self.header,
            }
        }


def plain(v: Any) -> Any:
    """A header value as JSON holds it."""
    return v if isinstance(v, bool | int | float | str) else str(v)
