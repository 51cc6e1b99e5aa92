// The key-source table where there is a terminal: the controlling terminal
// (platform/terminal) by default, and "none", where no key ever arrives.
#include "platform/keys/key_source.h"
#include "platform/terminal/terminal_keys.h"

namespace {

constexpr int KEY_ENTER_CODE = 13;

bool no_key_waiting() {
  return false;
}

int no_key_read() {
  return KEY_ENTER_CODE;
}

const KeySource TERMINAL = {
    .name = "terminal", .key_waiting = terminal_key_waiting, .read_key = terminal_read_key};
const KeySource NONE = {.name = "none", .key_waiting = no_key_waiting, .read_key = no_key_read};

} // namespace

const KeySource* const KEY_SOURCES[] = {&TERMINAL, &NONE, nullptr};
