// anc-room run: run_program over the lock-step room, keys from a script.
#include <getopt.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/run_program.h"
#include "platform/room/room.h"
#include "tools/room/keys.h"
#include "tools/room/report.h"
#include "tools/room/sim.h"
#include "tools/room/tool.h"

namespace {

const char* const HELP =
    "Usage: anc-room run [--seconds N] [--keys SCRIPT] [ROOM OPTIONS] [OUTPUTS]\n"
    "Runs the whole program (rings and main loop) in the virtual room on a lock-step\n"
    "clock: one block is captured for each block the program writes, so simulated\n"
    "time runs as fast as the processor allows. Keys come from a script at simulated\n"
    "times. Prints a table, one row per simulated second, and a summary.\n"
    "\n"
    "  -s, --seconds N        simulated seconds to run (default 30); Enter is pressed\n"
    "                         at N seconds unless the script presses it earlier\n"
    "  -k, --keys SCRIPT      keys at simulated times (see below)\n"
    "      --log FILE         where the program's menus and status lines go\n"
    "                         (default: thrown away, so that they do not drown the table)\n"
    "  -q, --quiet            no per-second table, only the summary\n"
    "\n"
    "Outputs:\n"
    "      --wav-mic FILE     the microphone, mono 16-bit 8000 Hz WAV\n"
    "      --wav-speakers FILE  what the speakers played, stereo WAV (left the noise,\n"
    "                         right the anti-noise)\n"
    "      --csv FILE         levels per block (25 ms)\n"
    "      --plot FILE.png    convergence plot (gnuplot)\n"
    "\n"
    "%s"
    "\n"
    "Key script: events separated by blanks or commas, each TIME:KEY[*COUNT].\n"
    "  TIME is in seconds from the start (0, 2.5, 10); times never go back. KEY is one\n"
    "  character (z x n m j r ...), 'space', 'enter' or '#CODE' (a decimal key code).\n"
    "  *COUNT repeats the key. A key at time T is served before the block that starts\n"
    "  at T is captured, all keys of one time together, in order.\n"
    "  Example: --keys '0:n*29 5:r 10:space 12:enter'\n"
    "\n"
    "Cancellation is the tone's level at the microphone (its path alone, as if there\n"
    "were no anti-noise) over the microphone's level, in dB, over one second.\n";

enum { OPT_LOG = OPT_FIRST_FREE, OPT_WAV_MIC, OPT_WAV_SPEAKERS, OPT_CSV, OPT_PLOT, OPT_HELP };

} // namespace

int cmd_run(int argc, char** argv) {
  static const option options[] = {
      {"seconds", required_argument, nullptr, 's'},
      {"keys", required_argument, nullptr, 'k'},
      {"quiet", no_argument, nullptr, 'q'},
      {"log", required_argument, nullptr, OPT_LOG},
      {"wav-mic", required_argument, nullptr, OPT_WAV_MIC},
      {"wav-speakers", required_argument, nullptr, OPT_WAV_SPEAKERS},
      {"csv", required_argument, nullptr, OPT_CSV},
      {"plot", required_argument, nullptr, OPT_PLOT},
      {"help", no_argument, nullptr, OPT_HELP},
      ROOM_LONG_OPTIONS,
      {nullptr, 0, nullptr, 0},
  };
  double seconds = 30.0;
  std::string script;
  std::string log_path;
  std::string wav_mic;
  std::string wav_speakers;
  std::string csv_path;
  std::string plot_path;
  bool quiet = false;
  RoomModelConfig room = room_model_defaults();

  optind = 1;
  opterr = 1;
  for (int code; (code = getopt_long(argc, argv, "s:k:q", options, nullptr)) != -1;) {
    switch (code) {
    case 's':
      if (!parse_double(optarg, &seconds) || seconds <= 0.0 || seconds > 36000.0) {
        report_error("run", "--seconds takes a number of seconds from 0 to 36000, not '%s'",
                     optarg);
        return EXIT_USAGE;
      }
      break;
    case 'k':
      script = optarg;
      break;
    case 'q':
      quiet = true;
      break;
    case OPT_LOG:
      log_path = optarg;
      break;
    case OPT_WAV_MIC:
      wav_mic = optarg;
      break;
    case OPT_WAV_SPEAKERS:
      wav_speakers = optarg;
      break;
    case OPT_CSV:
      csv_path = optarg;
      break;
    case OPT_PLOT:
      plot_path = optarg;
      break;
    case OPT_HELP:
      std::printf(HELP, ROOM_OPTIONS_HELP);
      return 0;
    case '?':
      std::fprintf(stderr, "Try 'anc-room run --help'.\n");
      return EXIT_USAGE;
    default:
      if (!apply_room_option("run", code, optarg, &room)) {
        return EXIT_USAGE;
      }
    }
  }
  if (optind < argc) {
    report_error("run", "unexpected argument '%s'", argv[optind]);
    return EXIT_USAGE;
  }
  std::vector<KeyEvent> keys;
  KeyScriptError script_error;
  if (!parse_key_script(script, &keys, &script_error)) {
    report_error("run", "key script: at character %zu: %s", script_error.position,
                 script_error.message.c_str());
    return EXIT_USAGE;
  }

  // Enter at the end of the run; keys scripted after it never come.
  const uint64_t blocks = block_at_seconds(seconds);
  size_t dropped = 0;
  while (!keys.empty() && keys.back().block > blocks) {
    keys.pop_back();
    ++dropped;
  }
  if (dropped > 0) {
    std::fprintf(stderr, "anc-room run: warning: %zu key(s) scripted after %.3f s ignored\n",
                 dropped, seconds);
  }
  keys.push_back(KeyEvent{blocks, 13});

  // Everything is allocated here, before the run.
  std::vector<RoomBlockLevels> levels(blocks);
  std::vector<int16_t> mic(wav_mic.empty() ? 0 : blocks * BLOCK_LENGTH);
  std::vector<PlaybackFrame> speakers(wav_speakers.empty() ? 0 : blocks * BLOCK_LENGTH);
  RoomConfig config = room_defaults();
  config.model = room;
  config.clock = ROOM_LOCK_STEP;
  config.advance_on_write = false;
  config.level_log = levels.data();
  config.mic_log = mic.empty() ? nullptr : mic.data();
  config.speaker_log = speakers.empty() ? nullptr : speakers.data();
  config.log_blocks = blocks;
  if (const char* problem = room_configure(&config)) {
    report_error("run", "%s", problem);
    return EXIT_USAGE;
  }

  FILE* out = divert_program_output(log_path);
  if (out == nullptr) {
    report_error("run", "cannot write the program's output to '%s'",
                 log_path.empty() ? "/dev/null" : log_path.c_str());
    return EXIT_FAILED;
  }
  keys_use_script(keys);
  run_program();
  const RoomCounters counters = room_counters();
  const uint64_t ran = std::min<uint64_t>(counters.blocks_written, blocks);

  if (!quiet) {
    print_second_table(out, levels.data(), ran, keys);
  }
  const RunSummary summary = summarize_run(levels.data(), ran);
  print_summary(out, summary, ran);
  std::fflush(out);

  int status = 0;
  std::string error;
  if (!wav_mic.empty() && !write_wav(wav_mic, 1, mic.data(), ran * BLOCK_LENGTH, &error)) {
    report_error("run", "%s: %s", wav_mic.c_str(), error.c_str());
    status = EXIT_FAILED;
  }
  if (!wav_speakers.empty() &&
      !write_wav(wav_speakers, 2, reinterpret_cast<const int16_t*>(speakers.data()),
                 ran * BLOCK_LENGTH, &error)) {
    report_error("run", "%s: %s", wav_speakers.c_str(), error.c_str());
    status = EXIT_FAILED;
  }
  if (!csv_path.empty() && !write_level_csv(csv_path, levels.data(), ran, &error)) {
    report_error("run", "%s: %s", csv_path.c_str(), error.c_str());
    status = EXIT_FAILED;
  }
  if (!plot_path.empty() &&
      !plot_convergence(plot_path, levels.data(), ran, keys, summary, &error)) {
    report_error("run", "%s: %s", plot_path.c_str(), error.c_str());
    status = EXIT_FAILED;
  }
  std::fclose(out);
  return status;
}
