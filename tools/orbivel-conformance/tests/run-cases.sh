#!/bin/sh
# run-cases.sh <driver> <subcommand> <case folder>: feeds <folder>/cases to the subcommand and
# compares its output with <folder>/expected line by line.
set -eu
driver="$1"
subcommand="$2"
folder="$3"
actual="$("$driver" "$subcommand" < "$folder/cases")"
expected="$(cat "$folder/expected")"
if [ "$actual" != "$expected" ]; then
  printf '%s\n' "$actual" > "${TMPDIR:-/tmp}/conformance-$subcommand.actual.$$"
  echo "conformance $subcommand: output differs from $folder/expected:" >&2
  diff "$folder/expected" "${TMPDIR:-/tmp}/conformance-$subcommand.actual.$$" >&2 || true
  rm -f "${TMPDIR:-/tmp}/conformance-$subcommand.actual.$$"
  exit 1
fi
