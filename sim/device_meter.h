// The meter on real devices. There the only things known are what the
// microphone hears and what was played, so the meter's figures come from the
// captured blocks, measured in the program's loop around the canceller's own
// block processing (device_meter_process_block for run_program_with). The
// processor allocates, locks and prints nothing; the main thread (or any other)
// takes a reading.
//
// The figures:
// - the noise floor: what the microphone hears before the tone first reaches it
//   (the primed silence is still playing), never taken below the 16-bit
//   quantisation floor. A short burst before the tone (what an earlier run left
//   in the capture's first block, a click, a word) does not raise it: it is the
//   mean of the blocks up to twice the median block's level;
// - the tone's onset: the first of a run of blocks 10 dB above the floor whose
//   whole blocks hold a tone at one of the first frequencies played (most of
//   their power in its bin) for METER_HOLD_BLOCKS, so that a burst shorter than
//   that, or one of other sounds, is not taken for the tone's arrival;
// - the tone as heard before any anti-noise arrived: from the first whole block
//   after the tone's onset, for up to one second, and never past the point where
//   the first audible anti-noise (1% of the tone's amplitude) played from the
//   onset on can reach the microphone, the same loop delay after it was played as
//   the tone's onset was after the tone's start (anti-noise played before the
//   onset answered a burst, not the tone, and stays at that level until the tone
//   arrives). With ANC off and the anti-noise silent for that long,
//   the microphone hears the tone alone again, and the tone is measured anew (so a
//   new frequency can be measured by pressing space twice);
// - the microphone now: its last half second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "canceller/canceller.h"
#include "common/anc.h"

// Blocks in the "now" window (0.5 s) and the longest tone window (1 s).
constexpr int METER_NOW_BLOCKS = SAMPLE_RATE / BLOCK_LENGTH / 2;
constexpr int METER_TONE_BLOCKS = SAMPLE_RATE / BLOCK_LENGTH;
// Blocks the floor is measured over at least before an onset may count.
constexpr int METER_FLOOR_BLOCKS = 4;
// The whole blocks after an onset that must hold the tone (100 ms: a whole
// number of periods of every tone the canceller plays, a multiple of 50 Hz).
constexpr int METER_HOLD_BLOCKS = 4;
// The floor's blocks kept: the last 4 s of them.
constexpr int METER_FLOOR_HISTORY = 4 * SAMPLE_RATE / BLOCK_LENGTH;
// No onset this long after the start: the tone is not above the noise floor.
constexpr int METER_ONSET_TIMEOUT_BLOCKS = 4 * SAMPLE_RATE / BLOCK_LENGTH;

struct MeterReading {
  uint64_t blocks;    // processed so far
  bool tone_heard;    // the tone's onset was found
  bool tone_measured; // the tone's window is complete
  bool tone_lost;     // no onset within METER_ONSET_TIMEOUT_BLOCKS
  bool tone_clipped;  // a microphone sample at full scale in the tone's window
  double tone_freq;   // the frequency the tone was measured at
  double floor_rms;   // full scale (1.0 = 32768)
  double tone_rms;    // full scale, as heard before any anti-noise
  double mic_rms;     // full scale, the last METER_NOW_BLOCKS
  uint64_t mic_clips; // samples at full scale in the last METER_NOW_BLOCKS
  double loop_frames; // the tone's onset after its start, to a block
  // The canceller's settings after the last block.
  double noise_freq;
  double step_size;
  bool anc_on;
  bool adapting;
  uint64_t guard_events;
};

// Before run_program_with(device_meter_process_block): forgets everything.
void device_meter_reset();
// The block processor: canceller_process_block, and the measurements.
void device_meter_process_block(CancellerState* state, const CaptureBlock* in, PlaybackBlock* out);
// A reading, from any thread. Fields are each consistent; together they may be
// a block apart.
MeterReading device_meter_read();

// A meter line of `count` fields joined by " | ", the most important first:
// cut to `width`, it loses whole fields from its end, and the first field
// stays (itself cut to `width` where it alone is wider).
std::string meter_join(const char* const* fields, int count, size_t width);

// What the meter's reader knows besides the reading: the devices it runs on,
// as their layer reported them, and how long no block has come.
struct MeterDevices {
  bool capture_lost;    // the capture device failed for good
  bool playback_lost;   // the playback device failed for good
  double quiet_seconds; // since the reading's block count last moved
};

// Blocks that have not come for this long make the meter's figures old: the
// line says so instead of them.
constexpr double METER_QUIET_SECONDS = 1.0;

// When the reading's block count last moved, for quiet_seconds: the reader's
// own (one thread), zero to start.
struct MeterWatch {
  bool started;
  uint64_t blocks;
  double moved_at; // seconds, on the reader's clock
};
// The seconds since the block count last moved, at `now` (the first call
// starts the clock).
double meter_watch_quiet(MeterWatch* watch, uint64_t blocks, double now);

// The meter's line, cut to `width` by whole fields from the end (the
// cancellation stays). Where a figure cannot be trusted it says why instead: a
// lost device, or no block for METER_QUIET_SECONDS, shows no figure at all.
std::string device_meter_line(const MeterReading& reading, const MeterDevices& devices,
                              size_t width);
// The same with both devices running and blocks arriving.
std::string device_meter_line(const MeterReading& reading, size_t width);
