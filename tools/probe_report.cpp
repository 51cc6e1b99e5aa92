#include "tools/probe_report.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "canceller/canceller.h"
#include "sim/printable.h"

namespace {

constexpr int PHASE_NEUTRAL = 160; // samples: whole periods of every multiple of 50 Hz
constexpr int NEARBY_HZ = 300;     // how far from the start frequency "nearby" reaches
constexpr int NEARBY_COUNT = 3;
// An anti-noise path below this gain needs steps beyond the keys' reach.
constexpr double FAINT_GAIN = 0.05;

// Three decimals, or three significant digits for a gain under 0.01, so that a
// faint path never reads as 0.
std::string format_gain(double gain) {
  char text[32];
  std::snprintf(text, sizeof(text), gain != 0.0 && gain < 0.01 ? "%.3g" : "%.3f", gain);
  return text;
}

void print_path(FILE* out, const char* name, const ProbePath& path) {
  if (!path.heard && !std::isfinite(path.peak_to_noise)) {
    // No echo and no noise: the recording is digital silence.
    std::fprintf(
        out,
        "%s not heard: the microphone recorded digital silence while it played; check that "
        "the capture device is the microphone and that it is not muted\n",
        name);
    return;
  }
  if (!path.heard) {
    std::fprintf(out,
                 "%s not heard: its strongest echo is only %.1f times the noise; check that "
                 "speaker and its level\n",
                 name, path.peak_to_noise);
    return;
  }
  std::fprintf(out, "%s delay %.2f frames (%.4f s), gain %s, %s polarity\n", name, path.delay,
               path.delay / SAMPLE_RATE, format_gain(path.gain).c_str(),
               path.inverted ? "inverted" : "normal");
}

// Past this phase in the better direction (degrees), where no step size
// works, the phase is the reason: from about 65 degrees the step response's
// first swing passes the guard at every step size that would converge within
// minutes (sim/loop_model.h), and a few degrees before it the usable step
// sizes are already too small. Well below it the loop converges, only too
// slowly for the horizon: at 50 degrees a louder anti-noise path, or a longer
// horizon, gives a working step size.
constexpr double PHASE_REASON_DEGREES = 60.0;
constexpr double SPEED_OF_SOUND = 343.0; // m/s

// A path with more than 5% of its response's energy away from its peak (more
// than eight lags either side): reflections, that a single delay, gain and
// polarity leave out. A delay between two samples alone puts about 2.5% out
// there (the tails of its sinc).
bool reflected(const ProbePath& path) {
  double total = 0.0;
  double near_peak = 0.0;
  for (size_t i = 0; i < path.response.size(); ++i) {
    const double e = path.response[i] * path.response[i];
    total += e;
    if (std::abs(static_cast<long>(i) - PROBE_RESPONSE_BEFORE) <= 8) {
      near_peak += e;
    }
  }
  return total > 0.0 && total - near_peak > 0.05 * total;
}

double degrees(std::complex<double> h) {
  return std::arg(h) * 180.0 / M_PI;
}

double db(std::complex<double> h) {
  return 20.0 * std::log10(std::max(std::abs(h), 1e-12));
}

// The loop's phase in the direction that can converge: 0 .. 90.
double direction_phase(double normal_phase) {
  const double phase = std::fabs(normal_phase);
  return phase <= 90.0 ? phase : 180.0 - phase;
}

// -1, 0 or 1 as `a` is below, at or above `b`.
int side_of(double a, double b) {
  return (a > b) - (a < b);
}

// "1.12"; "> 99" where the anti-noise path all but vanishes at the tone. Two
// decimals, or as many more as keep the figure on its own side of the
// guard's limit and of full scale, which the verdict compares it with:
// 1.007, not "1.00"; 0.993, not "0.99".
std::string needed_text(double needed) {
  char text[32];
  if (needed > 99.0) {
    return "> 99";
  }
  for (int decimals = 2; decimals <= 6; ++decimals) {
    std::snprintf(text, sizeof(text), "%.*f", decimals, needed);
    const double shown = std::strtod(text, nullptr);
    if (side_of(shown, LOOP_GUARD_LIMIT) == side_of(needed, LOOP_GUARD_LIMIT) &&
        side_of(shown, 1.0) == side_of(needed, 1.0)) {
      break;
    }
  }
  return text;
}

std::string verdict_text(const ProbeTone& t, double seconds) {
  char text[96];
  const TheoryPrediction& p = t.prediction;
  switch (t.none) {
  case ProbeNone::cancels:
    std::snprintf(text, sizeof(text), "%s, %s, %.1f s", p.reverse ? "reverse" : "normal",
                  theory_presses_text(p.fastest_presses).c_str(), p.fastest.time_to_40);
    break;
  case ProbeNone::below_noise:
    std::snprintf(text, sizeof(text), "none: the tone is below the noise");
    break;
  case ProbeNone::beyond_full:
    std::snprintf(text, sizeof(text), "none: anti-noise %s x full scale",
                  needed_text(t.anti_needed).c_str());
    break;
  case ProbeNone::phase_near_90:
    std::snprintf(text, sizeof(text), "none: phase near 90 deg");
    break;
  case ProbeNone::too_slow:
    std::snprintf(text, sizeof(text), "none: slower than %.10g s", seconds);
    break;
  }
  return text;
}

// "50-200, 300 Hz": the tones for which `keep` holds, as runs of neighbours.
template <typename Keep> std::string tone_runs(const std::vector<ProbeTone>& tones, Keep keep) {
  std::string text;
  for (size_t i = 0; i < tones.size(); ++i) {
    if (!keep(tones[i])) {
      continue;
    }
    size_t last = i;
    while (last + 1 < tones.size() && keep(tones[last + 1])) {
      ++last;
    }
    char run[32];
    if (last > i) {
      std::snprintf(run, sizeof(run), "%s%d-%d", text.empty() ? "" : ", ", tones[i].freq,
                    tones[last].freq);
    } else {
      std::snprintf(run, sizeof(run), "%s%d", text.empty() ? "" : ", ", tones[i].freq);
    }
    text.append(run);
    i = last;
  }
  if (!text.empty()) {
    text.append(" Hz");
  }
  return text;
}

// `label` and `text`, broken after a comma where a line would pass 79
// characters; the lines after the first indented under the text.
void print_wrapped(FILE* out, const char* label, const std::string& text) {
  const size_t indent = std::strlen(label);
  constexpr size_t WIDTH = 79;
  std::string line = label;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(", ", at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string item = text.substr(at, end - at);
    if (line.size() > indent && line.size() + 1 + item.size() > WIDTH) {
      std::fprintf(out, "%s\n", line.c_str());
      line.assign(indent, ' ');
    }
    if (line.size() > indent) {
      line += ' ';
    }
    line += item;
    at = end;
    while (at < text.size() && text[at] == ' ') {
      ++at;
    }
  }
  std::fprintf(out, "%s\n", line.c_str());
}

// Why no setting cancels the tone `t`, and what would: for a phase near 90
// degrees, how far the microphone would have to move. The loop's phase is
// the anti-noise path's alone, and a path a distance d longer turns it by
// 360 f d / c (a quarter wavelength, c / (4 f), is 90 degrees): moving the
// microphone nearer to the anti-noise speaker turns the normal direction's
// phase towards 0 where it is positive, farther towards 180 (the reverse
// direction's 0).
void print_why_none(FILE* out, const ProbeTone& t, double seconds) {
  const double phase = t.prediction.phase_degrees;
  const double wavelength_cm = 100.0 * SPEED_OF_SOUND / t.freq;
  switch (t.none) {
  case ProbeNone::cancels:
    return;
  case ProbeNone::phase_near_90: {
    // The turns that bring the phase to 0 (normal) and to 180 (reverse).
    const double to_normal = -phase;
    const double to_reverse = phase > 0.0 ? 180.0 - phase : -180.0 - phase;
    auto way = [](double turn) { return turn > 0.0 ? "farther from" : "nearer to"; };
    std::fprintf(out,
                 "    why: the loop's phase, %.1f deg, is too near +-90 for either direction;\n"
                 "      the microphone %.1f cm %s the anti-noise speaker turns it to 0\n"
                 "      (normal), %.1f cm %s it to 180 (reverse): a quarter wavelength at\n"
                 "      %d Hz, %.1f cm, is 90 deg\n",
                 phase, std::fabs(to_normal) / 360.0 * wavelength_cm, way(to_normal),
                 std::fabs(to_reverse) / 360.0 * wavelength_cm, way(to_reverse), t.freq,
                 wavelength_cm / 4.0);
    return;
  }
  case ProbeNone::below_noise:
    std::fprintf(out,
                 "    why: the tone reaches the microphone below the noise (%.1f dB on the noise "
                 "speaker's\n"
                 "      path): nothing to cancel there\n",
                 db(t.left));
    return;
  case ProbeNone::beyond_full:
    std::fprintf(out,
                 "    why: the anti-noise that cancels it would be %s x full scale\n"
                 "      (0.8 |H_left| / |H_right|), past the guard's 0.99: the noise speaker "
                 "is\n"
                 "      too loud at the microphone against the anti-noise speaker at this "
                 "tone\n",
                 needed_text(t.anti_needed).c_str());
    return;
  case ProbeNone::too_slow:
    std::fprintf(out,
                 "    why: its phase allows a direction, but no step size the keys reach "
                 "gets\n"
                 "      40 dB within %.10g s\n",
                 seconds);
    return;
  }
}

// A tone whose verdict names a direction that a frame more or less of the
// loop would turn to the other: on real devices, where the next start's loop
// may be that frame off.
bool marked(const ProbeTone& t, ProbeLoop loop) {
  return loop != ProbeLoop::exact && t.none == ProbeNone::cancels &&
         probe_a_frame_turns(t.freq, t.prediction.phase_degrees);
}

void print_tones(FILE* out, const std::vector<ProbeTone>& tones, int rings_delay, double seconds,
                 ProbeLoop loop) {
  // A loop shorter than the rings is lengthened in the equivalent room, and
  // what is taken out here is the rings' delay less that.
  const int lengthened = LOOP_RING_DELAY - rings_delay;
  if (lengthened == 0) {
    std::fprintf(out,
                 "each tone: the paths' gain and phase with the rings' %d samples taken out, "
                 "the loop's phase\n",
                 rings_delay);
  } else {
    std::fprintf(out,
                 "each tone: the paths' gain and phase with %d samples taken out (the rings' %d, "
                 "less the %d\n"
                 "that the equivalent room adds to both paths), the loop's phase\n",
                 rings_delay, LOOP_RING_DELAY, lengthened);
  }
  std::fprintf(out,
               "in the normal direction, and the verdict within %.10g s (direction, presses, "
               "40 dB time):\n"
               "   Hz  left dB     deg  right dB     deg  loop deg  verdict\n",
               seconds);
  for (const ProbeTone& t : tones) {
    std::fprintf(out, " %4d  %7.1f  %6.1f  %8.1f  %6.1f  %8.1f%c %s\n", t.freq, db(t.left),
                 degrees(t.left), db(t.right), degrees(t.right), t.prediction.phase_degrees,
                 marked(t, loop) ? '*' : ' ', verdict_text(t, seconds).c_str());
  }
  const std::string normal = tone_runs(tones, [](const ProbeTone& t) {
    return t.none == ProbeNone::cancels && !t.prediction.reverse;
  });
  const std::string reverse = tone_runs(tones, [](const ProbeTone& t) {
    return t.none == ProbeNone::cancels && t.prediction.reverse;
  });
  print_wrapped(out, "tones that cancel, normal:  ", normal.empty() ? "none" : normal);
  print_wrapped(out, "              and reverse:  ", reverse.empty() ? "none" : reverse);
  if (std::any_of(tones.begin(), tones.end(),
                  [&](const ProbeTone& t) { return marked(t, loop); })) {
    std::fprintf(out, "*: a frame more or less of the loop turns this tone's phase past +-90 deg, "
                      "and its direction with it\n");
  }
}

} // namespace

bool probe_a_frame_turns(int freq, double phase_degrees) {
  const double frame_degrees = 360.0 * freq / SAMPLE_RATE;
  // How far the phase is from the nearer of +-90 degrees.
  return std::fabs(std::fabs(phase_degrees) - 90.0) <= frame_degrees;
}

int probe_rings_delay(const ProbeResult& result) {
  return LOOP_RING_DELAY - probe_equivalent(result).lengthened;
}

namespace {

// The share of `path`'s kept response that falls before lag 0 once
// `rings_delay` is taken out.
double share_before_zero(const ProbePath& path, int rings_delay) {
  double total = 0.0;
  double before = 0.0;
  for (size_t i = 0; i < path.response.size(); ++i) {
    const double e = path.response[i] * path.response[i];
    total += e;
    if (path.whole_delay - PROBE_RESPONSE_BEFORE + static_cast<long>(i) < rings_delay) {
      before += e;
    }
  }
  return total > 0.0 ? before / total : 0.0;
}

} // namespace

int probe_saved_rings_delay(const ProbeResult& result) {
  int rings = probe_rings_delay(result);
  while (rings >= PHASE_NEUTRAL && (share_before_zero(result.left, rings) > 0.001 ||
                                    share_before_zero(result.right, rings) > 0.001)) {
    rings -= PHASE_NEUTRAL;
  }
  return rings;
}

namespace {

// The theory's room for a measured loop: its responses, and its background
// where it stands above the 16-bit floor.
TheoryRoom measured_room(const ProbeResult& result) {
  TheoryRoom room{room_model_defaults(), LOOP_RING_DELAY};
  room.room.noise_level = result.noise_rms > room_floor_rms() ? result.noise_rms : 0.0;
  room.measured = &result;
  return room;
}

} // namespace

std::vector<ProbeTone> probe_tones(const ProbeResult& result, double seconds, int jobs) {
  const TheoryRoom room = measured_room(result);
  const std::vector<TheoryPrediction> all = theory_predict_all(room, seconds, jobs);
  const int rings = probe_rings_delay(result);
  std::vector<ProbeTone> tones;
  for (const TheoryPrediction& p : all) {
    ProbeTone t{};
    t.freq = p.freq;
    t.left = probe_path_gain_after(result.left, p.freq, rings);
    t.right = probe_path_gain_after(result.right, p.freq, rings);
    t.prediction = p;
    const double right = std::abs(t.right);
    t.anti_needed = right > 0.0 ? LOOP_TONE_AMPLITUDE * std::abs(t.left) / right : INFINITY;
    // The tone's RMS at the microphone against the noise's (or the 16-bit
    // floor's, in a room without noise).
    const double tone_rms = LOOP_TONE_AMPLITUDE * std::abs(t.left) / std::sqrt(2.0);
    if (p.works) {
      t.none = ProbeNone::cancels;
    } else if (tone_rms < std::max(result.noise_rms, room_floor_rms())) {
      t.none = ProbeNone::below_noise;
    } else if (t.anti_needed > LOOP_GUARD_LIMIT) {
      t.none = ProbeNone::beyond_full;
    } else if (direction_phase(p.phase_degrees) > PHASE_REASON_DEGREES) {
      t.none = ProbeNone::phase_near_90;
    } else {
      t.none = ProbeNone::too_slow;
    }
    tones.push_back(t);
  }
  return tones;
}

std::vector<double> probe_saved_response(const ProbePath& path, int rings_delay, double* dropped) {
  std::vector<double> taps;
  double total = 0.0;
  double lost = 0.0;
  for (size_t i = 0; i < path.response.size(); ++i) {
    const double h = path.response[i];
    const long lag = path.whole_delay - PROBE_RESPONSE_BEFORE + static_cast<long>(i) - rings_delay;
    total += h * h;
    if (lag < 0 || lag >= ROOM_MAX_IR) {
      lost += h * h;
      continue;
    }
    if (taps.size() <= static_cast<size_t>(lag)) {
      taps.resize(static_cast<size_t>(lag) + 1, 0.0);
    }
    taps[static_cast<size_t>(lag)] = h;
  }
  if (taps.empty()) {
    taps.push_back(0.0);
  }
  *dropped = total > 0.0 ? lost / total : 0.0;
  return taps;
}

namespace {

// `text` as one word for a POSIX shell: as it is where it holds nothing the
// shell reads, else in single quotes.
std::string shell_word(const std::string& text) {
  const bool plain =
      !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                              "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789_-./+,:@%") == std::string::npos;
  if (plain) {
    return text;
  }
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

} // namespace

void probe_print_saved(FILE* out, const std::string& program, const std::string& dir,
                       const ProbeResult& result, const ProbeAdvice& advice) {
  const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  // As printable_text shows them: a name with control characters is shown
  // with them escaped, not sent to the terminal.
  const std::string shown = printable_text(prefix);
  const std::string files = "--left-ir " + shell_word(shown + "left.wav") + " --right-ir " +
                            shell_word(shown + "right.wav");
  const std::string keys = advice.script.empty() ? "" : " --keys " + shell_word(advice.script);
  // The program as it was started, so that the lines paste where it was
  // (a build tree's path, or the name found on PATH).
  const std::string tool = shell_word(printable_text(program));
  const std::string map =
      "--csv " + shell_word(shown + "map.csv") + " --plot " + shell_word(shown + "map.png");
  // Less than the rings' delay where the loop is shorter than the rings or a
  // path rings before its peak (probe_saved_rings_delay): said as a number
  // of samples then, not as the rings'.
  const int taken_out = probe_saved_rings_delay(result);
  char taken[48];
  std::snprintf(taken, sizeof(taken), "%s %d samples",
                taken_out == LOOP_RING_DELAY ? "the rings'" : "their first", taken_out);
  std::fprintf(out,
               "room saved: %sleft.wav and %sright.wav, the responses with %s taken out\n"
               "  explore it:\n"
               "    %s predict %s\n"
               "    %s sweep %s %s\n"
               "    %s run %s%s\n",
               shown.c_str(), shown.c_str(), taken, tool.c_str(), files.c_str(), tool.c_str(),
               files.c_str(), map.c_str(), tool.c_str(), files.c_str(), keys.c_str());
  // Key scripts give every key a time: the keys of a line as run takes them,
  // shown with the keys of the line the run line sets.
  if (advice.freq == 0) {
    std::fprintf(out, "  (no line above reaches 40 dB, so run presses no keys)\n");
  } else if (advice.script.empty()) {
    std::fprintf(out,
                 "  (run: the %d Hz line's start values, which need no keys; for another line,\n"
                 "   give --keys its keys, each after 0:)\n",
                 advice.freq);
  } else {
    std::fprintf(out,
                 "  (run: the keys of the %d Hz line above%s, %s, each after 0:;\n"
                 "   for another line, give --keys its keys the same way)\n",
                 advice.freq,
                 advice.a_frame_turns ? " (marked *)"
                 : !advice.steady     ? " (which a frame off may not hold)"
                                      : "",
                 advice.keys.c_str());
  }
  for (const ProbePath* path : {&result.left, &result.right}) {
    double dropped = 0.0;
    probe_saved_response(*path, probe_saved_rings_delay(result), &dropped);
    if (dropped > 0.01) {
      std::fprintf(out,
                   "  note: %.0f%% of the %s path's measured energy falls before the sample "
                   "leaves the speaker or past one second, and is not in its file\n",
                   100.0 * dropped, path == &result.left ? "left" : "right");
    }
  }
}

ProbeSteady probe_steady_step(const ProbeResult& result, const TheoryPrediction& p, double seconds,
                              ProbeLoop loop) {
  ProbeSteady steady{p.works, p.fastest_presses, p.fastest.time_to_40, p.works};
  if (loop == ProbeLoop::exact || !p.works) {
    return steady;
  }
  // The measured loop, and the same responses a frame later and sooner: a
  // start whose loop is a frame longer or shorter hears every path so.
  ProbeResult off[2] = {result, result};
  for (int i = 0; i < 2; ++i) {
    for (ProbePath* path : {&off[i].left, &off[i].right}) {
      path->whole_delay += i == 0 ? 1 : -1;
      path->delay += i == 0 ? 1.0 : -1.0;
    }
  }
  LoopConfig loops[3] = {
      theory_loop(measured_room(result), p.freq, CANCELLER_START_STEP_SIZE),
      theory_loop(measured_room(off[0]), p.freq, CANCELLER_START_STEP_SIZE),
      theory_loop(measured_room(off[1]), p.freq, CANCELLER_START_STEP_SIZE),
  };
  // Whether `presses` works at all three loops, with the slowest time; a
  // step that fails at the measured loop is not tried at the others.
  enum class Held { everywhere, here_only, not_here };
  auto held = [&](int presses, double* slowest) {
    const double step = loop_step_after_presses(presses);
    *slowest = 0.0;
    for (int i = 0; i < 3; ++i) {
      loops[i].step_size = p.reverse ? -step : step;
      const LoopOutcome outcome = loop_simulate(loops[i], seconds, true);
      if (outcome.guard_events != 0 || outcome.time_to_40 < 0.0) {
        return i == 0 ? Held::not_here : Held::here_only;
      }
      *slowest = std::max(*slowest, outcome.time_to_40);
    }
    return Held::everywhere;
  };
  // No step size above the measured loop's ceiling works there; below its
  // range (the first that fails after the ceiling) every one is too slow.
  steady.works = false;
  bool fastest_tried = false;
  for (int presses = p.ceiling_presses; presses >= LOOP_PRESS_MOST_DOWN; --presses) {
    double slowest = 0.0;
    const Held h = held(presses, &slowest);
    if (presses == p.fastest_presses) {
      fastest_tried = true;
      steady.fastest_holds = h == Held::everywhere;
    }
    if (h == Held::not_here) {
      break;
    }
    if (h == Held::here_only) {
      if (steady.works) {
        break;
      }
      continue;
    }
    if (!steady.works || slowest < steady.time_to_40) {
      steady.works = true;
      steady.presses = presses;
      steady.time_to_40 = slowest;
    } else if (slowest > 2.0 * steady.time_to_40) {
      break; // only slower from here on
    }
  }
  if (!fastest_tried) {
    double slowest = 0.0;
    steady.fastest_holds = held(p.fastest_presses, &slowest) == Held::everywhere;
  }
  return steady;
}

ProbeEquivalent probe_equivalent(const ProbeResult& result) {
  ProbeEquivalent eq{};
  const long left = std::lround(result.left.delay);
  const long right = std::lround(result.right.delay);
  eq.rounded = left != result.left.delay || right != result.right.delay;
  const long shortest = std::min(left, right);
  if (shortest < LOOP_RING_DELAY) {
    const long missing = LOOP_RING_DELAY - shortest;
    eq.lengthened = static_cast<int>((missing + PHASE_NEUTRAL - 1) / PHASE_NEUTRAL * PHASE_NEUTRAL);
  }
  std::string paths = " --noise-gain " + format_gain(result.left.gain) + " --anti-gain " +
                      format_gain(result.right.gain);
  if (result.left.inverted) {
    paths += " --noise-invert";
  }
  if (result.right.inverted) {
    paths += " --anti-invert";
  }
  if (result.noise_rms > room_floor_rms()) {
    char text[48];
    std::snprintf(text, sizeof(text), " --background %.1f", room_dbfs(result.noise_rms));
    paths += text;
  }
  eq.room_options = "--noise-delay " + std::to_string(left + eq.lengthened - LOOP_RING_DELAY) +
                    " --anti-delay " + std::to_string(right + eq.lengthened - LOOP_RING_DELAY) +
                    paths;
  eq.predict_options = "--delay " + std::to_string(shortest) + " --noise-delay " +
                       std::to_string(left - shortest) + " --anti-delay " +
                       std::to_string(right - shortest) + paths;
  return eq;
}

bool probe_print(FILE* out, const ProbeResult& result, double seconds, int jobs, ProbeLoop loop,
                 ProbeAdvice* advice) {
  print_path(out, "left (noise speaker):      ", result.left);
  print_path(out, "right (anti-noise speaker):", result.right);
  if (result.noise_rms > room_floor_rms()) {
    std::fprintf(out, "noise floor: %.1f dBFS RMS\n", room_dbfs(result.noise_rms));
  } else {
    std::fprintf(out, "noise floor: below %.1f dBFS RMS (the 16-bit floor)\n", room_dbfs(0.0));
  }
  if (result.clipped) {
    std::fprintf(out,
                 "warning: the microphone clipped during the probe: the gains are too low "
                 "and the model cannot be trusted; lower the playback level (in the virtual room, "
                 "the responses: room-ir --gain)\n");
  }
  if (!result.left.heard || !result.right.heard) {
    std::fprintf(out, "no recommendation: both speakers must be heard\n");
    return false;
  }
  const ProbeEquivalent eq = probe_equivalent(result);
  std::fprintf(out, "equivalent room (run, sweep): %s\n", eq.room_options.c_str());
  if (eq.lengthened > 0) {
    std::fprintf(out,
                 "  (the loop is shorter than the room's rings: both paths are %d samples longer "
                 "there, which keeps every allowed tone's phase\n"
                 "   but not the times, since a longer loop converges differently; predict with "
                 "the equivalent loop below gives this loop's)\n",
                 eq.lengthened);
  }
  std::fprintf(out, "equivalent loop (predict):    %s\n", eq.predict_options.c_str());
  if (reflected(result.left) || reflected(result.right)) {
    std::fprintf(out, "  (one delay, gain and polarity a path: the reflections the responses "
                      "hold are not in it, so its\n"
                      "   tones differ from the room's; the table and the recommendation below "
                      "use the measured responses)\n");
  } else if (eq.rounded) {
    std::fprintf(out, "  (delays rounded to whole samples; the recommendation below uses the "
                      "measured responses)\n");
  }

  const std::vector<ProbeTone> tones = probe_tones(result, seconds, jobs);
  print_tones(out, tones, probe_rings_delay(result), seconds, loop);
  // The recommendation's tones: the start, and the tones near it that cancel
  // at the measured loop, each with the step size it advises.
  struct Advised {
    const ProbeTone* tone;
    ProbeSteady steady;
  };
  Advised start{};
  std::vector<Advised> nearby;
  for (const ProbeTone& tone : tones) {
    const TheoryPrediction& p = tone.prediction;
    if (p.freq == THEORY_START_FREQ) {
      start.tone = &tone;
    } else if (p.works && std::abs(p.freq - THEORY_START_FREQ) <= NEARBY_HZ) {
      nearby.push_back(Advised{&tone, ProbeSteady{}});
    }
  }
  // Only these few tones are worked out again at a frame either way, on
  // `jobs` threads.
  std::vector<Advised*> work{&start};
  for (Advised& a : nearby) {
    work.push_back(&a);
  }
  {
    std::atomic<size_t> next{0};
    auto worker = [&]() {
      for (size_t i; (i = next.fetch_add(1)) < work.size();) {
        work[i]->steady = probe_steady_step(result, work[i]->tone->prediction, seconds, loop);
      }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < jobs && static_cast<size_t>(t) < work.size(); ++t) {
      pool.emplace_back(worker);
    }
    worker();
    for (std::thread& t : pool) {
      t.join();
    }
  }
  // The tones whose step holds a frame either way first, by that step's time;
  // then the others, by the measured loop's.
  std::sort(nearby.begin(), nearby.end(), [](const Advised& a, const Advised& b) {
    if (a.steady.works != b.steady.works) {
      return a.steady.works;
    }
    const double ta = a.steady.works ? a.steady.time_to_40 : a.tone->prediction.fastest.time_to_40;
    const double tb = b.steady.works ? b.steady.time_to_40 : b.tone->prediction.fastest.time_to_40;
    return ta < tb;
  });
  if (nearby.size() > NEARBY_COUNT) {
    nearby.resize(NEARBY_COUNT);
  }
  if (loop == ProbeLoop::exact) {
    std::fprintf(out,
                 "recommendation (the loop's theory, 40 dB within %.10g s, from the start "
                 "values):\n",
                 seconds);
  } else {
    std::fprintf(out,
                 "recommendation (the loop's theory, 40 dB within %.10g s, from the start "
                 "values):\n"
                 "  (each step holds at this loop and at a frame more or less; each time is the "
                 "slowest)\n",
                 seconds);
  }
  auto line = [&](const char* label, const Advised& a) {
    const ProbeTone& t = *a.tone;
    const TheoryPrediction& p = t.prediction;
    if (p.works) {
      const int presses = a.steady.works ? a.steady.presses : p.fastest_presses;
      const double time = a.steady.works ? a.steady.time_to_40 : p.fastest.time_to_40;
      std::fprintf(out,
                   "  %s %4d Hz (loop phase %6.1f deg): %s, %s, 40 dB after %.1f s; keys: %s\n",
                   label, p.freq, p.phase_degrees, p.reverse ? "reverse" : "normal",
                   theory_presses_text(presses).c_str(), time,
                   theory_keys_text(p.freq, presses, p.reverse).c_str());
      if (a.steady.works && presses != p.fastest_presses) {
        // Where the measured loop's own fastest trips the guard a frame
        // off, the step advised is needed; else it is only faster there.
        std::fprintf(out,
                     a.steady.fastest_holds
                         ? "    (this loop alone: %s, 40 dB after %.1f s; a frame more or less, "
                           "%s is faster)\n"
                         : "    (this loop alone allows %s, 40 dB after %.1f s; a frame more or "
                           "less needs %s)\n",
                     theory_presses_text(p.fastest_presses).c_str(), p.fastest.time_to_40,
                     theory_presses_text(presses).c_str());
      }
    } else {
      std::fprintf(out,
                   "  %s %4d Hz (loop phase %6.1f deg): no direction reaches 40 dB within %.10g "
                   "s\n",
                   label, p.freq, p.phase_degrees, seconds);
    }
    if (marked(t, loop)) {
      std::fprintf(out, "    (* above: a frame more or less of the loop turns this tone's "
                        "direction)\n");
    } else if (p.works && !a.steady.works) {
      std::fprintf(out, "    (no step size holds at a frame more or less: not advised where "
                        "another tone is)\n");
    }
  };
  line("start: ", start);
  print_why_none(out, *start.tone, seconds);
  for (const Advised& a : nearby) {
    line("nearby:", a);
  }
  if (nearby.empty()) {
    std::fprintf(out, "  no tone within %d Hz of the start reaches 40 dB within %.10g s\n",
                 NEARBY_HZ, seconds);
    // Neighbouring tones sit at other phases, so where none of them converges
    // either the loop is too faint for any step size the keys reach.
    const double start_anti = std::abs(start.tone->right);
    if (start.tone->none == ProbeNone::too_slow && start_anti < FAINT_GAIN) {
      std::fprintf(out,
                   "  the anti-noise reaches the microphone only faintly (gain %s): even the "
                   "largest step size tried (%s) is too slow;\n"
                   "  raise the microphone's level or the speakers' volume and probe again\n",
                   format_gain(start_anti).c_str(),
                   theory_presses_text(LOOP_PRESS_MOST_UP).c_str());
    }
  }
#ifndef ANC_ROOM_SYSTEM_WAVE
  // The system's wave devices are not padded at all: their own note follows.
  if (loop == ProbeLoop::padded) {
    std::fprintf(out,
                 "caution: the layer holds each start's loop to a whole number of 20 ms only "
                 "within about a frame,\n"
                 "  which turns the tones above about 1 kHz by more than 45 deg: prefer the tones "
                 "not marked *,\n"
                 "  and where the tone has not begun to fall by the time above, press Enter and "
                 "start again\n");
  }
#endif
  if (advice != nullptr) {
    // The start where it cancels, else the fastest tone near it; where
    // either's step does not hold a frame either way, the first of them
    // whose step does; where none does, the first not marked.
    std::vector<const Advised*> lines;
    if (start.tone->prediction.works) {
      lines.push_back(&start);
    }
    for (const Advised& a : nearby) {
      lines.push_back(&a);
    }
    auto chosen = std::find_if(lines.begin(), lines.end(), [&](const Advised* a) {
      return a->steady.works && !marked(*a->tone, loop);
    });
    if (chosen == lines.end()) {
      chosen = std::find_if(lines.begin(), lines.end(),
                            [&](const Advised* a) { return !marked(*a->tone, loop); });
    }
    *advice = ProbeAdvice{};
    if (!lines.empty()) {
      const Advised& a = **(chosen != lines.end() ? chosen : lines.begin());
      const TheoryPrediction& p = a.tone->prediction;
      const int presses = a.steady.works ? a.steady.presses : p.fastest_presses;
      advice->freq = p.freq;
      advice->keys = theory_keys_text(p.freq, presses, p.reverse);
      advice->script = theory_key_script_text(p.freq, presses, p.reverse);
      advice->a_frame_turns = marked(*a.tone, loop);
      advice->steady = a.steady.works;
    }
  }
  return true;
}
