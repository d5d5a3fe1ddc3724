# The package's extension: kernels beyond vesk_cpp's functions (src/native/module.cpp).
from collections.abc import Buffer

def lossy_decode(
    l0: Buffer, l1: Buffer, l2: Buffer, h: int, w: int, chans: int, quality: int, out: Buffer
) -> None: ...
def png_unfilter(data: Buffer, rows: int, row_bytes: int, bpp: int) -> None: ...
