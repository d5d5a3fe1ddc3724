"""The pack job: a stack of frames into a Zarr store, by Dask workers.

A pack is planned, then run. ``plan`` checks everything on the client
before any work: the source, the codec against the frames' sample type,
and the store's path, resolved to an absolute one (an existing path is
replaced only when asked, and only when it is a Zarr store apart from
what the source protects). ``run`` has the client's workers write the
chunks, one task per chunk that reads (or makes) its frames and writes
them, into a new folder beside the store (``.NAME.partial-<id>``); the
store is marked complete and only then moved into place. Each task checks
that the store it opened is the one the client made (its id) before it
writes. On any failure or interrupt the new folder is removed and an old
store at the path is left as it was. ``info`` and ``unpack`` read a store.

The kernels hold the interpreter lock, so the workers are processes with
one thread each: by default a ``distributed.LocalCluster`` with one worker
per core (``cluster``), or the workers of a running scheduler.

The modules: ``_plan`` (codecs by name, the sample type policy, the
checked plan), ``_store`` (what may be replaced, the partial folder,
publishing and discarding, shared with ``unpack``), ``_job`` (the steps of
a pack whatever runs them: the partial store, each chunk's task, the
completed store published), ``_cluster`` (the Dask client and the pack's
tasks on it), ``_read`` (``info``, ``unpack``) and ``_report``.
"""

from vesk.pack._cluster import cluster, pack, run
from vesk.pack._errors import PackError
from vesk.pack._plan import Plan, plan
from vesk.pack._read import info, unpack
from vesk.pack._report import Report

__all__ = ["PackError", "Plan", "Report", "cluster", "info", "pack", "plan", "run", "unpack"]
