#!/bin/sh
# The pack job: all set-up, the build, then `python -m vesk pack` of the
# default frames (a camera pan over sample pictures) into out/pack/frames.zarr
# on a local Dask cluster, its report, and `python -m vesk info` of the store.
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
"$PY" -m vesk pack pan out/pack/frames.zarr --overwrite --codec lossy "$@"
echo
exec "$PY" -m vesk info out/pack/frames.zarr
