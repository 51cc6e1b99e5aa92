# Shared by the tests that run the Windows program under Wine. Sourced, not run.
#
# A session is one temporary folder holding everything a test starts:
#   - a private PulseAudio server with a null sink (scripts/pulse-session);
#   - a Wine prefix of its own, initialised with `wineboot -i`, and the folder
#     for its server's socket (Wine makes one under TMPDIR where there is no
#     /run/user/UID, and leaves it behind when the server ends);
#   - a private tmux server whose one pane runs `wine cmd`, the Windows command
#     prompt on a Wine console: the program is typed there and the keys are sent
#     there, since Wine's terminal console only starts reading the terminal once
#     a program makes a blocking console read, which the prompt does.
# session_end stops all of it (tmux by its socket, Wine with `wineserver -k` on
# the prefix, PulseAudio and our recorders by their pids) and removes the folder;
# it runs on every exit, and a watchdog ends a test that runs too long.
#
# Exit status 77 means skipped: ctest shows the test as skipped with the reason.

SKIP=77
session_dir=""
session_tmux=""
session_pids=()

skip() {
  echo "SKIPPED: $*" >&2
  exit "$SKIP"
}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

note() {
  echo "$*" >&2
}

# session_need_tools: skips the test, with the reason, where Wine or the sound
# server cannot run.
session_need_tools() {
  local tool
  for tool in wine wineboot wineserver tmux pulseaudio pactl parecord; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps installs it)"
  done
}

# session_watchdog SECONDS: ends this test (with cleanup) after SECONDS.
session_watchdog() {
  local seconds=$1 self=$$
  (
    trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    sleep "$seconds" &
    nap=$!
    wait "$nap"
    echo "FAILED: watchdog: the test ran longer than $seconds s" >&2
    kill -TERM "$self" 2>/dev/null
  ) </dev/null >/dev/null 2>&1 &
  session_pids+=($!)
}

session_end() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$session_tmux" ]; then
    tmux -L "$session_tmux" kill-server >/dev/null 2>&1 || true
  fi
  if [ -n "$session_dir" ] && [ -d "$session_dir/prefix" ]; then
    TMPDIR="$session_dir/tmp" WINEPREFIX="$session_dir/prefix" wineserver -k >/dev/null 2>&1 || true
    TMPDIR="$session_dir/tmp" WINEPREFIX="$session_dir/prefix" timeout 20 wineserver -w \
      >/dev/null 2>&1 || true
  fi
  local pid
  for pid in "${session_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  if [ -n "$session_dir" ]; then
    "$ANC_SOURCE_DIR/scripts/pulse-session" stop "$session_dir/pulse" >/dev/null 2>&1 || true
    if [ -n "${ANC_KEEP_SESSION:-}" ]; then
      note "session kept in $session_dir"
    else
      rm -rf "$session_dir"
    fi
  fi
  exit "$rc"
}

# session_begin: the sound server, the Wine prefix and the prompt, ready for
# input. Sets session_dir; the program's folder is $session_dir/run (Z:...).
session_begin() {
  session_need_tools
  session_dir=$(mktemp -d "${TMPDIR:-/tmp}/anc-wine-test.XXXXXX" 2>/dev/null) &&
    session_dir=$(cd "$session_dir" && pwd) ||
    { session_dir="" && fail "cannot make a temporary folder in '${TMPDIR:-/tmp}'"; }
  trap session_end EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
  mkdir -p "$session_dir/run" "$session_dir/tmp"

  "$ANC_SOURCE_DIR/scripts/pulse-session" start "$session_dir/pulse" ||
    fail "the private PulseAudio server did not start"

  cat >"$session_dir/env" <<ENV
. $session_dir/pulse/env
export WINEPREFIX=$session_dir/prefix WINEARCH=win32 WINEDEBUG=-all TMPDIR=$session_dir/tmp
export WINEDLLOVERRIDES=mscoree,mshtml=
unset DISPLAY WAYLAND_DISPLAY
ENV
  # shellcheck disable=SC1091
  (. "$session_dir/env" && timeout 120 wineboot -i >"$session_dir/wineboot.log" 2>&1) ||
    skip "Wine cannot run here: wineboot -i failed ($(tail -n 3 "$session_dir/wineboot.log" | tr '\n' ' '))"

  cat >"$session_dir/prompt" <<SH
#!/bin/sh
. $session_dir/env
cd $session_dir/run
exec wine cmd
SH
  chmod +x "$session_dir/prompt"
  session_tmux="anc-wine-$$-$RANDOM"
  tmux -L "$session_tmux" -f /dev/null new-session -d -x 200 -y 50 "$session_dir/prompt" ||
    fail "tmux did not start"
  tmux -L "$session_tmux" set-option -g history-limit 100000 >/dev/null
  session_wait_screen '^Z:.*>$' 60 || fail "no prompt from wine cmd: $(session_screen | tail -n 5)"
}

# session_screen: the pane's whole text, scrollback included.
session_screen() {
  tmux -L "$session_tmux" capture-pane -p -J -S - -t 0
}

# session_wait_screen REGEX SECONDS: waits until a line of the screen matches.
session_wait_screen() {
  local regex=$1 seconds=$2 i
  for ((i = 0; i < seconds * 10; i++)); do
    session_screen | grep -Eq -- "$regex" && return 0
    sleep 0.1
  done
  return 1
}

# session_count_screen REGEX: how many lines of the screen match.
session_count_screen() {
  session_screen | grep -Ec -- "$1" || true
}

# session_type TEXT: types a line at the prompt, then Enter.
session_type() {
  tmux -L "$session_tmux" send-keys -t 0 -l -- "$1"
  tmux -L "$session_tmux" send-keys -t 0 Enter
}

# session_keys KEY...: sends keys by tmux name (a, Space, Enter, Up, ...).
session_keys() {
  tmux -L "$session_tmux" send-keys -t 0 "$@"
}

# session_pulse CMD...: runs a PulseAudio client against the private server.
session_pulse() {
  (. "$session_dir/pulse/env" && "$@")
}

# session_wait_playing SECONDS: waits until the program's playback stream is on
# the null sink, that is, until it has opened its devices.
session_wait_playing() {
  local seconds=$1 i
  for ((i = 0; i < seconds * 10; i++)); do
    [ -n "$(session_pulse pactl list short sink-inputs)" ] && return 0
    sleep 0.1
  done
  return 1
}

# session_record FILE [CHANNELS]: records the null sink's monitor (what the
# program's microphone hears when CHANNELS is 1) as raw s16le at 8000 Hz, in the
# background until session_end or session_stop_recording.
session_record() {
  local file=$1 channels=${2:-1}
  (
    . "$session_dir/pulse/env"
    exec parecord --raw --device=anc.monitor --channels="$channels" --rate=8000 \
      --format=s16le --latency-msec=20 "$file"
  ) </dev/null >/dev/null 2>&1 &
  session_pids+=($!)
  echo $! >"$file.pid"
}

session_stop_recording() {
  local file=$1
  kill -TERM "$(cat "$file.pid")" 2>/dev/null || true
}
