"""The user docs run as written: every example of the README and docs/, and
the format tables they give against the code."""

import ast
import doctest
import json
import os
import pathlib
import re
import select
import subprocess
import sys
from dataclasses import dataclass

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


# ---- every example of the README and docs/ runs -----------------------------------
#
# The fenced ```python blocks of a file run in the order of the file in one
# interpreter, one namespace, as a reader types them in, in a folder of
# their own that starts with `picture.png` and `pictures/` (which the
# examples name). Blocks of `>>>` examples run through doctest above. A
# ```sh block runs only when the line before its fence is `<!-- run -->`,
# with `python` being this interpreter. `<!-- not run: REASON -->` before a
# fence keeps a block from running (cluster and object-store recipes, which
# other tests run); the test reports it skipped, with its reason.

DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
MARK = re.compile(r"<!--\s*(run|not run:\s*(.*?))\s*-->")

# Blocks known not to run as written, by their first line: strict expected
# failures, so that the suite says when one of them starts running.
BROKEN: dict[tuple[str, str], str] = {}


@dataclass(frozen=True)
class Block:
    path: pathlib.Path
    line: int  # of the opening fence, from 1
    lang: str
    code: str
    not_run: str | None  # the reason, when marked not to run

    @property
    def name(self):
        return f"{self.path.relative_to(ROOT)}:{self.line}"

    @property
    def broken(self):
        return next(
            (
                why
                for (f, s), why in BROKEN.items()
                if f == self.path.name and self.code.startswith(s)
            ),
            None,
        )


def fenced_blocks(path):
    """The examples of a Markdown file: python blocks (not doctest ones), shell
    blocks marked to run, and any block marked not to run."""
    lines = path.read_text().splitlines()
    out, i = [], 0
    while i < len(lines):
        opening = re.fullmatch(r"```(\w*)\s*", lines[i])
        if not opening:
            i += 1
            continue
        end = next(j for j in range(i + 1, len(lines)) if lines[j].startswith("```"))
        code = "\n".join(lines[i + 1 : end]) + "\n"
        mark = MARK.fullmatch(lines[i - 1].strip()) if i else None
        lang = opening[1]
        example = (lang == "python" and not code.lstrip().startswith(">>>")) or (
            lang == "sh" and mark is not None
        )
        if example or (mark and mark[2] is not None):
            out.append(Block(path, i + 1, lang, code, mark[2] if mark else None))
        i = end + 1
    return out


BLOCKS = [b for path in DOCS for b in fenced_blocks(path)]


def test_fenced_blocks_reads_marks(tmp_path):
    page = tmp_path / "page.md"
    page.write_text(
        "```python\nprint(1)\n```\n"
        "```python\n>>> 1\n1\n```\n"
        "```sh\nmake everything\n```\n"
        "<!-- run -->\n```sh\necho hi\n```\n"
        "<!-- not run: needs a cluster -->\n```python\nconnect()\n```\n"
        "<!-- not run: a server -->\n```sh\nserve\n```\n"
        "```\nplain output\n```\n"
    )
    got = [(b.line, b.lang, b.code, b.not_run) for b in fenced_blocks(page)]
    assert got == [
        (1, "python", "print(1)\n", None),
        (12, "sh", "echo hi\n", None),
        (16, "python", "connect()\n", "needs a cluster"),
        (20, "sh", "serve\n", "a server"),
    ]


# Runs each script it is sent in one namespace; answers on its own pipe, as
# the examples' output goes to a log. Worker processes that import it as
# their main module find nothing to run.
DRIVER = """\
import json, os, sys, traceback
if __name__ == "__main__":
    answers = os.fdopen(int(sys.argv[1]), "w")
    ns = {"__name__": "__main__"}
    for line in sys.stdin:
        try:
            path = line.strip()
            exec(compile(open(path).read(), path, "exec"), ns)
            error = None
        except BaseException:
            error = traceback.format_exc()
        answers.write(json.dumps(error) + "\\n")
        answers.flush()
"""


def example_folder(folder):
    """What the examples find in their folder: a picture and a folder of frames."""
    y, x = np.mgrid[0:50, 0:70]
    img = np.stack([x * 3, y * 5, (x + y) * 2], axis=-1).astype(np.uint8)
    Image.fromarray(img).save(folder / "picture.png")
    (folder / "pictures").mkdir()
    for i in range(4):
        Image.fromarray(np.roll(img, i, axis=1)).save(folder / "pictures" / f"{i:03}.png")


class Examples:
    """The blocks of one file, each run once, in order, in one folder."""

    TIMEOUT = 600

    def __init__(self, base, blocks):
        self.work, self.scripts = base / "work", base / "scripts"
        self.work.mkdir()
        self.scripts.mkdir()
        # A script, not a link: a virtual environment's interpreter finds its
        # environment only when run by its own path.
        shim = self.scripts / "python"
        shim.write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
        shim.chmod(0o755)
        (self.scripts / "driver.py").write_text(DRIVER)
        example_folder(self.work)
        self.env = {**os.environ, "PATH": f"{self.scripts}{os.pathsep}{os.environ['PATH']}"}
        self.blocks = [b for b in blocks if b.not_run is None]
        self.errors = {}
        self.driver = None

    def error(self, block):
        """None when the block ran, else what went wrong; earlier blocks run first."""
        for b in self.blocks[: self.blocks.index(block) + 1]:
            if b.line not in self.errors:
                self.errors[b.line] = self.run(b)
        return self.errors[block.line]

    def run(self, b):
        script = self.scripts / f"line{b.line}.{'py' if b.lang == 'python' else 'sh'}"
        script.write_text(b.code if b.lang == "python" else "set -eu\n" + b.code)
        if b.lang == "sh":
            r = subprocess.run(
                ["sh", str(script)],
                cwd=self.work,
                env=self.env,
                check=False,
                capture_output=True,
                text=True,
                timeout=self.TIMEOUT,
            )
            return None if r.returncode == 0 else r.stdout + r.stderr
        if self.driver is None:
            self.start()
        self.driver.stdin.write(f"{script}\n")
        self.driver.stdin.flush()
        ready, _, _ = select.select([self.answers], [], [], self.TIMEOUT)
        if not ready:
            self.close()
            return f"no answer within {self.TIMEOUT} s"
        error = json.loads(self.answers.readline() or '"the interpreter died"')
        return None if error is None else error + (self.scripts / "log").read_text()[-4000:]

    def start(self):
        r, w = os.pipe()
        log = open(self.scripts / "log", "w")  # noqa: SIM115 (open as long as the driver)
        self.driver = subprocess.Popen(
            [sys.executable, str(self.scripts / "driver.py"), str(w)],
            cwd=self.work,
            env=self.env,
            stdin=subprocess.PIPE,
            stdout=log,
            stderr=log,
            text=True,
            pass_fds=[w],
        )
        os.close(w)
        log.close()
        self.answers = os.fdopen(r)

    def close(self):
        if self.driver is not None:
            self.driver.stdin.close()
            try:
                self.driver.wait(60)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
            self.answers.close()
            self.driver = None


@pytest.fixture(scope="session")
def examples(tmp_path_factory):
    made = {}

    def of(path):
        if path not in made:
            made[path] = Examples(
                tmp_path_factory.mktemp(path.stem), [b for b in BLOCKS if b.path == path]
            )
        return made[path]

    yield of
    for e in made.values():
        e.close()


@pytest.mark.parametrize(
    "block",
    [
        pytest.param(
            b, marks=pytest.mark.xfail(strict=True, raises=AssertionError, reason=b.broken)
        )
        if b.broken
        else b
        for b in BLOCKS
    ],
    ids=lambda b: b.name,
)
def test_doc_example_runs(block, examples):
    if block.not_run is not None:
        pytest.skip(f"not run: {block.not_run}")
    error = examples(block.path).error(block)
    assert error is None, f"{block.name} failed:\n{error}"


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


def test_the_pack_floors_match_the_imports():
    # CONTRIBUTING.md draws vesk.pack in floors; each module imports only
    # modules of the floors below its own.
    rows = markdown_table((ROOT / "CONTRIBUTING.md").read_text(), "| floor | modules |")
    floor = {m: int(f) for f, mods, _ in rows for m in re.findall(r"`(\w+)`", mods)}
    folder = ROOT / "python" / "vesk" / "pack"
    assert set(floor) == {p.stem for p in folder.glob("*.py")}
    for name, level in floor.items():
        tree = ast.parse((folder / f"{name}.py").read_text())
        used = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.module == "vesk.pack":
                used |= {a.name for a in node.names}
            elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("vesk.pack."):
                used.add(node.module.removeprefix("vesk.pack."))
        assert {m: floor[m] for m in used if floor[m] >= level} == {}, name
