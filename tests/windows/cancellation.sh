#!/usr/bin/env bash
# The Windows program under Wine on a real sound stack, as a measurement: the
# tone at the start, the loop's delay second by second, its steps and their
# causes, and the cancellation that 29 presses of n reach at 200 Hz.
#
#
# The null sink's monitor stands in for the microphone: it hears the mean of the
# two channels, (left + right) / 2, so the filter has to learn y = -x. The
# monitor is recorded in stereo from 2 s before the program starts: with no
# client, PulseAudio's idle null sink has up to 2 s of silence rendered ahead
# and would neither play nor capture for a new stream until that has run out,
# by when Wine (whose playback clock runs on regardless) has marked all primed
# playback buffers done and the loop restarts from empty.
#
# loop_delay reads the recording: the delay at the start (exact, from the first
# anti-noise sample), the delay per second from the fit of the anti-noise's
# envelope against the mix (while there is a residual), the underflows of the
# program's playback stream in the server (silent gaps on the left channel),
# and the cancellation per second; the server's log, at debug level, gives its
# own count of the playback stream's underruns. The test passes when, within
# 20 s of the keys, one second is at least 40 dB below the tone, the phase of
# the measured delay asked for the direction that was used (normal, or r
# pressed when it asks for reverse), and every step of the measured delay, and
# every turn of the direction it asks for, comes with underflows (of the same
# size or not; one with none fails). Wine's winmm pads nothing, and a loaded
# machine can move the server's timing to a start delay where 29 x n cannot
# reach 40 dB: where 40 dB is not reached, the start delay is one that Wine is
# known to give there (WINE_START_DELAY_LEAST up to WINE_START_DELAY_QUIET) and
# the loop's theory (anc-room predict, for that delay) gives no 40 dB within
# those 20 s either, the run is reported skipped with both figures; any other
# start delay fails, whatever the theory says. The direction is checked either
# way. It reports everything and never retries.
#
#   cancellation.sh SOURCE_DIR ANC_EXE LOOP_DELAY WAV_LEVEL [ANC_ROOM]
set -uo pipefail
ANC_SOURCE_DIR=$1
anc_exe=$2
loop_delay=$3
wav_level=$4
anc_room=${5:-}
# shellcheck source=wine-session.sh
. "$ANC_SOURCE_DIR/tests/windows/wine-session.sh"

[ -f "$anc_exe" ] || fail "$anc_exe is missing: the windows preset was not built"
[ -x "$loop_delay" ] || fail "$loop_delay is missing"
[ -x "$wav_level" ] || fail "$wav_level is missing"
session_watchdog 240
# The server's own account of the program's streams: at debug level it logs
# each underrun of a playback stream.
export PULSE_SESSION_LOG_LEVEL=debug
session_begin
cp "$anc_exe" "$session_dir/run/anc.exe"

stereo=$session_dir/stereo.raw # both channels as played, from before the start
seconds=${ANC_CANCELLATION_SECONDS:-30}
within=20     # seconds from the keys
target_db=40  # below the tone

session_record "$stereo" 2
t0=$(date +%s.%N)
elapsed() { awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'; }
sleep 2.5 # the idle sink's pre-rendered silence runs out while the recorder listens

session_type "anc.exe"
session_wait_screen '^\[Enter\] Stop$' 30 || fail "no start menu: $(session_screen | tail -n 5)"
keys_at=$(elapsed)
for ((i = 0; i < 29; i++)); do
  session_keys n
done
session_wait_screen '^Step-Size = 0\.00000471$' 30 || fail "the step size did not reach 0.00000471"
keys_done=$(elapsed)

# The direction: the loop's delay at the start, measured once the tone has come
# round the loop, says whether the normal update converges (cos(w d) > 0).
direction=normal
reverse=()
sleep 3
summary() { "$loop_delay" --keys-at "$keys_at" "$stereo" | grep -E "^$1=" | cut -d= -f2-; }
says=$(summary start_says)
note "loop delay at the start: $(summary start_delay) samples; its phase asks for the $says direction"
if [ "$says" = reverse ]; then
  session_keys r
  direction=reverse
  reverse=(--reverse-at "$(elapsed)")
  note "r pressed at ${reverse[1]} s"
fi

while awk -v a="$(elapsed)" -v b="$keys_at" -v s="$seconds" 'BEGIN { exit !(a < b + s) }'; do
  sleep 0.5
done
session_keys Enter
session_type "echo rc=%ERRORLEVEL%"
session_wait_screen '^rc=[0-9]+$' 30 || fail "the program did not end after Enter"
rc=$(session_screen | grep -E '^rc=[0-9]+$' | head -n 1)
session_stop_recording "$stereo"
sleep 0.5

"$loop_delay" --keys-at "$keys_at" "${reverse[@]}" "$stereo" >"$session_dir/report.txt" ||
  fail "loop_delay could not read the recording"
cat "$session_dir/report.txt" >&2
value() { grep -E "^$1=" "$session_dir/report.txt" | cut -d= -f2-; }
note "keys: 29 x n from $keys_at s to $keys_done s after the recording started; direction $direction"

# The left channel carries the tone at 0.8 of full scale all along:
# 20 log10(0.8 / sqrt 2) = -4.95 dBFS in every 250 ms window without a gap.
onset=$(value onset_s)
left_median=$("$wav_level" --raw 2 "$stereo" 250 |
  awk -v from="$onset" '$1 >= from + 0.25 && $2 != "-inf" && $2 > -40 { print $2 }' |
  sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')

status=0
[ "$rc" = "rc=0" ] || { note "FAILED: exit status after Enter: $rc"; status=1; }
awk -v m="$left_median" 'BEGIN { exit !(m >= -5.05 && m <= -4.85) }' ||
  { note "FAILED: the left channel is not the tone at 0.8 of full scale: median $left_median dBFS"; status=1; }
reached=$(value reached_40_s)
start_delay=$(value start_delay)
# The start delays Wine gives here: 7961 samples (9 degrees at 200 Hz, 40 dB
# after 10.1 s in theory) in 30 of 30 runs on a quiet machine and in 5 of 6 on
# one with a load average of about 25, where the sixth gave 7938 (40 dB after
# 19.2 s); on loaded machines 7929, 7935 and 7955, where theory gives 29 x n no
# 40 dB at all (7955: 6.9 dB after 60 s; the run reached 7.0). A load makes
# Wine's loop start shorter, never longer: only a start delay from
# WINE_START_DELAY_LEAST up to the quiet machine's 7961 is let off. A longer
# one (a fault that delays the anti-noise: 10 samples gave 7971) is the
# program's or the test's, and a theory that finds 40 dB out of reach at it
# does not make it a skip.
WINE_START_DELAY_LEAST=7900
WINE_START_DELAY_QUIET=7961
known_out_of_reach=0
if [ -n "$start_delay" ] && [ "$start_delay" -ge "$WINE_START_DELAY_LEAST" ] 2>/dev/null &&
  [ "$start_delay" -le "$WINE_START_DELAY_QUIET" ]; then
  known_out_of_reach=1
fi
# What the loop's theory gives 29 x n for the delay measured at the start, on
# the monitor's paths ((left + right) / 2: both gains 0.5, no delay of their
# own).
predicted=
if [ -n "$anc_room" ] && [ -x "$anc_room" ] && [ "$start_delay" -ge 0 ] 2>/dev/null; then
  predicted=$("$anc_room" predict --delay "$start_delay" --noise-delay 0 --anti-delay 0 \
    --noise-gain 0.5 --anti-gain 0.5 --freq 200 --presses -29 | grep -E '^at 29 x n')
  note "the loop's theory at $start_delay samples: $predicted"
fi
predicted_40=$(printf '%s\n' "$predicted" | sed -n 's/.*40 dB after \([0-9.]*\) s.*/\1/p')
out_of_reach=0
if [ -n "$predicted" ] && ! awk -v p="$predicted_40" -v w="$within" 'BEGIN { exit !(p != "" && p <= w) }'; then
  out_of_reach=1
fi
if ! awk -v r="$reached" -v w="$within" 'BEGIN { exit !(r >= 0 && r <= w) }'; then
  if [ "$out_of_reach" = 1 ] && [ "$known_out_of_reach" = 1 ] && [ "$status" = 0 ]; then
    note "SKIPPED: the loop started at $start_delay samples, a start delay Wine is known to give here, where the theory gives 29 x n no $target_db dB within $within s ($predicted); the run's best second was $(value best_cancel_db) dB"
    status=77
  else
    note "FAILED: no second $target_db dB below the tone within $within s of the keys (reached: $reached s; best $(value best_cancel_db) dB)"
    if [ "$out_of_reach" = 1 ]; then
      note "(the theory gives 29 x n no $target_db dB at $start_delay samples either, but Wine is known to give only $WINE_START_DELAY_LEAST to $WINE_START_DELAY_QUIET samples here)"
    fi
    status=1
  fi
fi
# The direction used must be the one the measured delay's phase asked for
# when it was chosen (the first measured second), on a run reported skipped
# too. Near a quarter turn an underflow of the server can move the delay
# across it later (80 samples moved 7926 to 7932, 63 to 108 degrees at
# 200 Hz): such a turn is reported; one that no underflow explains fails.
phase=$(value first_phase_says)
if [ "$phase" != "-" ] && [ "$phase" != "$direction" ]; then
  note "FAILED: the measured delay's phase asks for $phase, the run used $direction"
  status=1
fi
turns=$(value phase_turns)
[ "$(value unexplained_phase_turns)" = 0 ] ||
  { note "FAILED: turns of the direction the delay asks for that no underflow explains: $turns"; status=1; }
[ "$turns" = none ] || note "the direction the delay asks for turned: $turns"

# Every step of the measured delay must be the server's: loop_delay puts each
# down to the underflows since the delay was last measured (of its size or
# not, and says which), or to none.
steps=$(value steps)
[ "$(value unexplained_steps)" = 0 ] ||
  { note "FAILED: steps of the loop delay that no underflow explains: $steps"; status=1; }
note "loop delay: $(value start_delay) samples at the start; per second: $(value delays); steps: $steps"
note "underflows of the playback stream in the server: $(value underflows) ($(value underflow_samples) samples: $(value underflow_list))"
server_log=$session_dir/pulse/pulse.log
note "the server's log: $(grep -cE "Implicit underrun of|Underrun on" "$server_log") underrun(s) of a playback stream while it played, $(grep -ciE "overrun|failed to push" "$server_log") overrun(s) of a record stream"
note "cancellation: 40 dB reached $(value reached_40_s) s after the keys; best second $(value best_cancel_db) dB, last $(value last_cancel_db) dB"
exit $status
