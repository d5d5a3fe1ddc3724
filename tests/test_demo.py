"""The demo on awkward pictures: deep samples, alpha, files that are no
pictures, unknown presets, pictures outside the checkout."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEMO = ROOT / "examples" / "lossy_roundtrip.py"


def run(*cmd, timeout=300):
    return subprocess.run(
        [str(c) for c in cmd], capture_output=True, text=True, check=False, timeout=timeout
    )


def run_demo(*args):
    return run(sys.executable, DEMO, *args)


def ramp(h=48, w=64):
    y, x = np.mgrid[0:h, 0:w]
    return x, y


def grey16(path):
    x, y = ramp()
    Image.fromarray((x * 1000 + y * 20).astype(np.uint16)).save(path)  # 0..63940
    return (x * 1000 + y * 20) / 257


def rgba(path):
    x, y = ramp()
    rgb = np.stack([x * 4, y * 5, x + y], axis=-1)
    Image.fromarray(np.dstack([rgb, np.full(x.shape, 99)]).astype(np.uint8)).save(path)
    return rgb


def rgb_webp(path):
    x, y = ramp()
    rgb = np.stack([x * 4, y * 5, x + y], axis=-1)
    Image.fromarray(rgb.astype(np.uint8)).save(path, lossless=True)
    return rgb


@pytest.mark.parametrize(
    "make, name, note",
    [
        (grey16, "grey16.png", "16-bit samples scaled to 8 bits"),
        (rgba, "rgba.png", "alpha channel dropped (the demo encodes grey or RGB)"),
        (rgb_webp, "picture.webp", None),
    ],
)
def test_pictures_round_trip_with_a_note_on_what_was_changed(tmp_path, make, name, note):
    expect = make(tmp_path / name)
    out = tmp_path / "out"
    r = run_demo(tmp_path / name, "--out", out)
    assert r.returncode == 0, r.stderr
    notes = [line for line in r.stdout.splitlines() if line.startswith("note")]
    assert notes == ([f"note         {note}"] if note else [])
    assert "PSNR" in r.stdout and "\r" not in r.stdout + r.stderr
    decoded = np.asarray(Image.open(out / "decoded.png"))
    assert decoded.shape == expect.shape
    # Scaled, not clipped: the decoded picture follows the original's values.
    assert np.abs(decoded.astype(float) - expect).mean() < 3


def test_text_file_named_png_gets_one_line_naming_it(tmp_path):
    bad = tmp_path / "notes.png"
    bad.write_text("not a picture\n")
    r = run_demo(bad, "--out", tmp_path / "out")
    assert r.returncode == 1
    assert r.stderr == f"lossy_roundtrip: {bad}: not a picture Pillow can read\n"
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "preset, settings",
    [
        ("extreme", "settings     quality 5, preset extreme (lzma 9)"),
        ("Fast", None),
        ("", None),
    ],
)
def test_only_the_two_presets_are_accepted(tmp_path, preset, settings):
    rgb_webp(tmp_path / "p.webp")
    r = run_demo(tmp_path / "p.webp", "--preset", preset, "--out", tmp_path / "out")
    if settings:
        assert r.returncode == 0, r.stderr
        assert settings in r.stdout.splitlines()
    else:
        assert r.returncode == 2
        assert "argument --preset: invalid choice" in r.stderr
        assert "(choose from 'normal', 'extreme')" in r.stderr


def test_large_picture_reports_steps_and_gets_a_downscaled_sheet(tmp_path):
    x, y = ramp(2000, 2000)  # 4 million pixels: large
    Image.fromarray(((x + y) // 16).astype(np.uint8)).save(tmp_path / "large.png")
    r = run_demo(tmp_path / "large.png", "--out", tmp_path / "out")
    assert r.returncode == 0, r.stderr
    steps = [line.split(":")[0].strip() for line in r.stderr.splitlines()[1:]]
    assert steps == [
        "encoding",
        "decoding",
        "comparing",
        "writing the decoded picture",
        "writing the comparison sheet",
    ]
    assert "(shown at 64% of full size)" in r.stdout
    assert Image.open(tmp_path / "out" / "side_by_side.png").size == (3 * 1280 + 16, 1280 + 24)
    assert Image.open(tmp_path / "out" / "decoded.png").size == (2000, 2000)


@pytest.mark.skipif(
    os.environ.get("VESK_SANITIZED") == "1", reason="tools/demo.sh builds and runs the plain module"
)
def test_demo_command_takes_a_picture_outside_the_checkout(tmp_path):
    rgb_webp(tmp_path / "outside.webp")  # tmp_path is outside the checkout
    demo_sh = ROOT / "tools" / "demo.sh"
    r = run("sh", demo_sh, tmp_path / "outside.webp", "--out", tmp_path / "out", timeout=600)
    assert r.returncode == 0, r.stderr
    assert "picture      outside.webp: 64 x 48, 3 channels" in r.stdout
    bad = tmp_path / "bad.webp"
    bad.write_bytes(b"RIFF\0\0\0\0WEBP")
    r = run("sh", demo_sh, bad, timeout=600)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1].startswith(f"lossy_roundtrip: {bad}: ")


def test_ycocg_colour_mode(tmp_path):
    """RGB coded as YCoCg planes decodes close to the original; a grey
    picture is coded as it is, with a note."""
    expect = rgb_webp(tmp_path / "p.webp")
    r = run_demo(
        tmp_path / "p.webp", "--colour", "ycocg", "--quality", "9", "--out", tmp_path / "o"
    )
    assert r.returncode == 0, r.stderr
    assert "settings     quality 9, preset normal (lzma 2), YCoCg planes" in r.stdout
    decoded = np.asarray(Image.open(tmp_path / "o" / "decoded.png")).astype(float)
    assert np.abs(decoded - expect).mean() < 3
    grey16(tmp_path / "g.png")
    r = run_demo(tmp_path / "g.png", "--colour", "ycocg", "--out", tmp_path / "o")
    assert r.returncode == 0, r.stderr
    assert "note         a grey picture has no colour to transform: coded as it is" in r.stdout


def test_lossless_sizes_set_vesk_against_png_and_webp(tmp_path):
    rgb_webp(tmp_path / "p.webp")
    r = run_demo(tmp_path / "p.webp", "--lossless")
    assert r.returncode == 0, r.stderr
    rows = [line.split()[0] for line in r.stdout.splitlines()[1:]]
    assert rows == ["vesk.Lossless", "PNG", "PNG", "WebP", "WebP", "WebP"]
    assert "ratio" in r.stdout
