#!/bin/sh
# The pack job: all set-up, the build, then `python -m vesk pack` of the
# default frames (a camera pan over sample pictures) into out/pack/frames.zarr
# with the default codec (lossless), its report, `python -m vesk info` of the
# store, and where the store is on this machine.
# The store is this script's own: each run replaces the one before (--overwrite).
#
# Arguments go to `pack` after the defaults and override them:
#   bash tools/pack.sh --codec delta --frames 96 --size 1920x1080 --workers 2
set -eu
cd "$(dirname "$0")/.."
[ "${VESK_ENV:-}" = 1 ] || exec tools/env.sh sh tools/pack.sh "$@"
# The build's own output is shown only when it fails.
mkdir -p build out/pack
. tools/build.sh 2>build/pack-build.log || { cat build/pack-build.log >&2; exit 1; }
export PYTHONPATH="$pythonpath"
"$PY" -m vesk pack pan out/pack/frames.zarr --overwrite "$@"
echo
"$PY" -m vesk info out/pack/frames.zarr
# Inside the build root the checkout is /src; env.sh names the folder it is on the host.
echo
echo "the store: ${VESK_HOST_TOP:-$PWD}/out/pack/frames.zarr"
