#!/usr/bin/env bash
# Runs a command against a real GNOME Keyring: a private D-Bus session bus
# (dbus-run-session) in a fresh temporary home, with gnome-keyring-daemon's
# Secret Service on it and its login keyring created and unlocked without a
# prompt. The command sees TOLVA_REQUIRE_SECRET_SERVICE=1, so that a test
# fails instead of skipping when no Secret Service answers.
#
#   scripts/with-keyring.sh COMMAND [ARG...]
#
# Exits with the command's status, or 1 when the keyring cannot be started.
set -euo pipefail

if [ "${1:-}" = "--inside-session" ]; then
  shift
  # Starts the daemon on this session's bus; with no login keyring yet it
  # makes one with this password, and it becomes the default collection.
  if ! printf '%s' "tolva-test-keyring" |
      gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
    echo "with-keyring: gnome-keyring-daemon did not start" >&2
    exit 1
  fi
  if ! gdbus wait --session --timeout 10 org.freedesktop.secrets; then
    echo "with-keyring: no Secret Service on the session bus" >&2
    exit 1
  fi
  status=0
  TOLVA_REQUIRE_SECRET_SERVICE=1 "$@" || status=$?
  exit "$status"
fi

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi
for tool in dbus-run-session gnome-keyring-daemon gdbus; do
  if ! command -v "$tool" >/dev/null; then
    echo "with-keyring: $tool is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
done

home=$(mktemp -d "${TMPDIR:-/tmp}/tolva-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -m 0700 "$home/data" "$home/config" "$home/cache" "$home/state" "$home/runtime"
export HOME="$home"
export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
export XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state"
export XDG_RUNTIME_DIR="$home/runtime"
# Nothing of the caller's desktop session may leak in.
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY

status=0
dbus-run-session -- bash "$0" --inside-session "$@" || status=$?
exit "$status"
