#include "tools/room/probe_signal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr double TWO_PI = 6.283185307179586;
constexpr double FULL_SCALE = 32768.0;
constexpr double PROBE_START_FREQ = 200.0;
// Lags after the peak that may still hold the path's response; the noise is
// measured on the others.
constexpr int RESPONSE_TAIL = 2048;
// A peak this many times the noise's spread over the lags is a path heard.
constexpr double HEARD_PEAK_TO_NOISE = 20.0;

std::vector<int8_t> make_sequence() {
  // Fibonacci shift register of x^14 + x^13 + x^12 + x^2 + 1, a primitive
  // polynomial: every non-zero state once per period.
  std::vector<int8_t> sequence(PROBE_PERIOD);
  unsigned state = 1;
  for (int i = 0; i < PROBE_PERIOD; ++i) {
    sequence[static_cast<size_t>(i)] = (state & 1U) != 0 ? 1 : -1;
    const unsigned bit = ((state >> 13) ^ (state >> 12) ^ (state >> 11) ^ (state >> 1)) & 1U;
    state = ((state << 1) | bit) & ((1U << PROBE_ORDER) - 1);
  }
  return sequence;
}

int wrap(int64_t lag) {
  const int64_t m = lag % PROBE_PERIOD;
  return static_cast<int>(m < 0 ? m + PROBE_PERIOD : m);
}

// One path: the circular cross-correlation of the microphone's window
// [window, window + P) with the sequence as played from `played`, turned into
// the impulse response h(k), k = 0 .. P - 1 (lags from the schedule's start).
std::vector<double> impulse_response(const int16_t* mic, int64_t window, int64_t played) {
  const std::vector<int8_t>& s = probe_sequence();
  std::vector<int8_t> twice(2 * static_cast<size_t>(PROBE_PERIOD));
  for (size_t i = 0; i < twice.size(); ++i) {
    twice[i] = s[i % PROBE_PERIOD];
  }
  const int16_t* y = mic + window;
  std::vector<double> c(PROBE_PERIOD);
  double total = 0.0;
  for (int k = 0; k < PROBE_PERIOD; ++k) {
    // s((window + j - played - k) mod P) for j = 0 .. P - 1: one contiguous run.
    const int8_t* run = twice.data() + wrap(window - played - k);
    int64_t sum = 0;
    for (int j = 0; j < PROBE_PERIOD; ++j) {
      sum += static_cast<int32_t>(y[j]) * run[j];
    }
    c[static_cast<size_t>(k)] = static_cast<double>(sum) / FULL_SCALE;
    total += c[static_cast<size_t>(k)];
  }
  // c(k) = a ((P + 1) h(k) - sum h) and sum c = a sum h, a the level.
  const double level = PROBE_LEVEL / FULL_SCALE;
  std::vector<double> h(PROBE_PERIOD);
  for (int k = 0; k < PROBE_PERIOD; ++k) {
    h[static_cast<size_t>(k)] = (c[static_cast<size_t>(k)] + total) / (level * (PROBE_PERIOD + 1));
  }
  return h;
}

// The peak, its neighbourhood, and the noise's variance over the other lags.
ProbePath measure_path(const std::vector<double>& h, double* noise_variance) {
  ProbePath path{};
  int peak = 0;
  for (int k = 1; k < PROBE_PERIOD; ++k) {
    if (std::fabs(h[static_cast<size_t>(k)]) > std::fabs(h[static_cast<size_t>(peak)])) {
      peak = k;
    }
  }
  // The noise's variance over the lags, about their mean: the noise's own mean
  // over the window shifts every lag alike.
  double sum = 0.0;
  double sum_squares = 0.0;
  int count = 0;
  for (int k = 0; k < PROBE_PERIOD; ++k) {
    const int from_peak = wrap(k - peak + PROBE_RESPONSE_BEFORE);
    if (from_peak > PROBE_RESPONSE_BEFORE + RESPONSE_TAIL) {
      sum += h[static_cast<size_t>(k)];
      sum_squares += h[static_cast<size_t>(k)] * h[static_cast<size_t>(k)];
      ++count;
    }
  }
  const double mean = sum / count;
  *noise_variance = std::max(0.0, sum_squares / count - mean * mean);
  const double spread = std::sqrt(*noise_variance);
  const double top = h[static_cast<size_t>(peak)];
  path.peak = top;
  path.inverted = top < 0.0;
  path.whole_delay = peak;
  path.peak_to_noise = spread > 0.0 ? std::fabs(top) / spread : INFINITY;
  path.heard = top != 0.0 && path.peak_to_noise >= HEARD_PEAK_TO_NOISE;
  for (int i = -PROBE_RESPONSE_BEFORE; i <= PROBE_RESPONSE_AFTER; ++i) {
    path.response.push_back(h[static_cast<size_t>(wrap(peak + i))]);
  }
  // The fraction of a sample from the phase, relative to the peak's lag, at
  // the low tones (100 .. 1000 Hz), where it is below 0.4 rad and the
  // microphone's and converters' filters are flat: a delayed band-limited
  // impulse puts its peak between two samples, but its phase stays exact.
  const double sign = path.inverted ? -1.0 : 1.0;
  double fraction = 0.0;
  int tones = 0;
  for (double freq = 100.0; freq <= 1000.0; freq += 50.0) {
    const double w = TWO_PI * freq / 8000.0;
    // The response's gain with its lags counted from the peak.
    std::complex<double> relative(0.0, 0.0);
    for (size_t i = 0; i < path.response.size(); ++i) {
      const double lag = static_cast<double>(i) - PROBE_RESPONSE_BEFORE;
      relative += sign * path.response[i] * std::polar(1.0, -w * lag);
    }
    fraction += -std::arg(relative) / w;
    ++tones;
  }
  fraction /= tones;
  path.delay = peak + std::max(-0.5, std::min(0.5, fraction));
  path.gain = std::abs(probe_path_gain(path, PROBE_START_FREQ));
  return path;
}

} // namespace

const std::vector<int8_t>& probe_sequence() {
  static const std::vector<int8_t> sequence = make_sequence();
  return sequence;
}

ProbeFrame probe_frame(int64_t index) {
  ProbeFrame frame{0, 0};
  if (index < 0 || index >= PROBE_SAMPLES) {
    return frame;
  }
  const int16_t value = static_cast<int16_t>(
      probe_sequence()[static_cast<size_t>(index % PROBE_PERIOD)] * PROBE_LEVEL);
  if (index < 2 * PROBE_PERIOD) {
    frame.left = value;
  } else {
    frame.right = value;
  }
  return frame;
}

bool probe_analyze(const int16_t* mic, size_t samples, ProbeResult* result) {
  if (samples < static_cast<size_t>(PROBE_SAMPLES)) {
    return false;
  }
  double left_noise = 0.0;
  double right_noise = 0.0;
  result->left = measure_path(impulse_response(mic, PROBE_PERIOD, 0), &left_noise);
  result->right =
      measure_path(impulse_response(mic, 3 * PROBE_PERIOD, 2 * PROBE_PERIOD), &right_noise);
  // Noise of variance v per sample spreads over the lags with variance v / (a^2 P).
  const double level = PROBE_LEVEL / FULL_SCALE;
  result->noise_rms = std::sqrt(0.5 * (left_noise + right_noise) * PROBE_PERIOD) * level;
  result->clipped = false;
  for (size_t n = PROBE_PERIOD; n < static_cast<size_t>(PROBE_SAMPLES); ++n) {
    if (mic[n] == 32767 || mic[n] == -32768) {
      result->clipped = true;
    }
  }
  result->samples_used = PROBE_SAMPLES;
  return true;
}

std::complex<double> probe_path_gain(const ProbePath& path, double freq) {
  std::complex<double> gain(0.0, 0.0);
  for (size_t i = 0; i < path.response.size(); ++i) {
    const int64_t lag = path.whole_delay - PROBE_RESPONSE_BEFORE + static_cast<int64_t>(i);
    // The turn in whole periods first, as for the room's paths.
    const double turn = -TWO_PI * (std::fmod(freq * static_cast<double>(lag), 8000.0) / 8000.0);
    gain += path.response[i] * std::polar(1.0, turn);
  }
  return gain;
}
