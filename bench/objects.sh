#!/bin/sh
# Zarr on object storage against a local folder: starts radosgw (tools/s3.sh) in
# out/bench-s3, runs bench/objects_bench.py in its network namespace, then stops it
# and removes the folder.
# Arguments go to bench/objects_bench.py.
set -eu
cd "$(dirname "$0")/.."
[ "${VESK_ENV:-}" = 1 ] || exec tools/env.sh sh bench/objects.sh "$@"
. tools/build.sh >&2
dir=out/bench-s3
bash tools/s3.sh start --dir "$dir" --while $$ >&2
trap 'bash tools/s3.sh stop --dir "$dir"; rm -rf "$dir"' EXIT
mkdir -p "$dir/local"
PYTHONPATH=$pythonpath bash tools/s3.sh run --dir "$dir" "$PY" bench/objects_bench.py \
    --local "$dir/local" "$@"
