"""Builds the sdist, then the wheel from the unpacked sdist, into dist/.

Run by tools/wheel.sh inside the sid root:

    wheel-build.py PLATFORM CXX

The wheel is made by the project's own build backend with CXX as CMake's
C++ compiler, and then tagged by auditwheel with the manylinux PLATFORM,
which refuses the wheel if its module needs newer symbol versions.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tarfile

from scikit_build_core import build

plat, cxx = sys.argv[1:3]
top = pathlib.Path.cwd()
dist = top / "dist"
work = top / "build" / "wheel"
shutil.rmtree(work, ignore_errors=True)
for old in dist.glob("vesk_cpp-*"):
    old.unlink()
work.mkdir(parents=True)
dist.mkdir(exist_ok=True)

sdist = dist / build.build_sdist(str(dist))
with tarfile.open(sdist) as tar:
    tar.extractall(work / "sdist", filter="data")
(src,) = (work / "sdist").iterdir()

# The backend builds the project in the folder it is called from.
raw = work / "raw"
os.chdir(src)
build.build_wheel(
    str(raw), {"build-dir": str(work / "cmake"), "cmake.define.CMAKE_CXX_COMPILER": cxx}
)
(wheel,) = raw.glob("*.whl")
subprocess.run(
    ["auditwheel", "repair", "--plat", plat, "--only-plat", "-w", str(dist), str(wheel)], check=True
)
for f in sorted(dist.glob("vesk_cpp-*")):
    print(f"{f.relative_to(top)}  {f.stat().st_size // 1024} KiB")
