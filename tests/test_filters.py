"""Paeth residuals and per-row filter selection, against NumPy models."""

import re
import struct

import numpy as np
import pytest
from hypothesis import assume, event, given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import vesk_cpp as vk
from arrays import (
    INCOMPATIBLE,
    bytes_equal,
    call,
    converted,
    dtype_of,
    kernel_shapes,
    lands_in_place,
    misaligned,
    noise,
    offsets,
    placed,
    reaches_caller,
    sometimes,
    view_in,
)

I16 = np.iinfo(np.int16)


def paeth_model(x, a, b, c):
    x, a, b, c = (np.asarray(v, np.int32) for v in (x, a, b, c))
    p = a + b - c
    pa, pb, pc = np.abs(p - a), np.abs(p - b), np.abs(p - c)
    pr = np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))
    return (x - pr).astype(np.int16)  # keeps the low 16 bits


def select_model(*planes):
    """Row-wise argmin of the signed-low-byte cost over h*w samples in C order."""
    h, w = np.shape(planes[0])[:2]
    costs = []
    for p in planes:
        flat = np.ravel(np.asarray(p, np.int16))[: h * w].reshape(h, w)
        lo = flat.astype(np.int64) & 0xFF
        costs.append(np.where(lo < 128, lo, 256 - lo).sum(axis=1))
    return np.argmin(np.stack(costs), axis=0).astype(np.uint8)  # first minimum wins


# Each takes a C-ordered (h, w) plane and returns an equal-valued plane laid
# out differently in memory.
VIEWS = {
    "c-order": lambda a: a,
    "fortran": np.asfortranarray,
    "transposed-twice": lambda a: np.ascontiguousarray(a.T).T,
    "reversed": lambda a: np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
    "every-other-column": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "strided-rows": lambda a: np.repeat(a, 3, axis=0)[1::3],
    "misaligned": misaligned,
}


def random_planes(rng, shape, k, lo=I16.min, hi=I16.max):
    return [rng.integers(lo, hi, shape, endpoint=True).astype(np.int16) for _ in range(k)]


# ---- paeth_filter -------------------------------------------------------

PAETH_CASES = [
    # x, left, above, upper left, residual
    (10, 3, 5, 4, 6),  # pc smallest: upper left predicts
    (20, 4, 13, 10, 16),  # pa == pc: left wins over upper left
    (20, 13, 4, 10, 16),  # pb == pc: above wins over upper left
    (20, 7, 7, 7, 13),  # all equal
    (-5, 0, 0, 0, -5),
    (32767, -32768, -32768, -32768, -1),  # wraps, does not saturate
    (-32768, 32767, 32767, 32767, 1),
    (-32768, -32768, 32767, -32768, 1),  # p = 32767, pb = 0: -32768 - 32767 wraps
]


@pytest.mark.parametrize("x,a,b,c,res", PAETH_CASES)
def test_paeth_values(x, a, b, c, res):
    out = np.full((1, 1), 999, np.int16)
    assert vk.paeth_filter([[x]], [[a]], [[b]], [[c]], out) is None
    assert out.item() == res


@pytest.mark.parametrize("spread", ["full", "ties"])
@pytest.mark.parametrize("shape", [(1, 1), (3, 5), (16, 31), (70, 65)])
def test_paeth_matches_the_model(shape, spread, rng):
    lo, hi = (I16.min, I16.max) if spread == "full" else (-3, 3)
    x, a, b, c = random_planes(rng, shape, 4, lo, hi)
    out = np.empty(shape, np.int16)
    vk.paeth_filter(x, a, b, c, out)
    assert np.array_equal(out, paeth_model(x, a, b, c))


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_paeth_on_views(view, rng):
    x, a, b, c = random_planes(rng, (9, 14), 4)
    out = view(np.zeros((9, 14), np.int16))
    vk.paeth_filter(view(x), view(a), view(b), view(c), out)
    assert np.array_equal(out, paeth_model(x, a, b, c))


def test_paeth_on_mixed_layouts_and_larger_planes(rng):
    x, a, b, c = random_planes(rng, (6, 8), 4)
    big = np.full((9, 20), 7, np.int16)
    out = big[1:8, ::-2]  # (7, 10): larger than x, reversed, every other column
    keep = big.copy()
    vk.paeth_filter(np.asfortranarray(x), np.pad(a, 3), c.T.copy().T, b[::-1][::-1], out)
    want = keep.copy()
    want[1:8, ::-2][:6, :8] = paeth_model(x, np.pad(a, 3)[:6, :8], c, b)
    assert np.array_equal(big, want)


def padded_neighbours(img):
    """x and its three neighbour planes as shifted views of one zero-padded array."""
    pad = np.zeros((img.shape[0] + 1, img.shape[1] + 1), np.int16)
    pad[1:, 1:] = img
    return pad[1:, 1:], pad[1:, :-1], pad[:-1, 1:], pad[:-1, :-1]


@pytest.mark.parametrize("target", ["x", "left", "above", "above_left"])
def test_paeth_out_may_share_memory_with_its_inputs(target, rng):
    img = random_planes(rng, (12, 10), 1)[0]
    planes = dict(zip(["x", "left", "above", "above_left"], padded_neighbours(img), strict=True))
    want = paeth_model(*planes.values())
    # out is one of the inputs, and overlaps the others at shifted positions.
    vk.paeth_filter(*planes.values(), planes[target])
    assert np.array_equal(planes[target], want)


def test_paeth_out_may_be_the_very_array_of_x(rng):
    x, a, b, c = random_planes(rng, (20, 33), 4)
    want = paeth_model(x, a, b, c)
    vk.paeth_filter(x, a, b, c, x)
    assert np.array_equal(x, want)


@pytest.mark.parametrize(
    "out",
    [np.zeros((2, 2), np.int32), np.zeros((2, 2)), np.zeros((2, 2), ">i2")],
    ids=["int32", "float64", "big-endian"],
)
def test_paeth_out_of_another_type_is_silently_not_written(out):
    vk.paeth_filter(
        np.ones((2, 2), np.int64),
        [[0, 0], [0, 0]],
        np.zeros((2, 2)),
        np.zeros((2, 2), np.uint8),
        out,
    )
    assert not out.any()


def test_paeth_refuses_a_read_only_out():
    out = np.zeros((2, 2), np.int16)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        vk.paeth_filter(*[np.ones((2, 2), np.int16)] * 4, out)


@pytest.mark.parametrize(
    "shapes,message",
    [
        ({0: (4,)}, "1; expected 2"),
        ({1: (4,)}, "1; expected 2"),
        ({2: (1, 2, 2)}, "3; expected 2"),
        ({3: ()}, "0; expected 2"),
        ({4: (4,)}, "1; expected 2"),
        ({1: (2, 2, 2), 3: (4,), 4: (4,)}, "3; expected 2"),  # the first offender
        ({4: (2, 2, 2), "readonly": True}, "3; expected 2"),  # dimensions before writeability
    ],
    ids=["x", "left", "above", "above_left", "out", "first", "before-writeable"],
)
def test_paeth_needs_two_dimensions(shapes, message):
    args = [np.ones(shapes.get(i, (2, 2)), np.int16) for i in range(5)]
    args[4][...] = 5
    if shapes.get("readonly"):
        args[4].flags.writeable = False
    with pytest.raises(ValueError, match=f"^array has incorrect number of dimensions: {message}$"):
        vk.paeth_filter(*args)
    assert (args[4] == 5).all()


@pytest.mark.parametrize("pos,name", [(1, "left"), (2, "above"), (3, "above_left"), (4, "out")])
@pytest.mark.parametrize("shape", [(3, 5), (4, 4), (0, 0)])
def test_paeth_refuses_planes_smaller_than_x(pos, name, shape):
    args = [np.ones((4, 5), np.int16) for _ in range(5)]
    args[pos] = np.full(shape, 5, np.int16)
    out = args[4]
    keep = out.copy()
    with pytest.raises(
        ValueError,
        match=rf"^{name} has shape \({shape[0]}, {shape[1]}\), "
        r"smaller than the shape \(4, 5\) of arr$",
    ):
        vk.paeth_filter(*args)
    assert np.array_equal(out, keep)


@pytest.mark.parametrize("shape", [(0, 5), (5, 0)])
def test_paeth_on_an_empty_plane_writes_nothing(shape):
    out = np.full((5, 5), 9, np.int16)
    small = np.zeros((0, 0), np.int16)  # nothing is read, so any size will do
    vk.paeth_filter(np.zeros(shape, np.int16), small, small, small, out)
    assert (out == 9).all()


# ---- select_best_filters ------------------------------------------------

SELECT_CASES = [
    ([[1, 1, 1]], [[0, 0, 3]], [[-1, 0, 0]], [[0, 0, 1]], [2]),  # 2 and 3 tie at 1
    ([[5, -5]], [[5, -5]], [[5, -5]], [[5, -5]], [0]),
    ([[256, 256]], [[1, 0]], [[1, 0]], [[1, 0]], [0]),  # only the low byte counts
    ([[3], [0], [9]], [[2], [1], [0]], [[1], [2], [9]], [[9], [9], [1]], [2, 0, 1]),
]


@pytest.mark.parametrize("r0,r1,r2,r3,best", SELECT_CASES)
def test_select_values(r0, r1, r2, r3, best):
    got = vk.select_best_filters(r0, r1, r2, r3)
    assert got.dtype == np.uint8 and got.ndim == 1
    assert got.tolist() == best


@pytest.mark.parametrize(
    "v,cost",
    [
        (0, 0),
        (1, 1),
        (127, 127),
        (128, 128),
        (-128, 128),
        (-1, 1),
        (255, 1),
        (300, 44),
        (256, 0),
        (-129, 127),
        (32767, 1),
        (-32768, 0),
        (-32767, 1),
    ],
)
def test_select_costs_the_low_byte_as_a_signed_byte(v, cost):
    # Equal costs go to the lowest index, so both orders give 0 only when the
    # cost of v is the cost of the reference value.
    ref = np.array([[cost]], np.int16)  # 0..128 cost themselves
    v = np.array([[v]], np.int16)
    assert vk.select_best_filters(v, ref, ref, ref).tolist() == [0]
    assert vk.select_best_filters(ref, v, v, v).tolist() == [0]


def test_select_row_costs_do_not_wrap_at_32_bits():
    w = 2**25 + 2**16
    # heavy costs 128 * w = 2^32 + 2^23: wrapped to 32 bits that is 2^23,
    # less than light's cost w, and heavy would win.
    heavy = np.full((1, w), -128, np.int16)
    light = np.ones((1, w), np.int16)
    assert vk.select_best_filters(heavy, light, light, light).tolist() == [1]


@pytest.mark.parametrize("spread", [(I16.min, I16.max), (-2, 2)], ids=["full", "ties"])
@pytest.mark.parametrize("shape", [(1, 1), (7, 5), (40, 33), (4, 5, 3)])
def test_select_matches_the_model(shape, spread, rng):
    planes = random_planes(rng, shape, 4, *spread)
    got = vk.select_best_filters(*planes)
    assert got.shape == (shape[0],)
    assert np.array_equal(got, select_model(*planes))


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_select_on_views(view, rng):
    planes = random_planes(rng, (11, 13), 4, -3, 3)
    assert np.array_equal(vk.select_best_filters(*map(view, planes)), select_model(*planes))


def test_select_reads_the_first_h_w_samples_of_other_shapes(rng):
    r0 = random_planes(rng, (6, 4), 1, -9, 9)[0]
    others = [random_planes(rng, s, 1, -9, 9)[0] for s in [(24, 1), (3, 8, 2), (40, 2)]]
    assert np.array_equal(vk.select_best_filters(r0, *others), select_model(r0, *others))
    # A transposed plane is read in its own (logical) C order.
    t = random_planes(rng, (4, 6), 1, -9, 9)[0].T
    assert np.array_equal(vk.select_best_filters(r0, t, r0, t), select_model(r0, t, r0, t))


def test_select_reads_only_the_first_h_w_samples_of_a_huge_plane(rng):
    r = [rng.integers(-300, 300, (5, 7)).astype(np.int16) for _ in range(4)]
    huge = np.broadcast_to(r[2].ravel()[:7], (2**58, 7))  # row 0 of r[2], for ever
    want = vk.select_best_filters(r[0], r[1], np.ascontiguousarray(huge[:5]), r[3])
    assert np.array_equal(vk.select_best_filters(r[0], r[1], huge, r[3]), want)


def test_select_accepts_other_types_and_lists():
    assert vk.select_best_filters(
        [[3, 3]], np.array([[2, 2]], np.int64), [[1, 1.9]], np.array([[0, 1]], np.uint8)
    ).tolist() == [3]


def plane(shape):
    return np.zeros(shape, np.int16)


@pytest.mark.parametrize(
    "args,exc,message",
    [
        (
            [plane(()), plane((2, 2)), plane((2, 2)), plane((2, 2))],
            IndexError,
            r"invalid axis: 0 \(ndim = 0\)",
        ),
        (
            [plane((4,)), plane((2, 2)), plane((2, 2)), plane((2, 2))],
            IndexError,
            r"invalid axis: 1 \(ndim = 1\)",
        ),
        (
            [plane((2, 2)), plane((4,)), plane((2, 2)), plane((2, 2))],
            IndexError,
            r"too many indices for an array: 2 \(ndim = 1\)",
        ),
        (
            [plane((2, 2)), plane((2, 2)), plane((2, 2)), plane(())],
            IndexError,
            r"too many indices for an array: 2 \(ndim = 0\)",
        ),
        (
            [plane((0, 5)), plane((2, 2)), plane((2, 2)), plane((2, 2))],
            IndexError,
            "index 0 is out of bounds for axis 0 with size 0",
        ),
        (
            [plane((5, 0)), plane((2, 2)), plane((2, 2)), plane((2, 2))],
            IndexError,
            "index 0 is out of bounds for axis 1 with size 0",
        ),
        (
            [plane((2, 2)), plane((2, 2)), plane((0, 2)), plane((2, 2))],
            IndexError,
            "index 0 is out of bounds for axis 0 with size 0",
        ),
        # Of several failing planes, the first in argument order is reported.
        (
            [plane((2, 2)), plane((2, 0)), plane((2, 2)), plane((4,))],
            IndexError,
            "index 0 is out of bounds for axis 1 with size 0",
        ),
        # Planes too small, after the element checks of all four.
        (
            [plane((3, 4)), plane((3, 4)), plane((2, 5)), plane((3, 4))],
            ValueError,
            "r2 has 10 elements, but 12 are needed",
        ),
        (
            [plane((3, 4)), plane((1, 11)), plane((3, 4)), plane((3,))],
            IndexError,
            r"too many indices for an array: 2 \(ndim = 1\)",
        ),
        (
            [plane((3, 4)), plane((3, 4)), plane((3, 4)), plane((11, 1))],
            ValueError,
            "r3 has 11 elements, but 12 are needed",
        ),
        (
            [np.broadcast_to(np.int16(0), (2**31, 1))] + [plane((2, 2))] * 3,
            OverflowError,
            "filter input is too large",
        ),
        (
            [np.broadcast_to(np.int16(0), (1, 2**31))] + [plane((2, 2))] * 3,
            OverflowError,
            "filter input is too large",
        ),
        (
            [
                np.broadcast_to(np.int16(0), (2**31 - 1, 1)),
                plane((2, 2)),
                plane((0, 2)),
                plane((2, 2)),
            ],
            IndexError,
            "index 0 is out of bounds for axis 0",
        ),
        (
            [plane((2, 2)), "rows", plane((2, 2)), plane((2, 2))],
            TypeError,
            r"select_best_filters\(\): incompatible function arguments",
        ),
    ],
    ids=[
        "r0-scalar",
        "r0-1d",
        "r1-1d",
        "r3-scalar",
        "r0-no-rows",
        "r0-no-columns",
        "r2-no-rows",
        "first-offender",
        "r2-small",
        "dims-before-size",
        "r3-small",
        "too-many-rows",
        "too-many-columns",
        "largest-rows",
        "unconvertible",
    ],
)
def test_select_refuses(args, exc, message):
    with pytest.raises(exc, match=f"^{message}"):
        vk.select_best_filters(*args)


# ---- property tests -------------------------------------------------------------
#
# Hypothesis draws plane shapes (empty, odd, small and up to 60000 samples,
# so that every vector width and tail runs), element types that the binding
# converts, layouts (both orders, reversed and strided axes, views inside
# larger buffers, misaligned starts, broadcast and read-only arrays, an
# array subclass, lists) and values over each type's whole range. Every
# call is checked against the models above, or against its refusal, and
# every byte of every buffer is compared with what the model leaves there.

I16D = np.dtype(np.int16)
# Planes come in any layout, as lists and array subclasses too, and now and
# then hold only small values, which make equal costs and predictor ties.
PLANES = dict(loose=True, ties=True)
# Arguments of other types, which the binding converts (and an out of
# another type receives the residuals in a lost copy).
CONVERTED = [
    np.dtype(t) for t in (np.int32, np.int64, ">i2", np.uint16, np.float64, np.float32, bool)
]


def plane_shapes():
    """Small and odd planes, empty ones and large ones of up to 60000 samples."""
    return kernel_shapes(2, 2, max_side=12, max_elements=60_000, max_rows=40)


def any_shapes():
    """Shapes of any number of dimensions up to 3, empty ones included."""
    return hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=6)


def shape_re(shape):
    return re.escape(str(tuple(shape)))


PAETH_ARGS = ["arr", "left", "above", "above_left", "out"]


def paeth_refusal(conv, out_obj):
    if any(a is None for a in conv):
        return INCOMPATIBLE
    for a in conv:
        if a.ndim != 2:
            return ValueError, f"^array has incorrect number of dimensions: {a.ndim}; expected 2$"
    if reaches_caller(out_obj, I16D) and not out_obj.flags.writeable:
        return ValueError, "^array is not writeable$"
    x = conv[0]
    if x.size == 0:
        return None
    for name, a in zip(PAETH_ARGS[1:], conv[1:], strict=True):
        if a.shape[0] < x.shape[0] or a.shape[1] < x.shape[1]:
            return ValueError, (
                f"^{name} has shape {shape_re(a.shape)}, smaller than the shape "
                f"{shape_re(x.shape)} of arr$"
            )
    return None


@given(st.data())
def test_paeth_property(data):
    shape = data.draw(plane_shapes())
    bigger = st.tuples(*(st.integers(n, n + 3) for n in shape))
    smaller = st.tuples(*(st.integers(max(n - 1, 0), n) for n in shape))
    # Mostly arrays of the shape of arr, or larger; sometimes one of any
    # shape, or one a row or column short.
    odd_one = data.draw(sometimes(st.integers(0, 4), None))
    args = []
    for i in range(5):
        s = data.draw(
            st.one_of(any_shapes(), smaller)
            if i == odd_one
            else sometimes(bigger, shape)
            if i
            else st.just(shape)
        )
        # Inputs, and out in one case of four, may be read-only or broadcast.
        ro = i < 4 or data.draw(sometimes(st.just(True), False))
        dtype = data.draw(dtype_of(I16D, CONVERTED))
        args.append(
            data.draw(placed(s, dtype, broadcast=ro, writeable=None if ro else True, **PLANES))
        )
    conv = [converted(a.obj, I16D) for a in args]
    want = [a.mem.copy() for a in args]
    refusal = paeth_refusal(conv, args[4].obj)
    got = call(vk.paeth_filter, [a.obj for a in args], refusal)
    if lands_in_place(refusal, got, args[4].obj, I16D):
        rows, cols = conv[0].shape
        args[4].view(want[4])[:rows, :cols] = paeth_model(
            conv[0], *(c[:rows, :cols] for c in conv[1:4])
        )
    for a, w in zip(args, want, strict=True):
        assert bytes_equal(a.mem, w)


def select_refusal(conv):
    if any(a is None for a in conv):
        return INCOMPATIBLE
    r0 = conv[0]
    if r0.ndim < 2:
        return IndexError, rf"^invalid axis: {r0.ndim} \(ndim = {r0.ndim}\)$"
    for a in conv:
        if a.ndim < 2:
            return IndexError, rf"^too many indices for an array: 2 \(ndim = {a.ndim}\)$"
        for axis in (0, 1):
            if a.shape[axis] == 0:
                return IndexError, f"^index 0 is out of bounds for axis {axis} with size 0$"
    need = r0.shape[0] * r0.shape[1]
    for k, a in enumerate(conv):
        if a.size < need:
            return ValueError, f"^r{k} has {a.size} elements, but {need} are needed$"
    return None


@given(st.data())
def test_select_property(data):
    shape = data.draw(
        sometimes(
            st.one_of(
                any_shapes(), st.tuples(st.integers(1, 9), st.integers(1, 9), st.integers(1, 4))
            ),
            data.draw(plane_shapes()),
        )
    )
    h, w = (shape + (1, 1))[:2]
    # Planes of the shape of r0, of another shape holding about h*w samples
    # (one fewer is refused), or of any shape.
    other = st.one_of(
        st.integers(max(h * w - 1, 0), h * w + 5).flatmap(
            lambda n: st.sampled_from([(n, 1), (1, n), (1, n, 1)])
        ),
        sometimes(any_shapes(), shape),
    )
    args = [
        data.draw(
            placed(
                data.draw(sometimes(other, shape) if i else st.just(shape)),
                data.draw(dtype_of(I16D, CONVERTED)),
                broadcast=True,
                writeable=None,
                **PLANES,
            )
        )
        for i in range(4)
    ]
    conv = [converted(a.obj, I16D) for a in args]
    want = [a.mem.copy() for a in args]
    refusal = select_refusal(conv)
    got = call(vk.select_best_filters, [a.obj for a in args], refusal)
    if refusal is None:
        assert got.dtype == np.uint8 and got.shape == (shape[0],)
        assert np.array_equal(got, select_model(*conv))
    for a, w in zip(args, want, strict=True):
        assert bytes_equal(a.mem, w)


# Planes sharing one buffer: views with random strides (zero, negative, odd
# byte counts) at random places in it, out among them. out gets the
# residuals of the inputs as they were before the call, written in C order.
# (Where out overlaps itself and an input too, there is no such model.)


def byte_offsets(a, mem):
    """Offsets in mem of the two bytes of each element of a, in C order: shape (a.size, 2)."""
    first = offsets(a, mem)
    return np.stack([first, first + 1], axis=1)


@given(st.data())
def test_paeth_on_random_shared_memory(data):
    n = data.draw(st.integers(2, 4096))
    mem = noise(data.draw(st.integers(0, 2**32 - 1)), n)
    rows = data.draw(st.integers(1, 12))
    shape = rows, data.draw(st.integers(1, max(1, n // 2 // rows)))
    bigger = st.tuples(*(st.integers(k, k + 2) for k in shape))
    shapes = [shape] + [data.draw(sometimes(bigger, shape)) for _ in range(3)]
    planes = [data.draw(view_in(mem, I16D, s)) for s in shapes]
    used = [byte_offsets(p[: shape[0], : shape[1]], mem) for p in planes]
    # out: a new view, or one of the planes whose samples share no byte
    out = view_in(mem, I16D, data.draw(sometimes(bigger, shape)), distinct=True)
    distinct = [p for p, u in zip(planes, used, strict=True) if np.unique(u).size == u.size]
    out = data.draw(st.one_of(out, st.sampled_from(distinct)) if distinct else out)
    written = byte_offsets(out[: shape[0], : shape[1]], mem)
    if len(np.unique(written)) < written.size:
        assume(not np.isin(written, np.concatenate(used)).any())
        event("out overlaps itself")
    elif np.isin(written, np.concatenate(used)).any():
        event("out shares memory with an input")
    residuals = paeth_model(*(p[: shape[0], : shape[1]] for p in planes)).ravel()
    want = bytearray(mem)
    for k, v in zip(written[:, 0].tolist(), residuals.tolist(), strict=True):
        struct.pack_into("=h", want, k, v)
    vk.paeth_filter(*planes, out)
    assert mem.tobytes() == bytes(want)
