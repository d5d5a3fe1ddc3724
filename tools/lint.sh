#!/bin/sh
# The linters and formatters, in check mode: ruff over the Python files (its
# settings are in pyproject.toml) and clang-format over the C++ sources, once
# a .clang-format is committed. Fixes: `ruff check --fix`, `ruff format`,
# `clang-format -i` (through tools/env.sh where they are not installed).
set -eu
cd "$(dirname "$0")/.."
if [ "${VESK_ENV:-}" != 1 ]; then
    # The build root has no git, so the C++ files are listed here and passed in.
    # shellcheck disable=SC2046
    exec tools/env.sh sh tools/lint.sh $(git ls-files '*.cpp' '*.hpp')
fi
ruff check --no-cache .
ruff format --no-cache --check .
if [ -f .clang-format ] && [ $# -gt 0 ]; then
    clang-format --dry-run -Werror "$@"
fi
