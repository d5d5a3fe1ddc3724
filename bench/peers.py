"""The codecs the corpus benchmark sets vesk.Lossless against, each on one core.

Every codec here has `encode(array) -> bytes` and `decode(bytes, like) ->
array`; `takes(array)` says whether it can store the array exactly (a peer
that cannot is left out of that row and the table says so). Picture codecs
code each frame of a stack on its own; video codecs (ffmpeg) take a stack
as one clip; array codecs (numcodecs) take the raw array as one buffer.

- PNG: Pillow, default and optimize; WebP lossless (Pillow, method 0 and
  6, exact); JPEG XL lossless (Pillow's plugin, effort 1, 3 and 7, one
  thread); JPEG-LS (the root's CharLS through ctypes; 8 and 16 bits, grey
  and colour, RGB sample-interleaved and RGBA as planes, no colour
  transform);
- FFV1 level 3 (range coder, large contexts, every frame a key frame) and
  x264 lossless (qp 0, presets ultrafast and medium; RGB through
  libx264rgb, grey as gray) through ffmpeg with one thread, in Matroska;
  x264 takes no 16-bit input;
- numcodecs Zstd (level 1 and 3), Blosc (zstd, byte shuffle) and LZMA
  (preset 6) on the raw bytes.

`cpu_seconds` counts the CPU time of this process and of the children it
waited for (ffmpeg), so every speed is per core.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import io
import os
import resource
import subprocess
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numcodecs
import numpy as np
from PIL import Image

Encode = Callable[[np.ndarray], bytes]
Decode = Callable[[bytes, np.ndarray], np.ndarray]


@dataclass
class Codec:
    name: str
    encode: Encode
    decode: Decode
    kind: str  # "picture": frame by frame; "video": a stack; "array": the raw buffer
    takes: Callable[[np.ndarray], bool] = lambda a: True
    slow: bool = False  # left out by --quick (and, for picture codecs, on video clips)
    why_not: str = ""  # what the codec cannot take, for the table's notes


def _cpu() -> float:
    """CPU seconds of this process and of the children it waited for."""
    c = resource.getrusage(resource.RUSAGE_CHILDREN)
    return time.process_time() + c.ru_utime + c.ru_stime


def cpu_seconds(f: Callable[[], Any], budget: float = 1.0) -> tuple[float, Any]:
    """The CPU time of one call of f (this process and its waited-for
    children) as the least over up to 3 batches, a batch repeating f until
    it spans 50 ms, stopping once `budget` seconds are spent; and f's last
    result."""
    best, spent, reps, result = float("inf"), 0.0, 1, None
    for _ in range(3):
        t = _cpu()
        for _ in range(reps):
            result = f()
        dt = _cpu() - t
        best, spent = min(best, dt / reps), spent + dt
        if spent > budget:
            break
        if dt < 0.05:
            reps = min(1000, reps * max(2, int(0.05 / max(dt, 1e-6) + 1)))
    return max(best, 1e-9), result


# --- pictures (Pillow) -------------------------------------------------------------------


def pillow(fmt: str, **opts: Any) -> tuple[Encode, Decode]:
    def encode(a: np.ndarray) -> bytes:
        buf = io.BytesIO()
        Image.fromarray(a).save(buf, fmt, **opts)
        return buf.getvalue()

    def decode(data: bytes, like: np.ndarray) -> np.ndarray:
        with Image.open(io.BytesIO(data)) as im:
            im.load()
            return np.asarray(im).reshape(like.shape).astype(like.dtype, copy=False)

    return encode, decode


def u8_rgb(a: np.ndarray) -> bool:
    return a.dtype == np.uint8 and a.ndim == 3 and a.shape[-1] in (3, 4)


def png_kind(a: np.ndarray) -> bool:
    return (a.dtype == np.uint8 and a.ndim in (2, 3)) or a.ndim == 2


def jxl_kind(a: np.ndarray) -> bool:
    return a.ndim == 2 or a.dtype == np.uint8


# --- JPEG-LS (CharLS through ctypes) -----------------------------------------------------


class _FrameInfo(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_uint32),
        ("height", ctypes.c_uint32),
        ("bits_per_sample", ctypes.c_int32),
        ("component_count", ctypes.c_int32),
    ]


_SAMPLE_INTERLEAVE = 2


def _charls() -> ctypes.CDLL | None:
    name = ctypes.util.find_library("charls")
    if not name:
        return None
    lib = ctypes.CDLL(name)
    for f in ("encoder_create", "decoder_create"):
        getattr(lib, f"charls_jpegls_{f}").restype = ctypes.c_void_p
    for f in (
        "encoder_destroy",
        "encoder_set_frame_info",
        "encoder_set_interleave_mode",
        "encoder_get_estimated_destination_size",
        "encoder_set_destination_buffer",
        "encoder_encode_from_buffer",
        "encoder_get_bytes_written",
        "decoder_destroy",
        "decoder_set_source_buffer",
        "decoder_read_header",
        "decoder_get_destination_size",
        "decoder_decode_to_buffer",
    ):
        fn = getattr(lib, f"charls_jpegls_{f}")
        fn.argtypes = None
    return lib


def jpeg_ls() -> tuple[Encode, Decode] | None:
    lib = _charls()
    if lib is None:
        return None
    vp, sz = ctypes.c_void_p, ctypes.c_size_t

    def ok(code: int, what: str) -> None:
        if code:
            raise RuntimeError(f"CharLS {what}: error {code}")

    def encode(a: np.ndarray) -> bytes:
        h, w = a.shape[:2]
        comps = a.shape[2] if a.ndim == 3 else 1
        # Three components sample-interleaved; four (RGBA) as planes.
        a = np.ascontiguousarray(a.transpose(2, 0, 1) if comps == 4 else a)
        # 16-bit samples keep a 16-bit container (more than 8 bits) even
        # when a picture uses fewer.
        bits = 8 if a.dtype == np.uint8 else max(9, int(a.max()).bit_length())
        enc = vp(lib.charls_jpegls_encoder_create())
        try:
            info = _FrameInfo(w, h, bits, comps)
            ok(lib.charls_jpegls_encoder_set_frame_info(enc, ctypes.byref(info)), "frame info")
            if comps == 3:
                ok(lib.charls_jpegls_encoder_set_interleave_mode(enc, _SAMPLE_INTERLEAVE), "mode")
            size = sz(0)
            ok(
                lib.charls_jpegls_encoder_get_estimated_destination_size(enc, ctypes.byref(size)),
                "size",
            )
            out = ctypes.create_string_buffer(size.value)
            ok(lib.charls_jpegls_encoder_set_destination_buffer(enc, out, size), "buffer")
            src = a.ctypes.data_as(vp)
            ok(lib.charls_jpegls_encoder_encode_from_buffer(enc, src, sz(a.nbytes), 0), "encode")
            n = sz(0)
            ok(lib.charls_jpegls_encoder_get_bytes_written(enc, ctypes.byref(n)), "written")
            return out.raw[: n.value]
        finally:
            lib.charls_jpegls_encoder_destroy(enc)

    def decode(data: bytes, like: np.ndarray) -> np.ndarray:
        dec = vp(lib.charls_jpegls_decoder_create())
        try:
            ok(lib.charls_jpegls_decoder_set_source_buffer(dec, data, sz(len(data))), "source")
            ok(lib.charls_jpegls_decoder_read_header(dec), "header")
            size = sz(0)
            ok(lib.charls_jpegls_decoder_get_destination_size(dec, 0, ctypes.byref(size)), "size")
            planar = like.ndim == 3 and like.shape[2] == 4
            out = np.empty((4, *like.shape[:2]) if planar else like.shape, like.dtype)
            if out.nbytes != size.value:
                raise RuntimeError("CharLS: the decoded size differs")
            dst = out.ctypes.data_as(vp)
            ok(lib.charls_jpegls_decoder_decode_to_buffer(dec, dst, sz(out.nbytes), 0), "decode")
            return out.transpose(1, 2, 0) if planar else out
        finally:
            lib.charls_jpegls_decoder_destroy(dec)

    return encode, decode


# --- video codecs (ffmpeg) ---------------------------------------------------------------


def _pix_fmt(a: np.ndarray) -> str:
    """ffmpeg's name for the samples of a stack (n, h, w[, c])."""
    if a.ndim == 3:
        return "gray" if a.dtype == np.uint8 else "gray16le"
    return {(np.uint8, 3): "rgb24", (np.uint16, 3): "rgb48le", (np.uint8, 4): "rgba"}[
        (a.dtype.type, a.shape[-1])
    ]


def ffmpeg(args: list[str], codec_fmt: Callable[[str], str]) -> tuple[Encode, Decode]:
    """A video codec: `args` are ffmpeg's codec options; codec_fmt maps the
    input's pixel format to the one the codec stores (which must hold it
    exactly)."""

    def encode(a: np.ndarray) -> bytes:
        n, h, w = a.shape[:3]
        fmt = _pix_fmt(a)
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "clip.mkv")
            cmd = [
                "ffmpeg", "-v", "error", "-threads", "1", "-f", "rawvideo", "-pix_fmt", fmt,
                "-s", f"{w}x{h}", "-r", "25", "-i", "pipe:0", "-filter_threads", "1",
                *args, "-threads", "1", "-pix_fmt", codec_fmt(fmt), "-y", out,
            ]  # fmt: skip
            subprocess.run(cmd, input=a.tobytes(), check=True)
            with open(out, "rb") as f:
                return f.read()

    def decode(data: bytes, like: np.ndarray) -> np.ndarray:
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "clip.mkv")
            with open(src, "wb") as f:
                f.write(data)
            cmd = [
                "ffmpeg", "-v", "error", "-threads", "1", "-i", src, "-filter_threads", "1",
                "-f", "rawvideo", "-pix_fmt", _pix_fmt(like), "pipe:1",
            ]  # fmt: skip
            raw = subprocess.run(cmd, capture_output=True, check=True).stdout
        return np.frombuffer(raw, like.dtype).reshape(like.shape)

    return encode, decode


def _ffv1_fmt(fmt: str) -> str:
    return {"rgb24": "bgr0", "rgba": "bgra", "rgb48le": "gbrp16le"}.get(fmt, fmt)


def _x264_takes(a: np.ndarray) -> bool:
    return a.dtype == np.uint8 and (a.ndim == 3 or a.shape[-1] == 3)


def _x264(preset: str) -> tuple[Encode, Decode]:
    rgb = ffmpeg(["-c:v", "libx264rgb", "-qp", "0", "-preset", preset], lambda f: "rgb24")
    grey = ffmpeg(["-c:v", "libx264", "-qp", "0", "-preset", preset], lambda f: "gray")

    def encode(a: np.ndarray) -> bytes:
        return (grey if a.ndim == 3 else rgb)[0](a)

    def decode(data: bytes, like: np.ndarray) -> np.ndarray:
        return (grey if like.ndim == 3 else rgb)[1](data, like)

    return encode, decode


# --- array codecs (numcodecs) ------------------------------------------------------------


def numcodec(c: Any) -> tuple[Encode, Decode]:
    def encode(a: np.ndarray) -> bytes:
        return bytes(c.encode(np.ascontiguousarray(a)))

    def decode(data: bytes, like: np.ndarray) -> np.ndarray:
        return np.frombuffer(c.decode(data), like.dtype).reshape(like.shape)

    return encode, decode


def vesk_codec(c: Any) -> tuple[Encode, Decode]:
    return c.encode, lambda data, like: np.asarray(c.decode(data)).reshape(like.shape)


def codecs(quick: bool = False) -> list[Codec]:
    """Every codec of the benchmark, vesk.Lossless first; --quick leaves out the slow."""
    from pillow_jxl import JpegXLImagePlugin  # noqa: F401  (registers JXL with Pillow)

    import vesk

    JpegXLImagePlugin.DECODE_THREADS = 0  # one core, as every codec here
    numcodecs.blosc.set_nthreads(1)
    out = [
        Codec("vesk.Lossless", *vesk_codec(vesk.Lossless(version=1)), "array"),
        Codec(
            "vesk.Lossless max",
            *vesk_codec(vesk.Lossless(version=1, level="max")),
            "array",
            slow=True,
        ),
        Codec("vesk.Lossless v2", *vesk_codec(vesk.Lossless(version=2)), "array"),
        Codec(
            "vesk.Lossless v2 max",
            *vesk_codec(vesk.Lossless(version=2, level="max")),
            "array",
            slow=True,
        ),
        Codec("PNG", *pillow("PNG"), "picture", png_kind),
        Codec("PNG optimize", *pillow("PNG", optimize=True), "picture", png_kind, slow=True),
        Codec(
            "WebP m0",
            *pillow("WEBP", lossless=True, method=0, exact=True),
            "picture",
            u8_rgb,
            why_not="RGB(A) 8-bit only",
        ),
        Codec(
            "WebP m6",
            *pillow("WEBP", lossless=True, method=6, exact=True),
            "picture",
            u8_rgb,
            slow=True,
            why_not="RGB(A) 8-bit only",
        ),
        *(
            Codec(
                f"JPEG XL e{e}",
                *pillow("JXL", lossless=True, effort=e, num_threads=1),
                "picture",
                jxl_kind,
                slow=e == 7,
                why_not="16-bit grey only through Pillow",
            )
            for e in (1, 3, 7)
        ),
    ]
    jls = jpeg_ls()
    if jls is not None:
        out.append(Codec("JPEG-LS", *jls, "picture"))
    ffv1 = ffmpeg(
        ["-c:v", "ffv1", "-level", "3", "-coder", "1", "-context", "1", "-g", "1"], _ffv1_fmt
    )
    out += [
        Codec("FFV1 level 3", *ffv1, "video"),
        Codec(
            "x264 lossless ultrafast", *_x264("ultrafast"), "video", _x264_takes, why_not="8 bits"
        ),
        Codec("x264 lossless medium", *_x264("medium"), "video", _x264_takes, True, "8 bits"),
        Codec("Zstd(1)", *numcodec(numcodecs.Zstd(level=1)), "array"),
        Codec("Zstd(3)", *numcodec(numcodecs.Zstd(level=3)), "array"),
        Codec("Blosc zstd shuffle", *numcodec(numcodecs.Blosc("zstd", 5, 1)), "array"),
        Codec("LZMA(6)", *numcodec(numcodecs.LZMA(preset=6)), "array", slow=True),
    ]
    return [c for c in out if not (quick and c.slow)]
