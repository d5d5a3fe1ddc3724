"""Zarr stores on S3-compatible object storage (vesk.stores.s3), against a real
server: radosgw started by tools/s3.sh in a network namespace of its own, which
this process reaches by opening its connections to it inside that namespace."""

import collections
import contextlib
import http.client
import json
import os
import pathlib
import pickle
import re
import shutil
import stat
import subprocess
import sys
import time

import botocore.auth
import botocore.awsrequest
import botocore.credentials
import botocore.exceptions
import numpy as np
import pytest
import urllib3.util.connection
import zarr
from PIL import Image
from zarr.abc.store import OffsetByteRequest, RangeByteRequest, SuffixByteRequest
from zarr.core.buffer import default_buffer_prototype
from zarr.core.sync import sync

import hosts
import vesk
import vesk.zarr3
from vesk import _cli as cli
from vesk import pack, sources
from vesk.pack import _inprocess, _job, _read
from vesk.pack import _objects as objects
from vesk.pack._plan import codec_classes, make_codec
from vesk.stores import s3

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROTO = default_buffer_prototype()


class Server:
    """A running radosgw: its folder and the environment its clients need."""

    def __init__(self, folder):
        self.dir = folder
        self.env = {}
        for line in (folder / "s3.env").read_text().splitlines():
            k, _, v = line.partition("=")
            self.env[k] = v.strip("'")
        self.netns = int(self.env["VESK_S3_NETNS"])
        self.endpoint = self.env["AWS_ENDPOINT_URL"].removeprefix("http://")
        self.bucket = self.env["VESK_S3_BUCKET"]
        self.secret = self.env["AWS_SECRET_ACCESS_KEY"]

    def url(self, name):
        return f"s3://{self.bucket}/{name}"


def s3_script(*args, timeout=180):
    return subprocess.run(
        ["bash", str(ROOT / "tools" / "s3.sh"), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    """radosgw for the session, stopped at its end (or when this process ends)."""
    why = hosts.unavailable() or (
        None if shutil.which("radosgw") else "radosgw is not installed (Debian package radosgw)"
    )
    if why:
        pytest.skip(why)
    folder = tmp_path_factory.mktemp("s3")
    r = s3_script("start", "--dir", folder, "--while", os.getpid())
    assert r.returncode == 0, r.stderr
    try:
        yield Server(folder)
    finally:
        s3_script("stop", "--dir", folder, timeout=60)


@pytest.fixture
def s3env(server, monkeypatch):
    """The server's environment in this process, whose connections to it go through its
    network namespace."""
    for k, v in server.env.items():
        monkeypatch.setenv(k, v)
    for k in ("AWS_PROFILE", "AWS_SESSION_TOKEN"):
        monkeypatch.delenv(k, raising=False)
    original = urllib3.util.connection.create_connection

    def create_connection(address, *args, **kwargs):
        if f"{address[0]}:{address[1]}" != server.endpoint:
            return original(address, *args, **kwargs)
        with hosts.in_netns(server.netns):
            return original(address, *args, **kwargs)

    monkeypatch.setattr(urllib3.util.connection, "create_connection", create_connection)
    return server


def frames(n=5, h=24, w=40):
    """Smooth frames with a little noise, as a camera gives them."""
    rng = np.random.default_rng(7)
    y, x = np.mgrid[:h, :w]
    base = (x * 3 + y * 2)[None, :, :, None] + np.arange(n)[:, None, None, None] * 5
    noise = rng.integers(0, 4, (n, h, w, 3))
    return ((base + noise) % 256).astype(np.uint8)


def chunk_objects(store):
    """Each chunk of a Zarr 3 store, by key."""
    keys = sync(collect(store.list_prefix("c/")))
    return {k: sync(store.get(k, PROTO)).to_bytes() for k in sorted(keys)}


async def collect(it):
    return [x async for x in it]


@pytest.mark.parametrize("codec", [c() for c in vesk.CODECS], ids=lambda c: c.codec_id)
def test_every_codec_round_trips_exactly_through_object_storage(s3env, tmp_path, codec):
    a = frames()
    args = {"shape": a.shape, "chunks": (2, *a.shape[1:]), "dtype": a.dtype, "compressors": None}
    local = zarr.create_array(
        tmp_path / "local.zarr", serializer=vesk.zarr3.serializer(codec), **args
    )
    local[...] = a
    store = s3.S3Store(s3env.url(f"codecs/{codec.codec_id}.zarr"))
    z = zarr.create_array(store, serializer=vesk.zarr3.serializer(codec), **args)
    z[...] = a
    again = zarr.open_array(s3.S3Store(store.url, read_only=True), mode="r")
    assert np.array_equal(again[...], local[...])
    if type(codec).exact:
        assert np.array_equal(again[...], a)
    # The same chunk bytes as a local folder holds, chunk for chunk.
    on_disk = {
        str(p.relative_to(tmp_path / "local.zarr")): p.read_bytes()
        for p in (tmp_path / "local.zarr" / "c").rglob("*")
        if p.is_file()
    }
    assert chunk_objects(store) == on_disk and len(on_disk) == 3


def test_a_sharded_array_reads_its_chunks_through_byte_ranges(s3env):
    a = frames(8)
    store = s3.S3Store(s3env.url("sharded.zarr"))
    z = zarr.create_array(
        store, shape=a.shape, chunks=(1, *a.shape[1:]), shards=(4, *a.shape[1:]), dtype=a.dtype
    )
    z[...] = a
    assert sorted(sync(collect(store.list_prefix("c/")))) == ["c/0/0/0/0", "c/1/0/0/0"]
    assert np.array_equal(zarr.open_array(store, mode="r")[3:6], a[3:6])


def test_keys_read_write_list_and_delete_as_zarr_expects(s3env, monkeypatch):
    store = s3.S3Store(s3env.url("keys"))
    put = lambda k, v: sync(store.set(k, PROTO.buffer.from_bytes(v)))  # noqa: E731
    get = lambda k, r=None: sync(store.get(k, PROTO, r))  # noqa: E731
    put("a/zarr.json", b"0123456789")
    for request, want in [
        (None, b"0123456789"),
        (RangeByteRequest(2, 5), b"234"),
        (RangeByteRequest(8, 20), b"89"),
        (RangeByteRequest(20, 30), b""),
        (OffsetByteRequest(7), b"789"),
        (SuffixByteRequest(3), b"789"),
    ]:
        assert get("a/zarr.json", request).to_bytes() == want, request
    assert get("a/nothing") is None and not sync(store.exists("a/nothing"))
    assert sync(store.exists("a/zarr.json")) and sync(store.getsize("a/zarr.json")) == 10
    with pytest.raises(FileNotFoundError):
        sync(store.getsize("a/nothing"))
    # Only where nothing is: the first value stays.
    sync(store.set_if_not_exists("a/zarr.json", PROTO.buffer.from_bytes(b"other")))
    assert get("a/zarr.json").to_bytes() == b"0123456789"
    # A store below another store's prefix sees only its own keys.
    for k in ["a/c/0", "a/c/1", "a/c/2/0", "ab/c/0", "b"]:
        put(k, b"x")
    inner = s3.S3Store(s3env.url("keys/a"))
    assert sorted(sync(collect(inner.list()))) == ["c/0", "c/1", "c/2/0", "zarr.json"]
    assert sorted(sync(collect(inner.list_dir("")))) == ["c", "zarr.json"]
    assert sorted(sync(collect(inner.list_dir("c")))) == ["0", "1", "2"]
    assert sync(inner.getsize_prefix("c")) == 3
    # Deletes: one key (a missing one too), and a prefix in several requests.
    sync(inner.delete("c/1"))
    sync(inner.delete("c/nothing"))
    monkeypatch.setattr(s3, "DELETE_BATCH", 2)
    sync(inner.delete_dir("c"))
    assert sorted(sync(collect(store.list()))) == ["a/zarr.json", "ab/c/0", "b"]
    ro = inner.with_read_only(True)
    with pytest.raises(ValueError, match="read-only"):
        sync(ro.set("x", PROTO.buffer.from_bytes(b"x")))


def test_the_store_carries_no_credentials(s3env):
    store = s3.S3Store(s3env.url("pickled"))
    sync(store.set("k", PROTO.buffer.from_bytes(b"v")))
    key_id = s3env.env["AWS_ACCESS_KEY_ID"]
    for text in [repr(store), str(store), pickle.dumps(store)]:
        text = text if isinstance(text, str) else text.decode("latin-1")
        assert s3env.secret not in text and key_id not in text
    again = pickle.loads(pickle.dumps(store))  # a worker's copy finds its own credentials
    assert again == store and sync(again.get("k", PROTO)).to_bytes() == b"v"


@pytest.mark.parametrize(
    "case,words",
    [
        ("wrong secret", "refuses the credentials (SignatureDoesNotMatch)"),
        ("unknown key", "refuses the credentials (InvalidAccessKeyId)"),
        ("no credentials", "no credentials for the object store"),
        ("no bucket", "no bucket nosuchbucket at the endpoint"),
        ("endpoint down", "does not answer (EndpointConnectionError, after 2 tries)"),
    ],
)
def test_failures_are_one_line_without_the_secret(s3env, monkeypatch, tmp_path, case, words):
    url = s3env.url("x.zarr")
    if case == "wrong secret":
        monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", s3env.secret[::-1])
    elif case == "unknown key":
        monkeypatch.setenv("AWS_ACCESS_KEY_ID", "NOSUCHKEY0000000000")
    elif case == "no credentials":
        for k in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
            monkeypatch.delenv(k)
        monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "none"))
        monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "none"))
    elif case == "no bucket":
        url = "s3://nosuchbucket/x.zarr"
    else:  # a port of the server's namespace where nothing listens
        host = s3env.endpoint.split(":")[0]
        monkeypatch.setenv("AWS_ENDPOINT_URL", f"http://{host}:1")
        monkeypatch.setattr(s3env, "endpoint", f"{host}:1")
    store = s3.S3Store(url, attempts=2, timeout=5)
    with pytest.raises(s3.ObjectStoreError) as e:
        zarr.create_array(store, shape=(2,), dtype="u1")
    message = str(e.value)
    assert message.startswith(f"{url}: ") and words in message and "\n" not in message
    assert s3env.secret not in message and s3env.secret[::-1] not in message
    assert e.value.__cause__ is None and e.value.__suppress_context__


def test_tools_s3_keeps_the_keys_out_of_its_logs(server):
    assert stat.S_IMODE(os.stat(server.dir / "s3.env").st_mode) == 0o600
    logs = list(server.dir.glob("*.log"))
    assert any(p.name == "rgw.log" for p in logs)
    for p in logs:
        assert server.secret not in p.read_text(errors="replace"), p


# --- what the server answers (the ground publishing on objects builds on) --------------------


def test_the_server_copies_objects_and_creates_only_where_nothing_is(s3env):
    client = s3.S3Store(s3env.url("")).client()
    b = s3env.bucket
    client.put_object(Bucket=b, Key="srv/a", Body=b"first")
    client.copy_object(Bucket=b, Key="srv/b", CopySource={"Bucket": b, "Key": "srv/a"})
    assert client.get_object(Bucket=b, Key="srv/b")["Body"].read() == b"first"
    with pytest.raises(botocore.exceptions.ClientError) as e:
        client.put_object(Bucket=b, Key="srv/a", Body=b"second", IfNoneMatch="*")
    assert e.value.response["ResponseMetadata"]["HTTPStatusCode"] == 412
    client.put_object(Bucket=b, Key="srv/new", Body=b"new", IfNoneMatch="*")
    assert client.get_object(Bucket=b, Key="srv/a")["Body"].read() == b"first"
    assert client.get_object(Bucket=b, Key="srv/new")["Body"].read() == b"new"


@pytest.mark.parametrize("before", [None, b"old value"])
def test_a_reader_never_sees_a_half_written_object(s3env, before):
    """A PUT whose body is half sent: a reader meanwhile gets the old object, or none."""
    store = s3.S3Store(s3env.url("half"))
    if before:
        sync(store.set("k", PROTO.buffer.from_bytes(before)))
    body = bytes(range(256)) * 4096  # 1 MiB
    path = f"/{s3env.bucket}/half/k"
    request = botocore.awsrequest.AWSRequest(
        method="PUT",
        url=s3env.env["AWS_ENDPOINT_URL"] + path,
        data=body,
        headers={"Content-Length": str(len(body))},
    )
    keys = botocore.credentials.Credentials(s3env.env["AWS_ACCESS_KEY_ID"], s3env.secret)
    botocore.auth.S3SigV4Auth(keys, "s3", s3env.env["AWS_DEFAULT_REGION"]).add_auth(request)
    host, port = s3env.endpoint.split(":")
    with hosts.in_netns(s3env.netns):
        conn = http.client.HTTPConnection(host, int(port), timeout=30)
        conn.connect()
    try:
        conn.putrequest("PUT", path, skip_accept_encoding=True)
        for k, v in request.headers.items():
            conn.putheader(k, v)
        conn.endheaders()
        conn.send(body[: len(body) // 2])
        meanwhile = sync(store.get("k", PROTO))
        conn.send(body[len(body) // 2 :])
        answer = conn.getresponse()
        assert answer.status == 200, answer.read()
    finally:
        conn.close()
    assert (meanwhile and meanwhile.to_bytes()) == before
    assert sync(store.get("k", PROTO)).to_bytes() == body


# --- the pack job on object storage ---------------------------------------------------------

PAN = sources.Pan(frames=10, width=96, height=72)


def top_and_generations(server, name):
    """The top object of the store `name` (or None) and its generations' names."""
    store = s3.S3Store(server.url(name))
    top = sync(store.get("zarr.json", PROTO))
    gens = sorted(sync(collect(store.list_dir(""))))
    return (top and json.loads(top.to_bytes())), [g for g in gens if g.startswith("gen-")]


def unpacked(url, folder):
    n = pack.unpack(url, folder, workers=2)
    assert n == len(os.listdir(folder))
    return np.stack([np.asarray(Image.open(p)) for p in sorted(pathlib.Path(folder).iterdir())])


@pytest.mark.parametrize("name", list(codec_classes()))
def test_a_pack_round_trips_as_a_local_pack_does_for_every_codec(s3env, tmp_path, name):
    codec = make_codec(name)
    url = s3env.url(f"pack/{name}.zarr")
    pack.pack(PAN, url, codec, chunk_frames=4, progress=False)
    pack.pack(PAN, tmp_path / "local.zarr", codec, chunk_frames=4, progress=False)
    d = pack.info(url)
    local = pack.info(tmp_path / "local.zarr")
    assert d["check"] == "whole" and d["complete"] and d["checked"] == 3
    assert d["stored"] == local["stored"] and d["beside"] == []
    frames = unpacked(url, tmp_path / "s3-png")
    assert np.array_equal(frames, unpacked(tmp_path / "local.zarr", tmp_path / "png"))
    if type(codec).exact:
        assert np.array_equal(frames, PAN.read(0, PAN.shape[0]))
    # The store is the top group naming one generation, a plain Zarr 3 array.
    top, gens = top_and_generations(s3env, f"pack/{name}.zarr")
    assert top["node_type"] == "group" and gens == [top["attributes"]["vesk"]["current"]]
    plain = zarr.open_array(s3.S3Store(f"{url}/{gens[0]}", read_only=True), mode="r")
    assert np.array_equal(plain[...], np.asarray(zarr.open_array(str(tmp_path / "local.zarr"))))


def test_a_sharded_pack_and_its_preview(s3env, tmp_path):
    url = s3env.url("pack/sharded.zarr")
    pack.pack(PAN, url, make_codec("lossless"), chunk_frames=2, shard_frames=4, progress=False)
    assert pack.info(url)["checked"] == 3
    assert np.array_equal(unpacked(url, tmp_path / "png"), PAN.read(0, 10))
    assert pack.preview(url, tmp_path / "sheet.png", every=3) == [0, 3, 6, 9]
    assert Image.open(tmp_path / "sheet.png").size[0] > 0


def test_an_interrupted_pack_is_never_taken_as_complete_and_is_cleaned(s3env, monkeypatch):
    """A pack killed mid-way (here: its task fails and nothing cleans up after it)
    leaves a generation no store names: reads fail, info names it, --clean
    removes it, and a new pack succeeds."""
    url = s3env.url("interrupted.zarr")
    real = _job.write_and_check

    def dies_at_frame_4(job, z, i0, *args):
        if i0 == 4:
            raise RuntimeError("killed")
        return real(job, z, i0, *args)

    with monkeypatch.context() as m, pytest.raises(RuntimeError):
        m.setattr(_inprocess, "write_and_check", dies_at_frame_4)
        m.setattr(objects, "discard", lambda gen: None)  # as a killed process
        pack.pack(PAN, url, make_codec("lossless"), chunk_frames=4, progress=False)
    top, gens = top_and_generations(s3env, "interrupted.zarr")
    assert top is None and len(gens) == 1
    with pytest.raises(pack.PackError, match="no store there .* 1 generations of interrupted"):
        pack.info(url)
    with pytest.raises(pack.PackError, match="no store there"):
        pack.unpack(url, "/nonexistent/png")
    assert [n.split(" ")[1] for n in _read.leftover_notes(url)] == [f"{url}/{gens[0]}"]
    with pytest.raises(pack.PackError, match="no store there"):
        pack.info(url, clean=True)
    assert top_and_generations(s3env, "interrupted.zarr") == (None, [])
    pack.pack(PAN, url, make_codec("lossless"), chunk_frames=4, progress=False)
    assert pack.info(url)["check"] == "whole"


@pytest.mark.skipif(
    os.environ.get("VESK_SANITIZED") == "1", reason="the command under the sanitizer runtime"
)
def test_a_killed_pack_is_named_by_the_next_pack_and_by_info(s3env, capsys, tmp_path):
    url = s3env.url("killed.zarr")
    args = ["pack", "pan", url, "--frames", "60", "--size", "160x120", "--chunk-frames", "2"]
    child = subprocess.Popen(
        [
            "nsenter",
            "-t",
            str(s3env.netns),
            "-n",
            sys.executable,
            "-m",
            "vesk",
            *args,
            "--workers",
            "1",
            "--quiet",
        ],
        env={**os.environ, **s3env.env},
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        store = s3.S3Store(url)
        deadline = time.monotonic() + 120
        while not any("/c/" in k for k in sync(collect(store.list()))):
            assert child.poll() is None and time.monotonic() < deadline
            time.sleep(0.05)
    finally:
        child.kill()
        child.wait(timeout=60)
    top, gens = top_and_generations(s3env, "killed.zarr")
    assert top is None and len(gens) == 1
    assert cli.main([*args, "--workers", "1", "--quiet"]) == 0
    assert f"note: {url}/{gens[0]} is a generation no store names" in capsys.readouterr().err
    assert [b["name"] for b in pack.info(url)["beside"]] == gens
    assert pack.info(url, clean=True)["cleaned"] == [f"removed {gens[0]}"]
    assert pack.info(url)["beside"] == [] and pack.info(url)["check"] == "whole"


def test_two_packs_racing_for_one_url_never_replace_each_other(s3env):
    url = s3env.url("race.zarr")
    first = pack.plan(PAN, url, make_codec("lossless"))
    second = pack.plan(sources.Pan(frames=4, width=32, height=24), url, make_codec("lossless"))
    pack.run(first, progress=False)
    with pytest.raises(pack.PackError, match="another store was published there meanwhile"):
        pack.run(second, progress=False)
    top, gens = top_and_generations(s3env, "race.zarr")
    assert gens == [f"gen-{first.id}"] and pack.info(url)["shape"] == PAN.shape


def test_an_overwrite_keeps_the_old_store_readable_until_the_new_is_complete(
    s3env, monkeypatch, tmp_path
):
    url = s3env.url("overwrite.zarr")
    old_source = sources.Pan(frames=6, width=64, height=48)
    pack.pack(old_source, url, make_codec("lossless"), chunk_frames=4, progress=False)
    old_gen = top_and_generations(s3env, "overwrite.zarr")[1]
    with pytest.raises(pack.PackError, match="exists; --overwrite replaces it"):
        pack.plan(PAN, url, make_codec("lossless"))
    seen = []
    real = objects.publish

    def publish(*args):
        # Every chunk, the manifest and the new generation's metadata written: the
        # store still reads whole as the old one.
        seen.append(unpacked(url, tmp_path / f"before-{len(seen)}"))
        assert pack.info(url)["check"] == "whole"
        real(*args)

    monkeypatch.setattr(objects, "publish", publish)
    pack.pack(PAN, url, make_codec("lossless"), chunk_frames=4, overwrite=True, progress=False)
    assert np.array_equal(seen[0], old_source.read(0, 6))
    assert np.array_equal(unpacked(url, tmp_path / "after"), PAN.read(0, 10))
    top, gens = top_and_generations(s3env, "overwrite.zarr")
    assert gens == [top["attributes"]["vesk"]["current"]] and gens != old_gen
    # A failed overwrite leaves the store as it was, and nothing beside it.
    monkeypatch.setattr(objects, "publish", real)
    monkeypatch.setattr(_job, "finish_objects", lambda *a: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        pack.pack(old_source, url, make_codec("lossless"), overwrite=True, progress=False)
    assert top_and_generations(s3env, "overwrite.zarr") == (top, gens)


def test_a_pack_makes_a_put_per_task_and_reads_no_metadata_per_task(s3env, monkeypatch):
    calls = collections.Counter()
    made = s3.S3Store.new_client

    def counted(store):
        client = made(store)
        client.meta.events.register(
            "before-parameter-build.s3", lambda model, **kw: calls.update([model.name])
        )
        return client

    monkeypatch.setattr(s3.S3Store, "new_client", counted)
    monkeypatch.setattr(s3, "_shared", {})
    long = sources.Pan(frames=40, width=32, height=24)
    pack.pack(long, s3env.url("requests.zarr"), make_codec("delta"), chunk_frames=2, progress=False)
    # 20 chunks; the store's metadata twice, the manifest and the top object.
    assert calls["PutObject"] == 20 + 4
    assert calls["GetObject"] < 10 and calls["ListObjectsV2"] <= 1


def test_something_else_at_the_url_is_never_replaced(s3env):
    url = s3env.url("plain.zarr")
    zarr.create_array(s3.S3Store(url), shape=(2,), dtype="u1")
    with pytest.raises(pack.PackError, match="not a store the pack job wrote; it is never"):
        pack.plan(PAN, url, make_codec("lossless"), overwrite=True)


@pytest.mark.parametrize("damage", ["missing", "other bytes"])
def test_a_damaged_chunk_fails_unpack_in_one_line_naming_it(s3env, tmp_path, capsys, damage):
    url = s3env.url(f"damaged-{damage.replace(' ', '-')}.zarr")
    pack.pack(PAN, url, make_codec("lossless"), chunk_frames=4, progress=False)
    gen = top_and_generations(s3env, url.split("/", 3)[3])[1][0]
    store = s3.S3Store(f"{url}/{gen}")
    if damage == "missing":
        sync(store.delete("c/1/0/0/0"))
        words = "c/1/0/0/0 is missing"
    else:
        sync(store.set("c/1/0/0/0", sync(store.get("c/0/0/0/0", PROTO))))
        words = "c/1/0/0/0 holds"
    assert cli.main(["unpack", url, str(tmp_path / "png")]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and words in err and url in err
    assert not (tmp_path / "png").exists()
    assert cli.main(["info", url]) == 2
    assert words in capsys.readouterr().err


@pytest.mark.parametrize("command", ["pack", "info", "unpack"])
def test_wrong_credentials_are_one_line_without_the_secret(
    s3env, monkeypatch, capsys, tmp_path, command
):
    url = s3env.url(f"credentials-{command}.zarr")
    if command != "pack":
        pack.pack(PAN, url, make_codec("lossless"), progress=False)
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", s3env.secret[::-1])
    args = {
        "pack": ["pack", "pan", url, "--workers", "1", "--frames", "4"],
        "info": ["info", url],
        "unpack": ["unpack", url, str(tmp_path / "png")],
    }[command]
    assert cli.main(args) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "refuses the credentials (SignatureDoesNotMatch)" in err
    assert s3env.secret not in err and s3env.secret[::-1] not in err


def test_a_missing_bucket_is_one_line(s3env, capsys):
    assert cli.main(["info", "s3://nosuchbucket/x.zarr"]) == 2
    assert capsys.readouterr().err == (
        "vesk info: s3://nosuchbucket/x.zarr: no bucket nosuchbucket at the endpoint\n"
    )


def recipe():
    """The commands of the first sh block of docs/scale-out.md's object storage section."""
    text = (ROOT / "docs" / "scale-out.md").read_text()
    section = text[text.index("### Stores on object storage") :]
    return re.search(r"```sh\n(.*?)```", section, re.DOTALL).group(1)


@pytest.mark.skipif(
    os.environ.get("VESK_SANITIZED") == "1", reason="worker processes under the sanitizer runtime"
)
def test_the_docs_recipe_runs_as_written(s3env, tmp_path):
    """In the server's namespace with its environment (what the recipe's exports set),
    on a local cluster of two workers."""
    client = s3.S3Store(s3env.url("")).client()
    with contextlib.suppress(client.exceptions.BucketAlreadyOwnedByYou):
        client.create_bucket(Bucket="frames")
    lines = recipe().splitlines()
    exported = set(re.findall(r"(\w+)=", "".join(x for x in lines if x.startswith("export "))))
    assert exported and exported <= set(s3env.env)
    commands = [line for line in lines if not line.startswith("export ")]
    script = "\n".join(["set -e", 'python() { "$VESK_PYTHON" "$@"; }', *commands])
    r = subprocess.run(
        ["nsenter", "-t", str(s3env.netns), "-n", "sh", "-c", script],
        cwd=tmp_path,
        env={**os.environ, **s3env.env, "VESK_PYTHON": sys.executable},
        capture_output=True,
        text=True,
        timeout=600,
        check=False,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("complete   yes") == 2 and "on 2 workers" in r.stdout
    assert len(os.listdir(tmp_path / "pan-png")) == 24 and (tmp_path / "pan.png").is_file()
    d = pack.info("s3://frames/pan.zarr")
    assert d["codec"][0]["name"] == "vesk_lossy" and d["beside"] == []
    assert s3env.secret not in r.stdout + r.stderr
