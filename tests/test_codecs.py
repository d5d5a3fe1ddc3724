"""The vesk codecs: one contract for every codec of vesk.codecs.CODECS (numcodecs
alone, Zarr 2 in both orders, Zarr 3, any bytes-like input, out=, damaged and
hostile chunks, golden chunks), then what each codec does of its own."""

import array
import hashlib
import json
import lzma
import os
import pathlib
import re
import subprocess
import sys
import tomllib
from compression import zstd

import numpy as np
import pytest
import zarr

import vesk
import vesk.zarr3
import vesk_cpp
from codec_cases import (
    expected,
    fields,
    forge,
    picture,
    reforge,
    run_bounded,
    same_bytes,
    samples,
    zarr_round_trip,
)
from vesk import codecs
from vesk.codecs import _container

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"

CASES = [
    pytest.param(codec, a, id=f"{cls.codec_id}-{name}")
    for cls in codecs.CODECS
    for name, codec, a in samples(cls.codec_id, np.random.default_rng(20261216))
]


def prefixed(codec):
    """The start of every message of the codec's refusals."""
    return re.escape(f"{codec.codec_id}: ")


# ---- the contract ------------------------------------------------------------


def layouts(a):
    """a as a caller may hold it: C order, Fortran order, a strided view."""
    big = np.zeros(tuple(2 * n for n in a.shape), a.dtype)
    view = big[tuple(slice(None, None, 2) for _ in a.shape)]
    view[...] = a
    return {"C": a, "F": np.asfortranarray(a), "strided": view}


@pytest.mark.parametrize("codec,a", CASES)
def test_round_trip_keeps_values_and_memory_order(codec, a):
    want = expected(codec, a)
    for name, held in layouts(a).items():
        back = codec.decode(codec.encode(held))
        assert same_bytes(np.ascontiguousarray(back), np.ascontiguousarray(want)), name
        # The caller's bytes come back in the caller's memory order.
        assert back.flags.f_contiguous == (name == "F" and a.ndim > 1), name


@pytest.mark.parametrize("codec,a", CASES)
def test_any_bytes_like_chunk_decodes(codec, a):
    c = codec.encode(a)
    want = codec.decode(c)
    spread = np.zeros(2 * len(c), np.uint8)
    spread[::2] = np.frombuffer(c, np.uint8)
    for held in (
        bytearray(c),
        memoryview(c),
        array.array("B", c),
        np.frombuffer(c, np.uint8),
        spread[::2],  # not contiguous
        np.frombuffer(c[: len(c) // 4 * 4], np.uint32) if len(c) % 4 == 0 else c,
    ):
        assert same_bytes(codec.decode(held), want)


@pytest.mark.parametrize("codec,a", CASES)
def test_out(codec, a):
    c = codec.encode(a)
    want = np.ascontiguousarray(codec.decode(c))
    # A fresh array of the right size, of any shape: numcodecs fills it by bytes.
    out = np.full(want.nbytes, 7, np.uint8)
    assert codec.decode(c, out=out) is out
    assert out.tobytes() == want.tobytes()
    same = np.empty_like(want)
    assert same_bytes(codec.decode(c, out=same), want)
    # Too small, or read-only: refused, and out keeps what it held.
    small = np.full(want.nbytes - 1, 7, np.uint8)
    with pytest.raises(ValueError, match=prefixed(codec) + "out holds"):
        codec.decode(c, out=small)
    assert (small == 7).all()
    ro = np.full(want.nbytes, 7, np.uint8)
    ro.flags.writeable = False
    with pytest.raises(ValueError, match=prefixed(codec) + "out is read-only"):
        codec.decode(c, out=ro)


@pytest.mark.parametrize(
    "where", [(2, "C"), (2, "F"), (3, "C")], ids=["zarr2-C", "zarr2-F", "zarr3"]
)
@pytest.mark.parametrize("codec,a", CASES)
def test_through_zarr(codec, a, where):
    fmt, order = where
    chunks = (max(1, a.shape[0] // 2), *a.shape[1:])
    back = zarr_round_trip(a, chunks, fmt, codec, order)
    if fmt == 3:  # Zarr 3 arrays hold native byte order
        a = a.astype(a.dtype.newbyteorder("="))
    if codec.codec_id == "vesk_lossy":
        want = np.concatenate(
            [expected(codec, a[i : i + chunks[0]]) for i in range(0, len(a), chunks[0])]
        )
    else:
        want = a
    assert same_bytes(np.ascontiguousarray(back), np.ascontiguousarray(want))


@pytest.mark.parametrize("codec,a", CASES)
def test_every_damaged_byte_and_every_truncation_is_refused(codec, a):
    """No flipped bit anywhere decodes to other values: each is refused
    with a ValueError naming the codec, and so is every truncation."""
    c = codec.encode(a[:1])
    for i in range(len(c)):
        for bit in (0x01, 0x10, 0x80):
            bad = bytearray(c)
            bad[i] ^= bit
            with pytest.raises(ValueError, match=prefixed(codec)):
                codec.decode(bytes(bad))
    for n in range(len(c)):
        with pytest.raises(ValueError, match=prefixed(codec)):
            codec.decode(c[:n])
    with pytest.raises(ValueError, match=prefixed(codec)):
        codec.decode(c + b"\0")


@pytest.mark.parametrize("codec,a", CASES)
def test_chunks_of_another_codec_are_refused(codec, a):
    for other in codecs.CODECS:
        if other.codec_id != codec.codec_id:
            foreign = other.magic + codec.encode(a)[4:]
            with pytest.raises(ValueError, match=prefixed(codec) + "not a vesk_.* chunk"):
                codec.decode(foreign)


def json_meddling(c):
    """Chunks whose JSON block a hostile writer changed (with valid CRCs)."""
    meta = fields(c)[4]
    dims = len(meta["shape"])
    deep = "[" * 5000 + "]" * 5000
    return [
        ("format 3", reforge(c, format=3), "format 3, newer .*upgrade vesk"),
        ("format 1 with CRC", reforge(c, format=1), "disagree"),
        ("format true", reforge(c, format=True), "names format"),
        ("shape Infinity", reforge(c, shape=[float("inf")] * dims), "does not read"),
        ("shape float", reforge(c, shape=[1.0] * dims), "not a list of counts"),
        ("shape bool", reforge(c, shape=[True] * dims), "not a list of counts"),
        ("shape negative", reforge(c, shape=[-1] * dims), "not a list of counts"),
        ("shape huge", reforge(c, shape=[2**40] * 3), "too many values|disagree|declares"),
        ("dtype ,u2", reforge(c, dtype=",u2"), "not a dtype description"),
        ("dtype object", reforge(c, dtype="|O"), "not a dtype description"),
        ("dtype void 0", reforge(c, dtype="|V0"), "cannot be stored"),
        ("dtype nested", reforge(c, dtype=json.loads(deep[:1200] + deep[-1200:])), "nests|dtype"),
        ("dtype huge", reforge(c, dtype="|V2000000"), "cannot be stored"),
        (
            "JSON nested",
            forge(*fields(c)[:4], b'{"shape":' + b"[" * 10**6 + b"]" * 10**6 + b"}", fields(c)[5]),
            "does not read",
        ),
        ("JSON bad UTF-8", forge(*fields(c)[:4], b'{"\xff": 1}', fields(c)[5]), "does not read"),
        ("JSON NaN", forge(*fields(c)[:4], b'{"format": NaN}', fields(c)[5]), "does not read"),
        (
            "JSON huge int",
            forge(*fields(c)[:4], b'{"format": 1' + b"0" * 5000 + b"}", fields(c)[5]),
            "does not read",
        ),
        ("sizes off", reforge(c, sizes=[n + 1 for n in meta["sizes"]]), "payload"),
        ("sizes missing", reforge(c, sizes=None), "sizes"),
        ("crc32 off", reforge(c, crc32=[n ^ 1 for n in meta["crc32"]]), "fails its CRC"),
        ("order Z", reforge(c, order="Z"), "order"),
    ]


@pytest.mark.parametrize("codec,a", CASES)
def test_hostile_json_blocks_are_refused_clearly(codec, a):
    c = codec.encode(a)
    out = np.full(a.nbytes, 7, np.uint8)
    for name, bad, match in json_meddling(c):
        with pytest.raises(ValueError, match=prefixed(codec) + f"(.*)({match})") as e:
            codec.decode(bad, out=out)
        assert type(e.value) is ValueError, name
        assert (out == 7).all(), name


@pytest.mark.parametrize("cls", codecs.CODECS, ids=lambda c: c.codec_id)
def test_golden_chunks_decode_as_they_always_have(cls):
    """Chunks committed under tests/fixtures (format 1 from the first
    version of the codecs, format 2 from this one) keep their meaning."""
    folder = FIXTURES / cls.codec_id
    found = sorted(folder.glob("*.chunk"))
    assert found, f"no golden chunks in {folder}: run tests/fixtures/make_fixtures.py"
    for path in found:
        case = path.name.split(".")[0]
        want = np.load(folder / f"{case}.npy")
        config = json.loads((folder / f"{case}.json").read_text())
        back = codecs.by_id(config["id"]).from_config(config).decode(path.read_bytes())
        assert same_bytes(back, want), path.name


def test_every_codec_has_golden_chunks_of_the_format_it_writes():
    for cls in codecs.CODECS:
        names = {p.name for p in (FIXTURES / cls.codec_id).glob("*.chunk")}
        assert any(n.endswith(f".f{_container.FORMAT}.chunk") for n in names), cls.codec_id


# ---- configurations -----------------------------------------------------------


@pytest.mark.parametrize("codec,a", CASES)
def test_configs_round_trip_through_json_and_zarr3(codec, a):
    config = json.loads(json.dumps(codec.get_config()))
    assert type(codec).from_config(config) == codec
    z3 = vesk.zarr3.serializer(codec)
    again = type(z3).from_dict(json.loads(json.dumps(z3.to_dict())))
    assert again == z3 and again.codec == codec and hash(again) == hash(z3)


@pytest.mark.parametrize(
    "cls,config,match",
    [
        (vesk.Lossy, {"quality": 5, "version": 2}, "version 2, newer .*upgrade"),
        (vesk.Delta, {"level": 3, "version": 9}, "version 9, newer"),
        (vesk.Delta, {"version": True}, "no valid version"),
        (vesk.Lossy, {"quality": 16}, "quality must be an integer 0 to 15"),
        (vesk.Lossy, {"quality": 5.0}, "quality must be an integer"),
        (vesk.Lossy, {"quality": True}, "quality must be an integer"),
        (vesk.Lossy, {"preset": "extreme"}, "preset must be"),
        (vesk.Lossy, {"channels_last": 0}, "channels_last must be"),
        (vesk.Lossy, {"channels_last": 1}, "channels_last must be"),
        (vesk.Lossy, {"channels_last": 1.0}, "channels_last must be"),
        (vesk.Lossy, {"colour": "yuv"}, "colour must be"),
        (vesk.Delta, {"compressor": "gzip"}, "compressor must be"),
        (
            vesk.Delta,
            {"compressor": "lzma", "level": 10},
            "level for lzma must be an integer 0 to 9",
        ),
        (vesk.Delta, {"level": -8}, "level for zstd must be an integer -7 to 22"),
        (vesk.Delta, {"level": 99}, "level for zstd must be"),
        (vesk.Delta, {"level": -131072}, "level for zstd must be"),
        (vesk.Lossless, {"version": 3}, "version 3, newer than version 2 .*upgrade"),
        (vesk.Lossless, {"version": True}, "version must be 1 or 2"),
        (vesk.Lossless, {"version": 2, "compressor": "lzma"}, "version 2 takes no compressor"),
        (vesk.Lossless, {"version": 2, "level": 3}, "version 2 takes no compressor"),
        (vesk.Lossless, {"version": 2, "long_window": True}, "version 2 takes no compressor"),
    ],
)
def test_bad_configs_are_refused_when_made(cls, config, match):
    with pytest.raises(ValueError, match=match):
        cls.from_config(config)
    z3 = vesk.zarr3.SERIALIZERS[cls.codec_id]
    with pytest.raises(ValueError, match=match):
        z3.from_dict({"name": z3.name, "configuration": config})
    if "version" not in config:
        with pytest.raises(ValueError, match=match):  # when made, not at the first write
            z3(**config)


@pytest.mark.parametrize(
    "serializer,shape,chunks,kw,error,match",
    [
        (vesk.zarr3.Lossy(), (2, 16, 16), (1, 16, 16), {"dtype": "i2"}, TypeError, "uint8"),
        (vesk.zarr3.Lossless(), (100,), (10,), {}, ValueError, r"shape \(10,\) has no \(h, w\)"),
        (vesk.zarr3.Lossy(), (100,), (10,), {}, ValueError, r"shape \(10,\) has no \(h, w\)"),
        (
            vesk.zarr3.Lossless(channels_last=True),
            (4, 16),
            (4, 16),
            {},
            ValueError,
            r"has no \(h, w, c\) frames: with channels_last=True",
        ),
        (
            vesk.zarr3.Lossy(channels_last=True),
            (2, 8, 8, 16),
            (1, 8, 8, 16),
            {},
            ValueError,
            "16 channels, more than 15",
        ),
        (
            vesk.zarr3.Lossless(channels_last=True),
            (2, 8, 8, 5),
            (1, 8, 8, 5),
            {},
            ValueError,
            "5 channels, more than 4",
        ),
        (
            vesk.zarr3.Lossless(),
            (64,),
            (16,),
            {"shards": (64,)},
            ValueError,
            r"shape \(16,\) has no \(h, w\)",
        ),
    ],
)
def test_zarr3_refuses_arrays_a_codec_cannot_write_when_made(
    serializer, shape, chunks, kw, error, match
):
    kw = {"dtype": "u1"} | kw
    with pytest.raises(error, match=match) as e:
        zarr.create_array(
            zarr.storage.MemoryStore(),
            shape=shape,
            chunks=chunks,
            serializer=serializer,
            compressors=None,
            **kw,
        )
    assert "\n" not in str(e.value)


def test_zarr3_delta_takes_chunks_of_any_shape():
    a = np.arange(100, dtype="<u2")
    assert same_bytes(zarr_round_trip(a, (10,), 3, vesk.Delta()), a)


def test_zarr3_checks_a_chunk_against_the_array_before_inflating(tmp_path):
    """A store whose chunk file was swapped for another array's chunk: the read
    names both shapes and inflates nothing."""
    path = str(tmp_path / "a.zarr")
    z = zarr.create_array(
        path,
        shape=(4, 8),
        chunks=(4, 8),
        dtype="u1",
        serializer=vesk.zarr3.Delta(),
        compressors=None,
    )
    z[...] = 1
    (tmp_path / "a.zarr" / "c" / "0" / "0").write_bytes(vesk.Delta().encode(np.ones((5, 8), "u1")))
    with pytest.raises(ValueError, match=r"vesk_delta: the chunk holds uint8 \(5, 8\), the array"):
        zarr.open_array(path)[...]


# ---- hostile chunks in a child with bounded memory ------------------------------


def test_bombs_and_huge_declarations_stay_within_the_chunks_size():
    """Chunks that declare little and inflate to 1 GiB, or declare 50 GiB in a
    hundred bytes, or are read into a small out or a small Zarr chunk, in
    format 1 and (with valid CRCs) format 2: each is refused with a
    ValueError while the child's memory may grow by 700 MiB at most."""
    out = run_bounded(
        """
        import asyncio, json, lzma, math, zlib
        from compression import zstd
        from zarr.core.buffer import default_buffer_prototype
        from codec_cases import forge

        GiB = 1 << 30

        def zeros(compressor, n):  # n zero bytes, compressed without holding them
            block = bytes(1 << 20)
            parts = [compressor.compress(block) for _ in range(n >> 20)]
            return b"".join(parts) + compressor.flush()

        zeros_zstd = zeros(zstd.ZstdCompressor(1), GiB)  # 1 GiB in 32 KiB
        zeros_xz = zeros(lzma.LZMACompressor(preset=1), GiB >> 2)  # 256 MiB in 40 KiB

        def make(magic, w, h, flags, meta, parts, fmt):
            payload = b"".join(parts)
            if fmt == 1:
                return forge(magic, w, h, flags, {"format": 1, **meta}, payload, crc=False)
            meta = {"format": 2, **meta, "sizes": [len(p) for p in parts],
                    "crc32": [zlib.crc32(p) for p in parts]}
            return forge(magic, w, h, flags | 0x80, meta, payload)

        def delta(payload, flags, shape, fmt):
            n, fb = shape[0], math.prod(shape[1:])
            meta = {"dtype": "|u1", "shape": list(shape), "sums": [0] * n}
            return make(b"VSKD", fb, n, flags, meta, [payload], fmt)

        def lossy(layers, w, h, shape, fmt):
            stream = bytes([0x59]) + b"".join(len(p).to_bytes(4, "little") + p for p in layers)
            meta = {"dtype": "|u1", "shape": shape}
            if fmt == 1:
                meta["sizes"] = [len(stream)]
            return make(b"VSKL", w, h, 0x20 | shape[-1], meta, [stream], fmt)

        results = []

        def refused(codec, chunk, **kw):
            try:
                codec.decode(chunk, **kw)
            except ValueError as e:
                results.append(str(e).split(":")[0])
            else:
                results.append("DECODED")

        empty = lzma.compress(b"")
        for fmt in (1, 2):
            # Delta declaring 16 bytes, inflating to 1 GiB (zstd) or 256 MiB (xz).
            refused(vesk.Delta(), delta(zeros_zstd, 1, (1, 16), fmt))
            refused(vesk.Delta(), delta(zeros_xz, 2, (1, 16), fmt))
            # A true 1 GiB chunk read into a small out.
            refused(vesk.Delta(), delta(zeros_zstd, 1, (1, GiB), fmt), out=np.zeros(16, np.uint8))
            # A Lossy chunk of a hundred bytes declaring a 50 GiB frame.
            refused(vesk.Lossy(), lossy([empty] * 3, 90000, 200000, [200000, 90000, 3], fmt))
            # A 16 x 16 Lossy frame whose first layer inflates to 256 MiB.
            layers = [zeros_xz, lzma.compress(bytes(1536)), lzma.compress(bytes(6144))]
            refused(vesk.Lossy(), lossy(layers, 16, 16, [1, 16, 16, 1], fmt))
            # A Zarr 3 array of 16-byte chunks, one of them a true 1 GiB chunk.
            store = zarr.storage.MemoryStore()
            z = zarr.create_array(store, shape=(1, 16), chunks=(1, 16), dtype="u1",
                                  serializer=vesk.zarr3.Delta(), compressors=None)
            z[...] = 1
            bomb = default_buffer_prototype().buffer.from_bytes(delta(zeros_zstd, 1, (1, GiB), fmt))
            asyncio.run(store.set("c/0/0", bomb))
            try:
                zarr.open_array(store)[...]
                results.append("DECODED")
            except ValueError as e:
                results.append(str(e).split(":")[0])
        print(json.dumps(results))
        """,
        timeout=300,
    )
    assert json.loads(out) == (["vesk_delta"] * 3 + ["vesk_lossy"] * 2 + ["vesk_delta"]) * 2


def test_xz_streams_asking_for_more_memory_than_their_size_needs_are_refused():
    """Small chunks of each codec that writes xz, whose streams ask for a
    1.5 GiB dictionary: refused with the codec's ValueError while the
    child's memory may grow by 700 MiB at most. The largest dictionary of
    xz's presets (64 MiB) still decodes, one size up (96 MiB) does not."""
    out = run_bounded(
        """
        import json
        from codec_cases import picture, with_xz_dictionary

        frames = np.arange(600, dtype="u1").reshape(3, 200)
        cases = [
            (vesk.Delta(compressor="lzma"), frames, 37),
            (vesk.Lossless(compressor="lzma"), picture(2, 16, 16, 3), 37),
            (vesk.Lossless(compressor="lzma", long_window=True), picture(2, 16, 16, 3), 37),
            (vesk.Lossy(), picture(2, 16, 16, 3), 37),
            (vesk.Delta(compressor="lzma"), frames, 28),
            (vesk.Delta(compressor="lzma"), frames, 29),
        ]
        results = []
        for codec, a, d in cases:
            try:
                back = codec.decode(with_xz_dictionary(codec.encode(a), d))
                results.append("decoded" if codec.exact is False or (back == a).all() else "wrong")
            except (ValueError, MemoryError) as e:
                results.append(f"{type(e).__name__}: {e}")
        print(json.dumps(results))
        """
    )
    *huge, preset9, above = json.loads(out)
    assert preset9 == "decoded"
    for r in [*huge, above]:
        assert re.match(
            r"ValueError: vesk_\w+: damaged chunk: the xz header of .* asks for more "
            r"decoder memory than \d+ bytes need \(at most 65 MiB\)",
            r,
        ), r


# ---- Lossy ---------------------------------------------------------------------


@pytest.mark.parametrize("quality,preset", [(5, "normal"), (0, "Extreme"), (13, "normal")])
def test_lossy_is_the_module_codec_frame_by_frame(quality, preset):
    pan = picture(4, 90, 100, 3)
    c = vesk.Lossy(quality, preset).encode(pan)
    k = _container.read(c, vesk.Lossy.magic, "vesk_lossy")
    assert (k.w, k.h, k.flags) == (100, 90, 3 | 0x20 | (0x10 if preset == "Extreme" else 0))
    expect = []
    for frame, stream in zip(pan, k.parts(len(pan)), strict=True):
        padded = np.pad(frame, ((0, 6), (0, 12), (0, 0)), mode="edge")
        planes = padded.transpose(2, 0, 1).astype(np.float32)
        assert stream.tobytes() == vesk_cpp.c_encode_lossy(planes, 3, quality, preset, {})
        expect.append(vesk_cpp.c_decode_lossy(stream.tobytes(), 100, 90, 3, {}))
    assert same_bytes(vesk.Lossy(quality, preset).decode(c), np.stack(expect))


def test_lossy_quality_on_a_real_picture():
    import skimage.data

    def psnr(a, b):
        return 10 * np.log10(255.0**2 / np.mean((a.astype(np.float64) - b) ** 2))

    a = skimage.data.astronaut()
    assert psnr(vesk.Lossy(5).decode(vesk.Lossy(5).encode(a)), a) > 36
    assert psnr(vesk.Lossy(12).decode(vesk.Lossy(12).encode(a)), a) > 45


@pytest.mark.parametrize(
    "shape,channels_last,frames",
    [
        ((20, 33), None, (1, 20, 33, 1)),  # one grey frame
        ((4, 20, 33), None, (4, 20, 33, 1)),  # a grey stack
        ((20, 33, 3), None, (1, 20, 33, 3)),  # one colour frame
        ((2, 3, 20, 33, 4), None, (6, 20, 33, 4)),  # leading axes flatten to frames
        ((5, 20, 3), False, (5, 20, 3, 1)),  # grey frames three pixels wide
        ((20, 33, 6), True, (1, 20, 33, 6)),
    ],
)
def test_lossy_frame_layouts(shape, channels_last, frames, rng):
    a = rng.integers(0, 256, shape, dtype=np.uint8)
    codec = vesk.Lossy(15, channels_last=channels_last)
    c = codec.encode(a)
    k = _container.read(c, vesk.Lossy.magic, "vesk_lossy")
    assert (len(k.meta["sizes"]), k.h, k.w, k.flags & 15) == frames
    assert codec.decode(c).shape == shape


def test_a_flipped_quality_byte_is_refused():
    """The quality byte of a frame's stream sets the steps the decoder
    multiplies by: a flip of it decoded to other pixels before frames had
    CRCs."""
    a = picture(2, 16, 16, 3)
    c = bytearray(vesk.Lossy(5).encode(a))
    at = len(c) - sum(fields(bytes(c))[4]["sizes"])  # the first stream's first byte
    c[at] ^= 0x10
    with pytest.raises(ValueError, match="vesk_lossy: damaged chunk: part 0 of 2 fails its CRC"):
        vesk.Lossy(5).decode(bytes(c))


def test_lossy_ycocg_codes_the_colour_transform_of_rgb_frames():
    """The YCoCg mode codes Y, (Co + 255) / 2 and (Cg + 255) / 2 (alpha as it
    is) with the module's codec, and undoes the transform when decoding; the
    default mode's chunks do not change."""
    a = picture(2, 40, 50, 4)
    codec = vesk.Lossy(9, colour="ycocg")
    c = codec.encode(a)
    k = _container.read(c, vesk.Lossy.magic, "vesk_lossy")
    assert k.flags == 4 | 0x20 | 0x40
    ycc = a[0, ..., :3].astype(np.int32)
    vesk_cpp.ycocg_forward(ycc)
    planes = np.dstack([ycc[..., :1], (ycc[..., 1:] + 255) / 2, a[0, ..., 3:]])
    padded = np.pad(planes, ((0, 8), (0, 14), (0, 0)), mode="edge")
    stream = vesk_cpp.c_encode_lossy(padded.transpose(2, 0, 1).astype(np.float32), 4, 9, "", {})
    assert k.parts(2)[0].tobytes() == stream
    back = vesk_cpp.c_decode_lossy(stream, 50, 40, 4, {}).astype(np.float32)
    rgb = np.dstack([back[..., :1], 2 * back[..., 1:3] - 255])
    vesk_cpp.ycocg_inverse(rgb)
    want = np.dstack([np.clip(rgb, 0, 255), back[..., 3:]]).astype(np.uint8)
    assert same_bytes(codec.decode(c)[0], want)
    # Grey frames have no colour to transform: the flag stays clear.
    assert fields(codec.encode(a[..., 0]))[3] == 0x81
    assert "colour" not in vesk.Lossy(9).get_config()
    assert vesk.Lossy(9, colour="ycocg").get_config()["colour"] == "ycocg"


# ---- Delta ---------------------------------------------------------------------


PADDED = np.dtype(
    {"names": ["a", "b"], "formats": ["<i4", ">i2"], "offsets": [4, 10], "itemsize": 16}
)


@pytest.mark.parametrize(
    "dtype",
    [
        "?",
        "c8",
        ">f8",
        "<M8[s]",
        "<U3",
        "V8",
        [("t", "<i8"), ("xy", ">f4", (2,))],
        [("a", [("p", ">f8"), ("q", "u1", (2, 3))]), ("b", "<i4", (2,))],
        PADDED,
        [(("a title", "x"), "<i4"), ("y", "u1")],
        [("inner", PADDED, (2,)), (("z title", "z"), "u1")],
        np.dtype([("a", "u1"), ("b", "<i4")], align=True),
        np.dtype({"names": [], "formats": [], "itemsize": 4}),
    ],
    ids=str,
)
def test_delta_gives_back_every_dtype_it_encodes(dtype, rng):
    """Fields, their titles, offsets, byte orders and the padding between
    them come back as they were, and the padding's bytes too."""
    dtype = np.dtype(dtype)
    a = np.frombuffer(rng.bytes(6 * dtype.itemsize), dtype).reshape(3, 2)
    back = vesk.Delta().decode(vesk.Delta().encode(a))
    assert same_bytes(back, a)
    assert back.dtype.fields == a.dtype.fields


def test_delta_chunk_stores_xor_of_neighbours():
    """The payload is frame 0, then each frame XOR the one before it."""
    a = np.array([[1, 2, 3], [1, 2, 7], [0, 2, 7]], np.uint8)
    magic, w, h, flags, meta, payload = fields(vesk.Delta(compressor="lzma").encode(a))
    assert (magic, w, h, flags) == (b"VSKD", 3, 3, 0x82)
    assert {k: meta[k] for k in ("format", "dtype", "shape", "sums")} == {
        "format": 2,
        "dtype": "|u1",
        "shape": [3, 3],
        "sums": [6, 10, 9],
    }
    assert list(lzma.decompress(payload)) == [1, 2, 3, 0, 0, 4, 1, 0, 0]


def test_a_frame_that_fails_its_checksum_is_named(rng):
    a = rng.integers(0, 256, (4, 10), dtype=np.uint8)
    c = vesk.Delta().encode(a)
    sums = [vesk_cpp.calculate_checksum(f) for f in a]
    sums[2] += 1
    with pytest.raises(ValueError, match="frame 2 of 4 fails its checksum"):
        vesk.Delta().decode(reforge(c, sums=sums))


def test_a_zstd_payload_of_two_frames_is_refused(rng):
    a = rng.integers(0, 256, (2, 10), dtype=np.uint8)
    c = vesk.Delta().encode(a)
    payload = fields(c)[5] + zstd.compress(b"x")
    import zlib

    bad = forge(
        *fields(c)[:4],
        fields(c)[4] | {"sizes": [len(payload)], "crc32": [zlib.crc32(payload)]},
        payload,
    )
    with pytest.raises(ValueError, match="stray bytes"):
        vesk.Delta().decode(bad)


@pytest.mark.parametrize(
    "codec,data,error,match",
    [
        (vesk.Lossy(), np.zeros((2, 16, 16), np.float32), TypeError, "uint8"),
        (vesk.Lossy(), np.zeros((2, 16, 16), np.uint16), TypeError, "uint8"),
        (vesk.Lossy(), np.zeros(16, np.uint8), ValueError, "no .h, w. frames"),
        (vesk.Lossy(), b"\0" * 16, ValueError, "no .h, w. frames"),
        (vesk.Lossy(channels_last=True), np.zeros((4, 20), np.uint8), ValueError, "no .h, w, c."),
        (vesk.Lossy(channels_last=True), np.zeros((4, 4, 16), np.uint8), ValueError, "16 channels"),
        (vesk.Lossy(), np.zeros((0, 16, 16), np.uint8), ValueError, "nothing to encode"),
        (vesk.Delta(), np.zeros((3, 0), np.int16), ValueError, "nothing to encode"),
        (vesk.Delta(), np.float64(1.5), ValueError, "nothing to encode"),
        (vesk.Delta(), np.array([None, 1], object), TypeError, "object"),
        *[
            (vesk.Delta(), np.zeros(3, dtype), ValueError, f"^vesk_delta: the dtype .*{match}")
            for dtype, match in [
                ({"names": list("ab"), "formats": ["<i4"] * 2, "offsets": [0, 2]}, "overlapping"),
                ({"names": list("ab"), "formats": ["<i4"] * 2, "offsets": [4, 0]}, "out-of-order"),
                ([("a", np.dtype("<i4", metadata={"unit": "K"}))], "metadata"),
                ([((5, "x"), "<i4")], "does not read back"),
            ]
        ],
    ],
)
def test_encode_refuses(codec, data, error, match):
    with pytest.raises(error, match=match):
        codec.encode(data)


# ---- registration --------------------------------------------------------------


def dist_info(site):
    """The package's metadata with the entry points pyproject.toml declares."""
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    info = site / f"{project['name']}-{project['version']}.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text(
        f"Metadata-Version: 2.1\nName: {project['name']}\nVersion: {project['version']}\n"
    )
    lines = []
    for group, entries in project["entry-points"].items():
        lines.append(f"[{group}]")
        lines += [f"{name} = {target}" for name, target in entries.items()]
    (info / "entry_points.txt").write_text("\n".join(lines) + "\n")
    return project["entry-points"]


def test_stores_open_in_a_fresh_interpreter_through_the_entry_points(tmp_path):
    eps = dist_info(tmp_path / "site")
    ids = {c.codec_id for c in codecs.CODECS}
    assert set(eps["numcodecs.codecs"]) == set(eps["zarr.codecs"]) == ids
    for name, target in eps["zarr.codecs"].items():
        assert target == f"vesk.zarr3:{vesk.zarr3.SERIALIZERS[name].__name__}"
    expect = {}
    for cls in codecs.CODECS:
        _, codec, a = samples(cls.codec_id, np.random.default_rng(1))[0]
        for fmt in (2, 3):
            path = tmp_path / f"{cls.codec_id}-{fmt}.zarr"
            z = zarr.create_array(
                str(path),
                shape=a.shape,
                chunks=a.shape,
                dtype=a.dtype,
                **(
                    {"zarr_format": 2, "compressors": codec, "filters": None}
                    if fmt == 2
                    else {"serializer": vesk.zarr3.serializer(codec), "compressors": None}
                ),
            )
            z[...] = a
            back = zarr.open_array(str(path), mode="r")[...]
            expect[path.name] = hashlib.sha256(back.tobytes()).hexdigest()
    code = """if 1:
        import faulthandler, hashlib, json, sys
        faulthandler.dump_traceback_later(240, exit=True)  # a hang shows where it is
        import zarr
        assert not any(m == "vesk" or m.startswith("vesk.") for m in sys.modules)
        out = {}
        for p in sys.argv[1:]:
            back = zarr.open_array(p, mode="r")[...]
            out[p.rsplit("/", 1)[1]] = hashlib.sha256(back.tobytes()).hexdigest()
        print(json.dumps(out))
    """
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path / "site"), env.get("PYTHONPATH", "")])
    r = subprocess.run(
        [sys.executable, "-c", code, *(str(tmp_path / p) for p in expect)],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
        timeout=300,
        check=False,
    )
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == expect
