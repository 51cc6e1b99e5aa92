// Measures the loop delay of `anc` on a sound server from a stereo recording
// of the sink's monitor (left: the tone, right: the anti-noise, both as
// played), and how far the tone is cancelled.
//
//   loop_delay_analyze MONITOR.wav FREQS [SECONDS]
//
// FREQS lists the tone's frequencies in the order the run played them, the
// first being the one at the start ("200,50,100,250"). Each change must come
// at least two seconds after the previous one. SECONDS (default 20) is how long
// after the tone first reaches the monitor the cancellation is read.
//
// The delay is read from the phase of the first anti-noise at each frequency,
// not from the onset of the right channel, which a resampling server smears
// ahead of time. The weights start to move at a new frequency once the tone
// has gone round the loop once (D frames, 8000 + what the layer and the server
// add), and until the change itself has come round again they move in one
// direction, which the update rule fixes. With e the microphone's complex
// amplitude at frequency w relative to the tone, as the canceller sees it,
// e = m exp(-i w D) where m is the mix (left + right) / 2 heard at the
// monitor, and the anti-noise's complex amplitude changes by a positive
// multiple of -(128 e + conj(e) S), S = sum over the 128 taps i of
// exp(-2 i w i). The delay modulo 160 frames (the period of 50 Hz, so of every
// tone the keys allow) is the one that fits the measured directions at all
// the frequencies best.
//
// Prints "key value" lines: the delay modulo 160 and each frequency's phase
// misfit, the loop's phase at 200 Hz, the onsets, and the cancellation.
#include <sndfile.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Complex = std::complex<double>;
constexpr double PI = 3.14159265358979323846;
constexpr double RATE = 8000.0;
constexpr int TAPS = 128;

struct Recording {
  std::vector<double> left, right;
};

bool read_recording(const char* path, Recording* out) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "loop_delay_analyze: cannot read %s: %s\n", path, sf_strerror(nullptr));
    return false;
  }
  if (info.channels != 2 || info.samplerate != 8000) {
    std::fprintf(stderr, "loop_delay_analyze: %s is not stereo at 8000 Hz\n", path);
    sf_close(file);
    return false;
  }
  std::vector<double> frames(static_cast<size_t>(info.frames) * 2);
  const sf_count_t got = sf_readf_double(file, frames.data(), info.frames);
  sf_close(file);
  for (sf_count_t i = 0; i < got; ++i) {
    out->left.push_back(frames[2 * i]);
    out->right.push_back(frames[2 * i + 1]);
  }
  return true;
}

// The complex amplitude z of the component at `hz` over [from, to), fitted by
// least squares: s(t) ~ Re(z exp(i w t)).
Complex amplitude(const std::vector<double>& s, long from, long to, double hz) {
  const double w = 2.0 * PI * hz / RATE;
  double cc = 0, ss = 0, cs = 0, sc = 0, sn = 0;
  for (long t = from; t < to && t < static_cast<long>(s.size()); ++t) {
    const double c = std::cos(w * t), n = std::sin(w * t);
    cc += c * c;
    ss += n * n;
    cs += c * n;
    sc += s[t] * c;
    sn += s[t] * n;
  }
  const double det = cc * ss - cs * cs;
  if (det <= 0) {
    return 0.0;
  }
  const double a = (sc * ss - sn * cs) / det; // s ~ a cos + b sin
  const double b = (sn * cc - sc * cs) / det;
  return Complex(a, -b);
}

double rms(const std::vector<double>& a, const std::vector<double>* b, long from, long count) {
  double sum = 0;
  long n = 0;
  for (long t = from; t < from + count && t < static_cast<long>(a.size()); ++t, ++n) {
    const double x = b != nullptr ? (a[t] + (*b)[t]) / 2.0 : a[t] / 2.0;
    sum += x * x;
  }
  return n > 0 ? std::sqrt(sum / n) : 0.0;
}

double wrap_degrees(double d) {
  d = std::fmod(d, 360.0);
  if (d > 180.0) {
    d -= 360.0;
  }
  if (d <= -180.0) {
    d += 360.0;
  }
  return d;
}

// The direction in which the anti-noise first moves, for mix m and delay d.
Complex predicted_direction(Complex m, double hz, double d) {
  const double w = 2.0 * PI * hz / RATE;
  Complex taps = 0;
  for (int i = 0; i < TAPS; ++i) {
    taps += std::polar(1.0, -2.0 * w * i);
  }
  const Complex e = m * std::polar(1.0, -w * d);
  return -(static_cast<double>(TAPS) * e + std::conj(e) * taps);
}

struct Probe {
  double hz = 0;
  long switch_at = -1; // where the left channel changes to hz
  Complex mix;         // (left + right) / 2 relative to the tone, before the change comes round
  Complex moved;       // the change of the anti-noise relative to the tone, once it has
};

// The first hop after `from` where the left channel is more `to` than `from_hz`.
long find_switch(const std::vector<double>& left, long from, double from_hz, double to_hz) {
  constexpr long WINDOW = 400, HOP = 20;
  for (long t = from; t + WINDOW < static_cast<long>(left.size()); t += HOP) {
    if (std::abs(amplitude(left, t, t + WINDOW, to_hz)) >
        std::abs(amplitude(left, t, t + WINDOW, from_hz))) {
      return t + WINDOW / 2;
    }
  }
  return -1;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: loop_delay_analyze MONITOR.wav FREQS [SECONDS]\n");
    return 2;
  }
  std::vector<double> freqs;
  {
    std::stringstream list(argv[2]);
    std::string item;
    while (std::getline(list, item, ',')) {
      freqs.push_back(std::atof(item.c_str()));
    }
  }
  const double judge_seconds = argc > 3 ? std::atof(argv[3]) : 20.0;
  Recording rec;
  if (freqs.empty() || !read_recording(argv[1], &rec)) {
    return 2;
  }
  const long frames = static_cast<long>(rec.left.size());

  // The onsets: the first sample of each channel clearly off silence. Only a
  // rough delay, to place the windows.
  auto onset = [&](const std::vector<double>& s) {
    for (long t = 0; t < frames; ++t) {
      if (std::fabs(s[t]) > 0.01) {
        return t;
      }
    }
    return -1L;
  };
  const long left_on = onset(rec.left);
  const long right_on = onset(rec.right);
  if (left_on < 0 || right_on < 0) {
    std::printf("error no %s at the monitor\n", left_on < 0 ? "tone" : "anti-noise");
    return 1;
  }
  const long rough = right_on - left_on;
  std::printf("onset_left %ld\nonset_right %ld\nonset_delay %ld\n", left_on, right_on, rough);

  // The cancellation: the residual (left + right) / 2 against the tone alone,
  // left / 2, in one-second windows, the last one ending SECONDS after onset.
  const long second = 8000;
  const long judged_end = left_on + static_cast<long>(judge_seconds * 8000.0);
  double first_40 = -1, at_end = 0, best = -1e9;
  for (long end = left_on + second; end <= judged_end && end <= frames; end += second / 4) {
    const double tone = rms(rec.left, nullptr, end - second, second);
    const double mix = rms(rec.left, &rec.right, end - second, second);
    // 120 dB stands for digital silence (the 16-bit floor is about 80 dB down).
    const double db = std::min(120.0, 20.0 * std::log10(tone / std::max(mix, 1e-9)));
    best = std::max(best, db);
    at_end = db;
    if (first_40 < 0 && db >= 40.0) {
      first_40 = static_cast<double>(end - left_on) / 8000.0;
    }
  }
  std::printf("cancellation_db %.1f\nbest_cancellation_db %.1f\nseconds_to_40db %.2f\n", at_end,
              best, first_40);

  // The probes: the start, then each change of frequency.
  std::vector<Probe> probes;
  for (size_t k = 0; k < freqs.size(); ++k) {
    Probe p;
    p.hz = freqs[k];
    if (k == 0) {
      p.switch_at = left_on;
    } else {
      const long search = probes.back().switch_at + rough + 2000;
      p.switch_at = find_switch(rec.left, search, freqs[k - 1], freqs[k]);
      if (p.switch_at < 0) {
        std::printf("error the change to %.0f Hz is not in the recording\n", p.hz);
        return 1;
      }
    }
    std::printf("tone_%.0fhz_from %ld\n", p.hz, p.switch_at);
    const long before_from = p.switch_at + 600, before_to = p.switch_at + rough - 400;
    const long after_from = p.switch_at + rough + 400, after_to = p.switch_at + rough + 3600;
    if (after_to > frames || before_to <= before_from) {
      std::printf("error the recording ends before the %.0f Hz probe is complete\n", p.hz);
      return 1;
    }
    const Complex tone_before = amplitude(rec.left, before_from, before_to, p.hz);
    const Complex anti_before =
        k == 0 ? Complex(0) : amplitude(rec.right, before_from, before_to, p.hz);
    const Complex tone_after = amplitude(rec.left, after_from, after_to, p.hz);
    const Complex anti_after = amplitude(rec.right, after_from, after_to, p.hz);
    p.mix = k == 0 ? Complex(0.5) : (tone_before + anti_before) / (2.0 * tone_before);
    p.moved = anti_after / tone_after - (k == 0 ? Complex(0) : anti_before / tone_before);
    probes.push_back(p);
  }

  // The delay modulo 160 that fits every probe's direction best.
  double best_d = 0, best_cost = 1e9;
  for (double d = 0; d < 160.0; d += 0.02) {
    double cost = 0;
    for (const Probe& p : probes) {
      cost += 1.0 - std::cos(std::arg(p.moved) - std::arg(predicted_direction(p.mix, p.hz, d)));
    }
    if (cost < best_cost) {
      best_cost = cost;
      best_d = d;
    }
  }
  std::printf("delay_mod_160 %.2f\n", best_d);
  const double off = best_d > 80.0 ? best_d - 160.0 : best_d;
  std::printf("off_multiple_of_160 %.2f\n", off);
  std::printf("phase_200hz_degrees %.1f\n", wrap_degrees(360.0 * 200.0 * best_d / 8000.0));
  for (const Probe& p : probes) {
    const double misfit = wrap_degrees(
        (std::arg(p.moved) - std::arg(predicted_direction(p.mix, p.hz, best_d))) * 180.0 / PI);
    std::printf("misfit_%.0fhz_degrees %.1f\n", p.hz, misfit);
  }
  return 0;
}
