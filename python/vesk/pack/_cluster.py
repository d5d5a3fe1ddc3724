# mypy: disallow-untyped-calls=False, warn-return-any=False
# (Dask and distributed are untyped.)
"""Running a pack on Dask workers: the client of a local cluster or of a running
scheduler, one task per chunk, and the tasks settled before a failed pack's
partial store is removed."""

from __future__ import annotations

import contextlib
import logging
import os
import signal
import sys
import time
from collections.abc import Iterator
from typing import Any, Literal

import dask
from dask.delayed import delayed
from distributed import Client, LocalCluster, as_completed

from vesk.codecs import FrameCodec
from vesk.pack._errors import PackError
from vesk.pack._job import Job, begin, finish, write_chunk
from vesk.pack._plan import Plan, chunk_bounds, plan
from vesk.pack._report import Report, report
from vesk.pack._store import discard, signals_deferred
from vesk.sources import Source

# Dask's nannies set MALLOC_TRIM_THRESHOLD_ in their workers' environment, which makes
# glibc serve every large allocation with fresh pages and the codec about half as fast.
# And a worker's statistical profiler wakes every 10 ms to walk every thread's stack,
# taking the interpreter lock from the task each time: a fifth of the codec's speed.
# Local clusters get this configuration; workers started by hand get it from these
# environment variables (or run without a nanny, dask worker --no-nanny, for the first).
WORKER_CONFIG = {
    "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None,
    "distributed.worker.profile.enabled": False,
}
WORKER_ENV = {
    "DASK_DISTRIBUTED__NANNY__PRE_SPAWN_ENVIRON": '{"MALLOC_TRIM_THRESHOLD_": None}',
    "DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED": "False",
}


@contextlib.contextmanager
def cluster(
    workers: int | None = None, scheduler: str | None = None, tuned: bool = True
) -> Iterator[Any]:
    """A Dask client: of the scheduler at `scheduler`, or of a local cluster of
    `workers` single-threaded worker processes (default: one per core). A
    tuned local cluster's workers run without MALLOC_TRIM_THRESHOLD_ and the
    profiler; `tuned=False` keeps Dask's defaults (for comparisons).

    A scheduler that does not answer, or has no workers, within Dask's
    connect timeout (``distributed.comm.timeouts.connect``) raises PackError.
    """
    if scheduler:
        with remote_client(scheduler) as client:
            yield client
        return
    n = len(os.sched_getaffinity(0)) if workers is None else workers
    if type(n) is not int or n < 1:
        raise PackError(f"workers must be 1 or more, not {workers!r}")
    with contextlib.ExitStack() as stack:
        if tuned:
            stack.enter_context(dask.config.set(WORKER_CONFIG))
            stack.enter_context(untrimmed_environ())
        with signals_deferred(signal.SIGINT):
            lc = stack.enter_context(
                LocalCluster(
                    n_workers=n,
                    threads_per_worker=1,
                    processes=True,
                    host="127.0.0.1",
                    dashboard_address=None,
                    # No dashboard; the scheduler's own HTTP routes on a free port, not
                    # on 8787, where a running cluster's dashboard would make it warn.
                    scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                    # A task's failure reaches the client, which reports it.
                    silence_logs=logging.CRITICAL,
                )
            )
        yield stack.enter_context(Client(lc))


@contextlib.contextmanager
def remote_client(scheduler: str) -> Iterator[Any]:
    """A client of the running scheduler at `scheduler`, once it has a worker."""
    timeout = dask.config.get("distributed.comm.timeouts.connect")
    try:
        client = Client(scheduler, timeout=timeout)
    except (OSError, TimeoutError, ValueError) as e:
        raise PackError(
            f"no Dask scheduler answers at {scheduler} ({' '.join(str(e).split())})"
        ) from None
    with client:
        try:
            client.wait_for_workers(1, timeout=timeout)
        except (OSError, TimeoutError) as e:
            raise PackError(
                f"the Dask scheduler at {scheduler} has no workers ({' '.join(str(e).split())})"
            ) from None
        yield client


@contextlib.contextmanager
def untrimmed_environ() -> Iterator[None]:
    """This process's environment without MALLOC_TRIM_THRESHOLD_, which worker
    processes would inherit; a nanny of an earlier local cluster sets it here."""
    old = os.environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    try:
        yield
    finally:
        if old is not None:
            os.environ["MALLOC_TRIM_THRESHOLD_"] = old


def trimmed_workers(client: Any) -> int:
    """How many of the client's workers have MALLOC_TRIM_THRESHOLD_ set."""
    found = client.run(lambda: os.environ.get("MALLOC_TRIM_THRESHOLD_"))
    return sum(v is not None for v in found.values())


# --- a pack's tasks --------------------------------------------------------------------------


def task_prefix(p: Plan) -> str:
    """What the key of every task of the pack `p` starts with."""
    return f"vesk-{p.id}-"


def running_keys(prefix: str, dask_worker: Any) -> list[str]:
    """The keys starting with `prefix` of the tasks a worker is running (a
    cancelled task runs on until it returns)."""
    return [
        str(ts.key) for ts in dask_worker.state.all_running_tasks if str(ts.key).startswith(prefix)
    ]


def settle(client: Any, prefix: str, timeout: float = 60.0) -> None:
    """Waits (up to `timeout` seconds) until no worker runs a task whose key starts
    with `prefix`, so that no write lands after the partial store is removed."""
    deadline = time.monotonic() + timeout
    while any(client.run(running_keys, prefix).values()) and time.monotonic() < deadline:
        time.sleep(0.05)


def submit(p: Plan, client: Any) -> list[Any]:
    """The futures of the pack's tasks, one per chunk, on the client's workers."""
    job = delayed(Job.of(p), traverse=False)
    tasks = [
        delayed(write_chunk, pure=False)(job, i0, i1, dask_key_name=f"{task_prefix(p)}{i0}")
        for i0, i1 in chunk_bounds(p.source.shape[0], p.chunk_frames)
    ]
    return list(client.compute(tasks))


def gather(p: Plan, futures: list[Any], progress: bool) -> tuple[int, float, dict[str, Any]]:
    """The frames the tasks wrote, their summed squared error and the files they
    wrote, as they finish."""
    from tqdm import tqdm  # type: ignore[import-untyped]

    n_done, err, keys = 0, 0.0, {}
    with tqdm(
        total=p.source.shape[0], unit="frame", disable=not progress, file=sys.stderr, leave=False
    ) as bar:
        for f in as_completed(futures):
            n, e, written = f.result()
            n_done, err = n_done + n, err + e
            keys.update(written)
            bar.update(n)
    return n_done, err, keys


def run(p: Plan, client: Any, progress: bool = True) -> Report:
    """Packs as planned on the client's workers and publishes the store.

    On any failure or interrupt the partial store is removed, an old store at
    the path stays as it was, and the exception goes on."""
    t0 = time.perf_counter()
    begin(p)
    futures: list[Any] = []
    try:
        futures = submit(p, client)
        n_done, err, keys = gather(p, futures, progress)
        finish(p, n_done, keys)
    except BaseException:
        try:
            with contextlib.suppress(Exception):
                client.cancel(futures)
                settle(client, task_prefix(p))
        finally:
            discard(p.partial)
        raise
    seconds = time.perf_counter() - t0
    return report(p, seconds, len(client.scheduler_info()["workers"]), err)


def pack(
    source: Source,
    path: str | os.PathLike[str],
    codec: FrameCodec,
    client: Any,
    chunk_frames: int = 8,
    zarr_format: Literal[2, 3] = 3,
    progress: bool = True,
    overwrite: bool = False,
) -> Report:
    """Plans and runs a pack of the source's frames into the store at `path`."""
    return run(plan(source, path, codec, chunk_frames, zarr_format, overwrite), client, progress)
