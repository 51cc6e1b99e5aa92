// anc-probe-alsa: the probe on the real devices, through the program's own
// main loop and rings over the ALSA layer (ALSA's default capture and playback
// devices; with PulseAudio or PipeWire, the sound server's defaults). The
// device part is only this: the analysis and the report are probe's.
//
// The program's keys come from here: none until the schedule has been
// recorded, then Enter.
#include <getopt.h>

#include <cstdio>
#include <string>
#include <thread>

#include "app/run_program.h"
#include "console/keyboard.h"
#include "tools/room/output.h"
#include "tools/room/probe_report.h"
#include "tools/room/probe_run.h"
#include "tools/room/report.h"
#include "tools/room/tool.h"

// Reading the key does not use it up: once the schedule is recorded this stays true, so each later
// poll finds Enter waiting again.
bool console_key_waiting() {
  return probe_recording_complete();
}

int console_read_key() {
  return 13;
}

namespace {

const char* const HELP =
    "Usage: anc-probe-alsa [--wav FILE] [--log FILE] [--seconds N] [--jobs J]\n"
    "Measures the loop of ALSA's default devices as the program runs it (8.2 s of\n"
    "a maximum-length sequence, left alone then right alone) and prints what\n"
    "'anc-room probe' prints for the virtual room: each path's delay, gain and\n"
    "polarity, the noise floor, the equivalent room options and the recommendation.\n"
    "\n"
    "      --wav FILE     the recording, mono 16-bit 8000 Hz WAV\n"
    "      --log FILE     where the program's menus go (default: thrown away)\n"
    "  -s, --seconds N    horizon of the recommendation's 40 dB (default 60)\n"
    "  -j, --jobs J       tones worked out in parallel (default: every core)\n";

// Options without a short letter are numbered from 1000, above any character code, so they cannot
// collide with the 's' and 'j' that getopt_long returns for the other two.
enum { OPT_WAV = 1000, OPT_LOG, OPT_HELP };

} // namespace

int main(int argc, char** argv) {
  // The long forms of seconds and jobs return the same letters as -s and -j, so both spellings
  // reach one case below; the row of zeros ends the table.
  static const option options[] = {
      {"wav", required_argument, nullptr, OPT_WAV}, {"log", required_argument, nullptr, OPT_LOG},
      {"seconds", required_argument, nullptr, 's'}, {"jobs", required_argument, nullptr, 'j'},
      {"help", no_argument, nullptr, OPT_HELP},     {nullptr, 0, nullptr, 0},
  };
  std::string wav_path;
  std::string log_path;
  double seconds = 60.0;
  long jobs = static_cast<long>(std::thread::hardware_concurrency());
  for (int code; (code = getopt_long(argc, argv, "s:j:", options, nullptr)) != -1;) {
    switch (code) {
    case OPT_WAV:
      wav_path = optarg;
      break;
    case OPT_LOG:
      log_path = optarg;
      break;
    case 's':
      // The range is open at the bottom and closed at the top: 0 is refused, 3600 is accepted.
      if (!parse_double(optarg, &seconds) || seconds <= 0.0 || seconds > 3600.0) {
        std::fprintf(stderr, "anc-probe-alsa: --seconds takes 0 to 3600, not '%s'\n", optarg);
        return EXIT_USAGE;
      }
      break;
    case 'j':
      if (!parse_long(optarg, &jobs) || jobs < 1 || jobs > 1024) {
        std::fprintf(stderr, "anc-probe-alsa: --jobs takes 1 to 1024, not '%s'\n", optarg);
        return EXIT_USAGE;
      }
      break;
    case OPT_HELP:
      std::fputs(HELP, stdout);
      return 0;
    // An unknown option or a missing argument arrives here as '?', after getopt_long has printed
    // its own message, so only the hint is added.
    default:
      std::fprintf(stderr, "Try 'anc-probe-alsa --help'.\n");
      return EXIT_USAGE;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "anc-probe-alsa: unexpected argument '%s'\n", argv[optind]);
    return EXIT_USAGE;
  }
  OutputFile log, wav;
  std::string why;
  // The paths are checked before any sound is played, so a bad one costs no 8.2 s recording. The
  // first check to fail ends the chain.
  if (!output_check(&log, "--log", log_path, false, false, &why) ||
      !output_check(&wav, "--wav", wav_path, false, false, &why) ||
      !outputs_distinct({&log, &wav}, nullptr, &why)) {
    std::fprintf(stderr, "anc-probe-alsa: %s\n", why.c_str());
    return EXIT_FAILED;
  }
  // This has to come before the main loop runs: from here the program's menus go to the log, and
  // the report is printed through the returned stream.
  FILE* out = divert_program_output(&log, &why);
  if (out == nullptr) {
    std::fprintf(stderr, "anc-probe-alsa: --log: %s\n", why.c_str());
    return EXIT_FAILED;
  }
  ProbeRecording recording;
  // probe_process_block is passed without the recording, so arming is what connects the two; it
  // must precede the run.
  probe_recording_arm(&recording);
  run_program_with(probe_process_block);
  probe_recording_disarm();

  int status = 0;
  ProbeResult result;
  if (!probe_analyze(recording.mic.data(), recording.blocks * BLOCK_LENGTH, &result)) {
    std::fprintf(stderr, "anc-probe-alsa: the recording ended after %llu of %llu blocks\n",
                 static_cast<unsigned long long>(recording.blocks),
                 static_cast<unsigned long long>(PROBE_BLOCKS));
    // A short recording sets the status instead of returning, so the log is still finished and the
    // blocks that did arrive are still written to the WAV.
    status = EXIT_FAILED;
  } else {
    // The cast keeps the fraction of a second: 65600 frames at 8000 Hz print as 8.20, where
    // whole-number division would give 8.
    std::fprintf(out,
                 "probe: %llu blocks recorded (%.2f s) through the program's rings on ALSA's "
                 "default devices\n",
                 static_cast<unsigned long long>(recording.blocks),
                 recording.blocks * BLOCK_LENGTH / static_cast<double>(SAMPLE_RATE));
    probe_print(out, result, seconds, static_cast<int>(jobs));
  }
  // The log is committed only after the program's diverted output has been finished successfully.
  if (!finish_program_output(&why) || !output_commit(&log, &why)) {
    std::fprintf(stderr, "anc-probe-alsa: --log: %s\n", why.c_str());
    status = EXIT_FAILED;
  }
  if (wav.used() &&
      !write_wav(&wav, 1, recording.mic.data(), recording.blocks * BLOCK_LENGTH, &why)) {
    std::fprintf(stderr, "anc-probe-alsa: --wav: %s\n", why.c_str());
    status = EXIT_FAILED;
  }
  // Buffered report text may reach standard output only at this close, so a full disk or a broken
  // pipe can first show here.
  if (std::fclose(out) != 0) {
    std::fprintf(stderr, "anc-probe-alsa: cannot write standard output\n");
    status = EXIT_FAILED;
  }
  return status;
}
