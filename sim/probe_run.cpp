#include "sim/probe_run.h"

#include <cstring>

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

uint64_t probe_recording_blocks() {
  return armed != nullptr ? armed->blocks : 0;
}

void probe_process_block(CancellerState*, const CaptureBlock* in, PlaybackBlock* out) {
  if (armed == nullptr) {
    std::memset(out, 0, sizeof(*out));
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
