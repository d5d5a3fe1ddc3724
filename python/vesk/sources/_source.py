"""What a source of frames is to the pack job, and to the command line."""

from __future__ import annotations

import hashlib
import os
import socket
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, ClassVar, Final, Protocol

import numpy as np
import numpy.typing as npt

Frames = npt.NDArray[Any]


class Source(Protocol):
    """Frames to pack: a stack of shape (n, h, w, c) of one dtype.

    A source is small and picklable: the client plans with it, and each Dask
    worker calls ``read`` for the frames of its own chunks only.
    """

    @property
    def shape(self) -> tuple[int, int, int, int]: ...

    @property
    def dtype(self) -> np.dtype[Any]: ...

    def read(self, i0: int, i1: int) -> Frames:
        """Frames i0 to i1 - 1, as an array of shape (i1 - i0, h, w, c)."""
        ...

    def describe(self) -> str:
        """A few words for the report and the store's attributes."""
        ...

    def protects(self) -> dict[str, str]:
        """The paths a store may never replace, lie inside or hold (the files
        the frames are read from), each with the words that name it in a
        refusal ("the source folder")."""
        ...

    def pinned(self) -> Source:
        """The source as it is now, for reading elsewhere: a copy that checks,
        before it reads a file, that the file is the one seen here (``pin``,
        ``check_pin``), and raises SourceChanged otherwise. A source that reads
        no files gives itself."""
        ...


@dataclass(frozen=True)
class Option:
    """A setting a source takes: ``--NAME VALUE`` on the command line, ``NAME=``
    in ``open_source``. `parse` turns text into the value the source's
    ``open`` gets, raising ValueError that says why it cannot; `default`
    is the text used when the option is not given."""

    name: str
    parse: Callable[[str], Any]
    default: str
    help: str
    metavar: str | None = None


class ListedSource(Source, Protocol):
    """A source class of ``vesk.sources.SOURCES``: how it is named on the
    command line, which options it takes, and how it opens a SOURCE argument."""

    name: ClassVar[str]
    """One word for messages: "pan", "folder"."""
    usage: ClassVar[str]
    """What a SOURCE argument it reads looks like, for the command line's help."""
    options: ClassVar[tuple[Option, ...]]

    @classmethod
    def claims(cls, spec: str) -> bool:
        """Whether the SOURCE argument `spec` is one for this source; the sources
        are asked in their list's order, and the first that claims it opens it."""
        ...

    @classmethod
    def open(cls, spec: str, **options: Any) -> Source:
        """The source `spec` names, with every one of its options' values."""
        ...


def positive_int(text: str) -> int:
    """A whole number of 1 or more."""
    try:
        v = int(text)
    except ValueError:
        raise ValueError(f"must be a whole number, not {text!r}") from None
    if v < 1:
        raise ValueError(f"must be 1 or more, not {v}")
    return v


# --- what a source may add to a pack -------------------------------------------------------
#
# Two methods a source may have, beside those of ``Source``:
#
# - ``attributes() -> dict``: metadata the store keeps beside the frames (a DICOM
#   series' rescale slope and intercept, a FITS cube's BZERO and BSCALE, the
#   orientation applied to pictures), under keys named for what they describe
#   ("dicom", "fits", "orientation"); the plan merges them into the store's
#   "vesk" attributes.
# - ``note() -> str | None``: what the frames are, when they are not simply the
#   file's samples (turned as viewers show them, video chroma repeated), for the
#   pack's report.


def attributes_of(source: Source) -> dict[str, Any]:
    """The store attributes `source` adds (none when it has no ``attributes``)."""
    attributes = getattr(source, "attributes", None)
    return dict(attributes()) if attributes is not None else {}


def note_of(source: Source) -> str | None:
    """The report's note on the frames of `source`, if it has one."""
    note = getattr(source, "note", None)
    return note() if note is not None else None


class SourceError(ValueError):
    """A source that cannot be read (exactly); the message is one line naming it."""


def library(module: str, name: str, package: str, what: str) -> Any:
    """The optional library `module`, imported when a source needs it; when it is
    missing, a SourceError that says what reads `what` and how to install it."""
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError:
        raise SourceError(
            f"{what}: reading it needs {name}, which is not installed "
            f"(pip install {package}, or the extra vesk_cpp[sources])"
        ) from None


# --- pinned files ------------------------------------------------------------------------

PIN_SAMPLE: Final = 1 << 20  # bytes hashed at each end of a larger file


class SourceChanged(ValueError):
    """A file of a pinned source that is not the one the client saw; the message
    names the host and the file."""


@dataclass(frozen=True)
class Pin:
    """What identifies a file: its size, modification time and a hash of its
    content (all of it up to twice ``PIN_SAMPLE`` bytes, else its first and
    last ``PIN_SAMPLE`` bytes)."""

    size: int
    mtime_ns: int
    sha256: str


def pin(path: str) -> Pin:
    """The pin of the regular file at `path`, taken from one open descriptor."""
    from vesk.sources._pictures import open_regular

    with open_regular(path) as f:
        st = os.fstat(f.fileno())
        h = hashlib.sha256()
        if st.st_size <= 2 * PIN_SAMPLE:
            h.update(f.read())
        else:
            h.update(f.read(PIN_SAMPLE))
            f.seek(st.st_size - PIN_SAMPLE)
            h.update(f.read(PIN_SAMPLE))
    return Pin(st.st_size, st.st_mtime_ns, h.hexdigest())


def check_pin(path: str, want: Pin) -> None:
    """Raises SourceChanged, naming this host and the file, unless the file at
    `path` is the one `want` pinned."""
    try:
        got: Pin | None = pin(path)
    except ValueError:
        got = None
    if got == want:
        return
    if got is None:
        why = "it does not read"
    elif got.size != want.size:
        why = f"{got.size} bytes, not {want.size}"
    elif got.sha256 != want.sha256:
        why = "other content"
    else:
        why = "modified since"
    raise SourceChanged(
        f"{path} on {socket.gethostname()} is not the file the pack began with ({why}): "
        f"the workers must see the client's files at the same path"
    )
