#!/bin/sh
# Runs a command on a private session bus with a gnome-keyring of its own, unlocked, in a
# temporary home, so tests reach a real Secret Service without touching the user's keyring.
# Exits 77 (skipped) when the bus or the keyring is not installed.
set -u
command -v dbus-run-session >/dev/null 2>&1 || exit 77
command -v gnome-keyring-daemon >/dev/null 2>&1 || exit 77
home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 700 "$home/run"
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
XDG_RUNTIME_DIR="$home/run" ORBIVEL_TEST_SECRET_SERVICE=1 \
  dbus-run-session -- sh -c '
    printf "orbivel-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 77
    exec "$@"
  ' keyring "$@"
