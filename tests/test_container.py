"""Container header fields, and whole-file save and load."""

import os
import pathlib
import struct

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import vesk_cpp as vk
from arrays import misaligned, run_apart


def header_model(d):
    """The fields of the first 17 elements in C order."""
    head = np.ravel(np.asarray(d, np.uint8))[:17].tobytes()
    return struct.unpack("<4xIIBI", head)


def hexbytes(text):
    return np.frombuffer(bytes.fromhex(text), np.uint8)


# ---- parse_header -------------------------------------------------------

HEADER_CASES = [
    ("00000000 80020000 E0010000 03 19000000", (640, 480, 3, 25)),
    ("FF" * 17, (2**32 - 1, 2**32 - 1, 255, 2**32 - 1)),
    ("00" * 17, (0, 0, 0, 0)),
    ("DEADBEEF 80020000 E0010000 03 19000000", (640, 480, 3, 25)),  # bytes 0..3 unread
    ("00000000 80020000 E0010000 03 19000000 FFFF", (640, 480, 3, 25)),  # nor past 16
    ("00000000 00000000 00000000 00 000000 01", (0, 0, 0, 16777216)),  # m_len at 13..16
    ("00000000 01020304 05060708 09 0A0B0C0D", (0x04030201, 0x08070605, 9, 0x0D0C0B0A)),
]


@pytest.mark.parametrize("text,fields", HEADER_CASES)
def test_header_fields(text, fields):
    d = hexbytes(text.replace(" ", ""))
    assert vk.parse_header(d) == fields
    assert vk.parse_header(d.reshape(1, -1)) == fields
    assert vk.parse_header(d.tolist()) == fields


def test_m_len_is_read_at_every_alignment(rng):
    buf = rng.integers(0, 256, 64).astype(np.uint8)
    for start in range(8):
        d = buf[start : start + 17]
        assert vk.parse_header(d) == header_model(d)


VIEWS = {
    "reversed": lambda a: a[::-1],
    "every-third": lambda a: a[::3],
    "2-d": lambda a: a.reshape(8, 9),
    "transposed": lambda a: a.reshape(8, 9).T,
    "fortran-3d": lambda a: np.asfortranarray(a.reshape(2, 4, 9)),
    "broadcast": lambda a: np.broadcast_to(a[:5], (6, 5)),
    "column": lambda a: a.reshape(18, 4)[:, 1],
    "misaligned": misaligned,
    "int64": lambda a: a.astype(np.int64),
}


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_header_of_views_is_read_in_c_order(view, rng):
    d = view(rng.integers(0, 256, 72).astype(np.uint8))
    assert vk.parse_header(d) == header_model(d)


def header_expectation(d):
    """What parse_header must do with the array d: its fields, or the refusal."""
    if d.ndim == 0:
        return IndexError, r"^too many indices for an array: 1 \(ndim = 0\)$"
    if d.shape[0] == 0:
        return IndexError, r"^index 0 is out of bounds for axis 0 with size 0$"
    if d.size < 17:
        return ValueError, rf"^the header has {d.size} elements, but 17 are needed$"
    return header_model(d)


@st.composite
def header_arrays(draw):
    """uint8 (or wider integer) arrays of 0..3 dimensions around 17 elements, in any layout."""
    dtype = draw(st.sampled_from([np.uint8, np.int64, np.uint16]))
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=20))
    top = np.iinfo(dtype).max if dtype != np.uint8 else 255
    a = draw(hnp.arrays(dtype, shape, elements=st.integers(0, min(top, 2**40))))
    layout = draw(
        st.sampled_from(
            ["as-is", "fortran", "reversed", "transposed", "strided", "broadcast", "misaligned"]
        )
    )
    if layout == "fortran":
        a = np.asfortranarray(a)
    elif layout == "reversed" and a.ndim:
        a = a[::-1]
    elif layout == "transposed":
        a = a.T
    elif layout == "strided" and a.ndim:
        a = a[::2]
    elif layout == "broadcast":
        a = np.broadcast_to(a, (draw(st.integers(0, 3)),) + a.shape)
    elif layout == "misaligned":
        a = misaligned(a)
    return a


@given(header_arrays())
def test_header_of_any_array_matches_the_model_or_is_refused(d):
    before = d.copy()
    want = header_expectation(d)
    if isinstance(want, tuple) and isinstance(want[0], type):
        with pytest.raises(want[0], match=want[1]):
            vk.parse_header(d)
    else:
        assert vk.parse_header(d) == want
    np.testing.assert_array_equal(d, before)


def test_header_fields_are_python_ints():
    fields = vk.parse_header(np.full(17, 0xFF, np.uint8))
    assert type(fields) is tuple and all(type(f) is int for f in fields)


@pytest.mark.parametrize(
    "d,exc,message",
    [
        (np.zeros(0, np.uint8), IndexError, r"^index 0 is out of bounds for axis 0 with size 0$"),
        (
            np.zeros((0, 17), np.uint8),
            IndexError,
            r"^index 0 is out of bounds for axis 0 with size 0$",
        ),
        (np.uint8(7), IndexError, r"^too many indices for an array: 1 \(ndim = 0\)$"),
        (np.zeros(1, np.uint8), ValueError, r"^the header has 1 elements, but 17 are needed$"),
        (np.zeros(16, np.uint8), ValueError, r"^the header has 16 elements, but 17 are needed$"),
        (np.zeros((2, 0), np.uint8), ValueError, r"^the header has 0 elements, but 17 are needed$"),
        (np.zeros(40, np.uint8)[::3], ValueError, r"^the header has 14 elements"),
        ("header", TypeError, r"^parse_header\(\): incompatible function arguments"),
    ],
    ids=[
        "empty",
        "no-rows",
        "scalar",
        "one-byte",
        "16-bytes",
        "no-columns",
        "strided-short",
        "unconvertible",
    ],
)
def test_header_refuses(d, exc, message):
    with pytest.raises(exc, match=message):
        vk.parse_header(d)


# ---- c_save_file and c_load_file ----------------------------------------

DATA = {
    "empty": b"",
    "nul": b"\0",
    "line-ends": b"a\r\nb\nc\r\x1a\n\0\r",
    "every-byte": bytes(range(256)) * 3,
    "large": np.random.default_rng(7).integers(0, 256, 3 << 20, dtype=np.uint8).tobytes(),
}


@pytest.mark.parametrize("data", DATA.values(), ids=DATA.keys())
def test_save_and_load_any_bytes(data, tmp_path):
    path = tmp_path / "f.bin"
    assert vk.c_save_file(str(path), data) is None
    assert path.read_bytes() == data
    got = vk.c_load_file(str(path))
    assert type(got) is bytes and got == data


@pytest.mark.parametrize("old", [b"x" * 1000, b"", b"short"])
def test_save_replaces_an_existing_file(old, tmp_path):
    path = tmp_path / "f.bin"
    path.write_bytes(old)
    vk.c_save_file(str(path), b"abc")
    assert path.read_bytes() == b"abc"
    vk.c_save_file(str(path), b"")
    assert path.read_bytes() == b""


@pytest.mark.parametrize(
    "convert",
    [str, os.fsencode, lambda p: bytearray(os.fsencode(p))],
    ids=["str", "bytes", "bytearray"],
)
def test_paths_may_be_str_bytes_or_bytearray(convert, tmp_path):
    path = tmp_path / "f.bin"
    vk.c_save_file(convert(path), b"data")
    assert vk.c_load_file(convert(path)) == b"data"


def test_bytes_paths_are_taken_byte_for_byte(tmp_path):
    name = os.fsencode(tmp_path) + b"/\xff\xfe.bin"  # not UTF-8
    vk.c_save_file(name, b"raw")
    assert os.listdir(os.fsencode(tmp_path)) == [b"\xff\xfe.bin"]
    assert vk.c_load_file(name) == b"raw"


def test_a_bytes_subclass_is_saved(tmp_path):
    class Payload(bytes):
        pass

    vk.c_save_file(str(tmp_path / "f"), Payload(b"sub"))
    assert (tmp_path / "f").read_bytes() == b"sub"


@pytest.mark.parametrize(
    "call",
    [
        lambda p: vk.c_save_file(p, bytearray(b"data")),
        lambda p: vk.c_save_file(p, memoryview(b"data")),
        lambda p: vk.c_save_file(p, "data"),
        lambda p: vk.c_save_file(pathlib.Path(p), b"data"),
        lambda p: vk.c_save_file("\udcff", b"data"),  # a lone surrogate has no UTF-8
        lambda p: vk.c_load_file(pathlib.Path(p)),
        lambda p: vk.c_load_file(path=p),
        lambda p: vk.c_load_file(),
        lambda p: vk.c_load_file(p, p),
    ],
    ids=[
        "bytearray-data",
        "memoryview-data",
        "str-data",
        "pathlib-save",
        "surrogate-path",
        "pathlib-load",
        "keyword",
        "no-argument",
        "two-arguments",
    ],
)
def test_arguments_of_other_kinds_are_refused(call, tmp_path):
    path = str(tmp_path / "f")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(path)
    assert os.listdir(tmp_path) == []


def test_load_of_a_missing_file(tmp_path):
    with pytest.raises(RuntimeError, match=r"^Could not open file for reading\.$"):
        vk.c_load_file(str(tmp_path / "missing"))


@pytest.mark.parametrize(
    "make",
    [
        lambda d: d,
        lambda d: (os.mkfifo(d / "pipe"), d / "pipe")[1],
        lambda d: pathlib.Path("/dev/null"),
    ],
    ids=["directory", "pipe", "device"],
)
def test_load_refuses_what_is_not_a_regular_file(make, tmp_path):
    with pytest.raises(RuntimeError, match=r"^Could not open file for reading\.$"):
        vk.c_load_file(str(make(tmp_path)))


@pytest.mark.parametrize("path", ["/proc/self/status", "/proc/cpuinfo"])
def test_load_refuses_a_file_that_cannot_be_positioned_at_its_end(path):
    # Such files report a size of 0, yet hold text: reading them as empty
    # would report a failure as success.
    if not os.path.exists(path):
        pytest.skip(f"no {path} here")
    with pytest.raises(RuntimeError, match=r"^Could not open file for reading\.$"):
        vk.c_load_file(path)


@pytest.mark.parametrize("where", ["missing/f.bin", "."], ids=["missing-directory", "directory"])
def test_save_where_no_file_can_be_opened(where, tmp_path):
    with pytest.raises(RuntimeError, match=r"^Could not open file for writing\.$"):
        vk.c_save_file(str(tmp_path / where), b"data")
    assert os.listdir(tmp_path) == []


LONG_NAME = "n" * 300  # past the system's limit of 255 bytes per name


@pytest.mark.parametrize(
    "make",
    [
        lambda d: "",
        lambda d: d / LONG_NAME,
        lambda d: (os.symlink("loop", d / "loop"), d / "loop")[1],
        lambda d: d / "missing" / "f.bin",
    ],
    ids=["empty", "long-name", "symlink-loop", "missing-directory"],
)
@pytest.mark.parametrize(
    "fn,message",
    [
        (lambda p: vk.c_save_file(p, b"data"), "Could not open file for writing."),
        (vk.c_load_file, "Could not open file for reading."),
    ],
    ids=["save", "load"],
)
def test_paths_that_name_no_file(make, fn, message, tmp_path):
    path = str(make(tmp_path))
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        fn(path)
    assert sorted(os.listdir(tmp_path)) == before


def test_save_to_a_pipe_without_reader_is_refused_at_once(tmp_path):
    out = run_apart(
        """
        import os, sys, vesk_cpp as vk
        fifo = os.path.join(sys.argv[1], "pipe")
        os.mkfifo(fifo)
        try:
            vk.c_save_file(fifo, b"data")
        except RuntimeError as e:
            print(e)
    """,
        tmp_path,
    )
    assert out == "Could not open file for writing."


def test_save_to_a_pipe_with_a_reader(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    r = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        vk.c_save_file(str(fifo), b"through the pipe")
        assert os.read(r, 100) == b"through the pipe"
    finally:
        os.close(r)


@pytest.mark.parametrize("interval", [0, 0.2], ids=["one-signal", "repeating"])
def test_a_signal_handler_that_raises_ends_a_blocked_save(interval, tmp_path):
    # The reader never drains the pipe, so the save blocks once the pipe's
    # buffer is full; the timer's handler stands for Ctrl-C. One signal must
    # do: it usually ends the blocked write with a short count, not EINTR.
    out = run_apart(
        f"""
        import os, signal, sys, vesk_cpp as vk
        class Stop(Exception):
            pass
        def stop(*_):
            raise Stop
        fifo = os.path.join(sys.argv[1], "pipe")
        os.mkfifo(fifo)
        r = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, 0.2, {interval})
        try:
            vk.c_save_file(fifo, bytes(16 << 20))
        except Stop:
            print("stopped")
    """,
        tmp_path,
    )
    assert out == "stopped"


@pytest.mark.parametrize("size", [1, 4096, 1 << 20])
def test_a_failed_write_raises(size):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    with pytest.raises(RuntimeError, match=r"^File write error\.$"):
        vk.c_save_file("/dev/full", b"\0" * size)


@pytest.mark.parametrize(
    "fn", [lambda p: vk.c_save_file(p, b"data"), vk.c_load_file], ids=["save", "load"]
)
@pytest.mark.parametrize("convert", [str, os.fsencode], ids=["str", "bytes"])
def test_paths_holding_a_nul_byte_are_refused(fn, convert, tmp_path):
    (tmp_path / "f").write_bytes(b"old")
    with pytest.raises(ValueError, match="^path holds a NUL byte$"):
        fn(convert(tmp_path / "f") + convert("\0tail"))
    assert (tmp_path / "f").read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["f"]
