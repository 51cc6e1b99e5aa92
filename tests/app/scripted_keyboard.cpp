/*
 * Plays a fixed list of keys and world events to the main loop, with the count of key tests as its
 * clock. keyboard_script resets the state for a test; console_key_waiting then advances the clock
 * and runs the events due, and console_read_key hands out the next key under that same pass
 * number.
 */
#include "tests/app/scripted_keyboard.h"

#include <cstddef>

namespace {

constexpr int KEY_ENTER_CODE = 13;
constexpr int PASSES_AFTER_SCRIPT = 10000; // then the loop is taken as stuck

std::vector<ScriptedKey> keys;
std::vector<PassEvent> events;
size_t next_key = 0;
int passes = 0;
int last_scripted_pass = 0;
bool ran_out = false;
std::vector<int> read_passes;

} // namespace

void keyboard_script(std::vector<ScriptedKey> script, std::vector<PassEvent> world) {
  keys = std::move(script);
  events = std::move(world);
  next_key = 0;
  passes = 0;
  ran_out = false;
  read_passes.clear();
  last_scripted_pass = 0;
  for (const ScriptedKey& key : keys) {
    last_scripted_pass = key.from_pass > last_scripted_pass ? key.from_pass : last_scripted_pass;
  }
  for (const PassEvent& event : events) {
    last_scripted_pass = event.pass > last_scripted_pass ? event.pass : last_scripted_pass;
  }
}

int keyboard_passes() {
  return passes;
}

const std::vector<int>& keyboard_read_passes() {
  return read_passes;
}

bool keyboard_ran_out() {
  return ran_out;
}

bool console_key_waiting() {
  const int pass = passes++;
  for (const PassEvent& event : events) {
    if (event.pass == pass) {
      event.action();
    }
  }
  // With a last scripted pass of 5 this first holds at pass 10006. The Enter is due from that same
  // pass, so this very test already reports it.
  if (next_key == keys.size() && pass > last_scripted_pass + PASSES_AFTER_SCRIPT) {
    ran_out = true;
    keys.push_back({pass, KEY_ENTER_CODE});
  }
  return next_key < keys.size() && keys[next_key].from_pass <= pass;
}

int console_read_key() {
  read_passes.push_back(passes - 1);
  if (next_key < keys.size() && keys[next_key].from_pass <= passes - 1) {
    return keys[next_key++].code;
  }
  ran_out = true;
  return KEY_ENTER_CODE;
}
