"""What the codec tests share: sample chunks of every codec, Zarr round trips,
chunk surgery, and a child interpreter with bounded memory for hostile chunks."""

import json
import os
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import skimage.data
import zarr

import vesk.zarr3
from vesk import codecs


def picture(n, h, w, c, seed=0):
    """n frames of a real picture, the view moving a few pixels a frame."""
    a = skimage.data.astronaut()[..., :c] if c <= 3 else np.dstack([skimage.data.astronaut()] * 2)
    a = a[..., :c]
    y0, x0 = 100 + seed, 150 + 2 * seed
    return np.stack([a[y0 + 3 * i : y0 + 3 * i + h, x0 + 5 * i : x0 + 5 * i + w] for i in range(n)])


def deep(n, h, w, rng):
    """n 12-bit frames of smooth values with noise, uint16."""
    y, x = np.mgrid[0:h, 0:w]
    base = 2000 + 1500 * np.sin(y / 7.0) * np.cos(x / 5.0)
    return np.stack([base + 40 * i + rng.normal(0, 20, (h, w)) for i in range(n)]).astype(np.uint16)


def samples(codec_id, rng):
    """(name, codec, array) cases of one codec: what the contract tests run
    and what the golden chunks hold. Every codec of codecs.CODECS has some."""
    if codec_id == "vesk_lossy":
        return [
            ("rgb-q9", codecs.Lossy(9), picture(3, 18, 21, 3)),
            ("grey-q2-extreme", codecs.Lossy(2, "Extreme", False), picture(2, 16, 20, 1)[..., 0]),
            ("rgba-ycocg-q7", codecs.Lossy(7, colour="ycocg"), picture(2, 17, 19, 4)),
        ]
    if codec_id == "vesk_delta":
        f8 = rng.normal(0, 1, (3, 5)).astype(">f8")
        f8.flat[:3] = [np.nan, -0.0, np.inf]
        return [
            ("u2-zstd", codecs.Delta(), deep(4, 9, 7, rng).astype("<u2")),
            ("f8-lzma", codecs.Delta(1, "lzma"), f8),
        ]
    if codec_id == "vesk_lossless":
        return [
            ("rgb-u1", codecs.Lossless(), picture(4, 18, 21, 3)),
            ("grey-u2-max", codecs.Lossless(level="max"), deep(4, 9, 7, rng)),
            (
                "rgba-u2be-lzma",
                codecs.Lossless(compressor="lzma"),
                257 * picture(2, 5, 6, 4).astype(">u2"),
            ),
            ("rgb-long-window", codecs.Lossless(long_window=True), picture(3, 7, 33, 3)),
            ("v2-rgb-u1", codecs.Lossless(version=2), picture(4, 18, 21, 3)),
            ("v2-grey-u2-max", codecs.Lossless(version=2, level="max"), deep(4, 9, 7, rng)),
            ("v2-rgba-u2be", codecs.Lossless(version=2), 257 * picture(2, 5, 6, 4).astype(">u2")),
        ]
    raise KeyError(f"no samples for {codec_id}: add them here")


def exact(codec):
    """Whether the codec gives back exactly the values it was given."""
    return type(codec).exact


def expected(codec, a):
    """What decoding an encoding of a gives: a itself, or for a lossy codec
    the decoding of the C-ordered array."""
    if exact(codec):
        return a
    return codec.decode(codec.encode(np.ascontiguousarray(a)))


def same_bytes(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def zarr_round_trip(a, chunks, fmt, codec, order="C"):
    """Writes a to a Zarr array of format fmt (2 or 3) and reads it back."""
    store = zarr.storage.MemoryStore()
    if fmt == 2:
        z = zarr.create_array(
            store,
            shape=a.shape,
            chunks=chunks,
            dtype=a.dtype,
            zarr_format=2,
            order=order,
            compressors=codec,
            filters=None,
        )
    else:
        z = zarr.create_array(
            store,
            shape=a.shape,
            chunks=chunks,
            dtype=a.dtype,
            serializer=vesk.zarr3.serializer(codec),
            compressors=None,
        )
    z[...] = a
    return zarr.open_array(store, mode="r")[...]


# ---- chunk surgery -----------------------------------------------------------


def fields(chunk):
    """The header fields, the JSON block, and the payload of a format 2 chunk."""
    m_len = int.from_bytes(chunk[13:17], "little")
    return (
        chunk[:4],
        int.from_bytes(chunk[4:8], "little"),
        int.from_bytes(chunk[8:12], "little"),
        chunk[12],
        json.loads(chunk[17 : 17 + m_len]),
        chunk[17 + m_len + 4 :],
    )


def forge(magic, w, h, flags, meta, payload, crc=True):
    """A chunk made by hand, with a valid CRC (format 2) or none (format 1):
    what a hostile writer can make, past every checksum."""
    block = meta if isinstance(meta, bytes) else json.dumps(meta).encode()
    head = (
        magic
        + w.to_bytes(4, "little")
        + h.to_bytes(4, "little")
        + bytes([flags])
        + len(block).to_bytes(4, "little")
        + block
    )
    return head + (zlib.crc32(head).to_bytes(4, "little") if crc else b"") + payload


def reforge(chunk, **changes):
    """A format 2 chunk with JSON keys changed and its CRC made valid again."""
    magic, w, h, flags, meta, payload = fields(chunk)
    return forge(magic, w, h, flags, meta | changes, payload)


def with_xz_dictionary(chunk, d):
    """A format 2 chunk whose every xz stream asks for the dictionary of
    LZMA2's size byte d ((2 + d % 2) << (d // 2 + 11) bytes), with its block
    header CRC and the chunk's CRCs made valid again."""
    magic, w, h, flags, meta, payload = fields(chunk)
    payload = bytearray(payload)
    at = payload.find(b"\xfd7zXZ\x00")
    assert at >= 0, "no xz stream in the chunk"
    while at >= 0:
        b = at + 12  # the block header, after the stream header
        size = (payload[b] + 1) * 4
        # One filter and no sizes, as lzma.compress writes it: LZMA2 (0x21)
        # with one byte of properties, the dictionary's size.
        assert payload[b + 1 : b + 4] == b"\x00\x21\x01"
        payload[b + 4] = d
        payload[b + size - 4 : b + size] = zlib.crc32(payload[b : b + size - 4]).to_bytes(
            4, "little"
        )
        at = payload.find(b"\xfd7zXZ\x00", b)
    ends = np.cumsum([0, *meta["sizes"]])
    meta["crc32"] = [zlib.crc32(payload[i:j]) for i, j in zip(ends[:-1], ends[1:], strict=True)]
    return forge(magic, w, h, flags, meta, bytes(payload))


# ---- the lossless frame table, as src/kernels/lossless.hpp gives it ------------

INTRA, SAME, CHANGE, BLEND, SMOOTH = range(5)


def record_dtype(c):
    """A record of the lossless frame table, for frames of c planes."""
    return np.dtype(
        [
            ("mode", "u1"),
            ("shifts", "u1"),
            ("block", "u1"),
            ("dy", "<i4", (4,)),
            ("dx", "<i4", (4,)),
            ("tshift", "u1", (c,)),
            ("counts", "<u4", (c, 8)),
        ]
    )


def plane_bits(depth, colour, p):
    """The bits of a residual of plane p."""
    return 8 * depth + (1 if colour and p in (1, 2) else 0)


def stream_bytes(n, bits):
    """The bytes of a class stream of n samples of a plane of `bits` bits."""
    return n * (2 if bits >= 16 else 1) + ((n + 7) // 8 if bits & 1 else 0)


def map_shape(h, w, block):
    """The blocks of 2^block pixels of an h x w frame, down and across."""
    return -(-h >> block), -(-w >> block)


def stream_sizes(counts, depth, colour):
    """Each class stream's bytes, in (plane, class) order, for (c, 8) counts."""
    return [
        stream_bytes(int(n), plane_bits(depth, colour, p))
        for p, row in enumerate(np.reshape(counts, (-1, 8)))
        for n in row
    ]


def piece_sizes(record, h, w, depth, colour):
    """The pieces of a frame's data: its map (with blocks), then its streams."""
    block = int(record["block"])
    sizes = stream_sizes(record["counts"], depth, colour)
    return ([int(np.prod(map_shape(h, w, block)))] if block else []) + sizes


# ---- a child interpreter with bounded memory ---------------------------------


def run_bounded(code, *args, memory_mib=700, timeout=120):
    """Runs code in a fresh interpreter whose address space may grow by at
    most memory_mib over what importing the codecs takes; returns what it
    printed. A decoder that allocates or inflates far beyond its chunk dies
    of MemoryError there, and one that hangs hits the timeout."""
    sanitized = os.environ.get("VESK_SANITIZED") == "1"
    prelude = f"""
import resource, sys
import numpy as np, zarr, vesk, vesk.zarr3
from vesk import codecs
def _vm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
_lim = _vm() + {memory_mib} * 2**20
if not {sanitized}:  # the sanitizer's shadow memory needs the whole address space
    resource.setrlimit(resource.RLIMIT_AS, (_lim, _lim))
"""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    env["PYTHONPATH"] = os.pathsep.join([here, env.get("PYTHONPATH", "")])
    r = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
        check=False,
    )
    assert r.returncode == 0, r.stdout + r.stderr[-3000:]
    return r.stdout.strip()
