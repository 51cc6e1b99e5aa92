// anc-room sweep: the stability map, every case in lock step, on every core.
#include <getopt.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/room/sim.h"
#include "tools/room/theory.h"
#include "tools/room/tool.h"

namespace {

const char* const HELP =
    "Usage: anc-room sweep [--seconds N] [--jobs J] [--csv FILE] [--plot FILE.png]\n"
    "                      [GRID OPTIONS] [ROOM OPTIONS]\n"
    "The stability map: which settings cancel which tone for this room. Every case\n"
    "(frequency, step size, direction, extra delay) runs in lock step for N simulated\n"
    "seconds from the start values, with its keys pressed at time 0 (z/x to its\n"
    "frequency, n or m to its step size, then r for the reverse direction), exactly as\n"
    "'anc-room run --keys' would; the cancellation reached over the last second and\n"
    "the guard events are recorded.\n"
    "\n"
    "  -s, --seconds N          simulated seconds per case (default 20)\n"
    "  -j, --jobs J             cases run in parallel (default: every core)\n"
    "      --csv FILE           one line per case\n"
    "      --plot FILE.png      heat map: frequency against step size, colour the\n"
    "                           cancellation; one panel per direction (the first\n"
    "                           extra delay only)\n"
    "      --theory             draws the predicted step-size ceiling and the +-90\n"
    "                           degree phase boundary over the heat map (see predict)\n"
    "\n"
    "Grid:\n"
    "      --freqs LO:HI:STEP   frequencies in Hz, multiples of 50 (default 50:3950:50)\n"
    "      --presses LO:HI:STEP step sizes as key presses from the start value 0.0001:\n"
    "                           -k is k presses of n (x 0.9), +k is k presses of m\n"
    "                           (x 10/9) (default -40:10:2)\n"
    "      --directions LIST    normal, reverse or normal,reverse (default both)\n"
    "      --delays LIST        extra delays of the anti-noise path in samples, added to\n"
    "                           --anti-delay, e.g. 0,4,8 (default 0)\n"
    "\n"
    "%s"
    "\n"
    "A progress bar is drawn on standard error when it is a terminal and the sweep\n"
    "takes more than a second.\n";

enum {
  OPT_CSV = OPT_FIRST_FREE,
  OPT_PLOT,
  OPT_FREQS,
  OPT_PRESSES,
  OPT_DIRECTIONS,
  OPT_DELAYS,
  OPT_THEORY,
  OPT_HELP
};

struct SweepCase {
  int freq;
  int presses;
  bool reverse;
  int extra_delay;
  // results
  double step_size;
  RunSummary summary;
};

bool parse_range(const char* text, long* lo, long* hi, long* step) {
  std::string s = text;
  const size_t a = s.find(':');
  const size_t b = a == std::string::npos ? a : s.find(':', a + 1);
  if (a == std::string::npos || b == std::string::npos) {
    return false;
  }
  return parse_long(s.substr(0, a).c_str(), lo) &&
         parse_long(s.substr(a + 1, b - a - 1).c_str(), hi) &&
         parse_long(s.substr(b + 1).c_str(), step) && *step > 0 && *lo <= *hi;
}

bool parse_list(const char* text, std::vector<std::string>* items) {
  items->clear();
  std::string s = text;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    items->push_back(s.substr(start, comma - start));
    if (items->back().empty()) {
      return false;
    }
    if (comma == std::string::npos) {
      return true;
    }
    start = comma + 1;
  }
}

// The keys that bring the start values to a case's settings, all at time 0.
std::vector<KeyEvent> case_keys(const SweepCase& c) {
  std::vector<KeyEvent> keys;
  const int start = 200;
  for (int f = start; f > c.freq; f -= 50) {
    keys.push_back(KeyEvent{0, 'z'});
  }
  for (int f = start; f < c.freq; f += 50) {
    keys.push_back(KeyEvent{0, 'x'});
  }
  for (int p = 0; p < std::abs(c.presses); ++p) {
    keys.push_back(KeyEvent{0, c.presses < 0 ? 'n' : 'm'});
  }
  if (c.reverse) {
    keys.push_back(KeyEvent{0, 'r'});
  }
  return keys;
}

void draw_progress(size_t done, size_t total, double elapsed) {
  const int width = 40;
  const int filled = static_cast<int>(width * done / (total == 0 ? 1 : total));
  char bar[width + 1];
  for (int i = 0; i < width; ++i) {
    bar[i] = i < filled ? '#' : '.';
  }
  bar[width] = '\0';
  const double left = done == 0 ? 0.0 : elapsed * (total - done) / done;
  std::fprintf(stderr, "\r\033[K[%s] %zu/%zu cases, %.0f s left", bar, done, total, left);
  std::fflush(stderr);
}

bool write_sweep_csv(const std::string& path, const std::vector<SweepCase>& cases,
                     std::string* error) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  std::fprintf(file, "freq_hz,presses,step_size,direction,extra_delay,cancellation_db,"
                     "time_to_20_s,time_to_40_s,guard_events,residual_dbfs\n");
  for (const SweepCase& c : cases) {
    std::fprintf(file, "%d,%d,%.10g,%s,%d,%.4f,%.3f,%.3f,%llu,%.4f\n", c.freq, c.presses,
                 c.step_size, c.reverse ? "reverse" : "normal", c.extra_delay, c.summary.reached_db,
                 c.summary.time_to_20, c.summary.time_to_40,
                 static_cast<unsigned long long>(c.summary.guard_events), c.summary.residual_dbfs);
  }
  const bool ok = std::fclose(file) == 0;
  if (!ok) {
    *error = std::strerror(errno);
  }
  return ok;
}

bool plot_sweep(const std::string& path, const std::vector<SweepCase>& cases, bool normal,
                bool reverse, double seconds, const TheoryOverlay* theory, std::string* error) {
  const int first_delay = cases.empty() ? 0 : cases.front().extra_delay;
  std::string script;
  char line[256];
  const int panels = (normal ? 1 : 0) + (reverse ? 1 : 0);
  std::snprintf(line, sizeof(line),
                "set terminal pngcairo size %d,520 font ',10'\nset output '%s'\n",
                panels == 2 ? 1300 : 760, path.c_str());
  script += line;
  // One grid per direction; rows are key presses (uniform), labelled with the step size.
  std::string ytics;
  int min_presses = 0;
  int max_presses = 0;
  for (int pass = 0; pass < 2; ++pass) {
    script += pass == 0 ? "$normal << EOD\n" : "$reverse << EOD\n";
    for (const SweepCase& c : cases) {
      if (c.extra_delay != first_delay || c.reverse != (pass == 1)) {
        continue;
      }
      std::snprintf(line, sizeof(line), "%d %d %.3f\n", c.freq, c.presses,
                    std::max(-20.0, std::min(100.0, c.summary.reached_db)));
      script += line;
      min_presses = std::min(min_presses, c.presses);
      max_presses = std::max(max_presses, c.presses);
    }
    script += "EOD\n";
  }
  int last_label = 1 << 30;
  for (const SweepCase& c : cases) {
    if (c.extra_delay == first_delay && c.freq == cases.front().freq &&
        c.reverse == cases.front().reverse && std::abs(c.presses - last_label) >= 4) {
      std::snprintf(line, sizeof(line), "%s\"%.1e\" %d", ytics.empty() ? "" : ", ", c.step_size,
                    c.presses);
      ytics += line;
      last_label = c.presses;
    }
  }
  if (theory != nullptr) {
    script += theory->data;
  }
  std::snprintf(line, sizeof(line),
                "set multiplot layout 1,%d title 'Cancellation after %.0f s (extra anti-noise "
                "delay %d samples)'\n",
                panels, seconds, first_delay);
  script += line;
  script += "set xlabel 'noise frequency (Hz)'\nset ylabel 'step size (key presses from 1e-4)'\n"
            "set cblabel 'cancellation (dB)'\nset cbrange [-20:100]\n"
            "set palette defined (-20 'black', 0 '#5a0000', 20 'red', 40 'orange', "
            "60 'yellow', 100 'white')\nset tics out\n";
  script += "set ytics (" + ytics + ")\n";
  std::snprintf(line, sizeof(line), "set yrange [%f:%f]\n", min_presses - 1.0, max_presses + 1.0);
  script += line;
  if (normal) {
    script += "set title 'normal direction'\nplot $normal using 1:2:3 with image notitle" +
              (theory != nullptr ? theory->normal_clause : "") + "\n";
  }
  if (reverse) {
    script += "set title 'reverse direction'\nplot $reverse using 1:2:3 with image notitle" +
              (theory != nullptr ? theory->reverse_clause : "") + "\n";
  }
  script += "unset multiplot\n";
  return run_gnuplot(script, error);
}

} // namespace

int cmd_sweep(int argc, char** argv) {
  static const option options[] = {
      {"seconds", required_argument, nullptr, 's'},
      {"jobs", required_argument, nullptr, 'j'},
      {"csv", required_argument, nullptr, OPT_CSV},
      {"plot", required_argument, nullptr, OPT_PLOT},
      {"freqs", required_argument, nullptr, OPT_FREQS},
      {"presses", required_argument, nullptr, OPT_PRESSES},
      {"directions", required_argument, nullptr, OPT_DIRECTIONS},
      {"delays", required_argument, nullptr, OPT_DELAYS},
      {"theory", no_argument, nullptr, OPT_THEORY},
      {"help", no_argument, nullptr, OPT_HELP},
      ROOM_LONG_OPTIONS,
      {nullptr, 0, nullptr, 0},
  };
  double seconds = 20.0;
  long jobs = static_cast<long>(std::thread::hardware_concurrency());
  std::string csv_path;
  std::string plot_path;
  long freq_lo = 50, freq_hi = 3950, freq_step = 50;
  long press_lo = -40, press_hi = 10, press_step = 2;
  bool normal = true;
  bool reverse = true;
  std::vector<int> delays{0};
  bool theory = false;
  RoomModelConfig room = room_model_defaults();
  std::vector<std::string> items;

  optind = 1;
  opterr = 1;
  for (int code; (code = getopt_long(argc, argv, "s:j:", options, nullptr)) != -1;) {
    switch (code) {
    case 's':
      if (!parse_double(optarg, &seconds) || seconds <= 0.0 || seconds > 3600.0) {
        report_error("sweep", "--seconds takes a number of seconds from 0 to 3600, not '%s'",
                     optarg);
        return EXIT_USAGE;
      }
      break;
    case 'j':
      if (!parse_long(optarg, &jobs) || jobs < 1 || jobs > 1024) {
        report_error("sweep", "--jobs takes a whole number from 1 to 1024, not '%s'", optarg);
        return EXIT_USAGE;
      }
      break;
    case OPT_CSV:
      csv_path = optarg;
      break;
    case OPT_PLOT:
      plot_path = optarg;
      break;
    case OPT_FREQS:
      if (!parse_range(optarg, &freq_lo, &freq_hi, &freq_step) || freq_lo < 50 || freq_hi > 3950 ||
          freq_lo % 50 != 0 || freq_step % 50 != 0) {
        report_error("sweep", "--freqs takes LO:HI:STEP, multiples of 50 within 50..3950, not '%s'",
                     optarg);
        return EXIT_USAGE;
      }
      break;
    case OPT_PRESSES:
      if (!parse_range(optarg, &press_lo, &press_hi, &press_step) || press_lo < -1000 ||
          press_hi > 1000) {
        report_error("sweep", "--presses takes LO:HI:STEP within -1000..1000, not '%s'", optarg);
        return EXIT_USAGE;
      }
      break;
    case OPT_DIRECTIONS:
      normal = reverse = false;
      if (!parse_list(optarg, &items)) {
        report_error("sweep", "--directions takes normal, reverse or both, not '%s'", optarg);
        return EXIT_USAGE;
      }
      for (const std::string& item : items) {
        if (item == "normal") {
          normal = true;
        } else if (item == "reverse") {
          reverse = true;
        } else {
          report_error("sweep", "--directions: unknown direction '%s'", item.c_str());
          return EXIT_USAGE;
        }
      }
      break;
    case OPT_DELAYS:
      delays.clear();
      if (!parse_list(optarg, &items)) {
        report_error("sweep", "--delays takes a list of samples such as 0,4,8, not '%s'", optarg);
        return EXIT_USAGE;
      }
      for (const std::string& item : items) {
        long delay = 0;
        if (!parse_long(item.c_str(), &delay) || delay < 0 || delay > ROOM_MAX_DELAY) {
          report_error("sweep", "--delays: '%s' is not a delay from 0 to %d samples", item.c_str(),
                       ROOM_MAX_DELAY);
          return EXIT_USAGE;
        }
        delays.push_back(static_cast<int>(delay));
      }
      break;
    case OPT_THEORY:
      theory = true;
      break;
    case OPT_HELP:
      std::printf(HELP, ROOM_OPTIONS_HELP);
      return 0;
    case '?':
      std::fprintf(stderr, "Try 'anc-room sweep --help'.\n");
      return EXIT_USAGE;
    default:
      if (!apply_room_option("sweep", code, optarg, &room)) {
        return EXIT_USAGE;
      }
    }
  }
  if (optind < argc) {
    report_error("sweep", "unexpected argument '%s'", argv[optind]);
    return EXIT_USAGE;
  }
  for (int delay : delays) {
    if (room.anti_path.delay + delay > ROOM_MAX_DELAY) {
      report_error("sweep", "--anti-delay plus an extra delay exceeds %d samples", ROOM_MAX_DELAY);
      return EXIT_USAGE;
    }
  }

  std::vector<SweepCase> cases;
  for (int delay : delays) {
    for (int dir = 0; dir < 2; ++dir) {
      if ((dir == 0 && !normal) || (dir == 1 && !reverse)) {
        continue;
      }
      for (long p = press_lo; p <= press_hi; p += press_step) {
        for (long f = freq_lo; f <= freq_hi; f += freq_step) {
          SweepCase c{};
          c.freq = static_cast<int>(f);
          c.presses = static_cast<int>(p);
          c.reverse = dir == 1;
          c.extra_delay = delay;
          cases.push_back(c);
        }
      }
    }
  }

  // The menus of the keys go nowhere; the sweep's own text goes to `out`.
  FILE* out = divert_program_output("");
  if (out == nullptr) {
    report_error("sweep", "cannot set the canceller's output aside");
    return EXIT_FAILED;
  }
  const uint64_t blocks = block_at_seconds(seconds);
  std::atomic<size_t> next_case{0};
  std::atomic<size_t> done{0};
  const auto started = std::chrono::steady_clock::now();
  auto worker = [&]() {
    auto sim = std::make_unique<SimCase>();
    std::vector<RoomBlockLevels> levels(blocks);
    for (size_t i; (i = next_case.fetch_add(1)) < cases.size();) {
      SweepCase& c = cases[i];
      RoomModelConfig case_room = room;
      case_room.anti_path.delay += c.extra_delay;
      const uint64_t ran = sim_run(sim.get(), &case_room, case_keys(c), blocks, levels.data());
      c.step_size = std::fabs(sim->canceller.step_size);
      c.summary = summarize_run(levels.data(), ran);
      done.fetch_add(1);
    }
  };
  const size_t threads = std::min<size_t>(static_cast<size_t>(jobs), cases.size());
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back(worker);
  }
  const bool bar = isatty(STDERR_FILENO) == 1;
  bool drawn = false;
  while (done.load() < cases.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (bar && elapsed > 1.0) {
      draw_progress(done.load(), cases.size(), elapsed);
      drawn = true;
    }
  }
  for (std::thread& t : pool) {
    t.join();
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (drawn) {
    draw_progress(cases.size(), cases.size(), elapsed);
    std::fputc('\n', stderr);
  }

  size_t reached_40 = 0;
  for (const SweepCase& c : cases) {
    reached_40 += c.summary.reached_db >= 40.0 ? 1 : 0;
  }
  std::fprintf(out, "%zu cases of %.1f simulated s in %.2f s on %zu threads; %zu reach 40 dB\n",
               cases.size(), seconds, elapsed, threads, reached_40);
  int status = 0;
  std::string error;
  if (!csv_path.empty() && !write_sweep_csv(csv_path, cases, &error)) {
    report_error("sweep", "%s: %s", csv_path.c_str(), error.c_str());
    status = EXIT_FAILED;
  }
  TheoryOverlay overlay;
  if (theory && !plot_path.empty()) {
    overlay = sweep_theory_overlay(room, delays.front(), freq_lo, freq_hi, freq_step, seconds,
                                   static_cast<int>(jobs));
  }
  if (!plot_path.empty() && !plot_sweep(plot_path, cases, normal, reverse, seconds,
                                        theory ? &overlay : nullptr, &error)) {
    report_error("sweep", "%s: %s", plot_path.c_str(), error.c_str());
    status = EXIT_FAILED;
  }
  std::fclose(out);
  return status;
}
