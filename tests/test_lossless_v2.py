"""Lossless coding, version 2, in the kernel library: its C++ round trips
(tests/lossless_v2_test.cpp) over random frames and damaged streams, and
over frames of the benchmark's corpus when tools/corpus.sh has fetched it.
"""

import pathlib
import subprocess
import sys

import pytest

import vesk_cpp as vk

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def exe():
    exe = pathlib.Path(vk.__file__).with_name("vesk_lossless_v2_test")
    if not exe.exists():
        pytest.skip("the round-trip test is built only beside an in-tree build")
    return exe


def run(exe, *args):
    r = subprocess.run([exe, *map(str, args)], capture_output=True, text=True, timeout=600)
    return r.returncode, r.stdout + r.stderr


def test_random_frames_and_damaged_streams(exe):
    status, out = run(exe)
    assert status == 0 and out.rstrip().endswith(", 0 failed"), out[-4000:]


def test_corpus_frames(exe, tmp_path):
    sys.path.insert(0, str(ROOT / "bench"))
    import corpus
    import corpus_bench

    entries = corpus.entries()
    if not all(e.file().exists() for e in entries):
        pytest.skip("the corpus is not fetched (bash tools/corpus.sh)")
    # The first item of each kind, two frames of the stacks.
    firsts = {}
    for e in entries:
        firsts.setdefault(e.kind, e)
    items = [corpus.read(e, frames=2) for e in firsts.values()]
    files = corpus_bench.dump(items, tmp_path)
    status, out = run(exe, *files)
    assert status == 0 and out.rstrip().endswith(", 0 failed"), out[-4000:]
