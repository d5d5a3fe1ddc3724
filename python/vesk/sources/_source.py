"""What a source of frames is to the pack job, and to the command line."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, ClassVar, Protocol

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
