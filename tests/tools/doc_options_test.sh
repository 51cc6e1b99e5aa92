#!/usr/bin/env bash
# scripts/doc-options on copies of docs/anc-room.md brought up to date with
# --write (whether the page itself is, is docs.anc_room_options's question): a
# page whose options part differs in one line, or lacks a command, is caught
# with a diff that names the line; --write brings such a page back to the
# program's options and leaves the prose around the part as it was; a page
# without the markers is refused.
#
#   doc_options_test.sh ANC_ROOM WORK_DIR
set -euo pipefail

room=$1
work=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
script=$root/scripts/doc-options

rm -rf "$work"
mkdir -p "$work"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

status_of() { # COMMAND... : its exit status, its output in $work/out
  local status=0
  "$@" >"$work/out" 2>&1 || status=$?
  echo "$status"
}

page=$work/base.md
cp "$root/docs/anc-room.md" "$page"
"$script" --write "$page" "$room"
[ "$(status_of "$script" --check "$page" "$room")" = 0 ] || {
  cat "$work/out"
  fail "a page just written disagrees with the program"
}

# Each fault: a name and a sed expression that breaks the copy's options part.
faults=(
  "a changed limit|s/from 0.025 (one block) to 36000/from 0.025 (one block) to 3600/"
  "a dropped option|/^  -y, --yes /d"
  "a dropped command|/^### anc-room merge\$/,/^\`\`\`\$/d"
)
for fault in "${faults[@]}"; do
  name=${fault%%|*}
  expression=${fault#*|}
  copy=$work/page.md
  sed "$expression" "$page" >"$copy"
  cmp -s "$copy" "$page" && {
    fail "$name: the fixture did not change the page (sed '$expression')"
    continue
  }
  status=$(status_of "$script" --check "$copy" "$room")
  [ "$status" = 1 ] || fail "$name: --check exited $status, not 1"
  grep -qE '^[-+]([^-+]|$)' "$work/out" ||
    fail "$name: --check showed no differing line"
  status=$(status_of "$script" --write "$copy" "$room")
  [ "$status" = 0 ] || fail "$name: --write exited $status"
  cmp -s "$copy" "$page" || fail "$name: --write did not bring the page back to the program's options"
done

# The prose around the part is the page's own: --write keeps it.
sed 's/^`anc-room` runs the whole program/`anc-room` (edited prose) runs the whole program/' "$page" >"$work/prose.md"
"$script" --write "$work/prose.md" "$room"
grep -q '(edited prose)' "$work/prose.md" || fail "--write changed the prose outside the part"
[ "$(status_of "$script" --check "$work/prose.md" "$room")" = 0 ] || fail "--check looks outside the part"

grep -v '^<!-- END OPTIONS -->$' "$page" >"$work/no-marker.md"
status=$(status_of "$script" --check "$work/no-marker.md" "$room")
[ "$status" = 2 ] || fail "a page without the end marker: --check exited $status, not 2"
grep -q 'lacks the lines' "$work/out" || fail "a page without the end marker: no message saying so"

[ "$failures" -eq 0 ] || {
  echo "doc_options: $failures checks failed"
  exit 1
}
echo "doc_options: all checks passed"
