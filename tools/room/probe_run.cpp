#include "tools/room/probe_run.h"

#include <cstring>

#include "canceller/canceller.h"

// The linker sends run_program's call to canceller_process_block here (by its
// mangled name) and the original to __real_.
#define WRAPPED_PROCESS_BLOCK                                                                      \
  __wrap__Z23canceller_process_blockP14CancellerStatePK12CaptureBlockP13PlaybackBlock
#define REAL_PROCESS_BLOCK                                                                         \
  __real__Z23canceller_process_blockP14CancellerStatePK12CaptureBlockP13PlaybackBlock
extern "C" void WRAPPED_PROCESS_BLOCK(CancellerState* state, const CaptureBlock* in,
                                      PlaybackBlock* out);
extern "C" void REAL_PROCESS_BLOCK(CancellerState* state, const CaptureBlock* in,
                                   PlaybackBlock* out);

namespace {

ProbeRecording* armed = nullptr;

} // namespace

void probe_recording_arm(ProbeRecording* recording) {
  recording->mic.assign(PROBE_BLOCKS * BLOCK_LENGTH, 0);
  recording->blocks = 0;
  armed = recording;
}

void probe_recording_disarm() {
  armed = nullptr;
}

bool probe_recording_complete() {
  return armed != nullptr && armed->blocks >= PROBE_BLOCKS;
}

void WRAPPED_PROCESS_BLOCK(CancellerState* state, const CaptureBlock* in, PlaybackBlock* out) {
  if (armed == nullptr) {
    REAL_PROCESS_BLOCK(state, in, out);
    return;
  }
  const uint64_t block = armed->blocks;
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const ProbeFrame frame = probe_frame(static_cast<int64_t>(block * BLOCK_LENGTH + k));
    out->frames[k].left = frame.left;
    out->frames[k].right = frame.right;
  }
  if (block < PROBE_BLOCKS) {
    std::memcpy(&armed->mic[block * BLOCK_LENGTH], in->samples, sizeof(in->samples));
    armed->blocks = block + 1;
  }
}
