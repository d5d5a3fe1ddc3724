"""Tile copy and untile copy between a grid of 16x16 blocks and a tile."""

import numpy as np
import pytest
from hypothesis import event, given
from hypothesis import strategies as st

import vesk_cpp as vk
from arrays import dims, f32, placed, readonly, strided

FUNCS = {"tile_copy": vk.tile_copy, "untile_copy": vk.untile_copy}


def model(name, source, target, ty, tx, n, gh, gw, elementwise=False):
    """The copy loops, on the arrays themselves. elementwise copies one value
    at a time in the order y, x, sy, sx, as needed when the arrays share memory."""
    for y in range(n):
        if ty + y >= gh:
            break
        for x in range(n):
            if tx + x >= gw:
                break
            gy, gx = ty + y, tx + x
            if name == "tile_copy":
                dst, src = (y, x), (gy, gx)
            else:
                dst, src = (gy, gx), (y, x)
            if not elementwise:
                target[dst[0], :16, dst[1], :16] = source[src[0], :16, src[1], :16]
                continue
            for sy in range(16):
                for sx in range(16):
                    target[dst[0], sy, dst[1], sx] = source[src[0], sy, src[1], sx]


def grid_and_tile(rng, grid_shape, tile_shape, name):
    grid = rng.standard_normal(grid_shape).astype(np.float32)
    tile = rng.standard_normal(tile_shape).astype(np.float32)
    return (grid, tile) if name == "tile_copy" else (tile, grid)


G4, T2 = (4, 16, 4, 16), (2, 16, 2, 16)

# (grid shape, tile shape, ty, tx, tile_size, gh, gw)
CASES = {
    "inside": (G4, T2, 1, 2, 2, 4, 4),
    "clipped-corner": (G4, T2, 3, 3, 2, 4, 4),
    "clipped-bottom": (G4, T2, 3, 0, 2, 4, 4),
    "clipped-right": (G4, T2, 1, 3, 2, 4, 4),
    "whole-grid": (G4, (4, 16, 4, 16), 0, 0, 4, 4, 4),
    "tile-size-0": (G4, T2, 0, 0, 0, 4, 4),
    "tile-size-negative": (G4, T2, 0, 0, -3, 4, 4),
    "ty-at-gh": (G4, T2, 4, 0, 2, 4, 4),
    "tx-beyond-gw": (G4, T2, 0, 9, 2, 4, 4),
    "negative-gh": (G4, T2, 0, 0, 2, -1, 4),
    "grid-array-beyond-gh-gw": ((5, 16, 6, 16), T2, 1, 2, 2, 2, 3),
    "grid-array-smaller-than-gh-gw": ((2, 16, 3, 16), T2, 1, 1, 1, 50, 50),
    "big-tile-array": (G4, (3, 16, 5, 16), 2, 1, 3, 4, 4),
    "blocks-longer-than-16": ((4, 19, 4, 17), (2, 16, 2, 20), 2, 2, 2, 4, 4),
    "gh-gw-spare-a-small-grid": ((3, 16, 3, 16), T2, 2, 2, 2, 3, 3),
    "nothing-copied-from-an-empty-grid": ((0, 16, 0, 16), T2, 0, 0, 2, 0, 0),
    "huge-tile-size": (G4, T2, 3, 3, 2**31 - 1, 4, 4),
    "huge-position": (G4, T2, 2**31 - 1, 2**31 - 1, 2**31 - 1, 2**31 - 1, 2**31 - 1),
}


@pytest.mark.parametrize("name", FUNCS)
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_copy_matches_the_model(case, name, rng):
    grid_shape, tile_shape, *args = case
    source, target = grid_and_tile(rng, grid_shape, tile_shape, name)
    want, keep = target.copy(), source.copy()
    model(name, source, want, *args)
    assert FUNCS[name](source, target, *args) is None
    assert np.array_equal(target, want)
    assert np.array_equal(source, keep)


def test_clipped_tile_copy_writes_only_blocks_inside_the_grid(rng):
    grid = rng.standard_normal(G4).astype(np.float32)
    tile = np.full(T2, -1.0, np.float32)
    vk.tile_copy(grid, tile, 3, 3, 2, 4, 4)
    assert np.array_equal(tile[0, :, 0, :], grid[3, :, 3, :])
    assert (tile[0, :, 1, :] == -1).all() and (tile[1] == -1).all()


@pytest.mark.parametrize("ty,tx,n", [(1, 2, 2), (3, 3, 2), (2, 0, 3), (0, 0, 4)])
def test_untile_copy_inverts_tile_copy(ty, tx, n, rng):
    grid = rng.standard_normal(G4).astype(np.float32)
    keep = grid.copy()
    tile = np.zeros((n, 16, n, 16), np.float32)
    vk.tile_copy(grid, tile, ty, tx, n, 4, 4)
    vk.untile_copy(tile, grid, ty, tx, n, 4, 4)
    assert np.array_equal(grid, keep)
    # after changing the tile, untile writes exactly the blocks tile_copy read
    vk.untile_copy(tile + 1000, grid, ty, tx, n, 4, 4)
    changed = (grid != keep).reshape(4, 16, 4, 16).all(axis=(1, 3))
    want = np.zeros((4, 4), bool)
    want[ty : ty + n, tx : tx + n] = True
    assert np.array_equal(changed, want)


# Arrays of 4 x 4 blocks in assorted layouts: (base shape, base order, view of the base).
VIEWS = {
    "c-order": ((4, 16, 4, 16), "C", lambda b: b),
    "fortran-order": ((4, 16, 4, 16), "F", lambda b: b),
    "strided-blocks": ((8, 16, 8, 16), "C", lambda b: b[::2, :, 1::2]),
    "reversed": ((4, 16, 4, 16), "C", lambda b: b[::-1, ::-1, ::-1, ::-1]),
    "strided-values": ((4, 32, 4, 48), "C", lambda b: b[:, ::2, :, ::-3]),
    "swapped-axes": ((4, 4, 16, 16), "C", lambda b: b.transpose(0, 2, 1, 3)),
}


def random_view(name, rng):
    shape, order, view = VIEWS[name]
    base = np.asarray(rng.standard_normal(shape).astype(np.float32), order=order)
    return base, view


@pytest.mark.parametrize("name", FUNCS)
@pytest.mark.parametrize(
    "sv,tv",
    [(v, v) for v in VIEWS] + [("reversed", "strided-values"), ("swapped-axes", "strided-blocks")],
)
def test_views_are_read_and_written_through_their_strides(sv, tv, name, rng):
    (sbase, sview), (tbase, tview) = random_view(sv, rng), random_view(tv, rng)
    source, target = sview(sbase), tview(tbase)
    assert target.shape == source.shape == G4
    want = tbase.copy()
    # a grid of 4 x 4 blocks, a tile of 3 x 3 at (2, 1), clipped at the bottom
    model(name, source, tview(want), 2, 1, 3, 4, 4)
    FUNCS[name](source, target, 2, 1, 3, 4, 4)
    assert np.array_equal(tbase, want)  # also: nothing outside the view changed


# Source and target sharing memory: (base shape, function, source view, target view, arguments).
OVERLAPS = {
    "next-block-row": ((4, 16, 4, 16), "tile_copy", lambda b: b, lambda b: b[1:], (0, 0, 3, 4, 4)),
    "same-array": ((4, 16, 4, 16), "tile_copy", lambda b: b, lambda b: b, (1, 1, 2, 4, 4)),
    "same-array-untile": ((4, 16, 4, 16), "untile_copy", lambda b: b, lambda b: b, (1, 1, 3, 4, 4)),
    "shifted-in-block": (
        (2, 17, 2, 17),
        "tile_copy",
        lambda b: b[:, :16, :, :16],
        lambda b: b[:, 1:, :, 1:],
        (0, 0, 2, 2, 2),
    ),
    "one-value-ahead-in-row": (
        (2, 16, 2, 17),
        "tile_copy",
        lambda b: b[..., :16],
        lambda b: b[..., 1:],
        (0, 0, 2, 2, 2),
    ),
    "one-value-behind-in-row": (
        (2, 16, 2, 17),
        "untile_copy",
        lambda b: b[..., 1:],
        lambda b: b[..., :16],
        (0, 0, 2, 2, 2),
    ),
    "reversed": (
        (4, 16, 4, 16),
        "untile_copy",
        lambda b: b,
        lambda b: b[::-1, :, ::-1, ::-1],
        (0, 1, 3, 4, 4),
    ),
    # A target overlapping itself, apart from the source: later blocks and
    # rows overwrite values of earlier ones.
    "target-rows-overlap": (
        (4, 16, 2, 16),
        "tile_copy",
        lambda b: b[:2],
        lambda b: strided(b[2:], (2, 16, 2, 16), (256, 4, 64, 4)),
        (0, 0, 2, 2, 2),
    ),
    "target-blocks-overlap": (
        (4, 16, 2, 16),
        "untile_copy",
        lambda b: b[:2],
        lambda b: strided(b[2:], (2, 16, 2, 16), (1024, 64, 32, 4)),
        (0, 0, 2, 2, 2),
    ),
}


@pytest.mark.parametrize("shape,name,sview,tview,args", OVERLAPS.values(), ids=OVERLAPS.keys())
def test_shared_memory_follows_the_element_order(shape, name, sview, tview, args, rng):
    base = rng.standard_normal(shape).astype(np.float32)
    want = base.copy()
    model(name, sview(want), tview(want), *args, elementwise=True)
    FUNCS[name](sview(base), tview(base), *args)
    assert np.array_equal(base, want)


DIMS = "^array has incorrect number of dimensions: {}; expected 4$"
READ_ONLY = "^array is not writeable$"
NEGATIVE = r"^tile position is negative: ty = {}, tx = {}$"
EDGE = r"^{} has shape \({}\), but blocks of 16 x 16 values need at least 16 along axes 1 and 3$"
BLOCKS = (
    r"^{} has shape \({}\), but the copy needs {} block rows \(axis 0\) and {} block "
    r"columns \(axis 2\)$"
)

# (function, source, target, (ty, tx, tile_size, gh, gw), exception, message)
BAD_CALLS = {
    "source-3d": (
        "tile_copy",
        f32(4, 16, 4),
        f32(*T2),
        (0, 0, 1, 4, 4),
        ValueError,
        DIMS.format(3),
    ),
    "target-5d": (
        "untile_copy",
        f32(*T2),
        f32(1, *G4),
        (0, 0, 1, 4, 4),
        ValueError,
        DIMS.format(5),
    ),
    "source-dims-first": (
        "tile_copy",
        f32(4),
        readonly(f32(2)),
        (-1, 0, 1, 4, 4),
        ValueError,
        DIMS.format(1),
    ),
    "target-dims-before-writeable": (
        "tile_copy",
        f32(*G4),
        readonly(f32(2, 16, 2)),
        (0, 0, 1, 4, 4),
        ValueError,
        DIMS.format(3),
    ),
    "read-only-target": (
        "tile_copy",
        f32(*G4),
        readonly(f32(*T2)),
        (0, 0, 1, 4, 4),
        ValueError,
        READ_ONLY,
    ),
    "writeable-before-position": (
        "untile_copy",
        f32(*T2),
        readonly(f32(*G4)),
        (-1, 0, 1, 4, 4),
        ValueError,
        READ_ONLY,
    ),
    "negative-ty": (
        "tile_copy",
        f32(*G4),
        f32(*T2),
        (-1, 0, 2, 4, 4),
        IndexError,
        NEGATIVE.format(-1, 0),
    ),
    "negative-tx": (
        "untile_copy",
        f32(*T2),
        f32(*G4),
        (0, -5, 2, 4, 4),
        IndexError,
        NEGATIVE.format(0, -5),
    ),
    "negative-tx-nothing-to-copy": (
        "tile_copy",
        f32(*G4),
        f32(*T2),
        (0, -1, 0, 4, 4),
        IndexError,
        NEGATIVE.format(0, -1),
    ),
    "short-block-rows": (
        "tile_copy",
        f32(4, 15, 4, 16),
        f32(*T2),
        (0, 0, 1, 4, 4),
        ValueError,
        EDGE.format("source grid", "4, 15, 4, 16"),
    ),
    "short-block-columns": (
        "tile_copy",
        f32(*G4),
        f32(2, 16, 2, 8),
        (0, 0, 1, 4, 4),
        ValueError,
        EDGE.format("target tile", "2, 16, 2, 8"),
    ),
    "short-blocks-nothing-to-copy": (
        "untile_copy",
        f32(2, 0, 2, 16),
        f32(*G4),
        (0, 0, 0, 4, 4),
        ValueError,
        EDGE.format("source tile", "2, 0, 2, 16"),
    ),
    "small-source-grid": (
        "tile_copy",
        f32(3, 16, 4, 16),
        f32(*T2),
        (2, 2, 2, 4, 4),
        ValueError,
        BLOCKS.format("source grid", "3, 16, 4, 16", 4, 4),
    ),
    "small-target-tile": (
        "tile_copy",
        f32(*G4),
        f32(2, 16, 1, 16),
        (0, 0, 2, 4, 4),
        ValueError,
        BLOCKS.format("target tile", "2, 16, 1, 16", 2, 2),
    ),
    "small-target-grid": (
        "untile_copy",
        f32(*T2),
        f32(4, 16, 2, 16),
        (1, 1, 2, 9, 9),
        ValueError,
        BLOCKS.format("target grid", "4, 16, 2, 16", 3, 3),
    ),
    "small-source-tile": (
        "untile_copy",
        f32(1, 16, 1, 16),
        f32(*G4),
        (3, 0, 2, 4, 4),
        ValueError,
        BLOCKS.format("source tile", "1, 16, 1, 16", 1, 2),
    ),
}


@pytest.mark.parametrize(
    "name,source,target,args,exc,msg", BAD_CALLS.values(), ids=BAD_CALLS.keys()
)
def test_bad_arguments_are_refused_before_anything_is_written(name, source, target, args, exc, msg):
    target = target.copy() if target.flags.writeable else target
    if target.flags.writeable:
        target[...] = 7
    source = source + 1  # differs from every target
    keep = target.copy()
    with pytest.raises(exc, match=msg):
        FUNCS[name](source, target, *args)
    assert np.array_equal(target, keep)


def test_a_float64_target_is_converted_and_left_unchanged(rng):
    grid = rng.standard_normal(G4).astype(np.float32)
    for name, source, target in [
        ("tile_copy", grid, np.zeros(T2)),
        ("untile_copy", grid[:2, :, :2], np.zeros(G4)),
    ]:
        assert FUNCS[name](source, target, 1, 1, 2, 4, 4) is None
        assert not target.any()


def test_other_source_types_are_converted_first(rng):
    grid = rng.standard_normal(G4)  # float64
    tile = np.zeros(T2, np.float32)
    vk.tile_copy(grid, tile, 1, 2, 2, 4, 4)
    assert np.array_equal(tile, grid.astype(np.float32)[1:3, :, 2:4, :])


@pytest.mark.parametrize(
    "value",
    [1.0, np.float64(1), 2**31, -(2**31) - 1, "1", None],
    ids=["float", "float64", "2^31", "below-int32", "str", "None"],
)
@pytest.mark.parametrize("position", [2, 6], ids=["ty", "gw"])
def test_integer_arguments_refuse_what_is_not_a_32_bit_int(value, position):
    args = [f32(*G4), f32(*T2), 0, 0, 2, 4, 4]
    args[position] = value
    with pytest.raises(TypeError, match="incompatible function arguments"):
        vk.tile_copy(*args)


@pytest.mark.parametrize("value", [True, np.int64(1), np.uint8(1)], ids=["True", "int64", "uint8"])
def test_integer_arguments_take_bool_and_numpy_integers(value, rng):
    grid = rng.standard_normal(G4).astype(np.float32)
    got, want = np.zeros(T2, np.float32), np.zeros(T2, np.float32)
    vk.tile_copy(grid, got, value, 1, 2, 4, 4)
    vk.tile_copy(grid, want, 1, 1, 2, 4, 4)
    assert np.array_equal(got, want) and got.any()


# ---- property tests: random grids, tiles, positions, layouts and types ----


@st.composite
def coord(draw, usual, kinds=("usual",) * 10 + ("top", "below 1")):
    """A block count or position: from the strategy usual, the top of the
    32-bit range, or below 1 (0, negative or the bottom of the range), as one
    of kinds picks."""
    kind = draw(st.sampled_from(kinds))
    if kind == "below 1":
        return draw(st.integers(-3, 0) | st.just(-(2**31)))
    return 2**31 - 1 if kind == "top" else draw(usual)


@st.composite
def position(draw, g, hi, negative):
    """A tile position along a grid of g blocks: mostly inside, now and then at
    the edge or past it, or at the top of the 32-bit range; or (negative)
    below 0."""
    if negative:
        return draw(st.integers(-3, -1) | st.just(-(2**31)))
    kind = draw(st.sampled_from(["inside"] * 10 + ["past", "top"]))
    g = max(g, 0)
    if kind == "past":
        return draw(st.integers(g, min(g + 2, 2**31 - 1)))
    return 2**31 - 1 if kind == "top" else draw(st.integers(0, max(0, min(g, hi) - 1)))


@st.composite
def block_array(draw, blocks_y, blocks_x, dtypes, flaw, writeable):
    """(argument, its values, its view in a buffer, the buffer): a 4-D array of
    blocks_y x blocks_x blocks or more, in any layout and dtype (read-only
    ones broadcast or not, and lists), unless flaw makes the call fail with
    fewer blocks ("blocks"), fewer than 16 values along axis 1 or 3
    ("edge") or another number of dimensions ("ndim")."""
    if flaw == "ndim":
        shape = draw(dims(draw(st.sampled_from([0, 1, 2, 3, 5])), 1_000))
    else:
        extra = st.integers(0, 2)
        edge = st.sampled_from([16, 16, 16, 17, 20])
        shape = [blocks_y + draw(extra), draw(edge), blocks_x + draw(extra), draw(edge)]
        axis = draw(st.sampled_from([0, 2] if flaw == "blocks" else [1, 3]))
        if flaw == "blocks":
            shape[axis] = (blocks_y, blocks_x)[axis // 2] - 1
        elif flaw == "edge":
            shape[axis] = draw(st.sampled_from([0, 1, 15]))
        shape = tuple(shape)
    broadcast = not writeable and draw(st.booleans())
    a, base, view = draw(
        placed(shape, draw(st.sampled_from(dtypes)), broadcast=broadcast, writeable=writeable)
    )
    if not writeable and 0 < a.size <= 1024 and draw(st.sampled_from([False] * 3 + [True])):
        lst = a.tolist()  # float32 NaNs become quiet double ones
        return lst, np.array(lst), view, base
    return a, a.copy(), view, base


SOURCE_TYPES = [np.float32] * 4 + [
    np.float64,
    np.float16,
    np.int16,
    np.uint8,
    np.bool_,
    ">f4",
    np.int64,
]
TARGET_TYPES = [np.float32] * 6 + [np.float64, ">f4", np.int32]
FLAWS = [None] * 10 + ["negative", "edge", "blocks", "ndim", "read-only"]


def expected_refusal(name, source, target, ty, tx, ny, nx):
    """The exception and message pattern of a refused call, or None."""
    for a in (source, target):
        if a.ndim != 4:
            return ValueError, DIMS.format(a.ndim)
    if target.dtype == np.float32 and target.dtype.isnative and not target.flags.writeable:
        return ValueError, READ_ONLY
    if ty < 0 or tx < 0:
        return IndexError, NEGATIVE.format(ty, tx)
    grid_is_source = name == "tile_copy"
    sides = [
        (source, "source grid" if grid_is_source else "source tile", grid_is_source),
        (target, "target tile" if grid_is_source else "target grid", not grid_is_source),
    ]
    for a, what, is_grid in sides:
        shape = ", ".join(map(str, a.shape))
        if a.shape[1] < 16 or a.shape[3] < 16:
            return ValueError, EDGE.format(what, shape)
        y0, x0 = (ty, tx) if is_grid else (0, 0)
        if ny > 0 and nx > 0 and (a.shape[0] < y0 + ny or a.shape[2] < x0 + nx):
            return ValueError, BLOCKS.format(what, shape, y0 + ny, x0 + nx)
    return None


@pytest.mark.parametrize("name", FUNCS)
@given(data=st.data())
def test_copy_property(name, data):
    """Any grid and tile sizes, positions inside, clipped or outside the grid,
    tile sizes, layouts and types: the model's result through the target's
    strides and nothing else written, or the documented refusal and nothing
    written at all."""
    flaw = data.draw(st.sampled_from(FLAWS))
    hi = data.draw(st.sampled_from([4, 4, 8, 16]))
    n, gh, gw = (data.draw(coord(st.integers(1, hi))) for _ in range(3))
    bad = data.draw(st.sampled_from(["ty", "tx", "both"])) if flaw == "negative" else ""
    ty = data.draw(position(gh, hi, bad in ("ty", "both")))
    tx = data.draw(position(gw, hi, bad in ("tx", "both")))
    ny, nx = (max(0, min(n, room)) for room in (gh - ty, gw - tx))
    copied = ny > 0 and nx > 0
    # Arrays for the blocks copied, but of 32 x 32 blocks at most: for the
    # ends of the 32-bit range, ones too small, which the call refuses.
    tile = (min(ny, 32), min(nx, 32)) if copied else (0, 0)
    grid = (min(max(ty, 0) + ny, 32), min(max(tx, 0) + nx, 32)) if copied else (0, 0)
    sizes = (grid, tile) if name == "tile_copy" else (tile, grid)
    flawed = data.draw(st.sampled_from(["source", "target"]))
    if flaw == "blocks" and not copied:
        flaw = None  # no block is needed
    sflaw = flaw if flawed == "source" and flaw in ("edge", "blocks", "ndim") else None
    tflaw = flaw if flawed == "target" and flaw in ("edge", "blocks", "ndim") else None
    source, sx, _, sbase = data.draw(block_array(*sizes[0], SOURCE_TYPES, sflaw, False))
    target, _, tview, tbase = data.draw(
        block_array(*sizes[1], TARGET_TYPES, tflaw, flaw != "read-only")
    )
    sbefore, tbefore = sbase.copy(), tbase.copy()
    t = target if isinstance(target, np.ndarray) else np.asarray(target)
    refusal = expected_refusal(name, np.asarray(sx), t, ty, tx, ny, nx)
    with np.errstate(all="ignore"):
        if refusal:
            with pytest.raises(refusal[0], match=refusal[1]):
                FUNCS[name](source, target, ty, tx, n, gh, gw)
        else:
            assert FUNCS[name](source, target, ty, tx, n, gh, gw) is None
    want = tbefore.copy()
    if refusal is None and copied and t.dtype == np.float32 and t.dtype.isnative:
        with np.errstate(all="ignore"):
            model(name, np.asarray(sx, np.float32), tview(want), ty, tx, n, gh, gw)
    assert np.array_equal(tbase, want)  # bit for bit, NaN payloads and memory around included
    assert np.array_equal(sbase, sbefore)
    event(
        f"refused: {refusal[0].__name__}"
        if refusal
        else "nothing to copy"
        if not copied
        else "copied a clipped tile"
        if min(ny, nx) < n
        else "copied a whole tile"
    )
