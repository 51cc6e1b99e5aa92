// The key-source table (platform/keys/key_source.h) where the wave calls are
// the system's and there is no terminal layer (anc-room.exe): the keys come
// from the source a command chooses, and with none chosen Enter comes at once,
// so that a loop started without one stops rather than waits. The probe, the
// one command of that build that runs the program's loop, chooses its own.
#include "platform/keys/key_source.h"

namespace {

constexpr int KEY_ENTER_CODE = 13;

bool no_key_waiting() {
  return true;
}

int no_key_read() {
  return KEY_ENTER_CODE;
}

const KeySource NONE = {.name = "none", .key_waiting = no_key_waiting, .read_key = no_key_read};

} // namespace

const KeySource* const KEY_SOURCES[] = {&NONE, nullptr};
