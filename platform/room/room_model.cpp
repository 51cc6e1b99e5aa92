// The virtual room's acoustics: a delay line of the frames played, two paths to
// one microphone, seeded background noise, and clipping at full scale.
#include "platform/room/room_model.h"

#include <cmath>
#include <cstring>

namespace {

constexpr int HISTORY = ROOM_MAX_DELAY + 1;
constexpr double PCM_SCALE = 32768.0;
constexpr int16_t GUARD_LOUD = 16384; // half of full scale
constexpr int16_t GUARD_QUIET = 8192; // a quarter of full scale

// splitmix64: small, fast, and the same sequence on every build.
uint64_t next_random(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Uniform in [-1, 1), from the top 53 bits.
double next_uniform(uint64_t* state) {
  return static_cast<double>(next_random(state) >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

double path_sign(const RoomPath& path) {
  return path.inverted ? -1.0 : 1.0;
}

// floor(value + 0.5), clamped to the 16-bit range, without branches: the
// clamp first (maxpd, minpd), then the floor from truncation, which is one
// too high for a negative value with a fraction.
int16_t clip_to_pcm(double value) {
  double clamped = value + 0.5;
  clamped = clamped > -32768.0 ? clamped : -32768.0;
  clamped = clamped < 32767.0 ? clamped : 32767.0;
  const int truncated = static_cast<int>(clamped);
  return static_cast<int16_t>(truncated - (static_cast<double>(truncated) > clamped ? 1 : 0));
}

} // namespace

RoomModelConfig room_model_defaults() {
  RoomModelConfig config;
  config.noise_path = RoomPath{0.5, 0, false};
  config.anti_path = RoomPath{0.5, 0, false};
  config.noise_level = 0.0;
  config.noise_seed = 1;
  return config;
}

const char* room_model_check(const RoomModelConfig* config) {
  const RoomPath* paths[] = {&config->noise_path, &config->anti_path};
  for (const RoomPath* path : paths) {
    if (!(path->gain >= 0.0 && path->gain <= 1000.0)) {
      return "a path gain must be between 0 and 1000";
    }
    if (path->delay < 0 || path->delay > ROOM_MAX_DELAY) {
      return "a path delay must be between 0 and 8000 samples";
    }
  }
  if (!(config->noise_level >= 0.0 && config->noise_level <= 1.0)) {
    return "the noise level must be between 0 and 1 (full scale)";
  }
  return nullptr;
}

void room_model_init(RoomModel* model, const RoomModelConfig* config) {
  model->config = *config;
  std::memset(model->history, 0, sizeof(model->history));
  model->newest = 0;
  model->noise_state = config->noise_seed;
}

namespace {

// The samples of one channel that a path with `delay` brings to the
// microphone in the block: sample k hears the frame played `delay` samples
// before it, from the ring while that was before the block.
void path_samples(const RoomModel* model, const PlaybackBlock* played, int delay,
                  int16_t PlaybackFrame::*channel, int16_t* out) {
  const int from_ring = delay < BLOCK_LENGTH ? delay : BLOCK_LENGTH;
  int at = model->newest + 1 - delay;
  at += at < 0 ? HISTORY : 0;
  for (int k = 0; k < from_ring; ++k) {
    out[k] = model->history[at].*channel;
    at = at + 1 == HISTORY ? 0 : at + 1;
  }
  for (int k = from_ring; k < BLOCK_LENGTH; ++k) {
    out[k] = played->frames[k - delay].*channel;
  }
}

} // namespace

void room_model_hear(RoomModel* model, const PlaybackBlock* played, CaptureBlock* mic,
                     RoomBlockLevels* levels) {
  const RoomModelConfig& config = model->config;
  const double noise_gain = config.noise_path.gain * path_sign(config.noise_path);
  const double anti_gain = config.anti_path.gain * path_sign(config.anti_path);
  // Uniform noise in [-a, a] has an RMS of a / sqrt(3).
  const double noise_peak = config.noise_level * std::sqrt(3.0) * PCM_SCALE;
  double tone_sum = 0.0;
  double mic_sum = 0.0;
  // Each path's samples for the block in order, the ones from before the block
  // out of the ring, before the block takes its place there.
  int16_t left[BLOCK_LENGTH];
  int16_t right[BLOCK_LENGTH];
  path_samples(model, played, config.noise_path.delay, &PlaybackFrame::left, left);
  path_samples(model, played, config.anti_path.delay, &PlaybackFrame::right, right);
  // The block into the ring, in one or two pieces.
  const int first = model->newest + 1 == HISTORY ? 0 : model->newest + 1;
  const int before_end = HISTORY - first < BLOCK_LENGTH ? HISTORY - first : BLOCK_LENGTH;
  std::memcpy(&model->history[first], played->frames, before_end * sizeof(PlaybackFrame));
  std::memcpy(&model->history[0], played->frames + before_end,
              (BLOCK_LENGTH - before_end) * sizeof(PlaybackFrame));
  const int last = first + BLOCK_LENGTH - 1;
  model->newest = last >= HISTORY ? last - HISTORY : last;
  double noise[BLOCK_LENGTH];
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    // Without noise the 0 added changes no sample: only -0 becomes +0.
    noise[k] = config.noise_level > 0.0 ? noise_peak * next_uniform(&model->noise_state) : 0.0;
  }
  double tones[BLOCK_LENGTH]; // the tone's path alone, in full scale
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const double tone = noise_gain * left[k];
    const double value = tone + anti_gain * right[k] + noise[k];
    mic->samples[k] = clip_to_pcm(value);
    tones[k] = tone / PCM_SCALE;
  }
  // Apart from the loop above, the sums' chains of additions do not hold it up.
  // The microphone's squares are whole multiples of 2^-30 and their sum stays
  // below 2^8, so the sum in integers is exactly the sum in doubles.
  int64_t heard_squares = 0;
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    tone_sum = tone_sum + tones[k] * tones[k];
    heard_squares += static_cast<int64_t>(mic->samples[k]) * mic->samples[k];
  }
  mic_sum = static_cast<double>(heard_squares) / (PCM_SCALE * PCM_SCALE);
  levels->tone_rms = std::sqrt(tone_sum / BLOCK_LENGTH);
  levels->mic_rms = std::sqrt(mic_sum / BLOCK_LENGTH);
}

void guard_detector_init(GuardDetector* detector) {
  std::memset(detector, 0, sizeof(*detector));
}

int guard_detector_feed(GuardDetector* detector, const PlaybackBlock* written) {
  constexpr int WINDOW = GUARD_LOOK_BEHIND + 1 + GUARD_LOOK_AHEAD;
  constexpr int KEPT = WINDOW - 1;
  static_assert(BLOCK_LENGTH >= WINDOW, "a block fills the window");
  // The samples kept from before, then the block's: the window ending at the
  // block's sample k is samples[k + 1 .. k + WINDOW].
  int16_t samples[KEPT + BLOCK_LENGTH];
  std::memcpy(samples, detector->recent + 1, KEPT * sizeof(int16_t));
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    samples[KEPT + k] = written->frames[k].right;
  }
  int events = 0;
  int holdoff = detector->holdoff;
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    if (holdoff > 0) {
      --holdoff; // the guard just seen is still in the look-behind window
      continue;
    }
    const int16_t* r = samples + k;
    if (r[GUARD_LOOK_BEHIND] != 0) {
      continue;
    }
    bool loud_before = false;
    for (int i = 0; i < GUARD_LOOK_BEHIND; ++i) {
      loud_before = loud_before || std::abs(r[i]) >= GUARD_LOUD;
    }
    bool quiet_after = true;
    bool restarted = false;
    for (int i = GUARD_LOOK_BEHIND + 1; i < WINDOW; ++i) {
      quiet_after = quiet_after && std::abs(r[i]) < GUARD_QUIET;
      restarted = restarted || r[i] != 0;
    }
    if (loud_before && quiet_after && restarted) {
      ++events;
      holdoff = GUARD_LOOK_BEHIND;
    }
  }
  detector->holdoff = holdoff;
  std::memcpy(detector->recent, samples + BLOCK_LENGTH - 1, WINDOW * sizeof(int16_t));
  return events;
}

double room_floor_rms() {
  return 1.0 / PCM_SCALE / std::sqrt(12.0);
}

double room_dbfs(double rms) {
  const double floor = room_floor_rms();
  return 20.0 * std::log10(rms > floor ? rms : floor);
}

double room_cancellation_db(double tone_mean_square, double mic_mean_square) {
  const double floor = room_floor_rms() * room_floor_rms();
  const double tone = tone_mean_square > floor ? tone_mean_square : floor;
  const double mic = mic_mean_square > floor ? mic_mean_square : floor;
  return 10.0 * std::log10(tone / mic);
}
