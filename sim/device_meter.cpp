#include "sim/device_meter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "sim/room_model.h"

namespace {

constexpr double FULL_SCALE = 32768.0;
// An onset: a block whose mean square is 10 dB above the floor's, and above
// the 16-bit floor by as much.
constexpr double ONSET_RATIO = 10.0;
// The tone is held where at least this share of the hold's power is in the
// tone's bin.
constexpr double TONE_SHARE = 0.5;
// The floor's mean leaves out the blocks above this many times the median
// block's mean square.
constexpr double FLOOR_OUTLIER = 2.0;
// The anti-noise counts as audible from 1% of the tone's amplitude on.
constexpr int AUDIBLE_ANTI_NOISE = static_cast<int>(0.8 * 32767.0 * 0.01);
// The tone's frequencies the onset is looked for at: the first ones played.
// What reaches the microphone first was played first, at the start's
// frequency, even where a key changed it before the tone arrived.
constexpr int ONSET_FREQS = 8;

// One block's measures: its sum of squares and clipped samples (in samples),
// the anti-noise's peak played with it, and (before the onset) its correlation
// with the cosine and sine of each of the onset's frequencies.
struct BlockMeasure {
  double sum;
  int clips;
  int anti_peak;
  double in_phase[ONSET_FREQS];
  double quadrature[ONSET_FREQS];
};

// The processor's own state: the program's thread only.
struct MeterState {
  uint64_t blocks;
  double now_sum[METER_NOW_BLOCKS]; // each block's sum of squares (in samples)
  int now_clips[METER_NOW_BLOCKS];
  // The floor's blocks' sums of squares, the last METER_FLOOR_HISTORY of them.
  double floor_sums[METER_FLOOR_HISTORY];
  uint64_t floor_blocks;
  double floor_ms; // the floor's mean square (full scale 32768), 16-bit floor at least
  // The loud blocks that may be the tone's onset and the hold after it.
  BlockMeasure pending[METER_HOLD_BLOCKS + 1];
  int pending_count;
  double onset_freqs[ONSET_FREQS]; // the first frequencies played
  int onset_freq_count;
  int64_t onset_block; // -1 until found
  // First block from the onset on with audible anti-noise, -1 while none. What
  // played before it answered something other than the tone (an earlier run's
  // tail in the first block): the tone was not yet at the microphone.
  int64_t anti_noise_from;
  int64_t anti_noise_last; // last block with any anti-noise, -1 while none
  double tone_sum;
  int tone_blocks;
  bool tone_clipped;
  bool tone_done;
  GuardDetector guard;
  uint64_t guard_events;
};

MeterState meter;
// floor_update's working copy of the floor's blocks.
double floor_scratch[METER_FLOOR_HISTORY];

// What readers see.
struct Published {
  std::atomic<uint64_t> blocks;
  std::atomic<bool> tone_heard, tone_measured, tone_lost, tone_clipped;
  std::atomic<double> tone_freq, floor_rms, tone_rms, mic_rms, loop_frames;
  std::atomic<uint64_t> mic_clips;
  std::atomic<double> noise_freq, step_size;
  std::atomic<bool> anc_on, adapting;
  std::atomic<uint64_t> guard_events;
};

Published published;

double quantisation_ms() {
  const double q = room_floor_rms() * FULL_SCALE;
  return q * q;
}

// The floor from its blocks: the mean of those up to FLOOR_OUTLIER times the
// median, so that a burst in fewer than half of them does not count.
void floor_update() {
  const double q = quantisation_ms();
  const int count = meter.floor_blocks < METER_FLOOR_HISTORY ? static_cast<int>(meter.floor_blocks)
                                                             : METER_FLOOR_HISTORY;
  if (count == 0) {
    meter.floor_ms = q;
    return;
  }
  std::copy(meter.floor_sums, meter.floor_sums + count, floor_scratch);
  double* const middle = floor_scratch + (count - 1) / 2;
  std::nth_element(floor_scratch, middle, floor_scratch + count);
  const double limit = FLOOR_OUTLIER * std::fmax(*middle, q * BLOCK_LENGTH);
  double sum = 0.0;
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (meter.floor_sums[i] <= limit) {
      sum += meter.floor_sums[i];
      ++kept;
    }
  }
  meter.floor_ms = std::fmax(sum / (static_cast<double>(kept) * BLOCK_LENGTH), q);
}

void floor_add(double sum) {
  meter.floor_sums[meter.floor_blocks % METER_FLOOR_HISTORY] = sum;
  ++meter.floor_blocks;
}

// The oldest pending block goes to the floor.
void pending_drop_first() {
  floor_add(meter.pending[0].sum);
  for (int i = 1; i < meter.pending_count; ++i) {
    meter.pending[i - 1] = meter.pending[i];
  }
  --meter.pending_count;
}

// The pending hold's whole blocks hold the tone: most of their power is in
// the bin of one of the onset's frequencies (over 100 ms every tone has a
// whole number of periods).
bool pending_holds_tone() {
  double sum = 0.0;
  for (int i = 1; i <= METER_HOLD_BLOCKS; ++i) {
    sum += meter.pending[i].sum;
  }
  const double n = static_cast<double>(METER_HOLD_BLOCKS) * BLOCK_LENGTH;
  for (int f = 0; f < meter.onset_freq_count; ++f) {
    double in_phase = 0.0;
    double quadrature = 0.0;
    for (int i = 1; i <= METER_HOLD_BLOCKS; ++i) {
      in_phase += meter.pending[i].in_phase[f];
      quadrature += meter.pending[i].quadrature[f];
    }
    // A tone of amplitude a gives in_phase^2 + quadrature^2 = (a n / 2)^2 and
    // sum = a^2 n / 2.
    const double bin = 2.0 * (in_phase * in_phase + quadrature * quadrature) / n;
    if (sum > 0.0 && bin >= TONE_SHARE * sum) {
      return true;
    }
  }
  return false;
}

// Before the onset: the block's correlation with each of the onset's
// frequencies, the block's own among them.
void correlate(const CancellerState* state, int64_t block, const CaptureBlock* in,
               BlockMeasure* measure) {
  bool known = false;
  for (int f = 0; f < meter.onset_freq_count; ++f) {
    known = known || meter.onset_freqs[f] == state->noise_freq;
  }
  if (!known && meter.onset_freq_count < ONSET_FREQS) {
    meter.onset_freqs[meter.onset_freq_count++] = state->noise_freq;
  }
  // The tone's phase, from the block's first sample: every tone is a whole
  // number of hertz, so it repeats each TONE_PERIOD samples.
  const int64_t first = (block * BLOCK_LENGTH) % TONE_PERIOD;
  for (int f = 0; f < meter.onset_freq_count; ++f) {
    const double omega = (meter.onset_freqs[f] * TWO_PI) / SAMPLE_RATE;
    double in_phase = 0.0;
    double quadrature = 0.0;
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      const double phase = omega * static_cast<double>((first + k) % TONE_PERIOD);
      in_phase += in->samples[k] * std::cos(phase);
      quadrature += in->samples[k] * std::sin(phase);
    }
    measure->in_phase[f] = in_phase;
    measure->quadrature[f] = quadrature;
  }
}

// The tone's measurement from a block after the onset.
void measure_tone(const CancellerState* state, int64_t block, double sum, int clips) {
  // The microphone hears the anti-noise played at block a from block
  // a + onset on: until then a whole block after the onset holds the tone alone.
  const int64_t loop = meter.onset_block;
  const bool first_window = !meter.tone_done && block > meter.onset_block &&
                            (meter.anti_noise_from < 0 || block < meter.anti_noise_from + loop);
  // ANC off, and the last anti-noise already past the microphone: the tone alone.
  const bool tone_alone =
      !state->anc_on && meter.anti_noise_last >= 0 && block > meter.anti_noise_last + loop + 1;
  if (first_window || tone_alone) {
    if (tone_alone && meter.tone_done) { // a new measurement starts
      meter.tone_done = false;
      meter.tone_sum = 0.0;
      meter.tone_blocks = 0;
      meter.tone_clipped = false;
    }
    if (!meter.tone_done) {
      meter.tone_sum += sum;
      ++meter.tone_blocks;
      meter.tone_clipped = meter.tone_clipped || clips > 0;
      published.tone_rms =
          std::sqrt(meter.tone_sum / (meter.tone_blocks * BLOCK_LENGTH)) / FULL_SCALE;
      published.tone_clipped = meter.tone_clipped;
      published.tone_freq = state->noise_freq;
      if (meter.tone_blocks >= METER_TONE_BLOCKS) {
        meter.tone_done = true;
      }
    }
  } else if (meter.tone_blocks > 0) {
    meter.tone_done = true;
  }
  published.tone_measured = meter.tone_done;
}

// A block before the onset: the floor, or a loud block that may start the tone.
void seek_onset(const CancellerState* state, int64_t block, const BlockMeasure& measure) {
  const bool loud = meter.floor_blocks >= METER_FLOOR_BLOCKS &&
                    measure.sum > ONSET_RATIO * meter.floor_ms * BLOCK_LENGTH;
  if (!loud) {
    while (meter.pending_count > 0) {
      pending_drop_first();
    }
  }
  if (loud) {
    meter.pending[meter.pending_count++] = measure;
  } else {
    floor_add(measure.sum);
  }
  bool held = false;
  while (!held && meter.pending_count == METER_HOLD_BLOCKS + 1) {
    held = pending_holds_tone();
    if (!held) {
      // Loud, but not the tone held: the run may start later.
      pending_drop_first();
    }
  }
  floor_update();
  published.floor_rms = std::sqrt(meter.floor_ms) / FULL_SCALE;
  if (held) {
    // The hold's whole blocks are the tone's first after the onset.
    meter.onset_block = block - METER_HOLD_BLOCKS;
    for (int i = 0; i <= METER_HOLD_BLOCKS && meter.anti_noise_from < 0; ++i) {
      if (meter.pending[i].anti_peak >= AUDIBLE_ANTI_NOISE) {
        meter.anti_noise_from = meter.onset_block + i;
      }
    }
    published.loop_frames = static_cast<double>(meter.onset_block * BLOCK_LENGTH);
    published.tone_heard = true;
    published.tone_freq = state->noise_freq;
    for (int i = 1; i <= METER_HOLD_BLOCKS; ++i) {
      measure_tone(state, meter.onset_block + i, meter.pending[i].sum, meter.pending[i].clips);
    }
    meter.pending_count = 0;
  } else if (block >= METER_ONSET_TIMEOUT_BLOCKS) {
    published.tone_lost = true;
  }
}

} // namespace

void device_meter_reset() {
  std::memset(&meter, 0, sizeof(meter));
  meter.onset_block = -1;
  meter.anti_noise_from = -1;
  meter.anti_noise_last = -1;
  meter.floor_ms = quantisation_ms();
  guard_detector_init(&meter.guard);
  published.blocks = 0;
  published.tone_heard = false;
  published.tone_measured = false;
  published.tone_lost = false;
  published.tone_clipped = false;
  published.tone_freq = 0.0;
  published.floor_rms = 0.0;
  published.tone_rms = 0.0;
  published.mic_rms = 0.0;
  published.loop_frames = 0.0;
  published.mic_clips = 0;
  published.guard_events = 0;
  // The settings the program starts with, until its first block.
  static CancellerState start;
  canceller_init(&start);
  published.noise_freq = start.noise_freq;
  published.step_size = start.step_size;
  published.anc_on = start.anc_on;
  published.adapting = start.adapting;
}

void device_meter_process_block(CancellerState* state, const CaptureBlock* in, PlaybackBlock* out) {
  canceller_process_block(state, in, out);

  const int64_t block = static_cast<int64_t>(meter.blocks);
  BlockMeasure measure{};
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const int s = in->samples[k];
    measure.sum += static_cast<double>(s) * s;
    measure.clips += (s >= 32767 || s <= -32768) ? 1 : 0;
  }
  if (meter.onset_block < 0) {
    correlate(state, block, in, &measure);
  }
  int anti_peak = 0;
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const int r = out->frames[k].right;
    anti_peak = r > anti_peak ? r : (-r > anti_peak ? -r : anti_peak);
  }
  measure.anti_peak = anti_peak;
  if (anti_peak > 0) {
    meter.anti_noise_last = block;
  }
  if (anti_peak >= AUDIBLE_ANTI_NOISE && meter.anti_noise_from < 0 && meter.onset_block >= 0) {
    meter.anti_noise_from = block;
  }
  meter.guard_events += static_cast<uint64_t>(guard_detector_feed(&meter.guard, out));

  const int slot = static_cast<int>(meter.blocks % METER_NOW_BLOCKS);
  meter.now_sum[slot] = measure.sum;
  meter.now_clips[slot] = measure.clips;
  ++meter.blocks;

  if (meter.onset_block < 0) {
    seek_onset(state, block, measure);
  } else {
    measure_tone(state, block, measure.sum, measure.clips);
  }

  const int count =
      meter.blocks < METER_NOW_BLOCKS ? static_cast<int>(meter.blocks) : METER_NOW_BLOCKS;
  double now = 0.0;
  uint64_t now_clips = 0;
  for (int i = 0; i < count; ++i) {
    now += meter.now_sum[i];
    now_clips += static_cast<uint64_t>(meter.now_clips[i]);
  }
  published.mic_rms = std::sqrt(now / (count * BLOCK_LENGTH)) / FULL_SCALE;
  published.mic_clips = now_clips;
  published.noise_freq = state->noise_freq;
  published.step_size = state->step_size;
  published.anc_on = state->anc_on;
  published.adapting = state->adapting;
  published.guard_events = meter.guard_events;
  published.blocks = meter.blocks;
}

MeterReading device_meter_read() {
  MeterReading r{};
  r.blocks = published.blocks;
  r.tone_heard = published.tone_heard;
  r.tone_measured = published.tone_measured;
  r.tone_lost = published.tone_lost;
  r.tone_clipped = published.tone_clipped;
  r.tone_freq = published.tone_freq;
  r.floor_rms = published.floor_rms;
  r.tone_rms = published.tone_rms;
  r.mic_rms = published.mic_rms;
  r.mic_clips = published.mic_clips;
  r.loop_frames = published.loop_frames;
  r.noise_freq = published.noise_freq;
  r.step_size = published.step_size;
  r.anc_on = published.anc_on;
  r.adapting = published.adapting;
  r.guard_events = published.guard_events;
  return r;
}

namespace {

double dbfs(double rms) {
  return 20.0 * std::log10(std::fmax(rms, room_floor_rms()));
}

} // namespace

double meter_watch_quiet(MeterWatch* watch, uint64_t blocks, double now) {
  if (!watch->started || blocks != watch->blocks) {
    watch->started = true;
    watch->blocks = blocks;
    watch->moved_at = now;
  }
  return now - watch->moved_at;
}

std::string device_meter_line(const MeterReading& r, size_t width) {
  return device_meter_line(r, MeterDevices{}, width);
}

std::string device_meter_line(const MeterReading& r, const MeterDevices& devices, size_t width) {
  char fields[6][112];
  // A lost device delivers no more: the figures are of a loop that is gone,
  // and only a new start brings it back.
  if (devices.capture_lost || devices.playback_lost) {
    std::snprintf(fields[0], sizeof(fields[0]),
                  "%s lost: press Enter, then start again once %s back",
                  devices.capture_lost && devices.playback_lost
                      ? "capture and playback"
                      : (devices.capture_lost ? "capture" : "playback"),
                  devices.capture_lost && devices.playback_lost ? "they are" : "it is");
    const char* const texts[] = {fields[0]};
    return meter_join(texts, 1, width);
  }
  // The cancellation, or why there is none.
  if (r.blocks == 0) {
    // Nothing has come from the microphone, and no block has passed the
    // filter: no figure of either would be true yet.
    std::string line = "cancel - (nothing captured yet)";
    line.resize(std::min(line.size(), width));
    return line;
  }
  const bool quiet = devices.quiet_seconds >= METER_QUIET_SECONDS;
  if (quiet) {
    // The last figures are of audio that old: none of them is the room now.
    std::snprintf(fields[0], sizeof(fields[0]), "cancel - (no audio for %.0f s)",
                  std::floor(devices.quiet_seconds));
  } else if (r.mic_clips > 0) {
    std::snprintf(fields[0], sizeof(fields[0]), "cancel - (the microphone clips: turn it down)");
  } else if (r.tone_lost && !r.tone_heard) {
    std::snprintf(fields[0], sizeof(fields[0]),
                  "cancel - (tone not heard above the noise floor, %.1f dBFS)", dbfs(r.floor_rms));
  } else if (!r.tone_heard || r.tone_rms <= 0.0) {
    std::snprintf(fields[0], sizeof(fields[0]), "cancel - (no tone heard yet)");
  } else if (r.tone_clipped) {
    std::snprintf(fields[0], sizeof(fields[0]), "cancel - (the tone clipped when measured)");
  } else if (r.mic_rms <= r.floor_rms * std::sqrt(2.0)) {
    // Within 3 dB of the floor: the residual is lost in it.
    std::snprintf(fields[0], sizeof(fields[0]), "cancel > %.1f dB (at the noise floor)",
                  20.0 * std::log10(r.tone_rms / r.floor_rms));
  } else {
    // Within a rounding of 0 it reads 0.0, not -0.0.
    const double cancel = 20.0 * std::log10(r.tone_rms / r.mic_rms);
    std::snprintf(fields[0], sizeof(fields[0]), "cancel %.1f dB",
                  std::fabs(cancel) < 0.05 ? 0.0 : cancel);
  }
  if (r.mic_clips > 0) {
    std::snprintf(fields[1], sizeof(fields[1]), "mic CLIPS (%llu samples)",
                  static_cast<unsigned long long>(r.mic_clips));
  } else {
    std::snprintf(fields[1], sizeof(fields[1]), "mic %.1f dBFS", dbfs(r.mic_rms));
  }
  if (!r.tone_heard) {
    std::snprintf(fields[2], sizeof(fields[2]), "tone -");
  } else if (r.tone_freq != r.noise_freq) {
    std::snprintf(fields[2], sizeof(fields[2]), "tone %.1f dBFS at %.0f Hz%s", dbfs(r.tone_rms),
                  r.tone_freq, r.tone_measured ? "" : " (measuring)");
  } else {
    std::snprintf(fields[2], sizeof(fields[2]), "tone %.1f dBFS%s", dbfs(r.tone_rms),
                  r.tone_measured ? "" : " (measuring)");
  }
  std::snprintf(fields[3], sizeof(fields[3]), "%.0f Hz", r.noise_freq);
  std::snprintf(fields[4], sizeof(fields[4]), "step %.8f %s%s%s", std::fabs(r.step_size),
                r.step_size < 0.0 ? "reverse" : "normal", r.anc_on ? "" : " (off)",
                r.adapting ? "" : " (fixed)");
  std::snprintf(fields[5], sizeof(fields[5]), "guards %llu",
                static_cast<unsigned long long>(r.guard_events));
  if (quiet) {
    // The settings are the program's now; the levels are not.
    const char* const texts[] = {fields[0], fields[3], fields[4], fields[5]};
    return meter_join(texts, 4, width);
  }
  const char* const texts[] = {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
  return meter_join(texts, 6, width);
}

std::string meter_join(const char* const* fields, int count, size_t width) {
  std::string line = fields[0];
  for (int i = 1; i < count && line.size() + 3 + std::strlen(fields[i]) <= width; ++i) {
    line += " | ";
    line += fields[i];
  }
  if (line.size() > width) {
    line.resize(width);
  }
  return line;
}
