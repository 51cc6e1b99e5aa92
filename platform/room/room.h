// The virtual room, a backend of the wave-device core (WAVE_BACKEND_ROOM,
// "room"; platform/wave/wave_core.h): the program's capture and playback rings
// run on it unchanged, with the core's header rules and queues.
//
// The played stereo frames reach the microphone through the room model
// (sim/room_model.h). The device keeps the order the rings rely on: playback is
// heard in the order written, capture buffers are filled in the order added.
// Each tick of the room's clock hears the oldest block not yet heard and fills
// the oldest capture buffer with what the microphone heard meanwhile. Playback
// is primed with 40 silent blocks before capture starts, so the block processed
// from capture block b is heard in capture block b + 40.
//
// Two clocks:
// - ROOM_REAL_TIME: a device thread ticks every 25 ms from waveInStart until
//   waveInStop. A tick with no playback queued hears silence (an underrun); a
//   tick with no capture buffer queued drops the block (an overrun).
// - ROOM_LOCK_STEP: no thread. The room owes one tick for waveInStart and one
//   for every block written after it. With `advance_on_write` the tick runs at
//   once, inside that call, in the calling thread. Without it, the room only
//   counts what it owes and room_advance() runs one tick: a scripted keyboard
//   calls it when no key is due, so that every key due at a simulated time is
//   served before the block of that time is captured.
//
// The room keeps its own clock (a backend-driven one): each tick asks the core
// for the oldest playback block and hands it the microphone's block.
//
// Simulated time is counted in blocks: block b spans b * 25 ms to (b + 1) * 25 ms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/anc.h"
#include "platform/wave/wave_core.h"
#include "sim/room_model.h"

extern const WaveBackend WAVE_BACKEND_ROOM;

enum RoomClock { ROOM_REAL_TIME, ROOM_LOCK_STEP };

struct RoomConfig {
  RoomModelConfig model;
  RoomClock clock;
  bool advance_on_write; // lock step only: tick inside waveInStart / waveOutWrite
  // Optional logs, allocated by the caller, filled for the first `log_blocks`
  // blocks: per capture block its levels (with the guard events of the block
  // written with the same index), the microphone's samples and the frames heard.
  RoomBlockLevels* level_log;
  int16_t* mic_log;           // log_blocks * BLOCK_LENGTH samples
  PlaybackFrame* speaker_log; // log_blocks * BLOCK_LENGTH frames
  size_t log_blocks;
  // Clock drift: how far the playback clock runs from the capture clock, in
  // parts per million (positive: playback faster). The room ticks on the
  // capture clock; each time playback has gained a whole block it plays one
  // block more in that tick (heard between two capture blocks), and each time
  // it has lost one it plays nothing from its queue in that tick.
  double playback_drift_ppm;
};

// Lock step, advance on write, the default room, no logs.
RoomConfig room_defaults();

// Sets the room up for the next waveInOpen / waveOutOpen, and makes it the
// wave-device backend for them (wave_use_backend). Call it while no device is
// open. Returns nullptr, or what is wrong with the configuration.
const char* room_configure(const RoomConfig* config);

// Lock step without advance_on_write: runs one owed tick. False when nothing is
// owed (the program has not written the next block yet) or capture is stopped.
bool room_advance();

struct RoomCounters {
  uint64_t blocks_captured; // capture buffers filled
  uint64_t blocks_heard;    // playback blocks heard, the 40 silent ones included
  uint64_t blocks_written;  // playback blocks written after capture started
  uint64_t guard_events;    // in the blocks written (sim/room_model.h)
  uint64_t underruns;       // real time: ticks with no playback queued
  uint64_t overruns;        // real time: ticks with no capture buffer queued
  uint64_t refused_writes;  // playback headers written again while still queued
  uint64_t drift_gained;    // blocks playback played ahead of capture (drift > 0)
  uint64_t drift_lost;      // ticks in which drift left playback nothing to play
  double tone_rms;          // the latest capture block's levels
  double mic_rms;
};

// A consistent snapshot; safe to call from any thread at any time.
RoomCounters room_counters();
