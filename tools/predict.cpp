// anc-room predict: what the loop's theory says about a room, without running
// the program: per tone, the loop's phase, the direction that can converge, the
// step sizes that work and the times to 20 and 40 dB (loop_model.h).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/printable.h"
#include "sim/theory.h"
#include "tools/cli/plot.h"
#include "tools/cli/shard.h"
#include "tools/cli/tool.h"

namespace {

// Used both in the command table at the end and as the first argument of the reporting and output
// helpers, so the command and its messages share one spelling.
constexpr const char* NAME = "predict";

// A negative time is the marker for a level that was not reached within the simulated horizon, so
// it is tested before formatting and comes out as a word instead of as "-1.000 s".
std::string format_seconds(double seconds) {
  if (seconds < 0.0) {
    return "never";
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f s", seconds);
  return text;
}

// A step size as a number that shows its value: eight decimals where they
// give it three figures or more, else three figures (1.7e-50, 5.72e+41).
std::string format_step(double step) {
  char text[32];
  // 1e-6 prints as 0.00000100, the smallest step that still shows three figures with eight
  // decimals. The upper bound keeps huge steps out of "%.8f": 5.72e+41 would need 42 digits before
  // the point and be cut off by the 32-byte buffer.
  std::snprintf(text, sizeof(text), step >= 1e-6 && step < 1e3 ? "%.8f" : "%.3g", step);
  return text;
}

// The nearest tones below and above `freq` that converge (0: none).
void nearest_working(const std::vector<TheoryPrediction>& all, int freq, int* below, int* above) {
  *below = 0;
  *above = 0;
  // This relies on `all` being in ascending order of frequency. `below` is overwritten by each
  // lower tone that works, so the last one stays, while `above` keeps the first. With working
  // tones 100, 200 and 400 and freq 300, the result is 200 and 400. The tone itself matches
  // neither branch.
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

// The pointer returned points into `all`, so it holds only while that vector lives and is not
// changed. It is null for a tone that is not in the list; the callers here dereference it at once,
// so they must ask only for tones the list covers.
const TheoryPrediction* find_prediction(const std::vector<TheoryPrediction>& all, int freq) {
  for (const TheoryPrediction& p : all) {
    if (p.freq == freq) {
      return &p;
    }
  }
  return nullptr;
}

// Meant for a prediction with `works` set, since it quotes the fastest step size and the time that
// goes with it. The temporary strings behind the c_str() calls live until snprintf has returned,
// which is long enough because the text is copied out.
std::string describe_working(const TheoryPrediction& p) {
  char text[200];
  std::snprintf(text, sizeof(text), "%d Hz: %s, %s, 40 dB after %s (keys %s)", p.freq,
                p.reverse ? "reverse" : "normal", theory_presses_text(p.fastest_presses).c_str(),
                format_seconds(p.fastest.time_to_40).c_str(),
                theory_keys_text(p.freq, p.fastest_presses, p.reverse).c_str());
  return text;
}

// The files of --left-ir and --right-ir ("": the path's gain, delay and polarity).
struct ResponseFiles {
  std::string left;
  std::string right;
};

// A response replaces gain and polarity, so `gain` is looked at only when there is none. Every tap
// must be exactly 0.0 for a response to count as silent: one tiny tap makes the path heard, and a
// response of length 0 is silent.
bool path_silent(const RoomPath& path) {
  if (path.response == nullptr) {
    return path.gain <= 0.0;
  }
  for (int k = 0; k < path.response->length; ++k) {
    if (path.response->taps[k] != 0.0) {
      return false;
    }
  }
  return true;
}

// With no tone at the microphone (--noise-gain 0, or a response of zeros)
// there is nothing to cancel, whatever the step size.
bool nothing_to_cancel(const TheoryRoom& room) {
  return path_silent(room.room.noise_path);
}

// "at gain 0.500, inverted" for a path of gain, delay and polarity; for a
// response, its file, length and peak.
std::string describe_path(const RoomPath& path, const std::string& file) {
  char text[160];
  if (path.response == nullptr) {
    std::snprintf(text, sizeof(text), "at gain %.3f%s", path.gain,
                  path.inverted ? ", inverted" : "");
    return text;
  }
  // The peak is an index into the taps, and that index is also the lag in samples, which is why
  // the same number serves for the lookup and for the printed lag. The tap is printed with its
  // sign.
  const int peak = loop_response_peak(*path.response);
  std::snprintf(text, sizeof(text), " (%d taps, peak %.3f at lag %d)", path.response->length,
                path.response->taps[peak], peak);
  // The file name is joined on outside the fixed buffer, so a long path is not cut off, and it
  // goes through printable_text because it is the user's own text.
  return "through the response '" + printable_text(file) + "'" + text;
}

// The loop, and where the tone cannot be cancelled whatever the step size;
// `freq` is the tone (0: the table of every tone).
void print_loop(FILE* out, const TheoryRoom& room, const ResponseFiles& files, int freq) {
  const RoomModelConfig& r = room.room;
  // The step size of 1.0 is only there to fill the argument: what is read from this loop below is
  // its delay, its onset and its two path gains. For the table the start frequency stands in for
  // the missing tone.
  const LoopConfig loop = theory_loop(room, freq > 0 ? freq : THEORY_START_FREQ, 1.0);
  const bool responses = r.noise_path.response != nullptr || r.anti_path.response != nullptr;
  std::fprintf(out,
               "loop: the anti-noise is heard %d samples (%.3f s) after it is computed, %s;\n"
               "      the tone reaches the microphone %d samples after it is played, %s%s\n",
               loop.loop_delay, loop.loop_delay / static_cast<double>(SAMPLE_RATE),
               describe_path(r.anti_path, files.right).c_str(), loop.onset,
               describe_path(r.noise_path, files.left).c_str(),
               r.noise_level > 0.0 ? "; background noise" : "");
  if (responses) {
    std::fprintf(out, "      (a response's lag is its peak's; its gain and phase at each tone "
                      "come from all its taps)\n");
  }
  // The order of these cases matters. A silent noise path is reported first, whatever the other
  // path does; then a silent anti-noise path; and only when both are heard is the ratio of their
  // gains worth testing. With responses the gain differs from tone to tone, so the table, which
  // has no single tone, skips that test.
  if (nothing_to_cancel(room)) {
    std::fprintf(out, "      the tone does not reach the microphone (%s): nothing to cancel\n",
                 r.noise_path.response != nullptr ? "a response of zeros" : "gain 0");
  } else if (path_silent(r.anti_path)) {
    std::fprintf(out, "      the anti-noise speaker is not heard (%s): nothing can cancel\n",
                 r.anti_path.response != nullptr ? "a response of zeros" : "gain 0");
  } else if (!responses || freq > 0) {
    // A path's gain as given, a response's at the tone.
    const double noise = r.noise_path.response ? std::abs(loop.noise_path) : r.noise_path.gain;
    const double anti = r.anti_path.response ? std::abs(loop.anti_path) : r.anti_path.gain;
    // The peak needed is the tone's amplitude times noise / anti. Multiplying across instead of
    // dividing keeps the test valid when a response has no gain at this tone: with anti at 0 the
    // right side is 0, the test holds for any noise above 0, and the message shows infinity.
    if (noise * LOOP_TONE_AMPLITUDE > LOOP_GUARD_LIMIT * anti) {
      std::fprintf(out,
                   "      the anti-noise that cancels would peak at %.2f of full scale, over "
                   "the guard's 0.99: nothing can cancel %s fully\n",
                   anti > 0.0 ? LOOP_TONE_AMPLITUDE * noise / anti : INFINITY,
                   responses ? "the tone" : "this tone");
    }
  }
}

// `at`, `at_presses` and `at_reverse` are read only for the last line, when `with_presses` is set;
// otherwise `at` may hold placeholders. `all` is needed only where the tone does not converge, to
// name its neighbours.
void print_one(FILE* out, const TheoryRoom& room, const ResponseFiles& files,
               const TheoryPrediction& p, const std::vector<TheoryPrediction>& all,
               bool with_presses, const LoopOutcome& at, int at_presses, bool at_reverse,
               double seconds) {
  print_loop(out, room, files, p.freq);
  // Reversing the direction flips the sign of the update, which is a shift of 180 degrees. The
  // sign of the phase decides which way to shift: 30 becomes -150, -30 becomes 150, and 0 becomes
  // 180.
  std::fprintf(out, "tone: %d Hz; loop phase %.1f deg in the normal direction, %.1f deg reversed\n",
               p.freq, p.phase_degrees,
               p.phase_degrees > 0.0 ? p.phase_degrees - 180.0 : p.phase_degrees + 180.0);
  // (phase_degrees is in (-180, 180], so the reverse is too.)
  if (p.works) {
    std::fprintf(out, "direction that converges: %s%s\n", p.reverse ? "reverse" : "normal",
                 p.reverse ? " (press r)" : "");
    std::fprintf(out,
                 "step-size ceiling: %s (%s): the largest step size that reaches 40 dB "
                 "within %.10g s without a guard event\n",
                 theory_presses_text(p.ceiling_presses).c_str(),
                 format_step(loop_step_after_presses(p.ceiling_presses)).c_str(), seconds);
    std::fprintf(out, "fastest step size: %s (%s): 20 dB after %s, 40 dB after %s\n",
                 theory_presses_text(p.fastest_presses).c_str(),
                 format_step(loop_step_after_presses(p.fastest_presses)).c_str(),
                 format_seconds(p.fastest.time_to_20).c_str(),
                 format_seconds(p.fastest.time_to_40).c_str());
    std::fprintf(out, "keys: %s\n", theory_keys_text(p.freq, p.fastest_presses, p.reverse).c_str());
  } else if (nothing_to_cancel(room)) {
    std::fprintf(out, "nothing to cancel at %d Hz: the tone does not reach the microphone\n",
                 p.freq);
  } else {
    int below = 0;
    int above = 0;
    nearest_working(all, p.freq, &below, &above);
    std::fprintf(out, "no direction reaches 40 dB at %d Hz within %.10g s\n", p.freq, seconds);
    // This speaks for every allowed tone although `all` may cover only a window. It holds because
    // predictions_for widens the window to the full range whenever a side without a working tone
    // had not yet been searched to its end.
    if (below == 0 && above == 0) {
      std::fprintf(out, "no allowed tone reaches 40 dB within %.10g s in this room\n", seconds);
    }
    for (int f : {below, above}) {
      if (f != 0) {
        // The lookup cannot return null here, because `f` was taken from a member of this same
        // list.
        std::fprintf(out, "nearest that does: %s\n",
                     describe_working(*find_prediction(all, f)).c_str());
      }
    }
  }
  // Printed whether or not the tone converges, so that a step size given by the user is answered
  // even where no direction reaches 40 dB.
  if (with_presses) {
    std::fprintf(out,
                 "at %s (%s) %s: 20 dB after %s, 40 dB after %s, %llu guard event%s, %.1f dB "
                 "after %.10g s\n",
                 theory_presses_text(at_presses).c_str(),
                 format_step(loop_step_after_presses(at_presses)).c_str(),
                 at_reverse ? "reverse" : "normal", format_seconds(at.time_to_20).c_str(),
                 format_seconds(at.time_to_40).c_str(),
                 static_cast<unsigned long long>(at.guard_events), at.guard_events == 1 ? "" : "s",
                 at.reached_db, seconds);
  }
}

void print_table(FILE* out, const TheoryRoom& room, const ResponseFiles& files,
                 const std::vector<TheoryPrediction>& all, double seconds) {
  print_loop(out, room, files, 0);
  std::fprintf(out,
               "ceiling and fastest step size as presses of n or m from the start value 0.0001;\n"
               "times to 20 and 40 dB at the fastest; 40 dB must be reached within %.10g s\n",
               seconds);
  std::fprintf(out, "%5s %9s  %-9s  %-9s  %-9s %9s %9s\n", "Hz", "phase deg", "direction",
               "ceiling", "fastest", "20 dB s", "40 dB s");
  // The neighbours are searched anew for each row that fails, over the whole list, so this needs
  // the full set of predictions in ascending order and not a part of it.
  for (const TheoryPrediction& p : all) {
    if (p.works) {
      std::fprintf(out, "%5d %9.1f  %-9s  %-9s  %-9s %9.3f %9.3f\n", p.freq, p.phase_degrees,
                   p.reverse ? "reverse" : "normal", theory_presses_text(p.ceiling_presses).c_str(),
                   theory_presses_text(p.fastest_presses).c_str(), p.fastest.time_to_20,
                   p.fastest.time_to_40);
    } else if (nothing_to_cancel(room)) {
      std::fprintf(out, "%5d %9.1f  nothing to cancel\n", p.freq, p.phase_degrees);
    } else {
      int below = 0;
      int above = 0;
      nearest_working(all, p.freq, &below, &above);
      std::string nearest;
      for (int f : {below, above}) {
        if (f != 0) {
          // The separator is added only after a first entry. With below 200 and above 400 the text
          // is "200 Hz, 400 Hz"; with only one of them there is no stray comma, and with neither
          // the whole bracket is left out of the row.
          nearest += (nearest.empty() ? "" : ", ") + std::to_string(f) + " Hz";
        }
      }
      std::fprintf(out, "%5d %9.1f  no direction converges%s%s%s\n", p.freq, p.phase_degrees,
                   nearest.empty() ? "" : " (nearest that do: ", nearest.c_str(),
                   nearest.empty() ? "" : ")");
    }
  }
}

// On a false return `why` holds the reason. A true return means that the stream was flushed and
// closed and that output_close succeeded; moving the file to its final name is left to the
// caller's put_outputs_in_place.
bool write_csv(OutputFile* out, const std::vector<TheoryPrediction>& all, std::string* why) {
  if (!output_open(out, why)) {
    return false;
  }
  // The stream gets a duplicate of the descriptor because fclose closes the one it owns. Without
  // dup, output_close would afterwards be working on a descriptor that is already closed.
  FILE* file = fdopen(dup(out->fd), "w");
  if (file == nullptr) {
    *why = std::strerror(errno);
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
      // Six empty fields follow "none", so the row keeps the nine columns of the header and a
      // reader that splits on commas stays aligned.
      std::fprintf(file, "%d,%.3f,none,,,,,,\n", p.freq, p.phase_degrees);
    }
  }
  // errno is cleared so that a value left by an earlier call is not given as the reason. If fclose
  // fails without setting it, EIO is reported in its place.
  errno = 0;
  if (std::fclose(file) != 0) {
    *why = std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  return output_close(out, why);
}

// The predicted convergence at one tone: cancellation over time at the fastest
// step size, at the ceiling and at --presses.
bool plot_predicted_convergence(OutputFile* out, const TheoryRoom& room, const TheoryPrediction& p,
                                bool with_presses, int at_presses, bool at_reverse, double seconds,
                                std::string* why) {
  // Presses are signed: negative for n, positive for m. The direction is kept apart from them and
  // becomes the sign of the step size only when the loop is built.
  struct Curve {
    int presses;
    bool reverse;
    std::string title;
  };
  std::vector<Curve> curves;
  const char* direction = p.reverse ? ", reverse" : ", normal";
  if (p.works) {
    curves.push_back(Curve{p.fastest_presses, p.reverse,
                           "fastest: " + theory_presses_text(p.fastest_presses) + direction});
    // When the ceiling is also the fastest step size, a second curve would lie exactly on the
    // first, so it is left out.
    if (p.ceiling_presses != p.fastest_presses) {
      curves.push_back(Curve{p.ceiling_presses, p.reverse,
                             "ceiling: " + theory_presses_text(p.ceiling_presses) + direction});
    }
  }
  if (with_presses) {
    curves.push_back(Curve{at_presses, at_reverse,
                           "--presses: " + theory_presses_text(at_presses) +
                               (at_reverse ? ", reverse" : ", normal")});
  }
  if (curves.empty()) {
    // Nothing converges: what the usual start (29 x n) does, in both directions.
    curves.push_back(Curve{-29, false, "29 x n, normal"});
    curves.push_back(Curve{-29, true, "29 x n, reverse"});
  }
  // The time axis ends a while after the slowest curve reaches 40 dB (the
  // horizon when one never does).
  double shown = 10.0;
  for (const Curve& c : curves) {
    const double step = loop_step_after_presses(c.presses);
    const double t40 =
        loop_simulate(theory_loop(room, p.freq, c.reverse ? -step : step), seconds, true)
            .time_to_40;
    // Doubles the time to 40 dB and rounds up to a multiple of 5 s: 7.3 s gives 14.6, hence 15.
    // The axis starts at 10 s and only grows, and one curve that misses 40 dB stretches it to the
    // full horizon, where the limit below keeps it.
    shown = t40 < 0.0 ? seconds : std::max(shown, std::ceil(t40 * 2.0 / 5.0) * 5.0);
  }
  // Nothing is drawn beyond the horizon asked for: with 12 s, an axis of 15 s is cut to 12, and a
  // horizon under 10 s also overrides the starting value.
  shown = std::min(shown, seconds);
  std::string script;
  char line[512];
  char title[160];
  std::snprintf(title, sizeof(title),
                "Predicted convergence at %d Hz (loop phase %.1f deg), from the loop's theory%s",
                p.freq, p.phase_degrees,
                p.works                   ? ""
                : nothing_to_cancel(room) ? ": nothing to cancel"
                                          : ": no direction converges");
  std::snprintf(line, sizeof(line),
                "set title %s\n"
                "set xlabel 'simulated time from the start, as in anc-room run (s)'\n"
                "set ylabel 'predicted cancellation over 1 s (dB)'\nset grid\n"
                "set key bottom right\nset xrange [0:%.10g]\nset yrange [-20:100]\n"
                "set ytics 20\n",
                gnuplot_quote(title).c_str(), shown);
  script += line;
  std::string plot = "plot ";
  // Each curve's points go into a named data block in `script`, while its part of the plot command
  // gathers in `plot`. gnuplot must have read all the blocks before the one command that draws
  // from them, so `plot` is appended after the loop.
  for (size_t c = 0; c < curves.size(); ++c) {
    const double step = loop_step_after_presses(curves[c].presses);
    const LoopConfig loop = theory_loop(room, p.freq, curves[c].reverse ? -step : step);
    std::snprintf(line, sizeof(line), "$curve%zu << EOD\n", c);
    script += line;
    // One point per quarter second, each a run of its own (cheap: 2000 steps each).
    for (double t = 0.25; t <= shown + 1e-9; t += 0.25) {
      const LoopOutcome o = loop_simulate(loop, t, false);
      // Values under -20 dB are raised to the lower edge of the y range, so a diverging curve runs
      // along the bottom of the plot instead of leaving it.
      std::snprintf(line, sizeof(line), "%.2f %.3f\n", t, std::max(-20.0, o.reached_db));
      script += line;
    }
    script += "EOD\n";
    std::snprintf(line, sizeof(line), "%s$curve%zu using 1:2 with lines lw 2 title %s",
                  c == 0 ? "" : ", ", c, gnuplot_quote(curves[c].title).c_str());
    plot += line;
  }
  // The leading comma is valid because `curves` has at least one entry: the fallback pair above is
  // added when nothing else was.
  script += plot + ", 40 with lines dt 2 lc rgb '#808080' title '40 dB'\n";
  return gnuplot_draw(script, 900, 520, out, why);
}

// The theory map: the axes and colours of the sweep's heat map (frequency
// against presses, one panel per direction), coloured by the predicted
// cancellation after `map_seconds`, with the predicted ceiling and the +-90
// degree boundary over it.
bool plot_theory_map(OutputFile* out, const Options& o, const TheoryRoom& room,
                     const std::vector<int>& freqs, const GridRange& rows, double map_seconds,
                     int jobs, std::string* why) {
  std::vector<int> presses;
  for (uint64_t i = 0; i < grid_count(rows); ++i) {
    presses.push_back(static_cast<int>(grid_value(rows, i)));
  }
  // The two `true` arguments ask for both directions, so one list holds the cells of both panels
  // and the loop below picks them apart by `reverse`.
  const std::vector<TheoryCell> cells =
      theory_map(room, freqs, presses, true, true, map_seconds, jobs);
  const TheoryOverlay overlay = theory_overlay(room, freqs, map_seconds, jobs, "");
  // Half a cell in each axis. The boxes are drawn as centre plus and minus these, so neighbouring
  // cells touch without a gap: rows 5 presses apart give 2.5.
  const double fx = THEORY_FREQ_STEP / 2.0;
  const double py = grid_spacing(rows, GRID_PRESSES_SPAN) / 2.0;
  std::string script;
  char line[512];
  // The quote opened in this format stays open; the next statement adds the room's title, which
  // may be longer than the buffer allows, and then closes it. The "noenhanced" there makes gnuplot
  // print characters such as underscores as they are.
  std::snprintf(line, sizeof(line),
                "set multiplot layout 1,2 title \"Theory: predicted cancellation after %.10g s "
                "(the anti-noise heard %d samples after it is computed)\\n",
                map_seconds, theory_loop(room, THEORY_START_FREQ, 1.0).loop_delay);
  script += line + sweep_room_title(o) + "\" noenhanced\n";
  // Half a cell is added on every side so that the outermost boxes are shown whole. front() and
  // back() need at least one frequency and one row of presses.
  std::snprintf(line, sizeof(line), "set xrange [%g:%g]\nset yrange [%g:%g]\nset cbrange [0:100]\n",
                freqs.front() - fx, freqs.back() + fx, presses.front() - py, presses.back() + py);
  script += line;
  script += "set xlabel 'noise frequency (Hz)'\n"
            "set ylabel 'presses of n (-) or m (+) from the start value 1e-4'\n"
            "set cblabel 'cancellation (dB)'\n"
            "set palette defined (0 '#1b0c41', 20 '#4a0c6b', 40 '#a52c60', 60 '#ed6925', "
            "80 '#fbb61a', 100 '#fcffa4')\n"
            "set tics out\nset style fill solid 1.0 noborder\n"
            "set key outside bottom center horizontal\nset bmargin 6\n";
  script += overlay.data;
  for (int pass = 0; pass < 2; ++pass) {
    std::string reached;
    std::string missed;
    for (const TheoryCell& c : cells) {
      if (c.reverse != (pass == 1)) {
        continue;
      }
      // The value is limited to the palette's 0 to 100 for drawing only; the choice of block on
      // the line after uses the unlimited one. A cell at 130 dB is drawn as 100, and one at 19.9
      // dB goes to `missed`, which is drawn in plain grey.
      std::snprintf(line, sizeof(line), "%d %d %.3f\n", c.freq, c.presses,
                    std::max(0.0, std::min(100.0, c.reached_db)));
      (c.reached_db >= 20.0 ? reached : missed) += line;
    }
    script += pass == 0 ? "set title 'normal direction'\n" : "set title 'reverse direction'\n";
    // The colour bars share one scale: only the right one is labelled, so
    // that no label runs into the next panel's.
    script += pass == 0 ? "unset cblabel\n" : "set cblabel 'cancellation (dB)'\n";
    // The second pass defines the same two blocks again. That is fine because the first panel has
    // been drawn by then, but it means each panel's data must come right before its own plot
    // command.
    script += "$reached << EOD\n" + reached + "EOD\n$missed << EOD\n" + missed + "EOD\n";
    // Arrows stay in force in gnuplot until they are unset, so without this the second panel would
    // collect those of the first on top of its own.
    script += "unset arrow\n" + overlay.arrows;
    // Both boxes take x and y from the data and their half sizes as constants; the first also
    // takes its colour from column 3. The command has no newline yet, because the overlay's clause
    // for this direction continues it.
    std::snprintf(line, sizeof(line),
                  "plot $reached using 1:2:(%g):(%g):3 with boxxyerror fc palette notitle, \\\n"
                  "     $missed using 1:2:(%g):(%g) with boxxyerror fc rgb '#b8b8b8' "
                  "title 'under 20 dB'",
                  fx, py, fx, py);
    script += line + (pass == 0 ? overlay.normal_clause : overlay.reverse_clause) + "\n";
  }
  script += "unset multiplot\n";
  return gnuplot_draw(script, 1360, 620, out, why);
}

// One tone and its neighbours, widened to every tone when no neighbour within
// 500 Hz converges; or every tone.
std::vector<TheoryPrediction> predictions_for(const Options& o, const TheoryRoom& room,
                                              double seconds, int jobs) {
  if (o.predict.freq == 0) {
    return theory_predict_all(room, seconds, jobs);
  }
  std::vector<TheoryPrediction> all =
      theory_predict_all(room, seconds, jobs, o.predict.freq - 500, o.predict.freq + 500);
  int below = 0;
  int above = 0;
  nearest_working(all, o.predict.freq, &below, &above);
  // The window is widened only for a side that found nothing and still has tones beyond it. For
  // 1200 Hz the first search covers 700 to 1700; if nothing under 1200 works and 700 is above the
  // lowest allowed tone, everything is predicted. A tone that converges needs no neighbours, so
  // the narrow list is kept.
  if (!find_prediction(all, o.predict.freq)->works &&
      ((below == 0 && o.predict.freq - 500 > THEORY_FREQ_LOW) ||
       (above == 0 && o.predict.freq + 500 < THEORY_FREQ_HIGH))) {
    all = theory_predict_all(room, seconds, jobs);
  }
  return all;
}

int predict_command(const Options& o) {
  // A negative ring delay means that none was given, so the default applies; 0 is a value of its
  // own and is kept.
  const TheoryRoom room{o.room, o.predict.ring_delay >= 0 ? o.predict.ring_delay : LOOP_RING_DELAY};
  const ResponseFiles files{o.left_ir, o.right_ir};
  const RoomPath& anti = room.room.anti_path;
  // The total must be at least 1 because a sample of anti-noise cannot be heard in the same step
  // that computes it. A ring delay of 0 with an anti-noise delay of 0 is refused, while 0 and 1
  // pass. For a response, the lag of its peak takes the place of the delay.
  if (room.ring_delay +
          (anti.response != nullptr ? loop_response_peak(*anti.response) : anti.delay) <
      1) {
    report_error(NAME, anti.response != nullptr
                           ? "the anti-noise needs a loop delay of at least one sample (--delay "
                             "plus the lag of --right-ir's peak)"
                           : "the anti-noise needs a loop delay of at least one sample (--delay "
                             "plus --anti-delay)");
    return EXIT_USAGE;
  }
  OutputFile csv, plot;
  // The output names are checked before the predictions are computed, so a refused one ends the
  // command without the wait and before any report is printed.
  if (!check_outputs(
          NAME, {{&csv, "--csv", o.predict.csv, false}, {&plot, "--plot", o.predict.plot, false}},
          o.predict.force, nullptr, {{"--left-ir", o.left_ir}, {"--right-ir", o.right_ir}})) {
    return EXIT_FAILED;
  }
  const double seconds = o.predict.seconds > 0.0 ? o.predict.seconds : 60.0;
  const int jobs = o.predict.jobs > 0 ? static_cast<int>(o.predict.jobs) : usable_cpus();
  const std::vector<TheoryPrediction> all = predictions_for(o, room, seconds, jobs);
  // The report goes out before the files: where its reader went away (a pipe
  // into head), none is written or put in place.
  std::string why;
  bool ok = true;
  if (o.predict.freq != 0) {
    const TheoryPrediction& p = *find_prediction(all, o.predict.freq);
    // Where no direction converges, `reverse` has no meaning, so the step size from --presses is
    // then tried in the normal direction.
    const bool at_reverse = p.works && p.reverse;
    // The two times start as "not reached". These values stay when --presses was not given, and
    // print_one then does not look at them.
    LoopOutcome at{-1.0, -1.0, 0.0, 0, 0};
    if (o.predict.step_presses_given) {
      const double step = loop_step_after_presses(o.predict.step_presses);
      at = loop_simulate(theory_loop(room, p.freq, at_reverse ? -step : step), seconds, false);
    }
    print_one(stdout, room, files, p, all, o.predict.step_presses_given, at, o.predict.step_presses,
              at_reverse, seconds);
    // The && makes the order binding: if the report could not be written, the plot is neither
    // simulated nor drawn.
    ok = report_written(NAME, stdout) &&
         finish_output(NAME, &plot,
                       plot.used() && plot_predicted_convergence(
                                          &plot, room, p, o.predict.step_presses_given,
                                          o.predict.step_presses, at_reverse, seconds, &why),
                       why);
  } else {
    if (o.predict.step_presses_given) {
      report_warning(NAME, "--presses is for one tone (--freq); the table ignores it");
    }
    print_table(stdout, room, files, all, seconds);
    std::vector<int> freqs;
    // The upper end is included. The map's half-cell width uses the same THEORY_FREQ_STEP, so the
    // two must change together for the cells to keep touching.
    for (int f = THEORY_FREQ_LOW; f <= THEORY_FREQ_HIGH; f += THEORY_FREQ_STEP) {
      freqs.push_back(f);
    }
    ok = report_written(NAME, stdout) &&
         finish_output(NAME, &plot,
                       plot.used() && plot_theory_map(&plot, o, room, freqs, o.predict.map_presses,
                                                      o.predict.map_seconds, jobs, &why),
                       why);
  }
  // One line per tone predicted for: the one of --freq (the others were only
  // searched for the nearest that converge), or every allowed tone.
  std::vector<TheoryPrediction> rows;
  for (const TheoryPrediction& p : all) {
    if (o.predict.freq == 0 || p.freq == o.predict.freq) {
      rows.push_back(p);
    }
  }
  ok = ok && finish_output(NAME, &csv, csv.used() && write_csv(&csv, rows, &why), why);
  // Called after a failure too, with `ok` carrying the outcome so far, so that both files are
  // settled in one place; its own result then decides the exit status.
  ok = put_outputs_in_place(NAME, {&plot, &csv}, ok);
  return ok ? 0 : EXIT_FAILED;
}

} // namespace

// A const object at namespace scope is private to its source file in C++ unless declared extern,
// so without the keyword the command could not be linked to from elsewhere.
extern const Command PREDICT_COMMAND = {
    NAME,
    "",
    0,
    "the loop's theory: direction, step sizes and times per tone",
    "Predicts from the loop's theory, without running the program, what the keys can\n"
    "do in a room: for one tone (--freq) or for every allowed one, the loop's phase,\n"
    "the direction that can converge, the step-size ceiling (the largest step size\n"
    "that reaches 40 dB within N seconds without tripping the divergence guard) and\n"
    "the fastest step size, both as key presses from the start value 0.0001, and the\n"
    "times to 20 and 40 dB at the fastest step size. Where no direction converges it\n"
    "says so and names the nearest tones that do; with --noise-gain 0 no tone reaches\n"
    "the microphone, and it says there is nothing to cancel. With --left-ir and\n"
    "--right-ir each path's gain and phase at a tone come from its whole response,\n"
    "and the report names the files it used.\n",
    "The theory is the filter's average gain at the tone under delayed LMS with\n"
    "momentum, iterated sample by sample with the guard. Against 'anc-room run' in\n"
    "the rooms tested (extra anti-noise delays of 0 to 35 samples, inverted paths,\n"
    "path gains from 0.3 to 0.8, tones from 50 to 3000 Hz, a background at -60 dBFS)\n"
    "it gives the ceiling to the press and the times within 0.05 s. Rooms far from\n"
    "those (background noise near the tone's level, a microphone that clips) were\n"
    "not checked: there 'anc-room run' is the judge.\n"
    "\n" OUTPUT_NOTES "Exit status: 0 done, 1 an output refused or not written, 2 bad\n"
    "command line.\n",
    predict_command};
