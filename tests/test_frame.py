"""Frame tools: byte checksum, XOR delta and frame difference."""

import ctypes
import math
import struct

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import vesk_cpp as vk
from arrays import (
    INCOMPATIBLE,
    bytes_equal,
    call,
    converted,
    dtype_of,
    f32,
    kernel_shapes,
    lands_in_place,
    noise,
    offsets,
    placed,
    reaches_caller,
    readonly,
    sometimes,
    strided,
    u8,
    view_in,
)

MOD = 2**32 - 1


def checksum_model(x):
    return int(np.asarray(x, np.uint8).sum(dtype=np.uint64)) % MOD


# Arrays of 24 elements in assorted layouts: (base shape, base order, view of the base).
VIEWS = {
    "c-order": ((4, 6), "C", lambda b: b),
    "fortran": ((4, 6), "F", lambda b: b),
    "strided": ((8, 12), "C", lambda b: b[::2, ::2]),
    "reversed": ((24,), "C", lambda b: b[::-1]),
    "transposed": ((6, 4), "C", lambda b: b.T),
    "every-third": ((72,), "C", lambda b: b[1::3]),
    "3-d-mixed": ((2, 3, 4), "C", lambda b: b.transpose(1, 0, 2)[:, ::-1]),
}


def random_base(name, rng, dtype=np.uint8):
    shape, order, view = VIEWS[name]
    if dtype == np.uint8:
        base = rng.integers(0, 256, shape, dtype=np.uint8)
    else:
        base = rng.standard_normal(shape).astype(dtype)
    return np.asarray(base, order=order), view


# ---- calculate_checksum -------------------------------------------------------


@pytest.mark.parametrize(
    "data,want",
    [
        (np.frombuffer(b"abc", np.uint8), 294),
        ([0], 0),
        ([255], 255),
        (np.zeros((3, 0), np.uint8), 0),
        (np.arange(6, dtype=np.uint8).reshape(2, 3), 15),
        (np.array([256 + 7, -1], np.int32), 7 + 255),  # cast to uint8 first, wrapping
    ],
)
def test_checksum_values(data, want):
    assert vk.calculate_checksum(data) == want


@pytest.fixture(scope="module")
def bytes_255():
    """(2^32 - 1) / 255 + 1 bytes of 255: the first (2^32 - 1) / 255 sum to exactly 2^32 - 1."""
    return np.full(MOD // 255 + 1, 255, np.uint8)


@pytest.mark.parametrize(
    "count,last,want",
    [
        (MOD // 255, 255, 0),  # byte sum 2^32 - 1
        (MOD // 255 + 1, 255, 255),  # 2^32 - 1 + 255
        (MOD // 255 + 1, 1, 1),  # 2^32
        (MOD // 255, 254, MOD - 1),  # 2^32 - 2, the largest checksum
    ],
    ids=["2^32-1", "plus-255", "2^32", "2^32-2"],
)
def test_checksum_is_reduced_modulo_2_pow_32_minus_1(bytes_255, count, last, want):
    d = bytes_255[:count]
    if last != 255:
        d = d.copy()
        d[-1] = last
    assert vk.calculate_checksum(d) == want
    lib = ctypes.CDLL(vk.__file__)
    lib.calculate_checksum_raw.restype = ctypes.c_uint32
    lib.calculate_checksum_raw.argtypes = [ctypes.c_void_p, ctypes.c_uint64]
    assert lib.calculate_checksum_raw(d.ctypes.data, d.size) == want


@pytest.mark.parametrize("name", VIEWS)
def test_checksum_matches_model_on_views(name, rng):
    base, view = random_base(name, rng)
    d = view(base)
    assert vk.calculate_checksum(d) == checksum_model(d)
    assert vk.calculate_checksum(rng.permutation(d.ravel())) == checksum_model(d)


# ---- errors shared by the three functions -------------------------------------

NO_DIMS = r"^too many indices for an array: 1 \(ndim = 0\)$"
EMPTY_AXIS = r"^index 0 is out of bounds for axis 0 with size 0$"
READ_ONLY = r"^array is not writeable$"


# (function, arguments, index of the in-place target or None, exception, message)
BAD_CALLS = [
    (vk.calculate_checksum, (u8(),), None, IndexError, NO_DIMS),
    (vk.calculate_checksum, (7,), None, IndexError, NO_DIMS),
    (vk.calculate_checksum, (u8(0),), None, IndexError, EMPTY_AXIS),
    (vk.calculate_checksum, (u8(0, 3),), None, IndexError, EMPTY_AXIS),
    (vk.block_xor, (u8(), u8(1)), 0, IndexError, NO_DIMS),
    (vk.block_xor, (u8(0), u8(1)), 0, IndexError, EMPTY_AXIS),
    (vk.block_xor, (u8(3), u8()), 0, IndexError, NO_DIMS),
    (vk.block_xor, (u8(3), 5), 0, IndexError, NO_DIMS),
    (vk.block_xor, (u8(3), u8(0, 5)), 0, IndexError, EMPTY_AXIS),
    (vk.block_xor, (u8(3), u8(2)), 0, ValueError, r"^source s has 2 elements, but 3 are needed$"),
    (
        vk.block_xor,
        (u8(2, 3), u8(5)),
        0,
        ValueError,
        r"^source s has 5 elements, but 6 are needed$",
    ),
    (vk.block_xor, (readonly(u8(3)), u8(3) + 1), 0, ValueError, READ_ONLY),
    # the target's checks come first
    (vk.block_xor, (readonly(u8(3)), u8()), 0, ValueError, READ_ONLY),
    (vk.block_xor, (u8(0), u8()), 0, IndexError, EMPTY_AXIS),
    (vk.calculate_frame_diff, (u8(), u8(1), f32(1)), 2, IndexError, NO_DIMS),
    (vk.calculate_frame_diff, (u8(0), u8(1), f32(1)), 2, IndexError, EMPTY_AXIS),
    (vk.calculate_frame_diff, (u8(1), u8(), f32(1)), 2, IndexError, NO_DIMS),
    (vk.calculate_frame_diff, (u8(1), u8(0), f32(1)), 2, IndexError, EMPTY_AXIS),
    (vk.calculate_frame_diff, (u8(1), u8(1), f32()), 2, IndexError, NO_DIMS),
    (vk.calculate_frame_diff, (u8(1), u8(1), f32(0, 2)), 2, IndexError, EMPTY_AXIS),
    (
        vk.calculate_frame_diff,
        (u8(4), u8(3), f32(4)),
        2,
        ValueError,
        r"^current frame c has 3 elements, but 4 are needed$",
    ),
    (
        vk.calculate_frame_diff,
        (u8(2, 2), u8(4), f32(3)),
        2,
        ValueError,
        r"^difference array d has 3 elements, but 4 are needed$",
    ),
    (vk.calculate_frame_diff, (u8(3), u8(3), readonly(f32(3) + 9)), 2, ValueError, READ_ONLY),
    (vk.calculate_frame_diff, (u8(), u8(), readonly(f32(3))), 2, ValueError, READ_ONLY),
    (vk.calculate_frame_diff, (u8(), u8(), f32(0)), 2, IndexError, EMPTY_AXIS),
    (vk.calculate_frame_diff, (u8(), u8(0), f32(2)), 2, IndexError, EMPTY_AXIS),
]


@pytest.mark.parametrize("func,args,target,exc,msg", BAD_CALLS)
def test_bad_arrays_are_refused_before_anything_is_written(func, args, target, exc, msg):
    args = [a.copy() if isinstance(a, np.ndarray) and a.flags.writeable else a for a in args]
    if target is not None:
        if args[target].flags.writeable:
            args[target][...] = 9  # a value every call here would change
        keep = args[target].copy()
    with pytest.raises(exc, match=msg):
        func(*args)
    if target is not None:
        assert np.array_equal(args[target], keep)


def test_short_source_leaves_a_strided_target_unchanged(rng):
    base = rng.integers(0, 256, 20, dtype=np.uint8)
    keep = base.copy()
    with pytest.raises(ValueError):
        vk.block_xor(base[::2], np.ones(9, np.uint8))
    with pytest.raises(ValueError):
        vk.calculate_frame_diff(
            np.ones(10, np.uint8), np.ones(10, np.uint8), base.view(np.float32)[::-1]
        )
    assert np.array_equal(base, keep)


@pytest.mark.parametrize("shape", [(3, 0), (1, 0, 4)])
def test_no_elements_pass_the_axis_check_and_change_nothing(shape):
    assert vk.block_xor(u8(*shape), u8(1)) is None
    d = f32(2) + 5
    assert vk.calculate_frame_diff(u8(*shape), u8(1), d) is None
    assert (d == 5).all()


# ---- block_xor ----------------------------------------------------------------


def test_block_xor_example():
    t = np.array([0x0F, 0xFF, 0x00], np.uint8)
    assert vk.block_xor(t, np.array([0xF0, 0xFF, 0x00], np.uint8)) is None
    assert t.tolist() == [0xFF, 0x00, 0x00]


NAMES = list(VIEWS)
# Each layout with itself and with another one, on either side.
PAIRS = list(zip(NAMES, NAMES, strict=True)) + list(zip(NAMES, NAMES[1:] + NAMES[:1], strict=True))


@pytest.mark.parametrize("tv,sv", PAIRS)
def test_block_xor_matches_model_and_is_its_own_inverse(tv, sv, rng):
    tb, tview = random_base(tv, rng)
    sb, sview = random_base(sv, rng)
    t, s = tview(tb), sview(sb)
    before, s_keep = tb.copy(), sb.copy()
    want = tb.copy()
    tview(want)[...] = (t.ravel() ^ s.ravel()).reshape(t.shape)
    vk.block_xor(t, s)
    assert np.array_equal(tb, want)  # also: nothing outside the view changed
    assert np.array_equal(sb, s_keep)
    vk.block_xor(t, s)
    assert np.array_equal(tb, before)


def test_block_xor_pairs_elements_in_c_order_and_ignores_extra_source():
    t = np.zeros((2, 3), np.uint8)
    vk.block_xor(t, np.arange(1, 10, dtype=np.uint8))
    assert t.tolist() == [[1, 2, 3], [4, 5, 6]]


# Target and source sharing memory, as views of one 64-byte buffer.
OVERLAPS = {
    "same-array": lambda b: (b, b),
    "same-reversed": lambda b: (b[::-1], b[::-1]),
    "same-strided-2d": lambda b: (b.reshape(8, 8)[::2, 1::3],) * 2,
    "source-ahead": lambda b: (b[:-3], b[3:]),
    "source-behind": lambda b: (b[3:], b[:-3]),
    "source-reversed": lambda b: (b, b[::-1]),
    "strided-source-behind": lambda b: (b[2::2], b[:-2:2]),
    "transposed": lambda b: (b.reshape(8, 8), b.reshape(8, 8).T),
    "target-overlaps-itself": lambda b: (strided(b, (4, 8), (1, 1)), b[20:52]),
    "target-stride-0": lambda b: (strided(b, (5,), (0,)), b[8:13]),
}


@pytest.mark.parametrize("make", OVERLAPS.values(), ids=OVERLAPS.keys())
def test_block_xor_on_shared_memory_follows_the_element_order(make, rng):
    base = rng.integers(0, 256, 64, dtype=np.uint8)
    t, s = make(base)
    mem = base.copy()
    for i, j in zip(offsets(t, base), offsets(s, base), strict=True):
        mem[i] ^= mem[j]
    vk.block_xor(t, s)
    assert np.array_equal(base, mem)


@pytest.mark.parametrize(
    "view",
    [lambda b: b, lambda b: b[::-1], lambda b: b[::3], lambda b: b.reshape(6, 8).T[1:, ::-2]],
    ids=["c-order", "reversed", "strided", "2d-view"],
)
def test_block_xor_of_an_array_with_itself_zeroes_it(view, rng):
    base = rng.integers(1, 256, 48, dtype=np.uint8)
    t = view(base)
    keep = base.copy()
    vk.block_xor(t, t)
    assert not t.any()
    view(keep)[...] = 0
    assert np.array_equal(base, keep)


@pytest.mark.parametrize(
    "t",
    [
        np.array([1, 2, 3], np.float64),
        np.array([1, 2, 3], np.int32),
        [1, 2, 3],
    ],
    ids=["float64", "int32", "list"],
)
def test_block_xor_writes_into_a_lost_copy_when_t_is_converted(t):
    keep = np.array(t, copy=True)
    assert vk.block_xor(t, np.array([7, 7, 7], np.uint8)) is None
    assert np.array_equal(np.asarray(t), keep)
    assert vk.block_xor([1, 2], [3, 4]) is None


# ---- calculate_frame_diff -----------------------------------------------------


def test_frame_diff_example():
    d = np.full(3, 9, np.float32)
    assert (
        vk.calculate_frame_diff(
            np.array([10, 0, 255], np.uint8), np.array([3, 255, 0], np.uint8), d
        )
        is None
    )
    assert d.tolist() == [-7.0, 255.0, -255.0]


@pytest.mark.parametrize("which", ["p", "d", "all"])
@pytest.mark.parametrize("name", VIEWS)
def test_frame_diff_matches_model_on_views(name, which, rng):
    """The named layout for one array (or all three), C order for the others."""

    def make(arg, dtype):
        base, view = random_base(name if which in (arg, "all") else "c-order", rng, dtype)
        return base, view

    (pb, pv), (cb, cv), (db, dv) = make("p", np.uint8), make("c", np.uint8), make("d", np.float32)
    p, c, d = pv(pb), cv(cb), dv(db)
    want = db.copy()
    dv(want)[...] = (c.ravel().astype(np.float32) - p.ravel().astype(np.float32)).reshape(d.shape)
    vk.calculate_frame_diff(p, c, d)
    assert np.array_equal(db, want)  # also: nothing outside the view changed


def test_frame_diff_leaves_elements_beyond_p_unchanged(rng):
    p = rng.integers(0, 256, (2, 3), dtype=np.uint8)
    c = rng.integers(0, 256, 10, dtype=np.uint8)
    d = np.full((3, 3), 0.5, np.float32)
    vk.calculate_frame_diff(p, c, d)
    assert np.array_equal(d.ravel()[:6], c[:6].astype(np.float32) - p.ravel())
    assert (d.ravel()[6:] == 0.5).all()


def frame_diff_in_memory(mem, po, co, do):
    """The element-by-element order on the bytes mem, at the given byte offsets."""
    for i, j, k in zip(po, co, do, strict=True):
        mem[k : k + 4] = np.frombuffer(
            np.float32(np.float32(mem[j]) - np.float32(mem[i])).tobytes(), np.uint8
        )


# Frames and difference sharing one 256-byte buffer: (p, c, d).
FRAME_OVERLAPS = {
    "d-over-p": lambda b: (b[:16], b[100:116], b[:64].view(np.float32)),
    "d-over-c-strided": lambda b: (b[200:216], b[:64:4], b[:64].view(np.float32)),
    "reversed-d-over-p": lambda b: (b[:16], b[100:116], b[:64].view(np.float32)[::-1]),
    "p-reversed-under-d": lambda b: (b[63::-4], b[100:116], b[:64].view(np.float32)),
    "unaligned-d": lambda b: (b[100:116], b[200:216], b[1:65].view(np.float32)),
    "unaligned-d-over-c": lambda b: (b[100:116], b[3:19], b[1:65].view(np.float32)),
    "d-stride-0": lambda b: (b[100:116], b[200:216], strided(b[:4].view(np.float32), (16,), (0,))),
}


@pytest.mark.parametrize("make", FRAME_OVERLAPS.values(), ids=FRAME_OVERLAPS.keys())
def test_frame_diff_on_shared_memory_follows_the_element_order(make, rng):
    base = rng.integers(0, 256, 256, dtype=np.uint8)
    p, c, d = make(base)
    mem = base.copy()
    frame_diff_in_memory(mem, offsets(p, base), offsets(c, base), offsets(d, base))
    vk.calculate_frame_diff(p, c, d)
    assert np.array_equal(base, mem)


@pytest.mark.parametrize(
    "dtype",
    [np.float64, np.int16, np.dtype(np.float32).newbyteorder()],
    ids=["float64", "int16", "float32-swapped"],
)
def test_frame_diff_writes_into_a_lost_copy_when_d_is_converted(dtype):
    d = np.zeros(3, dtype)
    assert (
        vk.calculate_frame_diff(
            np.array([10, 0, 255], np.uint8), np.array([3, 255, 0], np.uint8), d
        )
        is None
    )
    assert not d.any()


# An input larger than the work is read only as far as the work goes: a
# broadcast view of 2^62 elements is not copied whole (that raised
# MemoryError).
HUGE = np.broadcast_to(np.arange(7, dtype=np.uint8), (2**59, 7))


@pytest.mark.parametrize(
    "call,want",
    [
        (lambda t: vk.block_xor(t, HUGE), np.arange(6, dtype=np.uint8) ^ 0xF0),
        (lambda t: vk.block_xor(t, HUGE[:, ::-1]), np.arange(6, 0, -1, dtype=np.uint8) ^ 0xF0),
    ],
    ids=["broadcast", "broadcast-reversed"],
)
def test_block_xor_reads_only_as_much_of_a_huge_source_as_it_needs(call, want):
    t = np.full(6, 0xF0, np.uint8)
    call(t)
    np.testing.assert_array_equal(t, want)


def test_frame_diff_reads_only_as_much_of_a_huge_frame_as_it_needs():
    p = np.zeros((2, 3), np.uint8)
    d = np.zeros((3, 2), np.float32)[:, ::-1]
    vk.calculate_frame_diff(p, HUGE, d)
    np.testing.assert_array_equal(d.ravel(), np.arange(6, dtype=np.float32))


# ---- the exported kernels ------------------------------------------------------


def test_exported_kernels_called_directly(rng):
    lib = ctypes.CDLL(vk.__file__)
    ptr, size = ctypes.c_void_p, ctypes.c_uint64
    t = rng.integers(0, 256, 1000, dtype=np.uint8)
    s = rng.integers(0, 256, 1000, dtype=np.uint8)
    want = t ^ s
    lib.block_xor_raw.restype = None
    lib.block_xor_raw.argtypes = [ptr, ptr, size]
    lib.block_xor_raw(t.ctypes.data, s.ctypes.data, 999)
    assert np.array_equal(t[:999], want[:999]) and t[999] != want[999]
    lib.block_xor_raw(t.ctypes.data, t.ctypes.data, t.size)
    assert not t.any()
    lib.block_xor_raw(t.ctypes.data, s.ctypes.data, 0)
    assert not t.any()

    lib.calculate_checksum_raw.restype = ctypes.c_uint32
    lib.calculate_checksum_raw.argtypes = [ptr, size]
    assert lib.calculate_checksum_raw(s.ctypes.data, s.size) == checksum_model(s)
    assert lib.calculate_checksum_raw(None, 0) == 0

    # Only the decorated name of the frame difference is exported (the
    # Itanium C++ name of f(const uint8_t*, const uint8_t*, float*, uint64_t)).
    assert not hasattr(lib, "calculate_frame_diff_raw")
    diff = lib._Z24calculate_frame_diff_rawPKhS0_Pfm
    diff.restype = None
    diff.argtypes = [ptr, ptr, ptr, size]
    d = np.zeros(1000, np.float32)
    diff(t.ctypes.data, s.ctypes.data, d.ctypes.data, s.size)
    assert np.array_equal(d, s.astype(np.float32))


# ---- property tests ------------------------------------------------------------
#
# Hypothesis draws shapes (0-d, zero-sized, odd, small, and up to a few
# hundred thousand bytes so that every vector width and tail of the kernels
# runs), element types that the binding converts, layouts (both orders,
# permuted, reversed and strided axes, views inside larger buffers,
# misaligned starts, broadcast and read-only arrays, an array subclass,
# lists) and values over each type's whole range. Every call is checked
# against the models above, or against its refusal, and every byte of every
# buffer is compared with what the model leaves there.

U8, F32 = np.dtype(np.uint8), np.dtype(np.float32)


def arg(shape, dtype):
    """An argument in any layout, read-only or broadcast now and then, as a list
    or an array subclass too."""
    return placed(shape, dtype, broadcast=True, writeable=None, loose=True)


# Arguments of other types, which the binding converts (and an in-place
# target of another type receives its result in a lost copy).
U8_CONVERTED = [
    np.dtype(t) for t in (np.int8, np.uint16, ">u2", np.int64, np.float64, np.float32, bool)
]
F32_CONVERTED = [np.dtype(t) for t in (np.float64, ">f4", np.int16, np.uint8)]


def frame_shapes():
    """Small and odd shapes, tiny ones (0-d, zero-sized) and large ones up to 300000 elements."""
    return kernel_shapes(0, 3, max_side=9, max_elements=300_000, max_rows=8)


def near(shape):
    """A 1-D shape of about as many elements as shape: one fewer, as many or a few more."""
    n = math.prod(shape)
    return st.integers(max(n - 1, 0), n + 2).map(lambda m: (m,))


def read_only_refusal(obj, dtype):
    if reaches_caller(obj, dtype) and not obj.flags.writeable:
        return ValueError, READ_ONLY
    return None


def first_element_refusal(a):
    if a.ndim == 0:
        return IndexError, NO_DIMS
    if a.shape[0] == 0:
        return IndexError, EMPTY_AXIS
    return None


def size_refusal(what, have, need):
    if have.size < need.size:
        return ValueError, rf"^{what} has {have.size} elements, but {need.size} are needed$"
    return None


def put_first(a, values):
    """Stores values into the first len(values) elements of a, in C order."""
    a[np.unravel_index(np.arange(len(values)), a.shape)] = values


@given(st.data())
def test_checksum_property(data):
    d = data.draw(arg(data.draw(frame_shapes()), data.draw(dtype_of(U8, U8_CONVERTED))))
    dc = converted(d.obj, U8)
    keep = d.mem.copy()
    refusal = INCOMPATIBLE if dc is None else first_element_refusal(dc)
    got = call(vk.calculate_checksum, [d.obj], refusal)
    if refusal is None:
        assert got == checksum_model(dc)
    assert bytes_equal(d.mem, keep)


@given(st.data())
def test_block_xor_property(data):
    t_shape = data.draw(frame_shapes())
    s_shape = data.draw(sometimes(st.one_of(near(t_shape), frame_shapes()), t_shape))
    t = data.draw(arg(t_shape, data.draw(dtype_of(U8, U8_CONVERTED))))
    s = data.draw(arg(s_shape, data.draw(dtype_of(U8, U8_CONVERTED))))
    tc, sc = converted(t.obj, U8), converted(s.obj, U8)
    want = [t.mem.copy(), s.mem.copy()]
    if tc is None or sc is None:
        refusal = INCOMPATIBLE
    else:
        refusal = (
            read_only_refusal(t.obj, U8)
            or first_element_refusal(tc)
            or first_element_refusal(sc)
            or size_refusal("source s", sc, tc)
        )
    got = call(vk.block_xor, [t.obj, s.obj], refusal)
    if lands_in_place(refusal, got, t.obj, U8):
        put_first(t.view(want[0]), tc.ravel() ^ sc.ravel()[: tc.size])
    assert bytes_equal(t.mem, want[0]) and bytes_equal(s.mem, want[1])


@given(st.data())
def test_frame_diff_property(data):
    p_shape = data.draw(frame_shapes())
    c_shape = data.draw(sometimes(st.one_of(near(p_shape), frame_shapes()), p_shape))
    d_shape = data.draw(sometimes(st.one_of(near(p_shape), frame_shapes()), p_shape))
    p = data.draw(arg(p_shape, data.draw(dtype_of(U8, U8_CONVERTED))))
    c = data.draw(arg(c_shape, data.draw(dtype_of(U8, U8_CONVERTED))))
    d = data.draw(arg(d_shape, data.draw(dtype_of(F32, F32_CONVERTED))))
    pc, cc, dc = converted(p.obj, U8), converted(c.obj, U8), converted(d.obj, F32)
    want = [p.mem.copy(), c.mem.copy(), d.mem.copy()]
    if pc is None or cc is None or dc is None:
        refusal = INCOMPATIBLE
    else:
        refusal = (
            read_only_refusal(d.obj, F32)
            or first_element_refusal(dc)
            or first_element_refusal(cc)
            or first_element_refusal(pc)
            or size_refusal("current frame c", cc, pc)
            or size_refusal("difference array d", dc, pc)
        )
    got = call(vk.calculate_frame_diff, [p.obj, c.obj, d.obj], refusal)
    if lands_in_place(refusal, got, d.obj, F32):
        diff = cc.ravel()[: pc.size].astype(np.float32) - pc.ravel().astype(np.float32)
        put_first(d.view(want[2]), diff)
    for a, w in zip([p, c, d], want, strict=True):
        assert bytes_equal(a.mem, w)


# Arrays sharing one buffer: views with random strides (zero, negative, odd
# byte counts, overlapping their own elements) at random places in it. The
# result must be that of the element-by-element order on the buffer's bytes.


def shared_shapes(most):
    """1-D shapes of up to most elements, or small 2-D ones."""
    return st.one_of(
        st.integers(1, most).map(lambda n: (n,)),
        hnp.array_shapes(min_dims=2, max_dims=2, max_side=min(most, 40)),
    )


def covering(shape, size, most):
    """shape, or a 1-D shape of at least size (and at most most) elements."""
    return sometimes(st.integers(size, max(size, most)).map(lambda n: (n,)), shape)


@given(st.data())
def test_block_xor_on_random_shared_memory(data):
    mem = noise(data.draw(st.integers(0, 2**32 - 1)), data.draw(st.integers(1, 4096)))
    t = data.draw(view_in(mem, U8, data.draw(shared_shapes(len(mem)))))
    s = data.draw(
        st.one_of(view_in(mem, U8, data.draw(covering(t.shape, t.size, len(mem)))), st.just(t))
    )
    want = bytearray(mem)
    # s may hold more elements than t: only the first t.size are read
    for i, j in zip(offsets(t, mem).tolist(), offsets(s, mem).tolist(), strict=False):
        want[i] ^= want[j]
    vk.block_xor(t, s)
    assert mem.tobytes() == bytes(want)


@given(st.data())
def test_frame_diff_on_random_shared_memory(data):
    mem = noise(data.draw(st.integers(0, 2**32 - 1)), data.draw(st.integers(4, 4096)))
    p = data.draw(view_in(mem, U8, data.draw(shared_shapes(len(mem)))))
    c = data.draw(view_in(mem, U8, data.draw(covering(p.shape, p.size, len(mem)))))
    d = data.draw(view_in(mem, F32, data.draw(covering(p.shape, p.size, len(mem) // 4))))
    want = bytearray(mem)
    # c and d may hold more elements than p: only the first p.size count
    for i, j, k in zip(*(offsets(a, mem).tolist() for a in (p, c, d)), strict=False):
        struct.pack_into("=f", want, k, float(want[j]) - float(want[i]))
    vk.calculate_frame_diff(p, c, d)
    assert mem.tobytes() == bytes(want)
