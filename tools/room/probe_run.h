// The probe through the program's own main loop and rings: while a recording
// is armed, run_program's block processing plays the probe's schedule and keeps
// what the microphone captured, block by block, instead of cancelling. The
// executables that use it wrap canceller_process_block at link time (ld
// --wrap); unarmed, the wrapper is the canceller itself. Whatever device the
// rings run on (the room, ALSA) is chosen by the caller.
#pragma once

#include <cstdint>
#include <vector>

#include "common/anc.h"
#include "tools/room/probe_signal.h"

// Blocks the schedule spans.
constexpr uint64_t PROBE_BLOCKS = (PROBE_SAMPLES + BLOCK_LENGTH - 1) / BLOCK_LENGTH;

struct ProbeRecording {
  std::vector<int16_t> mic; // PROBE_BLOCKS * BLOCK_LENGTH samples, from the first capture block
  uint64_t blocks;          // blocks recorded so far
};

// Arms the wrapper: from now on each block processed is one of the schedule.
// The recording's memory is allocated here, before the loop runs.
void probe_recording_arm(ProbeRecording* recording);
void probe_recording_disarm();
// True once every block of the schedule has been recorded (safe to poll from
// the main loop's thread).
bool probe_recording_complete();
