# The package's extension: kernels beyond vesk_cpp's functions (src/native/).
from collections.abc import Buffer, Sequence

import numpy as np
import numpy.typing as npt

lossy_max_side: int
lossless_modes: dict[str, int]
lossless_max_channels: int
lossless_max_shifts: int
lossless_no_shift: int
lossless_v2_profiles: dict[str, int]
lossless_v2_chunk_coder: int
lossless_v2_stored_frame: int
lossless_v2_zstd_frame: int

def lossy_lzma_preset(preset: str) -> int: ...
def lossy_layer_bytes(h: int, w: int, chans: int) -> tuple[int, int, int]: ...
def lossy_layers(
    stream: Buffer,
) -> tuple[int, tuple[tuple[int, int], tuple[int, int], tuple[int, int]]]: ...
def lossy_encode_layers(frame: npt.ArrayLike, quality: int) -> tuple[bytes, bytes, bytes]: ...
def lossy_stream(quality: int, l0: Buffer, l1: Buffer, l2: Buffer) -> bytes: ...
def lossy_decode(
    l0: Buffer, l1: Buffer, l2: Buffer, h: int, w: int, chans: int, quality: int, out: Buffer
) -> None: ...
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
) -> tuple[bytes, list[npt.NDArray[np.uint8]]]: ...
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
def lossless_plan(
    table: Buffer,
    frames: int,
    h: int,
    w: int,
    chans: int,
    depth: int,
    colour: bool,
    units: Sequence[int],
) -> list[list[int]]: ...
def lossless_decode(
    table: Buffer,
    index: int,
    pieces: Sequence[Buffer],
    prev: Buffer | None,
    h: int,
    w: int,
    chans: int,
    depth: int,
    colour: bool,
    out: Buffer,
) -> None: ...
def lossless_v2_encode(
    frame: Buffer, h: int, w: int, chans: int, depth: int, colour: bool, profile: int
) -> bytes: ...
def lossless_v2_decode(
    stream: Buffer, h: int, w: int, chans: int, depth: int, colour: bool, out: Buffer
) -> None: ...
def lossless_v2_decoder_memory(h: int, w: int, chans: int, depth: int, colour: bool) -> int: ...
def lossless_v2_min_payload(raw_bytes: int) -> int: ...
def png_unfilter(data: Buffer, rows: int, row_bytes: int, bpp: int) -> None: ...
