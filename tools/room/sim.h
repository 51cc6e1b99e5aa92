// One simulated run without the main loop: the canceller and a room model in
// lock step, for the sweep's many cases in parallel. It gives what `run` gives
// over run_program and the rings (the same blocks, keys and levels): block b is
// heard in capture block b + 40 after 40 silent blocks, and the keys due at a
// block are served before that block is captured. Each SimCase is private to
// its caller; nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <vector>

#include "canceller/canceller.h"
#include "platform/room/room_model.h"
#include "tools/room/key_script.h"

struct SimCase {
  CancellerState canceller;
  RoomModel room;
  GuardDetector guard;
  PlaybackBlock queue[SLOT_COUNT]; // written and not yet heard, by slot
};

// Runs `blocks` blocks, or up to an Enter key. Fills levels[0 .. returned - 1]
// and returns the number of blocks run. console_handle_key prints the menus:
// the caller decides where standard output goes.
uint64_t sim_run(SimCase* sim, const RoomModelConfig* room, const std::vector<KeyEvent>& keys,
                 uint64_t blocks, RoomBlockLevels* levels);

// What a run reached. Cancellation is always over a one-second window (the 40
// blocks ending at a block, fewer at the start): the tone's mean square at the
// microphone over the microphone's mean square, in dB.
struct RunSummary {
  double reached_db;     // over the last second
  double time_to_20;     // end of the first block whose window reaches 20 dB; < 0: never
  double time_to_40;     // the same for 40 dB
  uint64_t guard_events; // in all blocks written
  double tone_dbfs;      // over the last second
  double residual_dbfs;  // over the last second
};

RunSummary summarize_run(const RoomBlockLevels* levels, uint64_t blocks);

// The one-second window ending at block `last` (inclusive).
struct WindowLevels {
  double tone_mean_square;
  double mic_mean_square;
  double cancellation_db;
};
WindowLevels window_levels(const RoomBlockLevels* levels, uint64_t last);

// Seconds at the end of block `block`.
double block_end_seconds(uint64_t block);
