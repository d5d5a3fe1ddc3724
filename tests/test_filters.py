"""Paeth residuals and per-row filter selection, against NumPy models."""
import numpy as np
import pytest

import vesk_cpp as vk
from arrays import misaligned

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
    planes = dict(zip(["x", "left", "above", "above_left"], padded_neighbours(img)))
    want = paeth_model(*planes.values())
    # out is one of the inputs, and overlaps the others at shifted positions.
    vk.paeth_filter(*planes.values(), planes[target])
    assert np.array_equal(planes[target], want)


def test_paeth_out_may_be_the_very_array_of_x(rng):
    x, a, b, c = random_planes(rng, (20, 33), 4)
    want = paeth_model(x, a, b, c)
    vk.paeth_filter(x, a, b, c, x)
    assert np.array_equal(x, want)


@pytest.mark.parametrize("out", [np.zeros((2, 2), np.int32), np.zeros((2, 2)),
                                 np.zeros((2, 2), ">i2")], ids=["int32", "float64", "big-endian"])
def test_paeth_out_of_another_type_is_silently_not_written(out):
    vk.paeth_filter(np.ones((2, 2), np.int64), [[0, 0], [0, 0]], np.zeros((2, 2)),
                    np.zeros((2, 2), np.uint8), out)
    assert not out.any()


def test_paeth_refuses_a_read_only_out():
    out = np.zeros((2, 2), np.int16)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        vk.paeth_filter(*[np.ones((2, 2), np.int16)] * 4, out)


@pytest.mark.parametrize("shapes,message", [
    ({0: (4,)}, "1; expected 2"),
    ({1: (4,)}, "1; expected 2"),
    ({2: (1, 2, 2)}, "3; expected 2"),
    ({3: ()}, "0; expected 2"),
    ({4: (4,)}, "1; expected 2"),
    ({1: (2, 2, 2), 3: (4,), 4: (4,)}, "3; expected 2"),  # the first offender
    ({4: (2, 2, 2), "readonly": True}, "3; expected 2"),  # dimensions before writeability
], ids=["x", "left", "above", "above_left", "out", "first", "before-writeable"])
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
    with pytest.raises(ValueError, match=rf"^{name} has shape \({shape[0]}, {shape[1]}\), "
                                         r"smaller than the shape \(4, 5\) of arr$"):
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


@pytest.mark.parametrize("v,cost", [
    (0, 0), (1, 1), (127, 127), (128, 128), (-128, 128), (-1, 1), (255, 1), (300, 44),
    (256, 0), (-129, 127), (32767, 1), (-32768, 0), (-32767, 1),
])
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


def test_select_accepts_other_types_and_lists():
    assert vk.select_best_filters([[3, 3]], np.array([[2, 2]], np.int64), [[1, 1.9]],
                                  np.array([[0, 1]], np.uint8)).tolist() == [3]


def plane(shape):
    return np.zeros(shape, np.int16)


@pytest.mark.parametrize("args,exc,message", [
    ([plane(()), plane((2, 2)), plane((2, 2)), plane((2, 2))], IndexError,
     r"invalid axis: 0 \(ndim = 0\)"),
    ([plane((4,)), plane((2, 2)), plane((2, 2)), plane((2, 2))], IndexError,
     r"invalid axis: 1 \(ndim = 1\)"),
    ([plane((2, 2)), plane((4,)), plane((2, 2)), plane((2, 2))], IndexError,
     r"too many indices for an array: 2 \(ndim = 1\)"),
    ([plane((2, 2)), plane((2, 2)), plane((2, 2)), plane(())], IndexError,
     r"too many indices for an array: 2 \(ndim = 0\)"),
    ([plane((0, 5)), plane((2, 2)), plane((2, 2)), plane((2, 2))], IndexError,
     "index 0 is out of bounds for axis 0 with size 0"),
    ([plane((5, 0)), plane((2, 2)), plane((2, 2)), plane((2, 2))], IndexError,
     "index 0 is out of bounds for axis 1 with size 0"),
    ([plane((2, 2)), plane((2, 2)), plane((0, 2)), plane((2, 2))], IndexError,
     "index 0 is out of bounds for axis 0 with size 0"),
    # Of several failing planes, the first in argument order is reported.
    ([plane((2, 2)), plane((2, 0)), plane((2, 2)), plane((4,))], IndexError,
     "index 0 is out of bounds for axis 1 with size 0"),
    # Planes too small, after the element checks of all four.
    ([plane((3, 4)), plane((3, 4)), plane((2, 5)), plane((3, 4))], ValueError,
     "r2 has 10 elements, but 12 are needed"),
    ([plane((3, 4)), plane((1, 11)), plane((3, 4)), plane((3,))], IndexError,
     r"too many indices for an array: 2 \(ndim = 1\)"),
    ([plane((3, 4)), plane((3, 4)), plane((3, 4)), plane((11, 1))], ValueError,
     "r3 has 11 elements, but 12 are needed"),
    ([np.broadcast_to(np.int16(0), (2**31, 1))] + [plane((2, 2))] * 3, OverflowError,
     "filter input is too large"),
    ([np.broadcast_to(np.int16(0), (1, 2**31))] + [plane((2, 2))] * 3, OverflowError,
     "filter input is too large"),
    ([np.broadcast_to(np.int16(0), (2**31 - 1, 1)), plane((2, 2)), plane((0, 2)),
      plane((2, 2))], IndexError, "index 0 is out of bounds for axis 0"),
    ([plane((2, 2)), "rows", plane((2, 2)), plane((2, 2))], TypeError,
     r"select_best_filters\(\): incompatible function arguments"),
], ids=["r0-scalar", "r0-1d", "r1-1d", "r3-scalar", "r0-no-rows", "r0-no-columns",
        "r2-no-rows", "first-offender", "r2-small", "dims-before-size", "r3-small",
        "too-many-rows", "too-many-columns", "largest-rows", "unconvertible"])
def test_select_refuses(args, exc, message):
    with pytest.raises(exc, match=f"^{message}"):
        vk.select_best_filters(*args)
