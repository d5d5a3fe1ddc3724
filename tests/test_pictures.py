"""Picture files at their own depth, and folders that try to break the pack job's reader."""

import os
import pathlib
import re
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest
import tifffile
from PIL import Image

from vesk import sources
from vesk.sources import _pictures as pictures

RNG = np.random.default_rng(16)
ADAM7 = pictures.ADAM7


def deep(h, w, c, dtype=np.uint16):
    info = np.iinfo(dtype)
    return RNG.integers(info.min, info.max, (h, w, c), dtype=dtype, endpoint=True)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))


def filtered(img, bpp):
    """The rows of an (h, w, c) uint16 picture as PNG stores them, each row with
    another of the five filters, so that a reader must undo all of them."""
    raw = img.astype(">u2").view(np.uint8).reshape(img.shape[0], -1).astype(np.int32)
    out = []
    for y, row in enumerate(raw):
        up = raw[y - 1] if y else np.zeros_like(row)
        a = np.concatenate([np.zeros(bpp, np.int32), row[:-bpp]])
        c = np.concatenate([np.zeros(bpp, np.int32), up[:-bpp]])
        t = y % 5
        pred = [0 * row, a, up, (a + up) // 2, paeth(a, up, c)][t]
        out.append(bytes([t]) + ((row - pred) % 256).astype(np.uint8).tobytes())
    return b"".join(out)


def png16(img, interlace=False, trns=None, idat=None, parts=1):
    """A 16-bit PNG of an (h, w, c) uint16 picture, written here rather than by
    the code under test; `idat` replaces its compressed data."""
    h, w, c = img.shape
    colour = {1: 0, 2: 4, 3: 2, 4: 6}[c]
    passes = ADAM7 if interlace else ((0, 0, 1, 1),)
    data = b"".join(
        filtered(img[y0::dy, x0::dx], 2 * c)
        for x0, y0, dx, dy in passes
        if img[y0::dy, x0::dx].size
    )
    z = zlib.compress(data) if idat is None else idat
    step = -(-len(z) // parts)
    chunks = [(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, colour, 0, 0, int(interlace)))]
    if trns is not None:
        chunks.append((b"tRNS", np.asarray(trns, ">u2").tobytes()))
    chunks += [(b"IDAT", z[i : i + step]) for i in range(0, len(z), step)] + [(b"IEND", b"")]
    return pictures.PNG_SIGNATURE + b"".join(pictures.png_chunk(t, d) for t, d in chunks)


@pytest.mark.parametrize("interlace", [False, True], ids=["plain", "interlaced"])
@pytest.mark.parametrize("c", [1, 2, 3, 4])
def test_16_bit_png_reads_exactly(tmp_path, c, interlace):
    img = deep(13, 11, c)
    path = tmp_path / "x.png"
    path.write_bytes(png16(img, interlace, parts=3))
    assert pictures.probe(str(path)) == pictures.Info(11, 13, c, np.dtype(np.uint16))
    back = pictures.read(str(path))
    assert back.dtype == np.uint16 and np.array_equal(back, img)
    # The file is a PNG for another reader too: Pillow keeps grey at 16 bits and
    # cuts colour to the high byte of each sample (grey and alpha becoming RGBA).
    with Image.open(path) as im:
        theirs = np.asarray(im).reshape(13, 11, -1)
    theirs = theirs[..., [0, 3]] if c == 2 else theirs
    assert np.array_equal(theirs, img if c == 1 else img >> 8)


def test_16_bit_png_transparent_colour_becomes_alpha(tmp_path):
    img = deep(4, 5, 3)
    img[1, 2] = img[3, 4] = (7, 8, 9)
    path = tmp_path / "x.png"
    path.write_bytes(png16(img, trns=(7, 8, 9)))
    assert pictures.probe(str(path)).channels == 4
    back = pictures.read(str(path))
    assert np.array_equal(back[..., :3], img)
    assert sorted(zip(*np.nonzero(back[..., 3] == 0), strict=True)) == [(1, 2), (3, 4)]
    assert (back[..., 3] != 0).sum() == 18 and back[..., 3].max() == 65535


@pytest.mark.parametrize("c", [1, 2, 3, 4])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_written_png_reads_back_exactly(tmp_path, dtype, c):
    img = deep(7, 9, c, dtype)
    path = str(tmp_path / "x.png")
    pictures.write_png(path, img)
    back = pictures.read(path)
    assert back.dtype == dtype and np.array_equal(back, img)
    with Image.open(path) as im:  # and for Pillow
        theirs = np.asarray(im).reshape(7, 9, -1)
    theirs = theirs[..., [0, 3]] if c == 2 and theirs.shape[-1] == 4 else theirs
    assert np.array_equal(theirs, img if dtype == np.uint8 or c == 1 else img >> 8)


@pytest.mark.parametrize(
    "dtype,byteorder,planar",
    [
        (np.uint8, "<", False),
        (np.uint16, ">", False),
        (np.uint16, "<", True),
        (np.int32, ">", False),
        (np.float32, "<", False),
    ],
)
def test_tiff_reads_at_its_own_depth(tmp_path, dtype, byteorder, planar):
    img = (
        RNG.standard_normal((6, 5, 3)).astype(np.float32)
        if dtype == np.float32
        else deep(6, 5, 3, dtype)
    )
    path = str(tmp_path / "x.tif")
    if planar:
        tifffile.imwrite(
            path,
            img.transpose(2, 0, 1),
            byteorder=byteorder,
            photometric="rgb",
            planarconfig="separate",
        )
    else:
        tifffile.imwrite(path, img, byteorder=byteorder, photometric="rgb")
    assert pictures.probe(path) == pictures.Info(5, 6, 3, np.dtype(dtype))
    back = pictures.read(path)
    assert back.dtype == np.dtype(dtype) and back.dtype.isnative
    assert np.array_equal(back, img)


def test_folder_frames_take_the_richest_channels(tmp_path):
    grey = RNG.integers(0, 255, (4, 6), dtype=np.uint8)
    rgba = RNG.integers(0, 255, (4, 6, 4), dtype=np.uint8)
    Image.fromarray(grey).save(tmp_path / "a.png")
    Image.fromarray(rgba).save(tmp_path / "b.png")
    Image.fromarray(rgba[..., :3]).save(tmp_path / "c.png")
    folder = sources.open_source(str(tmp_path))
    assert folder.shape == (3, 4, 6, 4) and folder.dtype == np.uint8
    f = folder.read(0, 3)
    assert np.array_equal(f[0], np.dstack([grey, grey, grey, np.full_like(grey, 255)]))
    assert np.array_equal(f[1], rgba)
    assert np.array_equal(f[2, ..., :3], rgba[..., :3]) and (f[2, ..., 3] == 255).all()


def test_a_folder_of_mixed_depths_is_refused(tmp_path):
    Image.fromarray(np.zeros((4, 6), np.uint8)).save(tmp_path / "a.png")
    (tmp_path / "b.png").write_bytes(png16(deep(4, 6, 1)))
    with pytest.raises(ValueError, match="b.png: uint16 samples, while .*a.png has uint8"):
        sources.open_source(str(tmp_path))


# --- hostile folders and files ---------------------------------------------------------------


def zeros_deflated(n):
    """A zlib stream of n zero bytes, made without holding them."""
    z, block, out = zlib.compressobj(9), bytes(1 << 24), []
    for _ in range(n // len(block)):
        out.append(z.compress(block))
    return b"".join([*out, z.compress(bytes(n % len(block))), z.flush()])


@pytest.fixture(scope="module")
def bomb(tmp_path_factory):
    """A 16 x 16 16-bit RGB PNG whose data inflates to 2 GiB."""
    path = tmp_path_factory.mktemp("bomb") / "bomb.png"
    path.write_bytes(png16(deep(16, 16, 3), idat=zeros_deflated(2 << 30)))
    return path


def make_entry(folder: pathlib.Path, case: str, bomb: pathlib.Path) -> pathlib.Path:
    """Puts the hostile entry `case` into a folder that also holds a good picture."""
    good = png16(deep(16, 16, 3))
    if "16-bit" in case:
        (folder / "a.png").write_bytes(good)
    else:
        Image.fromarray(np.zeros((16, 16, 3), np.uint8)).save(folder / "a.png")
    x = folder / "x.png"
    match case:
        case "fifo":
            os.mkfifo(x)
        case "folder":
            x.mkdir()
        case "symlink loop":
            x.symlink_to(x)
        case "dangling symlink":
            x.symlink_to(folder / "gone.png")
        case "text":
            x.write_text("not a picture\n")
        case "truncated 8-bit":
            Image.fromarray(RNG.integers(0, 255, (16, 16, 3), dtype=np.uint8)).save(x)
            x.write_bytes(x.read_bytes()[:-40])
        case "truncated 16-bit":
            x.write_bytes(good[: len(good) // 2])
        case "damaged 16-bit":
            x.write_bytes(good[:60] + bytes([good[60] ^ 1]) + good[61:])
        case "too many pixels":
            Image.new("L", (1, 1)).save(x)
            b = bytearray(x.read_bytes())  # IHDR: 200000 x 200000
            b[16:24] = struct.pack(">II", 200000, 200000)
            b[29:33] = zlib.crc32(b[12:29]).to_bytes(4, "big")
            x.write_bytes(b)
        case "16-bit bomb":
            x.symlink_to(bomb)
        case "tiff bomb":
            tifffile.imwrite(x.with_suffix(".tif"), np.zeros((16, 16), np.uint16))
            x = x.with_suffix(".tif")
            b = bytearray(x.read_bytes())
            with tifffile.TiffFile(x) as tif:  # 65535 x 65535 pixels
                for name in ("ImageWidth", "ImageLength"):
                    tag = tif.pages.first.tags[name]
                    fmt = "<H" if tag.dtype == 3 else "<I"
                    struct.pack_into(fmt, b, tag.valueoffset, 65535)
            x.write_bytes(b)
    return x


HOSTILE = {
    "fifo": "x.png: a FIFO",
    "folder": "x.png: a folder",
    "symlink loop": "x.png: cannot be opened",
    "dangling symlink": "x.png: cannot be opened",
    "text": "x.png: not a PNG, JPEG or TIFF picture",
    "truncated 8-bit": "x.png: does not read",
    "truncated 16-bit": "x.png: truncated PNG",
    "damaged 16-bit": "x.png: damaged PNG",
    "too many pixels": "x.png: 200000 x 200000 pixels, more than",
    "16-bit bomb": r"x.png: damaged PNG \(its data runs past",
    "tiff bomb": "x.tif: .* pixels, more than",
}

# The sanitizer's shadow memory needs the whole address space: its run keeps
# the time limit only.
SANITIZED = os.environ.get("VESK_SANITIZED") == "1"

READ_BOTH = """
import os, resource, sys
if os.environ.get("VESK_SANITIZED") != "1":
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
from vesk import sources
try:
    folder = sources.open_source(sys.argv[1])
    folder.read(0, folder.shape[0])
except ValueError as e:
    print(type(e).__name__, e)
else:
    print("read", folder.shape)
"""


def read_in_child(folder: pathlib.Path) -> subprocess.CompletedProcess[str]:
    """READ_BOTH on `folder` in a child interpreter, with a time limit."""
    return subprocess.run(
        [sys.executable, "-c", READ_BOTH, str(folder)],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )


@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_entries_are_refused_in_one_line_naming_them(tmp_path, bomb, case):
    # In a child with a time limit (a FIFO used to hang the reader) and an
    # address-space limit of 1 GiB (the bomb inflates to 2 GiB).
    make_entry(tmp_path, case, bomb)
    r = read_in_child(tmp_path)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.startswith("PictureError"), r.stdout
    assert len(r.stdout.splitlines()) == 1
    assert re.search(HOSTILE[case], r.stdout), r.stdout


def test_an_8_bit_bomb_reads_in_bounded_memory(tmp_path, bomb):
    # Pillow's decoder fills the 16 x 16 picture and drops the rest of the data;
    # either way nothing near its 2 GiB is held.
    ihdr = struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0)
    data = bomb.read_bytes()
    n = struct.unpack(">I", data[33:37])[0]
    (tmp_path / "x.png").write_bytes(
        pictures.PNG_SIGNATURE
        + pictures.png_chunk(b"IHDR", ihdr)
        + pictures.png_chunk(b"IDAT", data[41 : 41 + n])
        + pictures.png_chunk(b"IEND", b"")
    )
    r = read_in_child(tmp_path)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.startswith(("read (1, 16, 16, 3)", "PictureError")), r.stdout


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_an_unreadable_picture_is_named(tmp_path):
    x = tmp_path / "x.png"
    Image.new("L", (4, 4)).save(x)
    x.chmod(0)
    with pytest.raises(pictures.PictureError, match="x.png: cannot be opened"):
        sources.open_source(str(tmp_path))


@pytest.mark.skipif(SANITIZED, reason="no address-space limit under the sanitizer")
def test_the_address_space_limit_would_catch_an_unbounded_inflate(bomb):
    # The guard of the bomb case above: inflating its data whole does fail
    # under the child's limit.
    code = (
        "import resource, struct, sys, zlib\n"
        "resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
        "b = open(sys.argv[1], 'rb').read()\n"
        "n = struct.unpack('>I', b[33:37])[0]\n"
        "try:\n"
        "    zlib.decompress(b[41:41 + n])\n"
        "except MemoryError:\n"
        "    print('MemoryError')\n"
    )
    r = subprocess.run(
        [sys.executable, "-c", code, str(bomb)],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert r.stdout.strip() == "MemoryError", (r.stdout, r.stderr[-500:])
