#!/bin/sh
# The linters and formatters, in check mode: ruff over the Python files (its
# settings are in pyproject.toml) and clang-format over the C++ sources, once
# a .clang-format is committed. Fixes: `ruff check --fix`, `ruff format`,
# `clang-format -i` (run them through tools/env.sh where they are not
# installed).
set -eu
cd "$(dirname "$0")/.."
[ "${VESK_ENV:-}" = 1 ] || exec tools/env.sh sh tools/lint.sh "$@"
ruff check --no-cache .
ruff format --no-cache --check .
if [ -f .clang-format ]; then
    git ls-files -z '*.cpp' '*.hpp' | xargs -0 -r clang-format --dry-run -Werror
fi
