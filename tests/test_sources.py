"""The sources seam: a source that only the list of sources knows is opened,
offered and packed by the command line, which tests no types."""

import os
from dataclasses import dataclass
from typing import ClassVar

import numpy as np
import pytest
import zarr

from test_pack import one_line, small_store, tree
from vesk import _cli as cli
from vesk import sources
from vesk.sources import Option
from vesk.sources._source import positive_int


@dataclass(frozen=True)
class Ramp:
    """Four 2 x 3 grey frames, each sample its frame's index times `step`, from
    a folder named as "ramp:FOLDER" (which the pack must keep clear of)."""

    root: str
    step: int

    name: ClassVar[str] = "ramp"
    usage: ClassVar[str] = "'ramp:FOLDER': a test's ramp"
    options: ClassVar[tuple[Option, ...]] = (Option("step", positive_int, "1", "the step"),)

    @classmethod
    def claims(cls, spec):
        return spec.startswith("ramp:")

    @classmethod
    def open(cls, spec, **options):
        return cls(os.path.realpath(spec.removeprefix("ramp:")), options["step"])

    @property
    def shape(self):
        return (4, 2, 3, 1)

    @property
    def dtype(self):
        return np.dtype(np.uint8)

    def read(self, i0, i1):
        return np.arange(i0, i1, dtype=np.uint8)[:, None, None, None].repeat(6).reshape(-1, 2, 3, 1)

    def describe(self):
        return f"a ramp of step {self.step}"

    def protects(self):
        return {self.root: "the ramp's folder"}

    def pinned(self):
        return self  # its frames are made, not read


@pytest.fixture
def with_ramp(monkeypatch):
    monkeypatch.setattr(sources, "SOURCES", (Ramp, *sources.SOURCES))


@pytest.mark.skipif(
    os.environ.get("VESK_SANITIZED") == "1",
    reason="worker processes under the sanitizer runtime: the codec tests cover the module",
)
def test_a_listed_source_packs_from_the_command_line(with_ramp, tmp_path, capsys):
    out = tmp_path / "ramp.zarr"
    args = ["pack", f"ramp:{tmp_path}", out, "--step", "3", "--codec", "delta"]
    assert cli.main([*map(str, args), "--workers", "1", "--quiet"]) == 0
    z = zarr.open_array(out)
    assert np.array_equal(z[...], Ramp(str(tmp_path), 3).read(0, 4))
    assert z.attrs["vesk"]["source"] == "a ramp of step 3"
    assert f"into {out}" in capsys.readouterr().out


REFUSED = [
    # arguments after "pack", a part of the one line
    (["ramp:r", "r", "--overwrite"], "r: is the ramp's folder; it is never replaced"),
    (["ramp:r", "x.zarr", "--size", "8x8"], "--size is not an option of the ramp source (its"),
    (["pan", "x.zarr", "--step", "2"], "--step is not an option of the pan source (its options:"),
    (["ramp:r", "x.zarr", "--step", "0"], "argument --step: must be 1 or more, not 0"),
]


@pytest.mark.parametrize("args,why", REFUSED, ids=[" ".join(a) for a, _ in REFUSED])
def test_a_listed_source_is_refused_as_the_others_are(
    with_ramp, tmp_path, monkeypatch, capsys, args, why
):
    small_store(tmp_path / "r")  # a store the ramp reads from: never replaced
    before = tree(tmp_path)
    monkeypatch.chdir(tmp_path)
    try:
        status = cli.main(["pack", *args, "--workers", "1", "--quiet"])
    except SystemExit as e:  # a usage error, from argparse
        status = e.code
    assert status == 2
    assert why in one_line(capsys.readouterr().err, "pack")
    assert tree(tmp_path) == before


def test_open_source_takes_options_as_text_or_values():
    assert sources.open_source("pan", frames="3", size="32x16") == sources.Pan(3, 32, 16)
    assert sources.open_source("pan", frames=3) == sources.Pan(3)
    with pytest.raises(ValueError, match="the pan source takes no option 'step'"):
        sources.open_source("pan", step=2)
    with pytest.raises(ValueError, match="must be 1 or more"):
        sources.open_source("pan", frames="0")
