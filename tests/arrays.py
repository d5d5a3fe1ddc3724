"""Array layouts that the tests share."""
import numpy as np


def misaligned(a):
    """A writable copy of a whose data starts one byte past an aligned address."""
    raw = np.frombuffer(bytearray(a.nbytes + 1), np.uint8)[1:]
    out = raw.view(a.dtype).reshape(a.shape)
    out[...] = a
    return out
