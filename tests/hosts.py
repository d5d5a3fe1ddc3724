"""Hosts on a private network, for tests across machines on one machine (as root).

A ``Network`` is a network namespace holding a bridge; each ``Host`` is a
namespace of its own for the network, the mounts and the host name, wired
to the bridge by a veth pair and given an address from 192.0.2.0/24
(TEST-NET-1), which exists only inside the network. Nothing touches the
machine's own interfaces.

Every host has a private tmpfs at /mnt, and sees folders of the test
there through bind mounts (``views``): the same folder on several hosts is
shared, another folder at the same path is another machine's disk, and a
path with no view is absent. The rest of the file system is the test's.

Processes started on a host are tracked by PID; ``close`` (the context
manager's exit) kills every process in every namespace of the network and
waits for them, within seconds, also when a test fails. Each process also
dies with the test process (a parent-death signal), so a killed test run
leaves no host behind.
"""

from __future__ import annotations

import contextlib
import os
import select
import shutil
import signal
import subprocess
import sys
import time
from collections.abc import Callable, Iterator

NETWORK = "192.0.2"  # TEST-NET-1: hosts are NETWORK.1, NETWORK.2, ...
TOOLS = ("unshare", "nsenter", "ip", "setpriv", "mount")
# Every process of the network dies with the thread that started it.
ORPHAN_DIES = ("setpriv", "--pdeathsig", "KILL")


def unavailable() -> str | None:
    """Why hosts cannot be made here, or None when they can."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        return f"network namespaces need {', '.join(missing)}"
    try:
        r = subprocess.run(
            ["unshare", "--net", "--mount", "--uts", "--propagation", "unchanged", "true"],
            capture_output=True,
            text=True,
            timeout=10,
            check=False,
        )
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"unshare does not run here ({e})"
    if r.returncode:
        return f"no network namespaces here: {' '.join(r.stderr.split()) or r.returncode}"
    return None


def netns(pid: int) -> str | None:
    """The network namespace of process `pid` (as "net:[inode]"), or None when it is gone."""
    try:
        return os.readlink(f"/proc/{pid}/ns/net")
    except OSError:
        return None


def pids_in(namespace: str) -> list[int]:
    """Every live process whose network namespace is `namespace`."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and netns(int(entry)) == namespace:
            out.append(int(entry))
    return out


def cmdline(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


@contextlib.contextmanager
def in_netns(pid: int) -> Iterator[None]:
    """This thread in the network namespace of process `pid` for the block: sockets
    made in it belong to that namespace for good."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        theirs = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
        try:
            os.setns(theirs, os.CLONE_NEWNET)
            try:
                yield
            finally:
                os.setns(own, os.CLONE_NEWNET)
        finally:
            os.close(theirs)
    finally:
        os.close(own)


def read_line(p: subprocess.Popen[bytes], timeout: float) -> bytes:
    """The next line `p` writes to its standard output, within `timeout` seconds."""
    assert p.stdout is not None
    fd = p.stdout.fileno()
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        byte = os.read(fd, 1)
        if not byte:
            break
        line += byte
    return line


def reap(started: list[subprocess.Popen[bytes]]) -> None:
    """Collects the exit status of those of `started` that have ended, after a moment."""
    time.sleep(0.02)
    for p in started:
        p.poll()


class Network:
    """A bridge in a network namespace of its own, and the hosts wired to it."""

    def __init__(self) -> None:
        self.hosts: dict[str, Host] = {}
        self.started: list[subprocess.Popen[bytes]] = []
        self.bridge = self._holder(
            ["--net"], "ip link set lo up && ip link add br0 type bridge && ip link set br0 up"
        )
        self._go(self.bridge, "true")
        self.namespace = netns(self.bridge.pid)

    def __enter__(self) -> Network:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _holder(self, flags: list[str], setup: str) -> subprocess.Popen[bytes]:
        """A process that makes namespaces with `flags`, runs the shell command `setup`
        in them, says so, and then holds them; ``_go`` lets it go on."""
        script = f'{setup} && echo up && read -r then && eval "$then" && echo on && '
        script += "exec sleep infinity"
        p = subprocess.Popen(
            [*ORPHAN_DIES, "unshare", *flags, "--", "sh", "-c", script],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        self.started.append(p)
        self._expect(p, b"up\n")
        return p

    def _go(self, p: subprocess.Popen[bytes], then: str) -> None:
        """Lets a holder run the shell command `then` in its namespaces, and waits for it."""
        assert p.stdin is not None and p.stdout is not None and p.stderr is not None
        p.stdin.write(then.encode() + b"\n")
        p.stdin.close()
        self._expect(p, b"on\n")
        p.stdout.close()
        p.stderr.close()

    @staticmethod
    def _expect(p: subprocess.Popen[bytes], line: bytes) -> None:
        if read_line(p, 10) != line:
            p.kill()
            _, err = p.communicate(timeout=10)
            raise RuntimeError(f"a namespace holder failed: {' '.join(err.decode().split())}")

    def ip(self, *commands: str) -> None:
        """Runs `ip` commands (one per string) in the bridge's namespace."""
        r = subprocess.run(
            ["nsenter", "-t", str(self.bridge.pid), "-n", "ip", "-batch", "-"],
            input="\n".join(commands) + "\n",
            capture_output=True,
            text=True,
            timeout=10,
            check=False,
        )
        if r.returncode:
            raise RuntimeError(f"ip in the bridge's namespace: {' '.join(r.stderr.split())}")

    def host(self, name: str, views: dict[str, str | os.PathLike[str]] | None = None) -> Host:
        """A new host called `name` (its host name too) at the next address, seeing
        each folder of `views` at its path (under /mnt)."""
        if not name.isalnum() or len(name) > 12 or name in self.hosts:
            raise ValueError(f"a host needs a new short alphanumeric name, not {name!r}")
        address = f"{NETWORK}.{len(self.hosts) + 1}"
        mounts = " && ".join(mount_view(path, folder) for path, folder in (views or {}).items())
        holder = self._holder(
            ["--net", "--mount", "--uts", "--propagation", "unchanged"],
            f"echo {name} > /proc/sys/kernel/hostname && ip link set lo up && "
            f"mount -t tmpfs -o size=1m,mode=0755 hosts /mnt" + (f" && {mounts}" if mounts else ""),
        )
        self.ip(
            f"link add v-{name} type veth peer name eth0 netns {holder.pid}",
            f"link set v-{name} master br0 up",
        )
        self._go(holder, f"ip addr add {address}/24 dev eth0 && ip link set eth0 up")
        host = Host(self, name, address, holder)
        self.hosts[name] = host
        return host

    def close(self, timeout: float = 10) -> None:
        """Kills every process on the network (hosts, then the bridge) and waits for them."""
        namespaces = [h.namespace for h in self.hosts.values()] + [self.namespace]
        deadline = time.monotonic() + timeout
        while True:
            left = [pid for ns in namespaces if ns for pid in pids_in(ns)]
            for p in self.started:
                if p.poll() is None and p.pid not in left:
                    left.append(p.pid)
            if not left:
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"processes of the network outlive it: {left}")
            for pid in left:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            reap(self.started)
        for p in self.started:
            for f in (p.stdin, p.stdout, p.stderr):
                if f is not None:
                    f.close()


def mount_view(path: str, folder: str | os.PathLike[str]) -> str:
    """A shell command that shows `folder` at `path` (under /mnt)."""
    if not path.startswith("/mnt/") or "'" in path + os.fspath(folder):
        raise ValueError(f"a view goes to a plain path under /mnt, not {path!r}")
    return f"mkdir -p '{path}' && mount --bind '{os.fspath(folder)}' '{path}'"


class Host:
    """A host of a network: its own address, host name and view of /mnt."""

    def __init__(
        self, net: Network, name: str, address: str, holder: subprocess.Popen[bytes]
    ) -> None:
        self.net = net
        self.name = name
        self.address = address
        self.holder = holder
        self.namespace = netns(holder.pid)

    def __repr__(self) -> str:
        return f"<host {self.name} {self.address}>"

    def enter(self, cwd: str = "/") -> list[str]:
        """The command prefix that runs a command on this host, in `cwd`."""
        return [
            *ORPHAN_DIES,
            "nsenter",
            "-t",
            str(self.holder.pid),
            "-n",
            "-m",
            "-u",
            "-r",
            f"--wdns={cwd}",
            "--",
        ]

    def start(
        self,
        *argv: str | os.PathLike[str],
        env: dict[str, str] | None = None,
        cwd: str = "/",
        log: str | os.PathLike[str] | None = None,
    ) -> subprocess.Popen[bytes]:
        """Starts a command on this host, in a session of its own; its output goes to
        the file `log`, or to pipes."""
        with contextlib.ExitStack() as stack:
            out = stack.enter_context(open(log, "ab")) if log is not None else subprocess.PIPE
            p = subprocess.Popen(
                [*self.enter(cwd), *map(os.fspath, argv)],
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=subprocess.STDOUT if log is not None else subprocess.PIPE,
                env=env,
                start_new_session=True,
            )
        self.net.started.append(p)
        return p

    def pids(self, match: Callable[[str], bool] | None = None) -> list[int]:
        """The processes on this host (not its namespace holder) whose command line
        `match` takes."""
        assert self.namespace is not None
        return [
            pid
            for pid in pids_in(self.namespace)
            if pid != self.holder.pid and (match is None or match(cmdline(pid)))
        ]

    def signal(self, signum: int, match: Callable[[str], bool] | None = None) -> list[int]:
        """Sends `signum` to the processes on this host that `match` takes; returns them."""
        pids = self.pids(match)
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signum)
        return pids

    def kill(self, timeout: float = 10) -> None:
        """Kills every process on this host (it stays on the network) and waits until
        they are gone."""
        deadline = time.monotonic() + timeout
        while self.signal(signal.SIGKILL):
            if time.monotonic() > deadline:
                raise RuntimeError(f"processes on {self.name} outlive SIGKILL: {self.pids()}")
            reap(self.net.started)

    def cut(self) -> None:
        """Takes the host's link down at the bridge: its packets go nowhere, and nobody
        on either side is told."""
        self.net.ip(f"link set v-{self.name} down")

    def restore(self) -> None:
        """Brings the host's link up again; every host forgets the neighbours it failed
        to reach meanwhile, so that new connections go through at once."""
        self.net.ip(f"link set v-{self.name} up")
        for h in self.net.hosts.values():
            h.run("ip", "neigh", "flush", "dev", "eth0")

    def run(self, *argv: str) -> str:
        """Runs a short command on this host; its output, or RuntimeError with its errors."""
        r = subprocess.run(
            [*self.enter(), *argv], capture_output=True, text=True, timeout=10, check=False
        )
        if r.returncode:
            raise RuntimeError(f"{self.name}: {argv[0]}: {' '.join(r.stderr.split())}")
        return r.stdout

    def see(self, path: str, folder: str | os.PathLike[str]) -> None:
        """Shows `folder` at `path` (under /mnt) on this host from now on."""
        self.run("sh", "-c", mount_view(path, folder))


View = dict[str, "str | os.PathLike[str] | None"]


class Cluster:
    """A Dask scheduler, workers and a client, each on a host of its own (sched, w1,
    w2, ..., client), started as docs/scale-out.md says.

    Every host sees the folders of `views` at their paths; `own` gives some hosts
    other folders at some of those paths, or none (None). Logs and the workers'
    local folders go into `workdir`.
    """

    PORT = 8786

    def __init__(
        self,
        net: Network,
        workdir: str | os.PathLike[str],
        workers: int,
        views: View,
        own: dict[str, View] | None = None,
        env: dict[str, str] | None = None,
    ) -> None:
        self.dir = os.fspath(workdir)
        os.makedirs(self.dir, exist_ok=True)
        self.env = dict(os.environ if env is None else env)

        def host(name: str) -> Host:
            seen = {**views, **(own or {}).get(name, {})}
            return net.host(name, {p: f for p, f in seen.items() if f is not None})

        self.scheduler = host("sched")
        self.workers = [host(f"w{i}") for i in range(1, workers + 1)]
        self.client = host("client")
        self.address = f"tcp://{self.scheduler.address}:{self.PORT}"
        self._registered = 0

    def log(self, host: Host) -> str:
        return os.path.join(self.dir, f"{host.name}.log")

    def logs(self) -> str:
        """The end of every log, for a failing test's message."""
        out = []
        for h in [self.scheduler, *self.workers]:
            with contextlib.suppress(OSError), open(self.log(h), errors="replace") as f:
                out.append(f"--- {h.name}\n" + "".join(f.readlines()[-15:]))
        return "\n".join(out)

    def start_scheduler(self) -> subprocess.Popen[bytes]:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.log(self.scheduler))
        self._registered = 0
        self._scheduler = self.scheduler.start(
            *DASK,
            "scheduler",
            "--host",
            self.scheduler.address,
            "--port",
            str(self.PORT),
            "--no-dashboard",
            env=self.env,
            log=self.log(self.scheduler),
        )
        return self._scheduler

    def start_worker(
        self, host: Host, *options: str, wrap: tuple[str, ...] = ()
    ) -> subprocess.Popen[bytes]:
        """`dask worker` on `host`, one process of one thread, behind `wrap` (a command
        that runs the rest, as prlimit)."""
        return host.start(
            *wrap,
            *DASK,
            "worker",
            self.address,
            "--nworkers",
            "1",
            "--nthreads",
            "1",
            "--no-dashboard",
            "--local-directory",
            os.path.join(self.dir, f"dask-{host.name}"),
            *options,
            env=self.env,
            log=self.log(host),
        )

    def start(self) -> None:
        """The scheduler and a worker on every worker host, connected."""
        self.start_scheduler()
        for w in self.workers:
            self.start_worker(w)
        self.wait_for_workers(len(self.workers))

    def wait_for_workers(self, n: int, timeout: float = 90) -> None:
        """Waits until `n` more workers have joined the scheduler."""
        want = self._registered + n
        deadline = time.monotonic() + timeout
        while True:
            with contextlib.suppress(FileNotFoundError), open(self.log(self.scheduler)) as f:
                if f.read().count("Register worker") >= want:
                    self._registered = want
                    return
            if time.monotonic() > deadline or self._scheduler.poll() is not None:
                raise RuntimeError(f"{n} workers did not join the scheduler\n{self.logs()}")
            time.sleep(0.05)


# The Dask command line of docs/scale-out.md (`dask scheduler`, `dask worker`) in this
# interpreter.
DASK = (sys.executable, "-m", "dask")
