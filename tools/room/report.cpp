#include "tools/room/report.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "tools/room/keys.h"
#include "tools/room/tool.h"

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

std::string describe_settings(const CancellerState& s) {
  char text[160];
  std::snprintf(text, sizeof(text), "%5.0f Hz  %.8f  %-7s  %-3s  %s", s.noise_freq,
                std::fabs(s.step_size), s.step_size < 0.0 ? "reverse" : "normal",
                s.anc_on ? "on" : "off", s.adapting ? "updating" : "fixed");
  return text;
}

void print_second_table(FILE* out, const RoomBlockLevels* levels, uint64_t blocks,
                        const std::vector<KeyEvent>& keys) {
  std::fprintf(out, "%7s %10s %10s %9s %7s  %s\n", "time s", "tone dBFS", "resid dBFS", "cancel dB",
               "guards", "settings (frequency, step size, direction, ANC, update)");
  for (uint64_t first = 0; first < blocks; first += SLOT_COUNT) {
    const uint64_t last = std::min<uint64_t>(first + SLOT_COUNT, blocks) - 1;
    const WindowLevels window = window_levels(levels, last);
    int guards = 0;
    for (uint64_t b = first; b <= last; ++b) {
      guards += levels[b].guard_events;
    }
    std::fprintf(out, "%7.2f %10.2f %10.2f %9.2f %7d  %s\n", block_end_seconds(last),
                 room_dbfs(std::sqrt(window.tone_mean_square)),
                 room_dbfs(std::sqrt(window.mic_mean_square)), window.cancellation_db, guards,
                 describe_settings(settings_before_block(keys, last)).c_str());
  }
}

namespace {

std::string format_time(double seconds) {
  if (seconds < 0.0) {
    return "not reached";
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f s", seconds);
  return text;
}

} // namespace

void print_summary(FILE* out, const RunSummary& summary, uint64_t blocks) {
  std::fprintf(out, "simulated: %.3f s (%llu blocks)\n",
               static_cast<double>(blocks) * BLOCK_LENGTH / SAMPLE_RATE,
               static_cast<unsigned long long>(blocks));
  std::fprintf(out, "tone at the microphone: %.2f dBFS, residual: %.2f dBFS (last second)\n",
               summary.tone_dbfs, summary.residual_dbfs);
  const bool at_floor =
      summary.residual_dbfs <= room_dbfs(0.0) && summary.tone_dbfs > room_dbfs(0.0);
  std::fprintf(out, "cancellation reached: %.2f dB (last second%s)\n", summary.reached_db,
               at_floor ? "; the residual is below the microphone's quantisation floor, "
                          "so the cancellation is at least this"
                        : "");
  std::fprintf(out, "time to 20 dB: %s\n", format_time(summary.time_to_20).c_str());
  std::fprintf(out, "time to 40 dB: %s\n", format_time(summary.time_to_40).c_str());
  std::fprintf(out, "guard events: %llu\n", static_cast<unsigned long long>(summary.guard_events));
}

bool write_level_csv(const std::string& path, const RoomBlockLevels* levels, uint64_t blocks,
                     std::string* error) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  std::fprintf(file, "block,end_s,tone_rms,mic_rms,tone_dbfs,residual_dbfs,block_cancellation_db,"
                     "cancellation_1s_db,guard_events\n");
  for (uint64_t b = 0; b < blocks; ++b) {
    const RoomBlockLevels& l = levels[b];
    std::fprintf(file, "%llu,%.3f,%.9g,%.9g,%.4f,%.4f,%.4f,%.4f,%d\n",
                 static_cast<unsigned long long>(b), block_end_seconds(b), l.tone_rms, l.mic_rms,
                 room_dbfs(l.tone_rms), room_dbfs(l.mic_rms),
                 room_cancellation_db(l.tone_rms * l.tone_rms, l.mic_rms * l.mic_rms),
                 window_levels(levels, b).cancellation_db, l.guard_events);
  }
  const bool ok = std::fclose(file) == 0;
  if (!ok) {
    *error = std::strerror(errno);
  }
  return ok;
}

bool plot_convergence(const std::string& path, const RoomBlockLevels* levels, uint64_t blocks,
                      const std::vector<KeyEvent>& keys, const RunSummary& summary,
                      std::string* error) {
  const CancellerState start = settings_before_block(keys, 0);
  std::string script;
  char line[256];
  std::snprintf(line, sizeof(line),
                "set terminal pngcairo size 900,500 font ',10'\nset output '%s'\n", path.c_str());
  script += line;
  std::snprintf(line, sizeof(line),
                "set title 'Convergence at %.0f Hz, step size %.8f %s: %.1f dB reached'\n",
                start.noise_freq, std::fabs(start.step_size),
                start.step_size < 0 ? "reverse" : "normal", summary.reached_db);
  script += line;
  script += "set xlabel 'simulated time (s)'\nset ylabel 'level at the microphone (dBFS)'\n"
            "set y2label 'cancellation over 1 s (dB)'\nset ytics nomirror\nset y2tics\n"
            "set grid\nset key center right\nset datafile separator ','\n"
            "$levels << EOD\n";
  for (uint64_t b = 0; b < blocks; ++b) {
    std::snprintf(line, sizeof(line), "%.3f,%.3f,%.3f,%.3f\n", block_end_seconds(b),
                  room_dbfs(levels[b].tone_rms), room_dbfs(levels[b].mic_rms),
                  window_levels(levels, b).cancellation_db);
    script += line;
  }
  script += "EOD\n"
            "plot $levels using 1:2 with lines lw 2 title 'tone alone', \\\n"
            "     $levels using 1:3 with lines lw 1 title 'residual', \\\n"
            "     $levels using 1:4 axes x1y2 with lines lw 2 dt 2 title 'cancellation'\n";
  return run_gnuplot(script, error);
}
