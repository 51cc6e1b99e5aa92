#!/usr/bin/env bash
# The Windows download: `cmake --build --preset windows --target package` (what
# `make package-windows` runs) gives anc-windows-x86.zip; unpacked, it holds
# exactly anc.exe, anc-room.exe and README.txt in one folder, the README with
# CRLF line ends and the probe's command line, and the programs run from there
# under Wine: anc.exe's start menu, Enter, exit status 0; anc-room.exe's help.
#
#   package.sh SOURCE_DIR WINDOWS_BUILD_DIR
set -uo pipefail
ANC_SOURCE_DIR=$1
build=$2
# shellcheck source=wine-session.sh
. "$ANC_SOURCE_DIR/tests/windows/wine-session.sh"

command -v unzip >/dev/null || skip "unzip is not installed (scripts/install-deps installs it)"
session_watchdog 240
(cd "$ANC_SOURCE_DIR" && cmake --build --preset windows --target package) >&2 ||
  fail "the package target failed"
zip=$build/anc-windows-x86.zip
[ -f "$zip" ] || fail "$zip was not made"

session_begin
unzip -q "$zip" -d "$session_dir/run" || fail "unzip failed"
contents=$(cd "$session_dir/run" && find . -type f | sort | tr '\n' ' ')
note "zip contents: $contents($(stat -c %s "$zip") bytes)"
[ "$contents" = "./anc-windows-x86/README.txt ./anc-windows-x86/anc-room.exe ./anc-windows-x86/anc.exe " ] ||
  fail "the zip holds $contents, expected anc-windows-x86/README.txt, anc-room.exe and anc.exe"
folder=$session_dir/run/anc-windows-x86
readme=$folder/README.txt
lines=$(wc -l <"$readme")
crlf=$(grep -c $'\r$' "$readme")
[ "$lines" -gt 0 ] && [ "$lines" -eq "$crlf" ] ||
  fail "README.txt: $crlf of $lines lines end in CR LF"
grep -q 'anc.exe' "$readme" || fail "README.txt does not say how to run anc.exe"
grep -q 'anc-room.exe probe --capture default' "$readme" || fail "README.txt does not say how to run the probe"
for program in anc.exe anc-room.exe; do
  headers=$(i686-w64-mingw32-objdump -p "$folder/$program" 2>/dev/null)
  grep -q 'file format pei-i386' <<<"$headers" || fail "$program in the zip is not a PE32 (i386) program"
done

session_type "cd anc-windows-x86"
session_type "anc.exe"
session_wait_screen '^\[Enter\] Stop$' 30 || fail "no start menu from the unpacked anc.exe: $(session_screen | tail -n 5)"
session_wait_playing 30 || fail "the unpacked anc.exe did not open its playback device"
session_keys Enter
session_type "echo rc=%ERRORLEVEL%"
session_wait_screen '^rc=[0-9]+$' 30 || fail "the program did not end after Enter"
rc=$(session_screen | grep -E '^rc=[0-9]+$' | head -n 1)
[ "$rc" = "rc=0" ] || fail "exit status after Enter: $rc"
session_type "anc-room.exe probe --help > probe-help.txt"
session_type "echo rc3=%ERRORLEVEL%"
session_wait_screen '^rc3=[0-9]+$' 30 || fail "anc-room.exe probe --help did not end"
rc=$(session_screen | grep -E '^rc3=[0-9]+$' | head -n 1)
[ "$rc" = "rc3=0" ] || fail "exit status of anc-room.exe probe --help: $rc"
grep -q -- '--capture DEV' "$folder/probe-help.txt" || fail "anc-room.exe probe --help does not show --capture"
note "README.txt: $lines lines, all CR LF; the unpacked anc.exe ran under Wine and exited with 0; anc-room.exe answered probe --help"
