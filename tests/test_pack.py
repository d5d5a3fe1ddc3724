"""The pack job: Dask workers write exactly what the codecs write serially."""

import os
import pathlib
import socket
import subprocess
import sys
import time

import numpy as np
import pytest
import zarr
from PIL import Image

import vesk
from vesk import cli, frames, pack

pytestmark = pytest.mark.skipif(
    os.environ.get("VESK_SANITIZED") == "1",
    reason="worker processes under the sanitizer runtime: the codec tests cover the module",
)

PAN = frames.Pan(frames=10, width=96, height=72)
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
        if p.is_file() and p.name not in ("zarr.json", ".zarray", ".zattrs")
    }


def serial(source, codec):
    """The chunks, the stored bytes and the PSNR of a plain loop over the source."""
    chunks, err = [], 0.0
    n, h, w, c = source.shape
    for i0, i1 in frames.chunk_bounds(n, K):
        block = source.read(i0, i1)
        full = np.zeros((K, h, w, c), np.uint8)  # Zarr fills the last chunk to its shape
        full[: i1 - i0] = block
        chunks.append(codec.encode(full))
        back = codec.decode(chunks[-1])[: i1 - i0].astype(np.float64)
        err += ((back - block) ** 2).sum()
    return chunks, 10 * np.log10(255.0**2 / (err / np.prod(source.shape))) if err else None


@pytest.mark.parametrize("codec,fmt", [(vesk.Lossy(5), 3), (vesk.Delta(), 3), (vesk.Lossy(9), 2)])
def test_two_worker_processes_write_the_serial_result(client, tmp_path, codec, fmt):
    assert len(client.scheduler_info()["workers"]) == 2
    assert pack.trimmed_workers(client) == 0
    path = str(tmp_path / "frames.zarr")
    report = pack.pack(PAN, path, codec, client, chunk_frames=K, zarr_format=fmt, progress=False)
    chunks, psnr = serial(PAN, codec)
    names = [f"c/{j}/0/0/0" if fmt == 3 else f"{j}.0.0.0" for j in range(len(chunks))]
    assert chunk_files(path) == dict(zip(names, chunks, strict=True))
    assert (report.shape, report.bytes_in, report.workers) == (PAN.shape, PAN.read(0, 10).nbytes, 2)
    assert report.bytes_out == sum(map(len, chunks))
    if isinstance(codec, vesk.Lossy):
        assert report.psnr == pytest.approx(psnr, rel=1e-9)
        assert report.psnr > 30
    else:
        assert report.psnr is None
        assert (zarr.open_array(path)[...] == PAN.read(0, 10)).all()
    assert f"packed 10 frames of 96 x 72 x 3 into {path}" in report.text()


def test_workers_never_inherit_the_trim_threshold(monkeypatch):
    # As a nanny of an earlier local cluster leaves it in this process.
    monkeypatch.setenv("MALLOC_TRIM_THRESHOLD_", "65536")
    with pack.cluster(workers=1) as c:
        assert pack.trimmed_workers(c) == 0
    assert os.environ["MALLOC_TRIM_THRESHOLD_"] == "65536"


def test_unpack_then_pack_the_folder_losslessly(client, tmp_path, capsys):
    lossy = str(tmp_path / "lossy.zarr")
    pack.pack(PAN, lossy, vesk.Lossy(3), client, chunk_frames=K, progress=False)
    assert cli.main(["unpack", lossy, str(tmp_path / "png")]) == 0
    assert len(list((tmp_path / "png").glob("frame_*.png"))) == 10
    decoded = zarr.open_array(lossy)[...]
    folder = frames.open_source(str(tmp_path / "png"))
    assert folder.shape == PAN.shape
    delta = str(tmp_path / "delta.zarr")
    pack.pack(folder, delta, vesk.Delta(), client, chunk_frames=3, progress=False)
    assert (zarr.open_array(delta)[...] == decoded).all()
    capsys.readouterr()
    assert cli.main(["info", delta]) == 0
    text = capsys.readouterr().out
    assert "shape      [10, 72, 96, 3] uint8, chunks [3, 72, 96, 3]" in text
    assert '"name": "vesk_delta"' in text and "10 pictures of" in text


def test_sources_refuse_what_they_cannot_read(tmp_path, capsys):
    assert cli.main(["pack", str(tmp_path), str(tmp_path / "x.zarr")]) == 2
    assert "no PNG, JPEG or TIFF pictures" in capsys.readouterr().err
    Image.new("RGB", (8, 6)).save(tmp_path / "a.png")
    Image.new("RGB", (8, 7)).save(tmp_path / "b.png")
    with pytest.raises(ValueError, match="b.png: 8 x 7, while .*a.png is 8 x 6"):
        frames.Folder.open(tmp_path)
    with pytest.raises(ValueError, match="expected WIDTHxHEIGHT"):
        frames.open_source("pan", 4, "640*480")


def test_the_pan_moves_and_holds_still():
    pan = frames.Pan(frames=40, width=64, height=48)
    f = pan.read(0, 40).astype(np.int16)
    still = [not np.any(f[i] - f[i + 1]) for i in range(39)]
    assert any(still) and not all(still)
    assert not np.array_equal(f[0], f[20])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_cluster_of_separate_processes_packs_the_same_store(client, tmp_path):
    env = dict(os.environ, **pack.WORKER_ENV)
    address = f"tcp://127.0.0.1:{free_port()}"
    procs = [
        subprocess.Popen(
            [
                sys.executable,
                "-m",
                "distributed.cli.dask_scheduler",
                "--host",
                "127.0.0.1",
                "--port",
                address.rsplit(":", 1)[1],
                "--no-dashboard",
            ],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
    ]
    try:
        procs += [
            subprocess.Popen(
                [
                    sys.executable,
                    "-m",
                    "distributed.cli.dask_worker",
                    address,
                    "--nthreads",
                    "1",
                    "--host",
                    "127.0.0.1",
                    "--no-dashboard",
                ],
                env=env,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            for _ in range(2)
        ]
        from distributed import Client

        with Client(address, timeout=120) as c:
            c.wait_for_workers(2, timeout=120)
        store = str(tmp_path / "remote.zarr")
        r = subprocess.run(
            [
                sys.executable,
                "-m",
                "vesk",
                "pack",
                "pan",
                store,
                "--scheduler",
                address,
                "--frames",
                "10",
                "--size",
                "96x72",
                "--chunk-frames",
                str(K),
                "--quiet",
            ],
            env=env,
            capture_output=True,
            text=True,
            timeout=600,
            check=False,
        )
        assert r.returncode == 0, r.stderr
        assert "on 2 workers" in r.stdout and "MALLOC_TRIM" not in r.stderr
        local = str(tmp_path / "local.zarr")
        pack.pack(PAN, local, vesk.Lossy(5), client, chunk_frames=K, progress=False)
        assert chunk_files(store) == chunk_files(local)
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
