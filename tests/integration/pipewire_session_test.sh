#!/usr/bin/env bash
# scripts/pipewire-session as the tests rely on it, on one route (alsa|pulse):
# ALSA's default device takes that route; the null sink is the default sink and
# its monitor the default source; a stereo tone played on the left only comes
# back in mono at half its level, (left + right) / 2; stop ends the daemon and
# the session manager; and a server whose owner has gone stops by itself. On
# the alsa route with an unpacked plugin, also: the plugin's folder given
# relative to the current folder works as an absolute one does, and a plugin
# that ALSA cannot load fails the start with ALSA's reason, leaving no server.
# With a room (two responses): the room's virtual sink is the default sink and
# the null sink's monitor still the default source; responses that are not
# both given, or not readable 8000 Hz mono WAVs, fail the start with a message.
#
#   pipewire_session_test.sh ROUTE WORK_DIR [ALSA_PLUGIN_DIR]
set -euo pipefail

route=$1
work=$2
plugin=${3:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
session=$work/session

for tool in pipewire wireplumber pactl aplay arecord sox; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "pipewire_session: SKIPPED: $tool not installed"
    exit 77
  }
done

rm -rf "$work"
mkdir -p "$work"
export PIPEWIRE_SESSION_ROUTE=$route PIPEWIRE_SESSION_ALSA_PLUGIN=$plugin
export PIPEWIRE_SESSION_RATE=8000 PIPEWIRE_SESSION_QUANTUM=200 PIPEWIRE_SESSION_POWER_OF_TWO=0
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
trap '"$root/scripts/pipewire-session" stop "$session" || true' EXIT

"$root/scripts/pipewire-session" start "$session"
read -r -a pids <"$session/pid"
[ "${#pids[@]}" -eq 2 ] || fail "pid holds ${#pids[@]} pids, not the daemon's and the manager's"
(
  set -e
  # shellcheck disable=SC1091
  . "$session/env"
  info=$(pactl info)
  grep -qx 'Default Sink: anc' <<<"$info" || echo "FAIL: the default sink is not anc"
  grep -qx 'Default Source: anc.monitor' <<<"$info" || echo "FAIL: the default source is not anc.monitor"
  case $route in
  alsa) plugin_name="PipeWire PCM I/O Plugin" ;;
  pulse) plugin_name="PulseAudio PCM I/O Plugin" ;;
  esac
  sox -n -r 8000 -c 2 -b 16 "$work/left.wav" synth 2 sine 300 sine 300 remix 1 0 vol 0.5
  arecord -q -D default -f S16_LE -r 8000 -c 1 -d 2 "$work/heard.wav" &
  recorder=$!
  sleep 0.3
  timeout 10 aplay -v -D default "$work/left.wav" >"$work/aplay.txt" 2>&1
  wait "$recorder"
  grep -q "$plugin_name" "$work/aplay.txt" || echo "FAIL: aplay's default device is not the $plugin_name"
  peak=$(sox "$work/heard.wav" -n stat 2>&1 | awk '/Maximum amplitude/ { print $3 }')
  echo "played a 0.5 sine on the left; heard in mono with peak $peak"
  awk -v p="$peak" 'BEGIN { exit !(p > 0.24 && p < 0.26) }' ||
    echo "FAIL: heard peak $peak, not (0.5 + 0) / 2"
) >"$work/checks.txt" 2>&1 || true
cat "$work/checks.txt"
failures=$((failures + $(grep -c '^FAIL' "$work/checks.txt" || true)))

"$root/scripts/pipewire-session" stop "$session"
for pid in "${pids[@]}"; do
  kill -0 "$pid" 2>/dev/null && fail "pid $pid still runs after stop"
done

# An owner that goes takes the server with it.
sleep 60 &
owner=$!
PIPEWIRE_SESSION_OWNER=$owner "$root/scripts/pipewire-session" start "$session"
read -r -a pids <"$session/pid"
kill "$owner"
wait "$owner" 2>/dev/null || true
for _ in $(seq 50); do
  alive=0
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
  [ "$alive" -eq 0 ] && break
  sleep 0.1
done
[ "$alive" -eq 0 ] || fail "the server outlived its owner by 5 s"

# The plugin's folder as given on a command line: relative to the current
# folder. ALSA reads a relative library path as one under its own plugin
# folder, so the session must name it absolutely; and a plugin that ALSA
# cannot load is listed by aplay -L all the same, so the start must open the
# devices to find out. Each case: a name, the folder, and what start must do.
if [ "$route" = alsa ] && [ -n "$plugin" ]; then
  broken=$work/broken-plugin
  mkdir -p "$broken/usr/lib/plugins/alsa-lib"
  : >"$broken/usr/lib/plugins/alsa-lib/libasound_module_pcm_pipewire.so" # not a library
  cases=(
    "the unpacked plugin, relative|$(dirname "$plugin")|$(basename "$plugin")|start"
    "a plugin ALSA cannot load, relative|$work|broken-plugin|fail"
  )
  for entry in "${cases[@]}"; do
    IFS="|" read -r name from folder expect <<<"$entry"
    status=0
    (cd "$from" && PIPEWIRE_SESSION_ALSA_PLUGIN=$folder "$root/scripts/pipewire-session" start "$session") \
      >"$work/start.txt" 2>&1 || status=$?
    case $expect in
    start)
      [ "$status" -eq 0 ] || {
        cat "$work/start.txt"
        fail "$name: start exited $status"
        continue
      }
      grep -q 'lib "/' "$session/alsa-route.conf" ||
        fail "$name: the route names the plugin by a relative path: $(grep lib "$session/alsa-route.conf")"
      (
        # shellcheck disable=SC1091
        . "$session/env"
        timeout 10 aplay -q -D default -t raw -f S16_LE -r 8000 -c 2 -s 800 /dev/zero
      ) >"$work/play.txt" 2>&1 || fail "$name: a client cannot play through the route: $(cat "$work/play.txt")"
      "$root/scripts/pipewire-session" stop "$session"
      ;;
    fail)
      echo "$name: $(cat "$work/start.txt")"
      [ "$status" -eq 1 ] || fail "$name: start exited $status, not 1"
      grep -q "default capture device does not open through the alsa route: ." "$work/start.txt" ||
        fail "$name: start did not say which device failed and why"
      [ ! -f "$session/pid" ] || fail "$name: a failed start left $session/pid"
      pgrep -f "$session/config/pipewire.conf" >/dev/null && fail "$name: a failed start left its server running"
      ;;
    esac
  done
fi

# A room: the virtual sink is the default sink and the null sink's monitor is
# still the default source (not the virtual sink's, which hears the dry
# signal); the responses are refused, before anything starts, unless both are
# given and each is a readable 8000 Hz mono WAV. Each case: a name, the left
# and the right response, and what start must say (empty: start).
sox -n -r 8000 -c 1 -b 16 "$work/tap.wav" synth 0.01 sine 0 vol 0
sox -n -r 8000 -c 2 -b 16 "$work/stereo.wav" synth 0.01 sine 0 vol 0
sox -n -r 48000 -c 1 -b 16 "$work/48k.wav" synth 0.01 sine 0 vol 0
printf 'not a wav' >"$work/text.wav"
room_cases=(
  "both responses|$work/tap.wav|$work/tap.wav|"
  "the left alone|$work/tap.wav||go together: give both responses or neither"
  "the right alone||$work/tap.wav|go together: give both responses or neither"
  "a missing file|$work/tap.wav|$work/none.wav|PIPEWIRE_SESSION_RIGHT_IR: '$work/none.wav' is not a file"
  "not a WAV|$work/text.wav|$work/tap.wav|PIPEWIRE_SESSION_LEFT_IR: '$work/text.wav' is not a WAV file"
  "stereo|$work/tap.wav|$work/stereo.wav|stereo.wav' is not 8000 Hz mono: 8000 Hz, channels 2"
  "48 kHz|$work/48k.wav|$work/tap.wav|48k.wav' is not 8000 Hz mono: 48000 Hz, channels 1"
)
if [ "$(id -u)" -ne 0 ]; then # root reads a file whatever its mode
  cp "$work/tap.wav" "$work/locked.wav"
  chmod 000 "$work/locked.wav"
  room_cases+=("unreadable|$work/locked.wav|$work/tap.wav|PIPEWIRE_SESSION_LEFT_IR: '$work/locked.wav' cannot be read")
fi
for entry in "${room_cases[@]}"; do
  IFS="|" read -r name left right expect <<<"$entry"
  status=0
  PIPEWIRE_SESSION_LEFT_IR=$left PIPEWIRE_SESSION_RIGHT_IR=$right \
    "$root/scripts/pipewire-session" start "$session" >"$work/start.txt" 2>&1 || status=$?
  if [ -z "$expect" ]; then
    [ "$status" -eq 0 ] || {
      fail "$name: start exited $status: $(cat "$work/start.txt")"
      continue
    }
    info=$(
      # shellcheck disable=SC1091
      . "$session/env"
      pactl info
    )
    grep -qx 'Default Sink: room' <<<"$info" || fail "$name: the default sink is not the room"
    grep -qx 'Default Source: anc.monitor' <<<"$info" ||
      fail "$name: the default source is not anc.monitor: $(grep 'Default Source' <<<"$info")"
    "$root/scripts/pipewire-session" stop "$session"
  else
    echo "$name: $(cat "$work/start.txt")"
    [ "$status" -eq 1 ] || fail "$name: start exited $status, not 1"
    grep -qF "$expect" "$work/start.txt" || fail "$name: start did not say '$expect'"
    [ ! -f "$session/pid" ] || fail "$name: a refused start left $session/pid"
  fi
done

[ "$failures" -eq 0 ] || {
  echo "pipewire_session ($route): $failures checks failed"
  exit 1
}
echo "pipewire_session ($route): all checks passed"
