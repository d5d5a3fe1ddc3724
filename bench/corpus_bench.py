"""vesk.Lossless (versions 1 and 2) and its peers on the corpus of real data (bench/corpus.txt).

One table per kind of data: for every codec the ratio of totals (raw bytes
of the kind over the bytes stored) and the encode and decode speed in MB/s
(10^6 raw bytes per second of CPU time, one core; children such as ffmpeg
counted). Every result is decoded and compared with the input. The rows
"v2 ..." are the coder candidates of the kernel library, run by their C++
harness (build/.../vesk_lossless_v2_bench) on the same frames in the same
run. The goals of the lossless path follow the tables, met or missed.

    bash bench/lossless.sh [--quick] ...     (runs this after the first benchmark)
    python bench/corpus_bench.py [--quick] [--kinds photo,video] [--frames N] [--no-harness]

--quick: the first two items of each kind, 8 frames per clip or stack, and
no slow peer. --vesk-only: the rows of vesk.Lossless alone (no peer, no harness).
"""

from __future__ import annotations

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
from dataclasses import dataclass

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import corpus  # noqa: E402
import peers  # noqa: E402

# The next version's profiles that the goals are checked for besides
# vesk.Lossless: the default (contexts from the row above) and the maximum.
CHOSEN = ("v2 fast-rowctx-rans2", "v2 rans-med-bias")


@dataclass
class Row:
    codec: str
    raw: int
    stored: int
    encode_s: float
    decode_s: float

    @property
    def ratio(self) -> float:
        return self.raw / self.stored

    @property
    def encode(self) -> float:
        return self.raw / 1e6 / self.encode_s

    @property
    def decode(self) -> float:
        return self.raw / 1e6 / self.decode_s


def measure(codec: peers.Codec, items: list[corpus.Item]) -> Row | str:
    """The codec's totals over the items, or why it was left out."""
    raw = stored = 0
    te = td = 0.0
    for item in items:
        if codec.kind == "picture":
            arrays = item.frames
            if codec.slow and item.kind == "video":
                return "left out on clips (slow)"
        elif codec.kind == "video":
            arrays = [item.array if item.stack else item.array[None]]
        else:
            arrays = [item.array]
        if not all(codec.takes(a) for a in arrays):
            return f"cannot take {item.name} ({codec.why_not or 'its samples'})"
        try:
            e, data = peers.cpu_seconds(lambda: [codec.encode(a) for a in arrays])
            d, back = peers.cpu_seconds(lambda: [codec.decode(b, a) for b, a in zip(data, arrays)])
        except Exception as exc:
            if codec.name.startswith("vesk"):
                raise
            return f"failed on {item.name}: {exc}"
        for a, b in zip(arrays, back):
            if a.shape != b.shape or not np.array_equal(a, b):
                if codec.name.startswith("vesk"):
                    raise AssertionError(f"{codec.name} does not give {item.name} back exactly")
                return f"NOT EXACT on {item.name}: left out"
        raw += item.array.nbytes
        stored += sum(len(b) for b in data)
        te += e
        td += d
    return Row(codec.name, raw, stored, te, td)


# --- the kernel library's candidates, through their C++ harness -------------------------


def harness_exe() -> pathlib.Path | None:
    import vesk_cpp

    exe = pathlib.Path(vesk_cpp.__file__).with_name("vesk_lossless_v2_bench")
    return exe if exe.exists() else None


def dump(items: list[corpus.Item], folder: pathlib.Path) -> list[pathlib.Path]:
    """Each item as a raw file for the harness: a line "w h c depth n",
    then the samples (little-endian), frame after frame."""
    out = []
    for k, item in enumerate(items):
        a = item.array if item.stack else item.array[None]
        n, h, w = a.shape[:3]
        c = a.shape[3] if a.ndim == 4 else 1
        p = folder / f"{k:02d}.raw"
        with open(p, "wb") as f:
            f.write(f"{w} {h} {c} {a.dtype.itemsize} {n}\n".encode())
            f.write(np.ascontiguousarray(a, a.dtype.newbyteorder("<")).tobytes())
        out.append(p)
    return out


def harness(exe: pathlib.Path, items: list[corpus.Item]) -> list[Row]:
    """The harness's rows over the items: it prints, per candidate, "row
    NAME RAW STORED ENCODE_S DECODE_S" after checking every frame exact."""
    with tempfile.TemporaryDirectory(dir=corpus.ROOT / "build") as d:
        files = dump(items, pathlib.Path(d))
        r = subprocess.run([exe, *map(str, files)], capture_output=True, text=True)
    if r.returncode:
        raise RuntimeError(f"{exe.name} failed: {r.stderr.strip() or r.stdout[-2000:]}")
    rows = []
    for line in r.stdout.splitlines():
        w = line.split()
        if w and w[0] == "row":
            rows.append(Row("v2 " + w[1], int(w[2]), int(w[3]), float(w[4]), float(w[5])))
    return rows


# --- the goals --------------------------------------------------------------------------


def goals(results: dict[str, dict[str, Row]], me: str) -> list[str]:
    out: list[str] = []

    def line(ok: bool, what: str, detail: str) -> None:
        out.append(f"  {'met   ' if ok else 'MISSED'}  {what}: {detail}")

    def ahead(kind: str, peer: str, factor: float = 1.0) -> None:
        rows = results.get(kind, {})
        if me in rows and peer in rows:
            m, p = rows[me], rows[peer]
            line(
                m.ratio > p.ratio * factor,
                f"{kind}: ratio ahead of {peer}",
                f"{m.ratio:.3f} vs {p.ratio:.3f} ({m.ratio / p.ratio:.3f}x)",
            )

    def speed(kind: str, what: str, peer: str, factor: float, attr: str) -> None:
        rows = results.get(kind, {})
        if me in rows and peer in rows:
            m, p = getattr(rows[me], attr), getattr(rows[peer], attr)
            line(
                m >= factor * p,
                f"{kind}: {what} at least {factor:g}x {peer}'s",
                f"{m:.1f} vs {p:.1f} MB/s ({m / p:.2f}x)",
            )

    for kind in ("photo", "grey"):
        ahead(kind, "JPEG-LS")
        ahead(kind, "JPEG XL e3")
        speed(kind, "encode", "PNG", 10, "encode")
        speed(kind, "encode", "JPEG XL e3", 1, "encode")
    for kind in ("picture16", "stack16"):
        rows = results.get(kind, {})
        others = [r for k, r in rows.items() if not k.startswith(("vesk", "v2 "))]
        if me in rows and others:
            best = max(others, key=lambda r: r.ratio)
            m = rows[me]
            line(
                m.ratio > best.ratio,
                f"{kind}: the best ratio of all peers",
                f"{m.ratio:.3f} vs {best.codec} {best.ratio:.3f}",
            )
        speed(kind, "encode", "LZMA(6)", 10, "encode")
    for peer in ("FFV1 level 3", "x264 lossless medium"):
        for clip, rows in results.items():
            if clip.startswith("video: ") and me in rows and peer in rows:
                m, p = rows[me], rows[peer]
                line(
                    m.ratio > p.ratio,
                    f"{clip}: ratio ahead of {peer}",
                    f"{m.ratio:.3f} vs {p.ratio:.3f}",
                )
    speed("video", "encode", "FFV1 level 3", 1, "encode")
    ahead("screen", "WebP m6", 1.0 - 1e-9)
    speed("screen", "encode", "WebP m6", 10, "encode")
    for kind in results:
        if not kind.startswith("video: "):
            speed(kind, "decode", "PNG", 2, "decode")
    worst = []
    for kind, rows in results.items():
        if me in rows and "Zstd(1)" in rows:
            m, z = rows[me], rows["Zstd(1)"]
            worst.append((m.stored / min(m.raw * 1.01, z.stored * 1.01), kind))
    if worst:
        w, kind = max(worst)
        line(
            w <= 1, "no kind above 1.01x raw or zstd-1 + 1%", f"worst {kind}: {w:.3f} of the bound"
        )
    return out


def add_up(
    tables: list[dict[str, Row]], notes: dict[str, list[str]]
) -> tuple[list[Row], list[str]]:
    """The rows of codecs present in every table, their totals added up."""
    rows = []
    for name in tables[0]:
        if all(name in t for t in tables):
            parts = [t[name] for t in tables]
            rows.append(
                Row(
                    name,
                    sum(r.raw for r in parts),
                    sum(r.stored for r in parts),
                    sum(r.encode_s for r in parts),
                    sum(r.decode_s for r in parts),
                )
            )
    clip_notes = sorted({n for k, ns in notes.items() if k.startswith("video: ") for n in ns})
    return rows, clip_notes


def table(title: str, rows: list[Row], notes: list[str]) -> str:
    lines = [f"\n{title}", "| codec | ratio | encode MB/s | decode MB/s |", "|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {r.codec} | {r.ratio:.3f} | {r.encode:.1f} | {r.decode:.1f} |")
    lines += [f"  ({n})" for n in notes]
    return "\n".join(lines)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="two items per kind, 8 frames, no slow")
    ap.add_argument("--kinds", default="", help="kinds to run, comma-separated")
    ap.add_argument("--frames", type=int, default=None, help="frames per clip or stack")
    ap.add_argument("--no-harness", action="store_true", help="leave out the v2 candidates")
    ap.add_argument("--vesk-only", action="store_true", help="vesk.Lossless's rows alone")
    args = ap.parse_args()
    kinds = tuple(k for k in args.kinds.split(",") if k) or corpus.KINDS
    frames = args.frames or (8 if args.quick else None)
    data = corpus.load(kinds, frames)
    cs = peers.codecs(args.quick)
    if args.vesk_only:
        cs = [c for c in cs if c.name.startswith("vesk")]
    exe = None if args.no_harness or args.vesk_only else harness_exe()
    print(f"\nThe corpus (bench/corpus.txt): {os.cpu_count()} cores, MB/s per core of CPU time")
    if exe is None and not args.no_harness:
        print("  (no vesk_lossless_v2_bench beside the module: the v2 rows are left out)")
    results: dict[str, dict[str, Row]] = {}
    notes_of: dict[str, list[str]] = {}
    for kind, items in data.items():
        if args.quick:
            items = items[:2]
        # Clips get a table each, and the kind's table adds theirs up.
        groups = [(f"video: {i.name}", [i]) for i in items] if kind == "video" else []
        groups.append((kind, items))
        for name, group in groups:
            if name == "video":
                rows, notes = add_up([results[g] for g, _ in groups[:-1]], notes_of)
            else:
                rows, notes = [], []
                for c in cs:
                    got = measure(c, group)
                    if isinstance(got, Row):
                        rows.append(got)
                    else:
                        notes.append(f"{c.name}: {got}")
                if exe is not None:
                    rows += harness(exe, group)
            results[name] = {r.codec: r for r in rows}
            notes_of[name] = notes
            what = ", ".join(f"{i.name} ({i.package})" for i in group)
            title = corpus.TITLES.get(name, name)
            print(table(f"{title}: {corpus.describe(group)}: {what}", rows, notes), flush=True)
    for me in ("vesk.Lossless", "vesk.Lossless v2", *CHOSEN):
        if any(me in rows for rows in results.values()):
            print(f"\ngoals of {me}")
            print("\n".join(goals(results, me)))


if __name__ == "__main__":
    main()
