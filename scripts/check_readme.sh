#!/usr/bin/env bash
# Runs the command blocks of README.md (those fenced as ```sh) in order, each
# in a new shell that starts at the clone's root, as a reader would type
# them, and fails on the first command that fails. Paths under /tmp/logo-
# (the install prefix) are moved into a scratch directory. A block right
# after a line "<!-- not run by check_readme: REASON -->" is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Splits README.md into one file per block: NN.sh, or NN.skipped holding
# the reason.
awk -v dir="$scratch" '
  /^<!-- not run by check_readme: / {
    reason = $0
    sub(/^<!-- not run by check_readme: /, "", reason)
    sub(/ *-->$/, "", reason)
    next
  }
  /^```sh$/ {
    n++
    file = sprintf("%s/%02d.%s", dir, n, reason == "" ? "sh" : "skipped")
    if (reason != "") print reason > file
    in_block = 1
    next
  }
  /^```/ && in_block { in_block = 0; reason = ""; close(file); next }
  in_block && file ~ /\.sh$/ { print > file }
  !in_block && NF { reason = "" }
' README.md

for block in "$scratch"/*; do
  name=$(basename "$block")
  if [[ $block == *.skipped ]]; then
    echo "== block ${name%.*}: skipped, $(cat "$block")"
    continue
  fi
  sed -i "s|/tmp/logo-|$scratch/logo-|g" "$block"
  echo "== block ${name%.*}:"
  sed 's/^/   $ /' "$block"
  (cd "$root" && bash -e -o pipefail "$block") ||
    { echo "== block ${name%.*} failed"; exit 1; }
done
echo "== every block of README.md ran"
