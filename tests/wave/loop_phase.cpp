// loop_phase: the loop delay modulo the tone's period, from a stereo recording
// of what `anc` played (left the tone x, right the anti-noise y), and the
// cancellation at a microphone that hears (left + right) / 2.
//
//   loop_phase FILE.wav FREQ [SKIP_SECONDS]
//
// Before the first anti-noise is heard, the filter has only seen the tone come
// back after the loop delay D, so its weights are w_i ~ -cos(w (D - i)), and the
// anti-noise is y(n) ~ -sum_i cos(w (D - i)) x(n - i) (128 taps). Its phase
// against the tone, at FREQ, gives D modulo 8000 / FREQ frames: the D whose
// model has the measured phase. That is unbiased where the sound server
// resamples, unlike the onset of the right channel.
//
// Prints "delay_mod P D" (frames), then one line per second from the first
// anti-noise: "second T cancellation_db C", and "reached_40db_at T" (seconds
// after SKIP_SECONDS, the time of the keys) or "reached_40db_at none".
#include <sndfile.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int RATE = 8000;
constexpr int TAPS = 128;
constexpr double PI = 3.14159265358979323846;

std::complex<double> at_tone(const std::vector<double>& signal, size_t from, size_t count,
                             double omega) {
  std::complex<double> sum = 0.0;
  for (size_t n = from; n < from + count; ++n) {
    sum += signal[n] * std::polar(1.0, -omega * static_cast<double>(n));
  }
  return sum;
}

// The anti-noise over the tone, at the tone, for a loop delay of `delay`.
std::complex<double> model(double delay, double omega) {
  std::complex<double> sum = 0.0;
  for (int i = 0; i < TAPS; ++i) {
    sum += -std::cos(omega * (delay - i)) * std::polar(1.0, -omega * i);
  }
  return sum;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: loop_phase FILE.wav FREQ [SKIP_SECONDS]\n");
    return 2;
  }
  const double freq = std::atof(argv[2]);
  const double skip = argc > 3 ? std::atof(argv[3]) : 0.0;
  SF_INFO info{};
  SNDFILE* file = sf_open(argv[1], SFM_READ, &info);
  if (file == nullptr || info.channels != 2 || info.samplerate != RATE) {
    std::fprintf(stderr, "loop_phase: %s is not a stereo recording at 8000 Hz\n", argv[1]);
    return 1;
  }
  std::vector<double> frames(static_cast<size_t>(info.frames) * 2);
  sf_readf_double(file, frames.data(), info.frames);
  sf_close(file);
  std::vector<double> left(static_cast<size_t>(info.frames));
  std::vector<double> right(left.size());
  for (size_t n = 0; n < left.size(); ++n) {
    left[n] = frames[2 * n];
    right[n] = frames[2 * n + 1];
  }
  const double omega = 2.0 * PI * freq / RATE;
  const double period = RATE / freq;
  // The first anti-noise: the right channel's first frame above 0.001.
  size_t onset = 0;
  while (onset < right.size() && std::fabs(right[onset]) < 0.001) {
    ++onset;
  }
  const size_t from = onset + 600;
  const size_t count = static_cast<size_t>(std::lround(period * std::ceil(1600 / period)));
  if (from + count > right.size()) {
    std::fprintf(stderr, "loop_phase: no anti-noise in %s\n", argv[1]);
    return 1;
  }
  const double measured =
      std::arg(at_tone(right, from, count, omega) / at_tone(left, from, count, omega));
  double best = 0.0;
  double best_error = 1e9;
  for (double delay = 0.0; delay < period; delay += 0.01) {
    const double error =
        std::fabs(std::remainder(std::arg(model(delay, omega)) - measured, 2 * PI));
    if (error < best_error) {
      best_error = error;
      best = delay;
    }
  }
  std::printf("delay_mod %.0f %.2f\n", period, best);
  // Cancellation per second: the tone's path alone (left / 2) over the mix.
  double reached = -1.0;
  const size_t start = static_cast<size_t>(skip * RATE);
  for (size_t second = start; second + RATE <= left.size(); second += RATE) {
    double tone = 0.0;
    double mic = 0.0;
    for (size_t n = second; n < second + RATE; ++n) {
      tone += 0.25 * left[n] * left[n];
      mic += 0.25 * (left[n] + right[n]) * (left[n] + right[n]);
    }
    const double db = 10.0 * std::log10((tone + 1e-20) / (mic + 1e-20));
    const double t = static_cast<double>(second + RATE - start) / RATE;
    std::printf("second %.0f cancellation_db %.1f\n", t, db);
    if (db >= 40.0 && reached < 0.0) {
      reached = t;
    }
  }
  if (reached >= 0.0) {
    std::printf("reached_40db_at %.0f\n", reached);
  } else {
    std::printf("reached_40db_at none\n");
  }
  return 0;
}
