"""The store side of the pack job: a path is a path, a store reads whole or the
read fails, only regular files inside the store are read and within bounds,
a crash while replacing leaves the old store or the new one, a reader during
a replace gets one store's frames, and what killed jobs leave is named and
removed only when asked."""

import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import zarr

import vesk
from test_pack import one_line, pics, session_processes, tree
from vesk import _cli as cli
from vesk import pack, sources

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures" / "stores"
PAN = sources.Pan(frames=10, width=96, height=72)
K = 4  # frames per chunk: chunks c/0, c/1 and c/2 (a partial one)

pytestmark = pytest.mark.skipif(
    os.environ.get("VESK_SANITIZED") == "1",
    reason="worker processes under the sanitizer runtime: the codec tests cover the module",
)


@pytest.fixture(scope="module")
def client():
    with pack.cluster(workers=2) as c:
        yield c


@pytest.fixture(scope="module")
def stores(client, tmp_path_factory):
    """Two packed stores of the same shape, of other frames, made once (copy
    them): a.zarr of the pan, b.zarr of random pictures."""
    tmp = tmp_path_factory.mktemp("stores")
    pack.pack(PAN, tmp / "a.zarr", vesk.Lossless(), client, chunk_frames=K, progress=False)
    other = sources.open_source(str(pics(tmp / "pictures", n=10, size=(96, 72))))
    pack.pack(other, tmp / "b.zarr", vesk.Lossless(), client, chunk_frames=K, progress=False)
    np.save(tmp / "b.npy", other.read(0, 10))
    return tmp


def copy(stores, name, to):
    shutil.copytree(stores / name, to, symlinks=True)
    return to


def frames_of(folder):
    return sources.open_source(str(folder)).read(0, PAN.shape[0])


def frames_at(path):
    return zarr.open_array(zarr.storage.LocalStore(path, read_only=True), mode="r")[...]


def store_id(path):
    return json.loads((path / "zarr.json").read_text())["attributes"]["vesk"]["id"]


# --- a path is a path ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "name", ["take#2.zarr", "a?b=1.zarr", "tab\tand\nnewline\r.zarr", "p#1/o.zarr"]
)
def test_a_store_path_is_a_path(client, tmp_path, name):
    path = tmp_path / name
    pack.pack(PAN, path, vesk.Delta(), client, chunk_frames=K, progress=False)
    assert os.listdir(tmp_path) == [name.split("/")[0]]
    assert pack.info(path)["shape"] == PAN.shape
    pack.pack(PAN, path, vesk.Lossless(), client, chunk_frames=3, progress=False, overwrite=True)
    assert pack.info(path)["chunks"][0] == 3 and os.listdir(tmp_path) == [name.split("/")[0]]
    assert pack.unpack(path, tmp_path / "png#1") == 10
    assert np.array_equal(frames_of(tmp_path / "png#1"), PAN.read(0, 10))


def test_info_and_unpack_read_the_store_at_the_path_not_another(stores, tmp_path):
    # Read as a URL, a.zarr#b is a.zarr with a fragment.
    copy(stores, "a.zarr", tmp_path / "a.zarr")
    path = str(copy(stores, "b.zarr", tmp_path / "a.zarr#b"))
    assert pack.info(path)["attributes"]["vesk"]["id"] == store_id(stores / "b.zarr")
    assert pack.unpack(path, str(tmp_path / "png")) == 10
    assert np.array_equal(frames_of(tmp_path / "png"), np.load(stores / "b.npy"))


@pytest.mark.parametrize("command", ["pack", "unpack", "info"])
def test_a_url_other_than_s3_is_refused_in_one_line(tmp_path, monkeypatch, capsys, command):
    monkeypatch.chdir(tmp_path)
    args = {
        "pack": ["pack", "pan", "gs://bucket/frames.zarr", "--workers", "1"],
        "unpack": ["unpack", "http://host/frames.zarr", "png"],
        "info": ["info", "file:///tmp/frames.zarr"],
    }[command]
    assert cli.main(args) == 2
    assert "a URL of a kind the job does not write" in one_line(capsys.readouterr().err, command)
    assert os.listdir(tmp_path) == []


# --- a store reads whole or the read fails ----------------------------------------------------


def grow_shape(root):
    meta = json.loads((root / "zarr.json").read_text())
    meta["shape"][0] += K
    (root / "zarr.json").write_text(json.dumps(meta))


def flip_a_byte(root):
    chunk = root / "c/1/0/0/0"
    data = bytearray(chunk.read_bytes())
    data[len(data) // 2] ^= 1
    chunk.write_bytes(data)


def folder_for_chunk(root):
    (root / "c/1/0/0/0").unlink()
    (root / "c/1/0/0/0").mkdir()


DAMAGE = {
    # how: (what is done to the store, what info and unpack name, whether it still reads)
    "a deleted chunk": (lambda r: (r / "c/1/0/0/0").unlink(), "c/1/0/0/0 is missing", False),
    "a folder in a chunk's place": (folder_for_chunk, "c/1/0/0/0 is a folder", False),
    "shape grown by a chunk": (grow_shape, "its shape is [14,", False),
    "a chunk copied over another": (
        lambda r: shutil.copyfile(r / "c/0/0/0/0", r / "c/1/0/0/0"),
        "c/1/0/0/0 holds",
        False,
    ),
    "a byte changed": (flip_a_byte, "c/1/0/0/0 does not match its checksum", False),
    "the manifest deleted": (
        lambda r: (r / "vesk-manifest.json").unlink(),
        "vesk-manifest.json is missing",
        False,
    ),
    "a file besides the chunks": (
        lambda r: (r / "c" / "notes.txt").write_text("mine\n"),
        "c/notes.txt is not in the manifest",
        True,
    ),
}


@pytest.mark.parametrize("how", DAMAGE)
def test_a_damaged_store_is_named_by_info_and_never_unpacks_as_success(
    stores, tmp_path, capsys, how
):
    damage, words, reads = DAMAGE[how]
    path = copy(stores, "a.zarr", tmp_path / "a.zarr")
    damage(path)
    assert cli.main(["info", str(path)]) == 2
    out, err = capsys.readouterr()
    assert "checked    NO" in out and words in out
    assert "damaged: " in one_line(err, "info")
    status = cli.main(["unpack", str(path), str(tmp_path / "png")])
    err = capsys.readouterr().err
    if reads:
        assert status == 0 and np.array_equal(frames_of(tmp_path / "png"), PAN.read(0, 10))
    else:
        assert status == 2 and ("c/1/0/0/0" in err or "manifest" in err or "shape" in err)
        one_line(err, "unpack")
        assert sorted(os.listdir(tmp_path)) == ["a.zarr"]


def test_a_whole_store_says_so(stores, capsys):
    assert cli.main(["info", str(stores / "a.zarr")]) == 0
    assert "checked    yes: 3 chunk files match the manifest" in capsys.readouterr().out


@pytest.mark.parametrize("name", ["v3-lossless.zarr", "v2-delta.zarr"])
def test_a_store_from_before_manifests_reads_and_says_it_cannot_be_checked(tmp_path, capsys, name):
    # Written by the pack job before stores had manifests (tests/fixtures/stores).
    want = np.load(FIXTURES / "frames.npy")
    path = copy(FIXTURES, name, tmp_path / name)
    assert cli.main(["info", str(path)]) == 0
    assert "checked    cannot be: no manifest" in capsys.readouterr().out
    assert pack.unpack(path, tmp_path / "png") == len(want)
    assert np.array_equal(sources.open_source(str(tmp_path / "png")).read(0, len(want)), want)
    assert tree(path) == tree(FIXTURES / name)


# --- only regular files in the store, read within bounds --------------------------------------

BOUNDED = """
import resource, sys
from vesk._cli import main
def vm():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
lim = vm() + (600 << 20)
resource.setrlimit(resource.RLIMIT_AS, (lim, lim))
sys.exit(main(sys.argv[1:]))
"""


def bounded_cli(*args, timeout=60):
    """python -m vesk ARGS in a child whose address space may grow 600 MiB past
    its imports, with a time limit."""
    return subprocess.run(
        [sys.executable, "-c", BOUNDED, *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )


def fifo(p):
    p.unlink()
    os.mkfifo(p)


def to_dev_zero(p):
    p.unlink()
    p.symlink_to("/dev/zero")


def huge(p):
    with open(p, "r+b") as f:  # 4 GiB of holes: what the store's shape can never need
        f.truncate(4 << 30)


def forge_a_huge_array(meta):
    """zarr.json and the manifest both saying 10**12 frames (and the manifest's
    checksum made right): a reader that listed every chunk key would not end."""
    root = meta.parent
    m = json.loads((root / "vesk-manifest.json").read_text())
    z = json.loads(meta.read_text())
    z["shape"][0] = m["array"]["shape"][0] = 10**12
    data = json.dumps(m).encode()
    (root / "vesk-manifest.json").write_bytes(data)
    z["attributes"]["vesk"]["manifest_sha256"] = hashlib.sha256(data).hexdigest()
    meta.write_text(json.dumps(z))


SPECIAL = {
    # name: (the store, the file, what is done to it, the words of the refusal)
    "a chunk that is a FIFO": ("a.zarr", "c/1/0/0/0", fifo, "c/1/0/0/0 is a FIFO"),
    "a chunk linked to /dev/zero": (
        "a.zarr",
        "c/1/0/0/0",
        to_dev_zero,
        "c/1/0/0/0 is a symbolic link",
    ),
    "zarr.json a FIFO": ("a.zarr", "zarr.json", fifo, "zarr.json is a FIFO"),
    "zarr.json linked to /dev/zero": (
        "a.zarr",
        "zarr.json",
        to_dev_zero,
        "zarr.json is a symbolic",
    ),
    "an array of 10**12 frames, forged": (
        "a.zarr",
        "zarr.json",
        forge_a_huge_array,
        "lists 3 chunk files, the array has 250000000000",
    ),
    "a huge chunk, no manifest": ("v3-lossless.zarr", "c/1/0/0/0", huge, "more than the"),
    "a chunk linked out of the store, no manifest": (
        "v3-lossless.zarr",
        "c/1/0/0/0",
        lambda p: (p.unlink(), p.symlink_to(FIXTURES / "v3-lossless.zarr/c/0/0/0/0")),
        "c/1/0/0/0 is a symbolic link",
    ),
}


@pytest.mark.parametrize("case", SPECIAL)
@pytest.mark.parametrize("command", ["unpack", "info"])
def test_special_files_in_a_store_are_refused_without_waiting_or_reading_on(
    stores, tmp_path, case, command
):
    # In a child with a time limit (a FIFO used to hang both) and an address-space
    # limit (a chunk linked to /dev/zero used to be read until memory ran out).
    name, key, change, words = SPECIAL[case]
    path = copy(FIXTURES if name.startswith("v3") else stores, name, tmp_path / name)
    change(path / key)
    r = bounded_cli(command, path, *[tmp_path / "png"] * (command == "unpack"))
    if command == "info" and case == "a huge chunk, no manifest":
        # info reads no chunk of a store it cannot check
        assert r.returncode == 0 and "checked    cannot be" in r.stdout, r.stderr[-2000:]
        return
    assert r.returncode == 2, r.stderr[-2000:]
    assert words in one_line(r.stderr, command)
    assert not (tmp_path / "png").exists()


# --- a crash while replacing leaves the old store or the new one --------------------------------

KILLED_REPLACE = """
import os, signal, sys
from vesk.pack import _store
new, path, die_at, swap = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "swap"
calls = 0
def step(f):
    def run(*a):
        global calls
        r = f(*a)
        calls += 1
        if calls == die_at:  # killed right after this step, as by a power cut or the OOM killer
            os.kill(os.getpid(), signal.SIGKILL)
        return r
    return run
os.rename = step(os.rename)
if hasattr(_store, "exchange"):
    _store.exchange = step(_store.exchange) if swap else lambda a, b: False
_store.publish(new, path, True, "a Zarr store", _store.store_problem)
"""


@pytest.mark.parametrize("swap", ["swap", "no swap"])
@pytest.mark.parametrize("die_at", [1, 2])
def test_a_replace_killed_between_its_steps_leaves_a_whole_store(stores, tmp_path, swap, die_at):
    path = copy(stores, "a.zarr", tmp_path / "frames.zarr")
    new = copy(stores, "b.zarr", tmp_path / f".frames.zarr.partial-{store_id(stores / 'b.zarr')}")
    old_frames, new_frames = PAN.read(0, 10), np.load(stores / "b.npy")
    r = subprocess.run(
        [sys.executable, "-c", KILLED_REPLACE, new, path, str(die_at), swap],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert r.returncode == -signal.SIGKILL, r.stderr[-2000:]
    if not path.exists():  # killed between moving the old store aside and the new one in
        with pytest.raises(pack.PackError, match="killed replace left the store beside it"):
            pack.info(path)
        # The next pack puts the old store back, and then finds it there.
        with pytest.raises(pack.PackError, match="exists; --overwrite replaces it"):
            pack.plan(PAN, path, vesk.Delta())
    assert pack.info(path)["check"] == "whole"
    assert any(np.array_equal(frames_at(path), f) for f in (old_frames, new_frames))
    left = pack.info(path)["beside"]
    assert left and all("killed" in b["what"] for b in left)
    assert pack.info(path, clean=True)["beside"] == []
    assert os.listdir(tmp_path) == ["frames.zarr"]
    assert pack.info(path)["check"] == "whole"


# --- a reader during a replace gets one store's frames or fails --------------------------------


@pytest.mark.parametrize("after", ["the first frame", "the last frame"])
def test_an_unpack_during_a_replace_fails_in_one_line(stores, tmp_path, monkeypatch, after):
    from vesk.pack._store import publish, store_problem
    from vesk.sources import _pictures

    path = copy(stores, "a.zarr", tmp_path / "frames.zarr")
    new = copy(stores, "b.zarr", tmp_path / f".frames.zarr.partial-{store_id(stores / 'b.zarr')}")
    write_png = _pictures.write_png
    last = "frame_00000.png" if after == "the first frame" else "frame_00009.png"

    def write_then_replace(name, frame, **how):  # `pack --overwrite` publishing meanwhile
        write_png(name, frame, **how)
        if name.endswith(last):
            publish(str(new), str(path), True, "a Zarr store", store_problem)

    monkeypatch.setattr(_pictures, "write_png", write_then_replace)
    with pytest.raises(pack.PackError, match="frames.zarr: (the store was replaced|c/1/0/0/0 is)"):
        pack.unpack(path, tmp_path / "png", workers=1)
    assert os.listdir(tmp_path) == ["frames.zarr"]
    assert np.array_equal(frames_at(path), np.load(stores / "b.npy"))


# --- durability ----------------------------------------------------------------------------------


def test_a_write_syncs_the_file_then_its_folders_and_publishing_the_parent(tmp_path, monkeypatch):
    from zarr.core.buffer import default_buffer_prototype

    from vesk.pack._local import Writer
    from vesk.pack._store import publish, store_problem

    synced = []
    fsync = os.fsync

    def record(fd):
        synced.append(os.readlink(f"/proc/self/fd/{fd}").removeprefix(str(tmp_path)))
        fsync(fd)

    monkeypatch.setattr(os, "fsync", record)
    new = tmp_path / ".s.zarr.partial-0"
    (new / "c").mkdir(parents=True)
    (new / "zarr.json").write_text("{}")
    Writer(new).put("c/1/0/0", default_buffer_prototype().buffer.from_bytes(b"chunk"))
    n = "/.s.zarr.partial-0"
    # The new folders, each in its parent; the file; the folder it was renamed in.
    assert synced[:2] == [f"{n}/c", f"{n}/c/1"]
    assert re.fullmatch(re.escape(f"{n}/c/1/0/0.") + r"[0-9a-f]{32}\.partial", synced[2])
    assert synced[3:] == [f"{n}/c/1/0"]
    publish(str(new), str(tmp_path / "s.zarr"), False, "a Zarr store", store_problem)
    assert synced[4:] == [""]  # the folder the store was renamed in
    assert (tmp_path / "s.zarr/c/1/0/0").read_bytes() == b"chunk"


# --- what killed jobs leave ----------------------------------------------------------------------

STRAY = "c/1/0/0/0." + "ab" * 16 + ".partial"


@pytest.mark.parametrize("left", [STRAY, "c/9/0/0/0"])
def test_publishing_removes_a_killed_writers_file_and_refuses_any_other(tmp_path, left):
    from vesk.pack._job import Job, begin, finish, write_chunk
    from vesk.pack._plan import chunk_bounds

    path = tmp_path / "frames.zarr"
    p = pack.plan(PAN, path, vesk.Delta(), chunk_frames=K)
    begin(p)
    written = {}
    for i0, i1 in chunk_bounds(10, K):
        written.update(write_chunk(Job.of(p), i0, i1).keys)
    (pathlib.Path(p.partial) / left).parent.mkdir(parents=True, exist_ok=True)
    (pathlib.Path(p.partial) / left).write_bytes(b"half a chunk")
    if left == STRAY:
        finish(p, 10, written)
        assert not (path / left).exists() and pack.info(path)["check"] == "whole"
    else:
        with pytest.raises(pack.PackError, match="holds c/9/0/0/0, which no task wrote"):
            finish(p, 10, written)
        assert not path.exists()


def test_info_names_what_killed_jobs_left_and_clean_removes_only_that(stores, tmp_path, capsys):
    from vesk.pack._job import begin
    from vesk.pack._store import discard, release

    path = copy(stores, "a.zarr", tmp_path / "frames.zarr")
    (path / STRAY).write_bytes(b"half a chunk")
    killed = pack.plan(PAN, path, vesk.Delta(), overwrite=True)
    begin(killed)
    release(killed.partial)  # as the end of its process does
    running = pack.plan(PAN, path, vesk.Delta(), overwrite=True)
    begin(running)
    try:
        assert cli.main(["info", str(path)]) == 0
        out = capsys.readouterr().out
        assert "checked    yes" in out and f"strays     {STRAY}: a killed writer's file" in out
        assert f"{os.path.basename(killed.partial)}: the partial folder of a killed job" in out
        assert f"{os.path.basename(running.partial)}: in use by a running job" in out
        assert "--clean` removes them" in out
        assert cli.main(["info", str(path), "--clean"]) == 0
        out = capsys.readouterr().out
        assert f"cleaned    removed {STRAY}" in out and "strays" not in out
        assert sorted(os.listdir(tmp_path)) == sorted(
            ["frames.zarr", os.path.basename(running.partial)]
        )
        assert pack.info(path)["check"] == "whole"
    finally:
        discard(running.partial)


def test_a_pack_names_a_killed_packs_folder_beside_its_store(stores, tmp_path, capsys):
    from vesk.pack._job import begin
    from vesk.pack._store import release

    path = copy(stores, "a.zarr", tmp_path / "frames.zarr")
    killed = pack.plan(PAN, path, vesk.Delta(), overwrite=True)
    begin(killed)
    release(killed.partial)
    args = ["pack", "pan", str(path), "--overwrite", "--frames", "2", "--size", "32x16"]
    assert cli.main([*args, "--workers", "1", "--quiet"]) == 0
    err = capsys.readouterr().err
    assert err.startswith(f"note: {killed.partial} is the partial folder of a killed job")
    assert "--clean` removes it" in err and err.count("\n") == 1


def test_an_empty_mount_point_is_refused_before_any_work(tmp_path, capsys):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "tmpfs", mnt], capture_output=True, check=False)
    if r.returncode:
        pytest.skip(f"cannot mount here: {r.stderr.decode().strip()}")
    try:
        t = time.monotonic()
        assert cli.main(["pack", "pan", str(mnt), "--workers", "1", "--quiet"]) == 2
        assert "a mount point" in one_line(capsys.readouterr().err, "pack")
        assert time.monotonic() - t < 30  # before the cluster and the work
        assert os.listdir(tmp_path) == ["mnt"] and os.listdir(mnt) == []
    finally:
        subprocess.run(["umount", mnt], check=True)


# --- unpack in parallel -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "layout",
    [{"chunks": (2, 72, 96, 3), "shards": (4, 72, 96, 3)}, {"chunks": (3, 36, 48, 3)}],
    ids=["sharded", "tiled"],
)
def test_unpack_writes_every_frame_of_any_chunking(tmp_path, layout):
    frames = PAN.read(0, 10)
    z = zarr.create_array(
        zarr.storage.LocalStore(tmp_path / "s.zarr"),
        shape=frames.shape,
        dtype="u1",
        serializer=vesk.zarr3.Lossless(),
        compressors=None,
        **layout,
    )
    z[...] = frames
    assert pack.unpack(tmp_path / "s.zarr", tmp_path / "png", workers=2) == 10
    assert np.array_equal(frames_of(tmp_path / "png"), frames)


def test_ctrl_c_ends_a_parallel_unpack_leaving_nothing(client, tmp_path):
    path = tmp_path / "frames.zarr"
    pan = sources.Pan(frames=64, width=640, height=480)
    pack.pack(pan, path, vesk.Lossless(), client, chunk_frames=2, progress=False)
    p = subprocess.Popen(
        [sys.executable, "-m", "vesk", "unpack", path, tmp_path / "png", "--workers", "2"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        deadline = time.monotonic() + 120
        while not list(tmp_path.glob(".png.partial-*/frame_*.png")):
            assert p.poll() is None and time.monotonic() < deadline, p.communicate()
            time.sleep(0.02)
        os.killpg(p.pid, signal.SIGINT)  # the terminal's Ctrl-C reaches the whole group
        _, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    assert p.returncode == 130 and err == "vesk unpack: interrupted\n", err[-3000:]
    assert os.listdir(tmp_path) == ["frames.zarr"]
    deadline = time.monotonic() + 30
    while session_processes(p.pid) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert session_processes(p.pid) == []
