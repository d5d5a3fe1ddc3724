"""The lossy round trip with vesk_cpp: encode a picture, decode it, see what it cost.

    bash tools/demo.sh                          the astronaut at quality 5
    bash tools/demo.sh picture.jpg --quality 9  any PNG or JPEG, grey or colour
    bash tools/demo.sh --preset Extreme         lzma's preset 9 instead of 2
    bash tools/demo.sh --sweep                  qualities 0..15, both presets

The decoded picture and a side-by-side comparison (or, with --sweep, a
rate-distortion plot) are written to out/demo/.
"""

import argparse
import pathlib
import sys
import time

import numpy as np
from PIL import Image, ImageDraw

import vesk_cpp

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "out" / "demo"


def load_picture(path):
    """The picture as uint8, (h, w) for grey or (h, w, 3) for colour."""
    if path is None:
        import skimage.data

        return skimage.data.astronaut()
    img = Image.open(path)
    grey = img.mode in ("1", "L", "LA", "I", "I;16", "F")
    return np.asarray(img.convert("L" if grey else "RGB"))


def to_planes(img):
    """What the encoder takes: float32 planes, channel first, padded to multiples of 16."""
    img = img[:, :, None] if img.ndim == 2 else img
    h, w = img.shape[:2]
    padded = np.pad(img, ((0, -h % 16), (0, -w % 16), (0, 0)), mode="edge")
    return np.ascontiguousarray(padded.transpose(2, 0, 1), dtype=np.float32)


def round_trip(img, quality, preset):
    """Encodes and decodes img; returns the stream, the decoded picture and both times."""
    h, w = img.shape[:2]
    planes = to_planes(img)
    chans = planes.shape[0]
    meta = {}  # {"bit10": True} for 10-bit samples

    t0 = time.perf_counter()
    stream = vesk_cpp.c_encode_lossy(planes, chans, quality, preset, meta)
    t1 = time.perf_counter()
    # The stream holds neither the size nor the channel count: the caller
    # passes them back (width before height), with the same metadata.
    decoded = vesk_cpp.c_decode_lossy(stream, w, h, chans, meta)  # (h, w, chans) uint8
    t2 = time.perf_counter()
    return stream, decoded.reshape(img.shape), t1 - t0, t2 - t1


def shown(path):
    """path as seen from the checkout's top, where the demo runs."""
    return path.relative_to(ROOT)


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255**2 / mse)


def side_by_side(img, decoded, labels, gain=8):
    """original | decoded | difference times gain, with a label over each."""
    diff = np.clip(np.abs(img.astype(np.int16) - decoded) * gain, 0, 255).astype(np.uint8)
    gap = np.full(img.shape[:1] + (8,) + img.shape[2:], 255, np.uint8)
    row = Image.fromarray(np.concatenate([img, gap, decoded, gap, diff], axis=1)).convert("RGB")
    sheet = Image.new("RGB", (row.width, row.height + 24), "white")
    sheet.paste(row, (0, 24))
    draw = ImageDraw.Draw(sheet)
    for i, text in enumerate(labels):
        draw.text((i * (img.shape[1] + 8) + 4, 6), text, fill="black")
    return sheet


def report(img, name, quality, preset):
    stream, decoded, t_enc, t_dec = round_trip(img, quality, preset)
    h, w = img.shape[:2]
    chans = 1 if img.ndim == 2 else img.shape[2]
    bpp = 8 * len(stream) / (h * w)
    db = psnr(img, decoded)
    print(
        f"picture      {name}: {w} x {h}, {chans} channel{'s' * (chans > 1)}, {img.nbytes:,} bytes"
    )
    print(f"settings     quality {quality}, preset {preset!r}")
    print(f"stream       {len(stream):,} bytes")
    ratio = img.nbytes / len(stream)
    print(f"rate         {bpp:.3f} bits per pixel, compression ratio {ratio:.1f}:1")
    print(f"quality      PSNR {db:.2f} dB")
    print(f"time         encode {t_enc * 1e3:.1f} ms, decode {t_dec * 1e3:.1f} ms")

    OUT.mkdir(parents=True, exist_ok=True)
    Image.fromarray(decoded).save(OUT / "decoded.png")
    labels = ["original", f"decoded: q{quality}, {bpp:.2f} bpp, {db:.2f} dB", "difference x8"]
    side_by_side(img, decoded, labels).save(OUT / "side_by_side.png")
    print(f"written      {shown(OUT / 'decoded.png')}, {shown(OUT / 'side_by_side.png')}")


def progress(done, total, text, width=32):
    filled = width * done // total
    sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {done}/{total} {text:<24}")
    if done == total:
        sys.stderr.write("\n")
    sys.stderr.flush()


def sweep(img, name):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    presets = ["normal", "Extreme"]  # any name but "Extreme" means lzma's preset 2
    h, w = img.shape[:2]
    rows = {}
    total = 16 * len(presets)
    for i, (preset, q) in enumerate((p, q) for p in presets for q in range(16)):
        progress(i, total, f"{preset} quality {q}")
        stream, decoded, t_enc, t_dec = round_trip(img, q, preset)
        rows[preset, q] = (8 * len(stream) / (h * w), psnr(img, decoded), t_enc, t_dec)
    progress(total, total, "done")

    print(f"{name}: {w} x {h}")
    print("quality   PSNR dB   bpp (normal)   bpp (Extreme)   encode ms (normal, Extreme)")
    for q in range(16):
        (b2, db, e2, _), (b9, _, e9, _) = rows["normal", q], rows["Extreme", q]
        print(f"{q:7d}   {db:7.2f}   {b2:12.3f}   {b9:13.3f}   {e2 * 1e3:9.1f} {e9 * 1e3:9.1f}")

    fig, ax = plt.subplots(figsize=(7, 4.5))
    for preset, lvl, marker in zip(presets, (2, 9), "os", strict=True):
        bpp = [rows[preset, q][0] for q in range(16)]
        db = [rows[preset, q][1] for q in range(16)]
        ax.plot(bpp, db, marker=marker, label=f"preset {preset!r} (lzma {lvl})")
    # From quality 10 on both steps are 1: qualities 10 to 15 give one point.
    for q, text in [(0, "q0"), (5, "q5"), (9, "q9"), (10, "q10-15")]:
        ax.annotate(text, rows["normal", q][:2], textcoords="offset points", xytext=(6, -12))
    ax.set_xlabel("bits per pixel")
    ax.set_ylabel("PSNR (dB)")
    ax.set_title(f"vesk_cpp lossy codec on {name}, qualities 0 to 15")
    ax.grid(True, alpha=0.3)
    ax.legend()
    OUT.mkdir(parents=True, exist_ok=True)
    fig.savefig(OUT / "rate_distortion.png", dpi=120, bbox_inches="tight")
    print(f"written {shown(OUT / 'rate_distortion.png')}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("picture", nargs="?", help="a PNG or JPEG file (default: the astronaut)")
    ap.add_argument(
        "--quality",
        type=int,
        default=5,
        choices=range(16),
        metavar="0..15",
        help="higher is finer (default 5)",
    )
    ap.add_argument(
        "--preset", default="normal", help='"Extreme" for lzma preset 9, anything else for preset 2'
    )
    ap.add_argument("--sweep", action="store_true", help="all qualities, both presets")
    args = ap.parse_args()

    img = load_picture(args.picture)
    name = pathlib.Path(args.picture).name if args.picture else "astronaut"
    if args.sweep:
        sweep(img, name)
    else:
        report(img, name, args.quality, args.preset)


if __name__ == "__main__":
    main()
