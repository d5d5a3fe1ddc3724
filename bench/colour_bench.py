"""vesk.Lossy's YCoCg mode against its default RGB streams, at equal PSNR.

For each of six scikit-image photographs: the PSNR that the default mode
reaches at quality 5, and the bits per pixel each mode needs for that PSNR,
read off its rate-distortion curve (qualities 0 to 15, interpolated).
Pillow's JPEG (4:4:4) and WebP are drawn beside them. The goal of the colour
mode (at least 30% fewer bits than the default over all six) is checked at
the end.

    bash bench/colour.sh [--quick]

--quick: two photographs, every other quality.
"""

from __future__ import annotations

import argparse
import io
import os
from collections.abc import Callable

import numpy as np
import skimage.data
from PIL import Image

import vesk

PHOTOS = ("astronaut", "coffee", "chelsea", "rocket", "hubble_deep_field", "stereo_motorcycle")

Curve = list[tuple[float, float]]  # (dB, bits per pixel), by dB


def photo(name: str) -> np.ndarray:
    a = getattr(skimage.data, name)()
    a = a[0] if isinstance(a, tuple) else a
    return np.ascontiguousarray(a[..., :3])


def psnr(a: np.ndarray, b: np.ndarray) -> float:
    mse = float(np.mean((a.astype(np.float64) - b) ** 2))
    return float("inf") if mse == 0 else 10 * np.log10(255**2 / mse)


def curve(
    img: np.ndarray,
    qualities: range,
    code: Callable[[np.ndarray, int], bytes],
    back: Callable[[bytes], np.ndarray],
) -> Curve:
    pts = []
    for q in qualities:
        stored = code(img, q)
        pts.append((psnr(back(stored), img), 8 * len(stored) / (img.shape[0] * img.shape[1])))
    return sorted(pts)


def bpp_at(pts: Curve, db: float) -> float:
    """Bits per pixel at `db`, interpolated; nan outside the curve (WebP, whose chroma is
    halved, does not reach every PSNR)."""
    dbs, bpps = [p for p, _ in pts], [b for _, b in pts]
    if not dbs[0] <= db <= dbs[-1]:
        return float("nan")
    return float(np.interp(db, dbs, bpps))


def lossy(
    colour: str, preset: str
) -> tuple[Callable[[np.ndarray, int], bytes], Callable[[bytes], np.ndarray]]:
    def code(img: np.ndarray, q: int) -> bytes:
        return bytes(vesk.Lossy(q, preset, colour=colour).encode(img))

    return code, lambda b: np.asarray(vesk.Lossy().decode(b))


def pillow(
    fmt: str, **opts: object
) -> tuple[Callable[[np.ndarray, int], bytes], Callable[[bytes], np.ndarray]]:
    def code(img: np.ndarray, q: int) -> bytes:
        buf = io.BytesIO()
        Image.fromarray(img).save(buf, fmt, quality=q, **opts)
        return buf.getvalue()

    return code, lambda b: np.asarray(Image.open(io.BytesIO(b)).convert("RGB"))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="two photographs, every other quality")
    args = ap.parse_args()
    names = PHOTOS[:2] if args.quick else PHOTOS
    qs = range(0, 16, 2 if args.quick else 1)
    pq = range(30, 101, 10 if args.quick else 5)
    modes = {
        "rgb": (lossy("rgb", "normal"), qs),
        "ycocg": (lossy("ycocg", "normal"), qs),
        "ycocg Extreme": (lossy("ycocg", "Extreme"), qs),
        "JPEG 4:4:4": (pillow("JPEG", subsampling=0), pq),
        "WebP": (pillow("WEBP", method=4), pq),
    }
    print(f"load average at the start: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print("bits per pixel at the PSNR of the default mode's quality 5\n")
    print("| photo | dB | " + " | ".join(modes) + " | ycocg fewer | Extreme fewer |")
    print("|---" * (len(modes) + 4) + "|")
    total = dict.fromkeys(modes, 0.0)
    for name in names:
        img = photo(name)
        code, back = modes["rgb"][0]
        db = psnr(back(code(img, 5)), img)
        bpp = {m: bpp_at(curve(img, q, *cb), db) for m, (cb, q) in modes.items()}
        for m in modes:
            total[m] += bpp[m]
        r = bpp["rgb"]
        print(
            f"| {name} | {db:.2f} | "
            + " | ".join(("-" if np.isnan(bpp[m]) else f"{bpp[m]:.3f}") for m in modes)
            + f" | {1 - bpp['ycocg'] / r:.1%} | {1 - bpp['ycocg Extreme'] / r:.1%} |",
            flush=True,
        )
    fewer = 1 - total["ycocg"] / total["rgb"]
    extreme = 1 - total["ycocg Extreme"] / total["rgb"]
    print(f"\nover all: ycocg {fewer:.1%} fewer bits, with Extreme {extreme:.1%}")
    print(f"  {'met   ' if fewer >= 0.30 else 'MISSED'}  ycocg at least 30% fewer bits than rgb")


if __name__ == "__main__":
    main()
