"""A pack in the client's process, no cluster: reading, encoding and writing
overlapped.

Threads read the next tasks' frames ahead while this thread encodes, and
another writes the encoded files (and checks a lossy codec's error) behind
it: file and picture I/O, and the kernels that run without the interpreter
lock, go on while the codec works. At most a few tasks' frames are in
memory. The threads are daemons: a stuck read or write never keeps the
process from ending once the pack has failed or been stopped.
"""

from __future__ import annotations

import collections
import contextlib
import queue
import sys
import threading
import time
from collections.abc import Callable, Iterator
from concurrent.futures import Future
from concurrent.futures import TimeoutError as FutureTimeout
from dataclasses import replace
from functools import partial
from typing import Any, Final

from vesk.pack._errors import PackError
from vesk.pack._job import (
    Done,
    Job,
    begin,
    encode,
    finish,
    open_own_store,
    read_block,
    sample_range,
    timed,
    write_and_check,
)
from vesk.pack._plan import Plan, Scale
from vesk.pack._report import Report, report
from vesk.pack._stop import POLL, Stop, bounded, stopping
from vesk.pack._store import discard

READERS: Final = 2  # threads reading ahead, a task each
WRITES_AHEAD: Final = 1  # encoded tasks waiting for the writer, at most
TASK_TIMEOUT: Final = 600.0  # seconds without a finished task before a pack fails
SETTLE: Final = 10.0  # seconds a stopped pack waits for a write under way


class Lane:
    """Daemon threads running calls in the order they were submitted."""

    def __init__(self, threads: int, name: str, writes: bool = False) -> None:
        self.writes = writes  # whether its calls write into the store
        self.calls: queue.SimpleQueue[tuple[Future[Any], Callable[[], Any]] | None] = (
            queue.SimpleQueue()
        )
        self.threads = [
            threading.Thread(target=self.loop, daemon=True, name=f"vesk-{name}-{i}")
            for i in range(threads)
        ]
        self.pending: collections.deque[Future[Any]] = collections.deque()
        for t in self.threads:
            t.start()

    def submit(self, call: Callable[[], Any]) -> Future[Any]:
        f: Future[Any] = Future()
        while self.pending and self.pending[0].done():
            self.pending.popleft()
        self.pending.append(f)
        self.calls.put((f, call))
        return f

    def loop(self) -> None:
        while (item := self.calls.get()) is not None:
            f, call = item
            if not f.set_running_or_notify_cancel():
                continue
            try:
                f.set_result(call())
            except BaseException as e:  # noqa: BLE001 - handed to the waiting thread
                f.set_exception(e)

    def close(self) -> None:
        """Cancels the calls not yet begun and ends the threads after the rest."""
        for f in self.pending:
            f.cancel()
        for _ in self.threads:
            self.calls.put(None)


class Waiter:
    """Waits for futures, looking at the stop flag, and fails the pack once no
    task has finished for `timeout` seconds."""

    def __init__(self, stop: Stop, timeout: float) -> None:
        self.stop, self.timeout = stop, timeout
        self.progress = time.monotonic()

    def result(self, f: Future[Any]) -> Any:
        while True:
            self.stop.check()
            try:
                return f.result(timeout=POLL)
            except FutureTimeout:
                if time.monotonic() - self.progress > self.timeout:
                    raise PackError(
                        f"no task finished for {self.timeout:g} s: a read or write hangs "
                        f"(--task-timeout sets this bound); nothing was published"
                    ) from None

    def advanced(self) -> None:
        self.progress = time.monotonic()


def measure_range(p: Plan, waiter: Waiter) -> Scale:
    """The source's range, read with the reading threads."""
    lane = Lane(READERS, "range")
    futures: list[Future[Any]] = []
    try:
        los, his = [], []
        futures = [lane.submit(partial(sample_range, p.source, i0, i1)) for i0, i1 in p.tasks()]
        for f in futures:
            lo, hi = waiter.result(f)
            waiter.advanced()
            los.append(lo)
            his.append(hi)
        return Scale(p.source.dtype.str, min(los), max(his))
    finally:
        for f in futures:
            f.cancel()
        lane.close()


def pipeline(p: Plan, waiter: Waiter, progress: bool, lanes: list[Lane]) -> Done:
    """Every task of the plan, overlapped; what they did, summed."""
    from tqdm import tqdm  # type: ignore[import-untyped]

    job = Job.of(p)
    z = open_own_store(job.path, job.id)
    reader, writer = Lane(READERS, "read"), Lane(1, "write", writes=True)
    lanes += [reader, writer]
    tasks = iter(p.tasks())
    reads: collections.deque[tuple[int, int, Future[Any]]] = collections.deque()
    writes: collections.deque[Future[Any]] = collections.deque()
    total = Done(0)

    def timed_read(i0: int, i1: int) -> tuple[Any, Any, float]:
        t = time.perf_counter()
        original, block = read_block(job, i0, i1)
        # The source's frames are kept only for the check.
        return original if job.check else None, block, time.perf_counter() - t

    def read_ahead() -> None:
        while len(reads) < READERS:
            bounds = next(tasks, None)
            if bounds is None:
                return
            i0, i1 = bounds
            reads.append((i0, i1, reader.submit(partial(timed_read, i0, i1))))

    with tqdm(
        total=p.source.shape[0], unit="frame", disable=not progress, file=sys.stderr, leave=False
    ) as bar:

        def written(f: Future[Any]) -> None:
            done: Done = waiter.result(f)
            waiter.advanced()
            total.add(done)
            bar.update(done.frames)

        read_ahead()
        while reads:
            i0, i1, f = reads.popleft()
            original, block, seconds = waiter.result(f)
            read_ahead()
            done = Done(i1 - i0, seconds={"read": seconds})
            with done.timing("encode"):
                files = encode(z, i0, block)
            writes.append(
                writer.submit(partial(write_and_check, job, z, i0, i1, files, original, done))
            )
            while len(writes) > WRITES_AHEAD:
                written(writes.popleft())
        while writes:
            written(writes.popleft())
    return total


def join(threads: list[threading.Thread]) -> None:
    for t in threads:
        t.join()


@contextlib.contextmanager
def lanes_closed() -> Iterator[list[Lane]]:
    """The lanes a pack opens, closed when it ends: their pending calls are
    cancelled, and a write under way is waited for (a while), so that none
    lands after a failed pack's partial store is removed."""
    lanes: list[Lane] = []
    try:
        yield lanes
    finally:
        for lane in lanes:
            lane.close()
        writers = [t for lane in lanes if lane.writes for t in lane.threads]
        bounded(partial(join, writers), SETTLE)


def run_here(
    p: Plan,
    progress: bool = True,
    started: float | None = None,
    task_timeout: float = TASK_TIMEOUT,
) -> Report:
    """Packs as planned in this process and publishes the store.

    On any failure, or SIGINT or SIGTERM (raising ``Interrupted``), the
    partial store is removed, an old store at the path stays as it was, and
    the exception goes on. `started` is the ``time.perf_counter()`` the
    report's time counts from (default: now)."""
    t0 = time.perf_counter() if started is None else started
    phases: dict[str, float] = {}
    with stopping() as stop:
        waiter = Waiter(stop, task_timeout)
        if p.scaling:
            with timed(phases, "range"):
                p = replace(p, scale=measure_range(p, waiter))
        begin(p)
        try:
            phases["start-up"] = time.perf_counter() - t0 - phases.get("range", 0.0)
            with lanes_closed() as lanes, timed(phases, "packing"):
                done = pipeline(p, waiter, progress, lanes)
            stop.check()
            with timed(phases, "publishing"):
                finish(p, done.frames, done.keys)
        except BaseException:
            discard(p.partial)
            raise
    return report(p, time.perf_counter() - t0, 0, done, phases)
