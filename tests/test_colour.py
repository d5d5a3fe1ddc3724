"""YCoCg colour transform: values, exact round trips, views, buffers and kernels."""

import array
import ctypes
import math
import re

import numpy as np
import pytest
from hypothesis import event, given
from hypothesis import strategies as st

import vesk_cpp as vk
from arrays import assert_same_floats, dims, misaligned, placed


def forward_model(rgb):
    """The integer lifting in int32, wrapping as NumPy's int32 arithmetic does."""
    p = np.array(rgb, np.int32)
    r, g, b = p[..., 0], p[..., 1], p[..., 2]
    with np.errstate(over="ignore"):
        co = r - b
        t = b + (co >> 1)
        cg = g - t
        y = t + (cg >> 1)
    return np.stack([y, co, cg], axis=-1)


def inverse_model(ycc):
    """The float32 lifting, each operation rounded on its own."""
    p = np.array(ycc, np.float32)
    y, co, cg = p[..., 0], p[..., 1], p[..., 2]
    half = np.float32(0.5)
    with np.errstate(invalid="ignore", over="ignore"):
        t = y - np.floor(cg * half)
        g = cg + t
        b = t - np.floor(co * half)
        r = b + co
    return np.stack([r, g, b], axis=-1)


# Views of a (h, w, 3) array that keep the channel axis last.
VIEWS = {
    "c-order": lambda a: a,
    "strided-rows": lambda a: a[::2],
    "reversed-columns": lambda a: a[:, ::-1],
    "transposed": lambda a: a.transpose(1, 0, 2),
    "fortran": np.asfortranarray,
    "channel-stride": lambda a: np.concatenate([a, a], axis=2)[:, :, ::2],
    "misaligned": misaligned,
}

FORWARD_CASES = [
    ((200, 100, 50), (112, 150, -25)),
    ((0, 0, 255), (63, -255, -127)),
    ((255, 255, 255), (255, 0, 0)),
    ((255, 0, 0), (63, 255, -127)),
    ((0, 255, 0), (127, 0, 255)),
    ((0, 0, 0), (0, 0, 0)),
    ((77, 77, 77), (77, 0, 0)),
    ((-3, 0, 0), (-1, -3, 2)),  # -3 >> 1 == -2
    ((2**31 - 1, -(2**31), 0), forward_model((2**31 - 1, -(2**31), 0))),
]


@pytest.mark.parametrize("rgb,ycc", FORWARD_CASES)
def test_forward_values(rgb, ycc):
    a = np.array([[rgb]], np.int32)
    assert vk.ycocg_forward(a) is None
    assert a[0, 0].tolist() == list(ycc)


INVERSE_CASES = [
    ((112.0, 150.0, -25.0), (200.0, 100.0, 50.0)),
    ((10.0, 1.0, 1.0), (11.0, 11.0, 10.0)),  # floor(0.5) == 0
    ((10.0, -1.0, -1.0), (11.0, 10.0, 12.0)),  # floor(-0.5) == -1
    ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0)),
]


@pytest.mark.parametrize("ycc,rgb", INVERSE_CASES)
def test_inverse_values(ycc, rgb):
    b = np.array(ycc, np.float32)
    assert vk.ycocg_inverse(b) is None
    assert b.tolist() == list(rgb)


def round_trip(rgb):
    a = np.array(rgb, np.int32).reshape(1, -1, 3)  # a copy
    vk.ycocg_forward(a)
    f = a.astype(np.float32)
    vk.ycocg_inverse(f)
    return f.reshape(np.shape(rgb))


def test_every_8_bit_pixel_round_trips_exactly():
    v = np.arange(256, dtype=np.int32)
    gb = np.stack(np.meshgrid(v, v, indexing="ij"), axis=-1).reshape(-1, 2)
    for r in range(256):
        rgb = np.concatenate([np.full((len(gb), 1), r, np.int32), gb], axis=1)
        assert np.array_equal(round_trip(rgb), rgb), f"R = {r}"


@pytest.mark.parametrize("top", [2**16 - 1, 2**24])
def test_wide_pixels_round_trip_exactly(top, rng):
    corners = (
        np.array(np.meshgrid([0, 1, top - 1, top], [0, 1, top - 1, top], [0, 1, top - 1, top]))
        .reshape(3, -1)
        .T
    )
    rgb = np.concatenate([corners, rng.integers(0, top + 1, (200_000, 3))]).astype(np.int32)
    assert np.array_equal(round_trip(rgb), rgb)


@pytest.mark.parametrize(
    "lo,hi", [(-(2**30), 2**30), (-(2**31), 2**31)], ids=["exact-range", "wrapping"]
)
def test_forward_matches_the_model(lo, hi, rng):
    a = rng.integers(lo, hi, (17, 33, 3)).astype(np.int32)
    want = forward_model(a)
    vk.ycocg_forward(a)
    assert np.array_equal(a, want)


def test_inverse_matches_the_model_on_any_floats(rng):
    x = (rng.standard_normal(3000) * 10.0 ** rng.integers(-3, 12, 3000)).astype(np.float32)
    x[:12] = [np.nan, np.inf, -np.inf, -0.0, 0.5, -0.5, 2**23 + 1, -(2**24), 1.5, -1.5, 3e38, -3e38]
    want = inverse_model(x.reshape(-1, 3)).ravel()
    vk.ycocg_inverse(x)
    assert_same_floats(x, want)


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_forward_on_views_reaches_the_caller(view, rng):
    base = rng.integers(-(2**31), 2**31, (6, 8, 3)).astype(np.int32)
    a = view(base.copy())
    want = forward_model(a)
    vk.ycocg_forward(a)
    assert np.array_equal(a, want)


def test_forward_leaves_memory_outside_a_view_alone(rng):
    base = rng.integers(0, 256, (6, 8, 6)).astype(np.int32)
    keep = base.copy()
    vk.ycocg_forward(base[1::2, ::-1, 3:])
    assert np.array_equal(base[1::2, ::-1, 3:], forward_model(keep[1::2, ::-1, 3:]))
    outside = np.ones(base.shape, bool)
    outside[1::2, ::-1, 3:] = False
    assert np.array_equal(base[outside], keep[outside])


@pytest.mark.parametrize("shape", [(0, 5, 3), (4, 0, 3), (0, 0, 3)])
def test_forward_on_empty_arrays_does_nothing(shape):
    assert vk.ycocg_forward(np.zeros(shape, np.int32)) is None


@pytest.mark.parametrize(
    "arg",
    [
        np.array([[[200, 100, 50]]], np.int64),
        np.array([[[200, 100, 50]]], np.int32).astype(">i4"),
        [[[200, 100, 50]]],
    ],
    ids=["int64", "big-endian", "nested-list"],
)
def test_forward_on_other_types_writes_a_discarded_copy(arg):
    keep = np.array(arg).copy()
    assert vk.ycocg_forward(arg) is None
    assert np.array_equal(np.array(arg), keep)


@pytest.mark.parametrize(
    "shape,message",
    [
        ((3, 3), r"^array has incorrect number of dimensions: 2; expected 3$"),
        ((1, 1, 1, 3), r"^array has incorrect number of dimensions: 4; expected 3$"),
        ((2, 2, 2), r"^a has shape \(2, 2, 2\), but its last axis must hold the 3 values"),
        ((2, 2, 4), r"^a has shape \(2, 2, 4\), but its last axis must hold the 3 values"),
        ((0, 2, 4), r"^a has shape \(0, 2, 4\)"),
    ],
)
def test_forward_refuses_arrays_of_other_shapes(shape, message):
    a = np.arange(np.prod(shape), dtype=np.int32).reshape(shape)
    keep = a.copy()
    with pytest.raises(ValueError, match=message):
        vk.ycocg_forward(a)
    assert np.array_equal(a, keep)


def test_forward_refuses_read_only_arrays():
    a = np.array([[[200, 100, 50]]], np.int32)
    a.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        vk.ycocg_forward(a)
    assert a.tolist() == [[[200, 100, 50]]]
    # Checked before the length of the last axis.
    b = np.zeros((1, 1, 2), np.int32)
    b.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        vk.ycocg_forward(b)


def float_buffers():
    """Writable float32 buffers of the items 112, 150, -25, 10, 1, 1, 7."""
    items = [112.0, 150.0, -25.0, 10.0, 1.0, 1.0, 7.0]
    raw = bytearray(4 * len(items) + 1)
    odd = memoryview(raw)[1:].cast("f")
    odd[:] = array.array("f", items)
    return {
        "ndarray": np.array(items, np.float32),
        "array.array": array.array("f", items),
        "memoryview": memoryview(bytearray(array.array("f", items))).cast("f"),
        "misaligned-memoryview": odd,
        "2-d": np.array(items + [0.0, 0.0], np.float32).reshape(3, 3),
    }


@pytest.mark.parametrize("name", float_buffers().keys())
def test_inverse_works_on_any_writable_float32_buffer(name):
    b = float_buffers()[name]
    assert vk.ycocg_inverse(b) is None
    flat = np.frombuffer(memoryview(b).cast("B"), np.float32)
    assert flat[:6].tolist() == [200.0, 100.0, 50.0, 11.0, 11.0, 10.0]
    # A seventh item is no whole pixel and stays; in the 3 x 3 array it is one.
    assert flat[6:].tolist() == ([7.0, 7.0, 7.0] if name == "2-d" else [7.0])


@pytest.mark.parametrize("n", [0, 1, 2])
def test_inverse_on_fewer_than_three_items_changes_nothing(n):
    b = np.arange(1, n + 1, dtype=np.float32)
    vk.ycocg_inverse(b)
    assert b.tolist() == list(range(1, n + 1))


def test_inverse_on_a_zero_dimensional_array_changes_nothing():
    b = np.array(5.0, np.float32)
    vk.ycocg_inverse(b)
    assert b == 5.0


@pytest.mark.parametrize(
    "make,exc,message",
    [
        (lambda: np.zeros(6, np.float64), ValueError, r'not format "d" with item size 8'),
        (lambda: np.zeros(6, np.int32), ValueError, r'not format "i" with item size 4'),
        (lambda: np.zeros(6, ">f4"), ValueError, r'not format ">f" with item size 4'),
        (lambda: bytearray(24), ValueError, r'not format "B" with item size 1'),
        (lambda: np.zeros(12, np.float32)[::2], ValueError, "C-contiguous"),
        (lambda: np.zeros(6, np.float32)[::-1], ValueError, "C-contiguous"),
        (lambda: np.zeros((3, 2), np.float32).T, ValueError, "C-contiguous"),
        (lambda: b"\0" * 24, BufferError, "not writable"),
        (lambda: [112.0, 150.0, -25.0], TypeError, "incompatible function arguments"),
    ],
    ids=[
        "float64",
        "int32",
        "big-endian",
        "bytearray",
        "strided",
        "reversed",
        "transposed",
        "bytes",
        "list",
    ],
)
def test_inverse_refuses_other_buffers_untouched(make, exc, message):
    b = make()
    keep = None if isinstance(b, list) else bytes(memoryview(b))
    with pytest.raises(exc, match=message):
        vk.ycocg_inverse(b)
    if keep is not None:
        assert bytes(memoryview(b)) == keep


def test_inverse_on_a_read_only_array_keeps_the_buffer_error():
    b = np.array([112.0, 150.0, -25.0], np.float32)
    b.flags.writeable = False
    with pytest.raises(ValueError, match="^buffer source array is read-only$"):
        vk.ycocg_inverse(b)
    assert b.tolist() == [112.0, 150.0, -25.0]


def test_exported_kernels_by_their_plain_names(rng):
    lib = ctypes.CDLL(vk.__file__)
    fwd, inv = lib.ycocg_forward_raw, lib.ycocg_inverse_raw
    fwd.restype = inv.restype = None
    fwd.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64]
    inv.argtypes = [ctypes.c_void_p, ctypes.c_uint64]

    a = rng.integers(0, 2**16, (5, 7, 3)).astype(np.int32)
    keep = a.copy()
    fwd(a.ctypes.data, 7, 4)  # the first 28 pixels; only w * h matters
    want = keep.copy()
    want.reshape(-1, 3)[:28] = forward_model(keep.reshape(-1, 3)[:28])
    assert np.array_equal(a, want)

    f = a.astype(np.float32)
    inv(f.ctypes.data, 28)
    assert np.array_equal(f.reshape(-1, 3)[:28], keep.reshape(-1, 3)[:28])
    fwd(a.ctypes.data, 0, 99)
    inv(f.ctypes.data, 0)
    assert np.array_equal(a, want)


# ---- property tests: random shapes, layouts, types and values ------------


def keep_view(base, before, view):
    """before with the array's own elements taken from base: what base must
    equal when nothing outside the array was written."""
    want = before.copy()
    view(want)[...] = view(base)
    return want


@given(st.data())
def test_forward_property_in_place_through_any_layout(data):
    h, w = data.draw(dims(2, 100_000))
    a, base, view = data.draw(placed((h, w, 3), np.int32))
    before, x = base.copy(), a.copy()
    assert vk.ycocg_forward(a) is None
    want = before.copy()
    view(want)[...] = forward_model(x)
    assert np.array_equal(base, want)


OTHER_TYPES = [
    np.int64,
    np.uint16,
    np.int16,
    np.uint8,
    np.bool_,
    np.float64,
    np.float32,
    np.float16,
    ">i4",
]


@given(st.data())
def test_forward_property_any_argument(data):
    """Any ndim, dtype, layout and writeability: the documented refusal and
    nothing written, or the in-place result (int32) or a discarded copy."""
    nd = data.draw(st.sampled_from([3] * 8 + [0, 1, 2, 4]))
    shape = data.draw(dims(nd, 3_000))
    if nd == 3 and data.draw(st.sampled_from([True, True, True, False])):
        shape = shape[:2] + (3,)
    dtype = np.dtype(data.draw(st.sampled_from([np.int32, np.int32] + OTHER_TYPES)))
    native = dtype == np.int32 and dtype.isnative
    a, base, view = data.draw(
        placed(
            shape, dtype, broadcast=True, writeable=data.draw(st.sampled_from([True, True, False]))
        )
    )
    before, x = base.copy(), a.copy()
    arg = a.tolist() if not native and 0 < a.size <= 64 and data.draw(st.booleans()) else a
    kept = repr(arg) if isinstance(arg, list) else None
    try:
        with np.errstate(all="ignore"):
            np.asarray(arg, np.int32)
        convertible = True
    except OverflowError, ValueError:  # a list with a value int32 cannot hold
        convertible = False
    if not convertible:
        outcome, want_error = "not convertible", "incompatible function arguments"
    elif nd != 3:
        outcome = "number of dimensions"
        want_error = rf"^array has incorrect number of dimensions: {nd}; expected 3$"
    elif native and not a.flags.writeable:
        outcome, want_error = "read-only", "^array is not writeable$"
    elif shape[2] != 3:
        outcome = "last axis"
        want_error = re.escape(f"a has shape {shape}, but its last axis must hold the 3 values")
    else:
        outcome, want_error = "in place" if native else "a discarded copy", None
    with np.errstate(all="ignore"):
        if want_error:
            with pytest.raises(ValueError if convertible else TypeError, match=want_error):
                vk.ycocg_forward(arg)
        else:
            assert vk.ycocg_forward(arg) is None
    want = before.copy()
    if native and want_error is None:
        view(want)[...] = forward_model(x)
    assert np.array_equal(base, want)
    assert kept is None or repr(arg) == kept
    event(f"refused: {outcome}" if want_error else outcome)


def as_buffer(kind, x):
    """The float32 array x itself ("ndarray"), or its items copied into a
    writable buffer of another kind."""
    if kind == "array.array":
        return array.array("f", x.ravel().tobytes())
    if kind == "ctypes":
        b = (ctypes.c_float * x.size)()
        memoryview(b).cast("B")[:] = x.tobytes()
        return b
    if kind == "memoryview":
        m = memoryview(bytearray(x.tobytes())).cast("B")
        return m.cast("f", x.shape) if x.size else m.cast("f")
    return x


def buffer_items(b):
    return np.asarray(memoryview(b)).reshape(-1)


@given(st.data())
def test_inverse_property_any_writable_float32_buffer(data):
    nd = data.draw(st.integers(0, 4))
    shape = data.draw(dims(nd, 100_000))
    kind = data.draw(st.sampled_from(["ndarray", "ndarray", "array.array", "ctypes", "memoryview"]))
    if kind in ("array.array", "ctypes"):
        shape = (math.prod(shape),)
    a, base, view = data.draw(placed(shape, np.float32, contiguous=True))
    before, x = base.copy(), a.ravel().copy()
    b = as_buffer(kind, a)
    assert vk.ycocg_inverse(b) is None
    got, n = buffer_items(b), x.size // 3 * 3
    assert_same_floats(got[:n], inverse_model(x[:n].reshape(-1, 3)).ravel())
    assert np.array_equal(got[n:].view(np.uint32), x[n:].view(np.uint32))
    if kind == "ndarray":
        assert np.array_equal(base, keep_view(base, before, view))
    else:
        assert np.array_equal(base, before)  # the buffer was a copy


@given(st.data())
def test_inverse_property_refuses_other_buffers_untouched(data):
    """Buffers of another item type, not C-contiguous or read-only: the
    documented error and nothing written; float32 C-ordered ones are used."""
    nd = data.draw(st.integers(0, 4))
    shape = data.draw(dims(nd, 3_000))
    dtype = np.dtype(
        data.draw(
            st.sampled_from(
                [np.float32] * 6
                + [
                    np.float64,
                    np.float16,
                    np.int32,
                    np.uint32,
                    ">f4",
                    np.complex64,
                    np.bool_,
                    np.int8,
                ]
            )
        )
    )
    a, base, view = data.draw(
        placed(
            shape,
            dtype,
            contiguous=data.draw(st.booleans()),
            broadcast=data.draw(st.sampled_from([False] * 3 + [True])),
            writeable=data.draw(st.sampled_from([True] * 3 + [False])),
        )
    )
    before = base.copy()
    fmt = memoryview(a).format
    if not a.flags.writeable:
        outcome, exc, message = "read-only", ValueError, "^buffer source array is read-only$"
    elif dtype != np.float32 or not dtype.isnative:
        outcome, exc = "item type", ValueError
        message = re.escape(f'not format "{fmt}" with item size {dtype.itemsize}')
    elif not a.flags.c_contiguous:
        outcome, exc, message = "not C-contiguous", ValueError, "needs a C-contiguous buffer"
    else:
        outcome, exc = "used", None
    event(f"refused: {outcome}" if exc else outcome)
    if exc is None:
        x = a.ravel().copy()
        vk.ycocg_inverse(a)
        n = x.size // 3 * 3
        assert_same_floats(a.ravel()[:n], inverse_model(x[:n].reshape(-1, 3)).ravel())
        assert np.array_equal(base, keep_view(base, before, view))
        return
    with pytest.raises(exc, match=message):
        vk.ycocg_inverse(a)
    assert np.array_equal(base, before)
