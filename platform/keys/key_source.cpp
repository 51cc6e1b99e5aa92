// The two console key calls over the source chosen from the build's table.
#include "platform/keys/key_source.h"

#include <cstring>

#include "console/keyboard.h"

namespace {

const KeySource* chosen = nullptr;
void (*on_poll)() = nullptr;

} // namespace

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
