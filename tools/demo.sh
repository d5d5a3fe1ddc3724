#!/bin/sh
# The lossy round trip on a real picture: all set-up, the build, then
# examples/lossy_roundtrip.py with the arguments given here.
#
# The build root sees only the checkout, so a PNG or JPEG named from outside
# it is first copied to out/demo/input/.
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
while [ "$n" -gt 0 ]; do
    a=$1
    shift
    n=$((n - 1))
    case $a in
    -*) ;;
    *.png | *.PNG | *.jpg | *.JPG | *.jpeg | *.JPEG)
        if [ -f "$a" ]; then
            abs=$(cd "$(dirname "$a")" && pwd)/$(basename "$a")
            case $abs in
            "$top"/*) a=${abs#"$top"/} ;;
            *)
                mkdir -p "$top/out/demo/input"
                cp "$abs" "$top/out/demo/input/"
                a=out/demo/input/$(basename "$abs")
                ;;
            esac
        fi
        ;;
    esac
    set -- "$@" "$a"
done
exec "$top/tools/env.sh" sh tools/demo.sh "$@"
