// The loop's measurement and the playback pad. See wave_loop.h for what it does.
#include "platform/wave/wave_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Adds one offset, taken at `time_ns`; true (and the median in *steady) once
// the last WAVE_LOOP_SAMPLES agree and span their periods' time.
bool add_offset(WaveLoopSide* side, double offset, int64_t time_ns, double* steady) {
  const int slot = side->samples % WAVE_LOOP_SAMPLES;
  side->offsets[slot] = offset;
  side->times[slot] = time_ns;
  side->samples += 1;
  if (side->samples < WAVE_LOOP_SAMPLES) {
    return false;
  }
  const int64_t oldest = side->times[side->samples % WAVE_LOOP_SAMPLES];
  const int64_t span_ns =
      int64_t{WAVE_LOOP_SAMPLES - 1} * WAVE_PERIOD_FRAMES * 1000000000 / WAVE_RATE;
  if (time_ns - oldest < span_ns * 3 / 4) {
    return false;
  }
  double sorted[WAVE_LOOP_SAMPLES];
  std::copy(side->offsets, side->offsets + WAVE_LOOP_SAMPLES, sorted);
  std::sort(sorted, sorted + WAVE_LOOP_SAMPLES);
  if (sorted[WAVE_LOOP_SAMPLES - 1] - sorted[0] > WAVE_LOOP_SPREAD) {
    return false;
  }
  *steady = 0.5 * (sorted[WAVE_LOOP_SAMPLES / 2 - 1] + sorted[WAVE_LOOP_SAMPLES / 2]);
  return true;
}

// Frames at the converter, less rate times time: constant while the clock runs.
double clock_offset(double position, const WaveLatency& latency) {
  return position - static_cast<double>(latency.time_ns) * (WAVE_RATE / 1e9);
}

// The capture side cannot be measured.
void capture_fails(WaveLoopShared* shared, WaveLoopSide* side) {
  side->finished = true;
  shared->failed.store(true, std::memory_order_release);
}

// The playback side is done measuring, whatever the outcome.
void finish_playback(WaveLoopShared* shared, WaveLoopSide* side) {
  side->finished = true;
  shared->measuring.store(false, std::memory_order_release);
}

} // namespace

void wave_loop_arm(WaveLoopShared* shared) {
  shared->ready.store(false, std::memory_order_relaxed);
  shared->failed.store(false, std::memory_order_relaxed);
  shared->measuring.store(true, std::memory_order_release);
}

void wave_loop_disarm(WaveLoopShared* shared) {
  shared->measuring.store(false, std::memory_order_release);
}

void wave_loop_capture_period(WaveLoopShared* shared, WaveLoopSide* side,
                              const WaveLoopDevice& device, uint64_t delivered, char* said,
                              size_t said_size) {
  said[0] = '\0';
  if (!shared->measuring.load(std::memory_order_acquire) || side->finished) {
    return;
  }
  if (side->skipped < WAVE_LOOP_CAPTURE_SKIP) {
    ++side->skipped;
    return;
  }
  WaveLatency latency{};
  char why[160] = "";
  if (!device.backend->latency(device.state, &latency, why, sizeof(why))) {
    if (++side->failures < WAVE_LOOP_FAILURES) {
      return;
    }
    std::snprintf(said, said_size,
                  "cannot measure the latency of capture device '%s': %s; the loop is left as "
                  "it is",
                  device.name, why);
    capture_fails(shared, side);
    return;
  }
  side->failures = 0;
  // A capture delay of exactly 0, period after period, is a plugin that
  // reports none (PulseAudio's clips a monitor's negative latency to 0), not a
  // converter that hands each frame over the moment it is taken, unless the
  // backend says it measures such zeros.
  side->zero_delays = latency.frames == 0 ? side->zero_delays + 1 : 0;
  if (side->zero_delays == WAVE_LOOP_SAMPLES && !device.backend->measures_zero_capture_delay) {
    std::snprintf(said, said_size,
                  "cannot measure the latency of capture device '%s': ALSA reports none "
                  "(0 frames, period after period); the loop is left as it is",
                  device.name);
    capture_fails(shared, side);
    return;
  }
  double steady = 0.0;
  if (add_offset(side,
                 clock_offset(static_cast<double>(delivered) + static_cast<double>(latency.frames),
                              latency),
                 latency.time_ns, &steady)) {
    shared->offset.store(steady, std::memory_order_relaxed);
    shared->ready.store(true, std::memory_order_release);
    side->finished = true;
  }
}

WaveLoopVerdict wave_loop_playback_period(WaveLoopShared* shared, WaveLoopSide* side,
                                          const WaveLoopDevice& device, uint64_t handed,
                                          uint64_t w0, double* delay_frames, int* pad_frames,
                                          char* said, size_t said_size) {
  said[0] = '\0';
  if (shared->failed.load(std::memory_order_acquire)) {
    finish_playback(shared, side);
    return WAVE_LOOP_NO_PAD;
  }
  // The pad goes in while playback still plays what was primed, with a period
  // to spare.
  if (handed + WAVE_PERIOD_FRAMES >= w0) {
    finish_playback(shared, side);
    std::snprintf(said, said_size,
                  "the latencies of '%s' did not settle before its primed silence was played; "
                  "the loop is left as it is",
                  device.name);
    return WAVE_LOOP_NO_PAD;
  }
  if (!side->steady) {
    WaveLatency latency{};
    char why[160] = "";
    if (!device.backend->latency(device.state, &latency, why, sizeof(why))) {
      if (++side->failures < WAVE_LOOP_FAILURES) {
        return WAVE_LOOP_GOING_ON;
      }
      finish_playback(shared, side);
      std::snprintf(said, said_size,
                    "cannot measure the latency of playback device '%s': %s; the loop is left "
                    "as it is",
                    device.name, why);
      return WAVE_LOOP_NO_PAD;
    }
    side->failures = 0;
    side->steady = add_offset(
        side,
        clock_offset(static_cast<double>(handed) - static_cast<double>(latency.frames), latency),
        latency.time_ns, &side->offset);
  }
  if (!side->steady || !shared->ready.load(std::memory_order_acquire)) {
    return WAVE_LOOP_GOING_ON;
  }
  const double delay =
      static_cast<double>(w0) + shared->offset.load(std::memory_order_relaxed) - side->offset;
  double rest = std::fmod(delay, WAVE_LOOP_MULTIPLE);
  if (rest < 0.0) {
    rest += WAVE_LOOP_MULTIPLE;
  }
  const int pad = static_cast<int>(std::lround(WAVE_LOOP_MULTIPLE - rest)) % WAVE_LOOP_MULTIPLE;
  finish_playback(shared, side);
  // The loop is the primed frames, less what playback played before capture
  // began (half a second at most). Playback starts first, so it exceeds them
  // only by a server's start-up slack (100 ms at most). Beyond that the
  // reports are not of this loop (a server's figures before its streams have
  // settled: a fresh PulseAudio's first capture delays are seconds off).
  const double earliest = static_cast<double>(w0) - WAVE_RATE / 2;
  const double latest = static_cast<double>(w0) + WAVE_RATE / 10;
  if (delay < earliest || delay > latest) {
    std::snprintf(said, said_size,
                  "the latencies of '%s' give a loop of %.0f frames, which cannot be; the loop "
                  "is left as it is",
                  device.name, delay);
    return WAVE_LOOP_NO_PAD;
  }
  *delay_frames = delay;
  *pad_frames = pad;
  return WAVE_LOOP_PAD;
}
