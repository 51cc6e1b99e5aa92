// The key-source table (platform/keys/key_source.h) where the wave calls are
// the system's and there is no terminal layer (anc-room.exe): the keys come
// from the source a command chooses, and with none chosen Enter comes at once,
// so that a loop started without one stops rather than waits. The probe, the
// one command of that build that runs the program's loop, chooses its own.
#include "console/keyboard.h"
#include "platform/keys/key_source.h"

#include <cstring>

namespace {

constexpr int KEY_ENTER_CODE = 13;

bool no_key_waiting() {
  return true;
}

int no_key_read() {
  return KEY_ENTER_CODE;
}

const KeySource NONE = {.name = "none", .key_waiting = no_key_waiting, .read_key = no_key_read};
const KeySource* chosen = nullptr;
void (*on_poll)() = nullptr;

} // namespace

const KeySource* const KEY_SOURCES[] = {&NONE, nullptr};

const KeySource* key_source_find(const char* name) {
  for (int i = 0; KEY_SOURCES[i] != nullptr; ++i) {
    if (std::strcmp(KEY_SOURCES[i]->name, name) == 0) {
      return KEY_SOURCES[i];
    }
  }
  return nullptr;
}

void key_source_use(const KeySource* source) {
  chosen = source;
}

const KeySource* key_source_current() {
  return chosen != nullptr ? chosen : KEY_SOURCES[0];
}

void key_source_on_poll(void (*poll)()) {
  on_poll = poll;
}

bool console_key_waiting() {
  if (on_poll != nullptr) {
    on_poll();
  }
  return key_source_current()->key_waiting();
}

int console_read_key() {
  return key_source_current()->read_key();
}
