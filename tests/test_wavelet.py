"""Haar level functions and their kernels, against a float32 model."""

import re

import numpy as np
import pytest
from hypothesis import event, given
from hypothesis import strategies as st

import vesk_cpp as vk
from arrays import assert_same_floats, dims, haar_model, ihaar_model, misaligned, placed, run_apart


def assert_bits_equal(got, want):
    assert got.dtype == np.float32 and got.shape == want.shape
    assert np.array_equal(got.view(np.uint32), np.ascontiguousarray(want).view(np.uint32))


SHAPES = [
    (1, 1, 2, 2),
    (2, 3, 5, 7),
    (1, 1, 0, 4),
    (1, 1, 4, 0),
    (1, 1, 1, 5),
    (1, 1, 5, 1),
    (0, 3, 4, 4),
    (2, 0, 4, 4),
    (3, 2, 16, 24),
    (1, 1, 33, 65),
]


def test_two_by_two_block():
    ll, hl, lh, hh = vk.haar_level(np.array([[[[1, 2], [3, 4]]]], np.float32))
    assert [ll.item(), hl.item(), lh.item(), hh.item()] == [2.5, -0.5, -1.0, 0.0]
    assert vk.ihaar_level(ll, hl, lh, hh).ravel().tolist() == [1, 2, 3, 4]


@pytest.mark.parametrize("shape", SHAPES)
def test_forward_and_inverse_match_the_model_bit_for_bit(shape, rng):
    x = (rng.standard_normal(shape) * 10.0 ** rng.integers(-3, 6, shape)).astype(np.float32)
    bands = vk.haar_level(x)
    want = haar_model(x)
    for got, w in zip(bands, want, strict=True):
        assert got.flags.c_contiguous
        assert_bits_equal(got, w)
    assert_bits_equal(vk.ihaar_level(*bands), ihaar_model(*want))


@pytest.mark.parametrize("shape", SHAPES)
def test_integer_planes_round_trip_exactly(shape, rng):
    x = rng.integers(-(2**21) + 1, 2**21, shape).astype(np.float32)
    back = vk.ihaar_level(*vk.haar_level(x))
    h2, w2 = shape[2] // 2 * 2, shape[3] // 2 * 2
    assert back.shape == (shape[0], shape[1], h2, w2)
    assert np.array_equal(back, x[:, :, :h2, :w2])


def odd_plane_stride(x):
    """A copy of x with C-ordered planes that start an odd number of bytes apart."""
    n, c, h, w = x.shape
    step = 4 * h * w + 1
    y = np.ndarray(
        x.shape, np.float32, buffer=bytearray(n * c * step), strides=(c * step, step, 4 * w, 4)
    )
    y[...] = x
    return y


VIEWS = {
    "transposed": lambda x: x.transpose(0, 1, 3, 2),
    "reversed-rows": lambda x: x[:, :, ::-1, :],
    "every-other-column": lambda x: x[:, :, :, ::2],
    "broadcast": lambda x: np.broadcast_to(x[:, :, :1, :], x.shape),
    "strided-leading": lambda x: x[::2, ::-1],
    "fortran": lambda x: np.asfortranarray(x),
    "unaligned": misaligned,
    "odd-plane-stride": odd_plane_stride,
}


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_views_give_the_same_result_as_contiguous_copies(view, rng):
    x = view(rng.standard_normal((4, 3, 12, 10)).astype(np.float32))
    want = vk.haar_level(np.ascontiguousarray(x))
    got = vk.haar_level(x)
    for g, w in zip(got, want, strict=True):
        assert_bits_equal(g, w)
    assert_bits_equal(
        vk.ihaar_level(*(view(b) for b in want)),
        vk.ihaar_level(*(np.ascontiguousarray(view(b)) for b in want)),
    )


def test_other_dtypes_are_converted_first(rng):
    x = rng.standard_normal((2, 2, 6, 8))
    for got, want in zip(vk.haar_level(x), vk.haar_level(x.astype(np.float32)), strict=True):
        assert_bits_equal(got, want)
    assert [b.shape for b in vk.haar_level([[[[1, 2], [3, 4]]]])] == [(1, 1, 1, 1)] * 4


def test_arguments_are_left_unchanged(rng):
    x = rng.standard_normal((1, 2, 4, 4)).astype(np.float32)
    keep = x.copy()
    bands = vk.haar_level(x)
    kept = [b.copy() for b in bands]
    vk.ihaar_level(*bands)
    assert np.array_equal(x, keep)
    assert all(np.array_equal(b, k) for b, k in zip(bands, kept, strict=True))


@pytest.mark.parametrize("ndim", [0, 1, 3, 5])
def test_haar_level_needs_four_dimensions(ndim):
    with pytest.raises(
        ValueError,
        match=rf"^array has incorrect number of dimensions: {ndim}; "
        r"expected 4$",
    ):
        vk.haar_level(np.zeros((2,) * ndim, np.float32))


@pytest.mark.parametrize("bad", range(4))
def test_ihaar_level_needs_four_dimensions_in_each_band(bad):
    bands = [np.zeros((1, 1, 2, 2), np.float32) for _ in range(4)]
    bands[bad] = np.zeros((1, 2, 2), np.float32)
    with pytest.raises(
        ValueError, match="^array has incorrect number of dimensions: 3; expected 4$"
    ):
        vk.ihaar_level(*bands)


@pytest.mark.parametrize("bad,name", [(1, "HL"), (2, "LH"), (3, "HH")])
def test_ihaar_level_refuses_bands_of_unequal_shapes(bad, name):
    bands = [np.zeros((1, 2, 3, 4), np.float32) for _ in range(4)]
    bands[bad] = np.zeros((1, 2, 3, 3), np.float32)
    with pytest.raises(
        ValueError,
        match=rf"LL has shape \(1, 2, 3, 4\), {name} has shape "
        r"\(1, 2, 3, 3\)",
    ):
        vk.ihaar_level(*bands)


# Planes without a band value, under leading axes that count 2**40 or more
# of them (broadcast, or empty): there is nothing to compute, and the call
# must neither go through the planes one by one nor copy the input. Run
# apart, so that a call that never returns fails this test rather than
# stalling the whole run.
@pytest.mark.parametrize(
    "shape,band",
    [
        ((2**50, 1, 0, 4), (2**50, 1, 0, 2)),
        ((1, 2**50, 7, 1), (1, 2**50, 3, 0)),
        ((2**30, 2**30, 1, 1), (2**30, 2**30, 0, 0)),
    ],
)
def test_empty_bands_under_huge_leading_axes_return_at_once(shape, band):
    run_apart(f"""
        import numpy as np, vesk_cpp as vk
        x = np.broadcast_to(np.ones({shape[2:]}, np.float32), {shape})
        assert [b.shape for b in vk.haar_level(x)] == [{band}] * 4
        b = np.broadcast_to(np.ones({band[2:]}, np.float32), {band})
        assert vk.ihaar_level(b, b, b, b).shape == {band[:2]} + (2 * {band[2]}, 2 * {band[3]})
    """)


# ---- property tests: random shapes, layouts, types and values ------------

DTYPES = [np.float32] * 4 + [np.float64, np.float16, np.int64, np.uint16, np.int16, np.bool_, ">f4"]


@st.composite
def level_input(draw, shape):
    """An argument of shape: a float32 array, or one that is converted (another
    dtype, a list), in any layout, broadcast ones included. Gives (argument,
    its values, the buffer it lies in)."""
    a, base, _ = draw(placed(shape, draw(st.sampled_from(DTYPES)), broadcast=True))
    if 0 < a.size <= 64 and draw(st.sampled_from([False, False, True])):
        lst = a.tolist()  # float32 NaNs become quiet double ones
        return lst, np.array(lst), base
    return a, a.copy(), base


@st.composite
def band_shapes(draw, max_elements, least):
    """(n, c, h, w), mostly with planes of at least 2 x 2 (or empty ones);
    when h or w is below least, now and then with leading axes that count
    2**40 planes."""
    shape = draw(dims(4, max_elements // 4))
    if draw(st.sampled_from([True, True, True, False])):
        shape = shape[:2] + tuple(d and max(d, 2) for d in shape[2:])
    if min(shape[2:]) < least and draw(st.booleans()):
        shape = (2**20, 2**20) + shape[2:] if draw(st.booleans()) else (2**40, 1) + shape[2:]
    return shape


def huge(shape):
    return max(shape, default=0) >= 2**20


@st.composite
def level_arg(draw, shape):
    """level_input, or for a huge shape a broadcast array of ones."""
    if huge(shape):
        a = np.broadcast_to(np.ones(shape[2:], np.float32), shape)
        return a, a, None
    return draw(level_input(shape))


@given(st.data())
def test_haar_level_property(data):
    nd = data.draw(st.sampled_from([4] * 12 + [0, 1, 2, 3, 5]))
    shape = data.draw(band_shapes(200_000, 2)) if nd == 4 else data.draw(dims(nd, 2_000))
    b, x, base = data.draw(level_arg(shape))
    before = None if base is None else base.copy()
    with np.errstate(all="ignore"):
        if nd != 4:
            with pytest.raises(
                ValueError,
                match=rf"^array has incorrect number of dimensions: "
                rf"{nd}; expected 4$",
            ):
                vk.haar_level(b)
        else:
            got = vk.haar_level(b)
            for g, w in zip(got, haar_model(x), strict=True):
                assert g.flags.c_contiguous
                assert_same_floats(g, w)
    assert base is None or np.array_equal(base, before)
    event("refused" if nd != 4 else "no band value" if min(shape) < 2 else "computed")


@given(st.data())
def test_ihaar_level_property(data):
    shape = data.draw(band_shapes(50_000, 1))
    shapes = [shape] * 4
    nds = [4] * 4
    if data.draw(st.sampled_from([False] * 5 + [True])):  # bands that do not fit together
        k = data.draw(st.integers(0, 3))
        nds[k] = data.draw(st.sampled_from([0, 1, 3, 5]))
        shapes[k] = data.draw(dims(nds[k], 500))
        if data.draw(st.booleans()):
            j = data.draw(st.integers(1, 3))
            shapes[j] = data.draw(dims(4, 500))
            nds[j] = 4
    args = [data.draw(level_arg(s)) for s in shapes]
    befores = [None if base is None else base.copy() for _, _, base in args]
    bad_nd = [nd for nd in nds if nd != 4]
    differ = [k for k in (1, 2, 3) if shapes[k] != shapes[0]]
    with np.errstate(all="ignore"):
        if bad_nd:
            with pytest.raises(
                ValueError,
                match=rf"^array has incorrect number of dimensions: "
                rf"{bad_nd[0]}; expected 4$",
            ):
                vk.ihaar_level(*(a for a, _, _ in args))
        elif differ:
            k = differ[0]
            with pytest.raises(
                ValueError,
                match=re.escape(
                    f"LL has shape {shapes[0]}, {['LL', 'HL', 'LH', 'HH'][k]} has shape {shapes[k]}"
                ),
            ):
                vk.ihaar_level(*(a for a, _, _ in args))
        else:
            got = vk.ihaar_level(*(a for a, _, _ in args))
            assert got.flags.c_contiguous
            assert_same_floats(got, ihaar_model(*(x for _, x, _ in args)))
    for (_, _, base), before in zip(args, befores, strict=True):
        assert base is None or np.array_equal(base, before)
    event("refused" if bad_nd or differ else "empty" if 0 in shape else "computed")
