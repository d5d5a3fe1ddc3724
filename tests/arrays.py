"""What the tests share: hostile values and memory layouts for arrays, the
float32 Haar model and the layer split of lossy streams, checks of calls and
results, and a child interpreter for calls that may crash or block."""

import math
import re
import subprocess
import sys
import textwrap
from collections.abc import Callable
from typing import NamedTuple

import numpy as np
import pytest
from hypothesis import event
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp


def misaligned(a):
    """A writable copy of a whose data starts one byte past an aligned address."""
    raw = np.frombuffer(bytearray(a.nbytes + 1), np.uint8)[1:]
    out = raw.view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


def readonly(a):
    a.flags.writeable = False
    return a


def u8(*shape):
    return np.zeros(shape, np.uint8)


def f32(*shape):
    return np.zeros(shape, np.float32)


def strided(base, shape, strides):
    """A writable view of base with any shape and byte strides: elements may
    overlap, or repeat with stride 0."""
    return np.lib.stride_tricks.as_strided(base, shape, strides, writeable=True)


def noise(seed, n):
    """n random bytes."""
    return np.random.default_rng(seed).integers(0, 256, n, dtype=np.uint8)


def offsets(view, base):
    """Byte offsets in base of the elements of view, in C order of their indices."""
    start = view.__array_interface__["data"][0] - base.__array_interface__["data"][0]
    idx = np.indices(view.shape).reshape(view.ndim, -1)
    return start + np.asarray(view.strides) @ idx


def run_apart(code, *args, timeout=120):
    """Runs code in a fresh interpreter and returns what it printed, so that
    a call that crashes or blocks for good fails the test instead of taking
    the suite with it."""
    r = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout.strip()


# ---- models ----------------------------------------------------------------


def haar_model(b):
    """One forward level on (..., h, w): LL, HL, LH, HH of the 2 x 2 blocks,
    each float32 operation in the kernel's order."""
    b = np.asarray(b, np.float32)
    h2, w2 = b.shape[-2] // 2 * 2, b.shape[-1] // 2 * 2
    a, bv = b[..., 0:h2:2, 0:w2:2], b[..., 0:h2:2, 1:w2:2]
    c, d = b[..., 1:h2:2, 0:w2:2], b[..., 1:h2:2, 1:w2:2]
    q = np.float32(0.25)
    return (
        (((a + bv) + c) + d) * q,
        (((a - bv) + c) - d) * q,
        (((a + bv) - c) - d) * q,
        (((a - bv) - c) + d) * q,
    )


def ihaar_model(ll, hl, lh, hh):
    """One inverse level on four (..., h, w) bands: (..., 2h, 2w)."""
    a, bv, c, d = (np.asarray(x, np.float32) for x in (ll, hl, lh, hh))
    out = np.empty(a.shape[:-2] + (2 * a.shape[-2], 2 * a.shape[-1]), np.float32)
    out[..., 0::2, 0::2] = ((a + bv) + c) + d
    out[..., 0::2, 1::2] = ((a - bv) + c) - d
    out[..., 1::2, 0::2] = ((a + bv) - c) - d
    out[..., 1::2, 1::2] = ((a - bv) - c) + d
    return out


def split(stream):
    """The three compressed layers of a lossy stream."""
    out, off = [], 1
    for _ in range(3):
        n = int.from_bytes(stream[off : off + 4], "little")
        out.append(stream[off + 4 : off + 4 + n])
        off += 4 + n
    return out


# ---- checks of results -----------------------------------------------------


def assert_same_floats(got, want):
    """float32 bit for bit, except that a NaN may carry any payload where the
    model has one (the order of the operands of an addition picks the payload)."""
    got, want = np.asarray(got), np.asarray(want, np.float32)
    assert got.dtype == np.float32 and got.shape == want.shape
    nan = np.isnan(want)
    assert np.array_equal(np.isnan(got), nan)
    assert np.array_equal(got[~nan].view(np.uint32), want[~nan].view(np.uint32))


def bytes_equal(got, want):
    return np.array_equal(got.view(np.uint8), want.view(np.uint8))


# ---- hostile values ----------------------------------------------------------

# Float bit patterns worth a place in every float input: signed zeros, the
# smallest and largest subnormals, the largest finite values, infinities,
# quiet and signalling NaNs of both signs and several payloads, and values
# around rounding edges.
# fmt: off
SPECIAL_BITS = {
    4: [0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007FFFFF, 0x807FFFFF, 0x00800000,
        0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7FC00001,
        0x7FC12345, 0x7FFFFFFF, 0xFFFFFFFF, 0x7F800001, 0xFFA00005, 0x7FBFFFFF, 0xFFBFFFFF,
        0x4B000000, 0x4B000001, 0xCB800000, 0x3F000000, 0xBF000000, 0x3FC00000, 0xBFC00000,
        0x3F800000, 0xBF800000],
    8: [0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001, 0xFFF4000000000123,
        0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0x0000000000000001, 0x800FFFFFFFFFFFFF,
        0x7FEFFFFFFFFFFFFF, 0xFFEFFFFFFFFFFFFF, 0x7FF0000000000000, 0xFFF0000000000000]
       # float32's edges as float64: beyond its range, below its subnormals,
       # and around its rounding of integers and halves
       + np.array([0.0, 5e-324, -5e-324, 1e-40, -1e-45, 3.4028235e38, 3.5e38, -1e300,
                   2.0**24 + 1, 0.5, -0.5, -1.5]).view(np.uint64).tolist(),
}
# fmt: on


def _integer_specials(dtype):
    info = np.iinfo(dtype)
    picks = [
        info.min,
        info.max,
        0,
        1,
        -1,
        info.min + 1,
        info.max - 1,
        2**30,
        -(2**30),
        2**31 - 1,
        -(2**31),
        255,
        256,
        -32768,
        32767,
    ]
    return np.array([p for p in picks if info.min <= p <= info.max], dtype)


def _float_bits(x, nbytes):
    """The bits of the floats x, as unsigned integers of nbytes."""
    with np.errstate(all="ignore"):
        return np.asarray(x, f"f{nbytes}").view(f"u{nbytes}")


def _generated(dtype):
    """The dtype values of the native dtype are drawn in: floats as their
    bits, so that every NaN payload survives (float16 goes through float64)."""
    if dtype.kind == "f":
        return np.dtype(np.uint32 if dtype.itemsize == 4 else np.uint64)
    return dtype


def _elements(dtype):
    """Hypothesis elements for the native dtype, in _generated(dtype)."""
    if dtype.kind == "b":
        return st.booleans()
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return st.integers(int(info.min), int(info.max)) | st.sampled_from(
            _integer_specials(dtype).tolist()
        )
    n = _generated(dtype).itemsize
    return (
        st.integers(0, 2 ** (8 * n) - 1)
        | st.sampled_from(SPECIAL_BITS[n])
        | st.floats(width=8 * n).map(lambda f: int(_float_bits(f, n)))
    )


def _bulk(rng, dtype, kind, m):
    """m values of one kind for the native dtype, in _generated(dtype)."""
    gen = _generated(dtype)
    if dtype.kind == "f":
        n = gen.itemsize
        if kind == "special":
            return np.array(SPECIAL_BITS[n], gen)[rng.integers(0, len(SPECIAL_BITS[n]), m)]
        if kind == "any":
            return rng.integers(0, 2 ** (8 * n), m, dtype=gen)
        if kind in ("small", "ties"):
            return _float_bits(
                rng.integers(-300, 301, m) if kind == "small" else rng.integers(-2, 3, m), n
            )
        return _float_bits(rng.standard_normal(m) * 10.0 ** rng.integers(-6, 12, m), n)
    if kind == "ties":
        return rng.integers(-2, 3, m).astype(gen)  # unsigned types wrap -1 and -2
    if gen == np.bool_:
        return rng.integers(0, 2, m).astype(bool)
    info = np.iinfo(gen)
    if kind == "special":
        s = _integer_specials(gen)
        return s[rng.integers(0, len(s), m)]
    if kind == "small":
        return rng.integers(max(info.min, -300), min(info.max, 300) + 1, m).astype(gen)
    return rng.integers(info.min, int(info.max) + 1, m, dtype=gen)


@st.composite
def values(draw, dtype, shape, ties=False):
    """An array of dtype and shape holding awkward values of the whole range:
    extremes and, for floats, NaNs (several payloads and signs), infinities,
    -0.0, denormals and huge values, among ordinary ones. With ties, now and
    then only values from -2 to 2, which make equal costs and predictor ties."""
    dtype = np.dtype(dtype)
    if dtype.kind == "c":  # the real and imaginary parts side by side
        parts = draw(values(np.dtype(f"f{dtype.itemsize // 2}"), (*shape, 2)))
        return np.ascontiguousarray(parts).view(dtype.newbyteorder("="))[..., 0].astype(dtype)
    native = dtype.newbyteorder("=")
    gen = _generated(native)
    size = math.prod(shape)
    kinds = ["any", "special", "ordinary", "small"]
    if ties and draw(st.integers(0, 2)) == 0:
        kinds = ["ties"]
    if size <= 64 and kinds != ["ties"]:
        raw = draw(hnp.arrays(gen, shape, elements=_elements(native)))
    else:
        rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
        kinds = draw(st.lists(st.sampled_from(kinds), min_size=1, max_size=4))
        pick = rng.integers(0, len(kinds), size)
        raw = np.empty(size, gen)
        for k, kind in enumerate(kinds):
            raw[pick == k] = _bulk(rng, native, kind, int((pick == k).sum()))
        raw = raw.reshape(shape)
    if native.kind == "f":
        raw = raw.view(f"f{gen.itemsize}")
    with np.errstate(all="ignore"):
        return raw.astype(dtype)


# ---- hostile shapes and layouts ------------------------------------------------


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


@st.composite
def kernel_shapes(draw, fewest, most, max_side, max_elements, max_rows):
    """Shapes of fewest to most axes, sized so that every vector width and
    tail of a kernel runs: small and odd ones (sides 1 to max_side, at least
    one axis), tiny ones (sides 0 to 3: zero-sized ones, and 0-d where fewest
    is 0) and large ones of 64 to max_elements elements in 1 to max_rows rows
    (1-D where a single row is allowed)."""
    kind = draw(st.sampled_from(["small", "large", "small", "tiny"]))
    if kind == "small":
        return draw(hnp.array_shapes(min_dims=max(fewest, 1), max_dims=most, max_side=max_side))
    if kind == "tiny":
        return draw(hnp.array_shapes(min_dims=fewest, max_dims=most, min_side=0, max_side=3))
    n, rows = draw(st.integers(64, max_elements)), draw(st.integers(1, max_rows))
    return (n,) if rows == 1 and fewest <= 1 else (rows, n // rows)


class Sub(np.ndarray):
    """An array subclass: the module works on a plain view of its memory."""


class Placed(NamedTuple):
    obj: object  # what the call gets: the array, an array subclass or a list
    mem: np.ndarray  # the bytes holding the array's elements and those around them
    view: Callable  # view(m) is the array at its place in m (mem, or a copy of it)


def rarely():
    """True one time in six."""
    return st.integers(0, 5).map(lambda v: v == 5)


@st.composite
def placed(
    draw,
    shape,
    dtype,
    *,
    contiguous=False,
    broadcast=False,
    writeable=True,
    loose=False,
    ties=False,
):
    """An array of shape and dtype holding values(dtype, shape, ties), in a
    random layout inside a larger buffer of random bytes.

    Unless plainly C-ordered (one time in three, or always with contiguous):
    axes permuted in memory, stepped, reversed and padded (by odd byte counts
    too), and with broadcast, axes of stride 0 (which make the array
    read-only, as NumPy's broadcast views are). Always: margins before and
    after, and now and then a misaligned start. writeable False makes the
    array read-only, None now and then. With loose, a laid-out array comes
    now and then as an instance of an array subclass or, if small, as a list.
    """
    dtype, nd, size = np.dtype(dtype), len(shape), math.prod(shape)
    isz = dtype.itemsize
    perm, steps, flips, skews, zero = range(nd), [1] * nd, [False] * nd, [0] * nd, [False] * nd
    plain = contiguous or draw(st.integers(0, 2)) == 0
    if not plain:

        def each(s):
            return draw(st.lists(s, min_size=nd, max_size=nd))

        perm = draw(st.permutations(range(nd)))
        steps = each(st.sampled_from([1, 1, 1, 2, 3]))
        if size * isz * math.prod(steps) > 1 << 23:
            steps = [1] * nd
        flips = each(st.booleans())
        skews = each(st.sampled_from([0, 0, 0, 1, 3]))
        if broadcast:
            zero = each(st.sampled_from([False, False, False, True]))
    misalign = draw(st.sampled_from([0, 0, 0, 1, 2, 3]))
    pre, post = draw(st.sampled_from([0, 0, isz, 64])), draw(st.sampled_from([0, 0, isz, 64]))
    strides, span = [0] * nd, isz
    for ax in reversed(list(perm)):
        if not zero[ax]:
            strides[ax] = span * steps[ax] + skews[ax]
            span = strides[ax] * max(shape[ax], 1)
    extent = sum(abs(s) * (n - 1) for s, n in zip(strides, shape, strict=True)) + isz if size else 0
    offset = pre + misalign
    for ax in range(nd):
        if flips[ax] and shape[ax] > 1 and size:
            offset += strides[ax] * (shape[ax] - 1)
            strides[ax] = -strides[ax]
    mem = noise(draw(st.integers(0, 2**32 - 1)), pre + misalign + extent + post)

    def view(m):
        return np.ndarray(shape, dtype, buffer=m, offset=offset, strides=strides)

    a = view(mem)
    a[...] = draw(values(dtype, shape, ties))  # along axes of stride 0, the last value stays
    if writeable is None:
        writeable = not draw(rarely())
    a.flags.writeable = writeable and not any(zero)
    if loose and not plain and draw(rarely()):
        a = a.view(Sub)
    if loose and not plain and a.size <= 32 and draw(rarely()):
        return Placed(a.tolist(), mem, view)
    return Placed(a, mem, view)


@st.composite
def view_in(draw, mem, dtype, shape, distinct=False):
    """A view of shape and dtype on mem, anywhere inside it, with random
    strides (zero, negative, odd byte counts, overlapping its own elements);
    with distinct, its elements share no byte where it fits."""
    isz = np.dtype(dtype).itemsize
    strides, used = [0] * len(shape), isz
    for a in draw(st.permutations(range(len(shape)))):
        if shape[a] > 1:
            most = (len(mem) - used) // (shape[a] - 1)
            if distinct and most >= used:
                strides[a] = draw(st.integers(used, most)) * draw(st.sampled_from([1, -1]))
            else:
                packed = isz * math.prod(shape) // shape[a]  # the stride of a C-ordered array
                usual = [s for s in (isz, -isz, 0, packed) if abs(s) <= most]
                strides[a] = draw(st.one_of(st.sampled_from(usual), st.integers(-most, most)))
            used += abs(strides[a]) * (shape[a] - 1)
    before = -sum(min(0, s * (n - 1)) for s, n in zip(strides, shape, strict=True))
    start = draw(st.integers(before, len(mem) - used + before))
    return np.ndarray(shape, dtype, buffer=mem, offset=start, strides=strides)


# ---- calls checked against refusals ----------------------------------------------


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
    except TypeError, ValueError, OverflowError:
        return None


def reaches_caller(obj, dtype):
    """True when in-place results land in the caller's array: no conversion."""
    return isinstance(obj, np.ndarray) and obj.dtype == dtype


def lands_in_place(refusal, got, obj, dtype):
    """After an in-place call: None returned unless refused, and whether the
    result lands in the caller's array obj (accepted, and not converted)."""
    if refusal is not None:
        return False
    assert got is None
    if not reaches_caller(obj, dtype):
        return False
    event("result reaches the caller")
    return True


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
