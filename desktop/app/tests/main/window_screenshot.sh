#!/bin/sh
# Starts the real orbivel-desktop in a private home, waits until its window shows more than an
# empty screen, and keeps the screenshot in the test output.
# Usage: window_screenshot.sh <orbivel-desktop> <output png> <orbivel>
# (run under tests/with-display)
set -eu

program=$1
shot=$2
agent=$3
home=$(mktemp -d)
trap 'kill "$desktop" 2>/dev/null || true; wait "$desktop" 2>/dev/null || true; rm -rf "$home"' EXIT
mkdir -p "$(dirname "$shot")"

HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config ORBIVEL_ORBIVEL_BIN=$agent \
  "$program" >"$home/desktop.log" 2>&1 &
desktop=$!

# An empty X screen is one colour; the page's text and frame give many (anti-aliased glyphs).
colours=0
for _ in $(seq 1 90); do
  sleep 1
  if ! kill -0 "$desktop" 2>/dev/null; then
    echo "orbivel-desktop ended early:" >&2
    cat "$home/desktop.log" >&2
    exit 1
  fi
  import -window root "$shot" 2>/dev/null || continue
  colours=$(convert-im6.q16 "$shot" -format %k info:)
  [ "$colours" -lt 16 ] || break
done
echo "screenshot $shot: $colours colours"
[ "$colours" -ge 16 ] || { echo "the window stayed blank" >&2; cat "$home/desktop.log" >&2; exit 1; }
