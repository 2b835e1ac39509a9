#!/usr/bin/env bash
# The layers include downwards only (docs/architecture.md): each folder's files include
# only the folders below it. The programs (flash/, usb_legacy/) speak through common/, and
# only their entry points (*_main.cpp, and the command-line parsers built with them) reach
# platform/; platform/ includes no program; the real machine's backend (platform/hardware_*)
# never reaches the virtual notebook (sim/).
set -euo pipefail
source_dir=$1
cd "$source_dir"
failures=0
# check FILE ALLOWED...: every project include of FILE starts with one of ALLOWED.
check() {
  local file=$1
  shift
  local included allowed ok
  while IFS= read -r included; do
    ok=0
    for allowed in "$@"; do
      [[ $included == "$allowed"/* ]] && ok=1
    done
    if [ $ok -eq 0 ]; then
      echo "FAIL: $file includes $included (allowed: $*)" >&2
      failures=$((failures + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
}
shopt -s nullglob
files=0
for file in common/*.{h,cpp}; do check "$file" common; files=$((files + 1)); done
for file in outputs/*.{h,cpp}; do check "$file" outputs; files=$((files + 1)); done
for file in tracing/*.{h,cpp}; do check "$file" common outputs tracing; files=$((files + 1)); done
for file in sim/*.{h,cpp}; do check "$file" common tracing sim; files=$((files + 1)); done
# kestravo-sim is a program too: serving a machine's own ports beside the notebook's
# (serve-root --pass-through), it makes their doubleword cycles with the real backend's
# port code, so that port instructions live in platform/hardware_port_device.cpp alone.
for file in sim/tool/*.{h,cpp}; do check "$file" common outputs tracing sim platform; files=$((files + 1)); done
for file in platform/*.{h,cpp}; do
  case $file in
    platform/hardware_*) check "$file" common outputs tracing platform ;;
    *) check "$file" common outputs tracing platform sim ;;
  esac
  files=$((files + 1))
done
for program in flash usb_legacy; do
  for file in "$program"/*.{h,cpp}; do
    case $file in
      *_main.cpp | *_command_line.h | *_command_line.cpp) check "$file" common "$program" platform ;;
      *) check "$file" common "$program" ;;
    esac
    files=$((files + 1))
  done
done
# The backend of the real machine acts on what a program declares; it names none.
for file in platform/hardware_*.{h,cpp}; do
  if grep -nE '\b(KestravoNeeds|PortmuteNeeds|kestravo::|portmute::)' "$file" >&2; then
    echo "FAIL: $file names a program" >&2
    failures=$((failures + 1))
  fi
done
[ "$files" -gt 100 ] || { echo "FAIL: only $files files looked at in $source_dir" >&2; exit 1; }
[ "$failures" -eq 0 ] || exit 1
echo "includes point down: $files files"
