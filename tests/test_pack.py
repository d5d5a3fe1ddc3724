"""The pack job: Dask workers write exactly what the codecs write serially, a
store is published only complete, and nothing is replaced that the user did
not ask to replace."""

import contextlib
import hashlib
import os
import pathlib
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import psutil
import pytest
import tifffile
import zarr
from PIL import Image

import vesk
from test_pictures import png16
from vesk import _cli as cli
from vesk import pack, sources
from vesk.pack._cluster import WORKER_ENV, trimmed_workers
from vesk.pack._job import Job, StoreMismatch, create_store, write_chunk
from vesk.pack._plan import chunk_bounds

ROOT = pathlib.Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.skipif(
    os.environ.get("VESK_SANITIZED") == "1",
    reason="worker processes under the sanitizer runtime: the codec tests cover the module",
)

PAN = sources.Pan(frames=10, width=96, height=72)
K = 4  # frames per chunk: two whole chunks and a partial one


@pytest.fixture(scope="module")
def client():
    with pack.cluster(workers=2) as c:
        yield c


def chunk_files(path):
    """Each chunk file of a store, by its name relative to the store."""
    root = pathlib.Path(path)
    return {
        str(p.relative_to(root)): p.read_bytes()
        for p in sorted(root.rglob("*"))
        if p.is_file() and p.name not in ("zarr.json", ".zarray", ".zattrs", "vesk-manifest.json")
    }


def serial(source, codec):
    """The chunks, the stored bytes and the PSNR of a plain loop over the source."""
    chunks, err = [], 0.0
    n, h, w, c = source.shape
    for i0, i1 in chunk_bounds(n, K):
        block = source.read(i0, i1)
        full = np.zeros((K, h, w, c), np.uint8)  # Zarr fills the last chunk to its shape
        full[: i1 - i0] = block
        chunks.append(codec.encode(full))
        back = codec.decode(chunks[-1])[: i1 - i0].astype(np.float64)
        err += ((back - block) ** 2).sum()
    return chunks, 10 * np.log10(255.0**2 / (err / np.prod(source.shape))) if err else None


def tree(root):
    """Everything under a folder, by relative path: file bytes, or the kind of
    entry; symbolic links are not followed."""
    root = pathlib.Path(root)
    out = {}
    for p in sorted(root.rglob("*")):
        rel = str(p.relative_to(root))
        if p.is_symlink():
            out[rel] = "-> " + os.readlink(p)
        elif p.is_dir():
            out[rel] = "dir"
        elif p.is_file():
            out[rel] = p.read_bytes()
        else:
            out[rel] = "special"
    return out


def vesk_cli(*args, cwd=None, env=None, timeout=600, **kw):
    """python -m vesk ARGS in a child process."""
    return subprocess.run(
        [sys.executable, "-m", "vesk", *map(str, args)],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
        **kw,
    )


def one_line(err, command):
    """A failure's standard error: one line naming the command, no traceback."""
    assert err.count("\n") == 1 and err.startswith(f"vesk {command}: "), err[-3000:]
    return err


def pics(folder, n=3, size=(16, 12)):
    folder.mkdir(exist_ok=True)
    for i in range(n):
        img = np.random.default_rng(i).integers(0, 255, (size[1], size[0], 3), dtype=np.uint8)
        Image.fromarray(img).save(folder / f"p{i}.png")
    return folder


def small_store(path, value=7):
    z = zarr.create_array(path, shape=(2, 4, 4, 3), chunks=(1, 4, 4, 3), dtype="u1")
    z[...] = value
    return path


CODECS = [
    (vesk.Lossy(5), 3),
    (vesk.Delta(), 3),
    (vesk.Lossy(9), 2),
    (vesk.Lossless(), 3),
    (vesk.Lossy(5, colour="ycocg"), 3),
]


@pytest.mark.parametrize("where", ["one process", "two workers"])
@pytest.mark.parametrize("codec,fmt", CODECS)
def test_a_pack_writes_the_serial_result(client, tmp_path, codec, fmt, where):
    on = client if where == "two workers" else None
    if on:
        assert len(client.scheduler_info()["workers"]) == 2
        assert trimmed_workers(client) == 0
    path = str(tmp_path / "frames.zarr")
    report = pack.pack(PAN, path, codec, on, chunk_frames=K, zarr_format=fmt, progress=False)
    chunks, psnr = serial(PAN, codec)
    names = [f"c/{j}/0/0/0" if fmt == 3 else f"{j}.0.0.0" for j in range(len(chunks))]
    assert chunk_files(path) == dict(zip(names, chunks, strict=True))
    assert (report.shape, report.bytes_in) == (PAN.shape, PAN.read(0, 10).nbytes)
    assert report.workers == (2 if on else 0)
    assert report.bytes_out == sum(map(len, chunks))
    if isinstance(codec, vesk.Lossy):
        assert report.psnr == pytest.approx(psnr, rel=1e-9)
        assert report.psnr > 30 and report.peak == 255
        back = zarr.open_array(path)[...].astype(int)
        assert report.largest == np.abs(back - PAN.read(0, 10)).max()
    else:
        assert report.psnr is None
        assert (zarr.open_array(path)[...] == PAN.read(0, 10)).all()
    assert f"packed 10 frames of 96 x 72 x 3 uint8 into {path}\n" in report.text()
    checked = {"check"} if report.psnr is not None else set()
    assert set(report.steps) == {"read", "encode", "write"} | checked
    assert report.seconds >= sum(report.phases.values())
    attrs = zarr.open_array(path).attrs["vesk"]
    assert attrs["complete"] is True and len(attrs["id"]) == 32
    assert os.listdir(tmp_path) == ["frames.zarr"]


def test_workers_never_inherit_the_trim_threshold(monkeypatch):
    # As a nanny of an earlier local cluster leaves it in this process.
    monkeypatch.setenv("MALLOC_TRIM_THRESHOLD_", "65536")
    with pack.cluster(workers=1) as c:
        assert trimmed_workers(c) == 0
    assert os.environ["MALLOC_TRIM_THRESHOLD_"] == "65536"


def test_unpack_then_pack_the_folder_losslessly(client, tmp_path, capsys):
    lossy = str(tmp_path / "lossy.zarr")
    pack.pack(PAN, lossy, vesk.Lossy(3), client, chunk_frames=K, progress=False)
    assert cli.main(["unpack", lossy, str(tmp_path / "png")]) == 0
    assert len(list((tmp_path / "png").glob("frame_*.png"))) == 10
    decoded = zarr.open_array(lossy)[...]
    folder = sources.open_source(str(tmp_path / "png"))
    assert folder.shape == PAN.shape
    delta = str(tmp_path / "delta.zarr")
    pack.pack(folder, delta, vesk.Delta(), client, chunk_frames=3, progress=False)
    assert (zarr.open_array(delta)[...] == decoded).all()
    capsys.readouterr()
    assert cli.main(["info", delta]) == 0
    text = capsys.readouterr().out
    assert "complete   yes" in text
    assert "shape      [10, 72, 96, 3] uint8, chunks [3, 72, 96, 3]" in text
    assert '"name": "vesk_delta"' in text and "10 pictures of" in text


def test_sources_refuse_what_they_cannot_read(tmp_path, capsys):
    assert cli.main(["pack", str(tmp_path), str(tmp_path / "x.zarr")]) == 2
    assert "no PNG, JPEG or TIFF pictures" in capsys.readouterr().err
    Image.new("RGB", (8, 6)).save(tmp_path / "a.png")
    Image.new("RGB", (8, 7)).save(tmp_path / "b.png")
    with pytest.raises(ValueError, match="b.png: 8 x 7, while .*a.png is 8 x 6"):
        sources.Folder.open(tmp_path)
    with pytest.raises(ValueError, match="expected WIDTHxHEIGHT"):
        sources.open_source("pan", frames=4, size="640*480")


def test_the_pan_moves_and_holds_still():
    pan = sources.Pan(frames=40, width=64, height=48)
    f = pan.read(0, 40).astype(np.int16)
    still = [not np.any(f[i] - f[i + 1]) for i in range(39)]
    assert any(still) and not all(still)
    assert not np.array_equal(f[0], f[20])


# --- what may be replaced ------------------------------------------------------------------


def thesis(tmp):
    (tmp / "thesis").mkdir()
    (tmp / "thesis" / "ch1.txt").write_text("work\n")


def store_with_notes(tmp):
    small_store(tmp / "old.zarr")
    (tmp / "old.zarr" / "notes.txt").write_text("mine\n")


def store_with_link(tmp):
    small_store(tmp / "old.zarr")
    (tmp / "old.zarr" / "c" / "9").symlink_to(tmp / "notes.txt")


PLACES = {
    # name: (what is there besides the pictures in pics/, STORE, with --overwrite)
    "a folder of other files": (thesis, "thesis", False),
    "a folder of other files, --overwrite": (thesis, "thesis", True),
    "the source folder": (None, "pics", False),
    "the source folder, --overwrite": (None, "pics", True),
    "a folder holding the source": (None, ".", True),
    "a store inside the source": (
        lambda t: small_store(t / "pics" / "old.zarr"),
        "pics/old.zarr",
        True,
    ),
    "a file": (None, "notes.txt", True),
    "a path under a file": (None, "notes.txt/x.zarr", True),
    "a store, without --overwrite": (lambda t: small_store(t / "old.zarr"), "old.zarr", False),
    "a store holding another file": (store_with_notes, "old.zarr", True),
    "a store holding a symbolic link": (store_with_link, "old.zarr", True),
    "a symbolic link to a store": (
        lambda t: (small_store(t / "old.zarr"), (t / "link.zarr").symlink_to(t / "old.zarr")),
        "link.zarr",
        True,
    ),
}


@pytest.mark.parametrize("place", PLACES)
def test_pack_never_touches_a_path_it_may_not_replace(tmp_path, monkeypatch, capsys, place):
    setup, store, overwrite = PLACES[place]
    pics(tmp_path / "pics")
    (tmp_path / "notes.txt").write_text("mine\n")
    if setup:
        setup(tmp_path)
    before = tree(tmp_path)
    monkeypatch.chdir(tmp_path)
    args = ["pack", "pics", store, "--codec", "delta", "--workers", "1", "--quiet"]
    assert cli.main(args + ["--overwrite"] * overwrite) == 2
    one_line(capsys.readouterr().err, "pack")
    assert tree(tmp_path) == before


def test_overwrite_replaces_a_store_and_leaves_nothing_beside_it(client, tmp_path):
    path = tmp_path / "frames.zarr"
    pack.pack(PAN, path, vesk.Lossy(3), client, chunk_frames=K, zarr_format=2, progress=False)
    with pytest.raises(pack.PackError, match="exists; --overwrite replaces it"):
        pack.pack(PAN, path, vesk.Delta(), client, progress=False)
    r = pack.pack(PAN, path, vesk.Delta(), client, chunk_frames=3, progress=False, overwrite=True)
    z = zarr.open_array(path)
    assert z.metadata.zarr_format == 3 and z.chunks[0] == 3
    assert (z[...] == PAN.read(0, 10)).all()
    assert z.attrs["vesk"]["complete"] is True and r.store == str(path)
    assert os.listdir(tmp_path) == ["frames.zarr"]
    # An empty folder holds nothing to lose: it is taken without --overwrite.
    (tmp_path / "empty").mkdir()
    pack.pack(PAN, tmp_path / "empty", vesk.Delta(), client, progress=False)
    assert zarr.open_array(tmp_path / "empty").shape == PAN.shape


# --- failures and interrupts ------------------------------------------------------------------


def session_processes(sid):
    """The live processes of a session (zombies left to a reaper do not count)."""
    out = []
    for q in psutil.process_iter(["pid", "status"]):
        try:
            if os.getsid(q.pid) == sid and q.info["status"] != psutil.STATUS_ZOMBIE:
                out.append(q.pid)
        except ProcessLookupError, psutil.Error:
            pass
    return out


def pack_that_fails(tmp, how):
    """Starts `python -m vesk pack ... --overwrite` over tmp/old.zarr that fails
    as `how` says; returns the child process."""
    if how == "damaged picture":
        src = pics(tmp / "src", n=6, size=(96, 72))
        # Damaged in its image data, which planning does not read: a worker finds it.
        data = bytearray((src / "p5.png").read_bytes())
        data[len(data) // 2] ^= 0x55
        (src / "p5.png").write_bytes(data)
        args = [src, "--codec", "delta", "--chunk-frames", "2", "--workers", "1"]
    elif how == "disk full":
        args = ["pan", "--size", "320x240", "--frames", "8", "--codec", "delta"]
        args += ["--chunk-frames", "4", "--workers", "1"]
    else:
        args = ["pan", "--size", "640x480", "--frames", "100", "--chunk-frames", "2"]
        args += ["--codec", "lossy", "--workers", "1" if "one process" in how else "2"]

    def limits():
        if how == "disk full":  # a file may not grow past 200 KB: as a full disk, EFBIG
            resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, 200_000))

    return subprocess.Popen(
        [sys.executable, "-m", "vesk", "pack", args[0], tmp / "old.zarr", *args[1:]]
        + ["--overwrite", "--quiet"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
        preexec_fn=limits,
    )


FAILURES = {
    # how: (exit status, the line on standard error)
    "damaged picture": (2, r"vesk pack: .*p5.png: does not read"),
    "disk full": (2, r"vesk pack: .*File too large"),
    "Ctrl-C": (130, r"vesk pack: interrupted"),
    "SIGTERM": (143, r"vesk pack: interrupted"),
    "Ctrl-C, one process": (130, r"vesk pack: interrupted"),
    "SIGTERM, one process": (143, r"vesk pack: interrupted"),
}


@pytest.mark.parametrize("how", FAILURES)
def test_a_failed_pack_keeps_the_old_store_and_leaves_nothing(client, tmp_path, how):
    pack.pack(PAN, tmp_path / "old.zarr", vesk.Delta(), client, chunk_frames=K, progress=False)
    before = tree(tmp_path / "old.zarr")
    p = pack_that_fails(tmp_path, how)
    try:
        if how.startswith(("Ctrl-C", "SIGTERM")):
            # Once the first chunks are in the new store beside the old one.
            deadline = time.monotonic() + 300
            while not list(tmp_path.glob(".old.zarr.partial-*/c/1")):
                assert p.poll() is None and time.monotonic() < deadline, p.communicate()
                time.sleep(0.05)
            if how.startswith("Ctrl-C"):  # the terminal's Ctrl-C reaches the process group
                os.killpg(p.pid, signal.SIGINT)
            else:
                p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=300)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    status, line = FAILURES[how]
    assert p.returncode == status, err[-3000:]
    assert re.match(line, one_line(err, "pack"))
    assert tree(tmp_path / "old.zarr") == before
    assert sorted(os.listdir(tmp_path)) == ["old.zarr"] + ["src"] * (how == "damaged picture")
    deadline = time.monotonic() + 30
    while session_processes(p.pid) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert session_processes(p.pid) == []
    assert cli.main(["unpack", str(tmp_path / "old.zarr"), str(tmp_path / "png")]) == 0


def test_a_worker_killed_mid_pack_costs_no_chunk(tmp_path):
    pan = sources.Pan(frames=24, width=160, height=120)
    path = tmp_path / "frames.zarr"
    with pack.cluster(workers=2) as c:
        victim = next(iter(c.run(os.getpid).values()))
        p = pack.plan(pan, path, vesk.Delta(), chunk_frames=1)

        def kill_once_chunks_land():
            while not list(tmp_path.glob(".frames.zarr.partial-*/c/2")):
                time.sleep(0.01)
            os.kill(victim, signal.SIGKILL)

        killer = threading.Thread(target=kill_once_chunks_land, daemon=True)
        killer.start()
        pack.run(p, c, progress=False)
        killer.join(timeout=60)
        assert not psutil.pid_exists(victim) or psutil.Process(victim).status() == "zombie"
    z = zarr.open_array(path)
    assert z.attrs["vesk"]["complete"] and np.array_equal(z[...], pan.read(0, 24))


def test_info_and_unpack_tell_an_incomplete_store(client, tmp_path, capsys):
    path = str(tmp_path / "frames.zarr")
    pack.pack(PAN, path, vesk.Delta(), client, chunk_frames=K, progress=False)
    z = zarr.open_array(path, mode="r+")
    attrs = z.attrs["vesk"]
    z.update_attributes({"vesk": {**attrs, "complete": False}})
    assert cli.main(["info", path]) == 0
    assert "complete   NO" in capsys.readouterr().out
    assert cli.main(["unpack", path, str(tmp_path / "png")]) == 2
    assert "incomplete store" in one_line(capsys.readouterr().err, "unpack")
    assert not (tmp_path / "png").exists()
    # A store from before the mark (or of another program) counts as complete.
    before = ("complete", "id", "manifest_sha256")
    z.update_attributes({"vesk": {k: v for k, v in attrs.items() if k not in before}})
    assert cli.main(["info", path]) == 0
    assert "complete   yes" in capsys.readouterr().out
    assert cli.main(["unpack", path, str(tmp_path / "png")]) == 0


def test_unpack_replaces_only_a_folder_of_frames(client, tmp_path, capsys):
    path = str(tmp_path / "frames.zarr")
    pack.pack(PAN, path, vesk.Delta(), client, chunk_frames=K, progress=False)
    out = tmp_path / "png"
    out.mkdir()
    for i in range(12):  # the frames of an earlier, longer store
        Image.new("RGB", (4, 4), (i, i, i)).save(out / f"frame_{i:05d}.png")
    old = tree(out)
    assert cli.main(["unpack", path, str(out)]) == 2
    assert "exists; --overwrite replaces it" in one_line(capsys.readouterr().err, "unpack")
    assert tree(out) == old
    assert cli.main(["unpack", path, str(out), "--overwrite"]) == 0
    assert sorted(os.listdir(out)) == [f"frame_{i:05d}.png" for i in range(10)]
    back = sources.open_source(str(out)).read(0, 10)
    assert np.array_equal(back, PAN.read(0, 10))
    # A folder that holds anything else is never replaced.
    (out / "notes.txt").write_text("mine\n")
    old = tree(out)
    assert cli.main(["unpack", path, str(out), "--overwrite"]) == 2
    assert "holds notes.txt" in one_line(capsys.readouterr().err, "unpack")
    assert tree(out) == old
    assert sorted(os.listdir(tmp_path)) == ["frames.zarr", "png"]


# --- bit depth -----------------------------------------------------------------------------


def grey16(i):
    return np.random.default_rng(i).integers(0, 65535, (12, 16, 1), dtype=np.uint16)


def rgba16(i):
    return np.random.default_rng(i).integers(0, 65535, (12, 16, 4), dtype=np.uint16)


def tiff(dtype, byteorder="<"):
    def write(path, i):
        rng = np.random.default_rng(i)
        if np.dtype(dtype).kind == "f":
            a = rng.standard_normal((12, 16, 3)).astype(dtype)
        else:
            a = rng.integers(np.iinfo(dtype).min, np.iinfo(dtype).max, (12, 16, 3), dtype=dtype)
        tifffile.imwrite(path.with_suffix(".tif"), a, byteorder=byteorder, photometric="rgb")
        return a

    return write


def png(make):
    def write(path, i):
        a = make(i)
        path.with_suffix(".png").write_bytes(png16(a))
        return a

    return write


DEEP = {
    # name: (writes picture i and returns its samples, codec)
    "16-bit grey PNG, delta": (png(grey16), vesk.Delta()),
    "16-bit RGBA PNG, delta": (png(rgba16), vesk.Delta()),
    "16-bit big-endian TIFF, delta": (tiff(np.uint16, ">"), vesk.Delta()),
    "int32 TIFF, delta": (tiff(np.int32), vesk.Delta()),
    "float32 TIFF, delta": (tiff(np.float32, ">"), vesk.Delta()),
    "16-bit RGBA PNG, lossless": (png(rgba16), vesk.Lossless()),
    "16-bit big-endian TIFF, lossless": (tiff(np.uint16, ">"), vesk.Lossless()),
}


@pytest.mark.parametrize("case", DEEP)
def test_deep_pictures_keep_their_depth(client, tmp_path, case):
    write, codec = DEEP[case]
    src = tmp_path / "src"
    src.mkdir()
    want = np.stack([write(src / f"p{i}", i) for i in range(5)])
    path = tmp_path / "frames.zarr"
    r = pack.pack(
        sources.open_source(str(src)), path, codec, client, chunk_frames=2, progress=False
    )
    z = zarr.open_array(path)
    assert z.dtype == want.dtype and np.array_equal(z[...], want)
    assert r.note is None and r.psnr is None and f" {want.dtype} into" in r.text()
    if z.dtype.itemsize <= 2:  # unpack writes 16-bit PNG: a lossless round trip
        assert cli.main(["unpack", str(path), str(tmp_path / "png")]) == 0
        back = sources.open_source(str(tmp_path / "png"))
        assert back.dtype == z.dtype and np.array_equal(back.read(0, 5), z[...])


@pytest.mark.parametrize("kind", ["uint16", "float32"])
def test_deep_pictures_are_never_scaled_unless_asked(tmp_path, capsys, kind):
    tiff(np.dtype(kind).type)(tmp_path / "p0", 0)
    assert cli.main(["pack", str(tmp_path), str(tmp_path / "x.zarr"), "--codec", "lossy"]) == 2
    err = one_line(capsys.readouterr().err, "pack")
    exact = "the delta and lossless codecs store" if kind == "uint16" else "the delta codec stores"
    assert f"stores 8-bit samples, and these are {kind}: {exact} them exactly" in err
    assert "--scale-to-8-bits scales them to 8 bits over their range" in err
    assert sorted(os.listdir(tmp_path)) == ["p0.tif"]
    # Without --codec: lossless, which stores them as they are (floats: refused).
    code = cli.main(["pack", str(tmp_path), str(tmp_path / "x.zarr"), "--quiet"])
    assert code == (0 if kind == "uint16" else 2)


def ct_slices(folder, n=6):
    """12-bit slices in 16-bit PNG, from 100 to 4000: a CT series' range, far below 65535."""
    folder.mkdir()
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:24, 0:32]
    frames = []
    for i in range(n):
        f = 100 + (3900 * ((x + y + 5 * i) % 40) / 39).astype(np.uint16)
        f = (f + rng.integers(0, 3, f.shape)).clip(100, 4000).astype(np.uint16)
        frames.append(f[..., None])
        (folder / f"s{i:02d}.png").write_bytes(png16(frames[-1]))
    return np.stack(frames)


@pytest.mark.parametrize("where", ["one process", "two workers"])
@pytest.mark.parametrize("codec", [vesk.Lossless(), vesk.Lossy(9)])
def test_scaling_to_8_bits_uses_the_sources_range_and_measures_against_it(
    client, tmp_path, codec, where
):
    want = ct_slices(tmp_path / "ct")
    low, high = int(want.min()), int(want.max())
    path = tmp_path / "ct.zarr"
    r = pack.pack(
        sources.open_source(str(tmp_path / "ct")),
        path,
        codec,
        client if where == "two workers" else None,
        chunk_frames=4,
        progress=False,
        scale_to_8_bits=True,
    )
    z = zarr.open_array(path)
    assert z.dtype == np.uint8
    assert z.attrs["vesk"]["scale"] == {"dtype": "<u2", "low": low, "high": high}
    scaled = np.rint((want.astype(np.float64) - low) * 255 / (high - low)).astype(np.uint8)
    if type(codec).exact:
        assert np.array_equal(z[...], scaled)  # the whole range in 8 bits, not want / 257
    # The error against the 12-bit samples, in their units, with their range as the peak.
    d = low + z[...].astype(np.float64) * (high - low) / 255 - want
    assert r.peak == high - low and r.largest == pytest.approx(np.abs(d).max())
    assert r.psnr == pytest.approx(10 * np.log10((high - low) ** 2 / np.mean(d * d)), rel=1e-9)
    assert "uint16 into" in r.text() and "as uint8" in r.text() and "scaled to 8 bits" in r.note


# --- shards --------------------------------------------------------------------------------


@pytest.mark.parametrize("where", ["one process", "two workers"])
def test_shards_hold_the_chunks_and_each_task_writes_one(client, tmp_path, where):
    path = tmp_path / "frames.zarr"
    on = client if where == "two workers" else None
    r = pack.pack(PAN, path, vesk.Lossless(), on, chunk_frames=2, shard_frames=4, progress=False)
    z = zarr.open_array(path)
    assert (z.shards, z.chunks) == ((4, 72, 96, 3), (2, 72, 96, 3))
    assert sorted(chunk_files(path)) == ["c/0/0/0/0", "c/1/0/0/0", "c/2/0/0/0"]  # 3 shards
    assert np.array_equal(z[...], PAN.read(0, 10)) and np.array_equal(z[5], PAN.read(5, 6)[0])
    assert "chunks     2 frames, in shards of 4\n" in r.text()


# --- pinned sources ------------------------------------------------------------------------


def same_size_pictures(folder, seed, n=4):
    """Pictures of noise, stored uncompressed: of one size whatever their content."""
    folder.mkdir(exist_ok=True)
    rng = np.random.default_rng(seed)
    for i in range(n):
        img = rng.integers(0, 256, (12, 16, 3), dtype=np.uint8)
        Image.fromarray(img).save(folder / f"p{i}.png", compress_level=0)
    return folder


@pytest.mark.parametrize(
    "change,why", [("other content", "other content"), ("touched", "modified")]
)
def test_a_pack_reads_only_the_files_it_was_planned_with(tmp_path, change, why):
    src = same_size_pictures(tmp_path / "src", 1)
    p = pack.plan(sources.open_source(str(src)), tmp_path / "frames.zarr", vesk.Lossless(), 2)
    victim = src / "p3.png"
    st = victim.stat()
    if change == "other content":  # as another host's folder: same names, sizes and times
        same_size_pictures(tmp_path / "other", 2)
        os.replace(tmp_path / "other" / "p3.png", victim)
        os.utime(victim, ns=(st.st_atime_ns, st.st_mtime_ns))
        assert victim.stat().st_size == st.st_size
    else:
        os.utime(victim, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    line = rf"{victim} on {socket.gethostname()} is not the file the pack began with \({why}"
    with pytest.raises(sources.SourceChanged, match=line):
        pack.run(p, progress=False)
    assert sorted(os.listdir(tmp_path)) == ["other", "src"][change == "touched" :]


# --- stopping --------------------------------------------------------------------------------


class Stuck(sources.Pan):
    """The pan, whose frame 5 never comes."""

    def read(self, i0, i1):
        if i0 <= 5 < i1:
            time.sleep(3600)
        return super().read(i0, i1)


@pytest.mark.parametrize("where", ["one process", "a worker"])
def test_a_task_that_never_ends_fails_the_pack_after_the_timeout(tmp_path, where):
    p = pack.plan(Stuck(10, 96, 72), tmp_path / "frames.zarr", vesk.Delta(), chunk_frames=2)
    with contextlib.ExitStack() as stack:
        on = stack.enter_context(pack.cluster(workers=1)) if where == "a worker" else None
        t = time.monotonic()
        with pytest.raises(pack.PackError, match=r"no task finished for 3 s.*--task-timeout"):
            pack.run(p, on, progress=False, task_timeout=3)
        assert time.monotonic() - t < 30
        assert os.listdir(tmp_path) == []


# --- a look at a store -----------------------------------------------------------------------


def test_preview_draws_every_nth_frame_and_reads_only_their_chunks(tmp_path, capsys):
    path = tmp_path / "frames.zarr"
    pack.pack(PAN, path, vesk.Lossless(), chunk_frames=2, progress=False)
    (path / "c" / "1" / "0" / "0" / "0").write_bytes(b"damaged")  # frames 2 and 3
    out = tmp_path / "sheet.png"
    assert cli.main(["preview", str(path), str(out), "--every", "4", "--width", "48"]) == 0
    assert "drew 3 frames" in capsys.readouterr().out
    sheet = np.asarray(Image.open(out)).astype(int)
    gap, label, w, h = 4, 18, 48, 36
    assert sheet.shape == (gap + 2 * (h + label + gap), gap + 2 * (w + gap), 3)  # 2 columns
    for k, i in enumerate([0, 4, 8]):
        x, y = gap + (k % 2) * (w + gap), gap + (k // 2) * (h + label + gap)
        want = np.asarray(Image.fromarray(PAN.read(i, i + 1)[0, ::2, ::2]).resize((w, h)))
        assert np.abs(sheet[y : y + h, x : x + w] - want).mean() < 2
        assert sheet[y + h + 3 : y + h + label, x : x + w].max() > 200  # its label
    # Frame 2 is in the damaged chunk.
    assert cli.main(["preview", str(path), str(tmp_path / "all.png"), "--every", "2"]) == 2
    assert "c/1/0/0/0 holds 7 bytes" in one_line(capsys.readouterr().err, "preview")
    assert sorted(os.listdir(tmp_path)) == ["frames.zarr", "sheet.png"]
    # Deep grey frames show from their smallest to their largest sample.
    deep = zarr.create_array(tmp_path / "deep.zarr", shape=(3, 8, 8), dtype="u2", chunks=(1, 8, 8))
    deep[...] = np.arange(3 * 64, dtype=np.uint16).reshape(3, 8, 8) * 100 + 1000
    assert pack.preview(deep.store.root, tmp_path / "deep.png", width=8) == [0, 1, 2]
    grey = np.asarray(Image.open(tmp_path / "deep.png"))
    last = (gap + 8 + label + gap + 7, gap + 7)  # frame 2, first on the second row: its last pixel
    assert grey[gap, gap].tolist() == [0, 0, 0] and grey[last].tolist() == [255, 255, 255]


# --- the store's identity and clusters of separate processes -----------------------------------


def test_a_worker_writes_only_into_the_store_the_client_made(tmp_path):
    p = pack.plan(PAN, tmp_path / "frames.zarr", vesk.Delta(), chunk_frames=K)
    os.mkdir(p.partial)
    create_store(p, p.partial)
    job = Job(PAN, p.partial, p.id, "|u1", False)
    other = Job(PAN, p.partial, "0" * 32, "|u1", False)
    gone = Job(PAN, str(tmp_path / "elsewhere.zarr"), p.id, "|u1", False)
    with pytest.raises(StoreMismatch, match="finds another store at .*not " + "0" * 32):
        write_chunk(other, 0, K)
    with pytest.raises(StoreMismatch, match="finds no store at .*elsewhere.zarr"):
        write_chunk(gone, 0, K)
    assert chunk_files(p.partial) == {} and not (tmp_path / "elsewhere.zarr").exists()
    written = write_chunk(job, 0, K)
    assert written.frames == K
    data = (pathlib.Path(p.partial) / "c/0/0/0/0").read_bytes()
    assert written.keys == {"c/0/0/0/0": (len(data), hashlib.sha256(data).hexdigest())}
    assert list(chunk_files(p.partial)) == ["c/0/0/0/0"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_cluster_of_separate_processes_packs_the_same_store(client, tmp_path):
    # The workers run in a folder of their own that holds a store of the same
    # name: a relative STORE must still mean the client's store.
    env = dict(os.environ, **WORKER_ENV)
    (tmp_path / "workers").mkdir()
    (tmp_path / "client").mkdir()
    decoy = small_store(tmp_path / "workers" / "frames.zarr")
    before = tree(decoy)
    address = f"tcp://127.0.0.1:{free_port()}"
    scheduler = [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1"]
    worker = [sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1"]
    quiet = {"env": env, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    procs = [
        subprocess.Popen(
            scheduler + ["--port", address.rsplit(":", 1)[1], "--no-dashboard"], **quiet
        )
    ]
    try:
        procs += [
            subprocess.Popen(
                worker + ["--host", "127.0.0.1", "--no-dashboard"],
                cwd=tmp_path / "workers",
                **quiet,
            )
            for _ in range(2)
        ]
        from distributed import Client

        with Client(address, timeout=120) as c:
            c.wait_for_workers(2, timeout=120)
        r = vesk_cli(
            "pack",
            "pan",
            "frames.zarr",
            "--scheduler",
            address,
            "--frames",
            "10",
            "--size",
            "96x72",
            "--chunk-frames",
            K,
            "--quiet",
            cwd=tmp_path / "client",
            env=env,
        )
        assert r.returncode == 0, r.stderr
        assert "on 2 workers" in r.stdout and "MALLOC_TRIM" not in r.stderr
        store = tmp_path / "client" / "frames.zarr"
        assert "into frames.zarr\n" in r.stdout
        local = str(tmp_path / "local.zarr")
        pack.pack(PAN, local, vesk.Lossless(), client, chunk_frames=K, progress=False)
        assert chunk_files(store) == chunk_files(local)
        assert tree(decoy) == before
    finally:
        for p in reversed(procs):
            p.terminate()
        deadline = time.monotonic() + 30
        for p in procs:
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


# --- the docs ----------------------------------------------------------------------------


def doc_example(after):
    """The first python block after `after` in docs/scale-out.md."""
    text = (ROOT / "docs" / "scale-out.md").read_text()
    return re.search(r"```python\n(.*?)```", text[text.index(after) :], re.DOTALL).group(1)


@pytest.mark.parametrize("after", ["## With Dask", "**From Python.**"])
def test_the_docs_cluster_examples_run_as_scripts(tmp_path, after):
    a = np.random.default_rng(1).integers(0, 255, (4, 8, 8, 3), dtype=np.uint8)
    zarr.create_array(tmp_path / "frames.zarr", data=a, chunks=(2, 8, 8, 3))
    (tmp_path / "pictures").mkdir()
    for i, frame in enumerate(a):
        Image.fromarray(frame).save(tmp_path / "pictures" / f"p{i}.png")
    (tmp_path / "example.py").write_text(doc_example(after))
    r = subprocess.run(
        [sys.executable, "example.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert r.returncode == 0, r.stderr[-3000:]
    out = "copy.zarr" if after == "## With Dask" else "frames.zarr"
    assert np.array_equal(zarr.open_array(tmp_path / out)[...], a)
