# mypy: disallow-untyped-calls=False, warn-return-any=False
# (Dask and distributed are untyped, and imported where they are used: a pack
# in one process never loads them.)
"""Running a pack on Dask workers: the client of a local cluster or of a running
scheduler, one task per chunk (or shard), the tasks watched for stuck workers,
and the tasks settled (a bounded time) before a failed pack's partial store
is removed."""

from __future__ import annotations

import contextlib
import logging
import os
import queue
import signal
import statistics
import sys
import time
from collections.abc import Iterator
from dataclasses import replace
from functools import partial
from typing import Any, Final, Literal

from vesk.codecs import FrameCodec
from vesk.pack._errors import PackError
from vesk.pack._inprocess import TASK_TIMEOUT, run_here
from vesk.pack._job import Done, Job, begin, finish, sample_range, timed, write_chunk
from vesk.pack._plan import Plan, Scale, plan
from vesk.pack._report import Report, report
from vesk.pack._stop import POLL, Stop, bounded, stopping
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
    import dask
    from distributed import Client, LocalCluster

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
    import dask
    from distributed import Client

    timeout = dask.config.get("distributed.comm.timeouts.connect")
    try:
        client = Client(scheduler, timeout=timeout)
    except (OSError, TimeoutError, ValueError) as e:
        raise PackError(
            f"no Dask scheduler answers at {scheduler} ({' '.join(str(e).split())})"
        ) from None
    try:
        try:
            client.wait_for_workers(1, timeout=timeout)
        except (OSError, TimeoutError) as e:
            raise PackError(
                f"the Dask scheduler at {scheduler} has no workers ({' '.join(str(e).split())})"
            ) from None
        yield client
    finally:
        # A lost scheduler is not waited for.
        bounded(lambda: client.close(timeout=CLEANUP), 2 * CLEANUP)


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

STALL_FLOOR: Final = 10.0  # seconds without a finished task before stuck workers are looked for
STALL_TIMES: Final = 10  # ... or this many times a task's median time, when longer
UNHEARD: Final = 10.0  # a worker silent this long (and 5 heartbeats) is taken as stuck
LOOK_EVERY: Final = 2.0  # seconds between looks for stuck workers
CLEANUP: Final = 5.0  # seconds each step of a failed pack's clean-up may take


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
    """Waits (up to `timeout` seconds) until no worker that answers runs a task
    whose key starts with `prefix`, so that no write lands after the partial
    store is removed. (A frozen worker writes nothing; should it wake, its
    write finds the store gone and makes nothing.)"""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        answering = client.run_on_scheduler(heard_from)
        if not any(client.run(running_keys, prefix, workers=answering).values()):
            return
        time.sleep(0.05)


def heard_from(dask_scheduler: Any) -> list[str]:
    """On the scheduler: the workers whose last five heartbeats came."""
    from distributed.metrics import time as now
    from distributed.scheduler import heartbeat_interval

    limit = 5 * heartbeat_interval(len(dask_scheduler.workers))
    return [ws.address for ws in dask_scheduler.workers.values() if now() - ws.last_seen < limit]


def silent_workers(prefix: str, dask_scheduler: Any) -> list[tuple[str, float]]:
    """On the scheduler: each worker given tasks of the pack whose heartbeats
    have stopped for longer than UNHEARD and five heartbeats, and how long."""
    from distributed.metrics import time as now
    from distributed.scheduler import heartbeat_interval

    limit = max(UNHEARD, 5 * heartbeat_interval(len(dask_scheduler.workers)))
    out = []
    for ws in dask_scheduler.workers.values():
        silent = now() - ws.last_seen
        if silent > limit and any(str(ts.key).startswith(prefix) for ts in ws.processing):
            out.append((ws.address, silent))
    return out


async def drop_worker(address: str, dask_scheduler: Any) -> None:
    """On the scheduler: removes a stuck worker; its tasks go to the others."""
    await dask_scheduler.remove_worker(
        address=address, stimulus_id=f"vesk-stuck-worker-{time.time()}", close=True
    )


def submit(p: Plan, client: Any) -> list[Any]:
    """The futures of the pack's tasks, one per chunk (or shard), on the client's workers."""
    from dask.delayed import delayed

    job = delayed(Job.of(p), traverse=False)
    tasks = [
        delayed(write_chunk, pure=False)(job, i0, i1, dask_key_name=f"{task_prefix(p)}{i0}")
        for i0, i1 in p.tasks()
    ]
    return list(client.compute(tasks))


class Collector:
    """Each finished task's result as it comes, for the tasks of one pack.

    Waits look at the stop flag every POLL seconds. When no task has finished
    for STALL_TIMES a task's median time (STALL_FLOOR at least), workers of
    the pack whose heartbeats have stopped (a frozen host) are removed from
    the scheduler, which gives their tasks to the others; when none has
    finished for `timeout` seconds, the pack fails."""

    def __init__(self, client: Any, stop: Stop, prefix: str, timeout: float) -> None:
        self.client, self.stop, self.prefix, self.timeout = client, stop, prefix, timeout
        self.took: list[float] = []  # each finished task's seconds on its worker
        self.dropped: list[str] = []

    def results(self, futures: list[Any]) -> Iterator[Any]:
        finished: queue.SimpleQueue[Any] = queue.SimpleQueue()
        for f in futures:
            f.add_done_callback(finished.put)
        left, last, looked = len(futures), time.monotonic(), 0.0
        while left:
            self.stop.check()
            try:
                f = finished.get(timeout=POLL)
            except queue.Empty:
                idle = time.monotonic() - last
                if idle > self.timeout:
                    raise self.stuck(futures, idle) from None
                if idle > self.stall() and time.monotonic() - looked > LOOK_EVERY:
                    looked = time.monotonic()
                    self.drop_silent_workers()
                continue
            left, last = left - 1, time.monotonic()
            result = f.result()
            if isinstance(result, Done):
                self.took.append(sum(result.seconds.values()))
            yield result

    def stall(self) -> float:
        return max(STALL_FLOOR, STALL_TIMES * statistics.median(self.took or [0.0]))

    def drop_silent_workers(self) -> None:
        found: list[list[tuple[str, float]]] = []
        bounded(
            lambda: found.append(self.client.run_on_scheduler(silent_workers, self.prefix)),
            CLEANUP,
        )
        for address, _ in found[0] if found else []:
            if address not in self.dropped:
                self.dropped.append(address)
                bounded(partial(self.client.run_on_scheduler, drop_worker, address), CLEANUP)

    def stuck(self, futures: list[Any], idle: float) -> PackError:
        left = sorted(int(str(f.key).rsplit("-", 1)[1]) for f in futures if not f.done())
        took = (
            f", while the others took {statistics.median(self.took):.1f} s each"
            if self.took
            else ""
        )
        dropped = f" (workers removed as stuck: {', '.join(self.dropped)})" if self.dropped else ""
        frames = ", ".join(map(str, left[:5])) + (", ..." if len(left) > 5 else "")
        return PackError(
            f"no task finished for {idle:.0f} s{took}: {len(left)} still run or wait, from "
            f"frame {frames}{dropped} (--task-timeout sets this bound); nothing was published"
        )


def gather(p: Plan, futures: list[Any], collector: Collector, progress: bool) -> Done:
    """What the tasks did, summed, as they finish."""
    from tqdm import tqdm  # type: ignore[import-untyped]

    total = Done(0)
    with tqdm(
        total=p.source.shape[0], unit="frame", disable=not progress, file=sys.stderr, leave=False
    ) as bar:
        for done in collector.results(futures):
            total.add(done)
            bar.update(done.frames)
    return total


def measure_range(p: Plan, client: Any, collector: Collector) -> Scale:
    """The source's range, measured by the workers."""
    futures = [
        client.submit(sample_range, p.source, i0, i1, key=f"{task_prefix(p)}range-{i0}", pure=False)
        for i0, i1 in p.tasks()
    ]
    try:
        ranges = list(collector.results(futures))
    except BaseException:
        bounded(lambda: client.cancel(futures), CLEANUP)
        raise
    return Scale(p.source.dtype.str, min(r[0] for r in ranges), max(r[1] for r in ranges))


def abandon(client: Any, futures: list[Any], prefix: str) -> None:
    """Cancels a failed pack's tasks and waits, a bounded time, for those
    still running to end."""
    if futures:
        bounded(lambda: client.cancel(futures), CLEANUP)
        bounded(lambda: settle(client, prefix, CLEANUP), CLEANUP)


def scheduler_lost(e: BaseException, client: Any) -> PackError | None:
    """The pack's own words for a failure that is the scheduler's loss, or None."""
    if not isinstance(e, Exception) or isinstance(e, PackError):
        return None
    lost = "scheduler-connection-lost" in str(e) or client.status not in (
        "running",
        "newly-created",
    )
    if not lost:
        return None
    address = getattr(client.scheduler, "address", None) or "its address"
    return PackError(
        f"the Dask scheduler at {address} was lost mid-pack (its connection closed): "
        f"nothing was published"
    )


def run(
    p: Plan,
    client: Any = None,
    progress: bool = True,
    started: float | None = None,
    task_timeout: float = TASK_TIMEOUT,
) -> Report:
    """Packs as planned on the client's workers (with no client, in this
    process) and publishes the store.

    On any failure, or SIGINT or SIGTERM (raising ``Interrupted``), the
    partial store is removed, an old store at the path stays as it was, and
    the exception goes on. When no task has finished for `task_timeout`
    seconds the pack fails. `started` is the ``time.perf_counter()`` the
    report's time counts from (default: now)."""
    if client is None:
        return run_here(p, progress, started, task_timeout)
    t0 = time.perf_counter() if started is None else started
    phases: dict[str, float] = {}
    futures: list[Any] = []
    with stopping() as stop:
        collector = Collector(client, stop, task_prefix(p), task_timeout)
        try:
            if p.scaling:
                with timed(phases, "range"):
                    p = replace(p, scale=measure_range(p, client, collector))
            begin(p)
        except BaseException as e:
            lost = scheduler_lost(e, client)
            if lost:
                raise lost from None
            raise
        try:
            phases["start-up"] = time.perf_counter() - t0 - phases.get("range", 0.0)
            with timed(phases, "packing"):
                futures = submit(p, client)
                done = gather(p, futures, collector, progress)
            stop.check()
            with timed(phases, "publishing"):
                finish(p, done.frames, done.keys)
        except BaseException as e:
            try:
                abandon(client, futures, task_prefix(p))
            finally:
                discard(p.partial)
            lost = scheduler_lost(e, client)
            if lost:
                raise lost from None
            raise
    workers = len(client.scheduler_info()["workers"])
    return report(p, time.perf_counter() - t0, workers, done, phases)


def pack(
    source: Source,
    path: str | os.PathLike[str],
    codec: FrameCodec,
    client: Any = None,
    chunk_frames: int = 8,
    zarr_format: Literal[2, 3] = 3,
    progress: bool = True,
    overwrite: bool = False,
    shard_frames: int | None = None,
    scale_to_8_bits: bool = False,
) -> Report:
    """Plans and runs a pack of the source's frames into the store at `path`, on
    the client's workers (with no client, in this process)."""
    p = plan(
        source, path, codec, chunk_frames, zarr_format, overwrite, shard_frames, scale_to_8_bits
    )
    return run(p, client, progress)
