// Where run_program's keys come from in anc-room: the key source
// (platform/keys/key_source.h) is chosen per command, and either serves a key
// script at simulated times (`run`) or passes the terminal's keys through
// (`live`).
#pragma once

#include <vector>

#include "canceller/canceller.h"
#include "sim/key_script.h"

// `run`: keys from a script, against the lock-step room without advance on
// write. console_key_waiting() is true while a key is due at the current block
// (the blocks the program has written); when none is, it lets the room capture
// the next block and returns false. So every key due at a block is served before
// that block is captured, and simulated time only moves when the keys allow.
void keys_use_script(const std::vector<KeyEvent>& events);

// `live`: the terminal's keys. Each key read is also applied, silently, to a
// shadow of the settings, for the meter.
void keys_use_terminal();
bool keys_terminal_available();

struct ShadowSettings {
  double step_size;
  double noise_freq;
  bool anc_on;
  bool adapting;
};
ShadowSettings keys_shadow_settings(); // safe from any thread

// Applies `key` to `state` as console_handle_key does, with the menu and status
// lines it prints thrown away.
void apply_key_silently(CancellerState* state, char key);
