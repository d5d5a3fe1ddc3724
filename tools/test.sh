#!/bin/sh
# All set-up, the build and the whole test suite, on any of our machines.
# Extra arguments go to pytest (test files given there replace tests/).
# A run that collects no test fails.
set -eu
cd "$(dirname "$0")/.."
[ "${VESK_ENV:-}" = 1 ] || exec tools/env.sh sh tools/test.sh "$@"
. tools/build.sh
PYTHONPATH=$pythonpath exec "$PY" -m pytest "$@"
