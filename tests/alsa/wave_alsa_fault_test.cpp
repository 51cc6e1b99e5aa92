// Capture faults that no server produces on demand, from a test device that
// fails once on purpose (fault_pcm_plugin.cpp): an overrun, a suspend whose
// resume leaves the device stopped, and a device that is disconnected.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/alsa/wave_alsa.h"
#include "tests/alsa/stack_support.h"
#include "tests/alsa/wave_test_support.h"

namespace {

using std::chrono::milliseconds;

constexpr long FAULT_AFTER_MS = 300;

struct FaultCase {
  const char* fault;
  bool recovers;
  uint64_t xruns;
  uint64_t suspends;
};

const FaultCase FAULT_CASES[] = {
    {"xrun", true, 1, 0},
    {"suspend", true, 0, 1},
    {"vanish", false, 0, 0},
};

// ALSA reads ~/.asoundrc, so a private HOME defines the failing devices. The
// PulseAudio hook in ALSA's configuration asks libpulse whether a server runs,
// and libpulse, with no runtime folder set, makes one in /tmp for every new
// HOME and leaves it there: the fixture gives it one inside the private HOME.
class CaptureFault : public ::testing::TestWithParam<FaultCase> {
protected:
  void SetUp() override {
    home_ = make_temp_dir("anc-alsa-fault");
    ASSERT_FALSE(home_.empty());
    FILE* config = std::fopen((home_ + "/.asoundrc").c_str(), "w");
    ASSERT_NE(config, nullptr);
    std::fprintf(config, "pcm_type.anc_fault { lib \"%s\" }\n", FAULT_PCM_PLUGIN);
    for (const FaultCase& c : FAULT_CASES) {
      std::fprintf(config, "pcm.fault_%s { type anc_fault fault \"%s\" after_ms %ld }\n", c.fault,
                   c.fault, FAULT_AFTER_MS);
    }
    std::fclose(config);
    setenv("HOME", home_.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (home_ + "/pulse").c_str(), 1);
  }
  void TearDown() override {
    wave_alsa_use_devices_for_testing(nullptr, nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  std::string home_;
};

TEST_P(CaptureFault, IsRecoveredAndCountedOrStopsDelivering) {
  const FaultCase& c = GetParam();
  const std::string name = std::string("fault_") + c.fault;
  wave_alsa_use_devices_for_testing(name.c_str(), "null");
  HWAVEIN device = nullptr;
  const WAVEFORMATEX format = pcm_format(1);
  ASSERT_EQ(waveInOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);

  // The rings' way: every slot queued, the one at the cursor taken when done
  // and queued again.
  static Slots<40, 1> slots;
  for (int s = 0; s < 40; ++s) {
    slots.reset(s);
    waveInPrepareHeader(device, &slots.headers[s], HEADER_SIZE);
    waveInAddBuffer(device, &slots.headers[s], HEADER_SIZE);
  }
  waveInStart(device);
  int cursor = 0;
  long before_fault = 0;
  long after_fault = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + milliseconds(FAULT_AFTER_MS + 1500);
  while (std::chrono::steady_clock::now() < until) {
    WAVEHDR* header = &slots.headers[cursor];
    if (wave_flags_load(header) != BLOCK_DONE) {
      std::this_thread::sleep_for(milliseconds(1));
      continue;
    }
    ASSERT_EQ(slots.samples[cursor][0], 1000);
    ASSERT_EQ(slots.samples[cursor][199], 1000);
    const bool late = std::chrono::steady_clock::now() - start > milliseconds(FAULT_AFTER_MS + 200);
    (late ? after_fault : before_fault) += 1;
    wave_flags_store(header, 0);
    waveInPrepareHeader(device, header, HEADER_SIZE);
    waveInAddBuffer(device, header, HEADER_SIZE);
    cursor = (cursor + 1) % 40;
  }
  const WaveAlsaStats stats = wave_alsa_capture_stats(device);
  std::printf("%s: %ld blocks before, %ld after; xruns %llu, suspends %llu, lost %d\n", c.fault,
              before_fault, after_fault, static_cast<unsigned long long>(stats.xruns),
              static_cast<unsigned long long>(stats.suspends), stats.device_lost ? 1 : 0);
  EXPECT_GE(before_fault, 8);
  EXPECT_EQ(stats.xruns, c.xruns);
  EXPECT_EQ(stats.suspends, c.suspends);
  EXPECT_EQ(stats.device_lost, !c.recovers);
  if (c.recovers) {
    // Capture runs on at the device's pace: about 1.3 s of 25 ms blocks.
    EXPECT_GE(after_fault, 40);
  } else {
    EXPECT_EQ(after_fault, 0);
  }
  waveInStop(device);
  for (int s = 0; s < 40; ++s) {
    waveInUnprepareHeader(device, &slots.headers[s], HEADER_SIZE);
  }
  EXPECT_EQ(waveInClose(device), MMSYSERR_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(EachFault, CaptureFault, ::testing::ValuesIn(FAULT_CASES),
                         [](const auto& info) { return std::string(info.param.fault); });

} // namespace
