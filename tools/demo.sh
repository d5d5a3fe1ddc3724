#!/bin/sh
# The lossy round trip on a real picture: all set-up, the build, then
# examples/lossy_roundtrip.py with the arguments given here.
#
# The build root sees only the checkout, so a picture named from outside it
# (any file: Pillow decides what it is) is first copied to out/demo/input/,
# and the demo is told the original name for its messages.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
# Inside the environment the arguments are already in place.
if [ "${VESK_ENV:-}" = 1 ]; then
    cd "$top"
    # The build's own output is shown only when it fails.
    mkdir -p build
    . tools/build.sh 2>build/demo-build.log || { cat build/demo-build.log >&2; exit 1; }
    PYTHONPATH=$pythonpath exec "$PY" examples/lossy_roundtrip.py "$@"
fi
n=$#
value=0  # 1 when the argument before was an option that takes a value
while [ "$n" -gt 0 ]; do
    a=$1
    shift
    n=$((n - 1))
    if [ "$value" = 1 ]; then
        value=0
    else
        case $a in
        --quality | --preset | --out | --shown-name) value=1 ;;
        -*) ;;
        *)
            if [ -f "$a" ]; then
                abs=$(cd "$(dirname "$a")" && pwd)/$(basename "$a")
                case $abs in
                "$top"/*) a=${abs#"$top"/} ;;
                *)
                    mkdir -p "$top/out/demo/input"
                    cp "$abs" "$top/out/demo/input/"
                    set -- "$@" "--shown-name=$a"
                    a=out/demo/input/$(basename "$abs")
                    ;;
                esac
            fi
            ;;
        esac
    fi
    set -- "$@" "$a"
done
exec "$top/tools/env.sh" sh tools/demo.sh "$@"
