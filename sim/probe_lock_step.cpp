#include "sim/probe_lock_step.h"

#include <cstring>
#include <memory>

void probe_record_lock_step(const RoomModelConfig* room, ProbeRecording* recording) {
  // The model keeps its convolvers' history: too big for the stack.
  auto model = std::make_unique<RoomModel>();
  auto queue = std::make_unique<PlaybackBlock[]>(SLOT_COUNT);
  std::memset(queue.get(), 0, sizeof(PlaybackBlock) * SLOT_COUNT);
  room_model_init(model.get(), room);
  CancellerState unused;
  canceller_init(&unused);
  probe_recording_arm(recording);
  for (uint64_t b = 0; b < PROBE_BLOCKS; ++b) {
    // The slot heard now holds the block written SLOT_COUNT blocks ago; the
    // block processed now takes its place.
    PlaybackBlock* slot = &queue[b % SLOT_COUNT];
    CaptureBlock mic;
    RoomBlockLevels levels;
    room_model_hear(model.get(), slot, &mic, &levels);
    probe_process_block(&unused, &mic, slot);
  }
  probe_recording_disarm();
}
