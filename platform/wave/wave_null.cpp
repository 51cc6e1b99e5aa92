// The null backend: always opens, hears silence, and takes whatever is played,
// both on a clock of WAVE_RATE frames per second from their start. Playback
// keeps WAVE_NULL_BUFFER_PERIODS periods ahead of its clock, as a device's
// buffer would, so a written header is done up to that long before its time.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/wave/wave_core.h"

namespace {

constexpr int BUFFER_PERIODS = 4;

struct NullDevice {
  bool capture;
  int64_t start_ns;
  int64_t frames; // moved since start
};

int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Frames the clock has reached since start.
int64_t clock_frames(const NullDevice* device) {
  return (now_ns() - device->start_ns) * WAVE_RATE / 1000000000;
}

// Waits until `frames` more may move (at most WAVE_WAIT_MS); true if they may.
bool wait_for(const NullDevice* device, int64_t limit) {
  int64_t reached = clock_frames(device);
  if (reached < limit) {
    int64_t wait_ns = (limit - reached) * 1000000000 / WAVE_RATE + 1;
    if (wait_ns > int64_t{WAVE_WAIT_MS} * 1000000) {
      wait_ns = int64_t{WAVE_WAIT_MS} * 1000000;
    }
    const timespec pause{static_cast<time_t>(wait_ns / 1000000000),
                         static_cast<long>(wait_ns % 1000000000)};
    nanosleep(&pause, nullptr);
    reached = clock_frames(device);
  }
  return reached >= limit;
}

MMRESULT null_open(WaveStream* stream, const WaveOpenRequest* request, void** state, char* why,
                   size_t why_size) {
  NullDevice* device = new (std::nothrow) NullDevice{request->capture, 0, 0};
  if (device == nullptr) {
    std::snprintf(why, why_size, "out of memory");
    return MMSYSERR_NOMEM;
  }
  const uint32_t buffer =
      request->capture ? request->period_frames : request->period_frames * BUFFER_PERIODS;
  wave_stream_set_buffering(stream, request->period_frames, buffer);
  *state = device;
  return MMSYSERR_NOERROR;
}

bool null_start(void* state) {
  NullDevice* device = static_cast<NullDevice*>(state);
  device->start_ns = now_ns();
  device->frames = 0;
  return true;
}

void null_stop(void*) {}

long null_read(void* state, int16_t* samples, uint32_t frames) {
  NullDevice* device = static_cast<NullDevice*>(state);
  if (!wait_for(device, device->frames + frames)) {
    return 0;
  }
  std::memset(samples, 0, frames * sizeof(int16_t));
  device->frames += frames;
  return static_cast<long>(frames);
}

long null_write(void* state, const int16_t*, uint32_t frames) {
  NullDevice* device = static_cast<NullDevice*>(state);
  const int64_t ahead = int64_t{WAVE_PERIOD_FRAMES} * BUFFER_PERIODS;
  if (!wait_for(device, device->frames + frames - ahead)) {
    return 0;
  }
  device->frames += frames;
  return static_cast<long>(frames);
}

void null_close(void* state) {
  delete static_cast<NullDevice*>(state);
}

} // namespace

extern const WaveBackend WAVE_BACKEND_NULL = {
    .name = "null",
    .driver = WAVE_DRIVEN_BY_CORE,
    .open = null_open,
    .start = null_start,
    .stop = null_stop,
    .read = null_read,
    .write = null_write,
    .close = null_close,
    .latency = nullptr, // nothing to hear, so no loop to suit
    .queued = nullptr,
    .measures_zero_capture_delay = false,
};
