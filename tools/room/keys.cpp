#include "tools/room/keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "console/console.h"
#include "platform/room/room.h"

// The linker renames run_program's references to the two key calls (by their
// mangled names) to these wrappers, and the originals to __real_.
#define WRAPPED_KEY_WAITING __wrap__Z19console_key_waitingv
#define WRAPPED_READ_KEY __wrap__Z16console_read_keyv
extern "C" bool WRAPPED_KEY_WAITING();
extern "C" int WRAPPED_READ_KEY();
#ifdef ANC_ROOM_TERMINAL_KEYS
extern "C" bool __real__Z19console_key_waitingv();
extern "C" int __real__Z16console_read_keyv();
#define TERMINAL_KEY_WAITING __real__Z19console_key_waitingv
#define TERMINAL_READ_KEY __real__Z16console_read_keyv
#endif

namespace {

enum KeySource { KEYS_NONE, KEYS_SCRIPT, KEYS_TERMINAL };

KeySource source = KEYS_NONE;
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

} // namespace

void keys_use_script(const std::vector<KeyEvent>& events) {
  script = events;
  next_event = 0;
  source = KEYS_SCRIPT;
}

void keys_use_terminal() {
  std::lock_guard<std::mutex> guard(shadow_lock);
  canceller_init(&shadow);
  source = KEYS_TERMINAL;
}

bool keys_terminal_available() {
#ifdef ANC_ROOM_TERMINAL_KEYS
  return true;
#else
  return false;
#endif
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

// The wrapped key seam: run_program's calls arrive here.
bool WRAPPED_KEY_WAITING() {
  switch (source) {
  case KEYS_SCRIPT:
    return script_key_waiting();
#ifdef ANC_ROOM_TERMINAL_KEYS
  case KEYS_TERMINAL:
    return TERMINAL_KEY_WAITING();
#endif
  default:
    return false;
  }
}

int WRAPPED_READ_KEY() {
  switch (source) {
  case KEYS_SCRIPT:
    return next_event < script.size() ? static_cast<unsigned char>(script[next_event++].key) : 13;
#ifdef ANC_ROOM_TERMINAL_KEYS
  case KEYS_TERMINAL: {
    const int key = TERMINAL_READ_KEY();
    std::lock_guard<std::mutex> guard(shadow_lock);
    apply_key_silently(&shadow, static_cast<char>(key));
    return key;
  }
#endif
  default:
    return 13;
  }
}
