#!/bin/sh
# Runs a test that binds one of the program's fixed ports on a loopback of its own: the tests
# beside it listen on ports the system picks, and the system may pick that one. In a network
# namespace of its own (root, or a user namespace where the system allows one) the port is free
# whatever else runs; where no namespace can be had, the test takes the port on the machine's
# loopback, holding a machine-wide file lock so runs of other build trees do not meet it there.
set -u
lock=/tmp/orbivel-sign-in-port-43109.lock
if command -v ip >/dev/null 2>&1; then
  for user in "" --map-root-user; do
    # shellcheck disable=SC2086
    if unshare --net $user true 2>/dev/null; then
      # shellcheck disable=SC2086
      exec unshare --net $user sh -c 'ip link set lo up && exec "$@"' own-loopback "$@"
    fi
  done
fi
exec flock "$lock" "$@"
