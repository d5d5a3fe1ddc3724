"""tools/env.sh making its root: one maker at a time, apt's locks waited for, apt's errors shown;
tools/corpus.sh fetching and checking the benchmark's corpus.

Nothing is installed: env.sh runs with its root in a temporary folder and a
PATH whose first folder holds fake debootstrap, unshare and apt-get, and a
python3.14 of the test's choosing (the real one would make the root needless).
corpus.sh gets its package from a fake apt-get that hands out a package made
here.
"""

import fcntl
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("flock") is None,
    reason="env.sh makes a root only as root, with flock",
)

DEBOOTSTRAP = """#!/bin/sh
# debootstrap --variant=minbase SUITE TARGET MIRROR: counts its runs.
echo "$3" >>"$FAKE/debootstrap.runs"
sleep 1
mkdir -p "$3"
"""

FAKES = {
    "debootstrap": DEBOOTSTRAP,
    # unshare -m -- /bin/sh -c SCRIPT sh ROOT TOP CMD...: stands for entering
    # ROOT; notes whether it was complete then, and the command.
    "unshare": """#!/bin/sh
shift 6
r=$1
[ -f "$r/.vesk-stamp" ] && state=complete || state=partial
shift 2
echo "$r $state $1" >>"$FAKE/entered"
""",
    # Fails as apt does while another apt holds the package lists' lock (which
    # DPkg::Lock::Timeout does not cover), or with the line in apt-fails-CMD;
    # `install` installs the fake debootstrap.
    "apt-get": f"""#!/bin/sh
while [ "${{1#-}}" != "$1" ]; do [ "$1" = -o ] && shift; shift; done
echo "$1" >>"$FAKE/apt.calls"
exec 8>>"$FAKE/apt.lock"
if ! flock -n 8; then
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)"
    echo "E: Unable to lock directory /var/lib/apt/lists/"
    exit 100
fi
if [ -f "$FAKE/apt-fails-$1" ]; then
    echo "Reading package lists..."
    cat "$FAKE/apt-fails-$1"
    exit 100
fi
if [ "$1" = install ]; then
    cat >"$FAKE/bin/debootstrap" <<'EOF'
{DEBOOTSTRAP}EOF
    chmod +x "$FAKE/bin/debootstrap"
fi
""",
    # A python3.14 without NumPy: env.sh must make the root.
    "python3.14": "#!/bin/sh\nexit 1\n",
}


class Fake:
    """The fake tools in DIR/bin; start(CMD...) runs env.sh with them first on PATH."""

    def __init__(self, dir):
        self.dir = dir
        (dir / "bin").mkdir()
        for name, text in FAKES.items():
            (dir / "bin" / name).write_text(text)
            (dir / "bin" / name).chmod(0o755)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("VESK_")}
        self.env |= {
            "FAKE": str(dir),
            "PATH": f"{dir / 'bin'}:{self.env['PATH']}",
            "VESK_ROOT": str(dir / "root"),
            "VESK_MIRROR": "file:///nowhere/debian",
        }
        self.n = 0

    def start(self, *cmd):
        self.n += 1
        err = self.dir / f"stderr.{self.n}"
        with open(err, "w") as f:
            p = subprocess.Popen(
                ["bash", ROOT / "tools" / "env.sh", *cmd],
                env=self.env,
                stdout=subprocess.DEVNULL,
                stderr=f,
            )
        p.err = err
        return p

    def lines(self, name):
        path = self.dir / name
        return path.read_text().splitlines() if path.exists() else []


@pytest.fixture
def fake(tmp_path):
    return Fake(tmp_path)


def finish(p, timeout=60):
    p.wait(timeout=timeout)
    return p.returncode, p.err.read_text()


@pytest.mark.parametrize("python", ["without numpy", "usable"])
def test_two_commands_started_together_make_the_root_once(fake, python):
    if python == "usable":
        (fake.dir / "bin" / "python3.14").write_text(f'#!/bin/sh\nexec {sys.executable} "$@"\n')
    procs = [fake.start("true"), fake.start("true")]
    for p in procs:
        rc, err = finish(p)
        assert rc == 0, err
    runs = fake.lines("debootstrap.runs")
    entered = [e for e in fake.lines("entered") if e.endswith(" true")]
    if python == "usable":
        # The interpreter on PATH serves; no root is made or entered.
        assert runs == [] and entered == []
    else:
        assert runs == [f"{fake.dir}/root.new"]
        assert entered == [f"{fake.dir}/root complete true"] * 2


def test_a_held_apt_lock_is_waited_for(fake):
    if shutil.which("debootstrap"):
        pytest.skip("debootstrap is installed here: env.sh would not call apt-get")
    (fake.dir / "bin" / "debootstrap").unlink()
    lock = open(fake.dir / "apt.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    p = fake.start("true")
    try:
        deadline = time.monotonic() + 30
        while "waiting for another apt" not in p.err.read_text():
            assert p.poll() is None, finish(p)
            assert time.monotonic() < deadline, "env.sh neither waits nor fails"
            time.sleep(0.1)
        assert "held by process 4242 (apt-get)" in p.err.read_text()
        assert p.poll() is None
    finally:
        lock.close()
    rc, err = finish(p)
    assert rc == 0, err
    assert fake.lines("apt.calls")[-2:] == ["update", "install"]
    assert fake.lines("debootstrap.runs") == [f"{fake.dir}/root.new"]


@pytest.mark.parametrize(
    "step, line",
    [
        # A lock it may not open is no lock held by another apt: no waiting.
        (
            "update",
            "E: Could not open lock file /var/lib/apt/lists/lock - open (13: Permission denied)",
        ),
        ("install", "E: Unable to locate package debootstrap"),
    ],
)
def test_a_failing_apt_shows_its_own_error_line(fake, step, line):
    if shutil.which("debootstrap"):
        pytest.skip("debootstrap is installed here: env.sh would not call apt-get")
    (fake.dir / "bin" / "debootstrap").unlink()
    (fake.dir / f"apt-fails-{step}").write_text(line + "\nE: a later line\n")
    rc, err = finish(fake.start("true"), timeout=30)
    assert rc == 1
    assert line in err.splitlines()[-1]
    assert not (fake.dir / "root").exists()


def test_a_long_first_build_shows_its_progress(fake):
    # A base system that takes a few seconds and says what it is doing.
    (fake.dir / "bin" / "debootstrap").write_text(
        '#!/bin/sh\necho "I: Retrieving libc6"\nsleep 3\necho "I: Unpacking libc6"\nsleep 3\n'
        'mkdir -p "$3"\n'
    )
    fake.env["VESK_PROGRESS_SECONDS"] = "1"
    rc, err = finish(fake.start("true"))
    assert rc == 0, err
    shown = [line for line in err.splitlines() if line.startswith("env.sh: [1/2] the base system")]
    assert any(line.endswith(": I: Retrieving libc6") for line in shown), err
    assert any(line.endswith(": I: Unpacking libc6") for line in shown), err
    assert len(shown) == len(set(s.rsplit(": ", 1)[1] for s in shown)), "a line shown twice"


@pytest.mark.skipif(shutil.which("dpkg-deb") is None, reason="needs dpkg-deb")
def test_corpus_files_are_extracted_checked_and_not_fetched_twice(tmp_path):
    # A package holding one file, and an apt-get whose download copies it.
    tree = tmp_path / "pkg"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(
        "Package: vesk-fake\nVersion: 1\nArchitecture: all\n"
        "Maintainer: nobody <nobody@localhost>\nDescription: test\n"
    )
    (tree / "usr" / "share").mkdir(parents=True)
    (tree / "usr" / "share" / "a.txt").write_text("samples\n")
    (tree / "usr" / "share" / "b.txt").write_text("not listed\n")
    deb = tmp_path / "vesk-fake_1_all.deb"
    subprocess.run(["dpkg-deb", "--build", tree, deb], check=True, capture_output=True)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "apt-get").write_text(f'#!/bin/sh\necho "$@" >>{tmp_path}/apt.calls\ncp {deb} .\n')
    (bin_dir / "apt-get").chmod(0o755)
    sha = "e4b7b3d3f5ad1c5a9d4ba1fa35f2e3ce4a7f0ee2b1c27af1bbb86bd1b5a2b0dc"
    good = hashlib.sha256(b"samples\n").hexdigest()
    listing = tmp_path / "corpus.txt"
    env = os.environ | {
        "PATH": f"{bin_dir}:{os.environ['PATH']}",
        "VESK_ENV": "1",
        "VESK_CORPUS": str(tmp_path / "cache"),
        "VESK_CORPUS_LIST": str(listing),
    }

    def corpus(sum_):
        listing.write_text(f"# a comment\nphoto vesk-fake usr/share/a.txt {sum_}\n")
        return subprocess.run(
            ["sh", ROOT / "tools" / "corpus.sh"], env=env, capture_output=True, text=True
        )

    r = corpus(good)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "cache" / "vesk-fake" / "usr" / "share" / "a.txt").read_text() == "samples\n"
    assert not (tmp_path / "cache" / "vesk-fake" / "usr" / "share" / "b.txt").exists()
    r = corpus(good)
    assert r.returncode == 0 and len((tmp_path / "apt.calls").read_text().splitlines()) == 1
    # A file whose sum differs from the list's is named, and the run fails.
    r = corpus(sha)
    assert r.returncode != 0
    assert f"vesk-fake 1: usr/share/a.txt has sha256 {good}, the list says {sha}" in r.stderr
