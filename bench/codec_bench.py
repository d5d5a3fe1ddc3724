"""The codecs of this version against another version's: encode and decode
times, in one run.

    bash bench/codecs.sh [--against REV] [--repeat N]

bench/codecs.sh takes the other version (by default the codecs' first
version, commit 21aa85a: format 1 chunks, unbounded decoding) out of git
into out/bench-REV/, builds its extension when it has one, and passes its
package's path here; its package is imported apart from this one. Inputs
are frames of the camera pan at 1920 x 1080 RGB: Lossy quality 5 on chunks
of 2 frames, Delta (zstd 3 and lzma 6) and Lossless (RGB, and 12-bit grey
samples made from the pan) on chunks of 8, each codec of the other version
that has it. Each figure is the median over repeats of the time of this
version over the other's, timed alternately, so that a noisy machine slows
both alike; both decode each other's chunks to the same values. One more
row prices another way of bounding the lossy decode: a bounded inflation
run before the module's own c_decode_lossy (which inflates the layers
again), against the other version's decode.
"""

# mypy: disallow-untyped-calls=False
from __future__ import annotations

import argparse
import contextlib
import importlib
import os
import statistics
import sys
import time
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np

import vesk_cpp
from vesk import _native, codecs
from vesk.codecs import _compressors, _container
from vesk.frames import Pan


class Other:
    """The other version's package on `path` (folders joined by ":"), imported
    under its own names apart from this one; ``codecs`` is its vesk.codecs.
    Its modules are put in place of this version's for each call (``call``),
    so that what its codecs import at run time is its own."""

    def __init__(self, path: str) -> None:
        self.modules: dict[str, Any] = {}
        orig = list(sys.path)
        sys.path[:] = path.split(":") + [
            p for p in orig if not os.path.isdir(os.path.join(p or ".", "vesk"))
        ]
        try:
            with self.active():
                self.codecs = importlib.import_module("vesk.codecs")
        finally:
            sys.path[:] = orig

    @contextlib.contextmanager
    def active(self) -> Iterator[None]:
        ours = {k: sys.modules.pop(k) for k in list(sys.modules) if k.split(".")[0] == "vesk"}
        sys.modules.update(self.modules)
        try:
            yield
        finally:
            self.modules = {
                k: sys.modules.pop(k) for k in list(sys.modules) if k.split(".")[0] == "vesk"
            }
            sys.modules.update(ours)

    def call(self, f: Callable[[], Any]) -> Any:
        with self.active():
            return f()


def timed(f: Callable[[], Any]) -> float:
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def ratio(new: Callable[[], Any], old: Callable[[], Any], repeat: int) -> tuple[float, float]:
    """Median time of new over old, and old's median seconds."""
    new(), old()  # warm
    r, base = [], []
    for i in range(repeat):
        if i % 2:
            tn, to = timed(new), timed(old)
        else:
            to, tn = timed(old), timed(new)
        r.append(tn / to)
        base.append(to)
    return statistics.median(r), statistics.median(base)


def bounded_then_module(c: bytes, w: int, h: int, ch: int) -> None:
    """Lossy decode as a bounded check before the module's own decoder."""
    k = _container.read(c, codecs.Lossy.magic, "vesk_lossy")
    sizes = _native.lossy_layer_bytes(h, w, ch)
    for part in k.parts(len(k.meta["sizes"])):
        _, spans = _native.lossy_layers(part)
        for j, (at, n) in enumerate(spans):
            _compressors.inflate(part[at : at + n], sizes[j], "lzma", "layer")
        vesk_cpp.c_decode_lossy(part.tobytes(), w, h, ch, {})


def rows(other: Other, pan: np.ndarray[Any, Any]) -> list[tuple[str, Any, Any, Any]]:
    """(name, this version's codec, the other's, input) for every codec the
    other version has."""
    grey = (pan[..., 1].astype(np.uint16) << 4) | (pan[..., 0] >> 4)  # 12-bit samples
    made: list[tuple[str, Callable[[Any], Any], Any]] = [
        ("Lossy q5, 2 frames", lambda m: m.Lossy(5), pan[:2]),
        ("Delta zstd 3, 8 frames", lambda m: m.Delta(), pan),
        ("Delta lzma 6, 8 frames", lambda m: m.Delta(6, "lzma"), pan),
        ("Lossless RGB, 8 frames", lambda m: m.Lossless(), pan),
        ("Lossless 12-bit, 8 fr.", lambda m: m.Lossless(), grey),
    ]
    return [
        (name, make(codecs), other.call(lambda: make(other.codecs)), data)
        for name, make, data in made
        if hasattr(other.codecs, make(codecs).__class__.__name__)
    ]


def load() -> str:
    return f"{os.cpu_count()} cores, load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}"


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--other", required=True, help="the other version's package path")
    p.add_argument("--rev", default="the other version", help="its name, for the output")
    p.add_argument("--repeat", type=int, default=7)
    a = p.parse_args()
    other = Other(a.other)
    pan = Pan(frames=8, width=1920, height=1080).read(0, 8)
    print(load())
    print(f"time of this version over {a.rev} (median of paired runs; below 1 is faster)")
    print(f"{'codec':<24} {'encode':>8} {'decode':>8} {'its decode s':>13}")
    for name, new, old, data in rows(other, pan):
        reps = a.repeat if "lzma" not in name else max(3, a.repeat // 3)
        enc, _ = ratio(lambda: new.encode(data), lambda: other.call(lambda: old.encode(data)), reps)
        cn, co = new.encode(data), other.call(lambda: old.encode(data))
        dec, base = ratio(lambda: new.decode(cn), lambda: other.call(lambda: old.decode(co)), reps)
        # The same values, and this version reads the other's chunks.
        want = other.call(lambda: old.decode(co))
        assert np.array_equal(new.decode(cn), want) and np.array_equal(new.decode(co), want)
        print(f"{name:<24} {enc:8.3f} {dec:8.3f} {base:13.3f}")
    cn = codecs.Lossy(5).encode(pan[:2])
    old_lossy = other.call(lambda: other.codecs.Lossy(5))
    co = other.call(lambda: old_lossy.encode(pan[:2]))
    alt, _ = ratio(
        lambda: bounded_then_module(cn, 1920, 1080, 3),
        lambda: other.call(lambda: old_lossy.decode(co)),
        a.repeat,
    )
    print(f"{'Lossy, bounded + module':<24} {'':>8} {alt:8.3f}")
    print(load())


if __name__ == "__main__":
    main()
