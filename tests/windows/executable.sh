#!/usr/bin/env bash
# anc.exe is a 32-bit (Intel 80386) Windows console program that needs only the
# DLLs every Windows has: KERNEL32, msvcrt and WINMM, no compiler runtime DLL.
#
#   executable.sh ANC_EXE
set -uo pipefail
exe=$1
objdump=i686-w64-mingw32-objdump
command -v "$objdump" >/dev/null ||
  { echo "SKIPPED: $objdump is not installed (scripts/install-deps installs it)" >&2; exit 77; }
[ -f "$exe" ] || { echo "FAILED: $exe is missing: the windows preset was not built" >&2; exit 1; }

headers=$("$objdump" -p "$exe") || exit 1
status=0
grep -q 'file format pei-i386' <<<"$headers" || { echo "FAILED: not a PE32 (i386) file" >&2; status=1; }
grep -Eq '^Magic[[:space:]]+010b[[:space:]]+\(PE32\)' <<<"$headers" ||
  { echo "FAILED: not PE32 (32-bit optional header)" >&2; status=1; }
grep -Eq '^Subsystem[[:space:]]+00000003[[:space:]]+\(Windows CUI\)' <<<"$headers" ||
  { echo "FAILED: not a console program" >&2; status=1; }
dlls=$(awk '/DLL Name:/ { print $3 }' <<<"$headers" | sort -f | tr '\n' ' ')
echo "DLLs: $dlls"
want="KERNEL32.dll msvcrt.dll WINMM.DLL "
[ "$(tr '[:lower:]' '[:upper:]' <<<"$dlls")" = "$(tr '[:lower:]' '[:upper:]' <<<"$want")" ] ||
  { echo "FAILED: anc.exe imports $dlls, expected exactly $want" >&2; status=1; }
# The wave calls come from winmm itself, and the keys from the C runtime.
for name in waveInOpen waveInAddBuffer waveOutOpen waveOutWrite waveOutPause _kbhit _getch; do
  grep -Eq "[[:space:]]$name$" <<<"$headers" || { echo "FAILED: $name is not imported" >&2; status=1; }
done
exit $status
