"""The stub package: it matches the module, and mypy holds user code to it;
and the stubs of the package's extension, vesk._native, match it.

The stubs are taken from beside the module when they are installed there
(an installed wheel), else from python/ of the checkout.
"""

import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import vesk_cpp as vk

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULE_DIR = pathlib.Path(vk.__file__).parent
STUBS_DIR = MODULE_DIR if (MODULE_DIR / "vesk_cpp-stubs").is_dir() else ROOT / "python"

pytest.importorskip("mypy")
# Type checking learns nothing from the sanitizer build, and mypy's compiled
# code would run under the preloaded sanitizer runtime.
pytestmark = pytest.mark.skipif(
    os.environ.get("VESK_SANITIZED") == "1", reason="type checks run against the plain build"
)

GOOD = """
    from typing import assert_type

    import numpy as np
    from numpy.typing import NDArray

    import vesk_cpp as vk

    F32 = NDArray[np.float32]

    rgb = np.arange(48, dtype=np.int32).reshape(4, 4, 3)
    vk.ycocg_forward(rgb)
    vk.ycocg_inverse(rgb.astype(np.float32))
    bands = vk.haar_level(np.ones((1, 3, 4, 4)))  # any numeric array-like
    assert_type(bands, tuple[F32, F32, F32, F32])
    ll, hl, lh, hh = bands
    assert_type(vk.ihaar_level(ll, hl, lh, hh), F32)
    assert_type(vk.calculate_checksum([1, 2]), int)
    t = np.zeros(3, np.uint8)
    vk.block_xor(t, [1, 2, 3])
    d = np.zeros(3, np.float32)
    vk.calculate_frame_diff(t, [4, 5, 6], d)
    r = np.zeros((2, 5), np.int16)
    assert_type(vk.select_best_filters(r, r, r, r), NDArray[np.uint8])
    assert_type(vk.parse_header(np.zeros(17, np.uint8)), tuple[int, int, int, int])
    meta = {"bit10": True}
    stream = vk.c_encode_lossy(np.zeros((1, 16, 16), np.float32), 1, np.int64(5), "", meta)
    assert_type(stream, bytes)
    assert_type(vk.c_decode_lossy(stream, 16, 16, True, meta), NDArray[np.uint8])
    out = np.zeros((2, 5), np.int16)
    vk.paeth_filter(r, r, r, r, out)
    grid = np.zeros((2, 16, 2, 16), np.float32)
    tile = np.zeros((1, 16, 1, 16), np.float32)
    vk.tile_copy(grid, tile, 1, 1, 1, 2, 2)
    vk.untile_copy(tile.tolist(), grid, 0, 0, 1, 2, 2)
"""

# (statement, mypy error code, part of its message), each on a line of its
# own after a prelude that defines the names used.
BAD_PRELUDE = """
    import types

    import numpy as np

    import vesk_cpp as vk

    t32 = np.zeros(3, np.int32)
    t8 = np.zeros(3, np.uint8)
    f64 = np.zeros((2, 16, 2, 16))
"""
BAD = {
    "target of another dtype": ("vk.block_xor(t32, t8)", "arg-type", '"block_xor"'),
    "float64 grid as target": (
        "vk.untile_copy(f64, f64, 0, 0, 1, 2, 2)",
        "arg-type",
        '"untile_copy"',
    ),
    "missing argument": ("vk.block_xor(t8)", "call-arg", "Too few arguments"),
    "keyword argument": (
        'vk.c_load_file(path="f")',
        "call-arg",
        'Unexpected keyword argument "path"',
    ),
    "float for an integer": (
        'vk.c_encode_lossy(f64[0], 3, 5.0, "", {})',
        "arg-type",
        '"SupportsIndex"',
    ),
    "bytearray for bytes": ('vk.c_save_file("f", bytearray(b"x"))', "arg-type", '"bytearray"'),
    "mapping other than a dict": (
        "vk.c_decode_lossy(b'', 1, 1, 1, types.MappingProxyType({}))",
        "arg-type",
        '"MappingProxyType',
    ),
    "three of the four bands": (
        "ll, hl, lh = vk.haar_level(f64)",
        "misc",
        "Too many values to unpack",
    ),
}


def env_with_stubs():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(dict.fromkeys([str(MODULE_DIR), str(STUBS_DIR)]))
    return env


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """Runs mypy once over the good script and the bad one; its errors by (file, line)."""
    tmp = tmp_path_factory.mktemp("typing")
    (tmp / "good.py").write_text(textwrap.dedent(GOOD))
    prelude = textwrap.dedent(BAD_PRELUDE)
    first = prelude.count("\n") + 1
    (tmp / "bad.py").write_text(prelude + "".join(stmt + "\n" for stmt, _, _ in BAD.values()))
    r = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--cache-dir",
            os.devnull,
            "good.py",
            "bad.py",
        ],
        cwd=tmp,
        env=env_with_stubs(),
        capture_output=True,
        text=True,
        check=False,
    )
    errors = {}
    for m in re.finditer(r"^(\w+)\.py:(\d+): error: (.*)  \[([\w-]+)\]$", r.stdout, re.MULTILINE):
        errors.setdefault((m[1], int(m[2])), []).append((m[4], m[3]))
    lines = {name: first + i for i, name in enumerate(BAD)}
    return tmp, r.stdout + r.stderr, errors, lines


def test_stubtest_finds_the_stubs_match_the_module(tmp_path):
    r = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "vesk_cpp"],
        cwd=tmp_path,
        env=env_with_stubs(),
        capture_output=True,
        text=True,
        check=False,
    )
    assert r.returncode == 0, r.stdout + r.stderr


def test_stubtest_finds_the_package_extension_stubs_match(tmp_path):
    import vesk

    # The package's folder with its stubs (python/ of the checkout, or
    # where it is installed) comes first; the extension is found at run
    # time beside it.
    package_dir = pathlib.Path(vesk.__file__).parent.parent
    env = env_with_stubs()
    env["PYTHONPATH"] = os.pathsep.join([str(package_dir), env["PYTHONPATH"]])
    r = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "vesk._native"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        check=False,
    )
    assert r.returncode == 0, r.stdout + r.stderr


def test_a_correct_script_passes_mypy_and_runs(mypy_errors):
    tmp, out, errors, _ = mypy_errors
    assert not [e for e in errors if e[0] == "good"], out
    # The stubs accept nothing that the module refuses on these calls.
    subprocess.run([sys.executable, "good.py"], cwd=tmp, check=True, env=env_with_stubs())


@pytest.mark.parametrize("case", BAD)
def test_mypy_flags_each_mistake(mypy_errors, case):
    _, out, errors, lines = mypy_errors
    _, code, text = BAD[case]
    found = errors.get(("bad", lines[case]), [])
    assert any(c == code and text in msg for c, msg in found), (found, out)


def test_mypy_flags_nothing_else(mypy_errors):
    _, out, errors, lines = mypy_errors
    assert set(errors) == {("bad", n) for n in lines.values()}, out
