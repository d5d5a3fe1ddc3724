#!/bin/sh
# The pack job across hosts in network namespaces, measured in parts (needs root);
# arguments go to bench/hosts_bench.py.
set -eu
cd "$(dirname "$0")/.."
[ "${VESK_ENV:-}" = 1 ] || exec tools/env.sh sh bench/hosts.sh "$@"
. tools/build.sh >&2
PYTHONPATH=$pythonpath exec "$PY" bench/hosts_bench.py "$@"
