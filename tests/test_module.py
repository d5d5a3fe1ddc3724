"""Import, namespace, registration conventions and exported symbols."""

import importlib
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vesk_cpp as vk
from arrays import run_apart

# The module's functions, in registration order.
FUNCTIONS = [
    "ycocg_forward",
    "ycocg_inverse",
    "haar_level",
    "ihaar_level",
    "calculate_checksum",
    "block_xor",
    "calculate_frame_diff",
    "select_best_filters",
    "parse_header",
    "c_encode_lossy",
    "c_decode_lossy",
    "c_save_file",
    "c_load_file",
    "paeth_filter",
    "tile_copy",
    "untile_copy",
]

# Kernels the shared library exports beside the entry point.
PLAIN_EXPORTS = {
    "PyInit_vesk_cpp",
    "ycocg_forward_raw",
    "ycocg_inverse_raw",
    "haar_2d_raw",
    "ihaar_2d_raw",
    "calculate_checksum_raw",
    "block_xor_raw",
}
# Demangled names without parameter lists.
DECORATED_EXPORTS = {"calculate_frame_diff_raw", "process_channel_to_bands"}


def test_namespace_holds_exactly_the_functions_in_order():
    names = [k for k in vars(vk) if not (k.startswith("__") and k.endswith("__"))]
    assert names == FUNCTIONS
    assert vk.__doc__ is None


def test_reimport_returns_the_same_module_and_functions():
    fn = vk.haar_level
    del sys.modules["vesk_cpp"]
    again = importlib.import_module("vesk_cpp")
    assert again is vk
    assert again.haar_level is fn


def test_import_does_not_load_numpy():
    assert run_apart("import sys, vesk_cpp; print('numpy' in sys.modules)") == "False"


FIRST_CALLS_IN_THREADS = """
    import threading, numpy as np, vesk_cpp as vk
    start = threading.Barrier(8)
    def call():
        start.wait()
        vk.parse_header(np.zeros(17, np.uint8))
        vk.haar_level(np.zeros((1, 1, 2, 2), np.float32))
    threads = [threading.Thread(target=call) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("done")
"""


def test_first_calls_from_several_threads_at_once():
    # The first array argument loads NumPy's interface, which lets other
    # threads run in the middle of it; they must not wait for it while
    # holding the interpreter lock. A deadlock here is a matter of timing,
    # so several fresh interpreters try at once, each under a time limit.
    code = textwrap.dedent(FIRST_CALLS_IN_THREADS)
    runs = [
        subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        for _ in range(8)
    ]
    try:
        outs = [r.communicate(timeout=120)[0].strip() for r in runs]
    finally:
        for r in runs:
            r.kill()
    assert outs == ["done"] * 8


# The annotation of each parameter and result kind in a generated signature.
A = {
    t: f"typing.Annotated[numpy.typing.ArrayLike, numpy.{t}]"
    for t in ("int32", "float32", "uint8", "int16")
}
NDA = {t: f"numpy.typing.NDArray[numpy.{t}]" for t in ("float32", "uint8")}
INT = "typing.SupportsInt | typing.SupportsIndex"
SIGNATURES = {
    "ycocg_forward": ([A["int32"]], "None"),
    "ycocg_inverse": (["collections.abc.Buffer"], "None"),
    "haar_level": ([A["float32"]], f"tuple[{', '.join([NDA['float32']] * 4)}]"),
    "ihaar_level": ([A["float32"]] * 4, NDA["float32"]),
    "calculate_checksum": ([A["uint8"]], "int"),
    "block_xor": ([A["uint8"]] * 2, "None"),
    "calculate_frame_diff": ([A["uint8"], A["uint8"], A["float32"]], "None"),
    "select_best_filters": ([A["int16"]] * 4, NDA["uint8"]),
    "parse_header": ([A["uint8"]], "tuple[int, int, int, int]"),
    "c_encode_lossy": ([A["float32"], INT, INT, "str", "dict"], "bytes"),
    "c_decode_lossy": (["bytes", INT, INT, INT, "dict"], NDA["uint8"]),
    "c_save_file": (["str", "bytes"], "None"),
    "c_load_file": (["str"], "bytes"),
    "paeth_filter": ([A["int16"]] * 5, "None"),
    "tile_copy": ([A["float32"]] * 2 + [INT] * 5, "None"),
    "untile_copy": ([A["float32"]] * 2 + [INT] * 5, "None"),
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_doc_is_only_the_generated_signature(name):
    params, result = SIGNATURES[name]
    args = ", ".join(f"arg{i}: {p}" for i, p in enumerate(params))
    assert getattr(vk, name).__doc__.strip() == f"{name}({args}) -> {result}"


@pytest.mark.parametrize(
    "call",
    [
        lambda: vk.haar_level(),
        lambda: vk.haar_level(np.zeros((1, 1, 2, 2), np.float32), 1),
        lambda: vk.haar_level(b=np.zeros((1, 1, 2, 2), np.float32)),
        lambda: vk.haar_level(arg0=np.zeros((1, 1, 2, 2), np.float32)),
        lambda: vk.haar_level("not an array"),
        lambda: vk.ihaar_level(*[np.zeros((1, 1, 1, 1), np.float32)] * 3),
    ],
    ids=["none", "too-many", "keyword", "keyword-arg0", "unconvertible", "too-few"],
)
def test_bad_calls_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def _dynamic_symbols():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(
        [nm, "-D", "--defined-only", vk.__file__], capture_output=True, text=True, check=True
    ).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def test_only_the_entry_point_and_listed_kernels_are_exported():
    syms = _dynamic_symbols()
    plain = {s for s in syms if not s.startswith("_Z")}
    mangled = {s for s in syms if s.startswith("_Z")}
    assert plain == PLAIN_EXPORTS
    demangled = set()
    if mangled:
        cxxfilt = shutil.which("c++filt")
        out = subprocess.run(
            [cxxfilt], input="\n".join(sorted(mangled)), capture_output=True, text=True, check=True
        ).stdout
        demangled = {line.split("(")[0] for line in out.splitlines()}
    assert demangled == DECORATED_EXPORTS


def test_import_under_another_python_version_fails_cleanly():
    py313 = shutil.which("python3.13")
    if py313 is None:
        pytest.skip("python3.13 is not installed")
    code = (
        "import os, sys, importlib.machinery as m, importlib.util as u\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        "l = m.ExtensionFileLoader('vesk_cpp', sys.argv[1])\n"
        "try:\n"
        "    l.exec_module(l.create_module(u.spec_from_loader('vesk_cpp', l)))\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "print(sys.version)\n"
    )
    out = subprocess.run(
        [py313, "-c", code, vk.__file__], capture_output=True, text=True, check=True
    ).stdout.splitlines()
    message, version = out[0], out[1]
    assert message == (
        "Python version mismatch: module was compiled for Python 3.14, but the interpreter "
        f"version is incompatible: {version}."
    )


@pytest.mark.skipif(
    os.environ.get("VESK_SANITIZED") != "1", reason="checks the sanitizer build (tools/sanitize.sh)"
)
def test_the_sanitizers_are_live():
    # Both runtimes are called from the module's code...
    nm = shutil.which("nm")
    out = subprocess.run(
        [nm, "-D", "--undefined-only", vk.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert "__asan_report_load" in out and "__ubsan_handle_" in out
    # ...and a read one byte past an array ends the process with a report,
    # so a clean run of the suite means that no call read outside its data.
    code = (
        "import ctypes, numpy as np, vesk_cpp as vk\n"
        "d = np.ones(4096, np.uint8)\n"
        "f = ctypes.CDLL(vk.__file__).calculate_checksum_raw\n"
        "f.argtypes = [ctypes.c_void_p, ctypes.c_uint64]\n"
        "f(d.ctypes.data, d.size + 1)\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.returncode != 0 and "heap-buffer-overflow" in r.stderr, r.stderr[-2000:]
