"""Writes the seed corpora of the fuzz harnesses into fuzz/corpus/.

    tools/env.sh sh -c '. tools/build.sh; PYTHONPATH=$pythonpath $PY fuzz/make_corpus.py'

stream/: real streams from c_encode_lossy, their layers decompressed, each
behind the 6-byte prefix that fuzz/stream_fuzzer.cpp reads (w and h as
little-endian 16-bit values, chans, a flag byte whose bit 0 means "bit10").
header/: container headers as uint8 arrays of several layouts, each behind
the description that fuzz/header_fuzzer.cpp reads (ndim - 1, then a length
and a signed byte stride per axis). lossless/: frames coded by
vesk._native.lossless_encode (intra, from a previous frame moved by shifts,
through a map of blocks): the frame's shape, its record, its map, the
previous frame and its class streams, as fuzz/lossless_fuzzer.cpp reads
them. lossless_v2/: the frames' streams of the golden version-2 chunks of
tests/fixtures/vesk_lossless (v2-*.f2.chunk), a frame of two tiles and a
frame stored as it is,
each behind the 4-byte shape that fuzz/lossless_v2_fuzzer.cpp reads.
Seeds are small, and the same on every run.
"""

import lzma
import pathlib
import sys

import numpy as np

import vesk_cpp as vk

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from arrays import split  # noqa: E402  (the tests' reading of a stream's layers)

HERE = pathlib.Path(__file__).resolve().parent


def stream_seed(w, h, chans, quality, bit10, rng):
    """The fuzz input of an h x w image of chans channels."""
    # The decoder rebuilds planes padded to multiples of 16; the encoder is
    # given them so.
    ph, pw = -(-h // 16) * 16, -(-w // 16) * 16
    planes = (rng.random((max(chans, 1), ph, pw)) * 255).astype(np.float32)
    meta = {"bit10": 1} if bit10 else {}
    stream = vk.c_encode_lossy(planes, chans, quality, "", meta)
    head, raw = stream[0], [lzma.decompress(x) for x in split(stream)]
    prefix = w.to_bytes(2, "little") + h.to_bytes(2, "little") + bytes([chans, int(bit10)])
    return prefix + bytes([head]) + b"".join(len(x).to_bytes(4, "little") + x for x in raw)


def header_bytes(w, h, b12, m_len, tail=b""):
    return (
        b"VSK\x01"
        + w.to_bytes(4, "little")
        + h.to_bytes(4, "little")
        + bytes([b12])
        + m_len.to_bytes(4, "little")
        + tail
    )


def header_seed(header, shape, strides):
    """The fuzz input of the uint8 array of that layout (no two elements
    sharing a byte) whose C-order elements begin with header."""
    n = int(np.prod(shape))
    lo = sum(s * (k - 1) for s, k in zip(strides, shape, strict=True) if s < 0)
    hi = 1 + sum(s * (k - 1) for s, k in zip(strides, shape, strict=True) if s > 0)
    base = np.zeros(hi - lo, np.uint8)
    view = np.lib.stride_tricks.as_strided(base[-lo:], shape, strides)
    view[...] = np.frombuffer((header + bytes(n))[:n], np.uint8).reshape(shape)
    desc = bytes([len(shape) - 1]) + b"".join(
        bytes([k, s & 0xFF]) for k, s in zip(shape, strides, strict=True)
    )
    return desc + base.tobytes()


def lossless_seed(frame, prev, mode, shifts, block, mapping, colour):
    """The fuzz input of an (h, w, c) frame of uint8 or uint16 samples coded
    in `mode` from prev, through `shifts` and a map of blocks of 2^block."""
    from vesk import _native

    h, w, c = frame.shape
    depth = frame.dtype.itemsize
    m = None if mapping is None else np.ascontiguousarray(mapping, np.uint8)
    record, pieces = _native.lossless_encode(
        frame, prev, h, w, c, depth, colour, mode, shifts, block, m, None
    )
    head = bytes([h - 1, w - 1, (c - 1) | (depth - 1) << 2 | colour << 3]) + record
    if m is not None:  # the map is the first piece
        head += pieces.pop(0).tobytes()
    if mode:
        head += prev.tobytes()
    return head + b"".join(p.tobytes() for p in pieces)


def lossless_seeds(rng):
    def smooth(h, w, c, dtype, top):
        y, x = np.mgrid[0:h, 0:w]
        base = (x * 7 + y * 3)[..., None] * np.arange(1, c + 1) % top
        return (base + rng.integers(0, 4, (h, w, c))).clip(0, top - 1).astype(dtype)

    rgb = smooth(9, 20, 3, np.uint8, 256)
    rgba16 = smooth(12, 9, 4, np.uint16, 4096)
    grey16 = smooth(16, 16, 1, np.uint16, 65536)
    moved = np.roll(rgb, (1, -3), (0, 1))
    cmap = np.array([[0, 1, 255], [1, 0, 0]])  # blocks of 8: 2 x 3
    return {
        "intra-9x20x3": lossless_seed(rgb, None, 0, [], 0, None, True),
        "intra-16x16x1-u16": lossless_seed(grey16, None, 0, [], 0, None, False),
        "intra-1x1x1": lossless_seed(rgb[:1, :1, :1].copy(), None, 0, [], 0, None, False),
        "same-12x9x4-u16": lossless_seed(rgba16, rgba16[::-1].copy(), 1, [(2, -1)], 0, None, True),
        "change-map-9x20x3": lossless_seed(moved, rgb, 2, [(-1, 3), (0, 0)], 3, cmap, True),
        "smooth-12x9x4-u16": lossless_seed(
            rgba16, np.roll(rgba16, 1, 1), 4, [(0, 1), (1, 0)], 2, np.array([[0, 1, 255]] * 3), True
        ),
        "blend-1x20x2": lossless_seed(
            rgb[:1, :, :2].copy(), rgb[1:2, :, :2].copy(), 3, [(0, 0)], 0, None, False
        ),
    }


def v2_shape(h, w, c, depth, colour):
    return (w - 1).to_bytes(2, "little") + bytes([h - 1, (c - 1) | (depth - 1) << 2 | colour << 3])


def lossless_v2_seeds(rng):
    from vesk import Lossless, _native
    from vesk.codecs import _container

    seeds = {}
    for path in sorted((HERE.parent / "tests/fixtures/vesk_lossless").glob("v2-*.f2.chunk")):
        k = _container.read(path.read_bytes(), Lossless.magic, "vesk_lossless")
        c = k.flags & 7
        n = len(k.meta["sums"])
        for i, part in enumerate(k.parts(n + 1)[:n]):
            head = v2_shape(k.h, k.w, c, k.dtype.itemsize, c >= 3)
            seeds[f"{path.name.split('.')[0]}-{i}"] = head + part.tobytes()
    wide = rng.integers(0, 40, (3, 4100)).cumsum(axis=1).astype(np.uint16)
    for profile, p in _native.lossless_v2_profiles.items():
        stream = _native.lossless_v2_encode(wide, 3, 4100, 1, 2, False, p)
        seeds[f"two-tiles-3x4100x1-u16-{profile}"] = v2_shape(3, 4100, 1, 2, False) + stream
    small = rng.integers(0, 2**16, (5, 7, 3)).astype("<u2")
    stored = bytes([_native.lossless_v2_stored_frame]) + small.tobytes()
    seeds["stored-5x7x3-u16"] = v2_shape(5, 7, 3, 2, True) + stored
    return seeds


def main():
    rng = np.random.default_rng(20261216)
    streams = {
        "16x16x1-q5": (16, 16, 1, 5, False),
        "32x16x3-q0-bit10": (32, 16, 3, 0, True),
        "17x5x2-q15": (17, 5, 2, 15, False),
        "16x16x0": (16, 16, 0, 9, False),
        "0x0x3": (0, 0, 3, 7, False),
    }
    headers = {
        "flat": header_seed(header_bytes(640, 480, 3, 12), (17,), (1,)),
        "flat-metadata": header_seed(header_bytes(1, 1, 0, 7, b'{"a":1}'), (24,), (1,)),
        "reversed-2d": header_seed(header_bytes(2**32 - 1, 0, 255, 2**31), (3, 6), (-6, -1)),
        "columns-3d": header_seed(header_bytes(7, 9, 1, 0), (2, 3, 4), (1, 2, 6)),
    }
    for sub, seeds in (
        ("stream", {k: stream_seed(*v, rng) for k, v in streams.items()}),
        ("header", headers),
        ("lossless", lossless_seeds(rng)),
        ("lossless_v2", lossless_v2_seeds(rng)),
    ):
        d = HERE / "corpus" / sub
        d.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (d / name).write_bytes(data)


if __name__ == "__main__":
    main()
