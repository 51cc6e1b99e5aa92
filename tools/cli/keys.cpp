#include "tools/cli/keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "console/console.h"
#include "platform/keys/key_source.h"
#include "platform/room/room.h"

namespace {

std::vector<KeyEvent> script;
size_t next_event = 0;

std::mutex shadow_lock;
CancellerState shadow;

bool script_key_waiting() {
  if (next_event < script.size() && script[next_event].block <= room_counters().blocks_written) {
    return true;
  }
  room_advance();
  return false;
}

int script_read_key() {
  return next_event < script.size() ? static_cast<unsigned char>(script[next_event++].key) : 13;
}

// The terminal's keys, each also applied to the shadow for the meter.
bool metered_key_waiting() {
  return key_source_find("terminal")->key_waiting();
}

int metered_read_key() {
  const int key = key_source_find("terminal")->read_key();
  std::lock_guard<std::mutex> guard(shadow_lock);
  apply_key_silently(&shadow, static_cast<char>(key));
  return key;
}

// anc-room's own key sources, beside the platform's table.
const KeySource SCRIPT_KEYS = {
    .name = "script", .key_waiting = script_key_waiting, .read_key = script_read_key};
const KeySource METERED_TERMINAL_KEYS = {
    .name = "terminal", .key_waiting = metered_key_waiting, .read_key = metered_read_key};

} // namespace

void keys_use_script(const std::vector<KeyEvent>& events) {
  script = events;
  next_event = 0;
  key_source_use(&SCRIPT_KEYS);
}

void keys_use_terminal() {
  std::lock_guard<std::mutex> guard(shadow_lock);
  canceller_init(&shadow);
  key_source_use(&METERED_TERMINAL_KEYS);
}

bool keys_terminal_available() {
  return key_source_find("terminal") != nullptr;
}

ShadowSettings keys_shadow_settings() {
  std::lock_guard<std::mutex> guard(shadow_lock);
  return ShadowSettings{shadow.step_size, shadow.noise_freq, shadow.anc_on, shadow.adapting};
}

void apply_key_silently(CancellerState* state, char key) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && sink >= 0) {
    dup2(sink, STDOUT_FILENO);
  }
  console_handle_key(state, key);
  std::fflush(stdout);
  if (saved >= 0 && sink >= 0) {
    dup2(saved, STDOUT_FILENO);
  }
  if (sink >= 0) {
    close(sink);
  }
  if (saved >= 0) {
    close(saved);
  }
}
