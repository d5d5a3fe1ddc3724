"""Stopping a pack: Ctrl-C and SIGTERM noted as a flag that no code can lose,
waits that look at it, and calls that may hang bounded in time.

A signal handler that raises KeyboardInterrupt can have its exception raised
inside a finalizer (``__del__``, a weak reference's callback) that the
garbage collector happens to run on the main thread, where Python prints and
drops it: the interrupt is lost and the job goes on. While a pack runs, the
signals only set a flag; every wait of the job has a time-out and looks at
the flag, and the job, once it has cleaned up, raises ``Interrupted``.
"""

from __future__ import annotations

import contextlib
import signal
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any, Final

SIGNALS: Final = (signal.SIGINT, signal.SIGTERM)
POLL: Final = 0.2  # seconds between looks at the flag


class Interrupted(KeyboardInterrupt):
    """A pack stopped by a signal (SIGINT: Ctrl-C, or SIGTERM), after its partial
    output was removed."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class Stop:
    """The first stopping signal received, or none."""

    def __init__(self) -> None:
        self.signum: int | None = None

    def __bool__(self) -> bool:
        return self.signum is not None

    def note(self, signum: int, frame: Any = None) -> None:
        if self.signum is None:
            self.signum = signum

    def check(self) -> None:
        """Raises Interrupted once a signal has come."""
        if self.signum is not None:
            raise Interrupted(self.signum)


@contextlib.contextmanager
def stopping() -> Iterator[Stop]:
    """A Stop that SIGINT and SIGTERM set for the block (their handlers are
    restored after it); outside the main thread, where no handler can be
    installed, one that nothing sets."""
    stop = Stop()
    if threading.current_thread() is not threading.main_thread():
        yield stop
        return
    old = {s: signal.signal(s, stop.note) for s in SIGNALS}
    try:
        yield stop
    finally:
        for s, h in old.items():
            signal.signal(s, h)


def bounded(call: Callable[[], Any], seconds: float) -> bool:
    """Runs `call` in a thread of its own and waits up to `seconds` for it:
    whether it returned in time (a call that raises counts as returned). A
    call still running is left to finish or hang on its own."""
    finished = threading.Event()

    def run() -> None:
        try:
            call()
        except BaseException:  # noqa: BLE001 - the caller goes on either way
            pass
        finally:
            finished.set()

    threading.Thread(target=run, daemon=True, name="vesk-bounded").start()
    deadline = time.monotonic() + seconds
    while not finished.wait(min(POLL, max(0.0, deadline - time.monotonic()))):
        if time.monotonic() >= deadline:
            return False
    return True
