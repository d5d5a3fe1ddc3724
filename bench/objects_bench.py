"""Zarr on object storage: vesk.stores.s3.S3Store against a local folder, and what
the server answers in the requests that publishing on objects would use.

    bash bench/objects.sh [--chunks N] [--runs R] [--frames F] [--size WxH] [--workers W,...]

Runs in the network namespace of the radosgw that tools/s3.sh starts (posix back
end), with its environment. Prints:

- throughput: N chunks (default 100) of 1 MiB of raw bytes (no codec), written
  then read through Zarr, into the S3 store and into a local folder on the same
  disk as the server's objects; all chunks at once (Zarr's own concurrency) and
  one chunk at a time; R interleaved runs (default 3), best and median;
- the pack job, the same job packed into the S3 store and into the local
  folder in turn (R runs each, interleaved): a pan of F frames (default 64)
  of WxH (default 1280x720), lossless, 8 frames a chunk, in this process and
  on local clusters of W workers (default 2); the median seconds from the
  start of work to publication, the S3/local ratio of throughput, and the
  per-task seconds of each step (read, encode, write), and the seconds of
  starting (the empty store made) and of publishing;
- requests: the median time of one create-only PUT (If-None-Match: *), one
  server-side copy of a 1 MiB object, a listing of N keys and one DeleteObjects
  request for N keys.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import pathlib
import shutil
import statistics
import time
from collections.abc import Callable
from typing import Any

import numpy as np
import zarr
from zarr.core.sync import sync

from vesk.stores.s3 import S3Store

MIB = 1 << 20


def load() -> str:
    return "load average " + " ".join(f"{v:.2f}" for v in os.getloadavg())


def array(store: Any, n: int) -> Any:
    return zarr.create_array(
        store,
        shape=(n, MIB),
        chunks=(1, MIB),
        dtype="u1",
        compressors=None,
        overwrite=True,
    )


def seconds(f: Callable[[], object]) -> float:
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def one_run(store: Any, data: np.ndarray[Any, Any], clear: Callable[[], None]) -> dict[str, float]:
    """MiB/s of writing and reading `data`, all at once and one chunk at a time."""
    n = len(data)
    out = {}
    z = array(store, n)
    out["write, all at once"] = n / seconds(lambda: z.__setitem__(slice(None), data))
    back: list[Any] = []
    out["read, all at once"] = n / seconds(lambda: back.append(z[...]))
    assert np.array_equal(back[0], data)
    clear()
    z = array(store, n)

    def each_write() -> None:
        for i in range(n):
            z[i] = data[i]

    def each_read() -> None:
        for i in range(n):
            assert np.array_equal(z[i], data[i])

    out["write, one at a time"] = n / seconds(each_write)
    out["read, one at a time"] = n / seconds(each_read)
    clear()
    return out


def requests(url: str, n: int) -> dict[str, float]:
    """Median milliseconds of the requests publishing would use."""
    store = S3Store(url)
    c, bucket = store.client(), store.bucket
    key = store.key
    body = np.random.default_rng(1).integers(0, 256, MIB, dtype=np.uint8).tobytes()
    c.put_object(Bucket=bucket, Key=key("source"), Body=body)
    times: dict[str, list[float]] = {}

    def timed(what: str, f: Callable[[], object]) -> None:
        times.setdefault(what, []).append(1000 * seconds(f))

    for i in range(n):
        timed(
            "create-only PUT (If-None-Match: *), 1 KiB",
            lambda: c.put_object(
                Bucket=bucket, Key=key(f"new/{i}"), Body=b"x" * 1024, IfNoneMatch="*"
            ),
        )
    for i in range(min(n, 20)):
        timed(
            "server-side copy of 1 MiB",
            lambda: c.copy_object(
                Bucket=bucket,
                Key=key(f"copy/{i}"),
                CopySource={"Bucket": bucket, "Key": key("source")},
            ),
        )
    for _ in range(5):
        timed(f"listing of {n} keys", lambda: c.list_objects_v2(Bucket=bucket, Prefix=key("new/")))
    timed(
        f"DeleteObjects of {n} keys",
        lambda: c.delete_objects(
            Bucket=bucket,
            Delete={"Objects": [{"Key": key(f"new/{i}")} for i in range(n)], "Quiet": True},
        ),
    )
    return {k: statistics.median(v) for k, v in times.items()}


def pack_runs(
    url: str, local: pathlib.Path, frames: int, size: str, workers: list[int], runs: int
) -> None:
    """The same pack into the S3 store and into a local folder, interleaved."""
    from vesk import pack, sources
    from vesk.pack._plan import make_codec

    w, h = map(int, size.split("x"))
    source = sources.Pan(frames=frames, width=w, height=h)
    source.read(0, frames)  # the pictures' first decode out of the figures
    print(f"pack: pan of {frames} frames of {size}, lossless, 8 frames a chunk; {load()}")
    heads = ("seconds", "MB/s", "read", "encode", "write", "start", "publish")
    print(f"  {'where':28} " + " ".join(f"{x:>8}" for x in heads) + "   (steps: s per task)")
    for n in workers:
        client = None
        stack = contextlib.ExitStack()
        if n > 1:
            client = stack.enter_context(pack.cluster(workers=n))
        with stack:
            got: dict[str, list[Any]] = {"S3": [], "local": []}
            for _ in range(runs):
                for name, store in (("S3", url), ("local", str(local / "pack.zarr"))):
                    p = pack.plan(source, store, make_codec("lossless"), overwrite=True)
                    r = pack.run(p, client, progress=False)
                    got[name].append(r)
            medians = {}
            for name, reports in got.items():
                r = sorted(reports, key=lambda r: r.seconds)[len(reports) // 2]
                tasks = len(p.tasks())
                steps = [r.steps.get(k, 0.0) / tasks for k in ("read", "encode", "write")]
                medians[name] = r.seconds
                where = f"{name}, {'this process' if n == 1 else f'{n} workers'}"
                print(
                    f"  {where:28} {r.seconds:8.2f} {r.bytes_in / 1e6 / r.seconds:8.1f} "
                    + " ".join(f"{x:8.3f}" for x in steps)
                    + f" {r.phases.get('start-up', 0.0):8.3f}"
                    + f" {r.phases.get('publishing', 0.0):8.3f}"
                )
            print(f"  S3/local throughput, {n} worker(s): {medians['local'] / medians['S3']:.2f}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--chunks", type=int, default=100)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--frames", type=int, default=64)
    ap.add_argument("--size", default="1280x720")
    ap.add_argument("--workers", default="1,2", help="worker counts, 1: in this process")
    ap.add_argument("--only-pack", action="store_true", help="the pack job's figures only")
    ap.add_argument(
        "--local", type=pathlib.Path, required=True, help="a folder for the local store"
    )
    a = ap.parse_args()
    bucket = os.environ["VESK_S3_BUCKET"]
    data = np.random.default_rng(0).integers(0, 256, (a.chunks, MIB), dtype=np.uint8)
    s3 = S3Store(f"s3://{bucket}/bench.zarr")
    local = a.local / "bench.zarr"
    workers = [int(x) for x in a.workers.split(",")]
    pack_runs(f"s3://{bucket}/pack.zarr", a.local, a.frames, a.size, workers, a.runs)
    if a.only_pack:
        return
    print(f"{a.chunks} chunks of 1 MiB, {a.runs} runs; {load()}")
    results: dict[str, dict[str, list[float]]] = {"S3 (radosgw)": {}, "local folder": {}}
    for _ in range(a.runs):
        for name, store, clear in [
            ("S3 (radosgw)", s3, lambda: sync(s3.delete_dir(""))),
            ("local folder", str(local), lambda: shutil.rmtree(local, ignore_errors=True)),
        ]:
            for k, v in one_run(store, data, clear).items():
                results[name].setdefault(k, []).append(v)
    heads = ("S3 best", "median", "local best", "median", "S3/local")
    print(f"{'MiB/s':24} " + " ".join(f"{h:>10}" for h in heads))
    for k in results["S3 (radosgw)"]:
        s, loc = results["S3 (radosgw)"][k], results["local folder"][k]
        ratio = statistics.median(s) / statistics.median(loc)
        print(
            f"{k:24} {max(s):10.1f} {statistics.median(s):10.1f} {max(loc):10.1f} "
            f"{statistics.median(loc):10.1f} {ratio:10.2f}"
        )
    print(f"requests (median ms), {load()}")
    for k, ms in requests(f"s3://{bucket}/requests", a.chunks).items():
        print(f"  {k:44} {ms:8.1f}")


if __name__ == "__main__":
    main()
