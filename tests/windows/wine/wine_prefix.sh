#!/usr/bin/env bash
# Starts or ends the Wine prefix that the Windows tests run in (WINEPREFIX).
# Usage: wine_prefix.sh start|stop WINE64_LOADER LOG_FILE
#
# Wine's own output goes to the log file: a Wine server started with a pipe
# as its output would inherit it and hold it open, and whoever reads the
# pipe (CTest) would wait for it. So the server is started here, before the
# tests, and kept up until "stop", so that no test starts one.
set -euo pipefail

action=$1
loader=$2
log=$3
wineserver=$(dirname "$loader")/wineserver

case $action in
start)
  mkdir -p "$WINEPREFIX"
  "$wineserver" -p >"$log" 2>&1
  # Makes the prefix on the first run (a few seconds), checks it later.
  "$loader" wineboot --init >>"$log" 2>&1
  ;;
stop)
  # Ends the server and every Wine process of the prefix, so that nothing
  # is left running after the tests.
  "$wineserver" -k >>"$log" 2>&1 || true
  "$wineserver" -w >>"$log" 2>&1
  ;;
*)
  echo "usage: wine_prefix.sh start|stop WINE64_LOADER LOG_FILE" >&2
  exit 2
  ;;
esac
