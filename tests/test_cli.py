"""The command line: every failure is one line, "vesk CMD: why", and exit status 2;
the codecs and their settings come from vesk.codecs.CODECS."""

import os
import re
import socket
import subprocess
import sys
import time

import numpy as np
import pytest
import zarr
from PIL import Image

import vesk
from vesk import _cli as cli
from vesk import codecs, pack, sources
from vesk.pack._plan import make_codec


@pytest.fixture(scope="module")
def place(tmp_path_factory):
    """A folder with pictures, stores of several dtypes and a plain file."""
    tmp = tmp_path_factory.mktemp("cli")
    (tmp / "pics").mkdir()
    for i in range(2):
        Image.new("RGB", (8, 6), (i, i, i)).save(tmp / "pics" / f"p{i}.png")
    for dtype in ("u1", "f4", "i2", "i4"):
        zarr.create_array(
            tmp / f"{dtype}.zarr", shape=(2, 4, 4, 3), chunks=(1, 4, 4, 3), dtype=dtype
        )
    (tmp / "notes.txt").write_text("mine\n")
    return tmp


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


FAILURES = [
    # arguments, a part of the one line on standard error
    (["pack", "pan", "x.zarr", "--workers", "-1"], "argument --workers: must be 1 or more, not -1"),
    (["pack", "pan", "x.zarr", "--workers", "0"], "argument --workers: must be 1 or more, not 0"),
    (["pack", "pan", "x.zarr", "--chunk-frames", "0"], "argument --chunk-frames: must be 1 or"),
    (["pack", "pan", "x.zarr", "--codec", "gif"], "argument --codec: invalid choice: 'gif'"),
    (["pack", "pan", "x.zarr", "--quality", "3"], "--quality is not a setting of the lossless"),
    (["pack", "pan", "x.zarr", "--codec", "lossy", "--quality", "99"], "quality must be an i"),
    (["pack", "pan", "x.zarr", "--codec", "delta", "--compressor", "gzip"], "compressor must be"),
    (["pack", "notes.txt", "x.zarr"], "notes.txt: not a folder of pictures, nor a file"),
    (["pack", "pan", "x.zarr", "--shard-frames", "12", "--chunk-frames", "8"], "a multiple of"),
    (["pack", "pan", "x.zarr", "--shard-frames", "8", "--zarr-format", "2"], "shards need Zarr"),
    (["pack", "pan", "x.zarr", "--task-timeout", "0"], "must be more than 0 seconds, not 0"),
    (["pack", "missing", "x.zarr"], "missing: not a folder of pictures"),
    (["pack", "pics", "notes.txt"], "notes.txt: exists and is not a folder"),
    (["pack", "pics", "notes.txt/x.zarr"], "notes.txt is not a folder"),
    (["unpack", "f4.zarr", "out"], "holds float32 frames; PNG takes uint8 or uint16 ones"),
    (["unpack", "i2.zarr", "out"], "holds int16 frames"),
    (["unpack", "i4.zarr", "out"], "holds int32 frames"),
    (["unpack", "u1.zarr", "notes.txt"], "notes.txt: exists and is not a folder"),
    (["unpack", "u1.zarr", "notes.txt/out"], "notes.txt is not a folder"),
    (["unpack", "missing.zarr", "out"], "missing.zarr: no such folder"),
    (["unpack", "u1.zarr", "u1.zarr/c"], "lies inside the store"),
    (["info", "notes.txt"], "notes.txt: not a folder"),
    (["info", "pics"], "pics: not a Zarr array that reads"),
    (["preview", "u1.zarr", "notes.txt"], "notes.txt: exists; --overwrite replaces it"),
    (["preview", "u1.zarr", "pics", "--overwrite"], "pics: exists and is not a file"),
    (["preview", "u1.zarr", "u1.zarr/x.png"], "lies inside the store"),
    (["preview", "f4.zarr", "x.png", "--every", "0"], "argument --every: must be 1 or more"),
    (["frob"], "argument command: invalid choice: 'frob'"),
]


@pytest.mark.parametrize("args,why", FAILURES, ids=[" ".join(a) for a, _ in FAILURES])
def test_failures_are_one_line(place, args, why):
    # In a child with a time limit: --workers -1 used to wait forever.
    before = sorted(os.listdir(place))
    r = subprocess.run(
        [sys.executable, "-m", "vesk", *args],
        cwd=place,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    command = args[0] if args[0] in ("pack", "unpack", "info", "preview") else None
    assert r.returncode == 2, r.stderr[-3000:]
    assert r.stderr.count("\n") == 1, r.stderr[-3000:]
    assert r.stderr.startswith(f"vesk {command}: " if command else "vesk: ")
    assert why in r.stderr
    assert sorted(os.listdir(place)) == before


def test_an_unreachable_scheduler_fails_in_one_line_in_bounded_time(tmp_path):
    env = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="3s")
    address = f"tcp://127.0.0.1:{free_port()}"  # nothing listens there
    t = time.monotonic()
    r = subprocess.run(
        [sys.executable, "-m", "vesk", "pack", "pan", "x.zarr", "--scheduler", address],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert r.returncode == 2 and r.stderr.count("\n") == 1, r.stderr[-3000:]
    assert r.stderr.startswith(f"vesk pack: no Dask scheduler answers at {address}")
    assert time.monotonic() - t < 60
    assert os.listdir(tmp_path) == []


class Wide(vesk.Delta):
    """A codec that is not vesk's own: Delta with one more setting."""

    codec_id = "vesk_wide"
    fields = ("level", "compressor", "window")

    def __init__(self, level=None, compressor="zstd", window=4):
        super().__init__(level, compressor)
        self.window = window


def test_codecs_and_their_settings_come_from_the_codec_list(monkeypatch):
    names = [c.codec_id.removeprefix("vesk_") for c in codecs.CODECS]
    monkeypatch.setattr(codecs, "CODECS", (*codecs.CODECS, Wide))
    p = cli.parser()
    a = p.parse_args(["pack", "pan", "x.zarr", "--codec", "wide", "--window", "9", "--level", "2"])
    codec = cli.codec_from(a)
    assert type(codec) is Wide and (codec.window, codec.level, codec.compressor) == (9, 2, "zstd")
    assert p.parse_args(["pack", "pan", "x.zarr"]).codec == "lossless"
    for name in names:
        assert type(
            cli.codec_from(p.parse_args(["pack", "pan", "x", "--codec", name]))
        ).codec_id == ("vesk_" + name)
    a = p.parse_args(["pack", "pan", "x.zarr", "--codec", "lossy", "--window", "3"])
    with pytest.raises(pack.PackError, match="--window is not a setting of the lossy codec"):
        cli.codec_from(a)
    # Settings the pack job makes itself are no options.
    with pytest.raises(SystemExit):
        p.parse_args(["pack", "pan", "x.zarr", "--channels-last", "1"])
    assert type(make_codec("lossy", quality=9)) is vesk.Lossy
    # Flags read as true or false, levels as numbers or names.
    a = p.parse_args(["pack", "pan", "x", "--codec", "lossless", "--long-window", "true"])
    assert cli.codec_from(a).long_window is True
    a = p.parse_args(["pack", "pan", "x", "--codec", "lossless", "--level", "max"])
    assert cli.codec_from(a).level == "max"


def test_a_pack_reports_the_store_as_given_and_its_time_from_the_commands_start(tmp_path):
    t = time.monotonic()
    r = subprocess.run(
        [sys.executable, "-m", "vesk", "pack", "pan", "f.zarr", "--frames", "3", "--size", "32x16"]
        + ["--workers", "1", "--quiet"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    took = time.monotonic() - t
    assert r.returncode == 0 and r.stderr == "", r.stderr[-3000:]
    assert "into f.zarr\n" in r.stdout and "vesk_lossless" in r.stdout
    # The interpreter's start and the imports count: the command's time, not the tasks'.
    reported = float(re.search(r"time +([\d.]+) s +from the command's start", r.stdout)[1])
    assert 0.6 * took <= reported <= took
    assert "in one process" in r.stdout and "phases     start-up" in r.stdout
    assert np.array_equal(
        zarr.open_array(tmp_path / "f.zarr")[...], sources.Pan(3, 32, 16).read(0, 3)
    )


def test_output_into_a_pipe_closed_early_ends_quietly(place):
    r, w = os.pipe()
    os.close(r)  # as `| head` once it has read what it wants
    try:
        p = subprocess.run(
            [sys.executable, "-m", "vesk", "info", "u1.zarr"],
            cwd=place,
            stdout=w,
            stderr=subprocess.PIPE,
            text=True,
            timeout=120,
            check=False,
        )
    finally:
        os.close(w)
    assert (p.returncode, p.stderr) == (141, "")


def test_the_quality_help_says_which_qualities_give_the_same_frames(capsys):
    with pytest.raises(SystemExit):
        cli.parser().parse_args(["pack", "--help"])
    help = " ".join(capsys.readouterr().out.split())
    assert "qualities 10 to 15 give the same frames" in help
    frames = sources.Pan(2, 64, 48).read(0, 2)
    same = [vesk.Lossy(q).decode(vesk.Lossy(q).encode(frames)) for q in (10, 15)]
    assert np.array_equal(*same)
