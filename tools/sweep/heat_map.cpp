#include "tools/sweep/heat_map.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "sim/theory.h"
#include "tools/cli/plot.h"
#include "tools/cli/shard.h"
#include "tools/cli/tool.h"

namespace {

// Every `every`-th value of the grid, as a gnuplot tic list.
std::string tics(const GridRange& r, uint64_t most, std::string (*label)(long)) {
  const uint64_t count = grid_count(r);
  const uint64_t every = count / most + (count % most != 0 ? 1 : 0);
  std::string list;
  for (uint64_t i = 0; i < count; i += every) {
    const long value = grid_value(r, i);
    list += (list.empty() ? "" : ", ") + gnuplot_quote(label(value)) + " " + std::to_string(value);
  }
  return "(" + list + ")";
}

std::string freq_label(long hz) {
  return std::to_string(hz);
}

// As --presses counts them (-k: k presses of n, k: k of m), as the theory
// map's rows are, with the step size they give.
std::string presses_label(long presses) {
  char text[64];
  std::snprintf(text, sizeof(text), "%ld  %.2g", presses, step_size_of(presses));
  return text;
}

} // namespace

bool plot_sweep(OutputFile* out, const std::vector<SweepCase>& cases, const Options& o,
                double seconds, std::string* why) {
  std::vector<bool> directions;
  if (o.sweep.normal) {
    directions.push_back(false);
  }
  if (o.sweep.reverse) {
    directions.push_back(true);
  }
  const int columns = static_cast<int>(directions.size());
  const int rows = static_cast<int>(o.sweep.delays.size());
  const double fx = grid_spacing(o.sweep.freqs, GRID_FREQ_SPAN) / 2.0;
  const double py = grid_spacing(o.sweep.presses, GRID_PRESSES_SPAN) / 2.0;
  const long freq_hi = grid_last(o.sweep.freqs);
  const long press_hi = grid_last(o.sweep.presses);
  std::string script;
  char line[512];
  std::snprintf(line, sizeof(line),
                "set multiplot layout %d,%d title \"Broadband cancellation over the last second "
                "after %.10g s, of the cases that reached 20 dB\\n",
                rows, columns, seconds);
  script += line + sweep_room_title(o) + "\" noenhanced\n";
  std::snprintf(line, sizeof(line), "set xrange [%g:%g]\nset yrange [%g:%g]\nset cbrange [0:100]\n",
                o.sweep.freqs.lo - fx, freq_hi + fx, o.sweep.presses.lo - py, press_hi + py);
  script += line;
  script += "set xlabel 'noise frequency (Hz)'\n"
            "set ylabel 'presses of n (-) or m (+) from the start value 1e-4: step size'\n"
            "set cblabel 'cancellation (dB)'\n"
            "set palette defined (0 '#1b0c41', 20 '#4a0c6b', 40 '#a52c60', 60 '#ed6925', "
            "80 '#fbb61a', 100 '#fcffa4')\n"
            "set tics out\nset style fill solid 1.0 noborder\n"
            "set key outside bottom center horizontal\nset bmargin 6\n";
  script += "set xtics " + tics(o.sweep.freqs, 10, freq_label) + "\n";
  script += "set ytics " + tics(o.sweep.presses, 14, presses_label) + "\n";
  std::vector<int> freqs;
  for (uint64_t i = 0; i < grid_count(o.sweep.freqs); ++i) {
    freqs.push_back(static_cast<int>(grid_value(o.sweep.freqs, i)));
  }
  for (int delay : o.sweep.delays) {
    // --theory: the predicted ceiling and the +-90 degree boundary of this
    // delay's room over each of its panels.
    TheoryOverlay theory;
    if (o.sweep.theory) {
      theory =
          sweep_theory_overlay(o.room, delay, freqs, seconds,
                               o.sweep.jobs > 0 ? static_cast<int>(o.sweep.jobs) : usable_cpus());
      script += theory.data;
    }
    for (bool reverse : directions) {
      // The colour bars share one scale: only the last column's is labelled,
      // so that no label runs into the next panel's.
      script +=
          reverse == directions.back() ? "set cblabel 'cancellation (dB)'\n" : "unset cblabel\n";
      std::string reached;
      std::string missed;
      std::string invalid;
      for (const SweepCase& c : cases) {
        if (!c.done || c.extra_delay != delay || c.reverse != reverse) {
          continue;
        }
        const RunSummary& s = c.summary;
        std::snprintf(line, sizeof(line), "%d %d %.3f\n", c.freq, c.presses,
                      std::max(0.0, std::min(100.0, s.reached_db)));
        if (s.clipped_samples > 0 && !s.valid) {
          invalid += line;
        } else if (s.time_to_20 < 0.0 || !s.measured) {
          missed += line;
        } else {
          reached += line;
        }
      }
      std::snprintf(line, sizeof(line), "set title '%s direction, extra anti-noise delay %d'\n",
                    reverse ? "reverse" : "normal", delay);
      script += line;
      script += "$reached << EOD\n" + reached + "EOD\n$missed << EOD\n" + missed +
                "EOD\n$invalid << EOD\n" + invalid + "EOD\n";
      std::snprintf(line, sizeof(line),
                    "plot $reached using 1:2:(%g):(%g):3 with boxxyerror fc palette notitle, \\\n"
                    "     $missed using 1:2:(%g):(%g) with boxxyerror fc rgb '#b8b8b8' "
                    "title 'under 20 dB', \\\n"
                    "     $invalid using 1:2:(%g):(%g) with boxxyerror fc rgb '#2fb8b0' "
                    "title 'invalid: the microphone clipped'",
                    fx, py, fx, py, fx, py);
      const std::string& clause = reverse ? theory.reverse_clause : theory.normal_clause;
      script += "unset arrow\n" + theory.arrows;
      script += reached.empty() && missed.empty() && invalid.empty()
                    ? "plot NaN notitle" + clause + "\n"
                    : std::string(line) + clause + "\n";
    }
  }
  script += "unset multiplot\n";
  return gnuplot_draw(script, 80 + 640 * columns, 60 + 480 * rows, out, why);
}
