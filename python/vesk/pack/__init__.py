"""The pack job: a stack of frames into a Zarr store, in one process or by Dask workers.

A pack is planned, then run. ``plan`` checks everything on the client
before any work: the source (pinned: each file's size, time and a hash of
its content, which every read checks), the codec against the frames'
sample type (nothing is scaled unless asked), and the store's path,
resolved to an absolute one (an existing path is replaced only when asked,
and only when it is a Zarr store apart from what the source protects).
``run`` writes the chunks, one task per chunk (or shard) that reads its
frames, encodes and writes them, into a new folder beside the store
(``.NAME.partial-<id>``): in this process, its reading and writing
overlapped with the encoding, or on the workers of a Dask client. The
store is marked complete and only then moved into place. Each task checks
that the store it opened is the one the client made (its id) before it
writes. On any failure, interrupt (Ctrl-C, SIGTERM) or a task that stays
stuck, the new folder is removed and an old store at the path is left as
it was. ``info`` and ``unpack`` read a store. A STORE that is an
``s3://bucket/prefix`` URL is on object storage (``_objects``): the tasks
write a generation of their own below it, and the store's top object is
switched to it last.

The kernels hold the interpreter lock, so the workers are processes with
one thread each: a ``distributed.LocalCluster`` with one worker per core
(``cluster``), or the workers of a running scheduler.

The modules: ``_plan`` (codecs by name, the sample type policy, the
checked plan, where a pack runs), ``_store`` (what may be replaced, the
partial folder, publishing and discarding, shared with ``unpack``),
``_job`` (the steps of a pack whatever runs them: the partial store, each
task's steps, the completed store published), ``_inprocess`` (a pack in
this process), ``_cluster`` (the Dask client and the pack's tasks on it),
``_stop`` (signals and bounded waits), ``_read`` (``info``, ``unpack``),
``_preview`` (a contact sheet of a store), ``_objects`` (stores on object
storage) and ``_report``.
"""

from vesk.pack._cluster import cluster, pack, run
from vesk.pack._errors import PackError
from vesk.pack._plan import Plan, Scale, plan, runs_alone
from vesk.pack._preview import preview
from vesk.pack._read import info, unpack
from vesk.pack._report import Report
from vesk.pack._stop import Interrupted

__all__ = [
    "Interrupted",
    "PackError",
    "Plan",
    "Report",
    "Scale",
    "cluster",
    "info",
    "pack",
    "plan",
    "preview",
    "run",
    "runs_alone",
    "unpack",
]
