// The loop's measurement and the playback pad, for the wave-device core: what
// it does with the latencies its backends tell (platform/wave/wave_core.h, "The
// loop", says what a program sees of it).
//
// While the loop is measured, each of its two device threads keeps a
// WaveLoopSide and, after each period it moves, asks its backend for the
// latency:
//
// - A side's figure is its clock offset: the frames at the converter less rate
//   times time (capture: the frames delivered into headers plus the backend's
//   delay; playback: the frames handed to the backend less its delay). It is
//   taken once WAVE_LOOP_SAMPLES offsets in a row agree within
//   WAVE_LOOP_SPREAD frames and span at least three quarters of their
//   periods' time (a burst of writes into a buffer that nothing plays yet
//   agrees with itself too); the figure is their median.
// - Capture lets its first WAVE_LOOP_CAPTURE_SKIP periods go by first.
// - A side cannot be measured where its backend cannot answer
//   WAVE_LOOP_FAILURES times in a row, or (capture) gives a delay of exactly 0
//   WAVE_LOOP_SAMPLES times in a row, unless the backend says it measures such
//   zeros (WaveBackend::measures_zero_capture_delay).
// - Once both figures are in, playback finds the loop: the frames primed before
//   capture started (w0) plus the capture offset less the playback offset. Its
//   pad is the silence, 0 to WAVE_LOOP_MULTIPLE - 1 frames, that makes the loop
//   a whole multiple of WAVE_LOOP_MULTIPLE.
// - No pad, and one line saying why, where a side cannot be measured, where
//   playback has handed the backend all but a period of the primed frames
//   before both figures are in, or where the loop found is more than half a
//   second shorter or a tenth of a second longer than w0 (not this loop's
//   figures: a server's before its streams have settled).
//
// Threads: the capture side publishes its figure to the playback side through
// WaveLoopShared; a WaveLoopSide is its device thread's own. Nothing here
// allocates, locks or prints: a line to say is written into the caller's
// buffer ("" when there is none), for the core to queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/wave/wave_core.h"

constexpr int WAVE_LOOP_SAMPLES = 6;
constexpr double WAVE_LOOP_SPREAD = 2.0;
constexpr int WAVE_LOOP_FAILURES = 8;
// A fresh PulseAudio server reports a steady but stale capture delay for its
// first few periods.
constexpr int WAVE_LOOP_CAPTURE_SKIP = 10;

// What the capture side has found, for the playback side.
struct WaveLoopShared {
  std::atomic<bool> measuring{false}; // armed, and playback not done yet
  std::atomic<bool> ready{false};     // `offset` holds the capture figure
  std::atomic<bool> failed{false};    // capture cannot be measured (it said why)
  std::atomic<double> offset{0.0};
};

// One side's measurement so far.
struct WaveLoopSide {
  bool finished = false; // done, whatever the outcome
  int samples = 0;       // offsets taken so far; the last WAVE_LOOP_SAMPLES are kept
  double offsets[WAVE_LOOP_SAMPLES] = {};
  int64_t times[WAVE_LOOP_SAMPLES] = {};
  int failures = 0;    // queries in a row without an answer
  int zero_delays = 0; // capture: answers in a row whose delay read 0
  int skipped = 0;     // capture: periods let by before measuring
  bool steady = false; // playback: `offset` is its figure
  double offset = 0.0;
};

// The device a side asks: its backend's latency (the backend has one), and
// its name for the lines said.
struct WaveLoopDevice {
  const WaveBackend* backend;
  void* state;
  const char* name;
};

// From the program's thread, before capture starts: the capture side measures
// from now on (again), with nothing found yet.
void wave_loop_arm(WaveLoopShared* shared);
// The capture device has closed: it measures no more.
void wave_loop_disarm(WaveLoopShared* shared);

// The capture thread, after each period delivered while the loop may be
// measured: `delivered` frames have gone into headers so far.
void wave_loop_capture_period(WaveLoopShared* shared, WaveLoopSide* side,
                              const WaveLoopDevice& device, uint64_t delivered, char* said,
                              size_t said_size);

enum WaveLoopVerdict {
  WAVE_LOOP_GOING_ON, // not done: again after the next write
  WAVE_LOOP_NO_PAD,   // done, the loop left as it is (said where not already said)
  WAVE_LOOP_PAD,      // done: *pad_frames of silence to write now
};

// The playback thread, after each write while the loop is armed and its side
// not finished: `handed` frames handed to the backend so far, `w0` primed
// before capture started. With WAVE_LOOP_PAD, the loop found (before padding)
// in *delay_frames and its pad in *pad_frames.
WaveLoopVerdict wave_loop_playback_period(WaveLoopShared* shared, WaveLoopSide* side,
                                          const WaveLoopDevice& device, uint64_t handed,
                                          uint64_t w0, double* delay_frames, int* pad_frames,
                                          char* said, size_t said_size);
