#include "tools/room/sim.h"

#include <cmath>
#include <cstring>

#include "console/console.h"

uint64_t sim_run(SimCase* sim, const RoomModelConfig* room, const std::vector<KeyEvent>& keys,
                 uint64_t blocks, RoomBlockLevels* levels) {
  canceller_init(&sim->canceller);
  room_model_init(&sim->room, room);
  guard_detector_init(&sim->guard);
  std::memset(sim->queue, 0, sizeof(sim->queue));
  size_t next_key = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    while (next_key < keys.size() && keys[next_key].block <= b) {
      const char key = keys[next_key++].key;
      console_handle_key(&sim->canceller, key);
      if (key == KEY_ENTER) {
        return b;
      }
    }
    // The slot heard now holds the block written 40 blocks ago (silence at
    // first); the block processed now takes its place, to be heard 40 later.
    PlaybackBlock* slot = &sim->queue[b % SLOT_COUNT];
    CaptureBlock mic;
    room_model_hear(&sim->room, slot, &mic, &levels[b]);
    canceller_process_block(&sim->canceller, &mic, slot);
    levels[b].guard_events = guard_detector_feed(&sim->guard, slot);
  }
  return blocks;
}

double block_end_seconds(uint64_t block) {
  return static_cast<double>(block + 1) * BLOCK_LENGTH / SAMPLE_RATE;
}

WindowLevels window_levels(const RoomBlockLevels* levels, uint64_t last) {
  const uint64_t first = last + 1 >= SLOT_COUNT ? last + 1 - SLOT_COUNT : 0;
  double tone = 0.0;
  double mic = 0.0;
  for (uint64_t b = first; b <= last; ++b) {
    tone = tone + levels[b].tone_rms * levels[b].tone_rms;
    mic = mic + levels[b].mic_rms * levels[b].mic_rms;
  }
  const double n = static_cast<double>(last - first + 1);
  WindowLevels window;
  window.tone_mean_square = tone / n;
  window.mic_mean_square = mic / n;
  window.cancellation_db = room_cancellation_db(window.tone_mean_square, window.mic_mean_square);
  return window;
}

RunSummary summarize_run(const RoomBlockLevels* levels, uint64_t blocks) {
  RunSummary summary{0.0, -1.0, -1.0, 0, room_dbfs(0.0), room_dbfs(0.0)};
  for (uint64_t b = 0; b < blocks; ++b) {
    summary.guard_events += static_cast<uint64_t>(levels[b].guard_events);
    const double db = window_levels(levels, b).cancellation_db;
    if (summary.time_to_20 < 0.0 && db >= 20.0) {
      summary.time_to_20 = block_end_seconds(b);
    }
    if (summary.time_to_40 < 0.0 && db >= 40.0) {
      summary.time_to_40 = block_end_seconds(b);
    }
  }
  if (blocks > 0) {
    const WindowLevels last = window_levels(levels, blocks - 1);
    summary.reached_db = last.cancellation_db;
    summary.tone_dbfs = room_dbfs(std::sqrt(last.tone_mean_square));
    summary.residual_dbfs = room_dbfs(std::sqrt(last.mic_mean_square));
  }
  return summary;
}
