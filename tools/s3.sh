#!/usr/bin/env bash
# An S3-compatible object store for the tests and benchmarks: radosgw, standalone
# (its posix back end: objects as files, users in SQLite; no Ceph cluster), on a free
# loopback port of a network namespace of its own, so that nothing listens on the
# machine's own network.
#
#   tools/s3.sh start [--dir DIR] [--netns PID] [--while PID]
#   tools/s3.sh env   [--dir DIR]           the name of the environment file
#   tools/s3.sh run   [--dir DIR] CMD ...   CMD in the server's namespace, with that environment
#   tools/s3.sh stop  [--dir DIR]
#
# DIR (default out/s3) holds the server's files: objects, user database, log, PIDs,
# and s3.env (mode 600), the environment a client needs: AWS_ENDPOINT_URL, the keys of
# a user made for the run (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY), VESK_S3_BUCKET
# (a bucket made for the run) and VESK_S3_NETNS (a process in the server's network
# namespace: `nsenter -t "$VESK_S3_NETNS" -n ...` reaches it). The keys never appear
# on a command line or in a log. `start` replaces the files of an earlier server in
# DIR (never a running one). --netns runs the server in the network namespace of
# process PID instead of a new one; --while stops it when process PID ends.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${VESK_ENV:-}" = 1 ] || exec tools/env.sh bash tools/s3.sh "$@"
# The sanitizer runtime of the test suite stays out of the server and its tools.
unset LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS PYTHONMALLOC

die() { echo "s3.sh: $*" >&2; exit 1; }

cmd=${1:-}
[ $# -gt 0 ] && shift
dir=out/s3 netns='' owner=''
while [ $# -gt 0 ]; do
    case $1 in
    --dir) dir=${2:?}; shift 2 ;;
    --netns) netns=${2:?}; shift 2 ;;
    --while) owner=${2:?}; shift 2 ;;
    --) shift; break ;;
    *) break ;;
    esac
done
[ "$cmd" != start ] || mkdir -p "$dir"
if [ ! -d "$dir" ]; then
    [ "$cmd" != stop ] || exit 0
    die "no server in $dir (tools/s3.sh start --dir $dir)"
fi
dir=$(cd "$dir" && pwd)
conf=$dir/ceph.conf envfile=$dir/s3.env pids=$dir/pids

# Whether process $1 runs and its command line holds $2 (a PID is reused only once
# the process is gone).
alive() { [ -r "/proc/$1/cmdline" ] && tr '\0' ' ' <"/proc/$1/cmdline" | grep -q -- "$2"; }

stop() {
    [ -f "$pids" ] || return 0
    local rgw holder own watcher
    read -r rgw holder own watcher <"$pids"
    # The watcher of --while ends here, unless it is the one stopping the server.
    if [ -n "$watcher" ] && [ "$watcher" != $$ ] && alive "$watcher" "s3.sh"; then
        kill -TERM "$watcher"
    fi
    if alive "$rgw" radosgw; then
        kill -TERM "$rgw"
        for _ in $(seq 100); do alive "$rgw" radosgw || break; sleep 0.1; done
        ! alive "$rgw" radosgw || kill -KILL "$rgw"
    fi
    if [ "$own" = own ] && alive "$holder" "sleep infinity"; then kill -KILL "$holder"; fi
    rm -f "$pids"
}

start() {
    if ! command -v radosgw >/dev/null || ! command -v radosgw-admin >/dev/null; then
        die "radosgw is not installed (Debian package radosgw)"
    fi
    if [ -f "$pids" ]; then
        local rgw
        read -r rgw _ <"$pids"
        ! alive "$rgw" radosgw || die "a server runs from $dir already (tools/s3.sh stop --dir $dir)"
    fi
    rm -rf "$dir/data" "$dir/db" "$dir/run" "$envfile" "$pids" "$dir"/*.log
    mkdir -p "$dir/data" "$dir/db" "$dir/run"
    chmod 700 "$dir"

    local own=
    if [ -z "$netns" ]; then
        setsid unshare --net sleep infinity </dev/null >/dev/null 2>&1 &
        netns=$! own=own
        for _ in $(seq 100); do
            [ "$(readlink "/proc/$netns/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
            sleep 0.05
        done
        nsenter -t "$netns" -n ip link set lo up
    fi
    [ -e "/proc/$netns/ns/net" ] || die "no process $netns to take the network namespace of"
    local port
    port=$(nsenter -t "$netns" -n python3 -c \
        'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

    cat >"$conf" <<EOF
[client.rgw]
rgw_backend_store = dbstore
rgw_config_store = dbstore
rgw_filter = posix
rgw_posix_base_path = $dir/data
rgw_posix_database_root = $dir/db
dbstore_db_dir = $dir/db
rgw_frontends = beast endpoint=127.0.0.1:$port
run_dir = $dir/run
admin_socket = $dir/run/rgw.asok
log_file = $dir/rgw.log
log_to_stderr = false
err_to_stderr = true
EOF
    # A user made for this run: radosgw-admin's answer (its keys) goes straight into
    # the environment file.
    (
        umask 077
        radosgw-admin -c "$conf" -n client.rgw user create --uid vesk --display-name vesk \
            2>"$dir/admin.log" |
            python3 -c '
import json, shlex, sys
keys = json.load(sys.stdin)["keys"][0]
env = {
    "AWS_ENDPOINT_URL": sys.argv[1],
    "AWS_ACCESS_KEY_ID": keys["access_key"],
    "AWS_SECRET_ACCESS_KEY": keys["secret_key"],
    "AWS_DEFAULT_REGION": "us-east-1",
    "AWS_EC2_METADATA_DISABLED": "true",
    "VESK_S3_BUCKET": "vesk",
    "VESK_S3_NETNS": sys.argv[2],
}
with open(sys.argv[3], "x") as f:
    f.writelines(f"{k}={shlex.quote(v)}\n" for k, v in env.items())
' "http://127.0.0.1:$port" "$netns" "$envfile"
    ) || { stop; die "radosgw-admin made no user: $(tail -n 1 "$dir/admin.log")"; }

    setsid nsenter -t "$netns" -n radosgw -c "$conf" -n client.rgw -f \
        </dev/null >"$dir/radosgw.log" 2>&1 &
    local rgw=$! watcher=''
    if [ -n "$owner" ]; then
        # shellcheck disable=SC2016  # the watcher expands its own arguments
        setsid sh -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; exec bash tools/s3.sh stop --dir "$2"' \
            s3.sh-watcher "$owner" "$dir" </dev/null >/dev/null 2>&1 &
        watcher=$!
    fi
    echo "$rgw $netns ${own:--} $watcher" >"$pids"
    # Up when it answers; then the bucket, made with the user's keys.
    in_ns python3 -c '
import os, sys, time, urllib.request
import boto3
url, deadline = os.environ["AWS_ENDPOINT_URL"], time.monotonic() + 60
while True:
    try:
        urllib.request.urlopen(url, timeout=2).read()
        break
    except OSError as e:
        if time.monotonic() > deadline:
            sys.exit(f"radosgw does not answer at {url}: {e}")
        time.sleep(0.1)
boto3.client("s3").create_bucket(Bucket=os.environ["VESK_S3_BUCKET"])
' || { stop; die "radosgw did not start: $(tail -n 3 "$dir/radosgw.log" "$dir/rgw.log" | tr '\n' ' ')"; }
    echo "s3.sh: radosgw answers at http://127.0.0.1:$port in the network namespace of process $netns; its environment is in $envfile"
}

# Runs a command in the server's network namespace with its environment (exported
# from the file, never on a command line).
in_ns() {
    [ -f "$envfile" ] || die "no server in $dir (tools/s3.sh start --dir $dir)"
    set -a
    # shellcheck disable=SC1090
    . "$envfile"
    set +a
    nsenter -t "$VESK_S3_NETNS" -n -- "$@"
}

case $cmd in
start) start ;;
stop) stop ;;
env) [ -f "$envfile" ] || die "no server in $dir"; echo "$envfile" ;;
run) [ $# -gt 0 ] || die "usage: tools/s3.sh run [--dir DIR] CMD [ARG...]"; in_ns "$@" ;;
*) die "usage: tools/s3.sh start|stop|env|run [--dir DIR] [--netns PID] [--while PID] [CMD...]" ;;
esac
