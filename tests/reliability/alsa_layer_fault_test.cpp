// Faults on cue inside the ALSA layer, seen through its own counters
// (wave_alsa_capture_stats / wave_alsa_playback_stats): the rings and the
// canceller run as the main loop runs them, on a private PulseAudio server,
// while alsa_faults makes libasound calls fail. Each case runs under the stack
// tests' watchdog.
//
// An xrun, a suspend or a passing error is recovered and counted, and blocks
// keep coming on that device (at least two seconds' worth after the fault). A
// device that vanishes, or whose errors never stop, is marked lost: nothing
// more comes from it, and shutting down still returns at once.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "audio/rings.h"
#include "canceller/canceller.h"
#include "platform/alsa/wave_alsa.h"
#include "tests/alsa/stack_support.h"
#include "tests/alsa/wave_test_support.h"
#include "tests/reliability/alsa_faults/alsa_faults.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Counted { Xrun, Suspend, Nothing };
enum class After { Flows, Lost };

struct LayerFault {
  const char* name;
  const char* plan;
  int stream; // 0 capture, 1 playback
  Counted counted;
  After after;
};

void PrintTo(const LayerFault& c, std::ostream* out) {
  *out << c.name;
}

class AlsaLayerFaults : public testing::TestWithParam<LayerFault> {
protected:
  void SetUp() override {
    watchdog_arm(std::chrono::seconds(60));
    std::string error;
    ASSERT_TRUE(pulse_session_start(&session_, &error)) << error;
  }
  void TearDown() override {
    alsa_faults_arm("");
    pulse_session_stop(&session_);
    watchdog_disarm();
  }
  PulseSession session_;
};

WaveAlsaStats stats_of(const StreamRings& rings, int stream) {
  return stream == 0 ? wave_alsa_capture_stats(rings.capture_device)
                     : wave_alsa_playback_stats(rings.playback_device);
}

TEST_P(AlsaLayerFaults, RecoveredOrLostAndCounted) {
  const LayerFault& c = GetParam();
  ASSERT_TRUE(alsa_faults_arm(c.plan));
  static StreamRings rings;
  static CancellerState canceller;
  rings_open(&rings);
  rings_prime(&rings);
  rings_start(&rings);
  canceller_init(&canceller);

  // Run until two seconds of blocks have passed the fault, or a lost device has
  // had two seconds to deliver anything more.
  BlockStep step;
  long captured = 0;
  long captured_at_fault = -1;
  uint64_t device_blocks_at_fault = 0;
  Clock::time_point fault_seen{};
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (step.ready(&rings)) {
      canceller_process_block(&canceller, rings_capture_block(&rings),
                              rings_playback_block(&rings));
      rings_recycle(&rings);
      ++captured;
    }
    if (captured_at_fault < 0 && alsa_faults_counters(c.stream).faults > 0) {
      captured_at_fault = captured;
      device_blocks_at_fault = stats_of(rings, c.stream).blocks;
      fault_seen = Clock::now();
    }
    if (captured_at_fault >= 0) {
      const uint64_t moved = stats_of(rings, c.stream).blocks - device_blocks_at_fault;
      if ((c.after == After::Flows && moved >= 80) ||
          (c.after == After::Lost && Clock::now() - fault_seen > std::chrono::seconds(2))) {
        break;
      }
    }
  }
  const WaveAlsaStats stats = stats_of(rings, c.stream);
  const AlsaFaultCounters faults = alsa_faults_counters(c.stream);
  const auto stop_start = Clock::now();
  rings_shutdown(&rings);
  const auto stop_took = std::chrono::duration_cast<milliseconds>(Clock::now() - stop_start);

  ASSERT_GE(captured_at_fault, 0) << "the fault never fired";
  const uint64_t moved = stats.blocks - device_blocks_at_fault;
  std::printf("%s: %llu faults; %llu blocks on the device after the first; xruns %llu, "
              "suspends %llu, lost %d; shutdown %lld ms; %ld of %ld blocks waited for their "
              "playback partner\n",
              c.name, static_cast<unsigned long long>(faults.faults),
              static_cast<unsigned long long>(moved), static_cast<unsigned long long>(stats.xruns),
              static_cast<unsigned long long>(stats.suspends), stats.device_lost ? 1 : 0,
              static_cast<long long>(stop_took.count()), step.waited, captured);
  EXPECT_LT(stop_took, milliseconds(2000));
  switch (c.counted) {
  case Counted::Xrun:
    EXPECT_GE(stats.xruns, 1u);
    break;
  case Counted::Suspend:
    EXPECT_GE(stats.suspends, 1u);
    break;
  case Counted::Nothing:
    break;
  }
  if (c.after == After::Flows) {
    EXPECT_FALSE(stats.device_lost);
    EXPECT_GE(moved, 80u) << "the device stopped after the fault";
  } else {
    EXPECT_TRUE(stats.device_lost);
    // What was already in flight may still complete, then nothing more.
    EXPECT_LE(moved, 10u);
  }
}

const LayerFault LAYER_FAULTS[] = {
    {"capture_xrun", "capture:read:20:EPIPE", 0, Counted::Xrun, After::Flows},
    {"capture_xrun_in_wait", "capture:wait:20:EPIPE", 0, Counted::Xrun, After::Flows},
    {"capture_suspend", "capture:read:20:ESTRPIPE", 0, Counted::Suspend, After::Flows},
    {"capture_interrupted", "capture:read:20:EINTR:3", 0, Counted::Nothing, After::Flows},
    {"capture_io_error", "capture:read:20:EIO:3", 0, Counted::Nothing, After::Flows},
    {"capture_vanishes", "capture:read:20:ENODEV", 0, Counted::Nothing, After::Lost},
    {"capture_io_errors_for_good", "capture:read:20:EIO:0", 0, Counted::Nothing, After::Lost},
    {"playback_xrun", "playback:write:60:EPIPE", 1, Counted::Xrun, After::Flows},
    {"playback_suspend", "playback:write:60:ESTRPIPE", 1, Counted::Suspend, After::Flows},
    {"playback_io_error", "playback:write:60:EIO:3", 1, Counted::Nothing, After::Flows},
    {"playback_vanishes", "playback:write:60:ENODEV", 1, Counted::Nothing, After::Lost},
};

INSTANTIATE_TEST_SUITE_P(Layer, AlsaLayerFaults, testing::ValuesIn(LAYER_FAULTS),
                         [](const testing::TestParamInfo<LayerFault>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
