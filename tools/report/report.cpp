#include "tools/report/report.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "tools/cli/keys.h"
#include "tools/cli/plot.h"
#include "tools/cli/tool.h"

CancellerState settings_before_block(const std::vector<KeyEvent>& keys, uint64_t block) {
  CancellerState state;
  canceller_init(&state);
  for (const KeyEvent& event : keys) {
    if (event.block > block || event.key == 13) {
      break;
    }
    apply_key_silently(&state, event.key);
  }
  return state;
}

void fill_played_frequencies(const std::vector<KeyEvent>& keys, BlockFigures* figures,
                             uint64_t blocks) {
  static CancellerState state;
  canceller_init(&state);
  size_t next = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    while (next < keys.size() && keys[next].block <= b && keys[next].key != 13) {
      const char key = keys[next++].key;
      if (key == 'z' || key == 'x') { // only these change the frequency
        apply_key_silently(&state, key);
      }
    }
    figures[b].played_freq = static_cast<int>(state.noise_freq);
  }
}

std::string describe_settings(const CancellerState& s) {
  char text[160];
  std::snprintf(text, sizeof(text), "%5.0f Hz  %.8f  %-7s  %-3s  %s", s.noise_freq,
                std::fabs(s.step_size), s.step_size < 0.0 ? "reverse" : "normal",
                s.anc_on ? "on" : "off", s.adapting ? "updating" : "fixed");
  return text;
}

namespace {

// Whether a printed number is a minus sign and zeros: a value a hair below
// nothing, which reads as none ("0.00", not "-0.00").
bool negative_zero(const char* text) {
  return text[0] == '-' && text[1] != '\0' && std::strspn(text + 1, "0.") == std::strlen(text + 1);
}

// The value to print with `format` (one number, "%.1f" say): 0.0 where it
// would print a minus sign and zeros.
double unsigned_zero(double value, const char* format) {
  char text[48];
  std::snprintf(text, sizeof(text), format, value);
  return negative_zero(text) ? 0.0 : value;
}

double two_decimals(double value) {
  return unsigned_zero(value, "%.2f");
}

std::string figure(double value, bool shown, const char* format, int width) {
  char text[32];
  if (shown) {
    std::snprintf(text, sizeof(text), format, width, two_decimals(value));
  } else {
    std::snprintf(text, sizeof(text), "%*s", width, "-");
  }
  return text;
}

std::string format_time(double seconds) {
  if (seconds < 0.0) {
    return "not reached";
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f s", seconds);
  return text;
}

double db_of(double mean_square) {
  return room_dbfs(std::sqrt(mean_square));
}

// Whether the microphone heard more than one tone over the run (a frequency
// key while the tone played).
bool tone_changed(const BlockFigures* figures, uint64_t blocks) {
  int first = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    const int heard = figures[b].heard_freq;
    if (heard < 0 || (heard > 0 && first > 0 && heard != first)) {
      return true;
    }
    first = first > 0 ? first : heard;
  }
  return false;
}

// A time reached, and, where the tone changed during the run, the tone it
// belongs to with the stretch it was heard over: "5.575 s (the 100 Hz tone,
// heard from 1.000 s to 7.025 s)". A time is the end of the first block whose
// second reached the figure, so the tone is the one heard in that block.
std::string format_time_of(const BlockFigures* figures, uint64_t blocks, double seconds) {
  std::string text = format_time(seconds);
  if (seconds < 0.0 || !tone_changed(figures, blocks)) {
    return text;
  }
  uint64_t at = 0;
  while (at + 1 < blocks && block_end_seconds(at) < seconds - 1e-9) {
    ++at;
  }
  const int heard = figures[at].heard_freq;
  if (heard <= 0) {
    return text + " (as the tone changed)";
  }
  uint64_t from = at;
  while (from > 0 && figures[from - 1].heard_freq == heard) {
    --from;
  }
  uint64_t to = at;
  while (to + 1 < blocks && figures[to + 1].heard_freq == heard) {
    ++to;
  }
  const double block_seconds = static_cast<double>(BLOCK_LENGTH) / SAMPLE_RATE;
  char note[96];
  std::snprintf(note, sizeof(note), " (the %d Hz tone, heard from %.3f s to %.3f s)", heard,
                block_end_seconds(from) - block_seconds, block_end_seconds(to));
  return text + note;
}

} // namespace

void print_second_table(FILE* out, const BlockFigures* figures, uint64_t blocks,
                        const std::vector<KeyEvent>& keys) {
  std::fprintf(out, "%7s %9s %9s %9s %9s %9s %6s %7s  %s\n", "time s", "tone", "mic", "at tone",
               "cancel", "tone", "guards", "clipped", "settings");
  std::fprintf(out, "%7s %9s %9s %9s %9s %9s %6s %7s  %s\n", "", "dBFS", "dBFS", "dBFS", "dB",
               "cancel dB", "", "", "(frequency, step size, direction, ANC, update)");
  for (uint64_t first = 0; first < blocks; first += SLOT_COUNT) {
    const uint64_t last = std::min<uint64_t>(first + SLOT_COUNT, blocks) - 1;
    const WindowFigures w = window_figures(figures, last);
    int guards = 0;
    for (uint64_t b = first; b <= last; ++b) {
      guards += figures[b].guard_events;
    }
    const bool valid = w.tone_heard && w.clipped == 0;
    const bool narrow = valid && w.narrow_valid;
    // Rows end on whole seconds, but the last may end on any 25 ms block:
    // an odd number of blocks ends on a third decimal (2.025 s), given whole.
    std::fprintf(out, "%7.*f %s %s %s %s %s%s %6d %7d  %s\n", (last + 1) % 2 == 0 ? 2 : 3,
                 block_end_seconds(last),
                 figure(db_of(w.tone_mean_square), w.tone_heard, "%*.2f", 9).c_str(),
                 figure(db_of(w.mic_mean_square), true, "%*.2f", 9).c_str(),
                 figure(10.0 * std::log10(std::max(w.tone_residual_mean_square, 1e-30)),
                        narrow && !w.narrow_at_floor, "%*.2f", 9)
                     .c_str(),
                 figure(w.cancellation_db, valid, "%*.2f", 9).c_str(),
                 figure(w.tone_cancellation_db, narrow, "%*.2f", 8).c_str(),
                 narrow && w.narrow_at_floor ? "+" : " ", guards, w.clipped,
                 describe_settings(settings_before_block(keys, last)).c_str());
  }
}

void print_summary(FILE* out, const RunSummary& s, const BlockFigures* figures, uint64_t blocks) {
  const int freq = blocks > 0 ? figures[blocks - 1].heard_freq : 0;
  std::fprintf(out, "simulated: %.3f s (%llu block%s)\n",
               static_cast<double>(blocks) * BLOCK_LENGTH / SAMPLE_RATE,
               static_cast<unsigned long long>(blocks), blocks == 1 ? "" : "s");
  if (!s.measured) {
    std::fprintf(out, "cancellation reached: none: the tone was not heard throughout the last "
                      "second, so there is nothing to measure\n");
  } else {
    std::fprintf(out, "tone at the microphone (its path alone): %.2f dBFS (last second)\n",
                 two_decimals(s.tone_dbfs));
    std::fprintf(out, "residual, broadband (all the microphone hears): %.2f dBFS\n",
                 two_decimals(s.residual_dbfs));
    if (std::isnan(s.tone_residual_dbfs)) {
      std::fprintf(out, "residual at the tone (narrowband): none: the frequency changed within "
                        "the last second\n");
    } else {
      std::fprintf(out, "residual at the tone (narrowband, %d Hz): %s%.2f dBFS\n", freq,
                   s.tone_at_floor ? "at most " : "", two_decimals(s.tone_residual_dbfs));
    }
    if (!s.valid) {
      std::fprintf(out,
                   "cancellation reached, broadband: invalid: the microphone clipped in the "
                   "last second (it would read %.2f dB)\n",
                   two_decimals(s.reached_db));
      std::fprintf(out, "cancellation reached, tone: invalid: the microphone clipped in the last "
                        "second\n");
    } else {
      const bool at_floor = s.residual_dbfs <= room_dbfs(0.0);
      std::fprintf(out, "cancellation reached, broadband: %.2f dB (last second%s)\n",
                   two_decimals(s.reached_db),
                   at_floor ? "; the residual is below the microphone's quantisation floor, "
                              "so the cancellation is at least this"
                            : "");
      if (std::isnan(s.tone_reached_db)) {
        std::fprintf(out, "cancellation reached, tone: none: the frequency changed within the "
                          "last second\n");
      } else {
        std::fprintf(out, "cancellation reached, tone: %.2f dB (last second, narrowband%s)\n",
                     two_decimals(s.tone_reached_db),
                     s.tone_at_floor ? "; the tone is below what one second can tell from the "
                                       "rest, so the cancellation is at least this"
                                     : "");
      }
    }
  }
  const auto time_of = [&](double seconds) { return format_time_of(figures, blocks, seconds); };
  std::fprintf(out, "time to 20 dB, broadband: %s\n", time_of(s.time_to_20).c_str());
  std::fprintf(out, "time to 40 dB, broadband: %s\n", time_of(s.time_to_40).c_str());
  std::fprintf(out, "time to 20 dB, tone: %s\n", time_of(s.tone_time_to_20).c_str());
  std::fprintf(out, "time to 40 dB, tone: %s\n", time_of(s.tone_time_to_40).c_str());
  std::fprintf(out, "guard events: %llu\n", static_cast<unsigned long long>(s.guard_events));
  if (s.clipped_samples > 0) {
    std::fprintf(out,
                 "clipped: %llu sample%s in %llu block%s, from %.3f s to %.3f s: the figures "
                 "of the seconds they touch are invalid\n",
                 static_cast<unsigned long long>(s.clipped_samples),
                 s.clipped_samples == 1 ? "" : "s",
                 static_cast<unsigned long long>(s.clipped_blocks),
                 s.clipped_blocks == 1 ? "" : "s", s.clipped_from, s.clipped_until);
  }
}

void warn_clipping(const char* command, const RunSummary& s, uint64_t blocks) {
  if (s.clipped_samples == 0) {
    return;
  }
  report_warning(command,
                 "the microphone clipped from %.3f s to %.3f s (%.3f s; %llu of %llu blocks, "
                 "%llu samples at full scale): the figures of the seconds it touches are invalid",
                 s.clipped_from, s.clipped_until, s.clipped_until - s.clipped_from,
                 static_cast<unsigned long long>(s.clipped_blocks),
                 static_cast<unsigned long long>(blocks),
                 static_cast<unsigned long long>(s.clipped_samples));
}

std::string csv_time(double seconds) {
  if (seconds < 0.0) {
    return "";
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f", seconds);
  return text;
}

std::string csv_number(double value, const char* format) {
  if (std::isnan(value)) {
    return "";
  }
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return negative_zero(text) ? text + 1 : text;
}

bool write_level_csv(OutputFile* out, const BlockFigures* figures, uint64_t blocks,
                     std::string* why) {
  if (!output_open(out, why)) {
    return false;
  }
  FILE* file = fdopen(dup(out->fd), "w");
  if (file == nullptr) {
    *why = std::strerror(errno);
    return false;
  }
  std::fprintf(file, "block,end_s,tone_rms,mic_rms,tone_dbfs,residual_dbfs,block_cancellation_db,"
                     "cancellation_1s_db,tone_cancellation_1s_db,guard_events,clipped_samples\n");
  for (uint64_t b = 0; b < blocks; ++b) {
    const BlockFigures& f = figures[b];
    const WindowFigures w = window_figures(figures, b);
    const bool valid = w.tone_heard && w.clipped == 0;
    std::fprintf(
        file, "%llu,%.3f,%.9g,%.9g,%s,%s,%s,%s,%s,%d,%d\n", static_cast<unsigned long long>(b),
        block_end_seconds(b), f.tone_rms, f.mic_rms,
        csv_number(room_dbfs(f.tone_rms), "%.4f").c_str(),
        csv_number(room_dbfs(f.mic_rms), "%.4f").c_str(),
        csv_number(room_cancellation_db(f.tone_rms * f.tone_rms, f.mic_rms * f.mic_rms), "%.4f")
            .c_str(),
        csv_number(valid ? w.cancellation_db : NAN, "%.4f").c_str(),
        csv_number(valid && w.narrow_valid ? w.tone_cancellation_db : NAN, "%.4f").c_str(),
        f.guard_events, f.clipped);
  }
  errno = 0;
  const bool ok = std::fflush(file) == 0 && std::ferror(file) == 0;
  const int error = errno;
  std::fclose(file);
  if (!ok) {
    *why = std::string("write failed: ") + std::strerror(error != 0 ? error : EIO);
    return false;
  }
  return output_close(out, why);
}

bool plot_convergence(OutputFile* out, const BlockFigures* figures, uint64_t blocks,
                      const std::vector<KeyEvent>& keys, const RunSummary& summary,
                      std::string* why) {
  const CancellerState start = settings_before_block(keys, 0);
  std::string script;
  char line[320];
  std::string reached = "nothing measured";
  if (summary.measured && !summary.valid) {
    reached = "invalid: the microphone clipped";
  } else if (summary.measured) {
    std::snprintf(line, sizeof(line), "%.1f dB broadband, %.1f dB at the tone reached",
                  unsigned_zero(summary.reached_db, "%.1f"),
                  unsigned_zero(summary.tone_reached_db, "%.1f"));
    reached = line;
  }
  std::snprintf(line, sizeof(line), "Convergence at %.0f Hz, step size %.8f %s: %s",
                start.noise_freq, std::fabs(start.step_size),
                start.step_size < 0 ? "reverse" : "normal", reached.c_str());
  script += "set title " + gnuplot_quote(line) + "\n";
  script += "set xlabel 'simulated time (s)'\n"
            "set ylabel 'level at the microphone over the last second (dBFS)'\n"
            "set y2label 'cancellation over 1 s (dB)'\nset ytics nomirror\nset y2tics\n"
            "set grid\nset key below maxrows 2\nset yrange [-110:5]\nset y2range [-5:110]\nset "
            "datafile separator ','\nset datafile missing 'NaN'\n"
            "$levels << EOD\n";
  // Every level over the same trailing second as the narrowband one: a
  // block's own level against a second's would draw the tone above
  // everything the microphone hears while it falls.
  for (uint64_t b = 0; b < blocks; ++b) {
    const WindowFigures w = window_figures(figures, b);
    const bool valid = w.tone_heard && w.clipped == 0;
    const bool narrow = valid && w.narrow_valid;
    std::snprintf(
        line, sizeof(line), "%.3f,%.3f,%.3f,%s,%s,%s\n", block_end_seconds(b),
        room_dbfs(std::sqrt(w.tone_mean_square)), room_dbfs(std::sqrt(w.mic_mean_square)),
        narrow
            ? csv_number(room_dbfs(std::sqrt(w.tone_mean_square)) - w.tone_cancellation_db, "%.3f")
                  .c_str()
            : "NaN",
        valid ? csv_number(w.cancellation_db, "%.3f").c_str() : "NaN",
        narrow ? csv_number(w.tone_cancellation_db, "%.3f").c_str() : "NaN");
    script += line;
  }
  script += "EOD\n"
            "plot $levels using 1:2 with lines lw 2 lc rgb '#6a3d9a' title 'tone alone (1 s)', \\\n"
            "     $levels using 1:3 with lines lw 4 lc rgb '#1b7837' "
            "title 'microphone (broadband, 1 s)', \\\n"
            "     $levels using 1:4 with lines lw 2 lc rgb '#2166ac' "
            "title 'at the tone (narrowband, 1 s; at most, at the floor)', \\\n"
            "     $levels using 1:5 axes x1y2 with lines lw 2 dt 2 lc rgb '#e66101' "
            "title 'cancellation, broadband', \\\n"
            "     $levels using 1:6 axes x1y2 with lines lw 2 dt 3 lc rgb '#b2182b' "
            "title 'cancellation, tone'\n";
  return gnuplot_draw(script, 900, 560, out, why);
}
