#!/usr/bin/env bash
# The loop of `anc` on the sound server that the environment points at (after
# `. DIR/env` of scripts/pulse-session or scripts/pipewire-session), over
# fresh starts: each start runs anc at 50 Hz (z three times, n 29 times) for a
# few seconds and measures the loop delay modulo 160 frames from the phase of
# the first anti-noise in a recording of the monitor; then anc at 200 Hz with
# n 29 times for 22 s, and the time to 40 dB of cancellation.
#
#   tests/wave/measure_loop.sh ANC LOOP_PHASE STARTS [OUT_DIR]
#
# One line per start: "start I delay_mod_160 D reached_40db_at T" (T in
# seconds after the keys, or "none"), and anc's standard error beside it.
set -euo pipefail
anc=$1
loop_phase=$2
starts=$3
out=${4:-$(mktemp -d)}
mkdir -p "$out"

one_run() { # keys seconds wav log
  parecord --device=anc.monitor --channels=2 --rate=8000 --format=s16le --file-format=wav "$3" &
  local recorder=$!
  sleep 0.5
  (sleep 0.3; printf '%s' "$1"; sleep "$2"; printf '\r'; sleep 1) |
    script -qfec "$anc" /dev/null >"$4" 2>&1 || true
  sleep 0.3
  kill -INT "$recorder"
  wait "$recorder" 2>/dev/null || true
}

n29=nnnnnnnnnnnnnnnnnnnnnnnnnnnnn
for i in $(seq 1 "$starts"); do
  one_run "zzz$n29" 3 "$out/phase-$i.wav" "$out/phase-$i.log"
  delay=$("$loop_phase" "$out/phase-$i.wav" 50 | awk '/^delay_mod/ {print $3}' || true)
  one_run "$n29" 22 "$out/cancel-$i.wav" "$out/cancel-$i.log"
  reached=$("$loop_phase" "$out/cancel-$i.wav" 200 1.2 | awk '/^reached_40db_at/ {print $2}' || true)
  errors=$(grep -a '^anc:\|DEBUG' "$out/phase-$i.log" | tr '\r\n' '  ' || true)
  echo "start $i delay_mod_160 ${delay:-none} reached_40db_at ${reached:-none} $errors"
done
