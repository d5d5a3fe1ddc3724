"""The codecs of this version against another version's: encode and decode
times, in one run.

    bash bench/codecs.sh [--against REV] [--repeat N]

bench/codecs.sh takes the other version (by default the codecs' first
version, commit 21aa85a: format 1 chunks, unbounded decoding) out of git
into out/bench-REV/, builds its extension when it has one, and passes its
package's path here. Each version runs in worker processes of its own, a
fresh pair for each row (two builds of one extension do not load into one
interpreter, and no row's allocations shape the next's), which time their
codecs' calls on the same inputs: frames of the camera pan at 1920 x 1080
RGB, Lossy quality 5 on chunks of 2 frames, Delta (zstd 3 and lzma 6) and
Lossless (RGB, and 12-bit grey samples made from the pan) on chunks of 8,
each codec of the other version that has it. Each figure is the median over
repeats of the time of this version over the other's, the two timed
alternately, so that a noisy machine slows both alike; this version decodes
the other's chunks to the values the other gives. One more row prices
another way of bounding the lossy decode: a bounded inflation before the
module's own c_decode_lossy (which inflates the layers again), against the
other version's decode.
"""

# mypy: disallow-untyped-calls=False
from __future__ import annotations

import argparse
import hashlib
import os
import pathlib
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
WORK = ROOT / "out" / "bench-codecs"

# name, codec (made from a vesk.codecs module), input
ROWS: list[tuple[str, Callable[[Any], Any], str]] = [
    ("Lossy q5, 2 frames", lambda m: m.Lossy(5), "pan2"),
    ("Delta zstd 3, 8 frames", lambda m: m.Delta(), "pan"),
    ("Delta lzma 6, 8 frames", lambda m: m.Delta(6, "lzma"), "pan"),
    ("Lossless RGB, 8 frames", lambda m: m.Lossless(), "pan"),
    ("Lossless 12-bit, 8 fr.", lambda m: m.Lossless(), "grey"),
]


def inputs() -> dict[str, np.ndarray[Any, Any]]:
    from vesk.sources import Pan

    pan = Pan(frames=8, width=1920, height=1080).read(0, 8)
    grey = (pan[..., 1].astype(np.uint16) << 4) | (pan[..., 0] >> 4)  # 12-bit samples
    return {"pan": pan, "pan2": pan[:2].copy(), "grey": grey}


def bounded_then_module(c: bytes, w: int, h: int, ch: int) -> None:
    """Lossy decode as a bounded check before the module's own decoder."""
    import vesk_cpp
    from vesk import _native, codecs
    from vesk.codecs import _compressors, _container

    k = _container.read(c, codecs.Lossy.magic, "vesk_lossy")
    sizes = _native.lossy_layer_bytes(h, w, ch)
    for part in k.parts(len(k.meta["sizes"])):
        _, spans = _native.lossy_layers(part)
        for j, (at, n) in enumerate(spans):
            _compressors.inflate(part[at : at + n], sizes[j], "lzma", "layer")
        vesk_cpp.c_decode_lossy(part.tobytes(), w, h, ch, {})


def worker(name: str, i: int) -> None:
    """Answers the parent's commands about row i on stdin, one per line:
    `has` (whether this version has the row's codec), `enc` and `dec` (the
    seconds of an encode or a decode), `save` (its chunk into the work
    folder), `read WHO` (a digest of WHO's chunk decoded), `alt` (the
    seconds of bounded_then_module on a Lossy chunk)."""
    from vesk import codecs

    _, make, key = ROWS[i]
    try:
        codec = make(codecs)
    except AttributeError:  # a codec this version does not have
        codec = None
    data = np.load(WORK / f"{key}.npy")
    chunk = None if codec is None else codec.encode(data)

    def timed(f: Callable[[], Any]) -> float:
        t = time.perf_counter()
        f()
        return time.perf_counter() - t

    for line in sys.stdin:
        cmd, *args = line.split()
        if cmd == "has":
            out: Any = int(codec is not None)
        elif cmd == "enc":
            out = timed(lambda: codec.encode(data))
        elif cmd == "dec":
            out = timed(lambda: codec.decode(chunk))
        elif cmd == "save":
            (WORK / f"{name}-{i}.chunk").write_bytes(chunk)
            out = "saved"
        elif cmd == "read":
            back = codec.decode((WORK / f"{args[0]}-{i}.chunk").read_bytes())
            out = hashlib.sha256(np.ascontiguousarray(back).tobytes()).hexdigest()
        elif cmd == "alt":
            out = timed(lambda: bounded_then_module(chunk, 1920, 1080, 3))
        print(out, flush=True)


class Worker:
    """A worker process of one version (its package on `path`) for row i: a
    fresh one for each row, so that no row's allocations shape the next's."""

    def __init__(self, name: str, path: str, i: int) -> None:
        env = dict(os.environ, PYTHONPATH=path)
        self.p = subprocess.Popen(
            [sys.executable, __file__, "--worker", name, str(i)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=env,
        )

    def ask(self, cmd: str) -> str:
        assert self.p.stdin is not None and self.p.stdout is not None
        self.p.stdin.write(cmd + "\n")
        self.p.stdin.flush()
        answer = self.p.stdout.readline().strip()
        if not answer:
            raise RuntimeError(f"the worker stopped at {cmd!r}")
        return answer

    def close(self) -> None:
        assert self.p.stdin is not None
        self.p.stdin.close()
        self.p.wait()


def ratio(new: Worker, old: Worker, cmd: str, old_cmd: str, repeat: int) -> tuple[float, float]:
    """Median time of new's `cmd` over old's `old_cmd`, and old's median seconds."""
    new.ask(cmd), old.ask(old_cmd)  # warm
    r, base = [], []
    for k in range(repeat):
        order = [(new, cmd), (old, old_cmd)][:: 1 if k % 2 else -1]
        t = {id(w): float(w.ask(c)) for w, c in order}
        r.append(t[id(new)] / t[id(old)])
        base.append(t[id(old)])
    return statistics.median(r), statistics.median(base)


def load() -> str:
    return f"{os.cpu_count()} cores, load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}"


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--other", help="the other version's package path")
    p.add_argument("--rev", default="the other version", help="its name, for the output")
    p.add_argument("--repeat", type=int, default=7)
    p.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.worker:
        return worker(a.worker[0], int(a.worker[1]))
    WORK.mkdir(parents=True, exist_ok=True)
    for k, v in inputs().items():
        np.save(WORK / f"{k}.npy", v)
    ours = os.environ.get("PYTHONPATH", "")
    # The other version's package first; the module from this build where
    # the other has none of its own.
    theirs = f"{a.other}:{ours}"
    print(load())
    print(f"time of this version over {a.rev} (median of paired runs; below 1 is faster)")
    print(f"{'codec':<24} {'encode':>8} {'decode':>8} {'its decode s':>13}")
    for i, (name, _, _) in enumerate(ROWS):
        new, old = Worker("new", ours, i), Worker("old", theirs, i)
        if old.ask("has") == "1":
            reps = a.repeat if "lzma" not in name else max(3, a.repeat // 3)
            enc, _ = ratio(new, old, "enc", "enc", reps)
            dec, base = ratio(new, old, "dec", "dec", reps)
            new.ask("save"), old.ask("save")
            # This version reads the other's chunk as the other does.
            assert new.ask("read old") == old.ask("read old") == new.ask("read new")
            print(f"{name:<24} {enc:8.3f} {dec:8.3f} {base:13.3f}")
        if i == 0:  # Lossy
            alt, _ = ratio(new, old, "alt", "dec", a.repeat)
        new.close(), old.close()
    print(f"{'Lossy, bounded + module':<24} {'':>8} {alt:8.3f}")
    print(load())


if __name__ == "__main__":
    main()
