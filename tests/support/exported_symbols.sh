#!/usr/bin/env bash
# Passes when the shared library exports exactly the named functions.
# Usage: exported_symbols.sh LIBRARY NAME...
set -euo pipefail
library=$1
shift
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
expected=$(printf '%s\n' "$@" | sort)
if [ "$actual" != "$expected" ]; then
  echo "exports of $library differ from the entry points:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$library exports exactly its $# entry points"
