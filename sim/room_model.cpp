// The virtual room's acoustics: a delay line of the frames played, two paths to
// one microphone, seeded background noise, and clipping at full scale.
//
// A path that is an impulse response is heard by one of two convolutions. A
// short one is summed directly, tap by tap in order, in doubles: exact, and a
// response of one tap gives what a gain and a delay give. A long one is
// convolved by uniformly partitioned overlap-save: the response is cut into
// partitions of one block (200 taps), each zero-padded to a 400-point FFT; each
// block, the FFT of the previous block and this one joins a frequency-domain
// delay line, the line's spectra times the partitions' are summed, and the
// last 200 points of the inverse FFT are the block's output. A one-second
// response then costs 2 FFTs and 41 spectral products a block instead of 8001
// products a sample, with a latency of nothing beyond the block itself.
#include "sim/room_model.h"

#include <cmath>
#include <cstring>
#include <mutex>

#if defined(ANC_ROOM_HAVE_FFTW)
#include <fftw3.h>
#endif

// Hearing a block and feeding the guard detector are built twice on x86-64
// Linux, for AVX2 and for the baseline, and the one this processor runs is
// chosen when the program loads (the baseline alone where
// ANC_ROOM_BASELINE_ONLY is defined, for its tests). They move integers and do
// exact conversions, products and sums (never fused), so both give the same
// samples and levels. Not under ThreadSanitizer, whose instrumented chooser
// would run before its runtime is up.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ANC_ROOM_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ANC_ROOM_UNDER_TSAN 1
#endif
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) &&                              \
    !defined(ANC_ROOM_BASELINE_ONLY) && !defined(ANC_ROOM_UNDER_TSAN)
#define ANC_ROOM_LOOPS __attribute__((target_clones("avx2", "default")))
#else
#define ANC_ROOM_LOOPS
#endif

namespace {

constexpr int HISTORY = ROOM_MAX_DELAY + BLOCK_LENGTH;
constexpr double PCM_SCALE = 32768.0;
constexpr int32_t PCM_MAX = 32767;
constexpr int32_t PCM_MIN = -32768;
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

// mic[k] = floor(value[k] + 0.5), clamped to the 16-bit range, in two loops
// that the compiler vectorises: the floor from truncation (cvttpd2dq), one
// less where the truncation left a negative fraction, then the clamp in
// integers. The fraction is exact, and never -0: a value that is a whole
// number leaves +0 (x + 0.5 is -0 for no x). The truncation is exact too:
// the checked gains and noise keep every value far inside 32 bits. Clamping
// the floor is clamping before it, the bounds being whole numbers.
void clip_to_pcm(const double* value, int16_t* mic) {
  int32_t floored[BLOCK_LENGTH];
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const double rounded = value[k] + 0.5;
    const int32_t truncated = static_cast<int32_t>(rounded);
    const double fraction = rounded - static_cast<double>(truncated);
    uint64_t bits;
    std::memcpy(&bits, &fraction, sizeof(bits));
    floored[k] = truncated - static_cast<int32_t>(bits >> 63);
  }
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const int32_t above = floored[k] > PCM_MIN ? floored[k] : PCM_MIN;
    mic[k] = static_cast<int16_t>(above < PCM_MAX ? above : PCM_MAX);
  }
}

// Whether the tone path's squares (g L / 32768)^2, for every 16-bit L, and
// every sum of a block of them, in any order, are exact doubles: when g = 0, or
// when g = M 2^e with a whole M below 2^7 (0.5, 1.5, 0.375, ...) and not so
// small that they underflow. Each square is then M^2 L^2 2^(2e - 30), and a
// block's sum of M^2 L^2 stays below 2^14 200 2^30 < 2^52, so the sum in
// order is (g / 32768)^2 times the sum of L^2 in integers.
bool tone_squares_exact(double gain) {
  int exponent = 0;
  const double mantissa = std::ldexp(std::frexp(std::fabs(gain), &exponent), 7);
  return gain == 0.0 ||
         (mantissa == static_cast<double>(static_cast<int>(mantissa)) && exponent > -400);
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
    if (path->response != nullptr) {
      const RoomResponse& response = *path->response;
      if (response.length < 1 || response.length > ROOM_MAX_IR) {
        return "an impulse response must have 1 to 8001 taps (one second)";
      }
      double magnitude = 0.0;
      for (int i = 0; i < response.length; ++i) {
        if (!std::isfinite(response.taps[i])) {
          return "an impulse response's taps must be finite";
        }
        magnitude += std::fabs(response.taps[i]);
      }
      // As the gain's bound: it keeps every microphone value far inside 32 bits.
      if (!(magnitude <= 1000.0)) {
        return "an impulse response's taps must add up to at most 1000 in magnitude";
      }
      continue;
    }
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

namespace {

#if defined(ANC_ROOM_HAVE_FFTW)
// The process's two plans, made once on first need under a lock (FFTW's
// planner is not thread-safe; executing a plan is). FFTW_ESTIMATE picks the
// plan without timing anything and FFTW_NO_SIMD keeps to plain double
// arithmetic, so the plan, and every sample, is the same on every machine and
// run. They run on the models' own arrays (the new-array functions), which are
// aligned as fftw_malloc's are.
struct FftPlans {
  fftw_plan forward; // ROOM_FFT_SIZE reals to ROOM_FFT_BINS bins
  fftw_plan inverse; // back, unnormalised
  int alignment;     // fftw_alignment_of the arrays planned on
};

FftPlans plans;
std::mutex planner;

// Makes the plans if no model has yet: from room_model_init only.
const FftPlans& fft_plans() {
  std::lock_guard<std::mutex> hold(planner);
  if (plans.forward == nullptr) {
    double* real = fftw_alloc_real(ROOM_FFT_SIZE);
    fftw_complex* bins = fftw_alloc_complex(ROOM_FFT_BINS);
    const unsigned flags = FFTW_ESTIMATE | FFTW_NO_SIMD;
    plans.forward = fftw_plan_dft_r2c_1d(ROOM_FFT_SIZE, real, bins, flags);
    plans.inverse = fftw_plan_dft_c2r_1d(ROOM_FFT_SIZE, bins, real, flags);
    plans.alignment = fftw_alignment_of(real);
    fftw_free(bins);
    fftw_free(real);
  }
  return plans;
}

// The plans, made before any model with a partitioned path was started.
const FftPlans& fft_plans_ready() {
  return plans;
}

fftw_complex* as_bins(double* pairs) {
  return reinterpret_cast<fftw_complex*>(pairs);
}

int nonzero_taps(const RoomResponse& response) {
  int count = 0;
  for (int i = 0; i < response.length; ++i) {
    count += response.taps[i] != 0.0 ? 1 : 0;
  }
  return count;
}
#endif

// Sets up one path's convolver: nothing for a gain/delay path or a direct
// sum; for the partitioned convolution, each partition's spectrum
// H_p = FFT(h[p B .. p B + B - 1], then B zeros) / N, and a silent delay line.
void convolver_init(RoomConvolver* convolver, const RoomPath& path, RoomConvolution convolution) {
  convolver->partitioned = false;
  convolver->partitions = 0;
  convolver->newest = 0;
  if (path.response == nullptr) {
    return;
  }
  const RoomResponse& response = *path.response;
#if defined(ANC_ROOM_HAVE_FFTW)
  const bool fft =
      convolution == RoomConvolution::partitioned ||
      (convolution == RoomConvolution::automatic && nonzero_taps(response) > ROOM_DIRECT_MAX_TAPS);
  const FftPlans& plans = fft_plans();
  if (!fft || fftw_alignment_of(convolver->frame) != plans.alignment ||
      fftw_alignment_of(convolver->sum) != plans.alignment) {
    return;
  }
  convolver->partitioned = true;
  convolver->partitions = (response.length + BLOCK_LENGTH - 1) / BLOCK_LENGTH;
  for (int p = 0; p < convolver->partitions; ++p) {
    for (int i = 0; i < ROOM_FFT_SIZE; ++i) {
      const int tap = p * BLOCK_LENGTH + i;
      convolver->frame[i] =
          i < BLOCK_LENGTH && tap < response.length ? response.taps[tap] / ROOM_FFT_SIZE : 0.0;
    }
    fftw_execute_dft_r2c(plans.forward, convolver->frame, as_bins(convolver->response[p]));
  }
  std::memset(convolver->frame, 0, sizeof(convolver->frame));
  std::memset(convolver->played, 0, sizeof(convolver->played));
#else
  (void)response;
  (void)convolution;
#endif
}

} // namespace

void room_model_init_using(RoomModel* model, const RoomModelConfig* config,
                           RoomConvolution convolution) {
  model->config = *config;
  std::memset(model->history_left, 0, sizeof(model->history_left));
  std::memset(model->history_right, 0, sizeof(model->history_right));
  model->newest = 0;
  model->noise_state = config->noise_seed;
  convolver_init(&model->convolver_left, config->noise_path, convolution);
  convolver_init(&model->convolver_right, config->anti_path, convolution);
}

void room_model_init(RoomModel* model, const RoomModelConfig* config) {
  room_model_init_using(model, config, RoomConvolution::automatic);
}

bool room_model_has_fft() {
#if defined(ANC_ROOM_HAVE_FFTW)
  return true;
#else
  return false;
#endif
}

namespace {

// The samples of one channel that a path with `delay` brings to the
// microphone in the block, once the block is in the ring: sample k hears the
// frame played `delay` samples before the block's sample k, in up to two
// straight runs of the ring, the second from its start.
void path_samples(const RoomModel* model, const int16_t* ring, int delay, int16_t* out) {
  int at = model->newest + 1 - BLOCK_LENGTH - delay;
  at += at < 0 ? HISTORY : 0;
  const int before_end = HISTORY - at < BLOCK_LENGTH ? HISTORY - at : BLOCK_LENGTH;
  std::memcpy(out, ring + at, before_end * sizeof(int16_t));
  std::memcpy(out + before_end, ring, (BLOCK_LENGTH - before_end) * sizeof(int16_t));
}

// The block and the `before` frames ahead of it, oldest first, once the
// block is in the ring.
void window_samples(const RoomModel* model, const int16_t* ring, int before, int16_t* out) {
  const int count = before + BLOCK_LENGTH;
  int at = model->newest + 1 - count;
  at += at < 0 ? HISTORY : 0;
  const int before_end = HISTORY - at < count ? HISTORY - at : count;
  std::memcpy(out, ring + at, before_end * sizeof(int16_t));
  std::memcpy(out + before_end, ring, (count - before_end) * sizeof(int16_t));
}

// What a response brings to the microphone over the block, directly:
// y[k] = sum_i h[i] x[k - i], over i in order, skipping the taps that are 0
// (adding 0 changes no sum). Tap by tap over the whole block, so that each
// y[k] sees its terms in the same order and the inner loop vectorises.
void direct_sum(RoomModel* model, const int16_t* ring, const RoomResponse& response, double* y) {
  const int before = response.length - 1;
  window_samples(model, ring, before, model->window);
  const int16_t* x = model->window + before; // x[k - i] = x[k - i], k - i >= -before
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    y[k] = 0.0;
  }
  for (int i = 0; i < response.length; ++i) {
    const double tap = response.taps[i];
    if (tap == 0.0) {
      continue;
    }
    const int16_t* delayed = x - i;
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      y[k] = y[k] + tap * delayed[k];
    }
  }
}

#if defined(ANC_ROOM_HAVE_FFTW)
// The same by overlap-save: X_b = FFT(previous block, this block) into the
// delay line, Y = sum_p X_(b - p) H_p for p in order, y = the last B points
// of IFFT(Y) (H_p carries the 1 / N of the inverse).
void partitioned_sum(RoomConvolver* convolver, const PlaybackBlock* played, bool left, double* y) {
  const FftPlans& plans = fft_plans_ready();
  std::memmove(convolver->frame, convolver->frame + BLOCK_LENGTH, BLOCK_LENGTH * sizeof(double));
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    convolver->frame[BLOCK_LENGTH + k] = left ? played->frames[k].left : played->frames[k].right;
  }
  const int partitions = convolver->partitions;
  convolver->newest = convolver->newest + 1 == partitions ? 0 : convolver->newest + 1;
  fftw_execute_dft_r2c(plans.forward, convolver->frame,
                       as_bins(convolver->played[convolver->newest]));
  double* sum = convolver->sum;
  for (int j = 0; j < 2 * ROOM_FFT_BINS; ++j) {
    sum[j] = 0.0;
  }
  int slot = convolver->newest;
  for (int p = 0; p < partitions; ++p) {
    const double* x = convolver->played[slot];
    const double* h = convolver->response[p];
    for (int j = 0; j < ROOM_FFT_BINS; ++j) {
      const double re = x[2 * j] * h[2 * j] - x[2 * j + 1] * h[2 * j + 1];
      const double im = x[2 * j] * h[2 * j + 1] + x[2 * j + 1] * h[2 * j];
      sum[2 * j] = sum[2 * j] + re;
      sum[2 * j + 1] = sum[2 * j + 1] + im;
    }
    slot = slot == 0 ? partitions - 1 : slot - 1;
  }
  fftw_execute_dft_c2r(plans.inverse, as_bins(sum), convolver->out);
  std::memcpy(y, convolver->out + BLOCK_LENGTH, BLOCK_LENGTH * sizeof(double));
}
#endif

// One path's contribution to the block, in samples: gain and delay, or its
// response.
void path_sum(RoomModel* model, const PlaybackBlock* played, bool left, double* y) {
  const RoomPath& path = left ? model->config.noise_path : model->config.anti_path;
  const int16_t* ring = left ? model->history_left : model->history_right;
  if (path.response == nullptr) {
    int16_t samples[BLOCK_LENGTH];
    path_samples(model, ring, path.delay, samples);
    const double gain = path.gain * path_sign(path);
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      y[k] = gain * samples[k];
    }
    return;
  }
#if defined(ANC_ROOM_HAVE_FFTW)
  RoomConvolver* convolver = left ? &model->convolver_left : &model->convolver_right;
  if (convolver->partitioned) {
    partitioned_sum(convolver, played, left, y);
    return;
  }
#else
  (void)played;
#endif
  direct_sum(model, ring, *path.response, y);
}

// The block's frames into the two rings from `first`, in up to two pieces.
void store_block(RoomModel* model, const PlaybackBlock* played, int first) {
  const int before_end = HISTORY - first < BLOCK_LENGTH ? HISTORY - first : BLOCK_LENGTH;
  for (int k = 0; k < before_end; ++k) {
    model->history_left[first + k] = played->frames[k].left;
    model->history_right[first + k] = played->frames[k].right;
  }
  for (int k = before_end; k < BLOCK_LENGTH; ++k) {
    model->history_left[k - before_end] = played->frames[k].left;
    model->history_right[k - before_end] = played->frames[k].right;
  }
}

} // namespace

ANC_ROOM_LOOPS void room_model_hear(RoomModel* model, const PlaybackBlock* played,
                                    CaptureBlock* mic, RoomBlockLevels* levels) {
  const RoomModelConfig& config = model->config;
  // Uniform noise in [-a, a] has an RMS of a / sqrt(3).
  const double noise_peak = config.noise_level * std::sqrt(3.0) * PCM_SCALE;
  double tone_sum = 0.0;
  double mic_sum = 0.0;
  // The block into the rings, then each path's samples for it in order.
  const int first = model->newest + 1 == HISTORY ? 0 : model->newest + 1;
  store_block(model, played, first);
  const int last = first + BLOCK_LENGTH - 1;
  model->newest = last >= HISTORY ? last - HISTORY : last;
  // mic[k] = clamp(round(sum_i left[k - i] hl[i] + sum_i right[k - i] hr[i] + noise)),
  // where a gain/delay path's response is its gain at its delay.
  double from_left[BLOCK_LENGTH];
  double from_right[BLOCK_LENGTH];
  path_sum(model, played, true, from_left);
  path_sum(model, played, false, from_right);
  // Sample by sample, with nothing carried from one to the next: the compiler
  // vectorises these loops.
  double* values = model->paths_sum;
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    values[k] = from_left[k] + from_right[k];
  }
  double noisy[BLOCK_LENGTH];
  std::memcpy(noisy, values, sizeof(noisy));
  if (config.noise_level > 0.0) {
    // Without noise nothing is added: adding 0 would only turn -0 into +0,
    // which the microphone rounds alike.
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      noisy[k] = noisy[k] + noise_peak * next_uniform(&model->noise_state);
    }
  }
  clip_to_pcm(noisy, mic->samples);
  // The microphone's squares are whole multiples of 2^-30 and their sum stays
  // below 2^8, so the sum in integers is exactly the sum in doubles.
  uint64_t heard_squares = 0;
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const int32_t sample = mic->samples[k];
    heard_squares += static_cast<uint32_t>(sample * sample);
  }
  mic_sum = static_cast<double>(heard_squares) / (PCM_SCALE * PCM_SCALE);
  const double noise_gain = config.noise_path.gain * path_sign(config.noise_path);
  if (config.noise_path.response == nullptr && tone_squares_exact(noise_gain)) {
    int16_t left[BLOCK_LENGTH];
    path_samples(model, model->history_left, config.noise_path.delay, left);
    uint64_t left_squares = 0;
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      const int32_t sample = left[k];
      left_squares += static_cast<uint32_t>(sample * sample);
    }
    const double step = noise_gain / PCM_SCALE;
    tone_sum = static_cast<double>(left_squares) * (step * step);
  } else {
    // A chain of dependent additions in order: the one part that cannot be
    // vectorised.
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      const double tone = from_left[k] / PCM_SCALE; // the tone's path alone, in full scale
      tone_sum = tone_sum + tone * tone;
    }
  }
  levels->tone_rms = std::sqrt(tone_sum / BLOCK_LENGTH);
  levels->mic_rms = std::sqrt(mic_sum / BLOCK_LENGTH);
}
void guard_detector_init(GuardDetector* detector) {
  std::memset(detector, 0, sizeof(*detector));
}

ANC_ROOM_LOOPS int guard_detector_feed(GuardDetector* detector, const PlaybackBlock* written) {
  constexpr int WINDOW = GUARD_LOOK_BEHIND + 1 + GUARD_LOOK_AHEAD;
  constexpr int KEPT = WINDOW - 1;
  static_assert(BLOCK_LENGTH >= WINDOW, "a block fills the window");
  // The samples judged are the last GUARD_LOOK_AHEAD kept from before and
  // the block's but its last GUARD_LOOK_AHEAD. Only blocks with a 0 among
  // them need judging: while the filter plays, there is usually none.
  int zeros = 0;
  for (int k = GUARD_LOOK_BEHIND + 1; k < WINDOW; ++k) {
    zeros += detector->recent[k] == 0 ? 1 : 0;
  }
  for (int k = 0; k < BLOCK_LENGTH - GUARD_LOOK_AHEAD; ++k) {
    zeros += written->frames[k].right == 0 ? 1 : 0;
  }
  if (zeros == 0) {
    detector->holdoff = detector->holdoff > BLOCK_LENGTH ? detector->holdoff - BLOCK_LENGTH : 0;
    for (int k = 0; k < WINDOW; ++k) {
      detector->recent[k] = written->frames[BLOCK_LENGTH - WINDOW + k].right;
    }
    return 0;
  }
  // The samples kept from before, then the block's: the window ending at the
  // block's sample k is samples[k + 1 .. k + WINDOW].
  int16_t samples[KEPT + BLOCK_LENGTH];
  std::memcpy(samples, detector->recent + 1, KEPT * sizeof(int16_t));
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    samples[KEPT + k] = written->frames[k].right;
  }
  // Each sample's verdict but for the holdoff, with nothing carried from one
  // to the next, in a loop that vectorises: the sample exactly 0, a loud one
  // among the 4 before it, and the 8 after it quiet but not all 0.
  uint8_t traced[BLOCK_LENGTH];
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const int16_t* r = samples + k;
    int loud_before = 0;
    for (int i = 0; i < GUARD_LOOK_BEHIND; ++i) {
      loud_before |= std::abs(r[i]) >= GUARD_LOUD ? 1 : 0;
    }
    int quiet_after = 1;
    int restarted = 0;
    for (int i = GUARD_LOOK_BEHIND + 1; i < WINDOW; ++i) {
      quiet_after &= std::abs(r[i]) < GUARD_QUIET ? 1 : 0;
      restarted |= r[i] != 0 ? 1 : 0;
    }
    traced[k] = static_cast<uint8_t>((r[GUARD_LOOK_BEHIND] == 0 ? 1 : 0) & loud_before &
                                     quiet_after & restarted);
  }
  int events = 0;
  int holdoff = detector->holdoff;
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    if (holdoff > 0) {
      --holdoff; // the guard just seen is still in the look-behind window
    } else if (traced[k] != 0) {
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
