#!/usr/bin/env bash
# Compiles every .cpp of the named folders with mingw-w64 for 32-bit and
# 64-bit Windows, each once narrow (ANSI) and once with UNICODE, as Windows
# builds set it. Each source is compiled to an object, optimised as a
# release build is, with -Wall -Wextra -Werror: 64-bit Windows keeps long
# (and so CK_ULONG and DWORD) at 32 bits while size_t has 64, which only a
# full 64-bit compile shows.
# Usage: compile_check.sh SOURCE_DIR DEFINES_FILE P11KIT_INCLUDE_DIRS FOLDER...
set -uo pipefail

source_dir=$1
defines_file=$2
p11kit_dirs=$3
shift 3

declare -A compilers=([win32]=i686-w64-mingw32-g++-posix [win64]=x86_64-w64-mingw32-g++-posix)
for compiler in "${compilers[@]}"; do
  if ! command -v "$compiler" >/dev/null; then
    echo "$compiler not found (scripts/install-deps installs it)"
    exit 1
  fi
done

# The build's flags (-D, -I) per folder and per source file.
declare -A defines
while IFS=$'\t' read -r key flag; do
  [ -n "$key" ] && defines[$key]+="$flag"$'\x1f'
done < "$defines_file"

includes=(-I"$source_dir/token" -I"$source_dir/gostsign" -I"$source_dir/platform/win32")
jobs=$(nproc)
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# Of the system's headers only the libraries' own are seen (Boost,
# jsoncpp, p11-kit), so that a POSIX header cannot slip in.
mkdir "$results/include"
for lib in /usr/include/boost /usr/include/jsoncpp/json; do
  [ -d "$lib" ] && ln -s "$lib" "$results/include/"
done
IFS=';' read -r -a p11kit <<< "$p11kit_dirs"
after=()
for dir in "${p11kit[@]}" "$results/include"; do
  after+=(-idirafter "$dir")
done

# The passes: each target in each character set, narrow (ANSI) and UNICODE;
# each pass compiles every source.
passes=(win32-ansi win32-unicode win64-ansi win64-unicode)
declare -A charset_defines=([ansi]="" [unicode]="-DUNICODE -D_UNICODE")
mkdir "$results/objects"

# Compiles one source of a folder in one pass; a failure keeps its log.
compile() {
  local pass=$1 folder=$2 source=$3
  local compiler=${compilers[${pass%-*}]}
  local flags folder_defs source_defs d
  read -r -a flags <<< "${charset_defines[${pass#*-}]}"
  IFS=$'\x1f' read -r -d '' -a folder_defs <<< "${defines[$folder]:-}" || true
  IFS=$'\x1f' read -r -d '' -a source_defs <<< "${defines[$source]:-}" || true
  for d in "${folder_defs[@]}" "${source_defs[@]}"; do
    [ -n "${d//[$'\n']/}" ] && flags+=("${d%$'\n'}")
  done
  local name
  name="$pass$(echo "$source" | tr '/' '_')"
  local log="$results/$name.log"
  echo "[$pass] $source" >"$log"
  if ! "$compiler" -std=c++17 -O2 -Wall -Wextra -Werror "${flags[@]}" \
      -I"$source_dir/$folder" "${includes[@]}" "${after[@]}" \
      -c "$source" -o "$results/objects/$name.o" >>"$log" 2>&1; then
    mv "$log" "$log.failed"
  fi
}

checked=0
for pass in "${passes[@]}"; do
  for folder in "$@"; do
    for source in "$source_dir/$folder"/*.cpp; do
      [ -e "$source" ] || continue
      checked=$((checked + 1))
      # One background job per compile, at most $jobs at a time.
      while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n
      done
      compile "$pass" "$folder" "$source" &
    done
  done
done
wait

failed=0
for log in "$results"/*.failed; do
  [ -e "$log" ] || continue
  failed=$((failed + 1))
  cat "$log"
done
echo "Windows compile check (${passes[*]}): $checked compiles, $failed failed"
[ "$failed" -eq 0 ]
