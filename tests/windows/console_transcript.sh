#!/usr/bin/env bash
# The Windows program under Wine, steered by keys at a Wine console: the exact
# console transcript for a sequence of keys, the exact text when standard output
# is redirected to a file, and exit status 0 after Enter.
#
#   console_transcript.sh SOURCE_DIR ANC_EXE
set -uo pipefail
ANC_SOURCE_DIR=$1
anc_exe=$2
# shellcheck source=wine-session.sh
. "$ANC_SOURCE_DIR/tests/windows/wine-session.sh"

[ -f "$anc_exe" ] || fail "$anc_exe is missing: the windows preset was not built"
session_watchdog 240
session_begin
cp "$anc_exe" "$session_dir/run/anc.exe"

start_menu=$'\n[z] Noise Freq Down, [x] Noise Freq Up\n[n] Step-Size  Down, [m] Step-Size  Up\n[j] ANC Update <=> Fix\n[r] Update Direction normal/reverse\n[space] ANC on/off\n[Enter] Stop\n\n'
menu=$'\n\n[z] Noise Freq Down, [x] Noise Freq Up\n[n] Step-Size  Down, [m] Step-Size  Up\n[j] ANC Update <=> Fix\n[space] ANC on/off\n[Enter] Stop\n\n'

# Each key by its tmux name, and what the program prints after its menu. Up is
# a key without a character: it comes as two codes, 224 and 72 ('H', no
# command), so it shows the menu twice and changes nothing.
keys=(x z m n j j r Space m Space r Z Up Enter)
status=(
  $'Ferquency =   250[Hz]\n'
  $'Frequency =   200[Hz]\n'
  $'Step-Size = 0.00011111\n'
  $'Step-Size = 0.00010000\n'
  $'ANC is fixed.\n'
  $'ANC is updating.\n'
  $'reverse\n'
  $'ANC off\n'
  ''
  $'ANC on (Step-Size = -0.00010000)\n'
  $'normal\n'
  ''
  "$menu"
  ''
)
expected=$start_menu
for i in "${!keys[@]}"; do
  expected+=$menu${status[$i]}
done

# 1. On the console: each key's output is on the screen at once, before the
# next key is sent; the whole transcript is exact; the exit status is 0.
session_type "anc.exe"
session_wait_screen '^\[Enter\] Stop$' 30 || fail "no start menu: $(session_screen | tail -n 5)"
menus=1
for i in "${!keys[@]}"; do
  session_keys "${keys[$i]}"
  want=$((menus + 1))
  [ "${keys[$i]}" = Up ] && want=$((menus + 2))
  for ((t = 0; t < 100; t++)); do
    [ "$(session_count_screen '^\[Enter\] Stop$')" -ge "$want" ] && break
    sleep 0.1
  done
  menus=$(session_count_screen '^\[Enter\] Stop$')
  [ "$menus" -eq "$want" ] ||
    fail "after key ${keys[$i]}: $menus menus on the screen, expected $want: $(session_screen | tail -n 8)"
done
session_wait_screen '^Z:.*>$' 30 || fail "no prompt after Enter: $(session_screen | tail -n 5)"
session_type "echo rc=%ERRORLEVEL%"
session_wait_screen '^rc=[0-9]+$' 30 || fail "the program did not end after Enter: $(session_screen | tail -n 5)"

screen=$(session_screen)
rc=$(grep -E '^rc=[0-9]+$' <<<"$screen" | head -n 1)
[ "$rc" = "rc=0" ] || fail "exit status after Enter: $rc"

# The program's part of the screen: after the line that started it, up to the
# next prompt. The screen shows each "\n" of the output as a line break.
shown=$(awk '/>anc\.exe$/ { on = 1; next } on && /^Z:.*>/ { exit } on { print }' <<<"$screen")
want_shown=$(printf '%s' "$expected")
if [ "$shown" != "$want_shown" ]; then
  diff <(printf '%s\n' "$want_shown") <(printf '%s\n' "$shown") >&2
  fail "the console transcript differs (expected < > shown)"
fi
note "console transcript: ${#keys[@]} keys, $(wc -l <<<"$shown") lines, exact; exit status 0"

# 2. Standard output redirected to a file: the same text, byte for byte, with
# the C runtime's text mode writing each "\n" as CR LF.
session_type "anc.exe > out.txt"
session_wait_playing 30 || fail "the redirected run did not open its playback device"
sleep 1
session_keys "${keys[@]}"
session_type "echo rc2=%ERRORLEVEL%"
session_wait_screen '^rc2=[0-9]+$' 30 || fail "the redirected run did not end after Enter"
rc=$(session_screen | grep -E '^rc2=[0-9]+$' | head -n 1)
[ "$rc" = "rc2=0" ] || fail "exit status of the redirected run: $rc"
printf '%s' "$expected" | sed 's/$/\r/' >"$session_dir/expected.txt"
if ! cmp "$session_dir/expected.txt" "$session_dir/run/out.txt" >&2; then
  diff <(tr -d '\r' <"$session_dir/expected.txt") <(tr -d '\r' <"$session_dir/run/out.txt") >&2
  fail "the redirected output differs"
fi
note "redirected output: $(wc -c <"$session_dir/run/out.txt") bytes, exact; exit status 0"
