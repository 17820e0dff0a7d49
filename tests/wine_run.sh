#!/bin/sh
# Runs a Windows program under wine for the tests:
#   wine_run.sh PREFIX PROGRAM.exe [ARGUMENTS...]
# in a wine prefix of the tests' own (PREFIX, in the build directory; never
# the user's ~/.wine). Before the program starts, the prefix is created if
# it is new and a wine server is kept up for it, so that the first program,
# the listing of the tests included, does not pay for them. A prefix that
# cannot be made ready fails the run with wine's own words, which also stay
# in PREFIX.log.
set -u
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
# No menu entries or file associations in the home directory.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"

# wine64 itself where it is installed alone: Debian's `wine` would look for
# wine32 and print a notice about it on every start.
if [ -x /usr/lib/wine/wine64 ]; then
  wine=/usr/lib/wine/wine64
  export WINELOADER="$wine"
else
  wine=wine
fi
if [ -x /usr/lib/wine/wineserver64 ]; then
  wineserver=/usr/lib/wine/wineserver64
else
  wineserver=wineserver
fi

log="$prefix.log"
mkdir -p "$(dirname "$prefix")" || exit 1
(
  # One program at a time readies the prefix; the others wait for it. What
  # is started here outlives the script, so it must not inherit the lock.
  flock 9 || exit 1
  if [ ! -f "$prefix/.ready" ]; then
    if ! "$wine" wineboot --init >"$log" 2>&1 9>&- ||
      ! "$wineserver" -w >>"$log" 2>&1 9>&-; then
      echo "wine_run.sh: could not create the wine prefix $prefix:" >&2
      cat "$log" >&2
      exit 1
    fi
    touch "$prefix/.ready"
  fi
  # Kept up for a minute after its last program (status 2: already up), so
  # that the programs of one test run share one server. A new server is
  # booted here: the services that wine starts with it live as long as it
  # does, and must hold no test program's output pipes open. The output of
  # both goes to a file for that reason.
  "$wineserver" -p60 >"$log.server" 2>&1 </dev/null 9>&-
  case $? in
    0) "$wine" wineboot >>"$log.server" 2>&1 </dev/null 9>&- ;;
    2) true ;;
    *) false ;;
  esac || {
    echo "wine_run.sh: could not start the wine server for $prefix:" >&2
    cat "$log.server" >&2
    exit 1
  }
) 9>"$prefix.lock" || exit 1
exec "$wine" "$@"
