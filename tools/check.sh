#!/bin/sh
# Builds the module with $PY and runs the whole test suite against it.
# Extra arguments go to pytest (test files given there replace tests/).
# A run that collects no test fails.
set -eu
. tools/build.sh
PYTHONPATH=$bdir:$PWD/python exec "$PY" -m pytest "$@"
