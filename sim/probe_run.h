// The probe through the program's own main loop and rings: run_program_with
// (probe_process_block) plays the probe's schedule and keeps what the
// microphone captured, block by block, instead of cancelling. Whatever device
// the rings run on (the room, ALSA) is chosen by the caller.
#pragma once

#include <cstdint>
#include <vector>

#include "canceller/canceller.h"
#include "common/anc.h"
#include "sim/probe_signal.h"

// Blocks the schedule spans.
constexpr uint64_t PROBE_BLOCKS = (PROBE_SAMPLES + BLOCK_LENGTH - 1) / BLOCK_LENGTH;

struct ProbeRecording {
  std::vector<int16_t> mic; // PROBE_BLOCKS * BLOCK_LENGTH samples, from the first capture block
  uint64_t blocks;          // blocks recorded so far
};

// Arms the recording: from now on each block probe_process_block processes is
// one of the schedule. The recording's memory is allocated here, before the
// loop runs.
void probe_recording_arm(ProbeRecording* recording);
void probe_recording_disarm();
// True once every block of the schedule has been recorded (safe to poll from
// the main loop's thread).
bool probe_recording_complete();
// The blocks recorded so far (0 while none is armed), from the same thread.
uint64_t probe_recording_blocks();

// The block processor for run_program_with: the schedule's next block on both
// channels, the captured block kept. With no recording armed it plays silence.
// The canceller's state is left alone.
void probe_process_block(CancellerState* state, const CaptureBlock* in, PlaybackBlock* out);
