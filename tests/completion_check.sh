#!/usr/bin/env bash
# The bash completion of the three programs: file names with blanks stay whole, directories
# are offered where a directory is wanted, and every option is offered. Runs the completion
# functions in a bash of its own, in a temporary directory.
set -euo pipefail
completion=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$work"
mkdir "my notebook" "other nb"
touch "my image.bin" "my notes.txt"

# complete PROGRAM WORD... : what the completion offers for the last word, one a line.
complete_words() {
  bash -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    case $1 in
      kestravo) _kestravo ;;
      portmute) _portmute ;;
      kestravo-sim) _kestravo_sim ;;
    esac
    printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@"
}

expect() {
  local wanted=$1; shift
  local got
  got=$(complete_words "$@" | sort)
  [[ $got == "$wanted" ]] || fail "completing '$*': wanted '$wanted', got '$got'"
}

# Names with blanks, whole; directories alone where a directory is wanted.
expect $'my image.bin\nmy notebook\nmy notes.txt' kestravo my
expect 'my notebook' kestravo --machine my
expect 'my notebook' kestravo --machine 'my\ n'
expect 'my notebook' kestravo --hardware --hardware-root '"my'
expect 'my notebook' portmute --hardware-root my
expect $'my image.bin\nmy notebook\nmy notes.txt' kestravo --backup my
for command in new screen state trace keys flash; do
  expect 'my notebook' kestravo-sim "$command" my
done
expect $'my image.bin\nmy notebook\nmy notes.txt' kestravo-sim flash nb my
expect $'my image.bin\nmy notebook\nmy notes.txt' kestravo-sim image my
expect $'my image.bin\nmy notebook\nmy notes.txt' kestravo-sim screen nb --png my
expect $'my image.bin\nmy notebook\nmy notes.txt' kestravo-sim new nb --from-trace my
expect $'enter\nesc' kestravo-sim keys nb e

# Every option, the real machine's too; nothing offered for an option's own value.
for option in --machine --fast --yes --no --backup --read --verify --report --probe --info \
              --json --trace --hardware --allow-driver --share-acpi-ec --ec-gpe --allow-battery \
              --mains-connected --bus6-function --hardware-root --help --version; do
  # Captured first: with pipefail, grep -q leaving early would fail the pipe.
  offered=$(complete_words kestravo "$option")
  grep -qx -- "$option" <<<"$offered" || fail "kestravo does not offer $option"
done
for option in --hardware --allow-driver --share-acpi-ec --ec-gpe --allow-battery \
              --mains-connected --bus6-function --hardware-root --trace --help --version; do
  offered=$(complete_words portmute "$option")
  grep -qx -- "$option" <<<"$offered" || fail "portmute does not offer $option"
done
expect '' kestravo --allow-driver e
expect '' kestravo --bus6-function 8
echo "completion checked"
