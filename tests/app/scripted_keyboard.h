// A scripted keyboard for the main loop's tests. The loop makes one key test per
// pass, so the key tests count the passes: pass p is the one whose key test is
// the p-th (from 0). Each pass runs its block step, then its key test.
#pragma once

#include <functional>
#include <vector>

#include "console/keyboard.h"

// A key that is waiting from pass `from_pass` on. Keys are read in script
// order, so several keys with the same pass are keys typed quickly.
struct ScriptedKey {
  int from_pass;
  int code;
};

// Something the world does in pass `pass`, between its block step and its key
// test: a capture buffer filled here is seen by the block step of pass + 1.
struct PassEvent {
  int pass;
  std::function<void()> action;
};

void keyboard_script(std::vector<ScriptedKey> keys, std::vector<PassEvent> events = {});

// Key tests made so far: during pass p's block step this is p.
int keyboard_passes();

// The pass in which each key was read, in order.
const std::vector<int>& keyboard_read_passes();

// True when the loop went on long after the script had ended (or read a key
// that was not waiting); the keyboard then typed Enter to stop it.
bool keyboard_ran_out();
