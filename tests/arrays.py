"""Array layouts and hostile inputs that the tests share."""
import math

import numpy as np
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp


def misaligned(a):
    """A writable copy of a whose data starts one byte past an aligned address."""
    raw = np.frombuffer(bytearray(a.nbytes + 1), np.uint8)[1:]
    out = raw.view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


# ---- hostile inputs for property tests ----------------------------------

# float32 bit patterns worth a place in every float input: signed zeros,
# denormals, the largest finite values, infinities, quiet and signalling
# NaNs of both signs and several payloads, and values around rounding edges.
F32_SPECIAL_BITS = [
    0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007FFFFF, 0x807FFFFF, 0x00800000,
    0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7FC00001,
    0x7FFFFFFF, 0xFFFFFFFF, 0x7F800001, 0xFFA00005, 0x7FBFFFFF, 0x4B000000, 0x4B000001,
    0xCB800000, 0x3F000000, 0xBF000000, 0x3FC00000, 0xBFC00000, 0x3F800000, 0xBF800000,
]
F64_SPECIALS = [0.0, -0.0, 5e-324, -5e-324, 1e-40, -1e-45, 3.4028235e38, 3.5e38, -1e300,
                math.inf, -math.inf, math.nan, -math.nan, 2.0**24 + 1, 0.5, -0.5, -1.5]


def _integer_specials(dtype):
    info = np.iinfo(dtype)
    picks = [info.min, info.max, 0, 1, -1, info.min + 1, info.max - 1, 2**30, -(2**30),
             2**31 - 1, -(2**31), 255, 256, -32768, 32767]
    return np.array([p for p in picks if info.min <= p <= info.max], dtype)


def _element_bits(dtype):
    """Hypothesis elements for small arrays, as raw bits where that matters."""
    if dtype.kind == "b":
        return np.dtype(bool), st.booleans()
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return dtype, st.integers(int(info.min), int(info.max)) | st.sampled_from(
            _integer_specials(dtype).tolist())
    if dtype.itemsize == 4:  # float32: any bit pattern, signalling NaNs included
        return np.dtype(np.uint32), st.integers(0, 2**32 - 1) | st.sampled_from(F32_SPECIAL_BITS)
    return np.dtype(np.float64), st.floats() | st.sampled_from(F64_SPECIALS)


@st.composite
def values(draw, dtype, shape):
    """An array of dtype and shape holding awkward values of the whole range:
    extremes and, for floats, NaNs (several payloads and signs), infinities,
    -0.0, denormals and huge values, among ordinary ones."""
    dtype = np.dtype(dtype)
    native = dtype.newbyteorder("=")
    size = math.prod(shape)
    gen, elements = _element_bits(native)
    if size <= 64:
        raw = draw(hnp.arrays(gen, shape, elements=elements))
    else:
        rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
        kinds = draw(st.lists(st.sampled_from(["any", "special", "ordinary", "small"]),
                              min_size=1, max_size=4))
        pick = rng.integers(0, len(kinds), size)
        raw = np.empty(size, gen)
        for k, kind in enumerate(kinds):
            m = int((pick == k).sum())
            raw[pick == k] = _bulk(rng, gen, native, kind, m)
        raw = raw.reshape(shape)
    if gen == np.uint32 and native.kind == "f":
        raw = raw.view(np.float32)
    with np.errstate(all="ignore"):
        return raw.astype(dtype)


def _bulk(rng, gen, dtype, kind, m):
    if gen == np.bool_:
        return rng.integers(0, 2, m).astype(bool)
    if gen.kind in "iu":
        info = np.iinfo(gen)
        if kind == "special":
            s = _integer_specials(gen)
            return s[rng.integers(0, len(s), m)]
        if kind == "small":
            return rng.integers(max(info.min, -300), min(info.max, 300) + 1, m).astype(gen)
        return rng.integers(info.min, int(info.max) + 1, m, dtype=gen)
    if gen == np.uint32:  # float32 bits
        if kind == "special":
            return np.array(F32_SPECIAL_BITS, np.uint32)[rng.integers(0, len(F32_SPECIAL_BITS), m)]
        if kind == "any":
            return rng.integers(0, 2**32, m, dtype=np.uint32)
        f = _ordinary(rng, kind, m)
        with np.errstate(all="ignore"):
            return f.astype(np.float32).view(np.uint32)
    if kind == "special":
        return np.array(F64_SPECIALS)[rng.integers(0, len(F64_SPECIALS), m)]
    if kind == "any":
        return rng.integers(0, 2**64, m, dtype=np.uint64).view(np.float64)
    return _ordinary(rng, kind, m)


def _ordinary(rng, kind, m):
    if kind == "small":
        return rng.integers(-300, 301, m).astype(np.float64)
    return rng.standard_normal(m) * 10.0 ** rng.integers(-6, 12, m)


@st.composite
def dims(draw, n, max_elements):
    """n axis lengths: small, odd, now and then large-ish (with a product of at
    most max_elements), and now and then one of them zero."""
    hi = draw(st.sampled_from([5, 5, 33, max_elements]))
    out, room = [], max_elements
    for _ in range(n):
        d = draw(st.integers(1, max(1, min(hi, room))))
        out.append(d)
        room //= d
    if n and draw(st.sampled_from([False, False, False, True])):
        out[draw(st.integers(0, n - 1))] = 0
    return tuple(draw(st.permutations(out)))


class Layout:
    """Where the elements of an array lie in a byte buffer of its own: any
    order of the axes, steps, reversed axes, odd byte strides, misaligned
    starts, and room before and after (memory that is not the array's)."""

    def __init__(self, shape, dtype, strides, offset, nbytes, writeable):
        self.shape, self.dtype, self.strides = tuple(shape), np.dtype(dtype), tuple(strides)
        self.offset, self.nbytes, self.writeable = offset, nbytes, writeable

    def view(self, base, dtype=None):
        """The array over base, a uint8 buffer of nbytes; dtype (of the same
        item size) reinterprets its elements."""
        return np.ndarray(self.shape, dtype or self.dtype, buffer=base, offset=self.offset,
                          strides=self.strides)

    def make(self, values, fill=0xA5):
        """(array, base): values laid out in a fresh buffer filled with fill.
        Where axes have stride 0, the last value along them is what is read."""
        base = np.full(self.nbytes, fill, np.uint8)
        a = self.view(base)
        a[...] = values
        a.flags.writeable = self.writeable
        return a, base

    def __repr__(self):
        return (f"Layout(shape={self.shape}, dtype={self.dtype}, strides={self.strides}, "
                f"offset={self.offset}, nbytes={self.nbytes}, writeable={self.writeable})")


@st.composite
def layouts(draw, shape, dtype, *, contiguous=False, broadcast=False, writeable=True):
    """A Layout for an array of shape and dtype. contiguous keeps one C-ordered
    run (only the start moves); broadcast lets axes have stride 0 (and makes
    the array read-only, as NumPy's broadcast views are)."""
    dtype, nd = np.dtype(dtype), len(shape)
    size = math.prod(shape)
    if contiguous:
        perm, steps, flips, skews, zero = range(nd), [1] * nd, [False] * nd, [0] * nd, [False] * nd
    else:
        perm = draw(st.permutations(range(nd)))
        steps = draw(st.lists(st.sampled_from([1, 1, 1, 2, 3]), min_size=nd, max_size=nd))
        if size * dtype.itemsize * math.prod(steps) > 1 << 23:
            steps = [1] * nd
        flips = draw(st.lists(st.booleans(), min_size=nd, max_size=nd))
        skews = draw(st.lists(st.sampled_from([0, 0, 0, 1, 3]), min_size=nd, max_size=nd))
        zero = draw(st.lists(st.sampled_from([False, False, True]) if broadcast
                             else st.just(False), min_size=nd, max_size=nd))
    misalign = draw(st.sampled_from([0, 0, 0, 1, 2, 3]))
    pre, post = draw(st.sampled_from([0, 0, 4, 64])), draw(st.sampled_from([0, 0, 4, 64]))
    strides, span = [0] * nd, dtype.itemsize
    for ax in reversed(list(perm)):
        if zero[ax]:
            continue
        strides[ax] = span * steps[ax] + skews[ax]
        span = strides[ax] * max(shape[ax], 1)
    extent = (sum(abs(s) * (n - 1) for s, n in zip(strides, shape)) + dtype.itemsize
              if size else 0)
    offset = pre + misalign
    for ax in range(nd):
        if flips[ax] and shape[ax] > 1 and size:
            offset += strides[ax] * (shape[ax] - 1)
            strides[ax] = -strides[ax]
    nbytes = pre + misalign + extent + post
    return Layout(shape, dtype, strides, offset, nbytes, writeable and not any(zero))
