// Headers and buffers for driving the wave calls by hand, as the rings do.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "audio/rings.h"
#include "audio/wave.h"

constexpr UINT HEADER_SIZE = sizeof(WAVEHDR);
constexpr DWORD BLOCK_DONE = WHDR_DONE | WHDR_PREPARED;

inline WAVEFORMATEX pcm_format(WORD channels) {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = channels;
  format.nSamplesPerSec = 8000;
  format.nAvgBytesPerSec = 8000u * channels * 2u;
  format.nBlockAlign = static_cast<WORD>(channels * 2);
  format.wBitsPerSample = 16;
  format.cbSize = 0;
  return format;
}

// The default devices in the program's formats: mono capture, stereo playback.
inline HWAVEIN open_capture() {
  HWAVEIN device = nullptr;
  const WAVEFORMATEX format = pcm_format(1);
  EXPECT_EQ(waveInOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  return device;
}

inline HWAVEOUT open_playback() {
  HWAVEOUT device = nullptr;
  const WAVEFORMATEX format = pcm_format(2);
  EXPECT_EQ(waveOutOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  return device;
}

// `COUNT` slots of `FRAMES` frames of `CHANNELS` 16-bit samples, with headers.
template <int COUNT, int CHANNELS, int FRAMES = 200> struct Slots {
  int16_t samples[COUNT][FRAMES * CHANNELS];
  WAVEHDR headers[COUNT];

  Slots() {
    clear();
  }
  // Silent samples and fresh headers, as constructed.
  void clear() {
    std::memset(samples, 0, sizeof(samples));
    for (int s = 0; s < COUNT; ++s) {
      reset(s);
    }
  }
  void reset(int s) {
    std::memset(&headers[s], 0, sizeof(WAVEHDR));
    headers[s].lpData = reinterpret_cast<LPSTR>(samples[s]);
    headers[s].dwBufferLength = sizeof(samples[s]);
  }
  DWORD flags(int s) const {
    return wave_flags_load(&headers[s]);
  }
  int done_count() const {
    int done = 0;
    for (int s = 0; s < COUNT; ++s) {
      done += (flags(s) & WHDR_DONE) != 0 ? 1 : 0;
    }
    return done;
  }
};

// Polls `ready` every millisecond until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The program's block step over the rings: the block at the cursor is taken once
// it is captured and its playback partner is free. Capture can be first where
// the device thread that releases playback is scheduled late (a loaded machine),
// and a partner written while still queued would be refused and its block lost,
// so the program waits, and so does a test that means to run its sequence.
struct BlockStep {
  long waited = 0; // blocks whose partner was still queued when the loop first found them
  bool waiting = false;

  bool ready(const StreamRings* rings) {
    if (!capture_slot_ready(rings)) {
      return false;
    }
    if (playback_slot_queued(rings)) {
      waited += waiting ? 0 : 1;
      waiting = true;
      return false;
    }
    waiting = false;
    return true;
  }

  void print_waits(long taken) const {
    std::printf("blocks that waited for their playback partner: %ld of %ld\n", waited, taken);
  }
};
