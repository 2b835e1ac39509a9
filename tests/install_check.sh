#!/usr/bin/env bash
# Installs the build tree BUILD into a temporary prefix and checks what landed there: the
# programs (which run from there, finding each other), the manual pages as gzip-compressed
# roff, bash completion that loads and completes, the README, the copyright file and the
# compressed changelog; and that no test or benchmark binary is installed.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
logs=$(mktemp -d)
trap 'rm -rf "$prefix" "$logs"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$logs/install.log"
for program in kestravo portmute kestravo-sim; do
  [[ -x $prefix/bin/$program ]] || fail "bin/$program not installed"
  # Outputs captured first: with pipefail, grep -q leaving early would fail the pipe.
  version=$("$prefix/bin/$program" --version)
  grep -q "1\." <<<"$version" || fail "$program --version"
  page=$prefix/share/man/man1/$program.1.gz
  [[ -f $page ]] || fail "man page $program.1.gz not installed"
  roff=$(gzip -dc "$page")
  grep -q '^\.TH' <<<"${roff:0:2000}" || fail "$program.1.gz is not compressed roff"
  grep -q "EXIT STATUS" <<<"$roff" || fail "$program.1 has no exit statuses"
  [[ -f $prefix/share/bash-completion/completions/$program ]] || fail "completion for $program"
done
[[ -f $prefix/share/doc/kestravo/README.md ]] || fail "README not installed"
grep -q '^Files: \*' "$prefix/share/doc/kestravo/copyright" || fail "copyright file not installed"
changelog=$(gzip -dc "$prefix/share/doc/kestravo/changelog.Debian.gz")
grep -q '^kestravo (' <<<"${changelog%%$'\n'*}" ||
  fail "changelog.Debian.gz not installed"
installed=$(cd "$prefix" && find . -type f | sort)
if grep -E '_test$|kestravo-bench|vga_font_source' <<<"$installed"; then
  fail "a test, benchmark or build tool was installed"
fi

# The installed kestravo runs its installed portmute on a notebook made by the installed
# kestravo-sim.
work=$prefix/work
mkdir -p "$work"
"$prefix/bin/kestravo-sim" new "$work/nb" >"$logs/new.log"
"$prefix/bin/kestravo-sim" image "$work/ec.bin"
KESTRAVO_MACHINE=$work/nb "$prefix/bin/kestravo" --fast "$work/ec.bin" >"$work/out" 2>&1 ||
  fail "installed kestravo: $(tail -3 "$work/out")"
grep -q "Flash Completely !" "$work/out" || fail "installed kestravo did not complete"

# The completion loads in bash and offers a sub-command's options.
reply=$(bash -c '
  source "$1"
  COMP_WORDS=(kestravo-sim screen nb --p); COMP_CWORD=3
  _kestravo_sim; echo "${COMPREPLY[*]}"' _ "$prefix/share/bash-completion/completions/kestravo-sim")
[[ $reply == "--png" ]] || fail "completion of 'kestravo-sim screen nb --p' gave '$reply'"
echo "installed and checked in $prefix"
