#!/usr/bin/env bash
# Runs the command blocks (those fenced as ```sh) of README.md, then of
# docs/*.md in name order, in one shell that starts at the clone's root, as
# a reader would type them: fails on the first command that fails, and on a
# block that leaves the shell in another directory (the next block starts
# from the root too). A later file may use what an earlier one made (the
# README's install prefix).
# Paths under /tmp/logo- (the install prefix) are moved into a scratch
# directory. A block right after a line
# "<!-- not run by check_readme: REASON -->" is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One script of all the blocks; each is shown before it runs, and followed
# by the check of the working directory.
awk -v scratch="$scratch" '
  BEGIN { print "set -e -o pipefail"; print "root=$PWD" }
  /^<!-- not run by check_readme: / {
    reason = $0
    sub(/^<!-- not run by check_readme: /, "", reason)
    sub(/ *-->$/, "", reason)
    next
  }
  /^```sh$/ {
    if (FILENAME != file) { file = FILENAME; n = 0 }
    n++
    in_block = 1
    if (reason != "") {
      printf "echo %s\n", quote("== " file ", block " n ": skipped, " reason)
      skipping = 1
    } else {
      printf "echo %s\n", quote("== " file ", block " n ":")
    }
    next
  }
  /^```/ && in_block {
    if (!skipping) {
      printf "%s", shown
      printf "%s", body
      printf "[[ $PWD == \"$root\" ]] || { echo \"== %s, block %d leaves the shell in $PWD\"; exit 1; }\n", file, n
    }
    in_block = 0; skipping = 0; reason = ""; shown = ""; body = ""
    next
  }
  in_block && !skipping {
    line = $0
    gsub(/\/tmp\/logo-/, scratch "/logo-", line)
    shown = shown "echo " quote("   $ " line) "\n"
    body = body line "\n"
  }
  !in_block && NF { reason = "" }
  function quote(text) { gsub(/\x27/, "\x27\\\x27\x27", text); return "\x27" text "\x27" }
' README.md docs/*.md > "$scratch/readme.sh"

bash "$scratch/readme.sh" || { echo "== the block above failed"; exit 1; }
echo "== every block of README.md and docs/*.md ran"
