#!/bin/sh
# All set-up, the build and the whole test suite, on any of our machines.
exec "$(dirname "$0")/env.sh" sh tools/check.sh "$@"
