#!/bin/sh
# The whole test suite against the module built under AddressSanitizer and
# UndefinedBehaviorSanitizer (set-up as for tools/test.sh).
exec "$(dirname "$0")/env.sh" sh tools/check-sanitized.sh "$@"
