// The loop's delay and the cancellation, measured from a stereo recording of
// the null sink's monitor while the program runs (left: the tone as played,
// right: the anti-noise as played; the program's microphone hears their mean):
//
//   loop_delay [--freq HZ] [--keys-at SECONDS] [--reverse-at SECONDS] FILE.raw
//
// --keys-at and --reverse-at are times in the recording: when the keys were
// pressed (cancellation is timed from then) and when r reversed the update.
//
// FILE is headerless signed 16-bit little-endian stereo at 8000 Hz, as
// parecord --raw writes it. The loop delay d is the time from a sample reaching
// the monitor (and so the program's capture) to the anti-noise computed from it
// reaching the monitor.
//
// How it is measured:
// - at the start: the program's first tone sample on the left reaches the
//   monitor, is captured, and the first anti-noise sample that is not zero is
//   the one computed from it, d samples later. Exact to the sample.
// - second by second, while there is a residual to learn from: the update of a
//   normal-direction LMS filter on a tone of angular frequency w makes the
//   anti-noise's complex envelope Y change against the envelope M of the mix d
//   samples earlier as dY/dt = -k exp(-j w d) M(t - d), k > 0 (k < 0 once r has
//   reversed the update). For each second the least-squares fit of that
//   coefficient gives, by its phase, d modulo one tone period, exactly; the
//   delay is the value nearest the one last known (from the start on). A step
//   of a whole number of tone periods (a lost 200-sample block at 200 Hz is 5)
//   does not show in the phase; nor does the delay once the residual has
//   reached the floor and the anti-noise no longer changes.
// - the direction each second's delay asks for: normal while cos(w d) > 0.
//   Near a quarter period a few samples turn it; the first measured second
//   gives the one the start asked for (the direction is chosen from that), and
//   each later turn is put down to the underflows since the delay was last
//   known, or to none, as a step is.
// - underflows of the program's playback stream in the server: the left
//   channel, the tone at 0.8 of full scale, falls silent (runs of zero samples)
//   and resumes where it left off; each gap delays all later playback, and so
//   adds to the loop's delay. They are counted and listed, and each step of the
//   delay is put down to them when they fall between the step and the last
//   measurement before it (of the same size, or not).
//
// Prints one line per second from the tone's onset at the monitor, then a
// summary of `name=value` lines for the test. Exit status 1 when the file
// cannot be read or holds no tone.
#include <sndfile.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr double RATE = 8000.0;
constexpr double PI = 3.14159265358979323846;
constexpr int HOP = 20;            // samples between envelope points
constexpr int SMOOTH = 160;        // boxcar over whole periods of every tone (and its double)
constexpr double MIN_FIT = 0.9;    // share of the envelope's change the fit explains
constexpr double TONE_DB = -10.97; // the tone alone at the monitor's mono mix
constexpr double FLOOR_DB = -90.0; // below this the residual teaches the fit nothing
constexpr int MIN_GAP = 3;         // zero samples in a row on the left: an underflow
constexpr long STEP = 12;          // samples: smaller changes of the delay are not steps

using cplx = std::complex<double>;

struct Gap {
  long start;
  long length;
};

void append(std::string* list, const char* separator, const std::string& item) {
  if (!list->empty()) {
    list->append(separator);
  }
  list->append(item);
}

double db(double rms) {
  return rms > 0 ? 20.0 * std::log10(rms) : -200.0;
}

} // namespace

int main(int argc, char** argv) {
  double freq = 200.0;
  double keys_at = -1.0;
  double reverse_at = -1.0;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--freq") == 0 && i + 1 < argc) {
      freq = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--keys-at") == 0 && i + 1 < argc) {
      keys_at = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--reverse-at") == 0 && i + 1 < argc) {
      reverse_at = std::atof(argv[++i]);
    } else if (path == nullptr) {
      path = argv[i];
    } else {
      path = nullptr;
      break;
    }
  }
  if (path == nullptr || freq <= 0) {
    std::fprintf(stderr,
                 "usage: %s [--freq HZ] [--keys-at SECONDS] [--reverse-at SECONDS] FILE.raw\n",
                 argv[0]);
    return 2;
  }

  SF_INFO info{};
  info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
  info.samplerate = 8000;
  info.channels = 2;
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "%s: %s\n", path, sf_strerror(nullptr));
    return 1;
  }
  std::vector<short> frames(static_cast<size_t>(info.frames) * 2);
  const sf_count_t got = sf_readf_short(file, frames.data(), info.frames);
  sf_close(file);
  const long n = static_cast<long>(got);
  auto left = [&](long t) { return frames[static_cast<size_t>(2 * t)]; };
  auto right = [&](long t) { return frames[static_cast<size_t>(2 * t + 1)]; };

  // The tone's first sample that is not zero, and the program's last.
  long onset = -1;
  long last = -1;
  for (long t = 0; t < n; ++t) {
    if (left(t) != 0) {
      onset = onset < 0 ? t : onset;
      last = t;
    }
  }
  if (onset < 0) {
    std::fprintf(stderr, "%s: no tone on the left channel\n", path);
    return 1;
  }
  long anti_onset = -1;
  for (long t = onset; t <= last; ++t) {
    if (right(t) != 0) {
      anti_onset = t;
      break;
    }
  }
  const long start_delay = anti_onset >= 0 ? anti_onset - onset : -1;

  // Underflows: runs of zeros on the left between the onset and the end.
  std::vector<Gap> gaps;
  for (long t = onset; t <= last;) {
    if (left(t) != 0) {
      ++t;
      continue;
    }
    long end = t;
    while (end <= last && left(end) == 0) {
      ++end;
    }
    if (end - t >= MIN_GAP) {
      gaps.push_back({t, end - t});
    }
    t = end;
  }

  // Complex envelopes at the tone: Y of the anti-noise, M of the mix, one point
  // every HOP samples, each the mean over SMOOTH samples from it.
  const double w = 2.0 * PI * freq / RATE;
  const long points = (n - SMOOTH) / HOP;
  std::vector<cplx> Y(static_cast<size_t>(points > 0 ? points : 0));
  std::vector<cplx> M(Y.size());
  for (long h = 0; h < points; ++h) {
    cplx y = 0;
    cplx m = 0;
    for (long t = h * HOP; t < h * HOP + SMOOTH; ++t) {
      const cplx turn = std::polar(1.0, -w * static_cast<double>(t));
      const double r = right(t) / 32768.0;
      y += r * turn;
      m += 0.5 * (left(t) / 32768.0 + r) * turn;
    }
    Y[static_cast<size_t>(h)] = 2.0 * y / static_cast<double>(SMOOTH);
    M[static_cast<size_t>(h)] = 2.0 * m / static_cast<double>(SMOOTH);
  }

  const double period = RATE / freq;
  std::printf("# times from the tone's onset at the monitor (%.3f s into the recording)\n",
              static_cast<double>(onset) / RATE);
  std::printf("# second  mic_dBFS  cancel_dB  fit    d      update    phase_says  underflows\n");
  double reached_40 = -1.0;
  double best_cancel = -1e9;
  double last_cancel = 0;
  long previous_d = start_delay;
  long previous_from = onset; // where the delay was last known
  long measured_seconds = 0;
  int unexplained_steps = 0;
  int resized_steps = 0;
  std::string steps;
  std::string delays;
  bool direction_known = false;
  bool says_normal = true;
  bool first_says_normal = true;
  int unexplained_turns = 0;
  std::string turns;
  const long seconds = (last - onset) / 8000;
  for (long s = 0; s < seconds; ++s) {
    const long from = onset + s * 8000;
    const long to = from + 8000;
    double sum = 0;
    for (long t = from; t < to; ++t) {
      const double m = 0.5 * (left(t) + right(t)) / 32768.0;
      sum += m * m;
    }
    const double mic_db = db(std::sqrt(sum / 8000.0));
    const double cancel = TONE_DB - mic_db;
    last_cancel = cancel;
    best_cancel = cancel > best_cancel ? cancel : best_cancel;
    const double at = static_cast<double>(from - onset) / RATE;
    const double since_keys = keys_at >= 0 ? static_cast<double>(to) / RATE - keys_at : at + 1;
    if (reached_40 < 0 && cancel >= 40.0) {
      reached_40 = since_keys;
    }
    long gap_samples = 0;
    int gap_count = 0;
    for (const Gap& gap : gaps) {
      if (gap.start >= from && gap.start < to) {
        gap_samples += gap.length;
        ++gap_count;
      }
    }

    // The fit over this second's envelope points, at the delay last known (the
    // envelope of the mix changes slowly, so the fit's quality hardly depends
    // on the lag; its phase is what tells the delay).
    const long h0 = from / HOP;
    const long h1 = to / HOP - 1; // dY over [h, h + 1]
    const long lag = previous_d >= 0 ? (previous_d + HOP / 2) / HOP : -1;
    double rho = 0;
    cplx beta = 0;
    if (mic_db > FLOOR_DB && lag > 0 && h1 < points && h0 - lag >= 0) {
      cplx c = 0;
      double p = 0;
      double q = 0;
      for (long h = h0; h < h1; ++h) {
        const cplx dy = Y[static_cast<size_t>(h + 1)] - Y[static_cast<size_t>(h)];
        const cplx m = M[static_cast<size_t>(h - lag)];
        c += dy * std::conj(m);
        p += std::norm(m);
        q += std::norm(dy);
      }
      rho = p > 0 && q > 0 ? std::norm(c) / (p * q) : 0;
      beta = p > 0 ? c / p : 0;
    }
    // Which update direction was in effect: reverse from the r key on (the
    // second in which it was pressed, and the next, are not judged).
    const bool reverse = reverse_at >= 0 && static_cast<double>(from) / RATE >= reverse_at;
    const bool switching = reverse_at >= 0 && static_cast<double>(to) / RATE + 1.0 > reverse_at &&
                           static_cast<double>(from) / RATE < reverse_at + 1.0;
    char line[256];
    if (rho >= MIN_FIT && !switching) {
      // beta = -k exp(-j w d), k > 0 normal, k < 0 reverse: w d modulo 2 pi.
      double phase = (reverse ? 0.0 : PI) - std::arg(beta);
      phase = std::fmod(phase, 2.0 * PI);
      phase = phase < 0 ? phase + 2.0 * PI : phase;
      const double d_mod = phase / w; // in [0, period)
      const double k = std::round((static_cast<double>(previous_d) - d_mod) / period);
      const long d = static_cast<long>(std::lround(d_mod + k * period));
      // The underflows since the delay was last known (those in this second
      // may fall before or after the part of it that the fit saw).
      long before = 0;
      long during = 0;
      for (const Gap& gap : gaps) {
        before += gap.start >= previous_from && gap.start < from ? gap.length : 0;
        during += gap.start >= from && gap.start < to ? gap.length : 0;
      }
      const bool at_underflow = before + during > 0;
      const bool now_normal = std::cos(w * static_cast<double>(d)) > 0;
      if (!direction_known) {
        first_says_normal = now_normal;
      } else if (now_normal != says_normal) {
        unexplained_turns += at_underflow ? 0 : 1;
        char turn[96];
        std::snprintf(turn, sizeof turn, "to %s at %.0f s (%s)", now_normal ? "normal" : "reverse",
                      at, at_underflow ? "at underflows" : "no underflow");
        append(&turns, ", ", turn);
      }
      says_normal = now_normal;
      direction_known = true;
      ++measured_seconds;
      append(&delays, " ", std::to_string(d));
      if (previous_d >= 0 && std::labs(d - previous_d) > STEP) {
        // A step: the server's when the underflows add up to it.
        // An underflow whose recorded gap differs from the step it brought is
        // still the server's (after an underrun the server rewinds and renders
        // again, so the silence at the monitor need not be the delay it added);
        // it is listed as such. A step with no underflow at all is not.
        const long size = d - previous_d;
        const bool same_size =
            std::labs(size - before) <= STEP || std::labs(size - before - during) <= STEP;
        unexplained_steps += same_size || at_underflow ? 0 : 1;
        resized_steps += !same_size && at_underflow ? 1 : 0;
        char step[160];
        std::snprintf(step, sizeof step, "%+ld at %.0f s (%s)", size, at,
                      same_size      ? "underflows of that size"
                      : at_underflow ? "at underflows of another size"
                                     : "not the server's");
        append(&steps, ", ", step);
      }
      previous_from = from;
      previous_d = d;
      std::snprintf(line, sizeof line,
                    "%7ld  %8.2f  %9.2f  %.3f  %5ld  %-8s  %-10s  %d (%ld samples)", s, mic_db,
                    cancel, rho, d, reverse ? "reverse" : "normal",
                    says_normal ? "normal" : "reverse", gap_count, gap_samples);
    } else {
      std::snprintf(line, sizeof line,
                    "%7ld  %8.2f  %9.2f  %5s  %5s  %-8s  %-10s  %d (%ld samples)", s, mic_db,
                    cancel, "-", "-", reverse ? "reverse" : "normal", "-", gap_count, gap_samples);
    }
    std::puts(line);
  }

  // Steps against the gaps: a step in the measured delay that no underflow
  // explains is the loop's own.
  long gap_total = 0;
  std::string gap_list;
  for (const Gap& gap : gaps) {
    gap_total += gap.length;
    char item[64];
    std::snprintf(item, sizeof item, "%ld at %.2f s", gap.length,
                  static_cast<double>(gap.start - onset) / RATE);
    append(&gap_list, ", ", item);
  }
  std::printf("onset_s=%.3f\n", static_cast<double>(onset) / RATE);
  std::printf("start_delay=%ld\n", start_delay);
  std::printf("start_says=%s\n", start_delay < 0                                      ? "-"
                                 : std::cos(w * static_cast<double>(start_delay)) > 0 ? "normal"
                                                                                      : "reverse");
  std::printf("delays=%s\n", delays.empty() ? "-" : delays.c_str());
  std::printf("measured_seconds=%ld\n", measured_seconds);
  std::printf("steps=%s\n", steps.empty() ? "none" : steps.c_str());
  std::printf("unexplained_steps=%d\n", unexplained_steps);
  std::printf("steps_at_underflows_of_another_size=%d\n", resized_steps);
  std::printf("underflows=%zu\n", gaps.size());
  std::printf("underflow_samples=%ld\n", gap_total);
  std::printf("underflow_list=%s\n", gap_list.empty() ? "none" : gap_list.c_str());
  std::printf("first_phase_says=%s\n",
              direction_known ? (first_says_normal ? "normal" : "reverse") : "-");
  std::printf("phase_says=%s\n", direction_known ? (says_normal ? "normal" : "reverse") : "-");
  std::printf("phase_turns=%s\n", turns.empty() ? "none" : turns.c_str());
  std::printf("unexplained_phase_turns=%d\n", unexplained_turns);
  std::printf("reached_40_s=%.1f\n", reached_40);
  std::printf("best_cancel_db=%.1f\n", best_cancel);
  std::printf("last_cancel_db=%.1f\n", last_cancel);
  return 0;
}
