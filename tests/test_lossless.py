"""vesk.Lossless and its kernels: the filters against a NumPy model, the
chunk layout, frames coded from the frame before, and hostile chunks and
streams."""

from compression import zstd

import numpy as np
import pytest
import skimage.data
from hypothesis import given
from hypothesis import strategies as st

import vesk
import vesk_cpp
from codec_cases import (
    CHANGE,
    INTRA,
    SAME,
    SMOOTH,
    map_shape,
    piece_sizes,
    plane_bits,
    record_dtype,
    run_bounded,
)
from vesk import _native as native
from vesk.codecs import _compressors, _container

THRESHOLDS = np.array([2, 6, 12, 20, 32, 52, 84])


# --- the NumPy model of lossless.hpp --------------------------------------------------


def model_planes(frame, colour):
    f = frame.astype(np.int64)
    if not colour:
        return [f[..., k] for k in range(f.shape[-1])]
    r, g, b = f[..., 0], f[..., 1], f[..., 2]
    co = r - b
    t = b + (co >> 1)
    cg = g - t
    return [t + (cg >> 1), co, cg] + [f[..., k] for k in range(3, f.shape[-1])]


def model_reference(prev_planes, h, w, shifts, block, mapping):
    """Each plane of the reference: the previous frame moved by the shift of
    each pixel's block, 0 where there is none."""
    which = np.zeros((h, w), np.int64)
    if mapping is not None:
        which = np.asarray(mapping, np.int64)[np.arange(h)[:, None] >> block, np.arange(w) >> block]
    if not shifts:
        which[...] = 255
    out = []
    for p in prev_planes:
        r = np.zeros((h, w), np.int64)
        for s, (dy, dx) in enumerate(shifts):
            moved = p[np.clip(np.arange(h) + dy, 0, h - 1)][:, np.clip(np.arange(w) + dx, 0, w - 1)]
            r = np.where(which == s, moved, r)
        out.append(r)
    return out


def model_med(x):
    """The median edge predictor of every sample, with its borders."""
    h, w = x.shape
    p = np.zeros_like(x)
    p[0, 1:] = x[0, :-1]
    p[1:, 0] = x[:-1, 0]
    a, b, c = x[1:, :-1], x[:-1, 1:], x[:-1, :-1]
    lo, hi = np.minimum(a, b), np.maximum(a, b)
    p[1:, 1:] = np.where(c >= hi, lo, np.where(c <= lo, hi, a + b - c))
    return p


def model_smooth(x, r):
    """8 G + 3 W + 3 N + 2 NE over 16, G the 1 2 1 weighted mean of r around."""
    h, w = x.shape
    p = np.pad(r, 1, mode="edge")
    k = np.outer([1, 2, 1], [1, 2, 1])
    g = sum(k[i, j] * p[i : i + h, j : j + w] for i in range(3) for j in range(3))
    g = (g + 8) >> 4
    west, north, ne = g.copy(), g.copy(), g.copy()
    west[:, 1:] = x[:, :-1]
    north[1:] = x[:-1]
    ne[1:, :-1] = x[:-1, 1:]
    return (8 * g + 3 * west + 3 * north + 2 * ne + 8) >> 4


def model_prediction(mode, x, r):
    if mode == SMOOTH:
        return model_smooth(x, r)
    if mode == INTRA:
        return model_med(x)
    if mode == SAME:
        return r
    if mode == CHANGE:
        return r + model_med(x - r)
    return (r + model_med(x)) >> 1


def model_zigzag(x, pred, bits):
    half = 1 << (bits - 1)
    e = ((x - pred + half) % (2 * half)) - half
    return np.where(e >= 0, 2 * e, -2 * e - 1)


def model_classes(z, tshift):
    h, w = z.shape
    padded = np.zeros((h + 2, w + 2), np.int64)
    padded[2:, 1:-1] = z
    padded[:, 0], padded[:, -1] = padded[:, 1], padded[:, -2]
    above, twice = padded[1:-1], padded[:-2]
    s = above[:, :-2] + above[:, 1:-1] + above[:, 2:] + twice[:, 1:-1]
    v = np.minimum(s >> tshift, 127)
    return (v[..., None] >= THRESHOLDS).sum(axis=-1)


def model_streams(z, cls, bits):
    out, counts = [], []
    for k in range(8):
        v = z[cls == k]
        counts.append(v.size)
        data = (v & 0xFF).astype(np.uint8).tobytes()
        if bits >= 16:
            data += ((v >> 8) & 0xFF).astype(np.uint8).tobytes()
        if bits & 1:
            data += np.packbits((v >> (bits - 1)).astype(np.uint8), bitorder="little").tobytes()
        out.append(data)
    return out, counts


def model_encode(frame, prev, mode, shifts, block, mapping, tshift, colour):
    h, w, _ = frame.shape
    depth = frame.dtype.itemsize
    x = model_planes(frame, colour)
    if mode == INTRA:
        r = [np.zeros((h, w), np.int64)] * len(x)
    else:
        r = model_reference(model_planes(prev, colour), h, w, shifts, block, mapping)
    streams, counts = [], []
    for p, (xp, rp) in enumerate(zip(x, r, strict=True)):
        bits = plane_bits(depth, colour, p)
        z = model_zigzag(xp, model_prediction(mode, xp, rp), bits)
        s, c = model_streams(z, model_classes(z, tshift[p]), bits)
        streams += s
        counts += c
    return counts, b"".join(streams)


@st.composite
def coded_frames(draw):
    """A frame, a previous one and a way to code it."""
    h, w = draw(st.integers(1, 12) | st.integers(66, 72)), draw(st.integers(1, 12))
    c = draw(st.integers(1, 4))
    depth = draw(st.sampled_from([1, 2]))
    colour = c >= 3 and draw(st.booleans())
    dtype = np.uint8 if depth == 1 else np.uint16
    top = 1 << (8 * depth)
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    kind = draw(st.sampled_from(["smooth", "noise", "extremes"]))

    def picture():
        if kind == "noise":
            return rng.integers(0, top, (h, w, c)).astype(dtype)
        if kind == "extremes":
            return rng.choice([0, top - 1], (h, w, c)).astype(dtype)
        ramp = (np.arange(h)[:, None, None] * 5 + np.arange(w)[None, :, None] * 3) * (c + 1)
        return ((ramp + rng.integers(0, 3, (h, w, c))) % top).astype(dtype)

    frame, prev = picture(), picture()
    mode = draw(st.integers(0, 4))
    shifts, block, mapping = [], 0, None
    if mode:
        n = draw(st.integers(0, 4))
        shifts = [(draw(st.integers(-h, h)), draw(st.integers(-w, w))) for _ in range(n)]
        if draw(st.booleans()):
            block = draw(st.integers(1, 3))
            shape = map_shape(h, w, block)
            mapping = rng.choice([*range(n), 255], shape).astype(np.uint8)
    tshift = draw(st.none() | st.lists(st.integers(0, 24), min_size=c, max_size=c))
    return frame, prev if mode else None, mode, shifts, block, mapping, tshift, colour


def encoded(frame, prev, mode, shifts, block, mapping, tshift, colour):
    """A frame through the encoder: its record and pieces."""
    h, w, c = frame.shape
    args = (h, w, c, frame.dtype.itemsize, colour, mode, shifts, block, mapping, tshift)
    record, pieces = native.lossless_encode(frame, prev, *args)
    return np.frombuffer(record, record_dtype(c))[0], pieces


@given(coded_frames())
def test_kernels_follow_the_model_and_decode_exactly(case):
    frame, prev, mode, shifts, block, mapping, tshift, colour = case
    h, w, c = frame.shape
    depth = frame.dtype.itemsize
    record, pieces = encoded(*case)
    ns = len(shifts)
    assert (record["mode"], record["shifts"], record["block"]) == (mode, ns, block)
    assert list(zip(record["dy"][:ns], record["dx"][:ns], strict=True)) == shifts
    assert not record["dy"][ns:].any() and not record["dx"][ns:].any()
    used = record["tshift"].tolist()
    if tshift is not None:
        assert used == tshift
    want_counts, want_raw = model_encode(frame, prev, mode, shifts, block, mapping, used, colour)
    assert record["counts"].reshape(-1).tolist() == want_counts
    assert [p.size for p in pieces] == piece_sizes(record, h, w, depth, colour)
    streams = pieces[1:] if block else pieces
    assert b"".join(p.tobytes() for p in streams) == want_raw
    if block:
        assert pieces[0].tobytes() == mapping.tobytes()

    out = np.empty_like(frame)
    native.lossless_decode(record.tobytes(), 0, pieces, prev, h, w, c, depth, colour, out)
    assert np.array_equal(out, frame)


@pytest.mark.parametrize("h", [1, 2, 3, 17])
@pytest.mark.parametrize("mode", [INTRA, SAME, CHANGE, 3, SMOOTH])
@pytest.mark.parametrize(
    "c,depth,colour", [(1, 1, False), (3, 1, True), (4, 2, True), (2, 2, False)]
)
def test_frames_of_few_rows_decode_in_every_mode(h, mode, c, depth, colour, rng):
    """Frames of few rows are decoded pixel by pixel, the rows above read
    back from the output: every mode, the reference read through shifts past
    every edge and a map with blocks of no shift, residuals large enough to
    reach every class."""
    w, top = 300, 1 << (8 * depth)
    dtype = np.uint8 if depth == 1 else np.uint16
    ramp = (np.arange(h)[:, None, None] * 11 + np.arange(w)[None, :, None] * 7) + np.arange(c) * 50
    frame = ((ramp + rng.integers(0, 9, (h, w, c))) % top).astype(dtype)
    frame[:, 100:103] = top - 1
    frame[h // 2, 200:230] = rng.integers(0, top, (30, c))
    prev = np.roll(frame, 3, axis=1) if mode else None
    shifts = [(0, -3), (1, 40), (-1, -w), (h, 2)] if mode else []
    block = 3 if mode else 0
    shape = map_shape(h, w, block) if mode else None
    mapping = np.resize(np.array([0, 1, 255, 2, 3], np.uint8), shape) if mode else None
    record, pieces = encoded(frame, prev, mode, shifts, block, mapping, None, colour)
    out = np.empty_like(frame)
    native.lossless_decode(record.tobytes(), 0, pieces, prev, h, w, c, depth, colour, out)
    assert np.array_equal(out, frame)
    # A class stream short of its samples is refused.
    short = record.copy()
    short["counts"][0, 0] -= 1
    short["counts"][0, 1] += 1
    short_pieces = piece_sizes(short, h, w, depth, colour)
    cut = [np.resize(p, n) for p, n in zip(pieces, short_pieces, strict=True)]
    with pytest.raises(ValueError, match="fewer samples"):
        native.lossless_decode(short.tobytes(), 0, cut, prev, h, w, c, depth, colour, out)


@pytest.mark.parametrize(
    "shape,dtype",
    [
        ((1, 8_000_000), "u1"),
        ((1, 1_000_000, 4), "<u2"),
        ((2, 1, 3_000_000), "u1"),
        ((2, 4_000_000), "u1"),
        ((3, 900_000, 3), "u1"),
        ((2, 17, 470_000), "u1"),
        ((2, 2, 2_000_000), "u1"),
    ],
)
def test_frames_of_few_rows_decode_in_little_more_than_their_size(shape, dtype, tmp_path):
    """7.6 MiB of frames of few rows decode while the child's address space
    may grow by 48 MiB: the result, one frame's inflated streams and the
    interpreter's own, no buffers per sample of a row."""
    a = np.zeros(shape, dtype)
    a[..., ::3] = 1
    a[..., ::7] = 5
    a[..., ::5, :] += 2
    path = tmp_path / "chunk"
    path.write_bytes(vesk.Lossless().encode(a))
    got = run_bounded(
        """
        a = vesk.Lossless().decode(open(sys.argv[1], "rb").read())
        print(a.shape, int(a.sum()))
        """,
        path,
        memory_mib=48,
    )
    assert got == f"{shape} {int(a.sum())}"


def test_the_threshold_shift_follows_the_scale_of_the_residuals():
    # The same picture at 16 times the scale: its classes move up by 4 bits.
    base = np.random.default_rng(3).integers(0, 200, (64, 64, 1)).astype(np.uint16)
    smooth = np.tile(np.arange(64, dtype=np.uint16), (64, 1))[..., None]

    def tshift(a):
        return int(encoded(a, None, INTRA, [], 0, None, None, False)[0]["tshift"][0])

    assert tshift(smooth) == 0
    assert tshift(base * 16) == tshift(base) + 4 > 4


# --- the codec ------------------------------------------------------------------------


def parse(data):
    """The chunk's header fields, its JSON block, frame table and units."""
    k = _container.read(data, vesk.Lossless.magic, "vesk_lossless")
    parts = k.parts(1 + len(k.meta["units"]))
    c = k.flags & 7
    table = np.frombuffer(parts[0].tobytes(), record_dtype(c))
    return k, table, parts[1:]


def rebuild(data, table=None, units=None, **meta):
    """The chunk with its table, its units (compressed, inflated size) or
    JSON keys replaced, its CRCs made anew."""
    k, t, u = parse(data)
    m = {key: v for key, v in k.meta.items() if key not in ("format", "sizes", "crc32")}
    parts = [bytes(p) for p in u]
    if units is not None:
        parts = [zstd.compress(raw) for raw in units]
        m["units"] = [len(raw) for raw in units]
    m.update(meta)
    table = t if table is None else table
    parts = [table.tobytes(), *parts]
    return _container.write(vesk.Lossless.magic, k.w, k.h, k.flags, m, parts)


def inflated_units(data):
    k, _, units = parse(data)
    return [
        _compressors.inflate(u, n, "zstd", "unit")
        for u, n in zip(units, k.meta["units"], strict=True)
    ]


@pytest.fixture(scope="module")
def pan():
    """Eight 64 x 96 RGB frames of a real picture, the view moving by whole pixels."""
    a = skimage.data.astronaut()
    moves = [(0, 0), (0, 0), (3, 5), (3, 5), (-2, 7), (4, -6), (4, -6), (0, 9)]
    frames, y, x = [], 200, 200
    for dy, dx in moves:
        y, x = y + dy, x + dx
        frames.append(a[y : y + 64, x : x + 96])
    return np.stack(frames)


def test_chunk_layout_of_a_pan(pan):
    data = vesk.Lossless().encode(pan)
    k, table, units = parse(data)
    assert (k.w, k.h, k.flags) == (96, 64, 3 | 0x08 | 0x10 | 0x20)
    assert k.meta["sums"] == [vesk_cpp.calculate_checksum(f.reshape(-1)) for f in pan]
    # Every frame after the first is coded from the frame before it: a
    # still one as it is, a moved one from its move (the sign: the sample
    # at (y, x) comes from (y + dy, x + dx) of the frame before).
    assert table["mode"][0] == INTRA and (table["mode"][1:] != INTRA).all()
    shifts = [set(zip(r["dy"][: r["shifts"]], r["dx"][: r["shifts"]], strict=True)) for r in table]
    assert (0, 0) in shifts[1] and (3, 5) in shifts[2] and (4, -6) in shifts[5]
    # The units inflate to the frames' maps and class streams, end to end.
    inflated = b"".join(inflated_units(data))
    sizes = 0
    for r in table:
        sizes += sum(piece_sizes(r, 64, 96, 1, True))
        assert (r["counts"].sum(axis=1) == 64 * 96).all()
    assert len(inflated) == sizes
    assert len(data) < pan.nbytes / 4
    assert np.array_equal(vesk.Lossless().decode(data), pan)


@pytest.mark.parametrize(
    "codec",
    [
        vesk.Lossless(),
        vesk.Lossless(level="max"),
        vesk.Lossless(compressor="lzma", level=1),
        vesk.Lossless(long_window=True),
        vesk.Lossless(compressor="lzma", long_window=True),
        vesk.Lossless(version=2),
        vesk.Lossless(version=2, level="max"),
    ],
    ids=repr,
)
@pytest.mark.parametrize("dtype", ["u1", "<u2", ">u2"])
def test_round_trips_of_every_configuration(pan, codec, dtype):
    a = pan[:4].astype(dtype)
    if a.dtype.itemsize == 2:
        a = (a.astype(np.uint32) * 257 - np.arange(96, dtype=np.uint32)[:, None] % 7).astype(dtype)
    back = codec.decode(codec.encode(a))
    assert back.dtype == a.dtype and np.array_equal(back, a)


def test_the_long_window_is_one_unit_and_lzma_one_per_frame(pan):
    k, _, units = parse(vesk.Lossless(long_window=True).encode(pan))
    assert len(units) == 1 and k.meta["units"][0] > pan.nbytes
    k, _, units = parse(vesk.Lossless(compressor="lzma").encode(pan))
    assert len(units) == len(pan) and k.flags >> 5 == 2


def test_a_moving_object_on_a_still_scene_gets_a_map():
    scene = skimage.data.coffee()[:128, :192].copy()
    sprite = skimage.data.astronaut()[100:132, 200:232]
    frames = np.repeat(scene[None], 4, axis=0)
    for i in range(4):
        frames[i, 40 + 3 * i : 72 + 3 * i, 20 + 9 * i : 52 + 9 * i] = sprite
    data = vesk.Lossless().encode(frames)
    _, table, _ = parse(data)
    assert (table["block"][1:] == 4).all()  # blocks of 16 x 16 pixels
    shifts = set(zip(table["dy"][2], table["dx"][2], strict=True))
    assert {(0, 0), (-3, -9)} <= shifts
    assert np.array_equal(vesk.Lossless().decode(data), frames)


@pytest.mark.parametrize(
    "shape,channels_last,frames",
    [
        ((20, 33), None, (1, 20, 33, 1)),
        ((5, 20, 3), False, (5, 20, 3, 1)),
        ((2, 3, 20, 33, 4), None, (6, 20, 33, 4)),
        ((1, 1, 2), True, (1, 1, 1, 2)),
    ],
)
def test_frame_layouts(shape, channels_last, frames, rng):
    a = rng.integers(0, 65536, shape, dtype=np.uint16)
    data = vesk.Lossless(channels_last=channels_last).encode(a)
    k = _container.read(data, vesk.Lossless.magic, "vesk_lossless")
    assert (len(k.meta["sums"]), k.h, k.w, k.flags & 7) == frames
    assert np.array_equal(vesk.Lossless().decode(data), a)


@pytest.mark.parametrize(
    "config,match",
    [
        ({"level": 0}, 'integer 1 to 22 or "max"'),
        ({"level": 10, "compressor": "lzma"}, "integer 0 to 9"),
        ({"level": True}, "level"),
        ({"level": "min"}, "level"),
        ({"compressor": "zlib"}, "compressor"),
        ({"long_window": 1}, "long_window"),
        ({"channels_last": "yes"}, "channels_last"),
    ],
)
def test_bad_configurations(config, match):
    with pytest.raises(ValueError, match=match):
        vesk.Lossless(**config)


@pytest.mark.parametrize(
    "a,error,match",
    [
        (np.zeros((4, 4), np.int16), TypeError, "uint8 or uint16"),
        (np.zeros((4, 4, 5), np.uint8), ValueError, "5 channels"),
        (np.zeros(4, np.uint8), ValueError, "no .h, w. frames"),
    ],
)
def test_encode_refuses(a, error, match):
    codec = vesk.Lossless(channels_last=True if a.ndim == 3 else None)
    with pytest.raises(error, match=match):
        codec.encode(a)


# --- version 2 ------------------------------------------------------------------------


def v2_parts(data):
    """A version-2 chunk read: its fields, and its parts (the frames'
    streams, then the padding) as bytes."""
    k = _container.read(data, vesk.Lossless.magic, "vesk_lossless")
    n = len(k.meta["sums"])
    return k, [bytes(p) for p in k.parts(n + 1)]


def v2_rebuild(data, parts=None, **meta):
    k, old = v2_parts(data)
    m = {key: v for key, v in k.meta.items() if key not in ("format", "sizes", "crc32")}
    return _container.write(vesk.Lossless.magic, k.w, k.h, k.flags, m | meta, parts or old)


@pytest.mark.parametrize("version", [1, 2])
def test_either_version_decodes_with_any_configuration(pan, version):
    data = vesk.Lossless(version=version).encode(pan)
    k = _container.read(data, vesk.Lossless.magic, "vesk_lossless")
    v2 = k.flags >> 5 == native.lossless_v2_chunk_coder
    assert v2 == (version == 2)
    for other in (vesk.Lossless(), vesk.Lossless(version=1, compressor="lzma")):
        assert np.array_equal(other.decode(data), pan)
    if v2:  # a stream per frame, each coded on its own, and no units
        k, parts = v2_parts(data)
        assert len(parts) == len(pan) + 1 and parts[-1] == b"" and "units" not in k.meta
        assert len(parts[1]) < pan[1].nbytes / 2


def test_v2_declared_sizes_are_bounded_by_the_payload():
    """A frame of one value costs a few bytes a tile whatever its height: the
    chunk pads its payload up to what the kernels require of its raw bytes,
    and a chunk that declares more than its payload can hold is refused
    before anything of that size is allocated."""
    flat = np.full((1, 4096, 4096), 9, np.uint16)
    data = vesk.Lossless(version=2).encode(flat)
    k, parts = v2_parts(data)
    need = native.lossless_v2_min_payload(flat.nbytes)
    assert k.payload.size == need and len(parts[0]) < need and not any(parts[1])
    assert np.array_equal(vesk.Lossless().decode(data), flat)
    big = v2_rebuild(data, shape=[1024, 4096, 4096], sums=[0] * 1024)
    with pytest.raises(ValueError, match="too small to hold 34359738368 bytes"):
        vesk.Lossless().decode(big)
    for pad in (parts[1][:-1] + b"\x01", parts[1] + b"\x00"):
        with pytest.raises(ValueError, match="not the .* zero bytes of padding"):
            vesk.Lossless().decode(v2_rebuild(data, [parts[0], pad]))


def test_v2_every_damaged_stream_byte_is_refused_or_harmless(pan):
    """Past the CRCs (made valid again), each byte of a frame's stream
    flipped: the decoder finishes, and nearly every one is refused by the
    stream's own checks or the frame's checksum (what passes both is the
    CRCs' to catch)."""
    frames = pan[:2]
    data = vesk.Lossless(version=2).encode(frames)
    _, parts = v2_parts(data)
    assert parts[1][0] not in (native.lossless_v2_zstd_frame, native.lossless_v2_stored_frame)
    refused = 0
    for i in range(len(parts[1])):
        bad = bytearray(parts[1])
        bad[i] ^= 0x5A
        try:
            vesk.Lossless().decode(v2_rebuild(data, [parts[0], bytes(bad), parts[2]]))
        except ValueError as e:
            assert "frame 1 of 2" in str(e)
            refused += 1
    assert refused > len(parts[1]) * 0.99
    short = v2_rebuild(data, [parts[0], parts[1][:-1], parts[2]])
    with pytest.raises(ValueError, match="frame 1 of 2: the frame's stream does not decode"):
        vesk.Lossless().decode(short)


def bound_cases():
    rng = np.random.default_rng(5)
    tile = rng.integers(0, 256, (32, 32, 3), dtype=np.uint8)
    return {
        "noise-u1-rgb": rng.integers(0, 256, (2, 128, 160, 3), dtype=np.uint8),
        "noise-u2": rng.integers(0, 2**16, (2, 96, 200), dtype=np.uint16),
        "noise-u2be-rgba": rng.integers(0, 2**16, (1, 64, 70, 4)).astype(">u2"),
        "repeated-noise": np.tile(tile, (1, 8, 8, 1)),
    }


@pytest.mark.parametrize("version", [1, 2])
@pytest.mark.parametrize("name", list(bound_cases()))
def test_nothing_is_stored_larger_than_raw_or_zstd_level_1(version, name):
    """Noise, and noise that repeats beyond a row's reach: the chunk stays
    within 1% of the raw bytes (and, in version 2, of zstd level 1 on them)
    besides its header and JSON block, and decodes."""
    a = bound_cases()[name]
    data = vesk.Lossless(version=version).encode(a)
    k = _container.read(data, vesk.Lossless.magic, "vesk_lossless")
    zstd_1 = len(zstd.compress(a.tobytes(), 1))
    bound = min(a.nbytes, zstd_1) if version == 2 else a.nbytes
    assert k.payload.size <= 1.01 * bound, (k.payload.size, a.nbytes, zstd_1)
    back = vesk.Lossless().decode(data)
    assert back.dtype == a.dtype and np.array_equal(back, a)


def test_v2_zstd_frames_are_checked_before_they_inflate():
    a = bound_cases()["repeated-noise"]
    data = vesk.Lossless(version=2).encode(a)
    k, parts = v2_parts(data)
    assert parts[0][0] == native.lossless_v2_zstd_frame
    # A zstd frame of the frame's bytes and one more: refused as it inflates.
    longer = bytes([parts[0][0]]) + zstd.compress(a.tobytes() + b"\0", 1)
    with pytest.raises(ValueError, match="frame 0 of 1 inflates to more than"):
        vesk.Lossless().decode(v2_rebuild(data, [longer, parts[1]]))
    # 100 bytes of zstd declared to hold a frame of 1 GiB (the payload padded
    # to what the chunk's size needs): refused before anything inflates.
    meta = {"dtype": "|u1", "shape": [1, 16384, 16384, 4], "sums": [0]}
    frame = bytes([parts[0][0]]) + bytes(99)
    pad = bytes(native.lossless_v2_min_payload(1 << 30) - len(frame))
    bomb = _container.write(vesk.Lossless.magic, 16384, 16384, k.flags - 3 + 4, meta, [frame, pad])
    with pytest.raises(
        ValueError, match="frame 0 of 1 declares 1073741824 bytes, more than its 99"
    ):
        vesk.Lossless().decode(bomb)


# --- hostile chunks -------------------------------------------------------------------


@pytest.fixture(scope="module")
def small(pan):
    """Three frames of the pan, the last two moved, the last with a map."""
    frames = pan[[0, 3, 5]].copy()
    frames[2, 10:30, 10:30] = 255
    data = vesk.Lossless().encode(frames)
    _, table, _ = parse(data)
    assert table["block"][2] > 0, "the fixture needs a map"
    return frames, data


def with_record(data, i, **fields):
    _, table, _ = parse(data)
    t = table.copy()
    for key, v in fields.items():
        t[i][key] = v
    return rebuild(data, table=t)


def hostile_chunks(data):
    """Chunks whose CRCs hold but whose contents do not fit, and what the
    refusal says."""
    _, table, _ = parse(data)
    raw = inflated_units(data)
    whole = b"".join(raw)
    # Frame 2's data starts with its map: its first entry names shift 7.
    frame2 = sum(sum(piece_sizes(table[i], 64, 96, 1, True)) for i in range(2))
    bad_map = bytearray(whole)
    bad_map[frame2] = 7
    # Two class counts of frame 1 traded: they still add up, but samples of
    # the class that lost one run out.
    traded = table.copy()
    counts = traded[1]["counts"][0]
    k = int(np.argmax(counts > 0))
    counts[k] -= 1
    counts[(k + 1) % 8] += 1
    # Residuals changed in the middle of frame 0's data.
    other = bytearray(whole)
    other[len(raw[0]) // 2] ^= 0x5A
    return {
        "first frame not intra": (with_record(data, 0, mode=1, shifts=1), "frame 0 of 3 does"),
        "counts short of a plane": (with_record(data, 1, counts=table["counts"][1] - 1), "fit"),
        "a shift beyond the frame": (with_record(data, 1, dy=[65, 0, 0, 0]), "fit"),
        "an unused shift set": (with_record(data, 2, dx=[0, 0, 0, 5]), "fit"),
        "a threshold shift of 25": (with_record(data, 1, tshift=[25, 0, 0]), "fit"),
        "a unit that ends inside a stream": (
            rebuild(data, units=[whole[:7], whole[7:]]),
            "unit 0 does not end",
        ),
        "units that hold too little": (rebuild(data, units=[whole[:-1]]), "units hold"),
        "a map naming a missing shift": (rebuild(data, units=[bytes(bad_map)]), "names shift 7"),
        "classes that run out": (rebuild(data, table=traded), "frame 1 of 3: a class stream"),
        "other residuals": (rebuild(data, units=[bytes(other)]), "frame 0 of 3"),
        "a sum that does not match": (rebuild(data, sums=[1, 2, 3]), "fails its checksum"),
    }


def test_hostile_chunks_with_good_crcs_are_refused(small):
    frames, data = small
    assert np.array_equal(vesk.Lossless().decode(rebuild(data, units=inflated_units(data))), frames)
    for name, (bad, match) in hostile_chunks(data).items():
        out = np.full(frames.shape, 7, np.uint8)
        with pytest.raises(ValueError, match=match):
            vesk.Lossless().decode(bad, out=out)
        assert (out == 7).all(), name


def test_every_flipped_bit_is_refused(small):
    _, data = small
    rng = np.random.default_rng(5)
    codec = vesk.Lossless()
    # The header and the start of the JSON block, and bits all over.
    bits = list(range(8 * 60)) + sorted(rng.choice(8 * len(data), 400, replace=False).tolist())
    for bit in bits:
        bad = bytearray(data)
        bad[bit // 8] ^= 1 << (bit % 8)
        with pytest.raises(ValueError):
            codec.decode(bytes(bad))


def test_the_decoder_survives_hostile_streams():
    # Frames coded for real, then their class streams, counts, modes, shifts,
    # maps or threshold shifts changed at random in the record, or streams of
    # random bytes: each decodes (to other values) or is refused, never
    # worse. In a child process with a bounded address space, as a fault
    # could crash it.
    out = run_bounded(
        """
        from vesk import _native
        from codec_cases import map_shape, piece_sizes, record_dtype
        rng = np.random.default_rng(11)
        seen = {"decoded": 0, "refused": 0}
        for case in range(3000):
            h, w = (int(v) for v in rng.integers(1, 13, 2))
            c = int(rng.integers(1, 5))
            depth = int(rng.integers(1, 3))
            colour = c >= 3 and bool(rng.integers(0, 2))
            dtype = np.uint8 if depth == 1 else np.uint16
            top = int(rng.choice([4, 64, 1 << (8 * depth)]))
            frame, prev = rng.integers(0, top, (2, h, w, c)).astype(dtype)
            mode = int(rng.integers(0, 5))
            n = int(rng.integers(0, 5)) if mode else 0
            shifts = [(int(rng.integers(-h, h + 1)), int(rng.integers(-w, w + 1)))
                      for _ in range(n)]
            block, mapping = 0, None
            if mode and rng.integers(0, 2):
                block = int(rng.integers(1, 4))
                mapping = rng.choice([*range(n), 255], map_shape(h, w, block)).astype(np.uint8)
            shape = (h, w, c, depth, colour)
            record, pieces = _native.lossless_encode(
                frame, prev if mode else None, *shape, mode, shifts, block, mapping, None
            )
            r = np.frombuffer(record, record_dtype(c)).copy()[0]
            pieces = [p.copy() for p in pieces]
            how = case % 4
            streams = pieces[1:] if block else pieces
            if how == 0:  # bytes flipped
                raw = np.concatenate(streams)
                raw[rng.integers(0, raw.size, 3)] ^= rng.integers(1, 256, 3).astype(np.uint8)
                streams = np.split(raw, np.cumsum([p.size for p in streams])[:-1])
            elif how == 1 and mode:  # another mode and reference
                r["mode"] = int(rng.integers(1, 5))
                r["dy"][0], r["dx"][0] = int(rng.integers(-h, h + 1)), 0
                r["shifts"] = max(1, int(r["shifts"]))
                if block:
                    r["block"] = 0
                    block = 0
            elif how == 2:  # other thresholds
                r["tshift"] = rng.integers(0, 25, c)
            else:  # random counts and streams
                for p in range(c):
                    cut = np.sort(rng.integers(0, h * w + 1, 7))
                    r["counts"][p] = np.diff(np.concatenate([[0], cut, [h * w]]))
                sizes = piece_sizes(r, h, w, depth, colour)[1 if block else 0:]
                streams = [rng.integers(0, 256, n).astype(np.uint8) for n in sizes]
            pieces = ([mapping] if block else []) + list(streams)
            out = np.empty((h, w, c), dtype)
            try:
                _native.lossless_decode(r.tobytes(), 0, pieces, prev, *shape, out)
                seen["decoded"] += 1
            except ValueError as e:
                assert "fewer samples" in str(e), e
                seen["refused"] += 1
        print(seen["decoded"], seen["refused"])
        """,
        memory_mib=1500,
    )
    decoded, refused = map(int, out.split())
    assert decoded > 300 and refused > 300


def valid_frame():
    """The arguments of lossless_decode for an 8 x 8 grey frame of zeros
    coded within itself."""
    record = np.zeros(1, record_dtype(1))
    record["counts"][0, 0, 0] = 64
    return {
        "table": record,
        "index": 0,
        "pieces": [np.zeros(64, np.uint8)] + [b""] * 7,
        "prev": None,
        "h": 8,
        "w": 8,
        "chans": 1,
        "depth": 1,
        "colour": False,
        "out": np.full((8, 8), 9, np.uint8),
    }


def counts(*n):
    c = np.zeros((1, 8), np.uint32)
    c[0, : len(n)] = n
    return c


@pytest.mark.parametrize(
    "change,record,match",
    [
        ({"h": 0}, {}, "frame of"),
        ({"chans": 5}, {}, "channel count"),
        ({"depth": 3}, {}, "sample depth"),
        ({"colour": True}, {}, "colour transform"),
        ({"index": 1}, {}, "no record 1"),
        ({"index": -1}, {}, "no record -1"),
        ({}, {"mode": 5}, "mode 5"),
        ({}, {"shifts": 1}, "1 shifts in mode 0"),
        ({}, {"block": 2}, "blocks of 2.2 pixels in mode 0"),
        ({"prev": True}, {"mode": 1, "shifts": 1, "dy": [9, 0, 0, 0]}, "beyond the frame"),
        ({}, {"mode": 1, "shifts": 5}, "5 shifts"),
        ({}, {"mode": 1, "dx": [0, 0, 0, 1]}, "unused shift 3 is .0, 1."),
        ({}, {"mode": 1}, "needs the previous frame"),
        ({"prev": True}, {"mode": 1, "block": 17}, "blocks of 2.17 pixels"),
        ({"prev": True, "map": [0, 0]}, {"mode": 1, "block": 2}, "piece 0 holds 2 bytes, not 4"),
        ({"prev": True, "map": [255, 0, 0, 0]}, {"mode": 1, "block": 2}, "names shift 0 of 0"),
        ({}, {"tshift": [25]}, "threshold shift 25"),
        ({}, {"counts": counts(64, 1)}, "plane 0 hold 65 samples, not 64"),
        ({"pieces": [b"x" * 63] + [b""] * 7}, {}, "piece 0 holds 63 bytes, not 64"),
        ({"pieces": [b"x" * 64] + [b""] * 6}, {}, "7 pieces, not the 8"),
        ({"out": np.full((8, 8), 9, np.uint16)}, {}, "out holds 128 bytes, not 64"),
        ({"out": np.full((8, 8), 9, np.uint8)[::-1]}, {}, "not one contiguous run"),
    ],
)
def test_the_binding_checks_everything_first(change, record, match):
    args = valid_frame()
    args.update(change)
    for key, v in record.items():
        args["table"][key] = v
    args["table"] = args["table"].tobytes()
    if args["prev"] is True:
        args["prev"] = np.zeros((8, 8), np.uint8)
    if "map" in args:
        args["pieces"] = [np.array(args.pop("map"), np.uint8), *args["pieces"]]
    out = args["out"]
    with pytest.raises(ValueError, match=match):
        native.lossless_decode(*args.values())
    assert (out == 9).all()
