"""The lossy round trip with vesk_cpp: encode a picture, decode it, see what it cost.

    bash tools/demo.sh                            the astronaut at quality 5
    bash tools/demo.sh picture.webp --quality 9   any picture Pillow opens
    bash tools/demo.sh --preset extreme           the presets: normal, extreme
    bash tools/demo.sh --colour ycocg             RGB coded as YCoCg planes
    bash tools/demo.sh --sweep                    qualities 0..15, both presets and
                                                  colour modes, against JPEG and WebP
    bash tools/demo.sh --lossless                 the lossless sizes: vesk, PNG, WebP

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


def to_ycocg(img):
    """An RGB picture as the YCoCg planes the codec codes better: Y (0..255),
    and Co, Cg (-255..255) halved and raised to (Co + 255) / 2, (Cg + 255) / 2."""
    ycc = img.astype(np.int32)
    vesk_cpp.ycocg_forward(ycc)  # in place, exact
    out = ycc.astype(np.float32)
    out[..., 1:] = (out[..., 1:] + 255) * 0.5
    return out


def from_ycocg(decoded):
    """RGB from decoded YCoCg planes (uint8), undoing the halving."""
    ycc = decoded.astype(np.float32)
    ycc[..., 1:] = 2 * ycc[..., 1:] - 255
    vesk_cpp.ycocg_inverse(ycc)  # in place; exact for whole numbers
    return np.clip(ycc, 0, 255).astype(np.uint8)


def round_trip(img, quality, preset, step=lambda text: None, colour="rgb"):
    """Encodes and decodes img; returns the stream, the decoded picture and both times."""
    h, w = img.shape[:2]
    ycocg = colour == "ycocg" and img.ndim == 3
    planes = to_planes(to_ycocg(img) if ycocg else img)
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
    if ycocg:
        decoded = from_ycocg(decoded)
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


def report(img, name, quality, preset, out, colour="rgb"):
    h, w = img.shape[:2]
    step = Steps(h * w >= LARGE)
    if step.on:
        sys.stderr.write(f"{name} is large ({w} x {h}): each step is reported when done\n")
    if colour == "ycocg" and img.ndim == 2:
        print("note         a grey picture has no colour to transform: coded as it is")
    stream, decoded, t_enc, t_dec = round_trip(img, quality, preset, step, colour)
    chans = 1 if img.ndim == 2 else img.shape[2]
    bpp = 8 * len(stream) / (h * w)
    step("comparing")
    db = psnr(img, decoded)
    step("writing the decoded picture")
    print(
        f"picture      {name}: {w} x {h}, {chans} channel{'s' * (chans > 1)}, {img.nbytes:,} bytes"
    )
    print(
        f"settings     quality {quality}, preset {preset} (lzma {LZMA_LEVEL[preset]})"
        + (", YCoCg planes" if colour == "ycocg" and img.ndim == 3 else "")
    )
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


def bpp_at(points, db):
    """Bits per pixel at `db` on a rate-distortion curve of (bpp, dB)
    points, by linear interpolation; None outside the curve."""
    pts = sorted((d, b) for b, d in points if np.isfinite(d))
    if not pts or not pts[0][0] <= db <= pts[-1][0]:
        return None
    return float(np.interp(db, [d for d, _ in pts], [b for _, b in pts]))


def peer_curve(img, fmt, qualities, **options):
    """(bpp, dB) of Pillow's JPEG or WebP at each quality."""
    import io

    h, w = img.shape[:2]
    points = []
    for q in qualities:
        buf = io.BytesIO()
        Image.fromarray(img).save(buf, fmt, quality=q, **options)
        back = np.asarray(
            Image.open(io.BytesIO(buf.getvalue())).convert("L" if img.ndim == 2 else "RGB")
        )
        db = psnr(img, back)
        points.append((8 * buf.tell() / (h * w), np.inf if db is None else db))
    return points


MODES = [("normal", "rgb"), ("extreme", "rgb"), ("normal", "ycocg"), ("extreme", "ycocg")]


def sweep(img, name, out):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    modes = MODES if img.ndim == 3 else MODES[:2]
    h, w = img.shape[:2]
    rows = {}
    total = 16 * len(modes) + 2
    for i, (mode, q) in enumerate((m, q) for m in modes for q in range(16)):
        progress(i, total, f"{mode[0]} {mode[1]} quality {q}")
        stream, decoded, t_enc, t_dec = round_trip(img, q, mode[0], colour=mode[1])
        db = psnr(img, decoded)
        rows[mode, q] = (8 * len(stream) / (h * w), np.inf if db is None else db, t_enc, t_dec)
    progress(total - 2, total, "JPEG")
    jpeg = peer_curve(img, "JPEG", range(5, 101, 5), subsampling=0)
    progress(total - 1, total, "WebP")
    webp = peer_curve(img, "WEBP", range(5, 101, 5))
    progress(total, total, "done")

    print(f"{name}: {w} x {h}")
    heads = [f"{c} {p}" for p, c in modes]
    print("quality   PSNR dB (rgb)   bpp: " + "   ".join(heads))
    for q in range(16):
        db = rows[("normal", "rgb"), q][1]
        bpps = "   ".join(f"{rows[m, q][0]:{len(t)}.3f}" for m, t in zip(modes, heads, strict=True))
        print(f"{q:7d}   {db:13.2f}   bpp: {bpps}")

    curves = {f"{c} {p}": [rows[(p, c), q][:2] for q in range(16)] for p, c in modes}
    curves["JPEG 4:4:4"] = jpeg
    curves["WebP"] = webp
    print("bits per pixel at the PSNR of quality 5 and 9 (rgb, normal):")
    for q in (5, 9):
        db = rows[("normal", "rgb"), q][1]
        if not np.isfinite(db):
            continue
        base = rows[("normal", "rgb"), q][0]
        cells = []
        for label, pts in curves.items():
            b = bpp_at(pts, db)
            cells.append(f"{label} " + ("-" if b is None else f"{b:.3f} ({b / base:.0%})"))
        print(f"  {db:.2f} dB: " + ", ".join(cells))

    fig, ax = plt.subplots(figsize=(7, 4.5))
    for label, marker in zip(curves, "os^vxd", strict=False):
        pts = [p for p in curves[label] if np.isfinite(p[1])]
        ax.plot([b for b, _ in pts], [d for _, d in pts], marker=marker, ms=4, label=label)
    # From quality 10 on both steps are 1: qualities 10 to 15 give one point.
    for q, text in [(0, "q0"), (5, "q5"), (9, "q9"), (10, "q10-15")]:
        ax.annotate(
            text, rows[("normal", "rgb"), q][:2], textcoords="offset points", xytext=(6, -12)
        )
    ax.set_xlabel("bits per pixel")
    ax.set_ylabel("PSNR (dB)")
    ax.set_title(f"vesk_cpp lossy codec on {name}, qualities 0 to 15")
    ax.grid(True, alpha=0.3)
    ax.legend()
    out.mkdir(parents=True, exist_ok=True)
    fig.savefig(out / "rate_distortion.png", dpi=120, bbox_inches="tight")
    print(f"written {shown(out / 'rate_distortion.png')}")


def lossless(img, name):
    """The picture's lossless size with vesk's lossless codec, PNG and WebP."""
    import io

    h, w = img.shape[:2]
    print(f"picture      {name}: {w} x {h}, {img.nbytes:,} bytes")
    rows = []
    try:
        import vesk

        codec = vesk.Lossless()
    except (ImportError, AttributeError) as e:
        print(f"note         vesk.Lossless is not here ({e})")
    else:
        t0 = time.perf_counter()
        chunk = codec.encode(img)
        t1 = time.perf_counter()
        back = codec.decode(chunk)
        t2 = time.perf_counter()
        assert np.array_equal(back, img), "vesk.Lossless did not give the picture back"
        rows.append(("vesk.Lossless", len(chunk), t1 - t0, t2 - t1))
    for label, fmt, options in [
        ("PNG", "PNG", {}),
        ("PNG optimize", "PNG", {"optimize": True}),
        ("WebP lossless m0", "WEBP", {"lossless": True, "method": 0}),
        ("WebP lossless", "WEBP", {"lossless": True}),
        ("WebP lossless m6", "WEBP", {"lossless": True, "method": 6}),
    ]:
        buf = io.BytesIO()
        t0 = time.perf_counter()
        Image.fromarray(img).save(buf, fmt, **options)
        t1 = time.perf_counter()
        back = np.asarray(Image.open(io.BytesIO(buf.getvalue())))
        t2 = time.perf_counter()
        rows.append((label, buf.tell(), t1 - t0, t2 - t1))
    for label, size, te, td in rows:
        print(
            f"{label:<18} {size:>11,} bytes  ratio {img.nbytes / size:5.2f}  "
            f"{8 * size / (h * w):6.3f} bpp  encode {seconds(te)}, decode {seconds(td)}"
        )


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
    ap.add_argument(
        "--colour",
        default="rgb",
        choices=["rgb", "ycocg"],
        help="code RGB as it is (rgb, the default) or as YCoCg planes (fewer bits)",
    )
    ap.add_argument(
        "--sweep",
        action="store_true",
        help="all qualities, both presets and colour modes, against JPEG and WebP",
    )
    ap.add_argument(
        "--lossless", action="store_true", help="the lossless sizes: vesk, PNG and WebP"
    )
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
    if args.lossless:
        lossless(img, name)
    elif args.sweep:
        sweep(img, name, args.out)
    else:
        report(img, name, args.quality, args.preset, args.out, args.colour)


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
