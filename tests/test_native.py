"""Native builds beside the module: the aarch64 cross build, whose variant
checker runs under qemu, and the fuzz harnesses run once over their seeds;
and the same seeds through the module's own functions.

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

import vesk_cpp as vk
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
    for name in ("stream", "header", "lossless"):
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
    describes (fuzz/lossless_fuzzer.cpp reads the same bytes)."""
    h, w = data[0] + 1, data[1] + 1
    chans, depth, colour = (data[2] & 3) + 1, (data[2] >> 2 & 1) + 1, bool(data[2] >> 3 & 1)
    mode, nshift, block = data[3] & 7, data[3] >> 3 & 7, data[4]
    at = 5
    shifts = []
    for _ in range(nshift):
        shifts.append(((data[at] ^ 0x80) - 0x80, (data[at + 1] ^ 0x80) - 0x80))
        at += 2
    tshift = list(data[at : at + chans])
    at += chans
    counts = [int.from_bytes(data[at + 2 * i : at + 2 * i + 2], "little") for i in range(8 * chans)]
    at += 16 * chans
    mapping = None
    if block:
        n = -(-h >> block) * -(-w >> block)
        mapping = np.frombuffer(data[at : at + n], np.uint8)
        at += n
    dtype = np.uint8 if depth == 1 else np.uint16
    prev = None
    if mode:
        prev = np.frombuffer(data[at : at + h * w * chans * depth], dtype).reshape(h, w, chans)
        at += prev.nbytes
    streams = []
    for i, n in enumerate(counts):
        bits = 8 * depth + (colour and i // 8 in (1, 2))
        size = n * (2 if bits >= 16 else 1) + ((n + 7) // 8 if bits & 1 else 0)
        streams.append(data[at : at + size])
        at += size
    assert at == len(data)
    frame = dict(h=h, w=w, chans=chans, depth=depth, colour=colour, mode=mode, shifts=shifts)
    return frame, block, mapping, tshift, counts, streams, prev, dtype


@pytest.mark.parametrize("seed", seeds("lossless"), ids=lambda p: p.name)
def test_lossless_seeds_are_frames_the_module_decodes(seed):
    # A seed decodes through the package's extension, and coding the frame
    # it gives again in the same way gives the seed's streams back.
    from vesk import _native

    frame, block, mapping, tshift, counts, streams, prev, dtype = lossless_input(seed.read_bytes())
    out = np.empty((frame["h"], frame["w"], frame["chans"]), dtype)
    _native.lossless_decode(streams, counts, prev, *frame.values(), block, mapping, tshift, out=out)
    again = _native.lossless_encode(out, prev, *frame.values(), block, mapping, tshift)
    assert (again[0], again[1], again[2].tobytes()) == (tshift, counts, b"".join(streams))
