#!/usr/bin/env bash
# soak_analyze on small recordings made with sox: 20 s of a 100 Hz tone on the
# left (0.8) and its inverse on the right, so the monitor's mix cancels, with
# one fault put in per case. Each case: the recording, the exit status
# expected, a figure it must print (key=value) and the analyser's options.
#
#   soak_analyze_test.sh SOAK_ANALYZE WORK_DIR
#
# Exits 77 (skipped) when sox is not installed.
set -euo pipefail

analyze=$(realpath "${1:?SOAK_ANALYZE}")
work=${2:?WORK_DIR}
command -v sox >/dev/null 2>&1 || {
  echo "SKIPPED: sox not installed"
  exit 77
}
rm -rf "$work"
mkdir -p "$work"
cd "$work"

sox -n -r 8000 -c 2 -b 16 cancelled.wav synth 20 sine 100 0 0 sine 100 0 50 vol 0.8
# The right channel silent from 12 s to 13 s: the tone is heard for a second.
sox -n -r 8000 -c 2 -b 16 tone_only.wav synth 20 sine 100 0 0 sine 100 0 50 vol 0.8 remix 1 0
sox cancelled.wav a.wav trim 0 12
sox tone_only.wav b.wav trim 12 1
sox cancelled.wav c.wav trim 13
sox a.wav b.wav c.wav lost_second.wav
# One 200-frame block missing at 10 s (2.5 periods: half a period of phase).
sox cancelled.wav a.wav trim 0 80000s
sox cancelled.wav c.wav trim 80200s
sox a.wav c.wav dropped_block.wav

failed=0
while read -r file status figure options; do
  set +e
  # shellcheck disable=SC2086
  out=$("$analyze" "$file" $options)
  got=$?
  set -e
  if [ "$got" != "$status" ] || ! grep -qx "${figure/=/ }" <<<"$out"; then
    echo "FAIL: $file $options: exit $got (want $status), want \"$figure\" in:"
    echo "$out"
    failed=1
  else
    echo "ok: $file $options: exit $got, $figure"
  fi
done <<'CASES'
cancelled.wav     0 seconds_lost=0   --converged 5
lost_second.wav   1 seconds_lost=1   --converged 5
lost_second.wav   0 seconds_lost=0   --converged 14
cancelled.wav     1 seconds_judged=0 --converged 30
dropped_block.wav 1 drops=1          --converged 5
CASES
exit "$failed"
