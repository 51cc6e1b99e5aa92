// The probe's schedule through a room model alone, without the main loop and
// the wave calls: block b of the microphone hears the block processed from
// capture block b - SLOT_COUNT (silence before that), exactly as the rings
// primed with SLOT_COUNT silent blocks hear it on the room backend in lock
// step. The Windows build records the virtual room's loop this way, since its
// wave calls are the system's own and the room is no device of theirs.
#pragma once

#include "sim/probe_run.h"
#include "sim/room_model.h"

// Records the whole schedule (PROBE_BLOCKS blocks) into `recording` through a
// room of configuration `room` (one that room_model_check accepts).
void probe_record_lock_step(const RoomModelConfig* room, ProbeRecording* recording);
