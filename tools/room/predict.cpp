// anc-room predict: what the loop's theory says about a room, without running
// the program: per tone, the loop's phase, the direction that can converge, the
// step sizes that work and the times to 20 and 40 dB (loop_model.h).
#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/room/predict.h"
#include "tools/room/theory.h"
#include "tools/room/tool.h"

namespace {

const char* const HELP =
    "Usage: anc-room predict [ROOM OPTIONS] [--freq F] [--delay D] [--presses K]\n"
    "                        [--seconds N] [--plot FILE.png] [--csv FILE]\n"
    "Predicts from the loop's theory, without running the program, what the keys can\n"
    "do in a room: for one tone or for every allowed one, the loop's phase, the\n"
    "direction that can converge, the step-size ceiling (the largest step size that\n"
    "reaches 40 dB within N seconds without tripping the divergence guard) and the\n"
    "fastest step size, both as key presses from the start value 0.0001, and the\n"
    "times to 20 and 40 dB at the fastest step size. Where no direction converges it\n"
    "says so and names the nearest tones that do.\n"
    "\n"
    "  -f, --freq F           one tone, a multiple of 50 from 50 to 3950 Hz\n"
    "                         (default: every one, as a table)\n"
    "      --delay D          the rings' delay in samples in front of both paths\n"
    "                         (default 8000: the program's 40 blocks; probe measures\n"
    "                         it on real devices)\n"
    "  -p, --presses K        also predict this step size: -k is k presses of n\n"
    "                         (x 0.9), +k is k presses of m (x 10/9), in the direction\n"
    "                         that converges (normal where none does)\n"
    "  -s, --seconds N        the horizon for 40 dB (default 60)\n"
    "  -j, --jobs J           tones worked out in parallel (default: every core)\n"
    "      --plot FILE.png    with --freq: the predicted convergence; without: the\n"
    "                         theory map, the axes of 'sweep --plot' (frequency\n"
    "                         against presses, colour the predicted cancellation after\n"
    "                         --map-seconds), with the ceiling and the +-90 degree\n"
    "                         boundary drawn over it\n"
    "      --map-seconds N    simulated seconds for the map (default 20, as sweep)\n"
    "      --presses-map LO:HI:STEP  the map's rows (default -40:10:2, as sweep)\n"
    "      --csv FILE         one line per tone\n"
    "\n"
    "%s"
    "\n"
    "The theory is the filter's average gain at the tone under delayed LMS with\n"
    "momentum, iterated sample by sample with the guard; in the rooms tested it\n"
    "gives the ceilings of 'anc-room run' to the press and its times within 0.05 s.\n";

enum { OPT_DELAY = OPT_FIRST_FREE, OPT_PLOT, OPT_CSV, OPT_MAP_SECONDS, OPT_PRESSES_MAP, OPT_HELP };

std::string format_seconds(double seconds) {
  if (seconds < 0.0) {
    return "never";
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f s", seconds);
  return text;
}

// The nearest tones below and above `freq` that converge (0: none).
void nearest_working(const std::vector<TheoryPrediction>& all, int freq, int* below, int* above) {
  *below = 0;
  *above = 0;
  for (const TheoryPrediction& p : all) {
    if (!p.works) {
      continue;
    }
    if (p.freq < freq) {
      *below = p.freq;
    } else if (p.freq > freq && *above == 0) {
      *above = p.freq;
    }
  }
}

const TheoryPrediction* find_prediction(const std::vector<TheoryPrediction>& all, int freq) {
  for (const TheoryPrediction& p : all) {
    if (p.freq == freq) {
      return &p;
    }
  }
  return nullptr;
}

std::string describe_working(const TheoryPrediction& p) {
  char text[200];
  std::snprintf(text, sizeof(text), "%d Hz: %s, %s, 40 dB after %s (keys %s)", p.freq,
                p.reverse ? "reverse" : "normal", theory_presses_text(p.fastest_presses).c_str(),
                format_seconds(p.fastest.time_to_40).c_str(),
                theory_keys_text(p.freq, p.fastest_presses, p.reverse).c_str());
  return text;
}

void print_loop(FILE* out, const TheoryRoom& room) {
  const RoomModelConfig& r = room.room;
  std::fprintf(out,
               "loop: the anti-noise is heard %d samples (%.3f s) after it is computed, at gain "
               "%.3f%s;\n      the tone reaches the microphone %d samples after it is played, at "
               "gain %.3f%s%s\n",
               room.ring_delay + r.anti_path.delay,
               (room.ring_delay + r.anti_path.delay) / static_cast<double>(SAMPLE_RATE),
               r.anti_path.gain, r.anti_path.inverted ? ", inverted" : "",
               room.ring_delay + r.noise_path.delay, r.noise_path.gain,
               r.noise_path.inverted ? ", inverted" : "",
               r.noise_level > 0.0 ? "; background noise" : "");
  if (r.noise_path.gain * LOOP_TONE_AMPLITUDE > LOOP_GUARD_LIMIT * r.anti_path.gain) {
    std::fprintf(out,
                 "      the anti-noise that cancels would peak at %.2f of full scale, over "
                 "the guard's 0.99: nothing can cancel this tone fully\n",
                 LOOP_TONE_AMPLITUDE * r.noise_path.gain /
                     (r.anti_path.gain > 0.0 ? r.anti_path.gain : 1e-300));
  }
}

void print_one(FILE* out, const TheoryRoom& room, const TheoryPrediction& p,
               const std::vector<TheoryPrediction>& all, bool with_presses, const LoopOutcome& at,
               int at_presses, bool at_reverse, double seconds) {
  print_loop(out, room);
  std::fprintf(out, "tone: %d Hz; loop phase %.1f deg in the normal direction, %.1f deg reversed\n",
               p.freq, p.phase_degrees,
               p.phase_degrees > 0.0 ? p.phase_degrees - 180.0 : p.phase_degrees + 180.0);
  // (phase_degrees is in (-180, 180], so the reverse is too.)
  if (p.works) {
    std::fprintf(out, "direction that converges: %s%s\n", p.reverse ? "reverse" : "normal",
                 p.reverse ? " (press r)" : "");
    std::fprintf(out,
                 "step-size ceiling: %s (%.8f): the largest step size that reaches 40 dB "
                 "within %.0f s without a guard event\n",
                 theory_presses_text(p.ceiling_presses).c_str(),
                 loop_step_after_presses(p.ceiling_presses), seconds);
    std::fprintf(
        out, "fastest step size: %s (%.8f): 20 dB after %s, 40 dB after %s\n",
        theory_presses_text(p.fastest_presses).c_str(), loop_step_after_presses(p.fastest_presses),
        format_seconds(p.fastest.time_to_20).c_str(), format_seconds(p.fastest.time_to_40).c_str());
    std::fprintf(out, "keys: %s\n", theory_keys_text(p.freq, p.fastest_presses, p.reverse).c_str());
  } else {
    int below = 0;
    int above = 0;
    nearest_working(all, p.freq, &below, &above);
    std::fprintf(out, "no direction converges at %d Hz within %.0f s\n", p.freq, seconds);
    if (below == 0 && above == 0) {
      std::fprintf(out, "no allowed tone converges in this room\n");
    }
    for (int f : {below, above}) {
      if (f != 0) {
        std::fprintf(out, "nearest that does: %s\n",
                     describe_working(*find_prediction(all, f)).c_str());
      }
    }
  }
  if (with_presses) {
    std::fprintf(out,
                 "at %s (%.8f) %s: 20 dB after %s, 40 dB after %s, %llu guard events, %.1f dB "
                 "after %.0f s\n",
                 theory_presses_text(at_presses).c_str(), loop_step_after_presses(at_presses),
                 at_reverse ? "reverse" : "normal", format_seconds(at.time_to_20).c_str(),
                 format_seconds(at.time_to_40).c_str(),
                 static_cast<unsigned long long>(at.guard_events), at.reached_db, seconds);
  }
}

void print_table(FILE* out, const TheoryRoom& room, const std::vector<TheoryPrediction>& all,
                 double seconds) {
  print_loop(out, room);
  std::fprintf(out, "step sizes as presses from 0.0001; times at the fastest; horizon %.0f s\n",
               seconds);
  std::fprintf(out, "%5s %9s  %-9s  %-9s  %-9s %9s %9s\n", "Hz", "phase deg", "direction",
               "ceiling", "fastest", "20 dB s", "40 dB s");
  for (const TheoryPrediction& p : all) {
    if (p.works) {
      std::fprintf(out, "%5d %9.1f  %-9s  %-9s  %-9s %9.3f %9.3f\n", p.freq, p.phase_degrees,
                   p.reverse ? "reverse" : "normal", theory_presses_text(p.ceiling_presses).c_str(),
                   theory_presses_text(p.fastest_presses).c_str(), p.fastest.time_to_20,
                   p.fastest.time_to_40);
    } else {
      int below = 0;
      int above = 0;
      nearest_working(all, p.freq, &below, &above);
      std::string nearest;
      for (int f : {below, above}) {
        if (f != 0) {
          nearest += (nearest.empty() ? "" : ", ") + std::to_string(f) + " Hz";
        }
      }
      std::fprintf(out, "%5d %9.1f  no direction converges%s%s%s\n", p.freq, p.phase_degrees,
                   nearest.empty() ? "" : " (nearest that do: ", nearest.c_str(),
                   nearest.empty() ? "" : ")");
    }
  }
}

bool write_csv(const std::string& path, const std::vector<TheoryPrediction>& all,
               std::string* error) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  std::fprintf(file, "freq_hz,phase_deg,direction,ceiling_presses,ceiling_step,fastest_presses,"
                     "fastest_step,time_to_20_s,time_to_40_s\n");
  for (const TheoryPrediction& p : all) {
    if (p.works) {
      std::fprintf(file, "%d,%.3f,%s,%d,%.10g,%d,%.10g,%.3f,%.3f\n", p.freq, p.phase_degrees,
                   p.reverse ? "reverse" : "normal", p.ceiling_presses,
                   loop_step_after_presses(p.ceiling_presses), p.fastest_presses,
                   loop_step_after_presses(p.fastest_presses), p.fastest.time_to_20,
                   p.fastest.time_to_40);
    } else {
      std::fprintf(file, "%d,%.3f,none,,,,,,\n", p.freq, p.phase_degrees);
    }
  }
  const bool ok = std::fclose(file) == 0;
  if (!ok) {
    *error = std::strerror(errno);
  }
  return ok;
}

// The predicted convergence at one tone: cancellation over time at the fastest
// step size, at the ceiling and at --presses.
bool plot_convergence(const std::string& path, const TheoryRoom& room, const TheoryPrediction& p,
                      bool with_presses, int at_presses, bool at_reverse, double seconds,
                      std::string* error) {
  struct Curve {
    int presses;
    bool reverse;
    std::string title;
  };
  std::vector<Curve> curves;
  if (p.works) {
    curves.push_back(
        Curve{p.fastest_presses, p.reverse, "fastest, " + theory_presses_text(p.fastest_presses)});
    if (p.ceiling_presses != p.fastest_presses) {
      curves.push_back(Curve{p.ceiling_presses, p.reverse,
                             "ceiling, " + theory_presses_text(p.ceiling_presses)});
    }
  }
  if (with_presses) {
    curves.push_back(Curve{at_presses, at_reverse,
                           theory_presses_text(at_presses) + (at_reverse ? " reverse" : "")});
  }
  if (curves.empty()) {
    curves.push_back(Curve{-29, false, "29 x n"});
  }
  std::string script;
  char line[512];
  std::snprintf(line, sizeof(line),
                "set terminal pngcairo size 900,500 font ',10'\nset output '%s'\n"
                "set title 'Predicted convergence at %d Hz (loop phase %.1f deg)'\n"
                "set xlabel 'time (s)'\nset ylabel 'cancellation over 1 s (dB)'\nset grid\n"
                "set key bottom right\nset yrange [-20:100]\n",
                path.c_str(), p.freq, p.phase_degrees);
  script += line;
  std::string plot = "plot ";
  for (size_t c = 0; c < curves.size(); ++c) {
    const double step = loop_step_after_presses(curves[c].presses);
    const LoopConfig loop = theory_loop(room, p.freq, curves[c].reverse ? -step : step);
    std::snprintf(line, sizeof(line), "$curve%zu << EOD\n", c);
    script += line;
    // One point per half second, each a run of its own (cheap: 4000 steps each).
    for (double t = 0.5; t <= seconds + 1e-9; t += 0.5) {
      const LoopOutcome o = loop_simulate(loop, t, false);
      std::snprintf(line, sizeof(line), "%.2f %.3f\n", t, std::max(-20.0, o.reached_db));
      script += line;
    }
    script += "EOD\n";
    std::snprintf(line, sizeof(line), "%s$curve%zu using 1:2 with lines lw 2 title '%s'",
                  c == 0 ? "" : ", ", c, curves[c].title.c_str());
    plot += line;
  }
  script += plot + "\n";
  return run_gnuplot(script, error);
}

} // namespace

bool plot_theory_map(const std::string& path, const TheoryRoom& room, const std::vector<int>& freqs,
                     const std::vector<int>& presses, double map_seconds, int jobs,
                     std::string* error) {
  const std::vector<TheoryCell> cells =
      theory_map(room, freqs, presses, true, true, map_seconds, jobs);
  const TheoryOverlay overlay = theory_overlay(room, freqs, map_seconds, jobs);
  std::string script;
  char line[256];
  std::snprintf(line, sizeof(line),
                "set terminal pngcairo size 1300,520 font ',10'\nset output '%s'\n", path.c_str());
  script += line;
  for (int pass = 0; pass < 2; ++pass) {
    script += pass == 0 ? "$normal << EOD\n" : "$reverse << EOD\n";
    for (const TheoryCell& c : cells) {
      if (c.reverse == (pass == 1)) {
        std::snprintf(line, sizeof(line), "%d %d %.3f\n", c.freq, c.presses,
                      std::max(-20.0, std::min(100.0, c.reached_db)));
        script += line;
      }
    }
    script += "EOD\n";
  }
  script += overlay.data;
  std::string ytics;
  int last_label = 1 << 30;
  for (int p : presses) {
    if (std::abs(p - last_label) >= 4) {
      std::snprintf(line, sizeof(line), "%s\"%.1e\" %d", ytics.empty() ? "" : ", ",
                    loop_step_after_presses(p), p);
      ytics += line;
      last_label = p;
    }
  }
  std::snprintf(line, sizeof(line),
                "set multiplot layout 1,2 title 'Theory: predicted cancellation after %.0f s "
                "(anti-noise heard %d samples after it is computed)'\n",
                map_seconds, room.ring_delay + room.room.anti_path.delay);
  script += line;
  script += "set xlabel 'noise frequency (Hz)'\nset ylabel 'step size (key presses from 1e-4)'\n"
            "set cblabel 'cancellation (dB)'\nset cbrange [-20:100]\n"
            "set palette defined (-20 'black', 0 '#5a0000', 20 'red', 40 'orange', "
            "60 'yellow', 100 'white')\nset tics out\n";
  script += "set ytics (" + ytics + ")\n";
  std::snprintf(line, sizeof(line), "set yrange [%f:%f]\n", presses.front() - 1.0,
                presses.back() + 1.0);
  script += line;
  script += "set title 'normal direction'\nplot $normal using 1:2:3 with image notitle" +
            overlay.normal_clause + "\n";
  script += "set title 'reverse direction'\nplot $reverse using 1:2:3 with image notitle" +
            overlay.reverse_clause + "\n";
  script += "unset multiplot\n";
  return run_gnuplot(script, error);
}

int cmd_predict(int argc, char** argv) {
  static const option options[] = {
      {"freq", required_argument, nullptr, 'f'},
      {"delay", required_argument, nullptr, OPT_DELAY},
      {"presses", required_argument, nullptr, 'p'},
      {"seconds", required_argument, nullptr, 's'},
      {"jobs", required_argument, nullptr, 'j'},
      {"plot", required_argument, nullptr, OPT_PLOT},
      {"csv", required_argument, nullptr, OPT_CSV},
      {"map-seconds", required_argument, nullptr, OPT_MAP_SECONDS},
      {"presses-map", required_argument, nullptr, OPT_PRESSES_MAP},
      {"help", no_argument, nullptr, OPT_HELP},
      ROOM_LONG_OPTIONS,
      {nullptr, 0, nullptr, 0},
  };
  TheoryRoom room{room_model_defaults(), LOOP_RING_DELAY};
  long freq = 0;
  long presses = 0;
  bool with_presses = false;
  double seconds = 60.0;
  double map_seconds = 20.0;
  long jobs = static_cast<long>(std::thread::hardware_concurrency());
  long map_lo = -40, map_hi = 10, map_step = 2;
  std::string plot_path;
  std::string csv_path;
  long whole = 0;

  optind = 1;
  opterr = 1;
  for (int code; (code = getopt_long(argc, argv, "f:p:s:j:", options, nullptr)) != -1;) {
    switch (code) {
    case 'f':
      if (!parse_long(optarg, &freq) || freq < THEORY_FREQ_LOW || freq > THEORY_FREQ_HIGH ||
          freq % THEORY_FREQ_STEP != 0) {
        report_error("predict", "--freq takes a multiple of 50 from 50 to 3950 Hz, not '%s'",
                     optarg);
        return EXIT_USAGE;
      }
      break;
    case OPT_DELAY:
      if (!parse_long(optarg, &whole) || whole < 0 || whole > 2 * ROOM_MAX_DELAY) {
        report_error("predict", "--delay takes a whole number of samples from 0 to %d, not '%s'",
                     2 * ROOM_MAX_DELAY, optarg);
        return EXIT_USAGE;
      }
      room.ring_delay = static_cast<int>(whole);
      break;
    case 'p':
      if (!parse_long(optarg, &presses) || presses < -1000 || presses > 1000) {
        report_error("predict", "--presses takes a whole number from -1000 to 1000, not '%s'",
                     optarg);
        return EXIT_USAGE;
      }
      with_presses = true;
      break;
    case 's':
    case OPT_MAP_SECONDS: {
      double value = 0.0;
      if (!parse_double(optarg, &value) || value <= 0.0 || value > 3600.0) {
        report_error("predict", "%s takes a number of seconds from 0 to 3600, not '%s'",
                     code == 's' ? "--seconds" : "--map-seconds", optarg);
        return EXIT_USAGE;
      }
      (code == 's' ? seconds : map_seconds) = value;
      break;
    }
    case 'j':
      if (!parse_long(optarg, &jobs) || jobs < 1 || jobs > 1024) {
        report_error("predict", "--jobs takes a whole number from 1 to 1024, not '%s'", optarg);
        return EXIT_USAGE;
      }
      break;
    case OPT_PLOT:
      plot_path = optarg;
      break;
    case OPT_CSV:
      csv_path = optarg;
      break;
    case OPT_PRESSES_MAP: {
      const std::string text = optarg;
      const size_t a = text.find(':');
      const size_t b = a == std::string::npos ? a : text.find(':', a + 1);
      if (b == std::string::npos || !parse_long(text.substr(0, a).c_str(), &map_lo) ||
          !parse_long(text.substr(a + 1, b - a - 1).c_str(), &map_hi) ||
          !parse_long(text.substr(b + 1).c_str(), &map_step) || map_step <= 0 || map_lo > map_hi ||
          map_lo < -1000 || map_hi > 1000) {
        report_error("predict", "--presses-map takes LO:HI:STEP within -1000..1000, not '%s'",
                     optarg);
        return EXIT_USAGE;
      }
      break;
    }
    case OPT_HELP:
      std::printf(HELP, ROOM_OPTIONS_HELP);
      return 0;
    case '?':
      std::fprintf(stderr, "Try 'anc-room predict --help'.\n");
      return EXIT_USAGE;
    default:
      if (!apply_room_option("predict", code, optarg, &room.room)) {
        return EXIT_USAGE;
      }
    }
  }
  if (optind < argc) {
    report_error("predict", "unexpected argument '%s'", argv[optind]);
    return EXIT_USAGE;
  }
  if (room.ring_delay + room.room.anti_path.delay < 1) {
    report_error("predict", "the anti-noise needs a loop delay of at least one sample");
    return EXIT_USAGE;
  }

  // One tone and its neighbours, widened to every tone when no neighbour
  // within 500 Hz converges; or every tone.
  std::vector<TheoryPrediction> all =
      freq != 0 ? theory_predict_all(room, seconds, static_cast<int>(jobs),
                                     static_cast<int>(freq) - 500, static_cast<int>(freq) + 500)
                : theory_predict_all(room, seconds, static_cast<int>(jobs));
  if (freq != 0) {
    int below = 0;
    int above = 0;
    nearest_working(all, static_cast<int>(freq), &below, &above);
    if (!find_prediction(all, static_cast<int>(freq))->works &&
        ((below == 0 && freq - 500 > THEORY_FREQ_LOW) ||
         (above == 0 && freq + 500 < THEORY_FREQ_HIGH))) {
      all = theory_predict_all(room, seconds, static_cast<int>(jobs));
    }
  }
  int status = 0;
  std::string error;
  if (freq != 0) {
    const TheoryPrediction& p = *find_prediction(all, static_cast<int>(freq));
    const bool at_reverse = p.works && p.reverse;
    LoopOutcome at{-1.0, -1.0, 0.0, 0, 0};
    if (with_presses) {
      const double step = loop_step_after_presses(static_cast<int>(presses));
      at = loop_simulate(theory_loop(room, p.freq, at_reverse ? -step : step), seconds, false);
    }
    print_one(stdout, room, p, all, with_presses, at, static_cast<int>(presses), at_reverse,
              seconds);
    if (!plot_path.empty() &&
        !plot_convergence(plot_path, room, p, with_presses, static_cast<int>(presses), at_reverse,
                          seconds, &error)) {
      report_error("predict", "%s: %s", plot_path.c_str(), error.c_str());
      status = EXIT_FAILED;
    }
  } else {
    print_table(stdout, room, all, seconds);
    if (!plot_path.empty()) {
      std::vector<int> freqs;
      for (int f = THEORY_FREQ_LOW; f <= THEORY_FREQ_HIGH; f += THEORY_FREQ_STEP) {
        freqs.push_back(f);
      }
      std::vector<int> rows;
      for (long r = map_lo; r <= map_hi; r += map_step) {
        rows.push_back(static_cast<int>(r));
      }
      if (!plot_theory_map(plot_path, room, freqs, rows, map_seconds, static_cast<int>(jobs),
                           &error)) {
        report_error("predict", "%s: %s", plot_path.c_str(), error.c_str());
        status = EXIT_FAILED;
      }
    }
  }
  std::fflush(stdout);
  if (!csv_path.empty() && !write_csv(csv_path, all, &error)) {
    report_error("predict", "%s: %s", csv_path.c_str(), error.c_str());
    status = EXIT_FAILED;
  }
  return status;
}
