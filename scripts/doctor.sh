#!/usr/bin/env bash
# Which SDL3 library vantrel would load, and why.
#
#   scripts/doctor.sh [program]
#
# program is the vantrel executable to ask for (default: vantrel on PATH, else
# build/cmd/vantrel/vantrel of this checkout). Prints every library candidate
# in the order the program tries them (VANTREL_SDL3, the installation's
# lib/vantrel/libSDL3.so.0, then libSDL3.so.0 on the loader's path), whether it
# is found, the one the program would load, and whether that is the project's
# stand-in library (a test double, not SDL3). Exit status 0 when one is found,
# 1 when none is.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${1:-}"
if [ -z "$program" ]; then
  program="$(command -v vantrel 2>/dev/null || true)"
  [ -z "$program" ] && program="$here/build/cmd/vantrel/vantrel"
fi
if [ -e "$program" ]; then
  program="$(readlink -f "$program")"
else
  echo "program: $program (not found; its installation candidate is shown as if it were there)"
fi

marker="vantrel-sdl3-standin"
is_standin() { grep -aq "$marker" "$1" 2>/dev/null; }

# Why a file may not be opened; empty when it may.
refusal() {
  local path="$1" installed="$2"
  [ -f "$path" ] || { echo "not a regular file"; return; }
  if [ "$installed" = 1 ]; then
    local what p owner mode
    for what in library folder; do
      if [ "$what" = library ]; then p="$path"; else p="$(dirname "$path")"; fi
      owner="$(stat -L -c %u "$p")"
      mode="$(stat -L -c %a "$p")"
      if [ "$owner" != 0 ] && [ "$owner" != "$(id -u)" ]; then
        echo "the $what is owned by user $owner, neither root nor you"; return
      fi
      if (( (8#$mode & 8#022) != 0 )); then
        echo "the $what is writable by group or others"; return
      fi
    done
  fi
}

# Where the dynamic loader finds a bare library name: LD_LIBRARY_PATH, then
# its cache.
lookup() {
  local name="$1" d
  IFS=: read -ra dirs <<< "${LD_LIBRARY_PATH:-}"
  for d in "${dirs[@]}"; do
    [ -n "$d" ] && [ -f "$d/$name" ] && { readlink -f "$d/$name"; return; }
  done
  ldconfig -p 2>/dev/null | awk -v n="$name" '$1 == n { print $NF; exit }'
}

candidates=()
installed=()
if [ -n "${VANTREL_SDL3:-}" ]; then
  candidates+=("$VANTREL_SDL3"); installed+=(0)
fi
dir="$(dirname "$program")"
if [ "$(basename "$dir")" = vantrel ] && [ "$(basename "$(dirname "$dir")")" = lib ]; then
  lib="$dir"
else
  lib="$(realpath -m "$dir/../lib/vantrel")"
fi
candidates+=("$lib/libSDL3.so.0"); installed+=(1)
candidates+=("libSDL3.so.0"); installed+=(0)

chosen=""
for i in "${!candidates[@]}"; do
  c="${candidates[$i]}"
  file="$c"
  if [[ "$c" != */* ]]; then
    file="$(lookup "$c")"
    if [ -z "$file" ]; then
      echo "candidate $((i + 1)): $c: not found on the loader's path"
      continue
    fi
  elif [ ! -e "$c" ]; then
    echo "candidate $((i + 1)): $c: not found"
    continue
  fi
  why="$(refusal "$file" "${installed[$i]}")"
  if [ -n "$why" ]; then
    echo "candidate $((i + 1)): $c: refused: $why"
    continue
  fi
  kind="SDL3"
  is_standin "$file" && kind="the vantrel stand-in (a test double, not SDL3)"
  echo "candidate $((i + 1)): $c: found ($file, $kind)"
  [ -z "$chosen" ] && chosen="$file"
done

if [ -z "$chosen" ]; then
  echo "loads: none. Install SDL3 3.4 or later (libSDL3.so.0), put it at $lib/libSDL3.so.0, or name a file with VANTREL_SDL3."
  exit 1
fi
if is_standin "$chosen"; then
  echo "loads: $chosen, the stand-in: windows over SDL2 or in memory, GPU in software"
else
  echo "loads: $chosen, SDL3"
fi
exit 0
