#!/usr/bin/env bash
# The set-up profiles: the demo's holds what building and running need and nothing of the
# tests' tools; the tests' holds every tool scripts/vm-test and scripts/fuzz name; the
# stick's every tool scripts/make-stick names, and nothing of QEMU, clang or the test
# frameworks; and the scripts refuse arguments they do not know before they install anything.
set -euo pipefail
source_dir=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
setup=$source_dir/scripts/setup
demo=$("$setup" --list demo)
test=$("$setup" --list test)
stick=$("$setup" --list stick)
[[ $("$setup" --list package) == *lintian* ]] || fail "the package profile has no lintian"

for package in g++ cmake ninja-build libcli11-dev nlohmann-json3-dev libncurses-dev zlib1g-dev \
               scdoc console-data; do
  grep -qx -- "$package" <<<"$demo" || fail "the demo profile lacks $package"
  grep -qx -- "$package" <<<"$test" || fail "the test profile lacks $package"
done
for package in qemu-system-x86 busybox-static cpio jq clang llvm libclang-rt-14-dev \
               libgtest-dev libgmock-dev libbenchmark-dev; do
  grep -qx -- "$package" <<<"$demo" && fail "the demo profile installs $package, which it never uses"
  grep -qx -- "$package" <<<"$test" || fail "the test profile lacks $package"
done
# What scripts/vm-test names as TOOL:PACKAGE and the packages scripts/fuzz asks for (the
# packages every Debian system has are there without a profile).
named=$(sed -n '/^for tool in/,/; do$/p' "$source_dir/scripts/vm-test" |
        grep -oE '[a-z0-9_-]+:[a-z0-9.+-]+' | sed -n 's/^[^:]*://p' |
        grep -vxE 'dpkg|apt|coreutils' | sort -u)
named+=$'\n'$(sed -n 's/.*apt-get install \([^)]*\)).*/\1/p' "$source_dir/scripts/fuzz" | tr ' ' '\n')
while read -r package; do
  [ -z "$package" ] && continue
  grep -qx -- "$package" <<<"$test" || fail "the test profile lacks $package, which a CI script needs"
done <<<"$named"

# What scripts/make-stick names as TOOL:PACKAGE (and the packages it checks by name), in the
# stick's profile and so in the tests' too, which build the stick; and the stick's profile
# takes nothing from the tests' own tools.
named=$(sed -n '/^for tool in/,/; do$/p' "$source_dir/scripts/make-stick" |
        grep -oE '[a-z0-9_.-]+:[a-z0-9.+-]+' | sed -n 's/^[^:]*://p' |
        grep -vxE 'dpkg|apt|coreutils' | sort -u)
named+=$'\n'$(grep -oE '\(Debian package [a-z0-9.+-]+\)' "$source_dir/scripts/make-stick" |
               sed 's/(Debian package \(.*\))/\1/' | sort -u)
[[ $named == *syslinux-common* ]] || fail "no packages read from scripts/make-stick"
while read -r package; do
  [ -z "$package" ] && continue
  case $package in grub-common) package=grub-efi-amd64-bin ;; esac # grub-common comes with it
  grep -qx -- "$package" <<<"$stick" || fail "the stick profile lacks $package, which scripts/make-stick needs"
  grep -qx -- "$package" <<<"$test" || fail "the test profile lacks $package, which scripts/make-stick needs"
done <<<"$named"
# The package check that ctest runs skips without its tools: the tests' profile has them.
named=$(grep -m1 '^for tool in' "$source_dir/tests/package_check.sh" |
        grep -oE '[a-z0-9_.-]+:[a-z0-9.+-]+' | sed -n 's/^[^:]*://p' | sort -u)
[[ $named == *lintian* ]] || fail "no packages read from tests/package_check.sh"
while read -r package; do
  grep -qx -- "$package" <<<"$test" || fail "the test profile lacks $package, which tests/package_check.sh needs"
done <<<"$named"
for package in qemu-system-x86 clang llvm libgtest-dev libbenchmark-dev; do
  grep -qx -- "$package" <<<"$stick" && fail "the stick profile installs $package, which scripts/make-stick never uses"
done
while read -r package; do
  grep -qx -- "$package" <<<"$stick" || fail "the stick profile lacks $package of the demo's (the stick builds the programs)"
done <<<"$demo"

status=0; "$setup" --for nonsense 2>"$scratch/err" || status=$?
[ $status -eq 2 ] || fail "scripts/setup --for nonsense gave status $status"
for args in "-j 0" "-j x" "-jx" "--jobs 3" "-j 2 extra"; do
  status=0; "$source_dir/scripts/test" $args 2>"$scratch/err" || status=$?
  [ $status -eq 2 ] || fail "scripts/test $args gave status $status"
done
status=0; KESTRAVO_JOBS=many "$source_dir/scripts/test" 2>"$scratch/err" || status=$?
[ $status -eq 2 ] || fail "KESTRAVO_JOBS=many scripts/test gave status $status"
echo "set-up profiles checked"
