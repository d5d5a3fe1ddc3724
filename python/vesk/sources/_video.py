"""A video file as frames, through PyAV: each frame's samples exactly as the
decoder gives them."""

from __future__ import annotations

import pathlib
import re
import struct
import threading
import zlib
from collections.abc import Iterator
from dataclasses import dataclass
from typing import IO, Any, ClassVar, Final

import numpy as np

from vesk.sources import _pictures as pictures
from vesk.sources._pictures import reading
from vesk.sources._source import Frames, Option, SourceError, library

# The first bytes of the containers this takes a file for, each at its offset.
CONTAINERS: Final = (
    (0, b"\x1a\x45\xdf\xa3"),  # Matroska, WebM
    (4, b"ftyp"),  # MP4, MOV, M4V, 3GP
    (4, b"moov"),
    (4, b"mdat"),
    (4, b"wide"),
    (4, b"free"),
    (8, b"AVI "),  # RIFF ... AVI
    (0, b"OggS"),
    (0, b"FLV\x01"),
    (0, b"\x00\x00\x01\xba"),  # MPEG program stream
    (0, b"YUV4MPEG2"),
    (0, b"nut/multimedia container"),
    (0, b"\x30\x26\xb2\x75\x8e\x66\xcf\x11"),  # ASF, WMV
)
TS_PACKET: Final = 188  # an MPEG transport stream's packets, each starting with 0x47
DIGEST: Final = 8  # bytes of each frame's digest

# Packed pixel formats: the sample type, samples a pixel, and which of them the
# frame's channels are (R, G, B, A or grey, alpha), in order.
PACKED: Final[dict[str, tuple[str, int, tuple[int, ...]]]] = {
    "gray": ("u1", 1, (0,)),
    "ya8": ("u1", 2, (0, 1)),
    "rgb24": ("u1", 3, (0, 1, 2)),
    "bgr24": ("u1", 3, (2, 1, 0)),
    "rgba": ("u1", 4, (0, 1, 2, 3)),
    "bgra": ("u1", 4, (2, 1, 0, 3)),
    "argb": ("u1", 4, (1, 2, 3, 0)),
    "abgr": ("u1", 4, (3, 2, 1, 0)),
    "rgb0": ("u1", 4, (0, 1, 2)),
    "bgr0": ("u1", 4, (2, 1, 0)),
    "0rgb": ("u1", 4, (1, 2, 3)),
    "0bgr": ("u1", 4, (3, 2, 1)),
}
for _end, _order in (("le", "<"), ("be", ">")):
    for _bits in (9, 10, 12, 14, 16):
        PACKED[f"gray{_bits}{_end}"] = (f"{_order}u2", 1, (0,))
    PACKED[f"ya16{_end}"] = (f"{_order}u2", 2, (0, 1))
    PACKED[f"rgb48{_end}"] = (f"{_order}u2", 3, (0, 1, 2))
    PACKED[f"bgr48{_end}"] = (f"{_order}u2", 3, (2, 1, 0))
    PACKED[f"rgba64{_end}"] = (f"{_order}u2", 4, (0, 1, 2, 3))
    PACKED[f"bgra64{_end}"] = (f"{_order}u2", 4, (2, 1, 0, 3))

# Planar formats, one plane a channel: Y, Cb, Cr (and alpha), chroma possibly
# subsampled; or G, B, R (and alpha) planes.
PLANAR: Final = re.compile(
    r"(?P<family>yuvj?|yuva)(?P<chroma>420|422|440|444|411|410)p(?P<bits>9|10|12|14|16)?(?P<end>le|be)?"
    r"|(?P<rgb>gbra?)p(?P<rgbbits>9|10|12|14|16)?(?P<rgbend>le|be)?"
)
# Chroma subsampling: the pixels across and down that share one chroma sample.
CHROMA: Final = {
    "420": (2, 2),
    "422": (2, 1),
    "440": (1, 2),
    "444": (1, 1),
    "411": (4, 1),
    "410": (4, 4),
}


@dataclass(frozen=True)
class Layout:
    """How a pixel format's samples become an (h, w, c) frame."""

    dtype: str  # the samples in the planes, with their byte order
    planar: bool
    step: int  # packed: samples a pixel
    channels: tuple[int, ...]  # packed: samples of a pixel; planar: planes
    chroma: tuple[int, int]  # planar: pixels across and down sharing a chroma sample
    samples: str  # what the channels are, for the store's attributes

    @classmethod
    def of(cls, fmt: str, path: str) -> Layout:
        if fmt in PACKED:
            dtype, step, order = PACKED[fmt]
            what = ("grey", "grey, A", "R, G, B", "R, G, B, A")[len(order) - 1]
            return cls(dtype, False, step, order, (1, 1), what)
        m = PLANAR.fullmatch(fmt)
        if m is None:
            raise SourceError(
                f"{path}: video of pixel format {fmt}, which this does not give exactly "
                f"(it takes grey, RGB and planar YUV formats of 8 to 16 bits)"
            )
        if m["rgb"]:
            bits, end, alpha = m["rgbbits"], m["rgbend"], m["rgb"] == "gbra"
            planes, chroma, what = (2, 0, 1, 3) if alpha else (2, 0, 1), (1, 1), "R, G, B"
        else:
            bits, end, alpha = m["bits"], m["end"], m["family"] == "yuva"
            planes, chroma = (0, 1, 2, 3) if alpha else (0, 1, 2), CHROMA[m["chroma"]]
            what = "Y, Cb, Cr"
        dtype = "u1" if not bits else ("<" if end != "be" else ">") + "u2"
        return cls(dtype, True, 1, planes, chroma, what + (", A" if alpha else ""))

    @property
    def native(self) -> np.dtype[Any]:
        return np.dtype(self.dtype).newbyteorder("=")

    def planes(self, f: Any) -> list[Frames]:
        """The samples of the decoded frame `f` that the frame's channels come from,
        plane by plane, each (rows, samples a row) as stored."""
        w = f.width
        dt = np.dtype(self.dtype)
        if not self.planar:
            return [plane(f, 0, dt, w * self.step)]
        # Planes 1 and 2 hold chroma, possibly subsampled.
        return [
            plane(f, p, dt, -(-w // self.chroma[0]) if p in (1, 2) else w) for p in self.channels
        ]

    def frame(self, planes: list[Frames], w: int, h: int) -> Frames:
        """A frame's `planes` as (h, w, c) samples of the native byte order; each
        sample of a subsampled chroma plane is repeated over the pixels it is for."""
        if not self.planar:
            rows = planes[0].reshape(h, w, self.step)
            return rows[..., list(self.channels)].astype(self.native)
        out = np.empty((h, w, len(self.channels)), self.native)
        sx, sy = self.chroma
        for c, (p, a) in enumerate(zip(self.channels, planes, strict=True)):
            a = a.astype(self.native, copy=False)
            if p not in (1, 2) or (sx, sy) == (1, 1):
                out[..., c] = a
                continue
            rows = repeated(a, sx)[:, :w]
            for k in range(sy):  # each widened row for the sy rows it is for
                out[k::sy, :, c] = rows[: (h - k + sy - 1) // sy]
        return out


def repeated(a: Frames, n: int) -> Frames:
    """The rows of `a` (native unsigned samples) with each sample n times over: a
    sample times 1 + 2^b + 2^2b ... in an integer n times as wide holds it n times."""
    if n == 1:
        return a
    b = 8 * a.itemsize
    wide = np.dtype(f"u{a.itemsize * n}")
    ones = sum(1 << (b * k) for k in range(n))
    out: Frames = (a.astype(wide) * wide.type(ones)).view(a.dtype)
    return out.reshape(a.shape[0], -1)


def plane(f: Any, i: int, dt: np.dtype[Any], samples: int) -> Frames:
    """The first `samples` samples of each row of plane `i` of the frame `f`."""
    p = f.planes[i]
    rows = np.frombuffer(p, np.uint8).reshape(p.height, p.line_size)
    return rows[:, : samples * dt.itemsize].copy().view(dt)


def digest(planes: list[Frames]) -> bytes:
    """Eight bytes that tell a frame's samples from others: their CRC-32 and
    Adler-32 (a check against a decoder's slip, not against a forger)."""
    crc, adler = 0, 1
    for a in planes:
        crc, adler = zlib.crc32(a.data, crc), zlib.adler32(a.data, adler)
    return struct.pack(">II", crc, adler)


def turn(a: Frames, rotation: int) -> Frames:
    """A frame turned as players show one whose display matrix turns it `rotation`
    degrees counter-clockwise."""
    return np.ascontiguousarray(np.rot90(a, rotation // 90)) if rotation else a


def container(f: Any) -> Any:
    import av

    return av.open(f, "r")


def video_stream(c: Any, path: str) -> Any:
    streams = [s for s in c.streams.video if not s.disposition & 0x400]  # not cover art
    if len(streams) != 1:
        raise SourceError(
            f"{path}: holds {len(streams) or 'no'} video streams; this reads files of one"
        )
    return streams[0]


def stream_info(st: Any, first: Any, layout: Layout, rotation: int) -> dict[str, Any]:
    """What the store's attributes keep of a video stream and its first frame."""
    return {
        "codec": st.codec_context.name,
        "pixel_format": first.format.name,
        "samples": layout.samples,
        "chroma": (
            f"each chroma sample repeated over {layout.chroma[0]} x {layout.chroma[1]} pixels"
            if layout.chroma != (1, 1)
            else "not subsampled"
        ),
        "color_range": int(first.color_range),
        "colorspace": int(first.colorspace),
        "color_primaries": int(first.color_primaries),
        "color_trc": int(first.color_trc),
        "time_base": str(st.time_base),
        "frame_rate": str(st.average_rate),
        "rotation": rotation,
    }


@dataclass(frozen=True)
class Video:
    """The frames of a video file's one video stream, each as the decoder gives
    it: the samples of its pixel format exactly (R, G, B for RGB formats; Y, Cb,
    Cr for YUV ones, each chroma sample repeated over the pixels that share it;
    uint16 for formats of 9 to 16 bits), turned as players turn it when the
    stream says so. The frames are counted by decoding them all, not taken
    from the container; a range of frames is read from the key frame before
    it, and each frame is checked against what it decoded to when planned."""

    path: str
    stream: int  # the video stream's index among the file's streams
    pixel_format: str
    width: int  # as decoded
    height: int
    rotation: int  # degrees counter-clockwise
    pts: tuple[int, ...] | None  # each frame's time stamp, when they increase
    keys: tuple[int, ...]  # frames decoding may start from
    digests: bytes  # DIGEST bytes a frame
    info: tuple[tuple[str, Any], ...]

    name: ClassVar[str] = "video"
    usage: ClassVar[str] = "a video file (MKV, MP4, MOV, AVI, ...)"
    options: ClassVar[tuple[Option, ...]] = ()

    @classmethod
    def claims(cls, spec: str) -> bool:
        head = pictures.head(spec, 2 * TS_PACKET + 1)
        if any(head[at : at + len(m)] == m for at, m in CONTAINERS):
            return True
        return head[: 2 * TS_PACKET + 1 : TS_PACKET] == b"\x47" * 3  # MPEG transport stream

    @classmethod
    def open(cls, spec: str, **options: Any) -> Video:
        path = str(pathlib.Path(spec).resolve())
        library("av", "PyAV", "av", path)
        pts: list[int | None] = []
        keys, digests = [], []
        with pictures.open_regular(path) as f, reading(path, "a video"), container(f) as c:
            st = video_stream(c, path)
            first = None
            for fr in c.decode(st):
                if first is None:
                    first = fr
                    pictures.check_pixels(path, fr.width, fr.height)
                    layout = Layout.of(fr.format.name, path)
                    rotation = check_rotation(path, fr.rotation)
                seen = (fr.format.name, fr.width, fr.height, fr.rotation)
                if seen != (first.format.name, first.width, first.height, first.rotation):
                    raise SourceError(
                        f"{path}: frame {len(pts)} is {words(*seen)}, while frame 0 is "
                        f"{words(first.format.name, first.width, first.height, first.rotation)}"
                    )
                if fr.is_corrupt:
                    raise SourceError(f"{path}: frame {len(pts)} decodes damaged")
                if fr.key_frame:
                    keys.append(len(pts))
                pts.append(fr.pts)
                digests.append(digest(layout.planes(fr)))
            if first is None:
                raise SourceError(f"{path}: its video stream holds no frames")
            info = stream_info(st, first, layout, rotation)
            index = st.index
        # Time stamps that increase frame by frame find a key frame's frames after a seek.
        times = [p for p in pts if p is not None]
        seekable = len(times) == len(pts) and all(
            a < b for a, b in zip(times, times[1:], strict=False)
        )
        return cls(
            path,
            index,
            first.format.name,
            first.width,
            first.height,
            rotation,
            tuple(times) if seekable else None,
            tuple(k for k in keys if k) if seekable else (),
            b"".join(digests),
            tuple(info.items()),
        )

    @property
    def shape(self) -> tuple[int, int, int, int]:
        h, w = (self.width, self.height) if self.rotation % 180 else (self.height, self.width)
        return (
            len(self.digests) // DIGEST,
            h,
            w,
            len(Layout.of(self.pixel_format, self.path).channels),
        )

    @property
    def dtype(self) -> np.dtype[Any]:
        return Layout.of(self.pixel_format, self.path).native

    def read(self, i0: int, i1: int) -> Frames:
        out = np.empty((i1 - i0, *self.shape[1:]), self.dtype)
        # Where the last read ended, decoding goes on; else from the key frame
        # before i0, then (should that not give the planned frames) from the first.
        start = max((k for k in self.keys if k <= i0), default=0)
        with reading(self.path, "a video"):
            d = Decoding.resumed(self, i0)
            for s in ([] if d is None else [None]) + ([start, 0] if start else [0]):
                if s is not None:
                    d = Decoding(self, s)
                assert d is not None
                try:
                    done = d.take(i0, i1, out)
                except BaseException:
                    d.close()
                    raise
                if done:
                    d.keep()
                    return out
                d.close()
        raise SourceError(
            f"{self.path}: its frames {i0} to {i1 - 1} no longer decode as when the pack began"
        )

    @property
    def key(self) -> tuple[str, int, bytes]:
        return (self.path, self.stream, self.digests)

    def describe(self) -> str:
        return f"{self.shape[0]} frames of the video {self.path}"

    def pinned(self) -> Video:
        # Every frame read is checked against its digest taken when the video
        # was opened: a stronger check than a pin of the file.
        return self

    def protects(self) -> dict[str, str]:
        return {self.path: "the source file"}

    def attributes(self) -> dict[str, Any]:
        return {"video": dict(self.info)}

    def note(self) -> str | None:
        info = dict(self.info)
        parts = [f"video frames hold the decoder's {info['samples']} samples exactly"]
        if info["chroma"] != "not subsampled":
            parts.append(info["chroma"])
        if self.rotation:
            parts.append(f"turned {self.rotation} degrees counter-clockwise, as players show them")
        return ", ".join(parts)


class Decoding:
    """A video opened and decoded forward, from its first frame or from a key frame
    sought by its time stamp; its frames are told by their time stamps (or counted
    from the first), each checked against its digest. A worker keeps its last one
    open (one a process), so that the read of the next chunk goes on from it."""

    kept: ClassVar[Decoding | None] = None
    lock: ClassVar[threading.Lock] = threading.Lock()

    def __init__(self, video: Video, start: int) -> None:
        self.video = video
        self.file: IO[bytes] = pictures.open_regular(video.path)
        try:
            self.container = container(self.file)
            st = video_stream(self.container, video.path)
            if st.index != video.stream:
                raise SourceError(f"{video.path}: its video stream is no longer the one planned")
            if start:
                assert video.pts is not None  # key frames are kept only with time stamps
                self.container.seek(video.pts[start], stream=st, backward=True, any_frame=False)
            self.frames: Iterator[Any] = self.container.decode(st)
        except BaseException:
            self.close()
            raise
        self.index = {p: i for i, p in enumerate(video.pts or ())}
        self.counted = start  # frames decoded, when they are counted (no time stamps)
        self.next = start  # the frame a read may go on from

    @classmethod
    def resumed(cls, video: Video, i0: int) -> Decoding | None:
        """The decoding this process kept, when it is of `video` and goes on at `i0`."""
        with cls.lock:
            d, cls.kept = cls.kept, None
        if d is not None and (d.video.key != video.key or d.next != i0):
            d.close()
            return None
        return d

    def keep(self) -> None:
        """Keeps this decoding for the next read, unless it is at the video's end."""
        if self.next >= self.video.shape[0]:
            self.close()
            return
        with Decoding.lock:
            old, Decoding.kept = Decoding.kept, self
        if old is not None:
            old.close()

    def close(self) -> None:
        c = getattr(self, "container", None)
        if c is not None:
            c.close()
        self.file.close()

    def take(self, i0: int, i1: int, out: Frames) -> bool:
        """Decodes on to frames i0 to i1 - 1, into `out`; whether each came, in
        order, and decoded to what it did when planned."""
        v = self.video
        layout = Layout.of(v.pixel_format, v.path)
        want = i0
        for fr in self.frames:
            if v.pts is None:
                i, self.counted = self.counted, self.counted + 1
            else:
                i = self.index.get(fr.pts, -1)
                if i < 0:
                    return False
            if i < i0:
                continue  # frames before the range, or shown before the key frame
            planes = layout.planes(fr)
            if i != want or digest(planes) != v.digests[i * DIGEST : (i + 1) * DIGEST]:
                return False
            out[i - i0] = turn(layout.frame(planes, fr.width, fr.height), v.rotation)
            want = self.next = i + 1
            if want == i1:
                return True
        return False


def check_rotation(path: str, rotation: Any) -> int:
    r = int(round(float(rotation or 0))) % 360
    if r % 90:
        raise SourceError(f"{path}: its frames are shown turned by {r} degrees; this turns by 90s")
    return r


def words(fmt: str, w: int, h: int, rotation: int) -> str:
    return f"{w} x {h} {fmt}" + (f" turned {rotation}" if rotation else "")
