"""Every per-CPU variant of the kernels gives the bits of the scalar loops."""

import pathlib
import subprocess

import pytest

import vesk_cpp as vk


def test_every_variant_matches_the_scalar_loops():
    exe = pathlib.Path(vk.__file__).with_name("vesk_variants")
    if not exe.exists():
        pytest.skip("the variant checker is built only beside an in-tree build")
    r = subprocess.run([exe], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "base: all kernels match" in r.stdout
