// anc-room probe: the loop measured through the program's main loop and rings,
// here over the virtual room (lock step), with the recommendation from the
// loop's theory.
#include <getopt.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/run_program.h"
#include "platform/room/room.h"
#include "tools/room/keys.h"
#include "tools/room/probe.h"
#include "tools/room/probe_report.h"
#include "tools/room/probe_run.h"
#include "tools/room/tool.h"

namespace {

const char* const HELP =
    "Usage: anc-room probe [ROOM OPTIONS] [--wav FILE] [--log FILE] [--seconds N]\n"
    "Measures the loop as the program runs it: through the program's own main loop\n"
    "and rings, a maximum-length sequence is played on the left channel alone and\n"
    "then on the right alone (8.2 s), and the microphone is recorded and analysed.\n"
    "Prints each path's delay (frames from being written to being heard), gain and\n"
    "polarity, the noise floor, the room options that reproduce the loop in run,\n"
    "sweep and predict, and the recommendation from the loop's theory: at the start\n"
    "frequency and at the best tones near it, the direction, the key presses and the\n"
    "predicted time to 40 dB.\n"
    "\n"
    "Here the loop is the virtual room's, on a lock-step clock (the ROOM OPTIONS).\n"
    "\n"
    "      --wav FILE         the recording, mono 16-bit 8000 Hz WAV\n"
    "      --log FILE         where the program's menus go (default: thrown away)\n"
    "  -s, --seconds N        horizon of the recommendation's 40 dB (default 60)\n"
    "  -j, --jobs J           tones worked out in parallel (default: every core)\n"
    "      --capture DEV, --playback DEV  real devices (not in this build: the\n"
    "                         room only)\n"
    "\n"
    "%s";

enum { OPT_WAV = OPT_FIRST_FREE, OPT_LOG, OPT_CAPTURE, OPT_PLAYBACK, OPT_HELP };

} // namespace

int cmd_probe(int argc, char** argv) {
  static const option options[] = {
      {"wav", required_argument, nullptr, OPT_WAV},
      {"log", required_argument, nullptr, OPT_LOG},
      {"seconds", required_argument, nullptr, 's'},
      {"jobs", required_argument, nullptr, 'j'},
      {"capture", required_argument, nullptr, OPT_CAPTURE},
      {"playback", required_argument, nullptr, OPT_PLAYBACK},
      {"help", no_argument, nullptr, OPT_HELP},
      ROOM_LONG_OPTIONS,
      {nullptr, 0, nullptr, 0},
  };
  RoomModelConfig model = room_model_defaults();
  std::string wav_path;
  std::string log_path;
  double seconds = 60.0;
  long jobs = static_cast<long>(std::thread::hardware_concurrency());

  optind = 1;
  opterr = 1;
  for (int code; (code = getopt_long(argc, argv, "s:j:", options, nullptr)) != -1;) {
    switch (code) {
    case OPT_WAV:
      wav_path = optarg;
      break;
    case OPT_LOG:
      log_path = optarg;
      break;
    case 's':
      if (!parse_double(optarg, &seconds) || seconds <= 0.0 || seconds > 3600.0) {
        report_error("probe", "--seconds takes a number of seconds from 0 to 3600, not '%s'",
                     optarg);
        return EXIT_USAGE;
      }
      break;
    case 'j':
      if (!parse_long(optarg, &jobs) || jobs < 1 || jobs > 1024) {
        report_error("probe", "--jobs takes a whole number from 1 to 1024, not '%s'", optarg);
        return EXIT_USAGE;
      }
      break;
    case OPT_CAPTURE:
    case OPT_PLAYBACK:
      report_error("probe", "real devices are not available in this build; it probes the room");
      return EXIT_USAGE;
    case OPT_HELP:
      std::printf(HELP, ROOM_OPTIONS_HELP);
      return 0;
    case '?':
      std::fprintf(stderr, "Try 'anc-room probe --help'.\n");
      return EXIT_USAGE;
    default:
      if (!apply_room_option("probe", code, optarg, &model)) {
        return EXIT_USAGE;
      }
    }
  }
  if (optind < argc) {
    report_error("probe", "unexpected argument '%s'", argv[optind]);
    return EXIT_USAGE;
  }

  RoomConfig config = room_defaults();
  config.model = model;
  config.clock = ROOM_LOCK_STEP;
  config.advance_on_write = false;
  if (const char* problem = room_configure(&config)) {
    report_error("probe", "%s", problem);
    return EXIT_USAGE;
  }
  FILE* out = divert_program_output(log_path);
  if (out == nullptr) {
    report_error("probe", "cannot write the program's output to '%s'",
                 log_path.empty() ? "/dev/null" : log_path.c_str());
    return EXIT_FAILED;
  }
  // Enter once the schedule's last block has been written.
  ProbeRecording recording;
  probe_recording_arm(&recording);
  keys_use_script({KeyEvent{PROBE_BLOCKS, 13}});
  run_program();
  probe_recording_disarm();

  int status = 0;
  ProbeResult result;
  if (!probe_analyze(recording.mic.data(), recording.blocks * BLOCK_LENGTH, &result)) {
    report_error("probe", "the recording ended after %llu of %llu blocks",
                 static_cast<unsigned long long>(recording.blocks),
                 static_cast<unsigned long long>(PROBE_BLOCKS));
    status = EXIT_FAILED;
  } else {
    std::fprintf(out, "probe: %llu blocks recorded (%.2f s) through the program's rings\n",
                 static_cast<unsigned long long>(recording.blocks),
                 recording.blocks * BLOCK_LENGTH / static_cast<double>(SAMPLE_RATE));
    probe_print(out, result, seconds, static_cast<int>(jobs));
  }
  std::string error;
  if (!wav_path.empty() &&
      !write_wav(wav_path, 1, recording.mic.data(), recording.blocks * BLOCK_LENGTH, &error)) {
    report_error("probe", "%s: %s", wav_path.c_str(), error.c_str());
    status = EXIT_FAILED;
  }
  std::fclose(out);
  return status;
}
