"""Numeric inner loops of an image and frame codec, on NumPy arrays.

Every function takes its arguments by position only. Read-only array
arguments accept anything NumPy converts to the stated dtype; an in-place
target must already be an array of exactly that dtype (in native byte
order), or the result lands in a temporary copy and is lost.
"""

from collections.abc import Buffer
from typing import Any, SupportsIndex

import numpy as np
from numpy.typing import ArrayLike, NDArray

# Paths and preset names: a str is encoded to UTF-8, bytes pass unchanged.
type _Text = str | bytes | bytearray
# The module reads metadata from a dict (other mappings are refused); the
# values are not constrained, and dict is invariant, so a dict[str, bool]
# must be accepted too.
type _Meta = dict[Any, Any]
type _Bands = tuple[
    NDArray[np.float32], NDArray[np.float32], NDArray[np.float32], NDArray[np.float32]
]

def ycocg_forward(a: NDArray[np.int32], /) -> None:
    """RGB to (Y, Co, Cg) in place, by reversible integer lifting; `a` is (h, w, 3)."""

def ycocg_inverse(b: Buffer, /) -> None:
    """(Y, Co, Cg) back to RGB in place, in a writable C-contiguous float32 buffer."""

def haar_level(b: ArrayLike, /) -> _Bands:
    """One Haar level of each (h, w) plane of an (n, c, h, w) array: (LL, HL, LH, HH)."""

def ihaar_level(
    LL: ArrayLike, HL: ArrayLike, LH: ArrayLike, HH: ArrayLike, /
) -> NDArray[np.float32]:
    """The (n, c, 2h, 2w) planes rebuilt from four (n, c, h, w) Haar bands."""

def calculate_checksum(d: ArrayLike, /) -> int:
    """The sum of the bytes of `d` modulo 2**32 - 1."""

def block_xor(t: NDArray[np.uint8], s: ArrayLike, /) -> None:
    """t ^= s, in place, over the bytes of `t`."""

def calculate_frame_diff(p: ArrayLike, c: ArrayLike, d: NDArray[np.float32], /) -> None:
    """d = c - p as float32, in place, for two uint8 frames."""

def select_best_filters(
    r0: ArrayLike, r1: ArrayLike, r2: ArrayLike, r3: ArrayLike, /
) -> NDArray[np.uint8]:
    """For each row, the index (0..3) of the int16 residual plane with the smallest cost."""

def parse_header(d: ArrayLike, /) -> tuple[int, int, int, int]:
    """The fields (width, height, byte 12, metadata length) of a 17-byte container header."""

def c_encode_lossy(
    input: ArrayLike, chans: SupportsIndex, quality: SupportsIndex, preset: _Text, meta: _Meta, /
) -> bytes:
    """A lossy stream of `chans` (h, w) planes (multiples of 16, samples 0..255), quality 0..15."""

def c_decode_lossy(
    data_bytes: bytes, w: SupportsIndex, h: SupportsIndex, chans: SupportsIndex, meta: _Meta, /
) -> NDArray[np.uint8]:
    """The (h, w, chans) uint8 picture of a lossy stream."""

def c_save_file(path: _Text, data: bytes, /) -> None:
    """Writes `data` as the whole content of the file at `path`."""

def c_load_file(path: _Text, /) -> bytes:
    """The whole content of the regular file at `path`."""

def paeth_filter(
    arr: ArrayLike,
    left: ArrayLike,
    above: ArrayLike,
    above_left: ArrayLike,
    out: NDArray[np.int16],
    /,
) -> None:
    """Paeth prediction residuals of the int16 plane `arr` into `out`, in place."""

def tile_copy(
    source: ArrayLike,
    target: NDArray[np.float32],
    ty: SupportsIndex,
    tx: SupportsIndex,
    tile_size: SupportsIndex,
    gh: SupportsIndex,
    gw: SupportsIndex,
    /,
) -> None:
    """Copies the tile at block (ty, tx) of the (gh, 16, gw, 16) grid `source` to `target`."""

def untile_copy(
    source: ArrayLike,
    target: NDArray[np.float32],
    ty: SupportsIndex,
    tx: SupportsIndex,
    tile_size: SupportsIndex,
    gh: SupportsIndex,
    gw: SupportsIndex,
    /,
) -> None:
    """Copies the tile `source` back into the (gh, 16, gw, 16) grid `target` at block (ty, tx)."""
