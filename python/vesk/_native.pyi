# The package's extension: kernels beyond vesk_cpp's functions (src/native/module.cpp).
from collections.abc import Buffer, Sequence

import numpy as np
import numpy.typing as npt

def lossy_decode(
    l0: Buffer, l1: Buffer, l2: Buffer, h: int, w: int, chans: int, quality: int, out: Buffer
) -> None: ...
def png_unfilter(data: Buffer, rows: int, row_bytes: int, bpp: int) -> None: ...
def lossless_encode(
    frame: Buffer,
    prev: Buffer | None,
    h: int,
    w: int,
    chans: int,
    depth: int,
    colour: bool,
    mode: int,
    shifts: Sequence[tuple[int, int]],
    block_log2: int,
    map: Buffer | None,
    tshift: Sequence[int] | None,
) -> tuple[list[int], list[int], npt.NDArray[np.uint8]]: ...
def lossless_block_costs(
    frame: Buffer,
    prev: Buffer | None,
    h: int,
    w: int,
    chans: int,
    depth: int,
    colour: bool,
    candidates: Sequence[tuple[int, Sequence[tuple[int, int]]]],
    log2: int,
    row_step: int,
) -> npt.NDArray[np.uint64]: ...
def lossless_decode(
    streams: Sequence[Buffer],
    counts: Sequence[int],
    prev: Buffer | None,
    h: int,
    w: int,
    chans: int,
    depth: int,
    colour: bool,
    mode: int,
    shifts: Sequence[tuple[int, int]],
    block_log2: int,
    map: Buffer | None,
    tshift: Sequence[int],
    out: Buffer,
) -> None: ...
