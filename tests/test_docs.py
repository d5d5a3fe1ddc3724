"""The user docs run as written: every example of docs/reference.md, and the
README's quick start on a real picture file."""

import doctest
import pathlib
import re
import subprocess
import sys

import numpy as np
from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_reference_examples():
    r = doctest.testfile(
        str(ROOT / "docs" / "reference.md"),
        module_relative=False,
        optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE,
        raise_on_error=False,
        verbose=False,
    )
    assert r.attempted > 0
    assert r.failed == 0, "docs/reference.md: failed examples are printed above"


def quick_start():
    """The first python block after the README's "Quick start" heading."""
    text = (ROOT / "README.md").read_text()
    section = text[text.index("## Quick start") :]
    return re.search(r"```python\n(.*?)```", section, re.DOTALL).group(1)


def test_readme_quick_start_runs_as_written(tmp_path):
    # A picture whose size is not a multiple of 16, smooth enough to compress.
    y, x = np.mgrid[0:50, 0:70]
    img = np.stack([x * 3, y * 5, (x + y) * 2], axis=-1).astype(np.uint8)
    Image.fromarray(img).save(tmp_path / "picture.png")
    r = subprocess.run(
        [sys.executable, "-c", quick_start()],
        cwd=tmp_path,
        check=False,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert r.returncode == 0, r.stderr
    out = np.asarray(Image.open(tmp_path / "decoded.png"))
    assert out.shape == img.shape and out.dtype == np.uint8
    assert np.abs(out.astype(int) - img).mean() < 3
