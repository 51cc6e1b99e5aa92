#include "sim/probe_signal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "common/anc.h"

namespace {

constexpr double FULL_SCALE = 32768.0;
constexpr double PROBE_START_FREQ = 200.0;
// Lags after the peak that may still hold the path's response (those kept);
// the noise is measured on the others.
constexpr int RESPONSE_TAIL = PROBE_RESPONSE_AFTER;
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

// In-place radix-2 FFT of `x` (its size a power of two); `inverse` conjugates
// the turns (the caller divides by the size).
void fft(std::vector<std::complex<double>>& x, bool inverse) {
  const size_t n = x.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) {
      j ^= bit;
    }
    j ^= bit;
    if (i < j) {
      std::swap(x[i], x[j]);
    }
  }
  for (size_t length = 2; length <= n; length <<= 1) {
    const double turn = (inverse ? TWO_PI : -TWO_PI) / static_cast<double>(length);
    for (size_t start = 0; start < n; start += length) {
      for (size_t k = 0; k < length / 2; ++k) {
        const std::complex<double> w = std::polar(1.0, turn * static_cast<double>(k));
        const std::complex<double> even = x[start + k];
        const std::complex<double> odd = w * x[start + k + length / 2];
        x[start + k] = even + odd;
        x[start + k + length / 2] = even - odd;
      }
    }
  }
}

// One path: the circular cross-correlation of the microphone's window
// [window, window + P) with the sequence as played from `played`,
//   c(k) = sum_j y(window + j) s((window + j - played - k) mod P),
// turned into the impulse response h(k), k = 0 .. P - 1 (lags from the
// schedule's start). With v the sequence over two periods from
// (window - played) mod P, c(k) = sum_j y(j) v(j + P - k): a linear
// correlation, done by FFT over 2^16 points. Every c(k) is a whole number (a
// sum of samples times +-1), far inside the FFT's precision, so rounding gives
// it exactly.
std::vector<double> impulse_response(const int16_t* mic, int64_t window, int64_t played) {
  const std::vector<int8_t>& s = probe_sequence();
  const size_t size = size_t{1} << (PROBE_ORDER + 2); // >= 3P
  std::vector<std::complex<double>> v(size);
  std::vector<std::complex<double>> y(size);
  const int base = wrap(window - played);
  for (size_t m = 0; m < 2 * static_cast<size_t>(PROBE_PERIOD); ++m) {
    v[m] = s[(m + static_cast<size_t>(base)) % PROBE_PERIOD];
  }
  for (size_t j = 0; j < static_cast<size_t>(PROBE_PERIOD); ++j) {
    y[j] = mic[static_cast<size_t>(window) + j];
  }
  fft(v, false);
  fft(y, false);
  for (size_t i = 0; i < size; ++i) {
    v[i] *= std::conj(y[i]);
  }
  fft(v, true); // v(d) = size * sum_j v(j + d) y(j)
  std::vector<double> c(PROBE_PERIOD);
  double total = 0.0;
  for (int k = 0; k < PROBE_PERIOD; ++k) {
    const double sum = std::round(v[static_cast<size_t>(PROBE_PERIOD - k)].real() / size);
    c[static_cast<size_t>(k)] = sum / FULL_SCALE;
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
    const double w = TWO_PI * freq / static_cast<double>(SAMPLE_RATE);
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
  return probe_path_gain_after(path, freq, 0);
}

std::complex<double> probe_path_gain_after(const ProbePath& path, double freq, int taken_out) {
  std::complex<double> gain(0.0, 0.0);
  for (size_t i = 0; i < path.response.size(); ++i) {
    const int64_t lag =
        path.whole_delay - PROBE_RESPONSE_BEFORE + static_cast<int64_t>(i) - taken_out;
    // The turn in whole periods first, as for the room's paths.
    const double turn =
        -TWO_PI * (std::fmod(freq * static_cast<double>(lag), static_cast<double>(SAMPLE_RATE)) /
                   static_cast<double>(SAMPLE_RATE));
    gain += path.response[i] * std::polar(1.0, turn);
  }
  return gain;
}
