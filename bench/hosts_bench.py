"""The pack job across hosts, measured in parts: what a throughput model needs.

    bash bench/hosts.sh [--frames N] [--size WxH] [--codec C] [--chunk-frames K] [--hosts 1,2,3]

The hosts are network namespaces on this machine (tests/hosts.py): a scheduler,
1 to 3 worker hosts (one single-threaded worker each, started as
docs/scale-out.md says) and the client, with the pictures and the store on
every host through bind mounts. The pack job runs as it is
(`python -m vesk pack ... --scheduler`). Printed:

- per frame, in one process: reading a picture, encoding, writing the chunk
  (a file of the encoded bytes), and the client's listing and probing of the
  folder per picture;
- per worker host count: the time to start the cluster; Dask alone, on
  empty tasks: wall time, scheduler CPU and client CPU per task; the pack:
  frames/s (the report's time, from the client's start of work to the
  store's publication), wall time x workers per task, the workers' CPU per
  task, the scheduler's and the client's CPU for the whole pack (mostly fixed
  costs: connecting, probing, the store's creation), the client's whole run
  (interpreter start and imports included) and its time to the first chunk
  written.

All hosts share this machine's cores (the load average is printed): the
figures are costs per task to project from, not a cluster's speed.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import re
import resource
import shutil
import sys
import tempfile
import time
from typing import Any

from PIL import Image

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import hosts  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def load() -> str:
    return "load average " + " ".join(f"{v:.2f}" for v in os.getloadavg())


def cpu(pids: list[int]) -> float:
    """The CPU seconds the processes have used so far (gone ones count nothing)."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / TICK


def noop(_: object) -> None:
    return None


def empty_tasks(address: str, workers: int, n: int) -> None:
    """On the client host: n empty tasks on the cluster; prints wall and client CPU
    seconds."""
    from distributed import Client

    with Client(address, timeout=60) as c:
        c.wait_for_workers(workers, timeout=60)
        c.gather(c.map(noop, range(2 * workers), pure=False))  # warm
        r0 = resource.getrusage(resource.RUSAGE_SELF)
        t = time.perf_counter()
        c.gather(c.map(noop, range(n), pure=False))
        wall = time.perf_counter() - t
        r1 = resource.getrusage(resource.RUSAGE_SELF)
    used = (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime)
    print(f"{wall} {used}")


def pictures(folder: pathlib.Path, n: int, size: tuple[int, int]) -> None:
    from vesk.sources import Pan

    folder.mkdir(parents=True)
    for i, frame in enumerate(Pan(n, *size).read(0, n)):
        Image.fromarray(frame).save(folder / f"f{i:05d}.png")


def in_one_process(folder: pathlib.Path, codec_name: str, k: int, out: pathlib.Path) -> None:
    """Read, encode and write per frame, and listing and probing per picture."""
    from vesk.pack._plan import chunk_bounds, make_codec
    from vesk.sources import open_source

    t = time.perf_counter()
    source = open_source(str(folder))
    probe = (time.perf_counter() - t) / source.shape[0]
    codec = make_codec(codec_name)
    parts = {"read": 0.0, "encode": 0.0, "write": 0.0}
    for i0, i1 in chunk_bounds(source.shape[0], k):
        t0 = time.perf_counter()
        block = source.read(i0, i1)
        t1 = time.perf_counter()
        data = codec.encode(block)
        t2 = time.perf_counter()
        with open(out / f"chunk{i0}", "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        t3 = time.perf_counter()
        parts["read"] += t1 - t0
        parts["encode"] += t2 - t1
        parts["write"] += t3 - t2
    n = source.shape[0]
    print(
        f"per frame in one process ({codec_name}, {n} frames of {source.shape[2]} x "
        f"{source.shape[1]}, chunks of {k}); {load()}"
    )
    for name, s in parts.items():
        print(f"  {name:8} {1000 * s / n:8.2f} ms")
    print(f"  listing and probing the folder: {1000 * probe:.3f} ms per picture")


def across_hosts(
    folder: pathlib.Path, work: pathlib.Path, workers: int, a: argparse.Namespace
) -> dict[str, Any]:
    from vesk.pack._cluster import WORKER_ENV

    store = work / "store"
    store.mkdir(parents=True)
    views = {"/mnt/src": folder, "/mnt/store": store}
    env = dict(os.environ, **WORKER_ENV)
    row: dict[str, Any] = {"hosts": workers}
    with hosts.Network() as net:
        c = hosts.Cluster(net, work / "cluster", workers, views, env=env)
        t = time.perf_counter()
        c.start()
        row["cluster start, s"] = time.perf_counter() - t
        sched = c.scheduler.pids()
        s0 = cpu(sched)
        p = c.client.start(
            sys.executable,
            __file__,
            "--empty-tasks",
            c.address,
            str(workers),
            str(a.tasks),
            env=env,
        )
        out, err = p.communicate(timeout=600)
        if p.returncode:
            raise RuntimeError(f"empty tasks: {err.decode()[-2000:]}")
        wall, client_cpu = map(float, out.split())
        row["empty: wall ms/task"] = 1000 * wall / a.tasks
        row["empty: scheduler CPU ms/task"] = 1000 * (cpu(sched) - s0) / a.tasks
        row["empty: client CPU ms/task"] = 1000 * client_cpu / a.tasks

        worker_pids = [pid for w in c.workers for pid in w.pids()]
        w0, s0 = cpu(worker_pids), cpu(sched)
        t = time.perf_counter()
        p = c.client.start(
            sys.executable,
            "-m",
            "vesk",
            "pack",
            "/mnt/src",
            "/mnt/store/frames.zarr",
            "--scheduler",
            c.address,
            "--codec",
            a.codec,
            "--chunk-frames",
            str(a.chunk_frames),
            "--quiet",
            env=env,
        )
        first = None
        while (pid_status := os.wait4(p.pid, os.WNOHANG))[0] == 0:
            if first is None and any(store.glob(".frames.zarr.partial-*/c/*/*/*/*")):
                first = time.perf_counter() - t
            time.sleep(0.002)
        total = time.perf_counter() - t
        _, status, usage = pid_status
        p.returncode = os.waitstatus_to_exitcode(status)
        out, err = p.communicate()
        if p.returncode:
            raise RuntimeError(f"pack: {err.decode()[-2000:]}")
        tasks = -(-a.frames // a.chunk_frames)
        seconds = float(re.search(r"time\s+([\d.]+) s", out.decode()).group(1))
        row["pack: frames/s"] = a.frames / seconds
        row["pack: wall x workers, ms/task"] = 1000 * seconds * workers / tasks
        row["pack: worker CPU ms/task"] = 1000 * (cpu(worker_pids) - w0) / tasks
        row["pack: scheduler CPU, s"] = cpu(sched) - s0
        row["pack: client CPU, s"] = usage.ru_utime + usage.ru_stime
        row["pack: client run, s"] = total
        row["pack: to 1st chunk, s"] = first
    return row


def main() -> None:
    if sys.argv[1:2] == ["--empty-tasks"]:
        empty_tasks(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--frames", type=int, default=48)
    ap.add_argument("--size", default="1280x720")
    ap.add_argument("--codec", default="lossless")
    ap.add_argument("--chunk-frames", type=int, default=4)
    ap.add_argument("--hosts", default="1,2,3", help="worker host counts")
    ap.add_argument("--tasks", type=int, default=500, help="empty tasks per host count")
    a = ap.parse_args()
    why = hosts.unavailable()
    if why:
        sys.exit(f"hosts_bench: {why}")
    size = tuple(map(int, a.size.split("x")))
    os.makedirs("out", exist_ok=True)
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="bench-hosts-", dir="out"))
    try:
        folder = tmp / "pictures"
        pictures(folder, a.frames, size)  # type: ignore[arg-type]
        (tmp / "chunks").mkdir()
        in_one_process(folder, a.codec, a.chunk_frames, tmp / "chunks")
        rows = []
        for k in map(int, a.hosts.split(",")):
            rows.append(across_hosts(folder, tmp / f"hosts-{k}", k, a))
            print(f"  {k} worker hosts done; {load()}", file=sys.stderr)
        print(
            f"across hosts ({a.codec}, {a.frames} frames, chunks of {a.chunk_frames}, "
            f"{a.tasks} empty tasks); {load()}"
        )
        for key in rows[0]:
            if key == "hosts":
                print(f"{'worker hosts':32}" + "".join(f"{r['hosts']:>10}" for r in rows))
                continue
            print(
                f"{key:32}"
                + "".join(f"{r[key]:10.2f}" if r[key] is not None else f"{'-':>10}" for r in rows)
            )
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
