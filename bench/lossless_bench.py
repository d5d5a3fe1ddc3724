"""vesk.Lossless against the lossless codecs a user would pick instead.

Pictures (six scikit-image photographs, a 1920 x 1080 mosaic of sample
pictures, a screen-content picture) and frame stacks (a 48-frame camera pan,
a still scene with sensor noise, a still scene with a moving object, a
16-bit microscopy-like stack): for every codec the compression ratio (raw
bytes over stored bytes) and the encode and decode speed in MB/s (10^6 raw
bytes) per core, from the process's CPU time (codecs that could use more
threads are held to one). Every result is decoded and compared with the
input. Array codecs take a stack as one chunk; picture codecs take each
frame on its own. The goals of the lossless path are checked at the end.

    bash bench/lossless.sh [--quick] [--frames N] [--only NAME,...]

--quick: 12 frames per stack and the slowest peers left out.
"""

from __future__ import annotations

import argparse
import io
import os
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numcodecs
import numpy as np
import skimage.data
from PIL import Image, ImageDraw, ImageFont

import vesk
from vesk.sources import Pan, _pan

PHOTOS = ("astronaut", "coffee", "chelsea", "rocket", "hubble_deep_field", "stereo_motorcycle")


# --- inputs ---------------------------------------------------------------------------------


def photos() -> list[np.ndarray]:
    out = []
    for name in PHOTOS:
        a = getattr(skimage.data, name)()
        a = a[0] if isinstance(a, tuple) else a
        out.append(np.ascontiguousarray(a[..., :3]))
    return out


def screen(w: int = 1280, h: int = 800) -> np.ndarray:
    """A desktop: windows with title bars, text, a table, a chart, icons."""
    im = Image.new("RGB", (w, h), (36, 52, 71))
    d = ImageDraw.Draw(im)
    small, big = ImageFont.load_default(13), ImageFont.load_default(20)
    rng = np.random.default_rng(7)
    words = "the of codec frame chunk lossless stream zarr array pixel block shift class".split()
    for k, (x0, y0, x1, y1) in enumerate([(40, 40, 700, 520), (520, 220, 1240, 760)]):
        d.rectangle((x0 + 6, y0 + 6, x1 + 6, y1 + 6), fill=(20, 28, 38))
        d.rectangle((x0, y0, x1, y1), fill=(250, 250, 248), outline=(90, 90, 90))
        d.rectangle((x0, y0, x1, y0 + 28), fill=(60, 110, 190) if k else (70, 70, 80))
        d.text((x0 + 10, y0 + 4), f"window {k + 1} - report.txt", font=big, fill="white")
        for i, c in enumerate(((230, 80, 70), (240, 190, 60), (90, 190, 90))):
            d.ellipse((x1 - 80 + 22 * i, y0 + 7, x1 - 66 + 22 * i, y0 + 21), fill=c)
        y = y0 + 40
        while y < y1 - 20:
            line = " ".join(rng.choice(words, int(rng.integers(3, 9))))
            colour = (30, 30, 30) if rng.random() > 0.2 else (160, 40, 120)
            d.text((x0 + 14 + 20 * int(rng.integers(0, 3)), y), line, font=small, fill=colour)
            y += 18
    # A table and a bar chart in the second window.
    for r in range(8):
        for c in range(4):
            x, y = 560 + 110 * c, 420 + 22 * r
            d.rectangle((x, y, x + 110, y + 22), outline=(200, 200, 200), fill=(245, 247, 250))
            d.text((x + 6, y + 4), f"{rng.integers(0, 10000):>6}", font=small, fill=(20, 20, 20))
    for i in range(12):
        v = int(rng.integers(20, 150))
        d.rectangle((1030 + 16 * i, 720 - v, 1042 + 16 * i, 720), fill=(60, 130, 200))
    for i in range(10):
        d.rounded_rectangle((8, 560 + 22 * i, 28, 576 + 22 * i), 4, fill=(200, 200, 210))
    return np.asarray(im)


def scene(w: int = 1280, h: int = 720) -> np.ndarray:
    return _pan.mosaic(w, h)[h // 2 : h // 2 + h, w // 3 : w // 3 + w]


def still_noise(n: int, w: int = 1280, h: int = 720, sigma: float = 1.5) -> np.ndarray:
    """A still camera: the same scene, with fresh sensor noise in every frame."""
    rng = np.random.default_rng(1)
    base = scene(w, h).astype(np.float32)
    out = np.empty((n, h, w, 3), np.uint8)
    for i in range(n):
        out[i] = np.clip(np.rint(base + rng.normal(0, sigma, base.shape)), 0, 255)
    return out


def moving_object(n: int, w: int = 1280, h: int = 720) -> np.ndarray:
    """A still scene with an object of 128 x 128 pixels crossing it."""
    base = scene(w, h)
    sprite = skimage.data.coffee()[100:228, 200:328]
    out = np.repeat(base[None], n, 0)
    for i in range(n):
        y, x = 100 + (4 * i) % (h - 228), 60 + (20 * i) % (w - 188)
        out[i, y : y + 128, x : x + 128] = sprite
    return out


def microscopy(n: int, w: int = 512, h: int = 512) -> np.ndarray:
    """Smooth cells drifting on a dark background, shot noise, 12 bits used."""
    rng = np.random.default_rng(2)
    k = 60
    cy, cx = rng.uniform(0, h, k), rng.uniform(0, w, k)
    s, amp = rng.uniform(4, 18, k), rng.uniform(300, 3200, k)
    vy, vx = rng.normal(0, 0.4, k), rng.normal(0, 0.4, k)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    out = np.empty((n, h, w), np.uint16)
    for i in range(n):
        img = np.full((h, w), 100.0, np.float32)
        for j in range(k):
            y0, x0, r = cy[j] + vy[j] * i, cx[j] + vx[j] * i, int(3 * s[j])
            ys = slice(max(0, int(y0) - r), min(h, int(y0) + r))
            xs = slice(max(0, int(x0) - r), min(w, int(x0) + r))
            d2 = (yy[ys, xs] - y0) ** 2 + (xx[ys, xs] - x0) ** 2
            img[ys, xs] += amp[j] * np.exp(-d2 / (2 * s[j] ** 2))
        out[i] = np.clip(rng.poisson(img), 0, 4095)
    return out


@dataclass
class Input:
    name: str
    pictures: list[np.ndarray] | None = None  # coded one by one by every codec
    stack: np.ndarray | None = None  # one chunk for array codecs, frame by frame otherwise

    @property
    def nbytes(self) -> int:
        return sum(p.nbytes for p in self.pictures) if self.pictures else self.stack.nbytes

    @property
    def kind(self) -> str:
        return "pictures" if self.pictures is not None else "frames"


def inputs(n: int) -> list[Input]:
    mosaic = np.ascontiguousarray(_pan.mosaic(1920, 1080)[:1080, :1920])
    return [
        Input("photos", pictures=photos()),
        Input("mosaic 1080p", pictures=[mosaic]),
        Input("screen", pictures=[screen()]),
        Input("camera pan", stack=Pan(n, 1280, 720).read(0, n)),
        Input("still, noise", stack=still_noise(n)),
        Input("still, moving object", stack=moving_object(n)),
        Input("16-bit stack", stack=microscopy(min(n, 32))),
    ]


# --- codecs ---------------------------------------------------------------------------------


@dataclass
class Codec:
    name: str
    encode: Callable[[np.ndarray], bytes]
    decode: Callable[[bytes, np.ndarray], np.ndarray]  # (data, like) -> array
    per_frame: bool  # a picture codec: each frame on its own
    takes: Callable[[np.ndarray], bool] = lambda a: True
    slow: bool = False
    stacks_only: bool = False


def pillow(fmt: str, **opts: Any) -> tuple[Callable[..., bytes], Callable[..., np.ndarray]]:
    def encode(a: np.ndarray) -> bytes:
        buf = io.BytesIO()
        Image.fromarray(a).save(buf, fmt, **opts)
        return buf.getvalue()

    def decode(data: bytes, like: np.ndarray) -> np.ndarray:
        with Image.open(io.BytesIO(data)) as im:
            im.load()
            return np.asarray(im).reshape(like.shape).astype(like.dtype, copy=False)

    return encode, decode


def numcodec(c: Any) -> tuple[Callable[..., bytes], Callable[..., np.ndarray]]:
    def encode(a: np.ndarray) -> bytes:
        return bytes(c.encode(a))

    def decode(data: bytes, like: np.ndarray) -> np.ndarray:
        return np.frombuffer(c.decode(data), like.dtype).reshape(like.shape)

    return encode, decode


def vesk_codec(c: Any) -> tuple[Callable[..., bytes], Callable[..., np.ndarray]]:
    return c.encode, lambda data, like: c.decode(data)


def u8_colour(a: np.ndarray) -> bool:
    return a.dtype == np.uint8 and a.ndim == 3 and a.shape[-1] in (3, 4)


def png_kind(a: np.ndarray) -> bool:
    return a.dtype == np.uint8 or a.ndim == 2


def codecs(quick: bool) -> list[Codec]:
    from pillow_jxl import JpegXLImagePlugin  # noqa: F401  (registers JXL with Pillow)

    JpegXLImagePlugin.DECODE_THREADS = 0  # one core, as every other codec here
    numcodecs.blosc.set_nthreads(1)
    out = [
        Codec("vesk.Lossless zstd", *vesk_codec(vesk.Lossless()), per_frame=False),
        Codec("vesk.Lossless zstd max", *vesk_codec(vesk.Lossless(level="max")), False, slow=True),
        Codec("vesk.Lossless lzma", *vesk_codec(vesk.Lossless(compressor="lzma")), False),
        Codec(
            "vesk.Lossless long window",
            *vesk_codec(vesk.Lossless(long_window=True)),
            False,
            stacks_only=True,
        ),
        Codec("Pillow PNG", *pillow("PNG"), True, takes=png_kind),
        Codec("Pillow PNG optimize", *pillow("PNG", optimize=True), True, png_kind, slow=True),
        Codec("WebP lossless m0", *pillow("WEBP", lossless=True, method=0), True, u8_colour),
        Codec(
            "WebP lossless m6", *pillow("WEBP", lossless=True, method=6), True, u8_colour, slow=True
        ),
        *(
            Codec(
                f"JPEG XL lossless e{e}",
                *pillow("JXL", lossless=True, effort=e, num_threads=1),
                True,
                slow=e == 7,
            )
            for e in (1, 3, 7)
        ),
        Codec("numcodecs Zstd(3)", *numcodec(numcodecs.Zstd(level=3)), False),
        Codec(
            "Blosc zstd shuffle",
            *numcodec(numcodecs.Blosc("zstd", 5, numcodecs.Blosc.SHUFFLE)),
            False,
        ),
        Codec(
            "Blosc zstd bitshuffle",
            *numcodec(numcodecs.Blosc("zstd", 5, numcodecs.Blosc.BITSHUFFLE)),
            False,
        ),
        Codec("numcodecs LZMA(6)", *numcodec(numcodecs.LZMA(preset=6)), False, slow=True),
        Codec("vesk.Delta", *vesk_codec(vesk.Delta()), False),
    ]
    return [c for c in out if not (quick and c.slow)]


# --- measuring ------------------------------------------------------------------------------


def cpu_seconds(f: Callable[[], Any]) -> tuple[float, Any]:
    """The least process CPU time of f over repeated runs (up to 3, and no
    more than about a second of runs), and its last result."""
    best, spent, result = float("inf"), 0.0, None
    for _ in range(3):
        t = time.process_time()
        result = f()
        dt = time.process_time() - t
        best, spent = min(best, dt), spent + dt
        if spent > 1.0:
            break
    return best, result


@dataclass
class Row:
    codec: str
    ratio: float
    encode: float  # MB/s
    decode: float


def measure(codec: Codec, item: Input) -> Row | None:
    if codec.stacks_only and item.stack is None:
        return None
    arrays = item.pictures if item.pictures is not None else [item.stack]
    if codec.per_frame and item.stack is not None:
        arrays = list(item.stack)
    if not all(codec.takes(a) for a in arrays):
        return None
    te, stored = cpu_seconds(lambda: [codec.encode(a) for a in arrays])
    td, back = cpu_seconds(lambda: [codec.decode(d, a) for d, a in zip(stored, arrays)])
    for a, b in zip(arrays, back):
        if a.shape != b.shape or not np.array_equal(a, b):
            raise AssertionError(f"{codec.name} does not give {item.name} back")
    mb = item.nbytes / 1e6
    return Row(codec.name, item.nbytes / sum(len(d) for d in stored), mb / te, mb / td)


def load() -> str:
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


# --- the goals -------------------------------------------------------------------------------


def goals(results: dict[str, dict[str, Row]]) -> list[str]:
    out = []

    def line(ok: bool, what: str, detail: str) -> None:
        out.append(f"  {'met   ' if ok else 'MISSED'}  {what}: {detail}")

    me = "vesk.Lossless zstd"
    p = results.get("photos", {})
    if me in p:
        m = p[me]
        for peer, factor in (("WebP lossless m0", 1), ("JPEG XL lossless e1", 1)):
            if peer in p:
                line(
                    m.ratio > p[peer].ratio * factor,
                    f"photos, ratio ahead of {peer}",
                    f"{m.ratio:.3f} vs {p[peer].ratio:.3f} ({m.ratio / p[peer].ratio:.3f}x)",
                )
        if "Pillow PNG optimize" in p:
            r = m.ratio / p["Pillow PNG optimize"].ratio
            line(r >= 1.10, "photos, ratio at least 1.10x PNG optimize's", f"{r:.3f}x")
        if "Pillow PNG" in p:
            png = p["Pillow PNG"]
            line(
                m.encode >= 5 * png.encode,
                "photos, encode at least 5x PNG's",
                f"{m.encode:.1f} vs {png.encode:.1f} MB/s ({m.encode / png.encode:.2f}x)",
            )
            line(
                m.decode >= 1.5 * png.decode,
                "photos, decode at least 1.5x PNG's",
                f"{m.decode:.1f} vs {png.decode:.1f} MB/s ({m.decode / png.decode:.2f}x)",
            )
    for name in ("camera pan", "still, noise", "still, moving object", "16-bit stack"):
        rows = results.get(name, {})
        mine = [r for k, r in rows.items() if k.startswith("vesk.Lossless")]
        peers = [r for k, r in rows.items() if not k.startswith("vesk.Lossless")]
        if not mine or not peers:
            continue
        m, best = (
            rows.get(me) or max(mine, key=lambda r: r.ratio),
            max(peers, key=lambda r: r.ratio),
        )
        line(
            m.ratio > best.ratio,
            f"{name}, the best ratio",
            f"{m.ratio:.3f} vs {best.codec} {best.ratio:.3f} ({m.ratio / best.ratio:.2f}x)",
        )
        if name != "16-bit stack" and "numcodecs LZMA(6)" in rows:
            lz = rows["numcodecs LZMA(6)"]
            line(
                m.encode >= 10 * lz.encode,
                f"{name}, encode at least 10x LZMA(6)'s",
                f"{m.encode:.1f} vs {lz.encode:.2f} MB/s ({m.encode / lz.encode:.1f}x)",
            )
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="12 frames, no slow peers")
    ap.add_argument("--frames", type=int, default=None, help="frames per stack (default 48)")
    ap.add_argument("--only", default="", help="inputs to run, by name, comma-separated")
    args = ap.parse_args()
    n = args.frames or (12 if args.quick else 48)
    print(f"load average at the start: {load()}", flush=True)
    print(f"{os.cpu_count()} cores; MB/s per core from process CPU time", flush=True)
    results: dict[str, dict[str, Row]] = {}
    cs = codecs(args.quick)
    only = {s.strip() for s in args.only.split(",") if s.strip()}
    for item in inputs(n):
        if only and item.name not in only:
            continue
        shape = (
            f"{len(item.pictures)} pictures"
            if item.pictures is not None
            else f"{item.stack.shape} {item.stack.dtype}"
        )
        print(f"\n{item.name} ({shape}, {item.nbytes / 1e6:.1f} MB; load {load()})", flush=True)
        print("| codec | ratio | encode MB/s | decode MB/s |\n|---|---|---|---|", flush=True)
        results[item.name] = {}
        for codec in cs:
            row = measure(codec, item)
            if row is None:
                continue
            results[item.name][codec.name] = row
            print(
                f"| {row.codec} | {row.ratio:.3f} | {row.encode:.1f} | {row.decode:.1f} |",
                flush=True,
            )
    print(f"\ngoals (load average at the end: {load()})")
    print("\n".join(goals(results)))


if __name__ == "__main__":
    main()
