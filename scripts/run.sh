#!/usr/bin/env bash
# The demo: starts the stand-ins of the outside services on loopback and runs
# Tolva against them in a home of its own:
#   - the fake remote API server (HTTPS, account demo/demo), which is also the
#     feedback service: it shows each note on the terminal as it receives it;
#   - the S3 peer, the bucket of the diagnostic uploads (installed into
#     BUILD_DIR/test-tools/s3-peer when missing): it keeps each object as a
#     file under DEMO_HOME/s3/velmo-error-logs.
# Ctrl-C, closing the window or a stop signal ends everything it started.
#
# With a display ($DISPLAY or $WAYLAND_DISPLAY) the desktop program opens its
# window: a session stored in the demo home is used, else the login screen
# asks (demo / demo). Without a display, tolva-server runs instead: it logs
# the demo user in and serves the sample web application for a browser.
#
#   scripts/run.sh [BUILD_DIR] [PORT]
#
# Environment:
#   TOLVA_USER, TOLVA_PASSWORD  who tolva-server logs in at start (default
#                               demo / demo); TOLVA_USER="" starts with the
#                               stored session. The window ignores them.
#   TOLVA_HEADLESS=1            tolva-server even when a display is there
#   TOLVA_DEMO_HOME             the demo's XDG home (default BUILD_DIR/demo-home);
#                               the developer's own data and keyring are not touched
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
PORT=${2:-36869}
DEMO_HOME=${TOLVA_DEMO_HOME:-$PWD/$BUILD_DIR/demo-home}
LOGIN_USER=${TOLVA_USER-demo}
LOGIN_PASSWORD=${TOLVA_PASSWORD-demo}
# The demo's key pair of the S3 peer (the peer accepts no other).
S3_ACCESS_KEY_ID=AKIATOLVADEMO0000001
S3_SECRET_ACCESS_KEY=tolva/demo+secret/0123456789abcdefghijkl
S3_DATA_DIR=$DEMO_HOME/s3

export TOLVA_BUNDLE_DIR=${TOLVA_BUNDLE_DIR:-$PWD/resources}
export XDG_CONFIG_HOME=$DEMO_HOME/config
export XDG_DATA_HOME=$DEMO_HOME/data
export XDG_CACHE_HOME=$DEMO_HOME/cache
export XDG_STATE_HOME=$DEMO_HOME/state
# No session bus: the keychain falls back to its encrypted file in the demo
# home instead of the desktop's keyring.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
mkdir -p "$XDG_CONFIG_HOME/tolva" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"

s3_peer=1
if ! bash scripts/install-s3-peer.sh "$BUILD_DIR"; then
    echo "run.sh: the S3 peer could not be installed: the diagnostic uploads (Send DB, Send Logs) will fail" >&2
    s3_peer=0
fi

remote_out=$(mktemp)
remote_pid=
s3_pid=
main_pid=
cleanup() {
    trap - INT TERM HUP
    local pid
    for pid in $main_pid $remote_pid $s3_pid; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in $main_pid $remote_pid $s3_pid; do
        wait "$pid" 2>/dev/null || true
    done
    rm -f "$remote_out"
}
trap cleanup EXIT
# A stop signal while the stand-ins start ends the script, and cleanup ends
# what it has started.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

"$BUILD_DIR/fake-remote-server" >"$remote_out" &
remote_pid=$!

for _ in $(seq 1 300); do
    grep -q '^ca_file=' "$remote_out" && break
    if ! kill -0 "$remote_pid" 2>/dev/null; then
        echo "run.sh: the fake remote server did not start" >&2
        exit 1
    fi
    sleep 0.1
done
server_host=$(sed -n 's/^server_host=//p' "$remote_out")
ca_file=$(sed -n 's/^ca_file=//p' "$remote_out")
if [[ -z $server_host || -z $ca_file ]]; then
    echo "run.sh: the fake remote server did not say where it listens" >&2
    exit 1
fi
if [[ $server_host$ca_file == *[\"\\]* ]]; then
    echo "run.sh: unexpected characters in the fake remote server's settings" >&2
    exit 1
fi

# The S3 peer serves HTTPS with the fake remote server's certificate
# ("localhost", signed by the same CA). It reads its secret from its input
# and ends when that closes: it goes with this script, however that ends.
s3_endpoint=
if [[ $s3_peer == 1 ]]; then
    cert_dir=$(dirname "$ca_file")
    modules_dir=$(cd "$BUILD_DIR" && pwd)/test-tools/s3-peer/node_modules
    coproc S3_PEER {
        exec node tests/support/s3-peer/s3-peer.js "$modules_dir" "$S3_DATA_DIR" \
            "$S3_ACCESS_KEY_ID" "$cert_dir/server.key" "$cert_dir/server.pem"
    }
    s3_pid=$S3_PEER_PID
    printf '%s\n' "$S3_SECRET_ACCESS_KEY" >&"${S3_PEER[1]}"
    s3_line=
    read -r -t 60 s3_line <&"${S3_PEER[0]}" || true
    if [[ $s3_line =~ ^port=([0-9]+)$ ]]; then
        s3_endpoint=https://localhost:${BASH_REMATCH[1]}
    else
        echo "run.sh: the S3 peer did not start: the diagnostic uploads (Send DB, Send Logs) will fail" >&2
    fi
fi

# The remote server, both probe hosts, the feedback service, the upload
# bucket and the CA that trusts them all, for this run.
cat >"$XDG_CONFIG_HOME/tolva/config.json" <<EOF
{
  "server_host": "$server_host",
  "probe_host": "$server_host",
  "probe_host_2": "$server_host",
  "ca_file": "$ca_file",
  "feedback_url": "https://$server_host/appygrams",
  "feedback_api_key": "0123456789abcdef0123456789abcdef01234567",
  "cloud_endpoint": "$s3_endpoint",
  "cloud_access_key_id": "$S3_ACCESS_KEY_ID",
  "cloud_secret_access_key": "$S3_SECRET_ACCESS_KEY"
}
EOF

echo "Remote API server (fake): https://$server_host (it shows the feedback notes here)"
echo "  To take the demo offline, stop it: kill $remote_pid"
if [[ -n $s3_endpoint ]]; then
    echo "Upload bucket (S3 peer): $s3_endpoint (objects under $S3_DATA_DIR/velmo-error-logs)"
fi
echo "Demo home: $DEMO_HOME"

# Runs the program in the background, so that a stop signal reaches this
# script at once: it is handed on, and the script waits for the program.
run_program() {
    "$@" &
    main_pid=$!
    trap 'kill -INT "$main_pid" 2>/dev/null || true' INT
    trap 'kill -TERM "$main_pid" 2>/dev/null || true' TERM HUP
    local status
    while :; do
        status=0
        wait "$main_pid" || status=$?
        kill -0 "$main_pid" 2>/dev/null || break
    done
    main_pid=
    return "$status"
}

if [[ ${TOLVA_HEADLESS:-} != 1 && ( -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ) ]]; then
    echo "Opening the Tolva window (log in as demo / demo when asked; Ctrl-C or closing the window stops it)"
    run_program "$BUILD_DIR/tolva" --port "$PORT"
    exit
fi

if [[ ${TOLVA_HEADLESS:-} != 1 ]]; then
    echo "No display (\$DISPLAY and \$WAYLAND_DISPLAY are unset): running the headless tolva-server instead of the window"
fi
echo "Open http://localhost:${PORT} (Ctrl-C stops the servers)"
args=(--port "$PORT")
if [[ -n $LOGIN_USER ]]; then
    args+=(--login "$LOGIN_USER")
    export TOLVA_PASSWORD=$LOGIN_PASSWORD
fi
run_program "$BUILD_DIR/tolva-server" "${args[@]}"
