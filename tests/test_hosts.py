"""The pack job across hosts: the scheduler, three workers and the client each on a
host of its own (network namespaces, tests/hosts.py), the store and the source
seen through bind mounts. The job either publishes a store whose every frame
equals the source or fails in one line with nothing published, whatever
happens to a worker, the scheduler or a link."""

import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import zarr
from PIL import Image

import hosts
import vesk  # noqa: F401  (the codecs, for reading the stores)
from vesk.pack._cluster import WORKER_ENV

WHY = hosts.unavailable()
pytestmark = pytest.mark.skipif(
    os.environ.get("VESK_SANITIZED") == "1",
    reason="worker processes under the sanitizer runtime: the codec tests cover the module",
)
on_hosts = pytest.mark.skipif(WHY is not None, reason=str(WHY))

N, K = 24, 2  # frames, and frames per chunk: 12 tasks, several for each worker
W, H = 320, 240
SRC, STORE = "/mnt/src", "/mnt/store/frames.zarr"
# Dask gives up on a silent worker within seconds, not minutes: the scheduler drops a
# worker whose heartbeats stop after its time-to-live (5 s at least), once the
# connections to it have timed out (11 s at least).
QUICK = {
    "DASK_DISTRIBUTED__SCHEDULER__WORKER_TTL": "5s",
    "DASK_DISTRIBUTED__COMM__TIMEOUTS__TCP": "11s",
}
PRELOAD = pathlib.Path(__file__).with_name("worker_dies_on_big_writes.py")


def noise_pictures(folder, seed):
    """N pictures of noise (so that every chunk is well over 64 KiB), and their frames."""
    folder.mkdir()
    frames = np.random.default_rng(seed).integers(0, 256, (N, H, W, 3), dtype=np.uint8)
    for i, f in enumerate(frames):
        Image.fromarray(f).save(folder / f"p{i:03d}.png", compress_level=1)
    return folder, frames


@pytest.fixture(scope="module")
def pictures(tmp_path_factory):
    return noise_pictures(tmp_path_factory.mktemp("source") / "pictures", 1)


class Site:
    """A test's network, its shared store folder and its cluster."""

    def __init__(self, net, tmp, src):
        self.net, self.tmp, self.src = net, tmp, src
        self.store = tmp / "store"
        self.store.mkdir()
        self.cluster = None

    def start(self, own=None, config=None, start=True):
        env = dict(os.environ, **WORKER_ENV, **(config or {}))
        views = {"/mnt/store": self.store, "/mnt/src": self.src}
        self.cluster = hosts.Cluster(self.net, self.tmp / "cluster", 3, views, own, env)
        if start:
            self.cluster.start()
        return self.cluster

    def pack(self, *options, config=None):
        """`python -m vesk pack` on the client host, lossless, started."""
        c = self.cluster
        return c.client.start(
            sys.executable,
            "-m",
            "vesk",
            "pack",
            SRC,
            STORE,
            "--scheduler",
            c.address,
            "--codec",
            "lossless",
            "--chunk-frames",
            str(K),
            "--quiet",
            *options,
            env=dict(c.env, **(config or {})),
        )

    def chunks(self):
        """The chunk files written so far into a partial store of the shared folder."""
        return [
            p
            for p in self.store.glob(".frames.zarr.partial-*/c/**/*")
            if p.is_file() and ".partial" not in p.name
        ]

    def first_chunk(self, p, timeout=60):
        """Waits until the pack `p` has written its first chunk (and is still running)."""
        deadline = time.monotonic() + timeout
        while not self.chunks():
            if p.poll() is not None or time.monotonic() > deadline:
                out, err = p.communicate()
                pytest.fail(f"no chunk written: {err.decode()[-2000:]}\n{self.cluster.logs()}")
            time.sleep(0.005)

    def finish(self, p, timeout=120):
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the pack still runs after {timeout} s\n{self.cluster.logs()}")
        return p.returncode, out.decode(), err.decode()

    def published(self, frames):
        """Asserts that the shared folder holds the store alone, complete, every frame
        equal to `frames`."""
        assert os.listdir(self.store) == ["frames.zarr"]
        z = zarr.open_array(self.store / "frames.zarr", mode="r")
        assert z.attrs["vesk"]["complete"] is True
        assert np.array_equal(z[...], frames)

    def nothing_published(self):
        assert os.listdir(self.store) == []

    def refused(self, result, *words):
        """Asserts that a pack's result (`finish`) is a failure in one line holding
        `words`, with nothing published."""
        rc, out, err = result
        assert rc == 2, err
        one_line(err)
        assert all(w in err for w in words), err
        self.nothing_published()


@pytest.fixture
def site(tmp_path, pictures):
    with hosts.Network() as net:
        yield Site(net, tmp_path, pictures[0])


def one_line(err):
    assert err.count("\n") == 1 and err.startswith("vesk pack: "), err[-3000:]
    return err


def is_worker_process(cmdline):
    """A worker process, which a nanny (`dask worker` itself) starts and restarts."""
    return "spawn_main" in cmdline


# --- what holds -----------------------------------------------------------------------


@on_hosts
def test_a_pack_across_three_hosts_stores_every_frame(site, pictures):
    site.start()
    rc, out, err = site.finish(site.pack())
    assert rc == 0, err
    assert f"into {STORE}" in out and "on 3 workers" in out
    site.published(pictures[1])


@on_hosts
@pytest.mark.parametrize("what", ["worker process", "whole host"])
def test_a_worker_killed_mid_pack_costs_nothing(site, pictures, what):
    c = site.start()
    p = site.pack()
    site.first_chunk(p)
    w3 = c.workers[2]
    if what == "worker process":
        assert w3.signal(signal.SIGKILL, is_worker_process)  # its nanny starts another
    else:
        w3.kill()
    rc, out, err = site.finish(p)
    assert rc == 0, err
    site.published(pictures[1])


@on_hosts
def test_a_worker_cut_off_mid_pack_costs_nothing(site, pictures):
    c = site.start(config=QUICK)
    p = site.pack()
    site.first_chunk(p)
    c.workers[2].cut()
    rc, out, err = site.finish(p)
    assert rc == 0, err
    site.published(pictures[1])
    c.workers[2].restore()
    reach = f"import socket; socket.create_connection(('{c.scheduler.address}', {c.PORT}), 5)"
    c.workers[2].run(sys.executable, "-c", reach)  # the link is back


# The client gives up on a lost scheduler after its connect timeout (30 s by default).
CLIENT_QUICK = {"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "5s"}


def kill_the_scheduler_mid_pack(site):
    c = site.start()
    p = site.pack(config=CLIENT_QUICK)
    site.first_chunk(p)
    c.scheduler.kill()
    rc, out, err = site.finish(p, timeout=60)
    site.nothing_published()
    return rc, err


@on_hosts
def test_a_killed_scheduler_fails_the_pack_with_nothing_published_and_a_rerun_succeeds(
    site, pictures
):
    rc, err = kill_the_scheduler_mid_pack(site)
    assert rc == 2 and err.splitlines()[-1].startswith("vesk pack: "), err
    c = site.cluster
    for w in c.workers:  # workers that lost their scheduler end; start them anew
        w.kill()
    c.start()
    rc, out, err = site.finish(site.pack())
    assert rc == 0, err
    site.published(pictures[1])


@on_hosts
@pytest.mark.parametrize("view", ["no store folder", "another folder"])
def test_a_worker_that_sees_another_store_is_refused_naming_its_host(site, view, tmp_path):
    other = tmp_path / "w3-store"
    other.mkdir()
    site.start(own={"w3": {"/mnt/store": other if view == "another folder" else None}})
    site.refused(site.finish(site.pack()), "the worker on w3 finds", "/mnt/store/.frames.zarr.")
    assert os.listdir(other) == []  # nothing was written elsewhere


@on_hosts
def test_a_source_only_the_client_sees_fails_in_one_line(site):
    site.start(own={f"w{i}": {"/mnt/src": None} for i in (1, 2, 3)})
    site.refused(site.finish(site.pack()), "/mnt/src/p0")


@on_hosts
def test_a_worker_that_sees_other_pictures_under_the_same_names_is_refused(
    site, pictures, tmp_path
):
    other, theirs = noise_pictures(tmp_path / "other", 2)  # same names, sizes and depth
    site.start(own={"w3": {"/mnt/src": other}})
    result = site.finish(site.pack())
    if result[0] == 0:
        z = zarr.open_array(site.store / "frames.zarr", mode="r")[...]
        wrong = [i for i in range(N) if not np.array_equal(z[i], pictures[1][i])]
        if not wrong:
            pytest.fail("w3 packed no frame: the test shows nothing")
        assert all(np.array_equal(z[i], theirs[i]) for i in wrong)
        raise AssertionError(f"published w3's own pictures as frames {wrong}")
    site.refused(result, "w3", "/mnt/src/p0")


@on_hosts
@pytest.mark.parametrize("then", ["waits", "Ctrl-C"])
def test_a_stuck_worker_neither_hangs_the_pack_nor_outlasts_ctrl_c(site, pictures, then):
    c = site.start()
    p = site.pack()
    site.first_chunk(p)
    if not c.workers[2].signal(signal.SIGSTOP):  # like a paused virtual machine
        pytest.fail("no process to stop on w3")
    if then == "waits":
        # The scheduler is told to drop w3 once the others have long finished
        # their tasks: w3's chunk is written elsewhere.
        rc, out, err = site.finish(p, timeout=180)
        assert rc == 0, err
        site.published(pictures[1])
        return
    time.sleep(3)  # the others write on, the pack waits for w3
    os.killpg(p.pid, signal.SIGINT)  # Ctrl-C
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        raise AssertionError("the pack still runs 10 s after Ctrl-C") from None
    rc, out, err = site.finish(p)
    assert rc == 130 and err == "vesk pack: interrupted\n", err
    site.nothing_published()


@on_hosts
def test_a_killed_scheduler_is_told_in_one_line_of_the_jobs_words(site):
    rc, err = kill_the_scheduler_mid_pack(site)
    assert rc == 2
    one_line(err)
    assert "scheduler" in err and "Error" not in err


@on_hosts
def test_a_worker_killed_while_writing_a_chunk_leaves_nothing_in_the_store(site, pictures):
    c = site.start(start=False)
    c.start_scheduler()
    for w in c.workers[:2]:
        c.start_worker(w)
    # w3 dies in its first chunk write, 64 KiB into the file (every chunk is larger).
    w3 = c.start_worker(
        c.workers[2],
        "--no-nanny",
        "--preload",
        str(PRELOAD),
        wrap=("prlimit", f"--fsize={64 << 10}"),
    )
    c.wait_for_workers(3)
    rc, out, err = site.finish(site.pack())
    if w3.poll() != -signal.SIGXFSZ:
        pytest.fail(f"w3 did not die writing a chunk ({w3.poll()})\n{c.logs()}")
    assert rc == 0, err
    strays = [
        str(p.relative_to(site.store))
        for p in site.store.rglob("*")
        if p.is_file() and ".partial" in p.name
    ]
    assert strays == [], "temporary files in the published store"
    site.published(pictures[1])


def test_an_object_store_url_is_never_taken_for_a_local_folder(tmp_path):
    # Requests to object storage, once STORE may name it, go nowhere off this machine.
    env = dict(os.environ, AWS_ENDPOINT_URL="http://127.0.0.1:9", AWS_EC2_METADATA_DISABLED="true")
    r = subprocess.run(
        [sys.executable, "-m", "vesk", "pack", "pan", "s3://bucket/frames.zarr"]
        + ["--frames", "2", "--size", "32x32", "--workers", "1", "--quiet"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert os.listdir(tmp_path) == [], f"packed into a local folder: {r.stdout}"
    assert r.returncode == 2
    one_line(r.stderr)
