"""`pip install .` into a fresh environment gives an importable module and its stubs."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_pip_install_into_a_fresh_venv(tmp_path):
    env_dir = tmp_path / "venv"
    try:
        subprocess.run(
            [sys.executable, "-m", "venv", "--system-site-packages", str(env_dir)],
            check=True,
            capture_output=True,
        )
    except subprocess.CalledProcessError as e:
        pytest.skip(f"no venv here: {e.stderr.decode().strip()[:200]}")
    py = env_dir / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    r = subprocess.run(
        [
            py,
            "-m",
            "pip",
            "install",
            "--no-build-isolation",
            "--no-deps",
            "--no-index",
            "-q",
            str(ROOT),
        ],
        capture_output=True,
        text=True,
        env=env,
    )
    assert r.returncode == 0, r.stdout + r.stderr
    code = (
        "import vesk_cpp, numpy as np; "
        "print(vesk_cpp.__file__); "
        "print(vesk_cpp.haar_level(np.ones((1, 1, 2, 2), np.float32))[0].item())"
    )
    out = subprocess.run(
        [py, "-c", code], cwd=tmp_path, capture_output=True, text=True, env=env, check=True
    ).stdout.split()
    assert out[0].startswith(str(env_dir))
    assert out[1] == "1.0"
    # Type checkers find the stub-only package beside the module.
    assert (pathlib.Path(out[0]).parent / "vesk_cpp-stubs" / "__init__.pyi").is_file()
    # The vesk package beside it, its codecs found through the entry points alone.
    code = (
        "import sys, numcodecs, zarr.registry; "
        "c = numcodecs.get_codec({'id': 'vesk_delta', 'level': 5}); "
        "z = zarr.registry.get_codec_class('vesk_lossy'); "
        "print(sys.modules['vesk'].__file__, c.level, z.__module__)"
    )
    out = subprocess.run(
        [py, "-c", code], cwd=tmp_path, capture_output=True, text=True, env=env, check=True
    ).stdout.split()
    assert out[0].startswith(str(env_dir))
    assert out[1:] == ["5", "vesk.zarr3"]


def test_vesk_without_its_extra_says_what_to_install(tmp_path):
    # What `pip install vesk_cpp` alone gives: the package, none of the
    # zarr extra's libraries. Each is shadowed by one that is not there.
    for name in ("numcodecs", "zarr", "dask", "distributed"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "__init__.py").write_text(
            f"raise ModuleNotFoundError({f'No module named {name!r}'!r}, name={name!r})\n"
        )
    path = [str(tmp_path), *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    hint = "pip install 'vesk_cpp[zarr]'"

    def run(*args):
        return subprocess.run(
            [sys.executable, *args],
            cwd=tmp_path,
            env=env,
            capture_output=True,
            text=True,
            timeout=120,
        )

    r = run("-c", "import vesk")
    assert r.returncode == 1
    last = r.stderr.splitlines()[-1]
    assert last.startswith("ImportError: vesk needs numcodecs") and hint in last, r.stderr
    # The command line: one line, no traceback.
    r = run("-m", "vesk", "--help")
    assert r.returncode != 0
    assert len(r.stderr.splitlines()) == 1 and hint in r.stderr, r.stderr
    assert r.stdout == ""
