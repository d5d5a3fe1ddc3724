"""The lossy round trip with vesk_cpp: encode a picture, decode it, see what it cost.

    bash tools/demo.sh                            the astronaut at quality 5
    bash tools/demo.sh picture.webp --quality 9   any picture Pillow opens
    bash tools/demo.sh --preset extreme           the presets: normal, extreme
    bash tools/demo.sh --sweep                    qualities 0..15, both presets

The decoded picture and a side-by-side comparison (or, with --sweep, a
rate-distortion plot) are written to out/demo/ (--out to choose another
folder).
"""

import argparse
import os
import pathlib
import sys
import time

import numpy as np
from PIL import Image, ImageDraw

import vesk_cpp

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROG = "lossy_roundtrip"

# The user's name for each preset, and the string the encoder takes for it:
# "Extreme" selects lzma's preset 9, any other string its preset 2.
PRESETS = {"normal": "", "extreme": "Extreme"}
LZMA_LEVEL = {"normal": 2, "extreme": 9}

LARGE = 4_000_000  # pixels from which the steps are reported as they run
SHEET_PANEL = 1280  # widest panel of the comparison sheet, in pixels


def fail(msg):
    """One line on stderr and exit status 1."""
    sys.stderr.write(f"{PROG}: {msg}\n")
    raise SystemExit(1)


def to_8bit(a, mode):
    """Samples of a deep picture scaled to uint8, and a note saying how.

    16-bit modes span 0..65535; 32-bit integer and float pictures are taken
    as 8-bit when they stay in 0..255, as 16-bit when they stay in 0..65535,
    float ones in 0..1 as such, and anything else by their largest value."""
    top = float(a.max()) if a.size else 0.0
    if mode.startswith("I;16"):
        full, what = 65535.0, "16-bit samples"
    elif mode == "F" and 0 <= float(a.min()) and top <= 1.0:
        full, what = 1.0, "float samples in 0..1"
    elif 0 <= float(a.min()) and top <= 255:
        return a.astype(np.uint8), None
    elif top <= 65535:
        full, what = 65535.0, "16-bit samples"
    else:
        full, what = top, f"samples up to {top:g}"
    scaled = np.rint(np.clip(a.astype(np.float64), 0, full) * (255 / full)).astype(np.uint8)
    return scaled, f"{what} scaled to 8 bits"


def load_picture(path, shown):
    """The picture as uint8, (h, w) for grey or (h, w, 3) for colour, and notes
    on what was changed to get there. Any failure ends the demo with one line
    naming the file as the user gave it."""
    if path is None:
        try:
            import skimage.data
        except ImportError:
            fail("no picture given, and the default one needs scikit-image")
        return skimage.data.astronaut(), []
    try:
        with Image.open(path) as img:
            img.load()
            return picture_array(img)
    except FileNotFoundError:
        fail(f"{shown}: no such file")
    except IsADirectoryError:
        fail(f"{shown}: is a folder, not a picture")
    except PermissionError:
        fail(f"{shown}: not allowed to read it")
    except Image.DecompressionBombError as e:
        fail(f"{shown}: too large for Pillow ({e})")
    except Image.UnidentifiedImageError:
        fail(f"{shown}: not a picture Pillow can read")
    except (OSError, ValueError, SyntaxError) as e:
        fail(f"{shown}: cannot read the picture ({e})")


def picture_array(img):
    notes = []
    has_alpha = img.mode in ("RGBA", "LA", "La", "RGBa", "PA") or (
        img.mode == "P" and "transparency" in img.info
    )
    if has_alpha:
        notes.append("alpha channel dropped (the demo encodes grey or RGB)")
    if img.mode in ("I", "I;16", "I;16L", "I;16B", "I;16N", "F"):
        a, note = to_8bit(np.asarray(img), img.mode)
        if note:
            notes.append(note)
        return a, notes
    grey = img.mode in ("1", "L", "LA", "La")
    return np.asarray(img.convert("L" if grey else "RGB")), notes


def to_planes(img):
    """What the encoder takes: float32 planes, channel first, padded to multiples of 16."""
    img = img[:, :, None] if img.ndim == 2 else img
    h, w = img.shape[:2]
    padded = np.pad(img, ((0, -h % 16), (0, -w % 16), (0, 0)), mode="edge")
    return np.ascontiguousarray(padded.transpose(2, 0, 1), dtype=np.float32)


def round_trip(img, quality, preset, step=lambda text: None):
    """Encodes and decodes img; returns the stream, the decoded picture and both times."""
    h, w = img.shape[:2]
    planes = to_planes(img)
    chans = planes.shape[0]
    meta = {}  # the key "bit10" (whatever its value) selects the steps for 10-bit samples

    step("encoding")
    t0 = time.perf_counter()
    stream = vesk_cpp.c_encode_lossy(planes, chans, quality, PRESETS[preset], meta)
    t1 = time.perf_counter()
    step("decoding")
    # The stream holds neither the size nor the channel count: the caller
    # passes them back (width before height), with the same metadata.
    decoded = vesk_cpp.c_decode_lossy(stream, w, h, chans, meta)  # (h, w, chans) uint8
    t2 = time.perf_counter()
    return stream, decoded.reshape(img.shape), t1 - t0, t2 - t1


def shown(path):
    """path as seen from the checkout's top, where the demo runs, if it is inside."""
    try:
        return path.resolve().relative_to(ROOT)
    except ValueError:
        return path


def psnr(a, b):
    """Peak signal-to-noise ratio in dB, None for identical pictures."""
    mse = 0.0
    for lo in range(0, a.shape[0], 256):  # in bands of rows: no float copy of a huge picture
        d = a[lo : lo + 256].astype(np.float64) - b[lo : lo + 256]
        mse += float(np.sum(d * d))
    mse /= a.size
    return None if mse == 0 else 10 * np.log10(255**2 / mse)


def seconds(t):
    return f"{t * 1e3:.1f} ms" if t < 1 else f"{t:.1f} s"


def db_text(db):
    return "identical to the original" if db is None else f"PSNR {db:.2f} dB"


def side_by_side(img, decoded, labels, gain=8):
    """original | decoded | difference times gain, with a label over each;
    pictures wider than SHEET_PANEL are shown downscaled. Returns the sheet
    and the scale."""
    h, w = img.shape[:2]
    scale = min(1.0, SHEET_PANEL / w)
    # The difference panel keeps the largest difference of each cell of
    # pixels, so that small errors stay visible when shrunk; it is made a
    # band of rows at a time, with no full-size temporaries.
    cell = max(1, int(1 / scale))
    rows = 64 * cell
    diff = np.concatenate(
        [
            max_pool(np.abs(img[lo : lo + rows].astype(np.int16) - decoded[lo : lo + rows]), cell)
            for lo in range(0, h, rows)
        ]
    )
    diff = np.clip(diff * gain, 0, 255).astype(np.uint8)
    panels = [Image.fromarray(img), Image.fromarray(decoded), Image.fromarray(diff)]
    if scale < 1:
        size = (SHEET_PANEL, max(1, round(h * scale)))
        shrink = {"resample": Image.Resampling.LANCZOS, "reducing_gap": 3.0}
        panels = [
            panels[0].resize(size, **shrink),
            panels[1].resize(size, **shrink),
            panels[2].resize(size),
        ]
    panels = [p.convert("RGB") for p in panels]
    pw, ph = panels[0].size
    sheet = Image.new("RGB", (3 * pw + 16, ph + 24), "white")
    draw = ImageDraw.Draw(sheet)
    for i, (panel, text) in enumerate(zip(panels, labels, strict=True)):
        sheet.paste(panel, (i * (pw + 8), 24))
        draw.text((i * (pw + 8) + 4, 6), text, fill="black")
    return sheet, scale


def max_pool(a, f):
    """The largest value of each f x f cell of a (h, w) or (h, w, c) array."""
    h, w = a.shape[0] // f * f, a.shape[1] // f * f
    a = a[:h, :w]
    return a.reshape(h // f, f, w // f, f, *a.shape[2:]).max(axis=(1, 3))


class Steps:
    """Reports the steps of a long run, one line each, with the time each took."""

    def __init__(self, on):
        self.on, self.text, self.t = on, None, 0.0

    def __call__(self, text=None):
        now = time.perf_counter()
        if self.on and self.text:
            sys.stderr.write(f"  {self.text}: {now - self.t:.1f} s\n")
            sys.stderr.flush()
        self.text, self.t = text, now


def report(img, name, quality, preset, out):
    h, w = img.shape[:2]
    step = Steps(h * w >= LARGE)
    if step.on:
        sys.stderr.write(f"{name} is large ({w} x {h}): each step is reported when done\n")
    stream, decoded, t_enc, t_dec = round_trip(img, quality, preset, step)
    chans = 1 if img.ndim == 2 else img.shape[2]
    bpp = 8 * len(stream) / (h * w)
    step("comparing")
    db = psnr(img, decoded)
    step("writing the decoded picture")
    print(
        f"picture      {name}: {w} x {h}, {chans} channel{'s' * (chans > 1)}, {img.nbytes:,} bytes"
    )
    print(f"settings     quality {quality}, preset {preset} (lzma {LZMA_LEVEL[preset]})")
    print(f"stream       {len(stream):,} bytes")
    print(
        f"rate         {bpp:.3f} bits per pixel, compression ratio {img.nbytes / len(stream):.1f}:1"
    )
    print(f"quality      {db_text(db)}")
    print(f"time         encode {seconds(t_enc)}, decode {seconds(t_dec)}")

    out.mkdir(parents=True, exist_ok=True)
    Image.fromarray(decoded).save(out / "decoded.png", compress_level=1 if step.on else 6)
    step("writing the comparison sheet")
    labels = [
        "original",
        f"decoded: q{quality}, {bpp:.2f} bpp, " + ("identical" if db is None else f"{db:.2f} dB"),
        "difference x8",
    ]
    sheet, scale = side_by_side(img, decoded, labels)
    sheet.save(out / "side_by_side.png")
    step()
    size = "" if scale == 1 else f" (shown at {scale:.0%} of full size)"
    print(f"written      {shown(out / 'decoded.png')}, {shown(out / 'side_by_side.png')}{size}")


def progress(done, total, text, width=32):
    """A bar redrawn in place on a terminal; one line per step otherwise."""
    if sys.stderr.isatty():
        filled = width * done // total
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {done}/{total} {text:<24}")
        if done == total:
            sys.stderr.write("\n")
    else:
        sys.stderr.write(f"{done}/{total} {text}\n")
    sys.stderr.flush()


def sweep(img, name, out):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    presets = list(PRESETS)
    h, w = img.shape[:2]
    rows = {}
    total = 16 * len(presets)
    for i, (preset, q) in enumerate((p, q) for p in presets for q in range(16)):
        progress(i, total, f"{preset} quality {q}")
        stream, decoded, t_enc, t_dec = round_trip(img, q, preset)
        db = psnr(img, decoded)
        rows[preset, q] = (8 * len(stream) / (h * w), np.inf if db is None else db, t_enc, t_dec)
    progress(total, total, "done")

    print(f"{name}: {w} x {h}")
    print("quality   PSNR dB   bpp (normal)   bpp (extreme)   encode ms (normal, extreme)")
    for q in range(16):
        (b2, db, e2, _), (b9, _, e9, _) = rows["normal", q], rows["extreme", q]
        print(f"{q:7d}   {db:7.2f}   {b2:12.3f}   {b9:13.3f}   {e2 * 1e3:9.1f} {e9 * 1e3:9.1f}")

    fig, ax = plt.subplots(figsize=(7, 4.5))
    for preset, marker in zip(presets, "os", strict=False):
        bpp = [rows[preset, q][0] for q in range(16)]
        db = [rows[preset, q][1] for q in range(16)]
        ax.plot(bpp, db, marker=marker, label=f"preset {preset} (lzma {LZMA_LEVEL[preset]})")
    # From quality 10 on both steps are 1: qualities 10 to 15 give one point.
    for q, text in [(0, "q0"), (5, "q5"), (9, "q9"), (10, "q10-15")]:
        ax.annotate(text, rows["normal", q][:2], textcoords="offset points", xytext=(6, -12))
    ax.set_xlabel("bits per pixel")
    ax.set_ylabel("PSNR (dB)")
    ax.set_title(f"vesk_cpp lossy codec on {name}, qualities 0 to 15")
    ax.grid(True, alpha=0.3)
    ax.legend()
    out.mkdir(parents=True, exist_ok=True)
    fig.savefig(out / "rate_distortion.png", dpi=120, bbox_inches="tight")
    print(f"written {shown(out / 'rate_distortion.png')}")


def main():
    sys.stdout.reconfigure(line_buffering=True)  # lines in order when redirected
    ap = argparse.ArgumentParser(prog=PROG, description=__doc__.splitlines()[0])
    ap.add_argument(
        "picture",
        nargs="?",
        type=pathlib.Path,
        help="any picture Pillow opens: PNG, JPEG, WebP, TIFF, ... (default: the astronaut)",
    )
    ap.add_argument(
        "--quality",
        type=int,
        default=5,
        choices=range(16),
        metavar="0..15",
        help="higher is finer (default 5)",
    )
    ap.add_argument(
        "--preset",
        default="normal",
        type=str.lower,
        choices=list(PRESETS),
        help="normal (lzma preset 2, the default) or extreme (preset 9: smaller, slower)",
    )
    ap.add_argument("--sweep", action="store_true", help="all qualities, both presets")
    ap.add_argument(
        "--out",
        type=pathlib.Path,
        default=ROOT / "out" / "demo",
        help="folder for the pictures written (default out/demo)",
    )
    # tools/demo.sh copies a picture from outside the checkout and names the
    # original here, so that messages name the user's file.
    ap.add_argument("--shown-name", help=argparse.SUPPRESS)
    args = ap.parse_args()

    name_given = args.shown_name or (str(args.picture) if args.picture else None)
    img, notes = load_picture(args.picture, name_given)
    name = pathlib.Path(name_given).name if name_given else "astronaut"
    for note in notes:
        print(f"note         {note}")
    if min(img.shape[:2]) == 0:
        fail(f"{name_given}: the picture has no pixels")
    if args.sweep:
        sweep(img, name, args.out)
    else:
        report(img, name, args.quality, args.preset, args.out)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.stderr.write(f"\n{PROG}: interrupted\n")
        raise SystemExit(130) from None
    except BrokenPipeError:
        # The reader (head, say) has gone: stop quietly, as shell tools do.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        raise SystemExit(1) from None
