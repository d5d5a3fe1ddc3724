"""The user docs run as written: every example of docs/reference.md, and the
README's quick start on a real picture file."""

import doctest
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest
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


# ---- the chunk format's tables against the code ---------------------------------


def size_of(text, c):
    """An offset or size of a format table ("35 + c", "32c", "16") for c planes."""
    expr = re.sub(r"(\d)\s*(c|chans)\b", r"\1 * \2", text.replace("`", ""))
    return eval(expr, {}, {"c": c, "chans": c})  # the tables' own arithmetic


def markdown_table(text, after):
    """The (offset, size, field) rows of the first table after `after`."""
    lines = text[text.index(after) :].splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("|"))
    rows = []
    for line in lines[start + 2 :]:  # below the heading and its rule
        if not line.startswith("|"):
            break
        rows.append(tuple(v.strip() for v in line.strip("|").split("|")))
    return rows


def comment_table(path, after):
    """The (offset, size, field) rows of the table in a C++ comment after `after`."""
    lines = path.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if after in line)
    rows = []
    for line in lines[start + 1 :]:
        cells = re.split(r"\s{2,}", line[2:].strip())
        if not line.startswith("//") or (rows and cells == [""]):
            break
        if re.fullmatch(r"\d+(\+\w+)?", cells[0]) and len(cells) >= 3:
            rows.append(tuple(cells[:3]))
    return rows


def test_the_chunk_header_tables_match_the_container():
    from vesk.codecs import _container

    header = [(offset, size) for _, offset, size, _ in _container.HEADER]
    assert [o for o, _ in header] == [sum(s for _, s in header[:i]) for i in range(len(header))]
    # The user docs: the header's fields, then the JSON block and its CRC.
    docs = markdown_table((ROOT / "docs" / "scale-out.md").read_text(), "## The chunk format")
    assert [(int(o), int(s)) for o, s, _ in docs[: len(header)]] == header
    names = [re.match(r"`?(\w+)", f)[1] for _, _, f in docs[: len(header)]]
    assert names == [name for name, *_ in _container.HEADER]
    assert docs[len(header)][0] == str(_container.HEADER_SIZE)
    assert docs[len(header) + 1][1] == str(_container.CRC_SIZE)
    # The reader of the module's parse_header: where it finds w, h, the
    # flags byte and m_len.
    cpp = comment_table(ROOT / "src" / "kernels" / "header.hpp", "offset  width  field")
    assert [(int(o), int(s)) for o, s, _ in cpp] == header
    at = {name: (o, s) for name, o, s, _ in _container.HEADER}
    assert {f: (int(o), int(s)) for o, s, f in cpp if f in at} == {
        f: at[f] for f in ("w", "h", "m_len")
    }
    chunk = _container.write(b"VSKX", 640, 480, 3, {}, [b"part"])
    m_len = len(chunk) - _container.HEADER_SIZE - _container.CRC_SIZE - 4
    assert vk_parse_header(chunk) == (640, 480, 3 | _container.CHECKED, m_len)


def vk_parse_header(chunk):
    import vesk_cpp

    return vesk_cpp.parse_header(np.frombuffer(chunk[:17], np.uint8))


@pytest.mark.parametrize("c", [1, 2, 3, 4])
def test_the_lossless_record_tables_match_the_records(c):
    # The records the kernels write (tests/codec_cases.py reads them as the
    # kernels' tests check) against the user docs and the kernels' header.
    from codec_cases import record_dtype

    rec = record_dtype(c)
    want = [(rec.fields[n][1], rec.fields[n][0].itemsize) for n in rec.names]
    docs = markdown_table((ROOT / "docs" / "scale-out.md").read_text(), "The frame table holds")
    assert [(size_of(o, c), size_of(s, c)) for o, s, _ in docs] == want
    hpp = comment_table(ROOT / "src" / "kernels" / "lossless.hpp", "offset    size      field")
    assert [(size_of(o, c), size_of(s, c)) for o, s, _ in hpp] == want
