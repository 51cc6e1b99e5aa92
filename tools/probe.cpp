// anc-room probe: the loop measured through the program's main loop and rings,
// here over the virtual room (lock step), with the recommendation from the
// loop's theory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/run_program.h"
#include "platform/keys/key_source.h"
#ifdef ANC_ROOM_SYSTEM_WAVE
#include "sim/probe_lock_step.h"
#else
#include "platform/alsa/wave_alsa.h"
#include "platform/room/room.h"
#include "platform/wave/wave_core.h"
#include "tools/cli/keys.h"
#endif
#include "sim/printable.h"
#include "sim/probe_run.h"
#include "tools/cli/tool.h"
#include "tools/probe_report.h"
#include "tools/report/report.h"

namespace {

constexpr const char* NAME = "probe";

// On real devices the keys are these: none until the schedule has been
// recorded, then Enter; Enter at once when the capture or the playback device
// is not open (it did not open: the probe would record or play nothing), and
// once no block has arrived for 3 s (a capture device that is lost), so that
// the probe ends and says so.
constexpr auto STALLED = std::chrono::seconds(3);

// What the loop found closed, for the report.
bool capture_missing = false;
bool playback_missing = false;

#ifndef ANC_ROOM_SYSTEM_WAVE
// SIGINT, SIGTERM and SIGHUP end the loop as Enter does, so that the devices
// are closed as at any end, and the probe then saves nothing; a second one
// ends the process at once, as by default, should the loop be waiting on a
// device that has stopped.
CaughtSignals interrupted{.second_ends = true};
#endif

bool recorded_key_waiting() {
#ifndef ANC_ROOM_SYSTEM_WAVE
  if (interrupted.count.load() > 0) {
    return true;
  }
#endif
  static uint64_t blocks_seen = ~0ull;
  static std::chrono::steady_clock::time_point since;
  const uint64_t blocks = probe_recording_blocks();
  const auto now = std::chrono::steady_clock::now();
  if (blocks != blocks_seen) {
    blocks_seen = blocks;
    since = now;
  }
#ifndef ANC_ROOM_SYSTEM_WAVE // the system's calls say nothing: a device that did not open stalls
  capture_missing = capture_missing || !wave_capture_open();
  playback_missing = playback_missing || !wave_playback_open();
#endif
  return probe_recording_complete() || capture_missing || playback_missing ||
         now - since >= STALLED;
}

int recorded_read_key() {
  return 13;
}

#ifdef ANC_ROOM_SYSTEM_WAVE
// The room here is the model alone, block by block as the rings hear it.
constexpr const char* IN_THE_ROOM = "in the virtual room, block by block as the program's rings "
                                    "hear it (--capture default for the real devices)";
#else
constexpr const char* IN_THE_ROOM = "through the program's rings in the virtual room (--capture, "
                                    "--playback or --backend for real devices)";
#endif

#ifdef ANC_ROOM_SYSTEM_WAVE
#define PROBE_DEVICES_HELP                                                                         \
  "Without --capture and --playback the loop is the virtual room's, block by block\n"              \
  "as the program's rings hear it (the room options). With either ('default': the\n"               \
  "devices chosen in the system's sound settings, which anc.exe uses) it is the\n"                 \
  "real devices', through the same wave calls, rings and main loop as anc.exe, in\n"               \
  "real time; the room options are refused then.\n"
#define PROBE_SAVE_IR_HELP ""
#else
#define PROBE_SAVE_IR_HELP                                                                         \
  " --save-ir keeps the two responses for\n"                                                       \
  "--left-ir and --right-ir: measure the room once, explore it in the simulator."
#define PROBE_DEVICES_HELP                                                                         \
  "Without --capture and --playback the loop is the virtual room's, on a\n"                        \
  "lock-step clock (the room options). With them (ALSA device names; 'default'\n"                  \
  "for the default) it is the real devices', through the same wave layer, rings\n"                 \
  "and main loop as anc, in real time; the room options are refused then.\n"
#endif

const KeySource AFTER_RECORDING_KEYS = {
    .name = "probe", .key_waiting = recorded_key_waiting, .read_key = recorded_read_key};

int probe_command(const Options& o) {
  const bool devices =
      !o.devices.capture.empty() || !o.devices.playback.empty() || !o.devices.backend.empty();
  if (devices && describe_room(o.room) != describe_room(room_model_defaults())) {
    report_error(NAME, "the room options describe the virtual room; with --capture and "
                       "--playback the loop is the real devices'");
    return EXIT_USAGE;
  }
#ifndef ANC_ROOM_SYSTEM_WAVE
  const WaveBackend* backend = devices ? devices_backend(NAME, o) : nullptr;
  if (devices && backend == nullptr) {
    report_error(NAME, "this build has no backend '%s' for --capture and --playback",
                 o.devices.backend.empty() ? "alsa" : o.devices.backend.c_str());
    return EXIT_USAGE;
  }
#endif
  // --save-ir's folder is made when it is not there (its parent must be): a
  // room is kept in a folder of its own name, and making it is the step
  // every user would take first. One this probe made is removed again
  // (while empty) when nothing is saved in it; one that holds a room already
  // is refused without --force, before anything is played.
  const std::string& save = o.probe.save_ir;
  OutputFolder folder;
#ifndef ANC_ROOM_NO_SNDFILE // the Windows build has no --save-ir
  if (std::string why;
      !save.empty() &&
      !output_folder_make(&folder, save, {"left.wav", "right.wav"}, o.probe.force, &why)) {
    report_error(NAME, "--save-ir: %s", why.c_str());
    return EXIT_FAILED;
  }
#endif
  auto unmake_folder = [&]() { output_folder_unmake(&folder); };
  const std::string in_folder = save.empty() || save.back() == '/' ? save : save + "/";
  const std::string left_file = save.empty() ? "" : in_folder + "left.wav";
  const std::string right_file = save.empty() ? "" : in_folder + "right.wav";
  OutputFile log, wav, left_ir, right_ir;
  if (!check_outputs(NAME,
                     {{&log, "--log", o.probe.log, false},
                      {&wav, "--wav", o.probe.wav, false},
                      {&left_ir, "--save-ir", left_file, false},
                      {&right_ir, "--save-ir", right_file, false}},
                     o.probe.force, nullptr,
                     {{"--left-ir", o.left_ir}, {"--right-ir", o.right_ir}})) {
    unmake_folder();
    return EXIT_FAILED;
  }
#ifdef ANC_ROOM_SYSTEM_WAVE
  if (const char* problem = devices ? nullptr : room_model_check(&o.room)) {
    report_error(NAME, "%s", problem);
    unmake_folder();
    return EXIT_USAGE;
  }
#else
  if (!devices) {
    RoomConfig config = room_defaults();
    config.model = o.room;
    config.clock = ROOM_LOCK_STEP;
    config.advance_on_write = false;
    if (const char* problem = room_configure(&config)) {
      report_error(NAME, "%s", problem);
      unmake_folder();
      return EXIT_USAGE;
    }
  }
#endif
  std::string why;
  FILE* out = divert_program_output(&log, &why);
  if (out == nullptr) {
    report_error(NAME, "--log '%s': %s", printable_text(o.probe.log).c_str(),
                 printable_text(why).c_str());
    unmake_folder();
    return EXIT_FAILED;
  }
  // An interrupted probe keeps nothing: not its log nor its recording (as
  // any command ended by a signal), and not the folder it made.
  auto stopped_by_signal = [&]() {
#ifndef ANC_ROOM_SYSTEM_WAVE
    if (interrupted.count.load() == 0) {
      return false;
    }
    finish_program_output(&why);
    for (OutputFile* file : {&log, &wav, &left_ir, &right_ir}) {
      output_discard(file);
    }
    const bool made = folder.made;
    unmake_folder();
    report_error(
        NAME, "interrupted: nothing was saved%s",
        made
            ? (" (the folder '" + printable_text(save) + "' made for --save-ir is removed)").c_str()
            : "");
    std::fflush(out);
    return true;
#else
    return false;
#endif
  };
  // The program's own loop and rings with the probe in place of the
  // canceller; Enter once the schedule's last block has been written.
  ProbeRecording recording;
  probe_recording_arm(&recording);
#ifndef ANC_ROOM_SYSTEM_WAVE
  outputs_catch_signals(&interrupted);
#endif
  bool loop_padded = false;
  bool pipewire_plugin = false;
  bool nothing_played = false;
#ifdef ANC_ROOM_SYSTEM_WAVE
  if (devices) {
    // The same main loop and rings as anc.exe, over the system's default
    // devices, in real time.
    key_source_use(&AFTER_RECORDING_KEYS);
    run_program_with(probe_process_block);
    key_source_use(nullptr);
    // No layer of ours pads this loop (the caution below is about that
    // layer's measurement); the system's own note follows the report.
    loop_padded = true;
  } else {
    probe_record_lock_step(&o.room, &recording);
  }
#else
  if (devices) {
    // The same main loop and rings as anc, over the chosen backend (ALSA by default), in real time.
    const WaveBackend* before = devices_begin(backend, "anc-room probe", o);
    key_source_use(&AFTER_RECORDING_KEYS);
    key_source_on_poll(wave_print_reports);
    run_program_with(probe_process_block);
    const WaveStats played = wave_last_playback_stats();
    loop_padded = played.loop_measured;
    pipewire_plugin = std::strcmp(played.note, WAVE_ALSA_NOTE_PIPEWIRE_PLUGIN) == 0;
    // Capture alone records silence, which would read as a muted microphone.
    // (A capture device that did not open ends the loop before anything
    // plays: that is said on its own.)
    nothing_played = playback_missing || (played.frames == 0 && !capture_missing);
    key_source_on_poll(nullptr);
    key_source_use(nullptr);
    devices_end(before);
  } else {
    keys_use_script({KeyEvent{PROBE_BLOCKS, 13}});
    run_program_with(probe_process_block);
  }
#endif
  probe_recording_disarm();
  if (stopped_by_signal()) {
    return EXIT_INTERRUPTED;
  }

  const double seconds = o.probe.seconds > 0.0 ? o.probe.seconds : 60.0;
  const int jobs = o.probe.jobs > 0 ? static_cast<int>(o.probe.jobs) : usable_cpus();
  bool ok = true;
  ProbeResult result;
  ProbeAdvice advice;
  const bool analyzed =
      probe_analyze(recording.mic.data(), recording.blocks * BLOCK_LENGTH, &result);
  if (!analyzed || nothing_played || capture_missing) {
    if (capture_missing) {
      report_error(NAME, "nothing was recorded: the capture device did not open (see above)");
    }
    if (nothing_played) {
      report_error(NAME, "nothing was played: the playback device did not open (see above)");
    }
    if (!analyzed && !capture_missing && !nothing_played) {
      report_error(NAME, "the recording ended after %llu of %llu blocks",
                   static_cast<unsigned long long>(recording.blocks),
                   static_cast<unsigned long long>(PROBE_BLOCKS));
    }
    ok = false;
  } else {
    std::fprintf(out, "probe: %llu blocks recorded (%.2f s) %s\n",
                 static_cast<unsigned long long>(recording.blocks),
                 recording.blocks * BLOCK_LENGTH / static_cast<double>(SAMPLE_RATE),
                 devices ? "through the program's rings on the real devices" : IN_THE_ROOM);
    // A probe that heard too little to recommend anything has failed.
    ok = probe_print(out, result, seconds, jobs,
                     !devices      ? ProbeLoop::exact
                     : loop_padded ? ProbeLoop::padded
                                   : ProbeLoop::unpadded,
                     &advice);
    if (devices && !loop_padded && ok) {
      // Without the servers' latencies the layer cannot bring each start's
      // loop to a whole number of 20 ms, which keeps every allowed tone's
      // phase; on PulseAudio a start within a second of another client's end
      // was seen to take a loop a part of a period away from the others.
      std::fprintf(out,
                   "caution: the layer could not measure this loop's latencies (see above), so "
                   "it could not hold the loop to a whole number of 20 ms:\n"
                   "  a new start's loop may differ from this one's by a part of a period, and "
                   "the advice above then fails;\n"
                   "  start a few seconds after the probe, and where the tone has not begun to "
                   "fall by the time above\n"
                   "  (anc-room live shows it), press Enter and start again\n");
    }
#ifdef ANC_ROOM_SYSTEM_WAVE
    if (devices && ok) {
      std::fprintf(out, "note: the system's wave devices pad nothing: a new start's loop may "
                        "differ from this one's by a few\n"
                        "  frames; where the tone has not begun to fall by the time above, "
                        "press Enter and start again\n");
    }
#endif
    if (devices && pipewire_plugin && ok) {
      // Measured: heard less figured, 59.0 frames at 48 kHz (0.05 at 8000 Hz).
      std::fprintf(out,
                   "note: this is PipeWire's ALSA plugin, whose latencies leave out PipeWire's "
                   "resamplers:\n"
                   "  where its graph runs at another rate than 8000 Hz (48000 on a desktop), "
                   "the loop is padded about 59 frames short\n"
                   "  and may differ from start to start; probe, meter and run with --backend "
                   "pipewire instead\n");
    }
  }
  // A probe that failed keeps its log and its recording, which say why; a
  // report or a file that cannot be written keeps neither.
  const bool program_written = finish_program_output(&why);
  bool written = report_written(NAME, out);
  written = written && finish_output(NAME, &log, program_written && output_close(&log, &why), why);
  written = written && finish_output(NAME, &wav,
                                     wav.used() && write_wav(&wav, 1, recording.mic.data(),
                                                             recording.blocks * BLOCK_LENGTH, &why),
                                     why);
  // The responses only from a probe that heard both paths.
  std::vector<OutputFile*> outputs{&log, &wav};
  if (!save.empty() && ok) {
    const int rings = probe_saved_rings_delay(result);
    double dropped = 0.0;
    const std::vector<double> left = probe_saved_response(result.left, rings, &dropped);
    const std::vector<double> right = probe_saved_response(result.right, rings, &dropped);
    written =
        written && finish_output(NAME, &left_ir,
                                 write_wav_float(&left_ir, left.data(), left.size(), &why), why);
    written =
        written && finish_output(NAME, &right_ir,
                                 write_wav_float(&right_ir, right.data(), right.size(), &why), why);
    outputs.push_back(&left_ir);
    outputs.push_back(&right_ir);
  }
  if (stopped_by_signal()) {
    return EXIT_INTERRUPTED;
  }
#ifndef ANC_ROOM_SYSTEM_WAVE
  // From here on a signal ends the process as by default: the files are put
  // in place whole or not at all.
  outputs_catch_signals(nullptr);
#endif
  written = put_outputs_in_place(NAME, outputs, written);
  if (!save.empty() && ok && written) {
    probe_print_saved(out, o.program, save, result, advice);
  } else {
    unmake_folder();
  }
  return finish_report(NAME, out, ok && written);
}

} // namespace

extern const Command PROBE_COMMAND = {
    NAME,
    "",
    0,
    "the loop measured through the program's rings, and what to press",
    "Measures the loop as the program runs it: through the program's own main loop\n"
    "and rings, a maximum-length sequence is played on the left channel alone and\n"
    "then on the right alone (8.2 s), and the microphone is recorded and analysed.\n"
    "Prints each path's delay (frames from being written to being heard), gain and\n"
    "polarity, the noise floor, the room options that reproduce the loop in run,\n"
    "sweep and predict, a row for every allowed tone (each path's gain and phase,\n"
    "the loop's phase and the verdict: the direction, or why none cancels), and the\n"
    "recommendation from the loop's theory over the measured responses: at the\n"
    "start frequency and at the best tones near it, the direction, the key presses\n"
    "and the predicted time to 40 dB." PROBE_SAVE_IR_HELP "\n"
    "\n" PROBE_DEVICES_HELP,
    "A sequence rather than tones or a sweep: one 8.2 s recording gives the whole\n"
    "impulse response of each path (its delay to a fraction of a frame, its gain and\n"
    "polarity, and so every tone's phase), and what is left over is the noise floor.\n"
    "\n" OUTPUT_NOTES
    "Exit status: 0 done, 1 the recording or a file failed, 2 bad command line.\n",
    probe_command};
