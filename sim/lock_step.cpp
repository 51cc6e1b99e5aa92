#include "sim/lock_step.h"

#include <cmath>
#include <cstring>

#include "console/console.h"

namespace {

// cos and sin of 2 pi m / 8000: every tone (a whole number of Hz) repeats
// within 8000 samples, so its phase at sample n is (freq * (n mod 8000)) mod 8000.
struct PhaseTable {
  double cos_of[SAMPLE_RATE];
  double sin_of[SAMPLE_RATE];
  PhaseTable() {
    for (int m = 0; m < SAMPLE_RATE; ++m) {
      cos_of[m] = std::cos(2.0 * M_PI * m / SAMPLE_RATE);
      sin_of[m] = std::sin(2.0 * M_PI * m / SAMPLE_RATE);
    }
  }
};

const PhaseTable& phase_table() {
  static const PhaseTable table;
  return table;
}

constexpr int16_t PCM_MAX = 32767;
constexpr int16_t PCM_MIN = -32768;

} // namespace

void measure_block(BlockFigures* figures, uint64_t b, const int16_t* mic, int noise_delay) {
  BlockFigures& f = figures[b];
  // The block heard now left the speaker SLOT_COUNT blocks ago, and the noise
  // path's delay reaches back into the block or two before that.
  const uint64_t back_near = SLOT_COUNT + static_cast<uint64_t>(noise_delay) / BLOCK_LENGTH;
  const uint64_t back_far =
      SLOT_COUNT + (static_cast<uint64_t>(noise_delay) + BLOCK_LENGTH - 1) / BLOCK_LENGTH;
  const int near = b >= back_near ? figures[b - back_near].played_freq : 0;
  const int far = b >= back_far ? figures[b - back_far].played_freq : 0;
  f.heard_freq = near == far ? near : -1;
  f.clipped = 0;
  f.lock_cos = 0.0;
  f.lock_sin = 0.0;
  const PhaseTable& table = phase_table();
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    f.clipped += mic[k] == PCM_MAX || mic[k] == PCM_MIN ? 1 : 0;
  }
  if (f.heard_freq <= 0) {
    return;
  }
  // The phase index (freq * n) mod 8000 at sample n of the run, moved on by
  // freq (below 8000) a sample: the division once a block, not twice a sample.
  const uint64_t freq = static_cast<uint64_t>(f.heard_freq) % SAMPLE_RATE;
  const uint64_t first = (b * BLOCK_LENGTH) % SAMPLE_RATE;
  uint64_t m = (freq * first) % SAMPLE_RATE;
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const double x = mic[k] / 32768.0;
    f.lock_cos = f.lock_cos + x * table.cos_of[m];
    f.lock_sin = f.lock_sin + x * table.sin_of[m];
    m += freq;
    m -= m >= SAMPLE_RATE ? SAMPLE_RATE : 0;
  }
}

int heard_delay(const RoomPath& path) {
  if (path.response == nullptr) {
    return path.delay;
  }
  int peak = 0;
  for (int k = 1; k < path.response->length; ++k) {
    if (std::fabs(path.response->taps[k]) > std::fabs(path.response->taps[peak])) {
      peak = k;
    }
  }
  return peak;
}

uint64_t sim_run(SimCase* sim, const RoomModelConfig* room, const std::vector<KeyEvent>& keys,
                 uint64_t blocks, BlockFigures* figures) {
  canceller_init(&sim->canceller);
  room_model_init(&sim->room, room);
  guard_detector_init(&sim->guard);
  std::memset(sim->queue, 0, sizeof(sim->queue));
  phase_table();
  size_t next_key = 0;
  bool tone_taken = false;
  for (uint64_t b = 0; b < blocks; ++b) {
    while (next_key < keys.size() && keys[next_key].block <= b) {
      const char key = keys[next_key++].key;
      console_handle_key(&sim->canceller, key);
      if (key == KEY_ENTER) {
        return b;
      }
      tone_taken = false;
    }
    if (sim->tone != nullptr && !tone_taken) {
      canceller_take_tone(&sim->canceller, sim->tone); // nothing unless it is the tone played
      tone_taken = true;
    }
    // The slot heard now holds the block written 40 blocks ago (silence at
    // first); the block processed now takes its place, to be heard 40 later.
    PlaybackBlock* slot = &sim->queue[b % SLOT_COUNT];
    CaptureBlock mic;
    RoomBlockLevels levels;
    room_model_hear(&sim->room, slot, &mic, &levels);
    BlockFigures& f = figures[b];
    f.tone_rms = levels.tone_rms;
    f.mic_rms = levels.mic_rms;
    f.played_freq = static_cast<int>(sim->canceller.noise_freq);
    measure_block(figures, b, mic.samples, heard_delay(room->noise_path));
    canceller_process_block(&sim->canceller, &mic, slot);
    f.guard_events = guard_detector_feed(&sim->guard, slot);
  }
  return blocks;
}

double block_end_seconds(uint64_t block) {
  return static_cast<double>(block + 1) * BLOCK_LENGTH / SAMPLE_RATE;
}

WindowFigures window_figures(const BlockFigures* figures, uint64_t last) {
  const uint64_t first = last + 1 >= SLOT_COUNT ? last + 1 - SLOT_COUNT : 0;
  const double floor = room_floor_rms() * room_floor_rms();
  WindowFigures w{};
  w.tone_heard = true;
  w.narrow_valid = true;
  double tone = 0.0;
  double mic = 0.0;
  double c = 0.0;
  double s = 0.0;
  for (uint64_t b = first; b <= last; ++b) {
    const BlockFigures& f = figures[b];
    tone = tone + f.tone_rms * f.tone_rms;
    mic = mic + f.mic_rms * f.mic_rms;
    c = c + f.lock_cos;
    s = s + f.lock_sin;
    w.clipped += f.clipped;
    w.tone_heard = w.tone_heard && f.tone_rms * f.tone_rms > floor;
    w.narrow_valid = w.narrow_valid && f.heard_freq > 0 && f.heard_freq == figures[last].heard_freq;
  }
  const double blocks = static_cast<double>(last - first + 1);
  const double samples = blocks * BLOCK_LENGTH;
  w.tone_mean_square = tone / blocks;
  w.mic_mean_square = mic / blocks;
  w.cancellation_db = room_cancellation_db(w.tone_mean_square, w.mic_mean_square);
  w.narrow_valid = w.narrow_valid && w.tone_heard;
  if (w.narrow_valid) {
    // A sine of amplitude A gives |c + js| = A N / 2, so its mean square A^2 / 2
    // is 2 |c + js|^2 / N^2. White noise of mean square P alone gives 2 P / N on
    // average: below that the window cannot tell the tone from the rest. Nor
    // below the microphone's quantisation floor: a tone smaller than one step
    // may leave no trace in the samples at all.
    w.tone_residual_mean_square = 2.0 * (c * c + s * s) / (samples * samples);
    const double resolvable = std::max(2.0 * w.mic_mean_square / samples, floor);
    w.narrow_at_floor = w.tone_residual_mean_square <= resolvable;
    w.tone_cancellation_db =
        10.0 * std::log10(w.tone_mean_square / std::max(w.tone_residual_mean_square, resolvable));
  }
  return w;
}

RunSummary summarize_run(const BlockFigures* figures, uint64_t blocks) {
  RunSummary summary{};
  summary.time_to_20 = summary.time_to_40 = -1.0;
  summary.tone_time_to_20 = summary.tone_time_to_40 = -1.0;
  summary.clipped_from = summary.clipped_until = -1.0;
  summary.tone_reached_db = NAN;
  summary.tone_residual_dbfs = NAN;
  summary.tone_dbfs = summary.residual_dbfs = room_dbfs(0.0);
  for (uint64_t b = 0; b < blocks; ++b) {
    const BlockFigures& f = figures[b];
    summary.guard_events += static_cast<uint64_t>(f.guard_events);
    if (f.clipped > 0) {
      summary.clipped_samples += static_cast<uint64_t>(f.clipped);
      ++summary.clipped_blocks;
      if (summary.clipped_from < 0.0) {
        summary.clipped_from =
            block_end_seconds(b) - static_cast<double>(BLOCK_LENGTH) / SAMPLE_RATE;
      }
      summary.clipped_until = block_end_seconds(b);
    }
    const WindowFigures w = window_figures(figures, b);
    if (!w.tone_heard || w.clipped > 0) {
      continue;
    }
    const double at = block_end_seconds(b);
    auto first_time = [at](double* time, bool reached) {
      if (*time < 0.0 && reached) {
        *time = at;
      }
    };
    first_time(&summary.time_to_20, w.cancellation_db >= 20.0);
    first_time(&summary.time_to_40, w.cancellation_db >= 40.0);
    first_time(&summary.tone_time_to_20, w.narrow_valid && w.tone_cancellation_db >= 20.0);
    first_time(&summary.tone_time_to_40, w.narrow_valid && w.tone_cancellation_db >= 40.0);
  }
  if (blocks > 0) {
    const WindowFigures last = window_figures(figures, blocks - 1);
    summary.measured = last.tone_heard;
    summary.valid = last.tone_heard && last.clipped == 0;
    summary.reached_db = last.cancellation_db;
    summary.tone_dbfs = room_dbfs(std::sqrt(last.tone_mean_square));
    summary.residual_dbfs = room_dbfs(std::sqrt(last.mic_mean_square));
    if (last.narrow_valid) {
      summary.tone_reached_db = last.tone_cancellation_db;
      summary.tone_at_floor = last.narrow_at_floor;
      // At the floor this is the most the window can tell: the residual is at most this.
      summary.tone_residual_dbfs = summary.tone_dbfs - last.tone_cancellation_db;
    }
  }
  return summary;
}
