#!/usr/bin/env bash
# Runs a command under a Python 3.14 that has NumPy 2 and pybind11 3.
#
#   tools/env.sh CMD [ARG...]
#
# CMD runs from the checkout's top with $PY naming the interpreter and
# VESK_ENV=1 set, so that a script can tell it is already inside. The
# interpreter is, in this order: $VESK_PYTHON; python3.14 on PATH; or the one
# inside a Debian sid root kept at $VESK_ROOT (default /var/cache/vesk-sid),
# made with debootstrap on first use and rebuilt whenever
# tools/sid-packages.txt changes. Inside the root the checkout is mounted
# at /src and CMD runs there, in a private mount namespace, with
# VESK_HOST_TOP naming the checkout's folder outside the root.
#
# With VESK_SUITE set, CMD always runs inside a root of that Debian suite
# (default place /var/cache/vesk-SUITE), made from the package list
# VESK_PACKAGES (default: the sid list); the wheel build uses this for its
# bookworm root.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
suite=${VESK_SUITE:-sid}
root=${VESK_ROOT:-/var/cache/vesk-$suite}
pkgfile=${VESK_PACKAGES:-$top/tools/sid-packages.txt}

die() { echo "env.sh: $*" >&2; exit 1; }

# True when $1 is a Python 3.14 with numpy 2.x and pybind11 3.x.
usable() {
    "$1" - <<'PY' >/dev/null 2>&1
import sys, numpy, pybind11
assert sys.version_info[:2] == (3, 14)
assert numpy.__version__.split(".")[0] == "2"
assert pybind11.__version__.split(".")[0] == "3"
PY
}

# The host's Debian mirror, as its apt sources name it (override: VESK_MIRROR).
mirror() {
    if [ -n "${VESK_MIRROR:-}" ]; then echo "$VESK_MIRROR"; return; fi
    grep -rhoE '(URIs:|deb)[[:space:]]+(\[[^]]*\][[:space:]]+)?https?://[^[:space:]]+/debian/?([[:space:]]|$)' \
        /etc/apt/sources.list /etc/apt/sources.list.d 2>/dev/null |
        grep -oE 'https?://[^[:space:]]+' | head -n 1
}

pkgs() { grep -vE '^[[:space:]]*(#|$)' "$pkgfile" | tr '\n' ' '; }

stamp() { sha256sum "$pkgfile" | cut -d' ' -f1; }

# Runs the host's apt-get with the arguments given. A lock that another apt
# holds is waited for, up to ten minutes: DPkg::Lock::Timeout covers dpkg's
# lock only, so apt-get is run again while it finds the package lists' or
# the archives' lock held. A failure ends env.sh with apt's own error line.
host_apt() {
    local alog deadline=$((SECONDS + 600)) waiting=
    alog=$(mktemp)
    until apt-get -o DPkg::Lock::Timeout=600 "$@" >"$alog" 2>&1; do
        if grep -q '^E: Could not get lock' "$alog" && [ "$SECONDS" -lt "$deadline" ]; then
            [ -n "$waiting" ] || echo "env.sh: waiting for another apt: $(grep -m 1 '^E:' "$alog")" >&2
            waiting=1
            sleep 2
            continue
        fi
        die "apt-get $1 failed: $(grep -m 1 '^E:' "$alog" || tail -n 1 "$alog")"
    done
    rm -f "$alog"
}

# Runs a shell command line inside the root, with /proc, /dev and the
# checkout mounted for this process tree only.
in_root() {
    local r=$1; shift
    # shellcheck disable=SC2016  # the script expands its own arguments
    unshare -m -- /bin/sh -c '
        set -e
        r=$1; src=$2; shift 2
        mount --make-rprivate /
        mkdir -p "$r/src"
        mount --bind "$src" "$r/src"
        mount -t proc proc "$r/proc"
        mount --rbind /dev "$r/dev"
        [ -e /etc/resolv.conf ] && cp -L /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
        exec chroot "$r" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
            PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
            CI="${CI:-}" VESK_ENV=1 VESK_HOST_TOP="$src" PY=/usr/bin/python3.14 \
            /bin/sh -c "cd /src && exec \"\$@\"" sh "$@"
    ' sh "$r" "$top" "$@"
}

# Waits for the background process $1 and returns its status; meanwhile,
# every few seconds (VESK_PROGRESS_SECONDS, default 10) in which the newest
# line of the log $2 has changed, shows it on standard error after the
# step's name $3 and the time taken so far, so that a first build that takes
# minutes is seen to move.
follow() {
    local pid=$1 log=$2 step=$3 every=${VESK_PROGRESS_SECONDS:-10} t0=$SECONDS next line shown=
    next=$((SECONDS + every))
    while kill -0 "$pid" 2>/dev/null; do
        sleep 1
        [ "$SECONDS" -ge "$next" ] || continue
        next=$((SECONDS + every))
        line=$(tail -n 1 "$log" 2>/dev/null | tr -d '\r' | cut -c 1-80) || true
        [ -n "$line" ] && [ "$line" != "$shown" ] || continue
        printf 'env.sh: %s, %d s: %s\n' "$step" $((SECONDS - t0)) "$line" >&2
        shown=$line
    done
    wait "$pid"
}

# Builds the root in $root.new and moves it into place once complete.
make_root() {
    [ "$(id -u)" = 0 ] || die "no usable Python 3.14 here, and making the $suite root needs root"
    command -v debootstrap >/dev/null || {
        echo "env.sh: installing debootstrap" >&2
        host_apt update -qq
        host_apt install -y -qq debootstrap
    }
    local m new=$root.new log
    m=$(mirror) || true
    [ -n "$m" ] || die "no Debian mirror found in the apt sources (set VESK_MIRROR)"
    log=$(mktemp)
    rm -rf --one-file-system "$new"
    mkdir -p "$(dirname "$root")"
    echo "env.sh: making the $suite root at $root (a few minutes, once)" >&2
    debootstrap --variant=minbase "$suite" "$new" "$m" >"$log" 2>&1 &
    follow $! "$log" "[1/2] the base system" ||
        die "debootstrap failed (log: $log): $(grep -E '^(E|W):' "$log" | tail -n 1)"
    # The script expands its own arguments; the package list is split into words.
    # shellcheck disable=SC2016,SC2046
    in_root "$new" sh -c '
        for a in $(printf "%s\n" "$@" | sed -n "s/^[^:]*:\([a-z0-9]*\)$/\1/p" | sort -u); do
            dpkg --add-architecture "$a"
        done
        apt-get -o Acquire::Check-Valid-Until=false update -q >/tmp/apt.log 2>&1 ||
            { echo "apt-get update failed: $(grep -E "^(E|W):" /tmp/apt.log | tail -n 1)"; exit 1; }
        for p in "$@"; do
            apt-cache show "$p" >/dev/null 2>&1 || { echo "package missing: $p"; exit 1; }
        done
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o Dpkg::Use-Pty=0 --no-install-recommends "$@" >/tmp/apt.log 2>&1 ||
            { echo "apt-get install failed: $(grep -E "^E:" /tmp/apt.log | tail -n 1)"; exit 1; }
        apt-get clean
    ' sh $(pkgs) >"$log" 2>&1 &
    # apt's own log inside the new root shows what it is doing.
    follow $! "$new/tmp/apt.log" "[2/2] $(pkgs | wc -w) packages" || die "$(tail -n 1 "$log") (log: $log)"
    stamp >"$new/.vesk-stamp"
    rm -rf --one-file-system "$root"
    mv "$new" "$root"
    rm -f "$log"
}

[ $# -gt 0 ] || die "usage: tools/env.sh CMD [ARG...]"

if [ -n "${VESK_SUITE:-}" ]; then
    :
elif [ -n "${VESK_PYTHON:-}" ]; then
    usable "$VESK_PYTHON" || die "VESK_PYTHON=$VESK_PYTHON is not a Python 3.14 with numpy 2 and pybind11 3"
    cd "$top" && VESK_ENV=1 PY=$VESK_PYTHON exec "$@"
elif command -v python3.14 >/dev/null && usable python3.14; then
    cd "$top" && VESK_ENV=1 PY=$(command -v python3.14) exec "$@"
fi
fresh() { [ -f "$root/.vesk-stamp" ] && [ "$(cat "$root/.vesk-stamp")" = "$(stamp)" ]; }
if ! fresh; then
    # One maker at a time: a command started while another makes the root
    # waits for it, then finds the root made.
    [ "$(id -u)" = 0 ] || die "no usable Python 3.14 here, and making the $suite root needs root"
    mkdir -p "$(dirname "$root")"
    exec 9>"$root.lock"
    if ! flock -n 9; then
        echo "env.sh: waiting for another command making the $suite root" >&2
        flock 9
    fi
    fresh || make_root
    exec 9>&-
fi
in_root "$root" "$@"
