"""Every per-CPU variant of the kernels gives the bits of the scalar loops."""

import pathlib
import platform
import re
import subprocess

import pytest

import vesk_cpp as vk

KERNELS = [
    "haar_2d",
    "ihaar_2d",
    "ycocg_forward",
    "ycocg_inverse",
    "byte_sum",
    "block_xor",
    "frame_diff",
    "paeth_row",
    "row_cost",
    "copy_blocks",
    "round_codes",
    "quant_codes",
    "widen",
    "dequant",
    "to_u8",
    "interleave",
    "lossless_residual_row",
    "lossless_class_row",
    "lossless_cost_row",
    "lossless_decode_row",
    "lossless_from_planes",
]
LEVELS = ["base", "avx2", "avx512"] if platform.machine() in ("x86_64", "AMD64") else ["base"]
LINE = re.compile(r"^(\w+) (\w+): (.*)$")


@pytest.fixture(scope="module")
def checker():
    """The checker's exit status and its verdict per (level, kernel)."""
    exe = pathlib.Path(vk.__file__).with_name("vesk_variants")
    if not exe.exists():
        pytest.skip("the variant checker is built only beside an in-tree build")
    r = subprocess.run([exe], capture_output=True, text=True)
    verdicts = {}
    for line in r.stdout.splitlines():
        m = LINE.match(line)
        if m:
            verdicts[m[1], m[2]] = m[3]
    return r.returncode, verdicts, r.stdout + r.stderr


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("kernel", KERNELS)
def test_variant_matches_the_scalar_loop(checker, level, kernel):
    verdict = checker[1].get((level, kernel), "no line")
    if verdict.startswith("skipped"):
        pytest.skip(f"{level}: {verdict}")
    assert verdict == "ok", checker[2]


def test_checker_lists_exactly_the_table_and_fails_on_any_difference(checker):
    status, verdicts, out = checker
    assert set(verdicts) == {(level, k) for level in LEVELS for k in KERNELS}, out
    bad = [v for v in verdicts.values() if not (v == "ok" or v.startswith("skipped"))]
    assert status == (1 if bad else 0), out
