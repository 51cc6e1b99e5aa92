// anc-room run: run_program over the lock-step room, keys from a script.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/run_program.h"
#include "platform/room/room.h"
#include "sim/lock_step.h"
#include "sim/printable.h"
#include "tools/cli/keys.h"
#include "tools/cli/tool.h"
#include "tools/report/report.h"

namespace {

constexpr const char* NAME = "run";

// What the room records of a run, allocated before it starts.
struct RunLogs {
  explicit RunLogs(uint64_t blocks, bool speakers_wanted)
      : levels(blocks), mic(blocks * BLOCK_LENGTH),
        speakers(speakers_wanted ? blocks * BLOCK_LENGTH : 0), figures(blocks) {}
  std::vector<RoomBlockLevels> levels;
  std::vector<int16_t> mic;
  std::vector<PlaybackFrame> speakers;
  std::vector<BlockFigures> figures;
};

// The memory the logs of a run take, in bytes.
double log_bytes(uint64_t blocks, bool speakers_wanted) {
  const double per_block =
      sizeof(RoomBlockLevels) + sizeof(BlockFigures) +
      BLOCK_LENGTH * (sizeof(int16_t) + (speakers_wanted ? sizeof(PlaybackFrame) : 0));
  return per_block * static_cast<double>(blocks);
}

// The memory the system can give now without swapping (MemAvailable), in
// bytes; negative where it does not say.
double available_bytes() {
  FILE* info = std::fopen("/proc/meminfo", "r");
  if (info == nullptr) {
    return -1.0;
  }
  char line[256];
  double kib = -1.0;
  while (std::fgets(line, sizeof(line), info) != nullptr) {
    if (std::sscanf(line, "MemAvailable: %lf kB", &kib) == 1) {
      break;
    }
  }
  std::fclose(info);
  return kib < 0.0 ? -1.0 : kib * 1024.0;
}

bool configure_room(const Options& o, RunLogs* logs, uint64_t blocks) {
  RoomConfig config = room_defaults();
  config.model = o.room;
  config.clock = ROOM_LOCK_STEP;
  config.advance_on_write = false;
  config.level_log = logs->levels.data();
  config.mic_log = logs->mic.data();
  config.speaker_log = logs->speakers.empty() ? nullptr : logs->speakers.data();
  config.log_blocks = blocks;
  if (const char* problem = room_configure(&config)) {
    report_error(NAME, "%s", problem);
    return false;
  }
  return true;
}

// The figures of every block from what the room recorded.
void measure(const Options& o, const std::vector<KeyEvent>& keys, RunLogs* logs, uint64_t ran) {
  BlockFigures* figures = logs->figures.data();
  fill_played_frequencies(keys, figures, ran);
  for (uint64_t b = 0; b < ran; ++b) {
    figures[b].tone_rms = logs->levels[b].tone_rms;
    figures[b].mic_rms = logs->levels[b].mic_rms;
    figures[b].guard_events = logs->levels[b].guard_events;
    measure_block(figures, b, &logs->mic[b * BLOCK_LENGTH], heard_delay(o.room.noise_path));
  }
}

int run_command(const Options& o) {
  const uint64_t blocks = block_at_seconds(o.run.seconds > 0.0 ? o.run.seconds : 30.0);
  std::vector<KeyEvent> keys;
  int status = 0;
  if (!load_keys(NAME, o.run.keys, blocks, &keys, &status)) {
    return status;
  }
  OutputFile log, wav_mic, wav_speakers, csv, plot;
  if (!check_outputs(NAME,
                     {{&log, "--log", o.run.log, false},
                      {&wav_mic, "--wav-mic", o.run.wav_mic, false},
                      {&wav_speakers, "--wav-speakers", o.run.wav_speakers, false},
                      {&csv, "--csv", o.run.csv, false},
                      {&plot, "--plot", o.run.plot, false}},
                     o.run.force, nullptr,
                     {{"--left-ir", o.left_ir}, {"--right-ir", o.right_ir}})) {
    return EXIT_FAILED;
  }
  end_keys_at(NAME, &keys, blocks);
  // A run records every block before it measures them: where that does not
  // fit, say so now, not after the machine has begun to swap or the
  // allocation has failed.
  const double needed = log_bytes(blocks, wav_speakers.used());
  const double available = available_bytes();
  if (available >= 0.0 && needed > available) {
    report_error(NAME,
                 "a run of %.0f s records %.2f GB, and %.2f GB of memory are available: give "
                 "fewer --seconds%s",
                 static_cast<double>(blocks) * BLOCK_LENGTH / SAMPLE_RATE, needed / 1e9,
                 available / 1e9, wav_speakers.used() ? ", or no --wav-speakers (most of it)" : "");
    return EXIT_FAILED;
  }
  // The figure above is the system's; a process limit (ulimit -v) can be lower.
  std::unique_ptr<RunLogs> made;
  try {
    made = std::make_unique<RunLogs>(blocks, wav_speakers.used());
  } catch (const std::bad_alloc&) {
    report_error(NAME,
                 "a run of %.0f s records %.2f GB, more than this process may allocate: give "
                 "fewer --seconds%s",
                 static_cast<double>(blocks) * BLOCK_LENGTH / SAMPLE_RATE, needed / 1e9,
                 wav_speakers.used() ? ", or no --wav-speakers (most of it)" : "");
    return EXIT_FAILED;
  }
  RunLogs& logs = *made;
  if (!configure_room(o, &logs, blocks)) {
    return EXIT_USAGE;
  }

  std::string why;
  FILE* out = divert_program_output(&log, &why);
  if (out == nullptr) {
    report_error(NAME, "--log '%s': %s", printable_text(o.run.log).c_str(),
                 printable_text(why).c_str());
    return EXIT_FAILED;
  }
  keys_use_script(keys);
  run_program();
  const uint64_t ran = std::min<uint64_t>(room_counters().blocks_written, blocks);
  measure(o, keys, &logs, ran);

  const BlockFigures* figures = logs.figures.data();
  const RunSummary summary = summarize_run(figures, ran);
  if (!o.run.quiet) {
    print_second_table(out, figures, ran, keys);
  }
  print_summary(out, summary, figures, ran);
  warn_clipping(NAME, summary, ran);

  const bool program_written = finish_program_output(&why);
  // The report first: where its reader went away (a pipe into head), nothing
  // more is written, and no file is put in place.
  bool ok = report_written(NAME, out);
  ok = ok && finish_output(NAME, &log, program_written && output_close(&log, &why), why);
  ok = ok && finish_output(NAME, &wav_mic,
                           wav_mic.used() &&
                               write_wav(&wav_mic, 1, logs.mic.data(), ran * BLOCK_LENGTH, &why),
                           why);
  ok = ok && finish_output(NAME, &wav_speakers,
                           wav_speakers.used() &&
                               write_wav(&wav_speakers, 2,
                                         reinterpret_cast<const int16_t*>(logs.speakers.data()),
                                         ran * BLOCK_LENGTH, &why),
                           why);
  ok =
      ok && finish_output(NAME, &csv, csv.used() && write_level_csv(&csv, figures, ran, &why), why);
  ok = ok && finish_output(
                 NAME, &plot,
                 plot.used() && plot_convergence(&plot, figures, ran, keys, summary, &why), why);
  ok = put_outputs_in_place(NAME, {&log, &wav_mic, &wav_speakers, &csv, &plot}, ok);
  return finish_report(NAME, out, ok);
}

} // namespace

extern const Command RUN_COMMAND = {
    NAME,
    "",
    0,
    "a lock-step simulation with a key script, and its measurements",
    "Runs the whole program (rings and main loop) in the virtual room on a lock-step\n"
    "clock: one block is captured for each block the program writes, so simulated\n"
    "time runs as fast as the processor allows. Keys come from a script at simulated\n"
    "times. Prints a table, one row per simulated second, and a summary.\n",
    KEY_SCRIPT_NOTES
    "\n"
    "Figures, each over one second (40 blocks):\n"
    "  tone      the tone's level at the microphone from its path alone, as if there\n"
    "            were no anti-noise\n"
    "  mic       broadband: everything the microphone hears (residual tone, background\n"
    "            noise, anything else)\n"
    "  at tone   narrowband: the microphone at the tone's own frequency (a lock-in\n"
    "            over the second); background noise hardly counts in it\n"
    "  cancel    broadband cancellation: tone over mic, in dB\n"
    "  tone cancel  the tone's own cancellation: tone over at tone, in dB; '+' means at\n"
    "            least this (the rest of the sound hides anything lower)\n"
    "  A second in which the tone is not heard throughout (the silent first second,\n"
    "  while the playback ring primes) has no figure ('-'). A second in which the\n"
    "  microphone clipped has none either: its figures would be invalid, and a\n"
    "  warning says when and for how long it clipped.\n"
    "  A time to 20 or 40 dB is the first in the run; where a frequency key changed\n"
    "  the tone, it names the tone it belongs to and when that tone was heard.\n"
    "\n" OUTPUT_NOTES
    "Exit status: 0 done, 1 an output refused or not written, or the key script's\n"
    "file unreadable, 2 bad command line or script.\n",
    run_command};
