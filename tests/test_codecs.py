"""vesk.Lossy and vesk.Delta: numcodecs alone, Zarr 2 compressors, Zarr 3 serializers."""

import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys
import tomllib

import numpy as np
import pytest
import skimage.data
import zarr

import vesk
import vesk.zarr3
import vesk_cpp
from vesk import codecs

ROOT = pathlib.Path(__file__).resolve().parent.parent


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b) ** 2)
    return 10 * np.log10(255.0**2 / mse)


@pytest.fixture(scope="module")
def pan():
    """Six 90 x 100 RGB frames of a real picture, the view moving a few pixels a frame."""
    a = skimage.data.astronaut()
    return np.stack([a[100 + 3 * i : 190 + 3 * i, 150 + 5 * i : 250 + 5 * i] for i in range(6)])


def zarr_round_trip(a, chunks, fmt, numcodec):
    """Writes `a` to a Zarr array of format `fmt` (2 or 3) and reads it back."""
    store = zarr.storage.MemoryStore()
    if fmt == 2:
        z = zarr.create_array(
            store,
            shape=a.shape,
            chunks=chunks,
            dtype=a.dtype,
            zarr_format=2,
            compressors=numcodec,
            filters=None,
        )
    else:
        z = zarr.create_array(
            store,
            shape=a.shape,
            chunks=chunks,
            dtype=a.dtype,
            serializer=vesk.zarr3.serializer(numcodec),
            compressors=None,
        )
    z[...] = a
    return zarr.open_array(store, mode="r")[...]


def same_bytes(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


DELTA_CASES = [  # dtype, shape, chunks, codec
    ("u1", (7, 30, 45, 3), (3, 30, 45, 3), vesk.Delta()),
    ("<u2", (5, 33, 17), (2, 16, 17), vesk.Delta(compressor="lzma", level=1)),
    (">i4", (9,), (4,), vesk.Delta(level=-1)),
    ("f8", (4, 5, 6), (4, 5, 6), vesk.Delta(level=19)),
    ("c8", (6, 2), (5, 1), vesk.Delta()),
    ("bool", (3, 8, 8), (2, 8, 8), vesk.Delta()),
]


def delta_data(dtype, shape, rng):
    # Slowly changing frames, plus the awkward float values in the float cases.
    base = rng.integers(0, 256, shape[1:] or (1,)).astype(np.float64).reshape(shape[1:])
    a = np.stack([base + (i % 3) for i in range(shape[0])]).astype(dtype)
    if a.dtype.kind in "fc":
        a.flat[:3] = [np.nan, -0.0, np.inf]
    return a


@pytest.mark.parametrize("where", ["numcodecs", 2, 3])
@pytest.mark.parametrize("dtype,shape,chunks,codec", DELTA_CASES)
def test_delta_is_lossless(where, dtype, shape, chunks, codec, rng):
    a = delta_data(dtype, shape, rng)
    if where == "numcodecs":
        back = codec.decode(codec.encode(a))
    else:
        back = zarr_round_trip(a, chunks, where, codec)
    if where == 3:  # Zarr 3 arrays hold native byte order
        a = a.astype(a.dtype.newbyteorder("="))
    assert same_bytes(back, a)


def test_delta_structured_dtype_and_out(rng):
    a = np.zeros(5, dtype=[("t", "<i8"), ("xy", ">f4", (2,))])
    a["t"] = rng.integers(0, 1 << 40, 5)
    a["xy"] = rng.random((5, 2))
    out = np.zeros_like(a)
    assert vesk.Delta().decode(vesk.Delta().encode(a), out=out) is out
    assert same_bytes(out, a)


def test_delta_chunk_stores_xor_of_neighbours():
    """The payload is frame 0, then each frame XOR the one before it."""
    a = np.array([[1, 2, 3], [1, 2, 7], [0, 2, 7]], np.uint8)
    chunk = vesk.Delta(compressor="lzma").encode(a)
    w, h, flags, m_len = vesk_cpp.parse_header(np.frombuffer(chunk[:17], np.uint8))
    assert (chunk[:4], w, h, flags) == (b"VSKD", 3, 3, 2)
    meta = json.loads(chunk[17 : 17 + m_len])
    assert meta == {"format": 1, "dtype": "|u1", "shape": [3, 3], "sums": [6, 10, 9]}
    import lzma

    assert list(lzma.decompress(chunk[17 + m_len :])) == [1, 2, 3, 0, 0, 4, 1, 0, 0]


def lossy_streams(chunk):
    k = codecs.Chunk(chunk, codecs.LOSSY_MAGIC, "vesk_lossy")
    at, out = 0, []
    for n in k.meta["sizes"]:
        out.append(k.payload[at : at + n].tobytes())
        at += n
    return k, out


@pytest.mark.parametrize("quality,preset", [(5, "normal"), (0, "Extreme"), (13, "normal")])
def test_lossy_is_the_module_codec_frame_by_frame(pan, quality, preset):
    chunk = vesk.Lossy(quality, preset).encode(pan)
    k, streams = lossy_streams(chunk)
    assert (k.w, k.h, k.flags) == (100, 90, 3 | 0x20 | (0x10 if preset == "Extreme" else 0))
    expect = []
    for frame, stream in zip(pan, streams, strict=True):
        padded = np.pad(frame, ((0, 6), (0, 12), (0, 0)), mode="edge")
        planes = padded.transpose(2, 0, 1).astype(np.float32)
        assert stream == vesk_cpp.c_encode_lossy(planes, 3, quality, preset, {})
        expect.append(vesk_cpp.c_decode_lossy(stream, 100, 90, 3, {}))
    assert same_bytes(vesk.Lossy(quality, preset).decode(chunk), np.stack(expect))


@pytest.mark.parametrize("fmt", [2, 3])
def test_lossy_through_zarr_matches_numcodecs(pan, fmt):
    codec = vesk.Lossy(5)
    back = zarr_round_trip(pan, (4, 90, 100, 3), fmt, codec)
    direct = np.concatenate(
        [codec.decode(codec.encode(pan[:4])), codec.decode(codec.encode(pan[4:]))]
    )
    assert same_bytes(back, direct)


def test_lossy_quality_on_a_real_picture():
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
    chunk = codec.encode(a)
    k, streams = lossy_streams(chunk)
    assert (len(streams), k.h, k.w, k.flags & 15) == frames
    out = np.empty(a.size, np.uint8)
    assert codec.decode(chunk, out=out) is out
    back = out.reshape(shape)
    assert same_bytes(back, codec.decode(chunk))
    assert psnr(back, a) > 30


@pytest.mark.parametrize(
    "codec,data,error,match",
    [
        (vesk.Lossy(), np.zeros((2, 16, 16), np.float32), TypeError, "uint8"),
        (vesk.Lossy(), np.zeros((2, 16, 16), np.uint16), TypeError, "uint8"),
        (vesk.Lossy(), np.zeros(16, np.uint8), ValueError, "no .h, w. frames"),
        (vesk.Lossy(channels_last=True), np.zeros((4, 20), np.uint8), ValueError, "no .h, w, c."),
        (vesk.Lossy(channels_last=True), np.zeros((4, 4, 16), np.uint8), ValueError, "16 channels"),
        (vesk.Lossy(), np.zeros((0, 16, 16), np.uint8), ValueError, "nothing to encode"),
        (vesk.Delta(), np.zeros((3, 0), np.int16), ValueError, "nothing to encode"),
        (vesk.Delta(), np.float64(1.5), ValueError, "nothing to encode"),
        (vesk.Delta(), np.array([None, 1], object), TypeError, "object"),
    ],
)
def test_encode_refuses(codec, data, error, match):
    with pytest.raises(error, match=match):
        codec.encode(data)


@pytest.fixture(scope="module")
def chunks(pan):
    """A valid chunk of each codec."""
    return {"lossy": vesk.Lossy().encode(pan[:2]), "delta": vesk.Delta().encode(pan[:2])}


def replace_meta(chunk, **changes):
    m_len = int.from_bytes(chunk[13:17], "little")
    meta = json.loads(chunk[17 : 17 + m_len]) | changes
    block = json.dumps(meta).encode()
    return chunk[:13] + len(block).to_bytes(4, "little") + block + chunk[17 + m_len :]


@pytest.mark.parametrize("kind", ["lossy", "delta"])
@pytest.mark.parametrize(
    "damage,match",
    [
        (lambda c: c[:10], "truncated chunk: 10 bytes"),
        (lambda c: c[:30], "JSON block of .* runs past the end"),
        (lambda c: c[:-7], "damaged chunk"),
        (lambda c: b"\x89PNG" + c[4:], "not a vesk_.* chunk"),
        (
            lambda c: (
                vesk.Delta().encode(np.zeros((2, 90, 100, 3), np.uint8))
                if c[:4] == b"VSKL"
                else vesk.Lossy().encode(np.zeros((2, 90, 100, 3), np.uint8))
            ),
            "not a vesk_.* chunk",
        ),
        (lambda c: replace_meta(c, format=2), "format 2, newer .*upgrade"),
        (lambda c: replace_meta(c, shape=[2, 90, 100]), "disagree"),
        (lambda c: c[: 17 + 5] + b"}" + c[17 + 6 :], "JSON block does not read"),
    ],
)
def test_decode_refuses_and_leaves_out_alone(chunks, kind, damage, match):
    codec = vesk.Lossy() if kind == "lossy" else vesk.Delta()
    out = np.full((2, 90, 100, 3), 7, np.uint8)
    with pytest.raises(ValueError, match=match):
        codec.decode(damage(chunks[kind]), out=out)
    assert (out == 7).all()


def test_decode_refuses_an_out_of_another_size(chunks):
    out = np.full((2, 90, 100, 2), 7, np.uint8)
    with pytest.raises(ValueError, match="out holds 36000 bytes, the chunk 54000"):
        vesk.Delta().decode(chunks["delta"], out=out)
    assert (out == 7).all()


def test_every_flipped_bit_of_a_delta_chunk_is_caught(rng):
    """One flipped bit anywhere: an error, never other values.

    (A few bits of an xz stream change nothing that is decoded.)
    """
    a = rng.integers(0, 4, (4, 3, 5), dtype=np.uint8)
    a[2] = a[1]
    for codec in (vesk.Delta(), vesk.Delta(compressor="lzma")):
        chunk = codec.encode(a)
        caught = 0
        for i in range(len(chunk)):
            for bit in (0x01, 0x80):
                bad = bytearray(chunk)
                bad[i] ^= bit
                try:
                    back = codec.decode(bytes(bad))
                except ValueError as e:
                    assert re.match("vesk_delta: (damaged|not|truncated)", str(e))
                    caught += 1
                else:
                    assert same_bytes(back, a), (codec, i, bit)
        assert caught > 2 * len(chunk) - 4


def test_a_frame_that_fails_its_checksum_is_named(pan):
    chunk = vesk.Delta().encode(pan[:4])
    sums = [vesk_cpp.calculate_checksum(f) for f in pan[:4]]
    sums[2] += 1
    with pytest.raises(ValueError, match="frame 2 of 4 fails its checksum"):
        vesk.Delta().decode(replace_meta(chunk, sums=sums))


@pytest.mark.parametrize(
    "cls,config,match",
    [
        (vesk.Lossy, {"quality": 5, "version": 2}, "version 2, newer .*upgrade"),
        (vesk.Delta, {"level": 3, "version": 9}, "version 9, newer"),
        (vesk.Lossy, {"quality": 16}, "quality must be an integer 0 to 15"),
        (vesk.Lossy, {"preset": "extreme"}, "preset must be"),
        (vesk.Delta, {"compressor": "gzip"}, "compressor must be"),
        (vesk.Delta, {"compressor": "lzma", "level": 10}, "level must be an integer 0 to 9"),
    ],
)
def test_bad_configs(cls, config, match):
    with pytest.raises(ValueError, match=match):
        cls.from_config(config)
    z3 = vesk.zarr3.Lossy if cls is vesk.Lossy else vesk.zarr3.Delta
    with pytest.raises(ValueError, match=match):
        z3.from_dict({"name": z3.name, "configuration": config})


@pytest.mark.parametrize("codec", [vesk.Lossy(9, "Extreme", False), vesk.Delta(1, "lzma")])
def test_configs_round_trip(codec):
    config = json.loads(json.dumps(codec.get_config()))
    assert type(codec).from_config({k: v for k, v in config.items() if k != "id"}) == codec
    z3 = vesk.zarr3.serializer(codec)
    assert type(z3).from_dict(json.loads(json.dumps(z3.to_dict()))).codec == codec


def test_zarr3_refuses_lossy_for_other_dtypes():
    with pytest.raises(TypeError, match="uint8"):
        zarr.create_array(
            zarr.storage.MemoryStore(),
            shape=(2, 16, 16),
            dtype="i2",
            serializer=vesk.zarr3.Lossy(),
            compressors=None,
        )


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


def test_stores_open_in_a_fresh_interpreter_through_the_entry_points(tmp_path, pan):
    eps = dist_info(tmp_path / "site")
    assert set(eps["numcodecs.codecs"]) == set(eps["zarr.codecs"]) == {"vesk_lossy", "vesk_delta"}
    expect = {}
    for fmt in (2, 3):
        for name, codec in [("lossy", vesk.Lossy(7)), ("delta", vesk.Delta())]:
            path = tmp_path / f"{name}{fmt}.zarr"
            if fmt == 2:
                z = zarr.create_array(
                    str(path),
                    shape=pan.shape,
                    chunks=(4, 90, 100, 3),
                    dtype="u1",
                    zarr_format=2,
                    compressors=codec,
                    filters=None,
                )
            else:
                z = zarr.create_array(
                    str(path),
                    shape=pan.shape,
                    chunks=(4, 90, 100, 3),
                    dtype="u1",
                    serializer=vesk.zarr3.serializer(codec),
                    compressors=None,
                )
            z[...] = pan
            back = zarr.open_array(str(path), mode="r")[...]
            expect[path.name] = hashlib.sha256(back.tobytes()).hexdigest()
            if name == "delta":
                assert same_bytes(back, pan)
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
