#!/bin/sh
# Renders each manual page given as man(1) and groff do, and fails on any
# warning: groff's man macros with tbl (the pages have tables), and man with
# its warnings on, as Debian's lintian runs it. Exits 77 (skipped) where
# groff is not installed, or given no page: a build without go-md2man makes
# none.
[ $# -gt 0 ] || {
  echo "go-md2man is not installed: this build made no manual pages"
  exit 77
}
command -v groff > /dev/null || { echo "groff is not installed"; exit 77; }
status=0
for page in "$@"; do
  warnings=$(groff -t -man -ww -z "$page" 2>&1) || status=1
  if command -v man > /dev/null; then
    warnings=$warnings$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
      man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 > /dev/null)
  fi
  # A page that lost its text renders without a warning.
  grep -q '^\.SH DESCRIPTION' "$page" ||
    warnings="$warnings${warnings:+
}no DESCRIPTION section"
  if [ -n "$warnings" ]; then
    printf '%s:\n%s\n' "$page" "$warnings"
    status=1
  fi
done
exit $status
