#!/usr/bin/env bash
# anc-room.exe, the Windows build's probe and predict, under Wine:
#   1. predict prints exactly what the Linux build prints for the same rooms
#      (the same arithmetic, SSE2 on both, and the C standard's printf);
#   2. the probe in the virtual room records the same loop and prints the same
#      report (its first line aside, which says how the room was heard);
#   3. the probe on Wine's wave devices (WAVE_MAPPER on a private PulseAudio
#      null sink, whose monitor hears (left + right) / 2) measures the loop:
#      both paths heard at about gain 0.5, both delays in the range Wine's
#      loop has here, and the recommendation printed. The figures are reported.
# The other commands, and the options this build leaves out, are refused with
# a line that says why.
#
#   room_probe.sh SOURCE_DIR ANC_ROOM_EXE NATIVE_ANC_ROOM
set -uo pipefail
ANC_SOURCE_DIR=$1
exe=$2
native=$3
# shellcheck source=wine-session.sh
. "$ANC_SOURCE_DIR/tests/windows/wine-session.sh"

[ -f "$exe" ] || fail "$exe is missing: the windows preset was not built"
[ -x "$native" ] || fail "$native is missing"
# As anc.exe: a 32-bit console program that needs only the DLLs every Windows
# has, its wave calls winmm's own.
if command -v i686-w64-mingw32-objdump >/dev/null; then
  headers=$(i686-w64-mingw32-objdump -p "$exe")
  dlls=$(awk '/DLL Name:/ { print toupper($3) }' <<<"$headers" | sort | tr '\n' ' ')
  [ "$dlls" = "KERNEL32.DLL MSVCRT.DLL WINMM.DLL " ] || fail "anc-room.exe imports $dlls"
  grep -Eq 'Subsystem[[:space:]]+00000003' <<<"$headers" || fail "anc-room.exe is not a console program"
  grep -Eq '[[:space:]]waveInOpen$' <<<"$headers" || fail "anc-room.exe does not import waveInOpen"
fi
session_watchdog 280
# The server's own account of the program's streams: at debug level it logs
# each underrun of a playback stream.
export PULSE_SESSION_LOG_LEVEL=debug
session_begin
work=$session_dir/run
cp "$exe" "$work/anc-room.exe"

# The runs that need no sound device, in the session's Wine prefix: each
# command's output to a file of its own, then the same on Linux.
# (predict takes the loop's --delay besides; the probe measures it.)
rooms=(
  ""
  "--noise-gain 0.7 --anti-gain 0.3 --anti-invert --anti-delay 13"
  "--noise-delay 37 --anti-delay 5 --background -60 --seed 7"
)
loops=("" "--delay 8123" "")
# What this build leaves out or refuses, and the line that says so (status 2).
refusals=(
  "run|anc-room: 'run' is not in this build"
  "sweep --csv s.csv|anc-room: 'sweep' is not in this build"
  "probe --wav w.wav|unknown option '--wav'"
  "probe --left-ir l.wav|unknown option '--left-ir'"
  "probe --backend alsa|unknown option '--backend'"
  "predict --plot p.png|--plot is not an option of predict (it is one of commands that are not in this build)"
  "probe --capture 1|--capture takes 'default' only, not '1'"
)
{
  echo "@echo off"
  for i in "${!rooms[@]}"; do
    echo "anc-room.exe predict ${rooms[$i]} ${loops[$i]} > predict$i.txt"
    echo "echo %ERRORLEVEL% > predict$i.rc"
    echo "anc-room.exe probe ${rooms[$i]} > probe$i.txt"
    echo "echo %ERRORLEVEL% > probe$i.rc"
  done
  # The outputs through the build's own file layer: a new CSV, then one
  # replaced; a log in a folder that does not exist is refused.
  echo "anc-room.exe predict --csv predict.csv > nul"
  echo "anc-room.exe predict --freq 300 --csv predict.csv > nul"
  echo "echo %ERRORLEVEL% > csv.rc"
  echo "anc-room.exe probe --log missing\\probe.log 2> log.err"
  echo "echo %ERRORLEVEL% > log.rc"
  for i in "${!refusals[@]}"; do
    echo "anc-room.exe ${refusals[$i]%%|*} 2> refused$i.err"
    echo "echo %ERRORLEVEL% > refused$i.rc"
  done
} | sed 's/$/\r/' >"$work/batch.cmd"
# shellcheck disable=SC1091
(. "$session_dir/env" && cd "$work" && timeout 120 wine cmd /c batch.cmd) </dev/null >/dev/null \
  2>"$session_dir/batch.err" || true # its status is the last command's; each is checked below

status=0
for i in "${!rooms[@]}"; do
  # shellcheck disable=SC2086
  "$native" predict ${rooms[$i]} ${loops[$i]} >"$work/linux-predict$i.txt"
  # shellcheck disable=SC2086
  "$native" probe ${rooms[$i]} >"$work/linux-probe$i.txt"
  for command in predict probe; do
    rc=$(tr -d '\r ' <"$work/$command$i.rc" 2>/dev/null)
    [ "$rc" = 0 ] || { note "FAILED: anc-room.exe $command ${rooms[$i]}: exit status $rc"; status=1; }
    tr -d '\r' <"$work/$command$i.txt" >"$work/windows-$command$i.txt"
  done
  if ! cmp -s "$work/windows-predict$i.txt" "$work/linux-predict$i.txt"; then
    diff "$work/linux-predict$i.txt" "$work/windows-predict$i.txt" | head -n 20 >&2
    note "FAILED: predict ${rooms[$i]}: the Windows build's table differs from Linux's (< linux, > windows)"
    status=1
  fi
  if ! diff <(tail -n +2 "$work/linux-probe$i.txt") <(tail -n +2 "$work/windows-probe$i.txt") >&2; then
    note "FAILED: probe ${rooms[$i]}: the Windows build's report differs from Linux's (< linux, > windows)"
    status=1
  fi
  note "room '${rooms[$i]}': predict $(wc -l <"$work/windows-predict$i.txt") lines and probe $(wc -l <"$work/windows-probe$i.txt") lines, as on Linux"
done
"$native" predict --freq 300 --csv "$work/linux-predict.csv" >/dev/null
cmp -s "$work/predict.csv" "$work/linux-predict.csv" && [ "$(tr -d '\r ' <"$work/csv.rc")" = 0 ] ||
  { note "FAILED: predict --csv: the replaced CSV differs from Linux's"; status=1; }
[ -z "$(find "$work" -name 'predict.csv.*')" ] || { note "FAILED: a temporary file was left beside the CSV"; status=1; }
grep -qF "its folder 'missing' does not exist" "$work/log.err" &&
  [ "$(tr -d '\r ' <"$work/log.rc")" = 1 ] ||
  { note "FAILED: a log in a missing folder: $(cat "$work/log.err"), status $(cat "$work/log.rc")"; status=1; }
for i in "${!refusals[@]}"; do
  given=${refusals[$i]%%|*}
  said=${refusals[$i]#*|}
  tr -d '\r' <"$work/refused$i.err" | grep -qF -- "$said" ||
    { note "FAILED: 'anc-room.exe $given' said: $(cat "$work/refused$i.err") (expected: $said)"; status=1; }
  rc=$(tr -d '\r ' <"$work/refused$i.rc" 2>/dev/null)
  [ "$rc" = 2 ] || { note "FAILED: 'anc-room.exe $given' exited with $rc, expected 2"; status=1; }
done

# The real loop: Wine's winmm on the private server, from Wine's prompt. The
# monitor is recorded from 2.5 s before, as in cancellation.sh: an idle null
# sink with no client has silence rendered ahead, during which Wine would
# mark the primed playback buffers done and the loop would start from empty.
session_record "$session_dir/monitor.raw" 1
sleep 2.5
session_type "anc-room.exe probe --capture default --log probe.log > probe.txt"
session_wait_playing 60 || fail "the probe did not open its playback device"
session_type "echo rc=%ERRORLEVEL%"
session_wait_screen '^rc=[0-9]+$' 60 || fail "the probe did not end: $(session_screen | tail -n 5)"
rc=$(session_screen | grep -E '^rc=[0-9]+$' | head -n 1)
tr -d '\r' <"$work/probe.txt" >"$work/wine-probe.txt"
cat "$work/wine-probe.txt" >&2
[ "$rc" = "rc=0" ] || { note "FAILED: the probe on Wine's devices: exit status $rc"; status=1; }
# The program's own output went to the log: its start menu and the Enter.
grep -q '^\[Enter\] Stop' "$work/probe.log" || { note "FAILED: probe --log holds no menu"; status=1; }
# The loop Wine gives here (tests/windows/cancellation.sh): 7900 to 8000
# frames, the same on both paths (the monitor mixes them); each path's gain is
# the monitor's 0.5, the polarity normal. A loop that moved while it was
# measured (the right path's half comes 4.1 s after the left's) is the
# server's where it logged underruns of the program's playback meanwhile, as
# it does on a loaded machine: that run is reported skipped, with the figures.
delays=()
loop_ok=1
for side in left right; do
  line=$(grep -E "^$side \(" "$work/wine-probe.txt")
  delay=$(sed -n 's/.* delay \([0-9.]*\) frames.*/\1/p' <<<"$line")
  gain=$(sed -n 's/.* gain \([0-9.]*\),.*/\1/p' <<<"$line")
  delays+=("${delay:-none}")
  awk -v d="$delay" -v g="$gain" 'BEGIN { exit !(d >= 7900 && d <= 8000 && g >= 0.45 && g <= 0.55) }' ||
    { note "the $side path: '$line' (expected 7900 to 8000 frames at a gain of about 0.5)"; loop_ok=0; }
  grep -q "normal polarity" <<<"$line" || { note "the $side path is not of normal polarity"; loop_ok=0; }
done
awk -v a="${delays[0]}" -v b="${delays[1]}" 'BEGIN { exit !(a - b <= 2 && b - a <= 2) }' ||
  { note "the two paths' delays differ: ${delays[*]} frames"; loop_ok=0; }
underruns=$(grep -cE "Implicit underrun of|Underrun on" "$session_dir/pulse/pulse.log")
if [ "$loop_ok" = 0 ] && [ "$status" = 0 ] && [ "$underruns" -gt 0 ]; then
  note "SKIPPED: the loop moved while it was measured (${delays[*]} frames), with $underruns underrun(s) of a playback stream in the server's log"
  status=77
elif [ "$loop_ok" = 0 ]; then
  note "FAILED: no steady loop measured, and the server logged $underruns underrun(s)"
  status=1
fi
grep -Eq '^  start: +[0-9]+ Hz' "$work/wine-probe.txt" ||
  { note "FAILED: no recommendation in the report"; status=1; }
note "Wine's winmm loop: $(grep -E '^(left|right) \(' "$work/wine-probe.txt" | tr -s ' ' | tr '\n' ';')"
note "the probe's advice: $(grep -E '^  start:' "$work/wine-probe.txt" | tr -s ' ')"
exit $status
