#!/bin/sh
# The linters and formatters, in check mode: ruff over the Python files (its
# settings are in pyproject.toml, as are mypy's), mypy --strict over the vesk
# package, shellcheck over the shell scripts, and clang-format over the C++
# sources once a .clang-format is committed. Fixes: `ruff check --fix`,
# `ruff format`, `clang-format -i` (through tools/env.sh where they are not
# installed).
set -eu
cd "$(dirname "$0")/.."
if [ "${VESK_ENV:-}" != 1 ]; then
    # The build root has no git, so the C++ files are listed here and passed in.
    # shellcheck disable=SC2046
    exec tools/env.sh sh tools/lint.sh $(git ls-files '*.cpp' '*.hpp')
fi
# Every check runs; the script fails when any of them fails, naming them.
failed=
check() {
    name=$1
    shift
    "$@" || failed="$failed $name"
}
check ruff ruff check --no-cache .
check ruff-format ruff format --no-cache --check .
# The stub-only package of vesk_cpp is found on the interpreter's path only.
check mypy env PYTHONPATH=python "$PY" -m mypy --no-incremental --cache-dir /dev/null -p vesk
check shellcheck shellcheck -x tools/*.sh bench/*.sh .ci/run tools/bookworm-cxx
if [ -f .clang-format ] && [ $# -gt 0 ]; then
    check clang-format clang-format --dry-run -Werror "$@"
fi
[ -z "$failed" ] || { echo "lint.sh: failed:$failed" >&2; exit 1; }
