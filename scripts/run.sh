#!/usr/bin/env bash
# The demo: starts the fake remote API server (HTTPS on loopback, account
# demo/demo) and runs Tolva against it in a home of its own. Ctrl-C (or
# closing the window) stops everything.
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

export TOLVA_BUNDLE_DIR=${TOLVA_BUNDLE_DIR:-$PWD/resources}
export XDG_CONFIG_HOME=$DEMO_HOME/config
export XDG_DATA_HOME=$DEMO_HOME/data
export XDG_CACHE_HOME=$DEMO_HOME/cache
export XDG_STATE_HOME=$DEMO_HOME/state
# No session bus: the keychain falls back to its encrypted file in the demo
# home instead of the desktop's keyring.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
mkdir -p "$XDG_CONFIG_HOME/tolva" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"

remote_out=$(mktemp)
"$BUILD_DIR/fake-remote-server" >"$remote_out" &
remote_pid=$!
cleanup() {
    kill "$remote_pid" 2>/dev/null || true
    wait "$remote_pid" 2>/dev/null || true
    rm -f "$remote_out"
}
trap cleanup EXIT

for _ in $(seq 1 100); do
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

# The remote server, both probe hosts and its CA, for this run.
cat >"$XDG_CONFIG_HOME/tolva/config.json" <<EOF
{
  "server_host": "$server_host",
  "probe_host": "$server_host",
  "probe_host_2": "$server_host",
  "ca_file": "$ca_file"
}
EOF

echo "Remote API server (fake): https://$server_host"
echo "Demo home: $DEMO_HOME"

if [[ ${TOLVA_HEADLESS:-} != 1 && ( -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ) ]]; then
    echo "Opening the Tolva window (log in as demo / demo when asked; Ctrl-C or closing the window stops it)"
    "$BUILD_DIR/tolva" --port "$PORT"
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
"$BUILD_DIR/tolva-server" "${args[@]}"
