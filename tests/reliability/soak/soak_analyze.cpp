// Analysis of a stereo recording of the program's output (the null sink's
// monitor): left is the tone, right the anti-noise.
//
//   soak_analyze FILE.wav [--tone HZ] [--settle SECONDS] [--converged SECONDS]
//                [--hold-db DB]
//
// - Frames dropped or added: the phase of the left channel's tone is measured
//   in windows of whole repeats of the tone, 150 frames or more (160, 20 ms,
//   at 100 Hz), against a clock that counts the recorded frames.
//   The program plays the tone without a break, so the phase must stay where
//   it was; its unwrapped drift, in frames, is the cumulative error. Above 0.8
//   frame is a drop (or an insertion). A window where the tone's amplitude falls
//   below half of its level is a gap (silence inserted by an underrun).
// - Clicks: the left channel with the tone notched out and high-passed above
//   1 kHz; a peak above 0.04 of full scale is a click (events 10 ms apart count
//   once).
// - Cancellation: per second, the level of what a microphone between both
//   speakers hears, (left + right) / 2, against the tone's own, left / 2, in
//   dB. From `converged` seconds into the recording (the keys have settled)
//   to the end, every second must be `hold-db` (30) dB or better; the worst
//   one is reported. Without `converged` the figures are reported only.
// A tone of f Hz at 8000 frames per second repeats exactly every 8000 / gcd(f,
// 8000) frames, so a drop of a multiple of that is invisible in the tone: at
// 200 Hz every 40 frames (a 200-frame block!), at 100 Hz every 80 frames. The
// soak runs at 100 Hz, where a dropped block (2.5 periods) moves the phase by
// half a period, 40 frames.
// Also counted, for the record only: resets of the right channel (a loud
// sample followed by exact silence, the divergence guard's trace).
// The span analysed runs from the tone's first full window to its last, less
// the first `settle` seconds (the start) and the last 0.2 s (the stop).
//
// Prints one "key value" line per figure; exits 1 when a drop, a gap or a
// click is found or a second after `converged` falls short of `hold-db`, 2 on
// bad input.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

constexpr double PI = 3.141592653589793;
constexpr double TONE_LEVEL = 0.8;
constexpr double DROP_FRAMES = 0.8;
constexpr double CLICK_LEVEL = 0.04;

// A second-order section, direct form I, RBJ's cookbook coefficients.
struct Biquad {
  double b0, b1, b2, a1, a2;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  double step(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

Biquad notch(double hz, double rate, double q) {
  const double w = 2 * PI * hz / rate;
  const double alpha = std::sin(w) / (2 * q);
  const double a0 = 1 + alpha;
  return {1 / a0, -2 * std::cos(w) / a0, 1 / a0, -2 * std::cos(w) / a0, (1 - alpha) / a0};
}

Biquad high_pass(double hz, double rate) {
  const double w = 2 * PI * hz / rate;
  const double alpha = std::sin(w) / (2 * 0.7071067811865476);
  const double c = std::cos(w);
  const double a0 = 1 + alpha;
  return {(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: soak_analyze FILE.wav [--tone HZ (100)] [--settle SECONDS (3)]"
                         " [--converged SECONDS] [--hold-db DB (30)]\n");
    return 2;
  }
  double tone = 100.0;
  double settle = 3.0;
  double converged = -1.0;
  double hold_db = 30.0;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--tone") == 0) {
      tone = std::atof(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--settle") == 0) {
      settle = std::atof(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--converged") == 0) {
      converged = std::atof(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--hold-db") == 0) {
      hold_db = std::atof(argv[i + 1]);
    }
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(argv[1], SFM_READ, &info);
  if (file == nullptr || info.channels != 2) {
    std::fprintf(stderr, "soak_analyze: %s: not a stereo sound file\n", argv[1]);
    return 2;
  }
  const double rate = info.samplerate;
  std::vector<double> frames(static_cast<size_t>(info.frames) * 2);
  const sf_count_t got = sf_readf_double(file, frames.data(), info.frames);
  sf_close(file);
  const long count = static_cast<long>(got);

  // Tone phase and amplitude per window, against the recording's frame clock.
  const long whole = std::lround(rate) / std::gcd(std::lround(rate), std::lround(tone));
  const long WINDOW = whole * ((150 + whole - 1) / whole);
  const long windows = count / WINDOW;
  std::vector<double> phase(windows), amplitude(windows);
  const double w = 2 * PI * tone / rate;
  for (long k = 0; k < windows; ++k) {
    double in_phase = 0, quadrature = 0;
    for (long n = 0; n < WINDOW; ++n) {
      const long at = k * WINDOW + n;
      const double left = frames[2 * at];
      in_phase += left * std::cos(w * at);
      quadrature += left * std::sin(w * at);
    }
    amplitude[k] = 2.0 / WINDOW * std::hypot(in_phase, quadrature);
    phase[k] = std::atan2(in_phase, quadrature);
  }
  long first = 0;
  while (first < windows && amplitude[first] < 0.9 * TONE_LEVEL) {
    ++first;
  }
  long last = windows - 1;
  while (last > first && amplitude[last] < 0.9 * TONE_LEVEL) {
    --last;
  }
  first += static_cast<long>(settle * rate / WINDOW);
  last -= static_cast<long>(0.2 * rate / WINDOW);
  if (last <= first) {
    std::fprintf(stderr, "soak_analyze: no tone found\n");
    return 2;
  }

  const double frames_per_radian = rate / (2 * PI * tone);
  double unwrapped = 0, previous = phase[first], worst_error = 0;
  long gaps = 0, drop_events = 0;
  bool dropped_now = false;
  for (long k = first; k <= last; ++k) {
    if (amplitude[k] < 0.5 * TONE_LEVEL) {
      ++gaps;
      continue;
    }
    double step = phase[k] - previous;
    step -= 2 * PI * std::round(step / (2 * PI));
    unwrapped += step;
    previous = phase[k];
    const double error = std::fabs(unwrapped) * frames_per_radian;
    worst_error = std::max(worst_error, error);
    const bool dropped = error > DROP_FRAMES;
    drop_events += dropped && !dropped_now;
    dropped_now = dropped;
  }

  // Clicks on the left channel.
  Biquad notch_1 = notch(tone, rate, 5), notch_2 = notch(tone, rate, 5);
  Biquad hp_1 = high_pass(1000, rate), hp_2 = high_pass(1000, rate);
  long clicks = 0, last_click = -1000000;
  double click_peak = 0;
  const long from = first * WINDOW, to = (last + 1) * WINDOW;
  for (long at = 0; at < to; ++at) {
    const double y = hp_2.step(hp_1.step(notch_2.step(notch_1.step(frames[2 * at]))));
    if (at < from) {
      continue; // the filters settle on the start before counting
    }
    click_peak = std::max(click_peak, std::fabs(y));
    if (std::fabs(y) > CLICK_LEVEL) {
      if (at - last_click > rate / 100) {
        ++clicks;
      }
      last_click = at;
    }
  }

  // The right channel's resets: a loud anti-noise sample followed by silence,
  // the trace of the divergence guard (reported, not judged).
  long right_resets = 0;
  for (long at = from + 1; at < to; ++at) {
    const double before = frames[2 * (at - 1) + 1], now = frames[2 * at + 1];
    right_resets += std::fabs(before) > 0.5 && std::fabs(now) < 1.0 / 32768;
  }

  // Cancellation per second, judged from `converged` on.
  const long second = static_cast<long>(rate);
  const long judged_from = std::max(from, static_cast<long>(converged * rate));
  double reached_at = -1;
  long judged = 0, lost_seconds = 0;
  double best_db = -1e9, worst_after_db = 1e9, worst_at = -1;
  for (long start = from; start + second <= to; start += second) {
    double tone_sq = 0, mic_sq = 0;
    for (long at = start; at < start + second; ++at) {
      const double left = frames[2 * at], right = frames[2 * at + 1];
      tone_sq += (left / 2) * (left / 2);
      mic_sq += ((left + right) / 2) * ((left + right) / 2);
    }
    const double db = 10 * std::log10(tone_sq / std::max(mic_sq, 1e-20));
    best_db = std::max(best_db, db);
    if (reached_at < 0 && db >= hold_db) {
      reached_at = start / rate;
    }
    if (converged >= 0 && start >= judged_from) {
      ++judged;
      if (db < worst_after_db) {
        worst_after_db = db;
        worst_at = start / rate;
      }
      lost_seconds += db < hold_db;
    }
  }
  // Judged but nothing to judge: the run was too short for its keys.
  const bool unjudged = converged >= 0 && judged == 0;

  std::printf("frames %ld\n", count);
  std::printf("window_frames %ld\n", WINDOW);
  std::printf("seconds_analysed %.1f\n", (to - from) / rate);
  std::printf("phase_error_frames %.4f\n", worst_error);
  std::printf("drops %ld\n", drop_events);
  std::printf("gaps %ld\n", gaps);
  std::printf("clicks %ld\n", clicks);
  std::printf("click_peak %.5f\n", click_peak);
  std::printf("cancellation_best_db %.1f\n", best_db);
  std::printf("reached_hold_db_at_s %.1f\n", reached_at);
  std::printf("judged_from_s %.1f\n", converged >= 0 ? judged_from / rate : -1.0);
  std::printf("seconds_judged %ld\n", judged);
  std::printf("cancellation_worst_after_db %.1f\n", judged > 0 ? worst_after_db : 0.0);
  std::printf("cancellation_worst_at_s %.1f\n", worst_at);
  std::printf("seconds_lost %ld\n", lost_seconds);
  std::printf("right_resets %ld\n", right_resets);
  return (drop_events > 0 || gaps > 0 || clicks > 0 || lost_seconds > 0 || unjudged) ? 1 : 0;
}
