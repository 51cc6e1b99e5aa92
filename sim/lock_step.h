// One simulated run without the main loop: the canceller and a room model in
// lock step, for the sweep's many cases in parallel. It gives what `run` gives
// over run_program and the rings (the same blocks, keys and levels): block b is
// heard in capture block b + 40 after 40 silent blocks, and the keys due at a
// block are served before that block is captured. Each SimCase is private to
// its caller; nothing here is shared between threads but the tone tables,
// which are only read.
//
// Both measure the same figures per block (BlockFigures) and judge them the
// same way over one-second windows (window_figures, summarize_run).
#pragma once

#include <cstdint>
#include <vector>

#include "canceller/canceller.h"
#include "sim/key_script.h"
#include "sim/room_model.h"

// What one block tells. The narrowband terms are the microphone's samples
// (in full scale) times the cosine and sine of the tone heard in the block, at
// the sample's index from the start of the run, summed over the block: summed
// over a second they give the level of the tone's own frequency, whatever else
// the microphone hears (a lock-in over the window).
struct BlockFigures {
  double tone_rms; // the tone's path alone, as if there were no anti-noise
  double mic_rms;  // the microphone: everything it hears (broadband)
  double lock_cos; // narrowband terms at `heard_freq`
  double lock_sin;
  int played_freq;  // the tone's frequency in the block written (Hz)
  int heard_freq;   // the tone's frequency heard in the block; 0 none yet, -1 two
  int clipped;      // microphone samples at full scale
  int guard_events; // in the block written
};

struct SimCase {
  CancellerState canceller;
  RoomModel room;
  GuardDetector guard;
  PlaybackBlock queue[SLOT_COUNT]; // written and not yet heard, by slot
  // The tone of the run's frequency, computed beforehand (only read, and may
  // be shared between threads), or null: the canceller's tone cache is filled
  // from it whenever the keys bring the frequency it holds.
  const ToneTable* tone = nullptr;
};

// Runs `blocks` blocks, or up to an Enter key. Fills figures[0 .. returned - 1]
// and returns the number of blocks run. console_handle_key prints the menus:
// the caller decides where standard output goes.
uint64_t sim_run(SimCase* sim, const RoomModelConfig* room, const std::vector<KeyEvent>& keys,
                 uint64_t blocks, BlockFigures* figures);

// Block b's heard frequency, clipping and narrowband terms from its microphone
// samples; figures[0 .. b] must hold played_freq, and figures[b] the levels.
void measure_block(BlockFigures* figures, uint64_t b, const int16_t* mic, int noise_delay);

// The lag at which the noise path brings the tone to the microphone, for
// measure_block's noise_delay: the path's delay, or its response's peak (the
// lag of its largest tap, the first of equals). The lock-in's level does not
// depend on the phase the response gives the tone; what the lag decides is
// which block's tone is heard in each block, where the tone changes.
int heard_delay(const RoomPath& path);

// The one-second window ending at block `last` (the 40 blocks up to it,
// fewer at the start).
struct WindowFigures {
  bool tone_heard; // in every block of the window; else there is no figure
  double tone_mean_square;
  double mic_mean_square;
  double cancellation_db; // broadband: the tone alone over everything heard
  // Narrowband: valid while one frequency was heard over the whole window.
  bool narrow_valid;
  double tone_residual_mean_square; // what is left at the tone's frequency
  bool narrow_at_floor;             // below what the window can tell from the rest: "at least"
  double tone_cancellation_db;
  int clipped; // microphone samples at full scale in the window
};
WindowFigures window_figures(const BlockFigures* figures, uint64_t last);

// What a run reached, judged over one-second windows. A window counts only
// when the tone was heard throughout it and the microphone never clipped in it.
struct RunSummary {
  bool measured;          // the last window has a figure (the tone heard throughout)
  bool valid;             // and no clipping in it
  double reached_db;      // broadband, over the last second
  double tone_reached_db; // narrowband, over the last second (NAN: none)
  bool tone_at_floor;
  double time_to_20;      // end of the first block whose window reaches 20 dB; < 0: never
  double time_to_40;      // the same for 40 dB
  double tone_time_to_20; // the same, narrowband
  double tone_time_to_40;
  uint64_t guard_events;     // in all blocks written
  double tone_dbfs;          // over the last second
  double residual_dbfs;      // broadband, over the last second
  double tone_residual_dbfs; // narrowband (NAN: none)
  uint64_t clipped_samples;
  uint64_t clipped_blocks;
  double clipped_from;  // start of the first block that clipped (s); < 0: none
  double clipped_until; // end of the last
};

RunSummary summarize_run(const BlockFigures* figures, uint64_t blocks);

// Seconds at the end of block `block`.
double block_end_seconds(uint64_t block);
