#!/usr/bin/env bash
# The Windows program under Wine on a real sound stack: the tone it plays at the
# start, and how far the canceller brings it down when an operator steers it.
#
#   cancellation.sh SOURCE_DIR ANC_EXE WAV_LEVEL
#
# The null sink's monitor stands in for the microphone: it hears the mean of the
# two channels, (left + right) / 2, a path with no gain and no polarity change,
# so the filter has to learn y = -x. The loop's delay (by design the one-second
# playback ring plus the sound server's latency; under Wine often far less, see
# below) sets the phase of the error against the reference, and with it whether
# the normal or the reverse update direction converges and how fast. The operator does what the console offers: step size
# down (n) until the delayed loop is stable, then, while the level does not
# fall, the other direction (r) or another tone frequency (z).
set -uo pipefail
ANC_SOURCE_DIR=$1
anc_exe=$2
wav_level=$3
# shellcheck source=wine-session.sh
. "$ANC_SOURCE_DIR/tests/windows/wine-session.sh"

[ -f "$anc_exe" ] || fail "$anc_exe is missing: the windows preset was not built"
[ -x "$wav_level" ] || fail "$wav_level is missing"
session_watchdog 420
session_begin
cp "$anc_exe" "$session_dir/run/anc.exe"

mic=$session_dir/mic.raw       # mono: what the program's capture device hears
stereo=$session_dir/stereo.raw # both channels as played

# The tone alone at the start: 0.8 of full scale on the left, silence on the
# right, so the monitor's mono mix is a sine of amplitude 0.4: 20 log10(0.4 / sqrt 2).
tone_db=-10.97
tolerance_db=1.0
fall_db=30

session_record "$mic" 1
session_record "$stereo" 2
t0=$(date +%s.%N)
elapsed() { awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

session_type "anc.exe"
session_wait_screen '^\[Enter\] Stop$' 30 || fail "no start menu: $(session_screen | tail -n 5)"

# Step size down 29 times, 0.0001 * 0.9^29 = 4.7e-6, at once: small enough for
# a loop whose error comes back up to a second late.
keylog="29 x n at $(elapsed) s"
for ((i = 0; i < 29; i++)); do
  session_keys n
done
session_wait_screen '^Step-Size = 0\.00000471$' 30 || fail "the step size did not reach 0.00000471"

# levels FILE CHANNELS WINDOW_MS: "start dB" per whole window.
levels() { "$wav_level" --raw "$2" "$1" "$3"; }
# level_now: the last whole second of what the microphone hears.
level_now() { levels "$mic" 1 1000 | tail -n 1 | awk '{ print $2 }'; }
below() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 <= b + 0) }'; }

# The tone at the start. Playback stutters for a moment when it begins under
# Wine, so the start is the first 50 ms window from which the left channel
# plays the whole tone steadily (-4.95 dBFS, see below); the level there is that
# of the microphone in that window and the next. The anti-noise may already have
# begun to grow from the stuttering start by then, hence the tolerance.
sleep 3
onset=$(levels "$stereo" 2 50 | awk '{ ok = $2 != "-inf" && $2 > -5.05 && $2 < -4.85 }
  ok && prev { print NR - 1; exit } { prev = ok }')
[ -n "$onset" ] || fail "no steady tone on the left channel at the null sink's monitor"
start_db=$(levels "$mic" 1 50 | awk -v o="$onset" 'NR == o || NR == o + 1 { s += $2; n++ } END { printf "%.2f", s / n }')
note "tone at the start: $start_db dBFS at the monitor (mono), tone alone would be $tone_db dBFS"
awk -v a="$start_db" -v b="$tone_db" -v t="$tolerance_db" 'BEGIN { d = a - b; exit !(d <= t && -d <= t) }' ||
  fail "the start level $start_db dBFS is not within $tolerance_db dB of $tone_db dBFS"

target_db=$(awk -v a="$start_db" -v f="$fall_db" 'BEGIN { printf "%.2f", a - f }')
# While the level does not fall, the operator tries the other direction (r),
# then another frequency (z down to 50 Hz, then x back up to 200 Hz), and so on
# in turn until the time runs out. Under Wine the loop's delay is not the ring's
# second: the sound server's buffers let it shrink to a few hundred samples and
# jump now and then, and each jump turns the phase, so a setting that was
# converging may stop doing so and the operator goes on.
freq=200
direction=normal
step=-50
tried_here=1
reached=""
move=""
deadline=$(($(date +%s) + 300))
while [ "$(date +%s)" -lt "$deadline" ]; do
  if [ -n "$move" ]; then
    session_keys "$move"
    keylog+=", $move at $(elapsed) s"
  fi
  since=$(elapsed)
  sleep 1.5
  history=("$(level_now)")
  lowest=${history[0]}
  trace=${history[0]}
  for ((s = 1; s <= 40; s++)); do
    sleep 1
    now=$(level_now)
    history+=("$now")
    trace+=" $now"
    below "$now" "$lowest" && lowest=$now
    # reached: three whole seconds in a row at least fall_db below the start
    if [ "$s" -ge 3 ] && below "$now" "$target_db" && below "${history[$((s - 1))]}" "$target_db" &&
      below "${history[$((s - 2))]}" "$target_db"; then
      reached=$now
      break
    fi
    # given up: not 6 dB down after 6 s, or back up 6 dB from its lowest
    if [ "$s" -ge 6 ]; then
      below "$now" "$(awk -v a="${history[0]}" 'BEGIN { print a - 6 }')" || break
      below "$now" "$(awk -v a="$lowest" 'BEGIN { print a + 6 }')" || break
    fi
  done
  note "$freq Hz $direction from $since s, dBFS per second: $trace"
  [ -n "$reached" ] && break
  if [ "$tried_here" -eq 1 ]; then
    move=r
    tried_here=2
    if [ "$direction" = normal ]; then direction=reverse; else direction=normal; fi
  else
    # both directions tried at this frequency: the next one, 50 Hz away
    [ "$freq" -le 50 ] && step=50
    [ "$freq" -ge 200 ] && step=-50
    if [ "$step" -lt 0 ]; then move=z; else move=x; fi
    freq=$((freq + step))
    tried_here=1
  fi
done
converged_at=$(elapsed)

session_keys Enter
session_type "echo rc=%ERRORLEVEL%"
session_wait_screen '^rc=[0-9]+$' 30 || fail "the program did not end after Enter"
rc=$(session_screen | grep -E '^rc=[0-9]+$' | head -n 1)
session_stop_recording "$mic"
session_stop_recording "$stereo"
sleep 0.5

# The left channel carries the tone at 0.8 of full scale all along:
# 20 log10(0.8 / sqrt 2) = -4.95 dBFS, whatever the canceller does.
# The left channel carries the tone at 0.8 of full scale all along:
# 20 log10(0.8 / sqrt 2) = -4.95 dBFS, whatever the canceller does. Wine's
# playback drops a few milliseconds now and then; those windows are counted and
# shown, and the typical window (the median) must be the tone.
onset_s=$(awk -v o="$onset" 'BEGIN { print (o - 1) * 0.05 }')
levels "$stereo" 2 250 | awk '$2 != "-inf" && $2 > -40 { last = $1 } { t[NR] = $1; v[NR] = $2 }
  END { for (i = 1; i <= NR; i++) print t[i], v[i], last }' |
  awk -v from="$onset_s" '$1 >= from + 0.25 && $1 <= $3 - 0.5 { print $2 }' | sort -g >"$session_dir/left.txt"
windows=$(wc -l <"$session_dir/left.txt")
[ "$windows" -gt 0 ] || fail "no tone on the left channel"
left_median=$(awk -v n="$windows" 'NR == int((n + 1) / 2) { print }' "$session_dir/left.txt")
dropouts=$(awk '$1 < -5.05 { n++ } END { print n + 0 }' "$session_dir/left.txt")
note "left channel: median $left_median dBFS over $windows windows of 250 ms; $dropouts with a dropout (lowest $(head -n 1 "$session_dir/left.txt") dBFS)"

note "keys: $keylog; Enter at $converged_at s"
[ -n "$reached" ] ||
  fail "the level did not fall $fall_db dB below the start ($start_db dBFS); last $now dBFS"
fall=$(awk -v a="$start_db" -v b="$reached" 'BEGIN { printf "%.1f", a - b }')
note "cancellation: $reached dBFS at the monitor, $fall dB below the start, at $freq Hz $direction, at $converged_at s"
[ "$rc" = "rc=0" ] || fail "exit status after Enter: $rc"
awk -v m="$left_median" 'BEGIN { exit !(m >= -5.05 && m <= -4.85) }' ||
  fail "the left channel is not the tone at 0.8 of full scale (-4.95 dBFS): median $left_median dBFS"
