"""What the codecs' safety costs: encode and decode of this version's codecs
over the first version's (format 1 chunks, unbounded decoding), in one run.

    bash bench/codecs.sh [--repeat N]

The first version's package (commit 21aa85a) is taken out of git into
out/bench-old/ by bench/codecs.sh and imported apart from this one. Inputs are frames of the
camera pan at 1920 x 1080 RGB: Lossy quality 5 on chunks of 2 frames, Delta
(zstd 3 and lzma 6) on chunks of 8. Each figure is the median over repeats of
the time of this version over the first version's, timed alternately, so
that a noisy machine slows both alike. Two more rows price ways of bounding
the lossy decode: the layers inflated by a bounded decompressor and decoded
by the package's extension (what Lossy does), and a bounded inflation run
before the module's own c_decode_lossy (which inflates them again).
"""

# mypy: disallow-untyped-calls=False
from __future__ import annotations

import argparse
import importlib
import os
import pathlib
import statistics
import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np

import vesk_cpp
from vesk import chunk, codecs
from vesk.sources import Pan

ROOT = pathlib.Path(__file__).resolve().parent.parent


def old_codecs() -> Any:
    """The first version's vesk.codecs, imported under another name."""
    dest = ROOT / "out" / "bench-old"  # bench/codecs.sh takes it out of git
    saved = {k: sys.modules.pop(k) for k in list(sys.modules) if k.split(".")[0] == "vesk"}
    sys.path.insert(0, str(dest / "python"))
    try:
        mod = importlib.import_module("vesk.codecs")
    finally:
        sys.path.pop(0)
        for k in [k for k in sys.modules if k.split(".")[0] == "vesk"]:
            del sys.modules[k]
        sys.modules.update(saved)
    return mod


def timed(f: Callable[[], Any]) -> float:
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def ratio(new: Callable[[], Any], old: Callable[[], Any], repeat: int) -> tuple[float, float]:
    """Median time of new over old, and old's median seconds."""
    new(), old()  # warm
    r, base = [], []
    for _ in range(repeat):
        tn, to = timed(new), timed(old)
        r.append(tn / to)
        base.append(to)
    return statistics.median(r), statistics.median(base)


def bounded_then_module(c: bytes, w: int, h: int, ch: int) -> None:
    """Lossy decode as a bounded check before the module's own decoder."""
    k = chunk.read(c, codecs.LOSSY_MAGIC, "vesk_lossy")
    for part in k.parts(len(k.meta["sizes"])):
        _, layers = codecs.stream_layers(part)
        for j, layer in enumerate(layers):
            chunk.inflate(layer, codecs.layer_bytes(j, h, w, ch), "lzma", "layer")
        vesk_cpp.c_decode_lossy(part.tobytes(), w, h, ch, {})


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--repeat", type=int, default=7)
    a = p.parse_args()
    old = old_codecs()
    pan = Pan(frames=8, width=1920, height=1080).read(0, 8)
    print(f"{os.cpu_count()} cores, load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print("time of this version over the first (median of paired runs; below 1 is faster)")
    print(f"{'codec':<22} {'encode':>8} {'decode':>8} {'first decode s':>15}")
    rows: list[tuple[str, Any, Any, np.ndarray[Any, Any]]] = [
        ("Lossy q5, 2 frames", codecs.Lossy(5), old.Lossy(5), pan[:2]),
        ("Delta zstd 3, 8 frames", codecs.Delta(), old.Delta(), pan),
        ("Delta lzma 6, 8 frames", codecs.Delta(6, "lzma"), old.Delta(6, "lzma"), pan),
    ]
    for name, new, first, data in rows:
        reps = a.repeat if "lzma" not in name else max(3, a.repeat // 3)
        enc, _ = ratio(lambda: new.encode(data), lambda: first.encode(data), reps)
        cn, co = new.encode(data), first.encode(data)
        dec, base = ratio(lambda: new.decode(cn), lambda: first.decode(co), reps)
        assert np.array_equal(new.decode(cn), first.decode(co))
        print(f"{name:<22} {enc:8.3f} {dec:8.3f} {base:15.3f}")
    cn, co = codecs.Lossy(5).encode(pan[:2]), old.Lossy(5).encode(pan[:2])
    alt, _ = ratio(
        lambda: bounded_then_module(cn, 1920, 1080, 3), lambda: old.Lossy(5).decode(co), a.repeat
    )
    print(f"{'Lossy, bounded + module':<22} {'':>8} {alt:8.3f}")


if __name__ == "__main__":
    main()
