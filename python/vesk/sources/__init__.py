"""Where the pack job's frames come from.

A ``Source`` has a shape (n, h, w, c), a dtype, ``read(i0, i1)`` giving
frames i0 to i1 - 1, a description, the paths a store must keep clear
of (``protects``), and a copy of itself that checks, wherever it reads,
that its files are the ones the client saw (``pinned``); the pack job needs
nothing else of it. ``SOURCES`` lists
the sources the command line knows, in the order they are asked whether a
SOURCE argument is theirs: ``open_source`` opens it with the first that
claims it, and the command line offers every listed source's options. A new
source is a class in a module of its own and one entry in that list.
"""

from typing import Any, Final

from vesk.sources._apng import Png
from vesk.sources._dicom import Dicom
from vesk.sources._fits import Fits
from vesk.sources._folder import Folder
from vesk.sources._pan import Pan
from vesk.sources._pictures import PictureError
from vesk.sources._source import (
    Frames,
    ListedSource,
    Option,
    Pin,
    Source,
    SourceChanged,
    SourceError,
)
from vesk.sources._tiffstack import TiffStack
from vesk.sources._video import Video

# The sources of files claim them by their content, not their names; the picture
# folder comes last: it claims every SOURCE argument no other source does.
SOURCES: Final[tuple[type[ListedSource], ...]] = (Pan, Video, TiffStack, Fits, Png, Dicom, Folder)


def source_for(spec: str) -> type[ListedSource]:
    """The first source of ``SOURCES`` that claims the SOURCE argument `spec`."""
    for cls in SOURCES:
        if cls.claims(spec):
            return cls
    raise ValueError(
        f"{spec}: no source reads it (the sources: {', '.join(c.name for c in SOURCES)})"
    )


def open_source(spec: str, **options: Any) -> Source:
    """The source that the SOURCE argument `spec` names (a folder of pictures, a
    video, TIFF, FITS or PNG file, a folder of DICOM slices, or "pan"), with its
    `options` (``frames=48, size="1280x720"`` for the pan), each given as text
    or as its value; the others keep their defaults."""
    cls = source_for(spec)
    known = {o.name: o for o in cls.options}
    for k in options:
        if k not in known:
            raise ValueError(
                f"the {cls.name} source takes no option {k!r} "
                f"(its options: {', '.join(known) or 'none'})"
            )
    values = {o.name: o.parse(o.default) for o in cls.options}
    for k, v in options.items():
        values[k] = known[k].parse(v) if isinstance(v, str) else v
    return cls.open(spec, **values)


__all__ = [
    "SOURCES",
    "Dicom",
    "Fits",
    "Folder",
    "Frames",
    "ListedSource",
    "Option",
    "Pan",
    "Pin",
    "PictureError",
    "Png",
    "Source",
    "SourceChanged",
    "SourceError",
    "TiffStack",
    "Video",
    "open_source",
    "source_for",
]
