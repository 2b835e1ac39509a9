#!/usr/bin/env bash
# The signals kestravo's manual page and the README say a run holds in flash-update mode
# are the ones the code watches (platform/signals.h).
set -euo pipefail
source_dir=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
watched=$(sed -n 's/.*kWatched\[[0-9]*\] = {\([^}]*\)}.*/\1/p' "$source_dir/platform/signals.h" |
          tr -d ' ' | tr ',' '\n')
[ -n "$watched" ] || fail "no watched signals found in platform/signals.h"
held=$(grep -i 'are held' "$source_dir/docs/man/kestravo.1.scd")
[ -n "$held" ] || fail "kestravo.1 does not say which signals are held"
named=$(grep -oE 'SIG[A-Z]+' <<<"$held" | sort -u)
[[ $named == "$(sort -u <<<"$watched")" ]] ||
  fail "kestravo.1 holds '$(echo $named)', the code watches '$(echo $watched)'"
for signal in $watched; do
  grep -q "$signal" "$source_dir/README.md" || fail "the README does not name $signal"
done
echo "signals agree: $(echo $watched)"
