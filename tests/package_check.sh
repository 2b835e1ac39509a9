#!/usr/bin/env bash
# Packs the build tree BUILD into a Debian package in a temporary directory and has lintian
# check it: no errors and no warnings but the one a package never uploaded to Debian
# cannot avoid (its first changelog entry closes no bug). Skipped (status 77), saying why,
# where lintian or dpkg-shlibdeps is not installed.
set -euo pipefail
build=$1
for tool in lintian:lintian dpkg-shlibdeps:dpkg-dev; do
  [[ -n $(command -v "${tool%%:*}") ]] || {
    echo "skipped: ${tool%%:*} is not installed (Debian package ${tool#*:}; scripts/setup --for package)"
    exit 77
  }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  fail "cpack: $(tail -3 "$out/cpack.log")"
deb=$(ls "$out"/*.deb)
found=$(lintian --no-cfg --suppress-tags initial-upload-closes-no-bugs "$deb" 2>&1 |
        grep -v 'running with root privileges' || true)
[ -z "$found" ] || fail "lintian: $found"
# The listing captured first: with pipefail, grep -q leaving early would fail the pipe.
contents=$(dpkg-deb -c "$deb")
grep -q './usr/share/doc/kestravo/copyright$' <<<"$contents" || fail "no copyright file"
grep -q './usr/share/man/man1/kestravo.1.gz$' <<<"$contents" || fail "no compressed man page"
echo "package checked: $(basename "$deb")"
