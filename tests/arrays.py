"""Array layouts and hostile inputs that the tests share."""
import math
import re
import subprocess
import sys
import textwrap
from typing import Callable, NamedTuple

import numpy as np
import pytest
from hypothesis import event, strategies as st
from hypothesis.extra import numpy as hnp


def misaligned(a):
    """A writable copy of a whose data starts one byte past an aligned address."""
    raw = np.frombuffer(bytearray(a.nbytes + 1), np.uint8)[1:]
    out = raw.view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


def run_apart(code, *args, timeout=120):
    """Runs code in a fresh interpreter and returns what it printed, so that
    a call that crashes or blocks for good fails the test instead of taking
    the suite with it."""
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                       capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout.strip()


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


# ---- arrays placed inside larger buffers, and calls checked against refusals ----

# Float bit patterns to mix in: NaNs of both signs with several payloads
# (quiet and signalling), -0.0, the smallest and largest subnormals, the
# largest finite values and the infinities.
SPECIAL_BITS = {
    4: [0x7FC00000, 0xFFC00000, 0x7F800001, 0xFFBFFFFF, 0x7FC12345, 0x80000000, 0x00000001,
        0x807FFFFF, 0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000],
    8: [0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001, 0xFFF4000000000123,
        0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0x0000000000000001, 0x800FFFFFFFFFFFFF,
        0x7FEFFFFFFFFFFFFF, 0xFFEFFFFFFFFFFFFF, 0x7FF0000000000000, 0xFFF0000000000000],
}


class Sub(np.ndarray):
    """An array subclass: the module works on a plain view of its memory."""


def elements(dtype):
    """Values of a native dtype over its whole range, extremes included."""
    if dtype.kind == "f":
        bits = np.array(SPECIAL_BITS[dtype.itemsize], f"u{dtype.itemsize}").view(dtype)
        return st.one_of(hnp.from_dtype(dtype), st.sampled_from(list(bits)))
    return hnp.from_dtype(dtype)


@st.composite
def contents(draw, n, dtype, ties=False):
    """n values of a native dtype: hypothesis' own (sparse over a fill value),
    random bits, or (ties) small values that make equal costs and predictor
    ties."""
    kind = draw(st.sampled_from(["hypothesis", "bits"] + (["ties"] if ties else [])))
    if kind == "hypothesis":
        return draw(hnp.arrays(dtype, n, elements=elements(dtype)))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    if kind == "ties":
        return rng.integers(-2, 3, n).astype(dtype)
    bits = rng.integers(0, 256, n * dtype.itemsize, dtype=np.uint8)
    return (bits & 1).astype(bool) if dtype.kind == "b" else bits.view(dtype)


class Arg(NamedTuple):
    obj: object  # what the call gets
    mem: np.ndarray  # the bytes holding the array's elements and margins around them
    view: Callable  # view(m) is the array at its place in m (mem, or a copy of it)


@st.composite
def placed(draw, shape, dtype, read_only=True, ties=False, big=50_000):
    """An array of shape and dtype in a random layout inside a larger buffer.

    Unless plainly C-ordered: axes permuted in memory, reversed, strided and
    padded, margins before and after, a start misaligned for the dtype, and
    (with read_only) axes broadcast with stride 0 or the whole array read-only.
    Small arrays may come as lists, any as an instance of an array subclass.
    Arrays of more than big elements are strided by 2 at most; ties passes
    on to contents.
    """
    k, isz = len(shape), dtype.itemsize
    perm, step, flip, pad, bcast = list(range(k)), [1] * k, [False] * k, [0] * k, [False] * k
    lead = tail = shift = 0
    rare = st.integers(0, 5).map(lambda v: v == 5)
    fancy = draw(st.booleans())
    if fancy:
        def each(s):
            return draw(st.lists(s, min_size=k, max_size=k))
        perm = draw(st.permutations(range(k)))
        step = each(st.sampled_from([1, 2] if math.prod(shape) > big else [1, 2, 3]))
        flip, pad = each(st.booleans()), each(st.integers(0, 2))
        bcast = each(rare) if read_only else bcast
        lead, tail, shift = draw(st.integers(0, 3)), draw(st.integers(0, 3)), draw(
            st.integers(0, isz - 1))
    strides, ext = [0] * k, 1  # in elements
    for a in reversed(perm):
        if not bcast[a]:
            strides[a] = ext * step[a]
            ext = strides[a] * (max(shape[a], 1) - 1) + ext + pad[a]
    off = lead + sum((shape[a] - 1) * strides[a] for a in range(k) if flip[a] and shape[a])
    strides = [-s if f else s for s, f in zip(strides, flip)]
    n = lead + ext + tail
    mem = np.zeros(n * isz + shift, np.uint8)
    mem[shift:].view(dtype)[...] = draw(contents(n, dtype.newbyteorder("="), ties))

    def view(m):
        return np.ndarray(shape, dtype, buffer=m, offset=shift + off * isz,
                          strides=[s * isz for s in strides])

    a = view(mem)
    if any(bcast) or (read_only and fancy and draw(rare)):
        a.flags.writeable = False
    if fancy and draw(rare):
        a = a.view(Sub)
    if fancy and a.size <= 32 and draw(rare):
        return Arg(a.tolist(), mem, view)
    return Arg(a, mem, view)


def sometimes(strategy, usual):
    """usual three times in four, else a value of strategy."""
    return st.integers(0, 3).flatmap(lambda v: strategy if v == 3 else st.just(usual))


def dtype_of(declared, converted):
    """The declared dtype, or one of the converted ones."""
    return st.one_of(st.just(declared), st.sampled_from(converted))


def converted(obj, dtype):
    """The array the module works on, as a copy; None where conversion fails."""
    try:
        with np.errstate(all="ignore"):
            return np.array(obj, dtype=dtype)
    except (TypeError, ValueError, OverflowError):
        return None


def reaches_caller(obj, dtype):
    """True when in-place results land in the caller's array: no conversion."""
    return isinstance(obj, np.ndarray) and obj.dtype == dtype


INCOMPATIBLE = (TypeError, "incompatible function arguments")


def call(func, objs, refusal):
    """func(*objs), or the refusal (exception type, message pattern) it must raise."""
    event("refused: " + refusal[0].__name__ if refusal else "done")
    with np.errstate(all="ignore"):  # NumPy's casts of NaN and out-of-range values
        if refusal is None:
            return func(*objs)
        with pytest.raises(refusal[0]) as info:
            func(*objs)
    assert re.search(refusal[1], str(info.value)), str(info.value)
    return info.value


def bytes_equal(got, want):
    return np.array_equal(got.view(np.uint8), want.view(np.uint8))
