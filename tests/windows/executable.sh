#!/usr/bin/env bash
# anc.exe is a 32-bit (Intel 80386) Windows console program that needs only the
# DLLs every Windows has: KERNEL32, msvcrt and WINMM, no compiler runtime DLL;
# and its doubles are computed with SSE2, as on x86-64, not on the x87 stack.
#
#   executable.sh WINDOWS_BUILD_DIR
set -uo pipefail
build=$1
exe=$build/app/anc.exe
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

# Our flags reach the compiler, and the canceller's arithmetic is SSE2 only: no
# x87 add, subtract, multiply, divide or sine in its code (the x87 loads and
# stores that remain move sin's result, which the 32-bit calling convention
# returns on the x87 stack).
# The canceller is canceller.cpp and its kernels, one file per instruction set.
commands=$build/compile_commands.json
objects=()
for source in canceller kernels_portable kernels_sse2 kernels_avx; do
  for flag in -msse2 -mfpmath=sse -ffp-contract=off; do
    grep -F '"command"' "$commands" | grep -F "canceller/$source.cpp" | grep -qF -- " $flag " ||
      { echo "FAILED: canceller/$source.cpp is not compiled with $flag" >&2; status=1; }
  done
  objects+=("$build/canceller/CMakeFiles/anc_canceller.dir/$source.cpp.obj")
done
code=$("$objdump" -d --no-show-raw-insn "${objects[@]}" | awk 'NF >= 2 { print $2 }')
x87=$(grep -Ec '^f(i?add|i?sub|i?subr|i?mul|i?div|i?divr|sin|cos|sincos)[lps]?$' <<<"$code")
sse2=$(grep -Ec '^(add|sub|mul|div)sd$' <<<"$code")
echo "canceller: $sse2 SSE2 and $x87 x87 arithmetic instructions"
[ "$x87" -eq 0 ] && [ "$sse2" -gt 0 ] || { echo "FAILED: the canceller's arithmetic is not SSE2" >&2; status=1; }
exit $status
