"""Native builds beside the module: the aarch64 cross build, whose variant
checker runs under qemu, and the fuzz harnesses run once over their seeds;
the same seeds through the module's and the package's own functions; and
vesk._native's integer arguments at the limits of their types.

The builds go into build/ (incrementally) through the scripts that CI and
developers use, tools/cross.sh and tools/fuzz.sh.
"""

import lzma
import os
import pathlib
import re
import shutil
import subprocess

import numpy as np
import pytest
from hypothesis import settings

import vesk_cpp as vk
from codec_cases import piece_sizes, record_dtype, run_bounded
from test_variants import KERNELS, LINE

ROOT = pathlib.Path(__file__).resolve().parents[1]
SEEDS = ROOT / "fuzz" / "corpus"

# The builds run once, in the plain run: they do not use the module, and
# the sanitized run preloads its runtime into every child process.
builds = pytest.mark.skipif(
    os.environ.get("VESK_SANITIZED") == "1", reason="the native builds are checked by the plain run"
)


def run(*args):
    return subprocess.run(["sh", *args], cwd=ROOT, capture_output=True, text=True, check=False)


def need(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        pytest.skip(f"{', '.join(missing)} not installed (see tools/sid-packages.txt)")


@pytest.fixture(scope="module")
def cross():
    need("aarch64-linux-gnu-g++", "aarch64-linux-gnu-nm", "qemu-aarch64", "readelf")
    return run("tools/cross.sh")


@builds
def test_aarch64_variants_match_the_scalar_loops_under_qemu(cross):
    assert cross.returncode == 0, cross.stdout + cross.stderr[-4000:]
    verdicts = {}
    for line in cross.stdout.splitlines():
        if m := LINE.match(line):
            verdicts[m[1], m[2]] = m[3]
    assert verdicts == {("base", k): "ok" for k in KERNELS}, cross.stdout


@builds
def test_aarch64_module_is_arm64_and_exports_what_the_host_module_does(cross):
    assert cross.returncode == 0, cross.stderr[-4000:]
    (so,) = (ROOT / "build" / "aarch64").glob("vesk_cpp.cpython-314-aarch64-linux-gnu.so")
    head = subprocess.run(["readelf", "-h", so], capture_output=True, text=True, check=True).stdout
    assert re.search(r"Machine:\s+AArch64", head) and re.search(r"Type:\s+DYN", head)

    def exports(nm, path):
        out = subprocess.run(
            [nm, "-D", "--defined-only", path], capture_output=True, text=True, check=True
        ).stdout
        return {line.split()[-1] for line in out.splitlines() if line.strip()}

    assert exports("aarch64-linux-gnu-nm", so) == exports("nm", vk.__file__)
    # The package's extension, beside it.
    (native,) = (ROOT / "build" / "aarch64" / "vesk").glob(
        "_native.cpython-314-aarch64-linux-gnu.so"
    )
    head = subprocess.run(["readelf", "-h", native], capture_output=True, text=True, check=True)
    assert re.search(r"Machine:\s+AArch64", head.stdout)


@builds
def test_fuzz_harnesses_run_their_seeds_cleanly():
    need("clang++")
    r = run("tools/fuzz.sh", "--seeds")
    assert r.returncode == 0, r.stderr[-4000:]
    for name in ("stream", "header", "lossless", "lossless_v2"):
        for seed in (SEEDS / name).iterdir():
            assert f"Executed fuzz/corpus/{name}/{seed.name} " in r.stderr


def seeds(name):
    return sorted((SEEDS / name).iterdir())


@pytest.mark.parametrize("seed", seeds("stream"), ids=lambda p: p.name)
def test_stream_seeds_are_streams_the_module_decodes(seed):
    # Seeds that the decoder accepts reach the decoder core, past the
    # parser's and the size check's refusals.
    data = seed.read_bytes()
    w, h = int.from_bytes(data[0:2], "little"), int.from_bytes(data[2:4], "little")
    chans, bit10 = data[4], data[5] & 1
    stream, off = bytearray(data[6:7]), 7
    for _ in range(3):
        n = int.from_bytes(data[off : off + 4], "little")
        packed = lzma.compress(data[off + 4 : off + 4 + n])
        stream += len(packed).to_bytes(4, "little") + packed
        off += 4 + n
    assert off == len(data)
    img = vk.c_decode_lossy(bytes(stream), w, h, chans, {"bit10": 1} if bit10 else {})
    assert img.shape == (h, w, chans)


@pytest.mark.parametrize("seed", seeds("header"), ids=lambda p: p.name)
def test_header_seeds_are_arrays_the_module_reads(seed):
    # The array that a seed describes lies in its bytes and holds a header,
    # which the module reads through the strides as from a C-order copy.
    data = seed.read_bytes()
    ndim = (data[0] & 3) + 1
    shape = tuple(data[1 + 2 * k] & 31 for k in range(ndim))
    strides = tuple((data[2 + 2 * k] ^ 0x80) - 0x80 for k in range(ndim))
    raw = np.frombuffer(data[1 + 2 * ndim :], np.uint8)
    lo = sum(s * (n - 1) for s, n in zip(strides, shape, strict=True) if s < 0)
    hi = 1 + sum(s * (n - 1) for s, n in zip(strides, shape, strict=True) if s > 0)
    assert np.prod(shape) >= 17 and hi - lo <= raw.size
    view = np.lib.stride_tricks.as_strided(raw[-lo:], shape, strides, writeable=False)
    assert vk.parse_header(view) == vk.parse_header(np.ascontiguousarray(view).ravel())


def lossless_input(data):
    """The arguments of vesk._native.lossless_decode that a lossless seed
    describes (fuzz/lossless_fuzzer.cpp reads the same bytes), and the
    frame's mode, map and threshold shifts."""
    h, w = data[0] + 1, data[1] + 1
    c, depth, colour = (data[2] & 3) + 1, (data[2] >> 2 & 1) + 1, bool(data[2] >> 3 & 1)
    rec = record_dtype(c)
    record = np.frombuffer(data[3 : 3 + rec.itemsize], rec)[0]
    at = 3 + rec.itemsize
    sizes = piece_sizes(record, h, w, depth, colour)
    mapping = None
    if record["block"]:
        mapping = np.frombuffer(data[at : at + sizes[0]], np.uint8)
        at += sizes.pop(0)
    dtype = np.uint8 if depth == 1 else np.uint16
    prev = None
    if record["mode"]:
        prev = np.frombuffer(data[at : at + h * w * c * depth], dtype).reshape(h, w, c)
        at += prev.nbytes
    streams = []
    for size in sizes:
        streams.append(data[at : at + size])
        at += size
    assert at == len(data)
    pieces = ([mapping] if mapping is not None else []) + streams
    shape = (h, w, c, depth, colour)
    return record, pieces, prev, shape, dtype


@pytest.mark.parametrize("seed", seeds("lossless"), ids=lambda p: p.name)
def test_lossless_seeds_are_frames_the_module_decodes(seed):
    # A seed decodes through the package's extension, and coding the frame
    # it gives again in the same way gives the seed's record and pieces back.
    from vesk import _native

    record, pieces, prev, shape, dtype = lossless_input(seed.read_bytes())
    out = np.empty(shape[:3], dtype)
    _native.lossless_decode(record.tobytes(), 0, pieces, prev, *shape, out=out)
    ns = int(record["shifts"])
    shifts = list(zip(record["dy"][:ns].tolist(), record["dx"][:ns].tolist(), strict=True))
    mapping = pieces[0] if record["block"] else None
    args = (record["mode"], shifts, record["block"], mapping, record["tshift"].tolist())
    again, coded = _native.lossless_encode(out, prev, *shape, *args)
    assert again == record.tobytes()
    assert [p.tobytes() for p in coded] == [bytes(p) for p in pieces]


def test_every_integer_argument_of_the_package_extension_is_checked():
    # Each function of vesk._native called with valid small arguments, some
    # of its integers replaced by values at the edges of 32- and 64-bit
    # types: each call returns or raises ValueError, never another
    # exception, a crash or an allocation of what the values would size. In
    # a child with a bounded address space.
    run_bounded(
        """
        from hypothesis import given, settings, strategies as st
        from vesk import _native as N
        from codec_cases import record_dtype

        edges = sorted({s * (v + d) for v in (0, 1, 2**31, 2**32, 2**62, 2**63 - 1)
                        for d in (-1, 0, 1) for s in (1, -1)})
        u8 = lambda n: np.zeros(n, np.uint8)
        frame = np.zeros((4, 4, 1), np.uint8)
        record = np.zeros(1, record_dtype(1))
        record["counts"][0, 0, 0] = 16
        table, pieces = record.tobytes(), [u8(16)] + [b""] * 7
        # name: (the call on a dict of integers, those integers' valid values)
        calls = {
            "lossy_layer_bytes": (lambda a: N.lossy_layer_bytes(a["h"], a["w"], a["c"]),
                                  dict(h=16, w=16, c=1)),
            "lossy_encode_layers": (lambda a: N.lossy_encode_layers(
                np.zeros((1, 16, 16), np.float32), a["q"]), dict(q=5)),
            "lossy_stream": (lambda a: N.lossy_stream(a["q"], b"", b"", b""), dict(q=5)),
            "lossy_decode": (lambda a: N.lossy_decode(
                u8(32), u8(96), u8(384), a["h"], a["w"], a["c"], a["q"], u8(256)),
                dict(h=16, w=16, c=1, q=5)),
            "lossless_encode": (lambda a: N.lossless_encode(
                frame, frame, a["h"], a["w"], a["c"], a["d"], False, a["m"], [(a["dy"], a["dx"])],
                a["b"], None, [a["t"]]), dict(h=4, w=4, c=1, d=1, m=1, dy=0, dx=1, b=0, t=0)),
            "lossless_block_costs": (lambda a: N.lossless_block_costs(
                frame, frame, a["h"], a["w"], a["c"], a["d"], False,
                [(a["m"], [(a["dy"], a["dx"])])], a["l"], a["r"]),
                dict(h=4, w=4, c=1, d=1, m=2, dy=1, dx=0, l=2, r=1)),
            "lossless_plan": (lambda a: N.lossless_plan(
                table, a["n"], a["h"], a["w"], a["c"], a["d"], False, [a["u"]]),
                dict(n=1, h=4, w=4, c=1, d=1, u=16)),
            "lossless_decode": (lambda a: N.lossless_decode(
                table, a["i"], pieces, None, a["h"], a["w"], a["c"], a["d"], False, u8(16)),
                dict(i=0, h=4, w=4, c=1, d=1)),
            "png_unfilter": (lambda a: N.png_unfilter(u8(10), a["n"], a["r"], a["b"]),
                             dict(n=2, r=4, b=1)),
        }
        for call, valid in calls.values():
            call(valid)  # the valid calls go through

        @settings(max_examples=int(sys.argv[1]), derandomize=True, deadline=None,
                  database=None)
        @given(st.sampled_from(sorted(calls)), st.data())
        def at_the_edges(name, data):
            call, valid = calls[name]
            keys = data.draw(st.lists(st.sampled_from(sorted(valid)), min_size=1, unique=True))
            args = valid | {k: data.draw(st.sampled_from(edges), label=k) for k in keys}
            try:
                call(args)
            except ValueError:
                pass

        at_the_edges()
        """,
        10 * settings.default.max_examples,
        timeout=600,
    )


@pytest.mark.parametrize("seed", seeds("lossless_v2"), ids=lambda p: p.name)
def test_lossless_v2_seeds_are_frames_the_module_decodes(seed):
    # The 4-byte shape that fuzz/lossless_v2_fuzzer.cpp reads, then a stream
    # that decodes through the package's extension and that one of the
    # encoder's profiles writes again from the frame it gives.
    from vesk import _native

    data = seed.read_bytes()
    w, h = int.from_bytes(data[:2], "little") + 1, data[2] + 1
    c, depth, colour = (data[3] & 3) + 1, (data[3] >> 2 & 1) + 1, bool(data[3] >> 3 & 1)
    out = np.empty((h, w, c), np.uint8 if depth == 1 else np.uint16)
    _native.lossless_v2_decode(data[4:], h, w, c, depth, colour, out)
    again = {
        _native.lossless_v2_encode(out, h, w, c, depth, colour, p)
        for p in _native.lossless_v2_profiles.values()
    }
    assert data[4:] in again or data[4] == _native.lossless_v2_stored_frame
