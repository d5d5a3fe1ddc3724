"""Picture files for the pack job: PNG, JPEG and TIFF read at their own depth,
and PNG written at 8 or 16 bits.

A picture reads as an (h, w, c) array, c being 1 (grey), 2 (grey and
alpha), 3 (RGB) or 4 (RGBA):

- 16-bit PNG (grey or colour, with or without alpha, interlaced or not) as
  uint16, exactly, by the reader here: Pillow reduces 16-bit colour PNG to
  8 bits. Its zlib stream is inflated to the size the header declares and
  no further, its chunks' CRCs are checked.
- PNG of 8 bits or fewer and JPEG through Pillow, as uint8 (palettes
  expanded, transparency as alpha).
- TIFF of any sample type through tifffile, as stored (uint8, uint16,
  int32, float32, ...; 1-bit pictures as uint8 0 and 255), in native byte
  order.

Only regular files are read: each file is opened without blocking (a FIFO
or a device named x.png never waits for a peer) and checked with fstat
before a byte of it is read. Anything that does not read - not a regular
file, not a picture, truncated, damaged, larger than Pillow's
``Image.MAX_IMAGE_PIXELS`` - raises ``PictureError``, one line naming the
file. Memory stays bounded by the picture's declared size.
"""

from __future__ import annotations

import contextlib
import os
import stat
import struct
import warnings
import zlib
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import IO, Any, Final

import numpy as np
import numpy.typing as npt

from vesk.sources._source import SourceError

PNG_SIGNATURE: Final = b"\x89PNG\r\n\x1a\n"
TIFF_MAGICS: Final = (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+")
JPEG_MAGIC: Final = b"\xff\xd8\xff"
MAX_PNG_CHUNK: Final = 2**31 - 1
# PNG colour types of 16-bit pictures and their channel counts.
PNG_CHANNELS: Final = {0: 1, 2: 3, 4: 2, 6: 4}
# Adam7: the first column and row of each pass, and its steps across and down.
ADAM7: Final = (
    (0, 0, 8, 8),
    (4, 0, 8, 8),
    (0, 4, 4, 8),
    (2, 0, 4, 4),
    (0, 2, 2, 4),
    (1, 0, 2, 2),
    (0, 1, 1, 2),
)

Picture = npt.NDArray[Any]
U16: Final = np.dtype(np.uint16)


class PictureError(SourceError):
    """A file that does not read as a picture; the message names it."""


@dataclass(frozen=True)
class Info:
    """What a picture holds, from its header alone: its size as shown (turned
    by its orientation), and the EXIF orientation it is stored with."""

    width: int
    height: int
    channels: int
    dtype: np.dtype[Any]
    orientation: int = 1


# --- orientation ---------------------------------------------------------------------------

# How a viewer turns a picture stored with each EXIF (and TIFF) orientation: whether
# it swaps rows and columns, then whether it reverses the rows and the columns.
# 1 as stored, 2 mirrored left to right, 3 turned half round, 4 mirrored top to
# bottom, 5 mirrored across the main diagonal, 6 turned a quarter clockwise, 7
# mirrored across the other diagonal, 8 turned a quarter counter-clockwise.
ORIENTATIONS: Final = {
    1: (False, False, False),
    2: (False, False, True),
    3: (False, True, True),
    4: (False, True, False),
    5: (True, False, False),
    6: (True, False, True),
    7: (True, True, True),
    8: (True, True, False),
}


def orientation_of(value: Any) -> int:
    """An orientation tag's value as 1 to 8; anything else means none (1), as to viewers."""
    if isinstance(value, int) and not isinstance(value, bool) and int(value) in ORIENTATIONS:
        return int(value)
    return 1


def orient(a: Picture, orientation: int) -> Picture:
    """The (h, w, ...) picture `a`, stored with `orientation`, as viewers show it."""
    swap, rows, cols = ORIENTATIONS[orientation]
    if swap:
        a = a.swapaxes(0, 1)
    if rows:
        a = a[::-1]
    if cols:
        a = a[:, ::-1]
    return np.ascontiguousarray(a) if orientation != 1 else a


def shown(info: Info) -> Info:
    """`info` of a picture as stored, with the size it is shown at."""
    if not ORIENTATIONS[info.orientation][0]:
        return info
    return Info(info.height, info.width, info.channels, info.dtype, info.orientation)


def exif_orientation(data: bytes) -> int:
    """The orientation an EXIF block (with or without its "Exif" prefix) gives."""
    from PIL import Image

    e = Image.Exif()
    try:
        e.load(data)
        return orientation_of(e.get(0x0112))
    except Exception:  # an EXIF block viewers cannot read either: they show the picture as stored
        return 1


# --- opening ------------------------------------------------------------------------------


def kind(mode: int) -> str:
    for test, name in (
        (stat.S_ISDIR, "a folder"),
        (stat.S_ISFIFO, "a FIFO"),
        (stat.S_ISSOCK, "a socket"),
        (stat.S_ISCHR, "a character device"),
        (stat.S_ISBLK, "a block device"),
    ):
        if test(mode):
            return name
    return "not a regular file"


def open_regular(path: str) -> IO[bytes]:
    """The file at `path` opened for reading, if it is a regular file.

    The open does not block (O_NONBLOCK: a FIFO with no writer opens at
    once) and the kind of file is taken from the open descriptor, so what
    is read is what was checked.
    """
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        raise PictureError(f"{path}: cannot be opened ({e.strerror})") from None
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise PictureError(f"{path}: {kind(mode)}, not a regular file")
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def head(path: str, n: int) -> bytes:
    """The first `n` bytes of the regular file at `path`, or b"" for anything else
    (no such file, a folder, a FIFO...): how sources tell their files by content."""
    try:
        with open_regular(path) as f:
            return f.read(n)
    except PictureError, OSError:
        return b""


def max_pixels() -> int | None:
    from PIL import Image

    limit = Image.MAX_IMAGE_PIXELS
    return None if limit is None else int(limit)


def check_pixels(path: str, width: int, height: int) -> None:
    limit = max_pixels()
    if width < 1 or height < 1:
        raise PictureError(f"{path}: a picture of {width} x {height} pixels")
    if limit is not None and width * height > limit:
        raise PictureError(
            f"{path}: {width} x {height} pixels, more than the {limit} that pictures may "
            f"have (PIL.Image.MAX_IMAGE_PIXELS)"
        )


def short(e: BaseException) -> str:
    s = " ".join(str(e).split()) or type(e).__name__
    return s if len(s) <= 200 else s[:200] + "..."


@contextlib.contextmanager
def reading(path: str, what: str) -> Iterator[None]:
    """Whatever a library raises while the block reads `path` (a `what`) as one
    SourceError naming it; SourceErrors pass as they are. The libraries' warnings
    are not shown: the sources check what they read themselves."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            yield
    except SourceError:
        raise
    except MemoryError:
        raise SourceError(f"{path}: too large to read into memory") from None
    except Exception as e:  # the libraries raise many kinds
        raise SourceError(f"{path}: does not read as {what} ({short(e)})") from None


# --- PNG ------------------------------------------------------------------------------


@dataclass(frozen=True)
class PngHeader:
    width: int
    height: int
    depth: int
    colour: int
    interlaced: bool
    key: bytes | None  # tRNS of a 16-bit picture: the one colour that is transparent
    frames: int = 0  # the acTL's frame count: 0 for a still picture
    orientation: int = 1  # its eXIf's


def png_chunks(f: IO[bytes], path: str) -> Iterator[tuple[bytes, bytes]]:
    """Each chunk's type and data after the signature, its CRC checked, up to IEND."""
    while True:
        head = f.read(8)
        if len(head) < 8:
            raise PictureError(f"{path}: truncated PNG (no IEND chunk)")
        length, ctype = struct.unpack(">I4s", head)
        if length > MAX_PNG_CHUNK:
            raise PictureError(f"{path}: damaged PNG (a chunk of {length} bytes)")
        data = f.read(length)
        crc = f.read(4)
        if len(data) < length or len(crc) < 4:
            raise PictureError(f"{path}: truncated PNG (its {ctype!r} chunk ends early)")
        if zlib.crc32(ctype + data) != int.from_bytes(crc, "big"):
            raise PictureError(f"{path}: damaged PNG (its {ctype!r} chunk fails its CRC)")
        yield ctype, data
        if ctype == b"IEND":
            return


# The chunks whose data the header's scan reads, each with the most bytes it may hold.
SCANNED: Final = {b"tRNS": 6, b"acTL": 8, b"eXIf": 1 << 24}


def png_header(f: IO[bytes], path: str) -> PngHeader:
    """What a PNG whose signature has been read holds, from its chunks: the IHDR,
    the tRNS of a 16-bit picture, an acTL's frame count and an eXIf's orientation.
    Reads the header of every chunk up to IEND but the data of these only."""
    chunks = png_chunks(f, path)
    ctype, data = next(chunks)
    if ctype != b"IHDR" or len(data) != 13:
        raise PictureError(f"{path}: damaged PNG (it does not start with its IHDR chunk)")
    w, h, depth, colour, method, filt, interlace = struct.unpack(">IIBBBBB", data)
    if method or filt or interlace > 1:
        raise PictureError(f"{path}: damaged PNG (an unknown compression, filter or interlace)")
    if depth == 16 and colour not in PNG_CHANNELS:
        raise PictureError(f"{path}: damaged PNG (16-bit samples of colour type {colour})")
    key, frames, orientation, image = None, 0, 1, False
    while True:
        head = f.read(8)
        if len(head) < 8:
            raise PictureError(f"{path}: truncated PNG (no IEND chunk)")
        length, ctype = struct.unpack(">I4s", head)
        if ctype == b"IEND":
            break
        wanted = ctype in SCANNED and (ctype != b"tRNS" or (depth == 16 and colour in (0, 2)))
        if not wanted:
            f.seek(length + 4, os.SEEK_CUR)
            image |= ctype == b"IDAT"
            continue
        if length > SCANNED[ctype]:
            raise PictureError(f"{path}: damaged PNG (a {ctype.decode()} chunk of {length} bytes)")
        data = f.read(length)
        f.seek(4, os.SEEK_CUR)
        if ctype == b"tRNS":
            key = data
        elif ctype == b"acTL" and not image and len(data) == 8:
            frames = max(1, struct.unpack(">I", data[:4])[0])  # after IDAT it counts for nothing
        elif ctype == b"eXIf":
            orientation = exif_orientation(data)
    return PngHeader(w, h, depth, colour, bool(interlace), key, frames, orientation)


def png_passes(hd: PngHeader) -> list[tuple[int, int, int, int, int, int]]:
    """Each (interlace) pass present: x0, y0, dx, dy, its width and height."""
    passes = ADAM7 if hd.interlaced else ((0, 0, 1, 1),)
    out = []
    for x0, y0, dx, dy in passes:
        pw, ph = (hd.width - x0 + dx - 1) // dx, (hd.height - y0 + dy - 1) // dy
        if pw > 0 and ph > 0:
            out.append((x0, y0, dx, dy, pw, ph))
    return out


def read_png16(f: IO[bytes], path: str) -> Picture:
    """A 16-bit PNG whose signature has been read, as uint16 (h, w, c)."""
    from vesk import _native

    chunks = png_chunks(f, path)
    ctype, data = next(chunks)
    w, h, _, colour, _, _, interlace = struct.unpack(">IIBBBBB", data)
    hd = PngHeader(w, h, 16, colour, bool(interlace), None)
    c = PNG_CHANNELS[colour]
    passes = png_passes(hd)
    size = sum(ph * (1 + pw * c * 2) for *_, pw, ph in passes)
    # The stream is inflated as its chunks come, never past the declared size.
    z, raw, key, done = zlib.decompressobj(), bytearray(), None, False
    for ctype, data in chunks:
        if ctype == b"tRNS" and colour in (0, 2):
            key = data
        elif ctype == b"IDAT":
            if done:
                raise PictureError(f"{path}: damaged PNG (its IDAT chunks are not consecutive)")
            try:
                raw += z.decompress(z.unconsumed_tail + data, size - len(raw) + 1)
            except zlib.error as e:
                raise PictureError(f"{path}: damaged PNG ({short(e)})") from None
            if len(raw) > size:
                raise PictureError(
                    f"{path}: damaged PNG (its data runs past the {size} bytes of a "
                    f"{w} x {h} picture)"
                )
        elif len(raw):
            done = True
    if not z.eof or len(raw) != size:
        raise PictureError(
            f"{path}: truncated PNG (its data holds {len(raw)} of {size} bytes)"
            if not z.eof
            else f"{path}: damaged PNG (its data holds {len(raw)} bytes, not {size})"
        )
    buf = np.frombuffer(raw, np.uint8)
    out = np.empty((h, w, c), np.uint16)
    at = 0
    for x0, y0, dx, dy, pw, ph in passes:
        rb = pw * c * 2
        part = buf[at : at + ph * (1 + rb)]
        at += ph * (1 + rb)
        try:
            _native.png_unfilter(part, ph, rb, 2 * c)
        except ValueError as e:
            raise PictureError(f"{path}: damaged PNG ({short(e)})") from None
        rows = part.reshape(ph, 1 + rb)[:, 1:]
        out[y0::dy, x0::dx] = rows.view(">u2").reshape(ph, pw, c)
    if key is not None:
        if len(key) != 2 * c:
            raise PictureError(f"{path}: damaged PNG (a tRNS chunk of {len(key)} bytes)")
        k = np.frombuffer(key, ">u2")
        alpha = np.where((out == k).all(axis=-1), 0, 0xFFFF).astype(np.uint16)
        out = np.concatenate([out, alpha[..., None]], axis=-1)
    return out


def png_chunk(ctype: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + ctype + data + zlib.crc32(ctype + data).to_bytes(4, "big")


def deflate(data: Any, fast: bool) -> bytes:
    """`data` compressed by zlib: at level 6, or `fast`: level 1 with run-length
    matches only, about four times as fast, for a little more."""
    if not fast:
        return zlib.compress(data, 6)
    z = zlib.compressobj(1, zlib.DEFLATED, 15, 9, zlib.Z_RLE)
    return z.compress(data) + z.flush()


def encode_png16(frame: Picture, fast: bool = False) -> bytes:
    """A 16-bit PNG of an (h, w, c) uint16 frame, c 1 to 4; each row filtered by
    the row above it (filter type 2); `fast` as in ``deflate``."""
    h, w, c = frame.shape
    rows = np.ascontiguousarray(frame, ">u2").view(np.uint8).reshape(h, w * c * 2)
    filtered = np.empty((h, 1 + w * c * 2), np.uint8)
    filtered[:, 0] = 2
    filtered[0, 1:] = rows[0]
    np.subtract(rows[1:], rows[:-1], out=filtered[1:, 1:])  # modulo 256
    colour = {1: 0, 2: 4, 3: 2, 4: 6}[c]
    return b"".join(
        [
            PNG_SIGNATURE,
            png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, colour, 0, 0, 0)),
            png_chunk(b"IDAT", deflate(filtered, fast)),
            png_chunk(b"IEND", b""),
        ]
    )


# --- Pillow and tifffile ---------------------------------------------------------------


def pillow_mode(im: Any) -> str:
    """The mode a picture opened by Pillow is read in: L, LA, RGB or RGBA."""
    m = im.mode
    if m in ("I", "I;16", "I;16B", "I;16L", "I;16N", "F"):
        raise PictureError(f"{im.filename}: samples of mode {m}, which this reader does not take")
    alpha = "A" in m or "a" in m or im.has_transparency_data
    grey = m in ("1", "L", "LA", "La")
    return ("LA" if alpha else "L") if grey else ("RGBA" if alpha else "RGB")


def pillow_open(f: IO[bytes], path: str) -> Any:
    from PIL import Image

    im = Image.open(f, formats=["PNG", "JPEG"])
    im.filename = path
    check_pixels(path, *im.size)
    return im


@dataclass(frozen=True)
class TiffPicture:
    """A page of a TIFF that holds one picture, and where its axes are."""

    page: Any
    height: int
    width: int
    channels: int
    planar: bool  # samples first (SYX), not last (YXS) or absent (YX)

    @property
    def dtype(self) -> np.dtype[Any]:
        """The frames' sample type: 1-bit pictures as uint8, in native byte order."""
        d = self.page.dtype
        return np.dtype(np.uint8) if d.kind == "b" else d.newbyteorder("=")

    @property
    def orientation(self) -> int:
        return orientation_of(self.page.tags.valueof(274, 1))


def tiff_picture(tif: Any, path: str) -> TiffPicture:
    """The one page of a TIFF of one picture."""
    pages = len(tif.pages)
    if pages != 1:
        raise PictureError(
            f"{path}: a TIFF of {pages} pages, not one picture (it packs as a SOURCE of its own)"
        )
    return page_picture(tif.pages.first, path)


def page_picture(page: Any, path: str) -> TiffPicture:
    """A TIFF page of one picture (rows, columns and 1 to 4 samples per pixel)."""
    if page.axes not in ("YX", "YXS", "SYX") or page.dtype is None:
        raise PictureError(f"{path}: a TIFF of axes {page.axes}, not one picture")
    planar = page.axes == "SYX"
    h, w = page.shape[1:3] if planar else page.shape[:2]
    check_pixels(path, w, h)
    c = 1 if page.axes == "YX" else page.shape[0 if planar else 2]
    if not 1 <= c <= 4:
        raise PictureError(f"{path}: a TIFF of {c} samples per pixel")
    if page.dtype.kind not in "uifb":
        raise PictureError(f"{path}: a TIFF of {page.dtype} samples")
    return TiffPicture(page, h, w, c, planar)


# --- each format's probe and read ----------------------------------------------------------


def probe_tiff(f: IO[bytes], path: str) -> Info:
    import tifffile

    with tifffile.TiffFile(f, name=os.path.basename(path)) as tif:
        t = tiff_picture(tif, path)
        return Info(t.width, t.height, t.channels, t.dtype, t.orientation)


def read_tiff_page(t: TiffPicture) -> Picture:
    """The page of `t` as stored, (h, w, c) of its sample type (1-bit as 0 and 255)."""
    a: Picture = t.page.asarray()
    if t.planar:
        a = a.transpose(1, 2, 0)
    a = a.reshape(t.height, t.width, t.channels)
    if a.dtype.kind == "b":
        return (a * np.uint8(255)).astype(np.uint8)
    return a.astype(t.dtype, copy=False)


def read_tiff(f: IO[bytes], path: str) -> tuple[Picture, int]:
    import tifffile

    with tifffile.TiffFile(f, name=os.path.basename(path)) as tif:
        t = tiff_picture(tif, path)
        return read_tiff_page(t), t.orientation


def pillow_orientation(im: Any) -> int:
    """A JPEG's EXIF orientation (a PNG's comes from its own chunks)."""
    if im.format != "JPEG":
        return 1
    try:
        return orientation_of(im.getexif().get(0x0112))
    except Exception:  # an EXIF block viewers cannot read either: they show the picture as stored
        return 1


def probe_pillow(f: IO[bytes], path: str) -> Info:
    with pillow_open(f, path) as im:
        mode = pillow_mode(im)
        return Info(im.size[0], im.size[1], len(mode), np.dtype(np.uint8), pillow_orientation(im))


def read_pillow(f: IO[bytes], path: str) -> tuple[Picture, int]:
    with pillow_open(f, path) as im:
        mode = pillow_mode(im)
        a = np.asarray(im.convert(mode))
        return a.reshape(im.size[1], im.size[0], len(mode)), pillow_orientation(im)


def png_start(f: IO[bytes], path: str) -> PngHeader:
    """The header of the still PNG in `f`, its size checked; `f` is left at the start."""
    f.seek(len(PNG_SIGNATURE))
    hd = png_header(f, path)
    check_pixels(path, hd.width, hd.height)
    if hd.frames:
        raise PictureError(
            f"{path}: an animated PNG of {hd.frames} frames, not one picture "
            f"(it packs as a SOURCE of its own)"
        )
    f.seek(0)
    return hd


def probe_png(f: IO[bytes], path: str) -> Info:
    hd = png_start(f, path)
    if hd.depth != 16:
        info = probe_pillow(f, path)
        return Info(info.width, info.height, info.channels, info.dtype, hd.orientation)
    c = PNG_CHANNELS[hd.colour] + (hd.key is not None)
    return Info(hd.width, hd.height, c, U16, hd.orientation)


def read_png(f: IO[bytes], path: str) -> tuple[Picture, int]:
    hd = png_start(f, path)
    if hd.depth != 16:
        return read_pillow(f, path)[0], hd.orientation
    f.seek(len(PNG_SIGNATURE))
    return read_png16(f, path), hd.orientation


# --- the entry points ----------------------------------------------------------------------


@dataclass(frozen=True)
class Reader:
    """A format's two ways into a file opened at its start: what the picture holds,
    and its samples, each as stored and with its orientation."""

    probe: Callable[[IO[bytes], str], Info]
    read: Callable[[IO[bytes], str], tuple[Picture, int]]


# Each format by the first bytes of its files.
READERS: Final = (
    (TIFF_MAGICS, Reader(probe_tiff, read_tiff)),
    ((PNG_SIGNATURE,), Reader(probe_png, read_png)),
    ((JPEG_MAGIC,), Reader(probe_pillow, read_pillow)),
)


def sniff(f: IO[bytes], path: str) -> Reader:
    """The reader of the picture in `f`, from its first bytes; `f` stays at the start."""
    head = f.read(8)
    f.seek(0)
    for magics, reader in READERS:
        if head.startswith(magics):
            return reader
    raise PictureError(f"{path}: not a PNG, JPEG or TIFF picture")


def probe(path: str) -> Info:
    """The size (as shown), channels, dtype and orientation of the picture at
    `path`, from its header."""
    with open_regular(path) as f:
        try:
            return shown(sniff(f, path).probe(f, path))
        except PictureError:
            raise
        except Exception as e:  # the decoders raise many kinds
            raise PictureError(f"{path}: not a picture this reads ({short(e)})") from None


def read(path: str) -> Picture:
    """The picture at `path` as an (h, w, c) array of its own sample type, turned
    by its orientation as viewers show it."""
    with open_regular(path) as f:
        try:
            with warnings.catch_warnings():
                from PIL import Image

                warnings.simplefilter("error", Image.DecompressionBombWarning)
                a, orientation = sniff(f, path).read(f, path)
                return orient(a, orientation)
        except PictureError:
            raise
        except MemoryError:
            raise PictureError(f"{path}: too large to read into memory") from None
        except Exception as e:  # the decoders raise many kinds
            raise PictureError(f"{path}: does not read ({short(e)})") from None


def write_png(path: str, frame: Picture, fast: bool = False) -> None:
    """An (h, w, c) uint8 or uint16 frame, c 1 to 4, as an 8- or 16-bit PNG;
    `fast`: compressed by zlib at level 1 with run-length matches only, about
    four times as fast as the default level 6, for files a little larger (7 %
    on 1080p frames of the pan)."""
    if frame.ndim != 3 or not 1 <= frame.shape[2] <= 4:
        raise ValueError(f"a frame of shape {frame.shape} is not (h, w, 1 to 4 channels)")
    if frame.dtype == np.uint16:
        with open(path, "wb") as f:
            f.write(encode_png16(frame, fast))
        return
    if frame.dtype != np.uint8:
        raise TypeError(f"PNG holds uint8 or uint16 samples, not {frame.dtype}")
    from PIL import Image

    mode = ("L", "LA", "RGB", "RGBA")[frame.shape[2] - 1]
    im = Image.fromarray(frame[..., 0] if frame.shape[2] == 1 else frame, mode)
    if fast:
        im.save(path, compress_level=1, compress_type=zlib.Z_RLE)
    else:
        im.save(path)
