"""The lossy codec: band codes, stream layout, decoder, checks, against a NumPy model."""

import ctypes
import functools
import lzma
import sys

import numpy as np
import pytest
from hypothesis import event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import vesk_cpp as vk
from arrays import haar_model, ihaar_model, misaligned, run_apart, split

# ---- a NumPy model of the format --------------------------------------------
#
# Whole planes at a time, every float32 operation in the codec's order; codes
# are rounded in float64, where a float32 plus 0.5 is exact.

F = np.float32


def model_steps(quality, bit10):
    ds = F(32 if bit10 else 8)
    qf = F(quality)
    q1 = F(2) * ds - F(1.5) * qf
    q2 = ds - F(0.75) * qf
    nf = ds / F(4) - F(0.2) * qf
    return max(F(1), q1), max(F(1), q2), max(F(0), nf)


def codes(x):
    """Round half away from zero, saturate to int16, NaN to 0."""
    x = x.astype(np.float64)
    r = np.trunc(x + np.copysign(0.5, x))
    return np.where(np.isnan(r), 0, np.clip(r, -32768, 32767)).astype(np.int16)


def quant(v, q, nf):
    return np.where(np.abs(v) < F(nf), np.int16(0), codes(v / F(q)))


def model_bands(plane, q1, q2, nf):
    with np.errstate(all="ignore"):
        ll1, hl1, lh1, hh1 = haar_model(plane)
        ll2, hl2, lh2, hh2 = haar_model(ll1)
        return [
            codes(ll2),
            quant(hl2, q2, nf),
            quant(lh2, q2, nf),
            quant(hh2, q2, nf),
            quant(hl1, q1, nf),
            quant(lh1, q1, nf),
            quant(hh1, q1, nf),
        ]


def pack(header, raw_layers, lvl=2):
    out = bytes([header])
    for raw in raw_layers:
        comp = lzma.compress(raw, preset=lvl)
        out += len(comp).to_bytes(4, "little") + comp
    return out


def model_layers(x, chans, quality, meta):
    q1, q2, nf = model_steps(quality, "bit10" in meta)
    layers = [[], [], []]
    for c in range(chans):
        b = model_bands(x[c], q1, q2, nf)
        layers[0] += b[:1]
        layers[1] += b[1:4]
        layers[2] += b[4:]
    return [
        np.concatenate([v.ravel() for v in layer] + [np.zeros(0, np.int16)]).astype("<i2").tobytes()
        for layer in layers
    ]


def model_encode(x, chans, quality, preset, meta):
    lvl = 9 if preset == "Extreme" else 2
    return pack((quality * 16 + 9) & 255, model_layers(x, chans, quality, meta), lvl)


def model_reconstruct(stream, w, h, chans, meta):
    """The rebuilt float32 planes, (chans, 16*gh, 16*gw), before clamping."""
    q1, q2, _ = model_steps(stream[0] >> 4, "bit10" in meta)
    l0, l1, l2 = (
        np.frombuffer(d[: len(d) // 2 * 2], "<i2").astype(F)
        for d in map(lzma.decompress, split(stream))
    )
    gh, gw = -(-h // 16), -(-w // 16)

    def band(layer, i, q, scale):
        """Band i of a layer, of (scale * gh, scale * gw) codes, times its step q."""
        n = scale * scale * gh * gw
        return layer[i * n : (i + 1) * n].reshape(scale * gh, scale * gw) * q

    out = np.empty((chans, 16 * gh, 16 * gw), F)
    for c in range(chans):
        ll1 = ihaar_model(band(l0, c, F(1), 4), *(band(l1, 3 * c + k, q2, 4) for k in range(3)))
        out[c] = ihaar_model(ll1, *(band(l2, 3 * c + k, q1, 8) for k in range(3)))
    return out


def model_decode(stream, w, h, chans, meta):
    full = model_reconstruct(stream, w, h, chans, meta)[:, :h, :w]
    return np.trunc(np.clip(full, 0, 255)).astype(np.uint8).transpose(1, 2, 0)


def psnr(a, b, peak=255.0):
    mse = np.mean((np.asarray(a, np.float64) - np.asarray(b, np.float64)) ** 2)
    return 10 * np.log10(peak**2 / mse)


def pad16(img):
    """(h, w[, c]) picture -> (c, H, W) float32 planes padded to multiples of 16."""
    img = np.asarray(img, F)
    img = img[:, :, None] if img.ndim == 2 else img
    h, w = img.shape[:2]
    img = np.pad(img, ((0, -h % 16), (0, -w % 16), (0, 0)), mode="edge")
    return np.ascontiguousarray(img.transpose(2, 0, 1))


@pytest.fixture(scope="module")
def astronaut():
    skdata = pytest.importorskip("skimage.data")
    return skdata.astronaut()


# ---- band codes: process_channel_to_bands, called as C++ callers call it ----


class _Vec(ctypes.Structure):  # std::vector<int16_t> as libstdc++ lays it out
    _fields_ = [("begin", ctypes.c_void_p), ("end", ctypes.c_void_p), ("cap", ctypes.c_void_p)]


class _ChannelBands(ctypes.Structure):
    _fields_ = [("bands", _Vec * 7)]


@pytest.fixture(scope="module")
def bands_of():
    if not sys.platform.startswith("linux"):
        pytest.skip("reads std::vector in the libstdc++ layout")
    fn = ctypes.CDLL(vk.__file__)._Z24process_channel_to_bandsPKfiiR12ChannelBandsfff
    fn.argtypes = [
        ctypes.c_void_p,
        ctypes.c_int,
        ctypes.c_int,
        ctypes.POINTER(_ChannelBands),
        ctypes.c_float,
        ctypes.c_float,
        ctypes.c_float,
    ]
    fn.restype = None

    def call(plane, q1, q2, nf, rec=None):
        plane = np.ascontiguousarray(plane, F)
        rec = _ChannelBands() if rec is None else rec
        fn(plane.ctypes.data, plane.shape[0], plane.shape[1], ctypes.byref(rec), q1, q2, nf)
        out = []
        for v in rec.bands:
            n = ((v.end or 0) - (v.begin or 0)) // 2
            out.append(
                np.ctypeslib.as_array((ctypes.c_int16 * n).from_address(v.begin)).copy()
                if n
                else np.zeros(0, np.int16)
            )
        return out

    return call


@pytest.mark.parametrize(
    "h,w",
    [(0, 0), (1, 8), (8, 1), (2, 8), (3, 9), (9, 3), (5, 7), (6, 10), (9, 13), (16, 16), (17, 33)],
)
def test_bands_match_the_model(bands_of, h, w, rng):
    plane = (rng.standard_normal((h, w)) * 60 + 100).astype(F)
    want = model_bands(plane, F(8.5), F(4.25), F(1))
    got = bands_of(plane, 8.5, 4.25, 1.0)
    sizes = [(h // 4) * (w // 4)] * 4 + [(h // 2) * (w // 2)] * 3
    assert [g.size for g in got] == sizes
    for g, m in zip(got, want, strict=True):
        assert np.array_equal(g, m.ravel())


def test_constant_plane_gives_only_the_mean(bands_of):
    got = bands_of(np.full((4, 4), 100, F), 16, 8, 2)
    assert got[0].tolist() == [100]
    assert all(not b.any() for b in got[1:]) and [b.size for b in got] == [1] * 4 + [4] * 3


def detail_plane(values):
    """Two rows whose level-1 HL coefficients are `values` and whose other bands are 0."""
    v = np.asarray(values, F)
    row = np.stack([v, -v], axis=1).ravel()
    return np.stack([row, row])


SATURATION = [
    (40000.4, 32767),
    (-40000, -32768),
    (70000, 32767),
    (32767.5, 32767),
    (32766.5, 32767),
    (-32768.5, -32768),
    (1e30, 32767),
    (np.inf, 32767),
    (-np.inf, -32768),
    (np.nan, 0),
]


def test_rounding_and_saturation_of_detail_codes(bands_of):
    cases = [(5, 3), (-5, -3), (3, 2), (0.9, 0), (1.0, 1), (-1.0, -1), (0.99999994, 0)]
    got = bands_of(detail_plane([v for v, _ in cases]), 2, 2, 0)[4]
    assert got.tolist() == [c for _, c in cases]
    got = bands_of(detail_plane([v for v, _ in SATURATION]), 1, 1, 0)[4]
    assert got.tolist() == [c for _, c in SATURATION]


@pytest.mark.parametrize("v,code", SATURATION + [(2.5, 3), (-2.5, -3), (0.49999997, 0)])
def test_rounding_and_saturation_of_the_approximation(bands_of, v, code):
    assert bands_of(np.full((4, 4), v, F), 16, 8, 2)[0].tolist() == [code]


def test_deadzone(bands_of):
    vals = [1.99, 2.0, -2.0, -1.99, 0.5, np.nan]
    assert bands_of(detail_plane(vals), 1, 1, 2)[4].tolist() == [0, 2, -2, 0, 0, 0]
    for nf in (0, -1):  # no deadzone
        assert bands_of(detail_plane(vals), 1, 1, nf)[4].tolist() == [2, 2, -2, -2, 1, 0]


def test_a_reused_record_takes_the_new_sizes(bands_of, rng):
    rec = _ChannelBands()
    bands_of(rng.random((16, 16)), 1, 1, 0, rec)
    small = rng.random((5, 6)).astype(F)
    got = bands_of(small, 1, 1, 0, rec)
    assert [b.size for b in got] == [1] * 4 + [6] * 3
    for g, m in zip(got, model_bands(small, 1, 1, 0), strict=True):
        assert np.array_equal(g, m.ravel())


# ---- stream layout ----------------------------------------------------------


def layers(stream):
    return [np.frombuffer(lzma.decompress(c), "<i2") for c in split(stream)]


def test_constant_plane_stream_and_round_trip():
    s = vk.c_encode_lossy(np.full((1, 16, 16), 100, F), 1, 0, "", {})
    l0, l1, l2 = layers(s)
    assert s[0] == 0x09
    assert l0.tolist() == [100] * 16 and l1.size == 48 and l2.size == 192
    assert not l1.any() and not l2.any()
    assert len(s) == 13 + sum(map(len, split(s)))
    out = vk.c_decode_lossy(s, 16, 16, 1, {})
    assert out.dtype == np.uint8 and out.shape == (16, 16, 1) and (out == 100).all()


@pytest.mark.parametrize("chans", [0, -1, -(2**31)])
def test_no_channels(chans):
    # A count below 1 encodes no channel, like 0.
    s = vk.c_encode_lossy(np.zeros((2, 16, 16), F), chans, 5, "", {})
    assert s == pack(0x59, [b""] * 3)
    assert vk.c_decode_lossy(s, 7, 5, 0, {}).shape == (5, 7, 0)


@pytest.mark.parametrize("h,w", [(0, 4), (4, 0), (1, 5), (3, 3), (2, 7), (3, 2), (7, 3)])
def test_planes_below_four(h, w, rng):
    x = rng.random((2, h, w)).astype(F) * 255
    s = vk.c_encode_lossy(x, 2, 5, "", {})
    l0, l1, l2 = layers(s)
    assert l0.size == l1.size == 0 and l2.size == 3 * 2 * (h // 2) * (w // 2)
    assert s == model_encode(x, 2, 5, "", {})


@pytest.mark.parametrize("quality", [0, 5, 10, 15])
def test_header_byte(quality):
    s = vk.c_encode_lossy(np.zeros((1, 16, 16), F), 1, quality, "", {})
    assert s[0] == quality * 16 + 9


@pytest.mark.parametrize(
    "preset,lvl",
    [("Extreme", 9), ("extreme", 2), ("Extreme ", 2), ("", 2), ("fast", 2), ("Extrême", 2)],
)
def test_preset_selects_the_lzma_preset(preset, lvl, rng):
    x = rng.integers(0, 256, (1, 64, 64)).astype(F)
    s = vk.c_encode_lossy(x, 1, 5, preset, {})
    for comp in split(s):
        assert comp == lzma.compress(lzma.decompress(comp), preset=lvl)


def test_bit10_is_a_key_whatever_its_value(rng):
    x = rng.integers(0, 1024, (1, 32, 32)).astype(F)

    def enc(meta):
        return vk.c_encode_lossy(x, 1, 5, "", meta)

    s10 = enc({"bit10": True})
    assert enc({"bit10": False}) == enc({"bit10": None}) == enc({"bit10": 0, "x": 1}) == s10
    assert enc({}) == enc({"bit": 1, "BIT10": True}) != s10
    assert s10 == model_encode(x, 1, 5, "", {"bit10": 1})


# (quality, bit10) -> q1, q2, nf
STEPS = {
    (0, False): (16, 8, 2),
    (5, False): (8.5, 4.25, 1),
    (10, False): (1, 1, 0),
    (15, False): (1, 1, 0),
    (0, True): (64, 32, 8),
    (5, True): (56.5, 28.25, 7),
    (10, True): (49, 24.5, 6),
    (15, True): (41.5, 20.75, 5),
}


def test_model_steps():
    assert {k: model_steps(*k) for k in STEPS} == STEPS
    # The deadzone stays below half of either step: it never changes a code
    # that rounding would not zero anyway, so only the bands show it.
    assert all(
        nf < min(q1, q2) / 2
        for q1, q2, nf in map(
            lambda k: model_steps(*k), [(q, b) for q in range(16) for b in (False, True)]
        )
    )


@pytest.mark.parametrize("quality,bit10", STEPS.keys())
def test_decoder_steps(quality, bit10):
    # A level-2 HL code of 1 and a level-1 HL code of 2 put q2 + 2*q1 at (0, 0).
    q1, q2, _ = STEPS[quality, bit10]
    l1, l2 = np.zeros(48, "<i2"), np.zeros(192, "<i2")
    l1[0], l2[0] = 1, 2
    s = pack(quality * 16 + 9, [bytes(32), l1.tobytes(), l2.tobytes()])
    out = vk.c_decode_lossy(s, 16, 16, 1, {"bit10": 1} if bit10 else {})
    assert out[0, 0, 0] == min(255, int(q2 + 2 * q1))


def test_fewer_channels_than_planes_ignores_the_rest(rng):
    x = rng.random((3, 16, 32)).astype(F) * 255
    assert vk.c_encode_lossy(x, 2, 7, "", {}) == vk.c_encode_lossy(x[:2].copy(), 2, 7, "", {})


VIEWS = {
    "transposed": lambda x: x.transpose(0, 2, 1),
    "reversed-rows": lambda x: x[:, ::-1],
    "every-other-column": lambda x: x[:, :, ::2],
    "cropped": lambda x: x[:, 3:, 5:],
    "fortran": np.asfortranarray,
    "channel-last": lambda x: np.ascontiguousarray(x.transpose(1, 2, 0)).transpose(2, 0, 1),
    "broadcast": lambda x: np.broadcast_to(x[:1], x.shape),
    "unaligned": misaligned,
    "float64": lambda x: x.astype(np.float64),
    "uint8-list": lambda x: x.astype(np.uint8).tolist(),
}


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_any_array_layout_reads_like_a_contiguous_copy(view, rng):
    x = rng.integers(0, 256, (3, 40, 48)).astype(F)
    v = view(x)
    want = np.ascontiguousarray(np.asarray(v, F))
    assert vk.c_encode_lossy(v, 3, 5, "", {}) == vk.c_encode_lossy(want, 3, 5, "", {})


def test_input_is_left_unchanged(rng):
    x = rng.random((2, 16, 16)).astype(F)
    keep = x.copy()
    vk.c_encode_lossy(x, 2, 5, "", {})
    assert np.array_equal(x, keep)


# ---- the decoder ------------------------------------------------------------


def test_clamp_and_truncate():
    # Band 0 gives 4x4 blocks of 246, -3, 300, 247 along the top; level-1
    # codes at quality 5 (step 8.5) add +-8.5 to some pixels of rows 0 and 1.
    l0, l2 = np.zeros(16, "<i2"), np.zeros(192, "<i2")
    l0[:4] = [246, -3, 300, 247]
    l2[[0, 6]] = 1  # HL at columns 0-1 and 12-13: +8.5 left, -8.5 right
    l2[64 + 2] = 1  # LH at columns 4-5: +8.5 in row 0, -8.5 in row 1
    s = pack(0x59, [l0.tobytes(), bytes(96), l2.tobytes()])
    full = model_reconstruct(s, 16, 16, 1, {})[0]
    assert full[0].tolist() == [
        254.5,
        237.5,
        246,
        246,
        5.5,
        5.5,
        -3,
        -3,
        300,
        300,
        300,
        300,
        255.5,
        238.5,
        247,
        247,
    ]
    assert full[1, 4] == -11.5
    out = vk.c_decode_lossy(s, 16, 16, 1, {})[:, :, 0]
    assert out[0].tolist() == [
        254,
        237,
        246,
        246,
        5,
        5,
        0,
        0,
        255,
        255,
        255,
        255,
        255,
        238,
        247,
        247,
    ]
    assert out[1, 4] == 0
    assert np.array_equal(out, model_decode(s, 16, 16, 1, {})[:, :, 0])


def test_padded_image_decodes_to_its_top_left_part(rng):
    x = rng.integers(0, 256, (3, 32, 48)).astype(F)
    s = vk.c_encode_lossy(x, 3, 5, "", {})
    out = vk.c_decode_lossy(s, 45, 30, 3, {})
    assert out.shape == (30, 45, 3) and out.flags.c_contiguous
    assert np.array_equal(out, vk.c_decode_lossy(s, 48, 32, 3, {})[:30, :45])
    assert np.array_equal(out, model_decode(s, 45, 30, 3, {}))


@pytest.mark.parametrize("h,w", [(0, 16), (16, 0), (0, 0)])
def test_empty_sizes_decode_to_empty_images(h, w):
    s = vk.c_encode_lossy(np.zeros((2, 16, 16), F), 2, 5, "", {})
    assert vk.c_decode_lossy(s, w, h, 2, {}).shape == (h, w, 2)


def test_header_low_bits_and_trailing_data_are_ignored(rng):
    s = vk.c_encode_lossy(rng.integers(0, 256, (2, 16, 32)).astype(F), 2, 5, "", {})
    want = vk.c_decode_lossy(s, 32, 16, 2, {})
    for t in (b"\x50" + s[1:], b"\x5f" + s[1:], s + b"\x00", s + bytes(100)):
        assert np.array_equal(vk.c_decode_lossy(t, 32, 16, 2, {}), want)
    # layers with more values, and an odd last byte
    raw = model_layers(np.asarray(rng.random((1, 16, 16)) * 255, F), 1, 5, {})
    longer = [r + bytes(6) + b"\x01" for r in raw]
    assert np.array_equal(
        vk.c_decode_lossy(pack(0x59, longer), 16, 16, 1, {}),
        vk.c_decode_lossy(pack(0x59, raw), 16, 16, 1, {}),
    )


# Planes with no 2 x 2 block, or an image with no samples, need no work
# buffers, however long the other side: a buffer proportional to it (34 GB
# and more here) would fail or take the machine's memory.
LONG = 2**31 - 1


@pytest.mark.parametrize("shape", [(1, 1, LONG), (2, 0, LONG)])
def test_encoding_planes_without_blocks_needs_no_buffers(shape):
    x = np.broadcast_to(F(0), shape)
    assert vk.c_encode_lossy(x, shape[0], 5, "", {}) == pack(0x59, [b""] * 3)


@pytest.mark.parametrize("w,h,chans", [(LONG, 0, 1), (LONG, 16, 0), (0, LONG, 1)])
def test_decoding_an_empty_image_needs_no_buffers(w, h, chans):
    s = vk.c_encode_lossy(np.zeros((1, 16, 16), F), 1, 5, "", {})
    assert vk.c_decode_lossy(s, w, h, chans, {}).shape == (h, w, chans)


# ---- refused arguments and malformed streams --------------------------------


def test_encoder_argument_checks_come_before_any_work():
    # A broadcast array of 3 * 2^40 samples: any work on it would run out of
    # memory, so these errors can only come from the checks.
    huge = np.broadcast_to(F(0), (3, 2**20, 2**20))
    cases = [
        ((huge, 3, 16), r"^quality must be in 0\.\.15, got 16$"),
        ((huge, 3, -1), r"^quality must be in 0\.\.15, got -1$"),
        ((huge, 4, 5), r"^chans is 4, but input has only 3 planes along axis 0$"),
        ((np.zeros((0, 2**31, 1), F), 0, 5), r"too large: height and width must be below"),
    ]
    for (x, chans, quality), msg in cases:
        with pytest.raises(ValueError, match=msg):
            vk.c_encode_lossy(x, chans, quality, "", {})


def test_layer_sizes_of_many_channels_do_not_wrap_at_32_bits():
    # 3 * chans is 2 in 32-bit arithmetic: a layer sized by it would be
    # overrun by the first channel. The true size, 4.5e15 values, cannot be
    # allocated. Run apart, since an overrun corrupts the interpreter.
    out = run_apart(
        """
        import numpy as np, vesk_cpp as vk
        x = np.broadcast_to(np.float32(0), (1431655766, 2, 2 ** 21))
        try:
            vk.c_encode_lossy(x, 1431655766, 5, '', {})
        except (MemoryError, RuntimeError) as e:
            print(type(e).__name__, e)
    """,
        timeout=300,
    )
    assert out in ("MemoryError", "RuntimeError Could not allocate bytes object!")


@pytest.mark.parametrize(
    "change,same_as",
    [
        ("a.shape = (3, 256, 4096)", "a"),
        ("a.dtype = np.float64", "a.astype(np.float32)"),
        ("a.shape = (3 << 20,)", None),
    ],
    ids=["reshaped", "retyped", "flattened"],
)
def test_encoder_reads_its_input_after_the_metadata_lookup(change, same_as):
    # The lookup of "bit10" runs the __eq__ of a key with the same hash; here
    # it changes the input in place. The encoder must see only the changed
    # array, never walk the old shape with the new strides. Run apart, since
    # such a walk reads far past the array.
    out = run_apart(f"""
        import numpy as np, vesk_cpp as vk
        a = np.ones((3, 1024, 1024), np.float32)
        a[:, ::7, ::5] = 200
        class Key(str):
            def __hash__(self):
                return hash("bit10")
            def __eq__(self, other):
                {change}
                return False
        try:
            s = vk.c_encode_lossy(a, 3, 5, "", {{Key("k"): 1}})
        except ValueError as e:
            print(e)
        else:
            print(s == vk.c_encode_lossy({same_as}, 3, 5, "", {{}}))
    """)
    assert out == ("True" if same_as else "array has incorrect number of dimensions: 1; expected 3")


@pytest.mark.parametrize("ndim", [0, 1, 2, 4])
def test_encoder_needs_three_dimensions(ndim):
    with pytest.raises(
        ValueError,
        match=rf"^array has incorrect number of dimensions: {ndim}; "
        r"expected 3$",
    ):
        vk.c_encode_lossy(np.zeros((4,) * ndim, F), 1, 5, "", {})


@pytest.mark.parametrize("w,h,chans", [(-1, 16, 1), (16, -1, 1), (16, 16, -1)])
def test_decoder_refuses_negative_sizes(w, h, chans):
    s = vk.c_encode_lossy(np.zeros((1, 16, 16), F), 1, 5, "", {})
    with pytest.raises(ValueError, match="must not be negative"):
        vk.c_decode_lossy(s, w, h, chans, {})


def _stream():
    return vk.c_encode_lossy(np.arange(2 * 16 * 32, dtype=F).reshape(2, 16, 32) % 251, 2, 5, "", {})


def _malformed():
    s = _stream()
    c0, c1, c2 = split(s)
    at1 = 5 + len(c0)  # offset of layer 1's length field
    return {
        "empty": (b"", r"^lossy stream is empty: it has no header byte$"),
        "header-only": (
            s[:1],
            r"^lossy stream ends inside the length of layer 0: it needs bytes "
            r"1 to 4, but the stream has 1 bytes$",
        ),
        "short-length": (s[:4], "ends inside the length of layer 0"),
        "no-layer-1": (
            s[:at1],
            r"ends inside the length of layer 1: it needs bytes "
            rf"{at1} to {at1 + 3}",
        ),
        "short-length-2": (s[: at1 + 4 + len(c1) + 3], "ends inside the length of layer 2"),
        "layer-0-cut": (
            s[: 5 + len(c0) - 1],
            rf"^layer 0 runs past the end of the lossy stream: "
            rf"{len(c0)} bytes from offset 5, but the stream "
            rf"has {4 + len(c0)} bytes$",
        ),
        "layer-2-cut": (s[:-1], "layer 2 runs past the end"),
        "huge-length": (
            s[:at1] + b"\xff\xff\xff\xff" + s[at1 + 4 :],
            "layer 1 runs past the end of the lossy stream: 4294967295 bytes",
        ),
    }


@pytest.mark.parametrize("case", _malformed().keys())
def test_malformed_streams_are_refused(case):
    data, msg = _malformed()[case]
    with pytest.raises(ValueError, match=msg):
        vk.c_decode_lossy(data, 32, 16, 2, {})


@pytest.mark.parametrize(
    "w,h,chans,layer,need",
    [
        (32, 16, 3, 0, 32),
        (48, 16, 2, 0, 48),
        (32, 32, 2, 0, 64),
    ],
)
def test_layers_too_short_for_the_image_are_refused(w, h, chans, layer, need):
    with pytest.raises(
        ValueError,
        match=rf"^layer {layer} of the lossy stream holds 64 values, "
        rf"but a {h} x {w} image needs {need} for each of its "
        rf"{chans} channels$",
    ):
        vk.c_decode_lossy(_stream(), w, h, chans, {})


def test_a_short_later_layer_is_refused(rng):
    raw = model_layers(np.asarray(rng.random((1, 16, 16)) * 255, F), 1, 5, {})
    for k, name in [(1, "layer 1"), (2, "layer 2")]:
        cut = list(raw)
        cut[k] = cut[k][:-3]
        with pytest.raises(ValueError, match=rf"^{name} of the lossy stream holds"):
            vk.c_decode_lossy(pack(0x59, cut), 16, 16, 1, {})


def test_damaged_compressed_data_raises_lzmas_own_error():
    s = bytearray(_stream())
    s[5 + 20] ^= 0xFF
    with pytest.raises(lzma.LZMAError):
        vk.c_decode_lossy(bytes(s), 32, 16, 2, {})


@pytest.mark.parametrize(
    "call",
    [
        lambda: vk.c_encode_lossy(np.zeros((1, 4, 4), F), 1, 5.0, "", {}),
        lambda: vk.c_encode_lossy(np.zeros((1, 4, 4), F), 1, 5, "", None),
        lambda: vk.c_decode_lossy(bytearray(b"\x59"), 4, 4, 1, {}),
        lambda: vk.c_decode_lossy(b"\x59", 4, 4, 1, {}, 1),
        lambda: vk.c_encode_lossy(np.zeros((1, 4, 4), F), 1, quality=5, preset="", meta={}),
    ],
    ids=["float-quality", "meta-none", "bytearray", "too-many", "keywords"],
)
def test_wrong_argument_kinds_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


# ---- against the model, on random and real pictures --------------------------


def _pictures(astronaut_img, rng):
    sk = pytest.importorskip("skimage.data")
    return {
        "noise": rng.integers(0, 256, (3, 48, 64)).astype(F),
        "wide-range": (rng.standard_normal((2, 32, 48)) * 3000).astype(F),
        "smooth": np.cumsum(rng.standard_normal((1, 64, 80)), axis=2).astype(F) * 9 + 128,
        "odd-sizes": rng.integers(0, 256, (2, 37, 29)).astype(F),
        "astronaut-crop": pad16(astronaut_img[100:260, 150:330]),
        "camera": pad16(sk.camera()[::4, ::4]),
        "coffee": pad16(sk.coffee()[::3, ::3]),
    }


@pytest.mark.parametrize("bit10", [False, True])
@pytest.mark.parametrize("quality", [0, 3, 5, 9, 12, 15])
def test_streams_and_images_match_the_model(astronaut, rng, quality, bit10):
    meta = {"bit10": 1} if bit10 else {}
    for name, x in _pictures(astronaut, rng).items():
        chans, h, w = x.shape
        s = vk.c_encode_lossy(x, chans, quality, "", meta)
        assert s == model_encode(x, chans, quality, "", meta), name
        h16, w16 = h // 16 * 16, w // 16 * 16  # the decoder rebuilds multiples of 16
        for dw, dh in [(w16, h16), (w16 - 3, h16 - 5)]:
            got = vk.c_decode_lossy(s, dw, dh, chans, meta)
            assert np.array_equal(got, model_decode(s, dw, dh, chans, meta)), name


def test_extreme_preset_matches_the_model(astronaut):
    x = pad16(astronaut[:128, :160])
    assert vk.c_encode_lossy(x, 3, 5, "Extreme", {}) == model_encode(x, 3, 5, "Extreme", {})


# ---- a real picture ---------------------------------------------------------

# Quality 5 (steps 8.5 and 4.25) on the astronaut measures 37.71 dB, and
# the codec is deterministic, so the value moves only when the arithmetic
# does. The bar sits 0.2 dB under it; the faults tried all land below it:
# quality 4's steps 36.78 dB, a quantiser that truncates 34.19 dB, q1 and q2
# swapped 26.73 dB, "bit10" on one side only 24.48 dB. For scale: a uniform
# error over each step (q^2/12 per coefficient, 3 bands of q1 and 3 of q2
# adding into every pixel, plus rounding and the decoder's truncation) would
# cost 23.0 per pixel, 34.5 dB; most detail coefficients lie far below a
# step, so the codec does better than that.
ASTRONAUT_Q5_PSNR = 37.5


def test_astronaut_round_trip(astronaut):
    x = pad16(astronaut)
    s = vk.c_encode_lossy(x, 3, 5, "", {})
    out = vk.c_decode_lossy(s, 512, 512, 3, {})
    assert out.shape == astronaut.shape
    assert psnr(out, astronaut) > ASTRONAUT_Q5_PSNR
    assert len(s) < astronaut.nbytes / 4


def test_astronaut_crop_padded_to_sixteen(astronaut):
    img = astronaut[:500, :470]
    s = vk.c_encode_lossy(pad16(img), 3, 5, "", {})
    out = vk.c_decode_lossy(s, 470, 500, 3, {})
    assert out.shape == img.shape
    assert psnr(out, img) > ASTRONAUT_Q5_PSNR


# Ten-bit samples (0..1023) with "bit10" use the steps 56.5 and 28.25 at
# quality 5, 1.66 times coarser relative to the range than 8.5 and 4.25 are
# for 8 bits; on the 1023 scale the rebuilt astronaut measures 34.72 dB.
TEN_BIT_Q5_PSNR = 34.5


def test_ten_bit_picture(astronaut):
    x = pad16(astronaut.astype(F) * F(1023 / 255))
    s = vk.c_encode_lossy(x, 3, 5, "", {"bit10": True})
    assert s == model_encode(x, 3, 5, "", {"bit10": True})
    full = model_reconstruct(s, 512, 512, 3, {"bit10": True})
    assert psnr(full, x, 1023) > TEN_BIT_Q5_PSNR
    # the decoder's output stays 8-bit: clamped to 0..255, not scaled
    out = vk.c_decode_lossy(s, 512, 512, 3, {"bit10": True})
    assert np.array_equal(out, np.trunc(np.clip(full, 0, 255)).astype(np.uint8).transpose(1, 2, 0))


# ---- any input, against the model --------------------------------------------

SAMPLES = {
    "pixels": st.integers(0, 255).map(float),
    "wide": st.floats(-70000, 70000, width=32),
    "any": st.floats(width=32),  # NaN, infinities, -0.0, subnormals, extremes
}


@st.composite
def encoder_inputs(draw):
    """(planes, chans, quality, meta, preset): planes of float32 in any layout."""
    chans = draw(st.integers(-1, 4))
    planes = max(chans, 0) + draw(st.integers(0, 1))
    h = draw(st.sampled_from([0, 16, 32, 48]) | st.integers(0, 40))
    w = draw(st.sampled_from([0, 16, 32, 48]) | st.integers(0, 40))
    kind = draw(st.sampled_from(list(SAMPLES)))
    x = draw(hnp.arrays(F, (planes, h, w), elements=SAMPLES[kind]))
    view = draw(
        st.sampled_from(
            [
                "as-is",
                "transposed",
                "reversed-rows",
                "fortran",
                "channel-last",
                "unaligned",
                "float64",
                "uint8-list",
            ]
        )
    )
    if view == "uint8-list" and x.size and kind == "pixels":
        x = VIEWS[view](x)
    elif view in ("transposed", "reversed-rows", "fortran", "channel-last", "unaligned", "float64"):
        x = VIEWS[view](x)
    quality = draw(st.integers(0, 15))
    meta = draw(st.sampled_from([{}, {"bit10": True}, {"bit10": 0, "other": 1}]))
    # lzma's preset 9 costs a second per call here; the preset's choice is
    # covered on its own above.
    preset = draw(st.sampled_from(["", "normal", "extreme"]))
    return x, chans, quality, meta, preset


@given(encoder_inputs())
def test_any_encoder_input_matches_the_model(args):
    x, chans, quality, meta, preset = args
    planes = np.ascontiguousarray(np.asarray(x, F))
    before = planes.copy()
    s = vk.c_encode_lossy(x, chans, quality, preset, meta)
    assert s == model_encode(planes, max(chans, 0), quality, preset, meta)
    np.testing.assert_array_equal(np.asarray(x, F), before)
    h, w = planes.shape[1:]
    if h % 16 == 0 and w % 16 == 0 and chans >= 0:
        got = vk.c_decode_lossy(s, w, h, chans, meta)
        np.testing.assert_array_equal(got, model_decode(s, w, h, chans, meta))


# ---- a fuzzer of the decoder ---------------------------------------------------
#
# Valid streams of several sizes, channel counts and qualities, damaged in
# the ways a broken file or a hostile sender would. The decoder must return
# an image of the requested shape that is exactly what the model makes of
# the same bytes, or refuse with ValueError, lzma's LZMAError or
# MemoryError; the sanitizer build also checks that nothing outside the
# stream or a layer is read.


@functools.cache
def seed_streams():
    rng = np.random.default_rng(6)
    out = []
    for chans, h, w, quality, meta in [
        (1, 16, 16, 5, ()),
        (2, 16, 32, 0, ()),
        (3, 32, 48, 9, (("bit10", 1),)),
        (4, 48, 16, 15, ()),
        (0, 16, 16, 5, ()),
    ]:
        x = (rng.random((chans, h, w)) * 255).astype(F)
        out.append((vk.c_encode_lossy(x, chans, quality, "", dict(meta)), w, h, chans, dict(meta)))
    return out


def decodes_like_the_model_or_refuses(data, w, h, chans, meta):
    """ "decoded", or the name of the exception that refused the stream."""
    try:
        got = vk.c_decode_lossy(data, w, h, chans, meta)
    except (ValueError, lzma.LZMAError, MemoryError) as e:
        return type(e).__name__
    assert got.shape == (h, w, chans) and got.dtype == np.uint8
    np.testing.assert_array_equal(got, model_decode(data, w, h, chans, meta))
    return "decoded"


def join(header, payloads, lengths=None):
    lengths = [len(p) for p in payloads] if lengths is None else lengths
    return bytes([header]) + b"".join(
        n.to_bytes(4, "little") + p for n, p in zip(lengths, payloads, strict=True)
    )


LENGTH_VALUES = ["zero", "one", "minus-one", "plus-one", "2^31", "2^32-1", "any"]


def new_length(kind, n, draw):
    """A length field's new value, which wraps at 32 bits as the field does."""
    if kind == "any":
        return draw(st.integers(0, 2**32 - 1))
    return {
        "zero": 0,
        "one": 1,
        "minus-one": n - 1,
        "plus-one": n + 1,
        "2^31": 2**31,
        "2^32-1": 2**32 - 1,
    }[kind] % 2**32


def relayer(draw, need):
    """lzma data that decompresses without error to about need bytes, or a bit more or less."""
    size = max(0, need + draw(st.sampled_from([-3, -2, -1, 0, 1, 2, need, -need // 2])))
    raw = draw(
        st.sampled_from([bytes(size), bytes(range(256)) * (size // 256) + bytes(size % 256)])
    )
    fmt = draw(st.sampled_from(["xz", "alone", "no-check", "two-streams"]))
    if fmt == "alone":
        return lzma.compress(raw, format=lzma.FORMAT_ALONE)
    if fmt == "no-check":
        return lzma.compress(raw, check=lzma.CHECK_NONE)
    if fmt == "two-streams":
        return lzma.compress(raw[: size // 2]) + lzma.compress(raw[size // 2 :])
    return lzma.compress(raw)


@st.composite
def damaged_streams(draw):
    stream, w, h, chans, meta = draw(st.sampled_from(seed_streams()))
    header, payloads = stream[0], split(stream)
    lengths = [len(p) for p in payloads]
    for _ in range(draw(st.integers(1, 3))):
        kind = draw(
            st.sampled_from(
                ["flip", "truncate", "length", "swap", "append", "relayer", "header", "sizes"]
            )
        )
        if kind == "length":
            k = draw(st.integers(0, 2))
            lengths[k] = new_length(draw(st.sampled_from(LENGTH_VALUES)), lengths[k], draw)
        elif kind == "swap":
            order = draw(st.permutations(range(3)))
            payloads = [payloads[i] for i in order]
            lengths = [len(p) for p in payloads]
        elif kind == "append":
            junk = draw(st.binary(min_size=1, max_size=64))
            k = draw(st.integers(0, 3))  # into a layer (its length follows) or after the stream
            if k < 3:
                payloads[k] += junk
                lengths[k] = len(payloads[k])
            else:
                payloads[2] += junk
        elif kind == "relayer":
            k = draw(st.integers(0, 2))
            gh, gw = -(-h // 16), -(-w // 16)
            per_chan = [16 * gh * gw, 48 * gh * gw, 192 * gh * gw][k]
            payloads[k] = relayer(draw, 2 * per_chan * chans)
            lengths[k] = len(payloads[k])
        elif kind == "header":
            header = draw(st.integers(0, 255))
        elif kind == "sizes":
            w, h = draw(st.integers(0, 80)), draw(st.integers(0, 80))
            chans = draw(st.integers(0, 5))
            meta = draw(st.sampled_from([{}, {"bit10": 1}]))
        else:
            data = bytearray(join(header, payloads, lengths))
            if kind == "flip" and data:
                for _ in range(draw(st.integers(1, 8))):
                    at = draw(st.integers(0, len(data) - 1))
                    data[at] ^= 1 << draw(st.integers(0, 7))
            elif kind == "truncate":
                del data[draw(st.integers(0, len(data))) :]
            return bytes(data), w, h, chans, meta
    return join(header, payloads, lengths), w, h, chans, meta


# A damaged stream costs a few milliseconds: ten times the profile's count.
@settings(max_examples=10 * settings.default.max_examples)
@given(damaged_streams())
def test_damaged_streams_decode_like_the_model_or_are_refused(case):
    event(decodes_like_the_model_or_refuses(*case))


def test_every_truncation_and_every_flipped_bit_of_a_stream():
    stream, w, h, chans, meta = seed_streams()[0]
    decoded = refused = 0
    for n in range(len(stream)):
        assert decodes_like_the_model_or_refuses(stream[:n], w, h, chans, meta) != "decoded"
    for at in range(len(stream)):
        for bit in range(8):
            data = bytearray(stream)
            data[at] ^= 1 << bit
            if decodes_like_the_model_or_refuses(bytes(data), w, h, chans, meta) == "decoded":
                decoded += 1
            else:
                refused += 1
    # The quality nibble's bits and the header's low bits decode; every
    # length field bit and nearly every bit of compressed data is caught.
    assert decoded >= 8 and refused > len(stream) * 8 * 3 // 4


@pytest.mark.parametrize(
    "w,h,chans",
    [
        (2**31 - 1, 2**31 - 1, 1),
        (2**31 - 1, 16, 2**31 - 1),
        (16, 16, 2**31 - 1),
        (2**31 - 1, 2**31 - 1, 0),
    ],
)
def test_huge_sizes_are_refused_or_give_empty_images(w, h, chans):
    stream = seed_streams()[0][0]
    if chans == 0:
        assert vk.c_decode_lossy(stream, w, h, chans, {}).shape == (h, w, 0)
    else:
        with pytest.raises(ValueError, match="of the lossy stream holds"):
            vk.c_decode_lossy(stream, w, h, chans, {})
