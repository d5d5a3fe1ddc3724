"""Preloaded into a test's Dask worker (`dask worker --preload`) that runs under a
file size limit: a write past the limit then kills the worker in the middle of the
write (SIGXFSZ), as a crash or an out-of-memory kill would, instead of raising the
OSError that Python, which ignores SIGXFSZ, would report. It leaves no core dump.
"""

import ctypes
import signal

PR_SET_DUMPABLE = 4

ctypes.CDLL(None, use_errno=True).prctl(PR_SET_DUMPABLE, 0, 0, 0, 0)
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
