// Capture and playback on clocks 100 ppm apart, in the virtual room in lock
// step, through the real main loop (run_program). The keyboard presses Enter
// once the program has written the blocks of the simulated span
// (ANC_DRIFT_SECONDS, one hour unless set; a day in the soak).
//
// What must happen:
// - playback faster: every 10000 blocks it plays one block ahead; once the
//   blocks queued ahead (39 between a write and its tick) are used up, each
//   further gain is an underrun (silence heard), counted; nothing is refused.
// - playback slower: every 10000 blocks it plays nothing for one tick, so the
//   capture block of that tick is ready while its playback partner is still
//   queued. The program waits for the partner (it writes no header that is
//   still queued, so nothing is refused); the room's lock-step clock runs the
//   next tick at once, as a real clock would, and capture is one block further
//   ahead each time. Once the capture ring's slack is used up, each further
//   slip is an overrun (a capture block with no buffer), counted.
// - either way the program keeps running to the end and exits with 0.
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/run_program.h"
#include "audio/wave.h"
#include "console/keyboard.h"
#include "platform/room/room.h"

namespace {

uint64_t stop_after_blocks = 0;

long simulated_seconds() {
  const char* text = std::getenv("ANC_DRIFT_SECONDS");
  return text != nullptr ? std::atol(text) : 3600;
}

} // namespace

// The keyboard of this test: Enter, once the program has written enough blocks.
bool console_key_waiting() {
  return room_counters().blocks_written >= stop_after_blocks;
}

int console_read_key() {
  return 13;
}

namespace {

struct DriftCase {
  const char* name;
  double ppm;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DriftCase& c, std::ostream* out) {
  *out << c.name;
}

class Drift : public testing::TestWithParam<DriftCase> {};

TEST_P(Drift, ProgramRunsToTheEndAndSlipsAreCounted) {
  const DriftCase& c = GetParam();
  const long seconds = simulated_seconds();
  stop_after_blocks = static_cast<uint64_t>(seconds) * SAMPLE_RATE / BLOCK_LENGTH;
  RoomConfig config = room_defaults();
  config.playback_drift_ppm = c.ppm;
  ASSERT_EQ(room_configure(&config), nullptr);

  ASSERT_EQ(run_program(), 0);
  const RoomCounters n = room_counters();
  const uint64_t slips = static_cast<uint64_t>(
      std::floor(static_cast<double>(n.blocks_captured) * std::fabs(c.ppm) * 1e-6 + 1e-9));
  std::printf("drift %+.0f ppm over %ld s: %llu blocks written, %llu captured, %llu heard, "
              "gained %llu, lost %llu, underruns %llu, refused writes %llu, overruns %llu\n",
              c.ppm, seconds, static_cast<unsigned long long>(n.blocks_written),
              static_cast<unsigned long long>(n.blocks_captured),
              static_cast<unsigned long long>(n.blocks_heard),
              static_cast<unsigned long long>(n.drift_gained),
              static_cast<unsigned long long>(n.drift_lost),
              static_cast<unsigned long long>(n.underruns),
              static_cast<unsigned long long>(n.refused_writes),
              static_cast<unsigned long long>(n.overruns));

  EXPECT_GE(n.blocks_written, stop_after_blocks);
  EXPECT_EQ(n.refused_writes, 0u) << "a header written while still queued";
  if (c.ppm > 0) {
    EXPECT_EQ(n.drift_gained, slips);
    EXPECT_EQ(n.drift_lost, 0u);
    EXPECT_EQ(n.overruns, 0u);
    // Between a write and its tick 39 blocks stay queued (of the 40 primed at
    // the start): they absorb the first 39 gains, and each gain after them
    // finds the queue empty.
    const uint64_t cushion = SLOT_COUNT - 1;
    EXPECT_EQ(n.underruns, slips > cushion ? slips - cushion : 0u);
  } else {
    EXPECT_EQ(n.drift_lost, slips);
    EXPECT_EQ(n.drift_gained, 0u);
    EXPECT_EQ(n.underruns, 0u);
    // Capture may run ahead of the program by 38 blocks: a lock-step tick runs
    // inside the write of block b, when capture slot b is not yet queued again
    // and the tick itself fills slot b + 1. Each slip after those finds no
    // capture buffer queued.
    const uint64_t CAPTURE_SLACK = SLOT_COUNT - 2;
    EXPECT_EQ(n.overruns, slips > CAPTURE_SLACK ? slips - CAPTURE_SLACK : 0u);
  }
}

const DriftCase DRIFT_CASES[] = {
    {"playback_faster", 100.0},
    {"playback_slower", -100.0},
};

INSTANTIATE_TEST_SUITE_P(HundredPpm, Drift, testing::ValuesIn(DRIFT_CASES),
                         [](const testing::TestParamInfo<DriftCase>& info) {
                           return std::string(info.param.name);
                         });

// The room's rule for a program that does write a header still queued (the
// main loop no longer does): refused and counted, never queued twice, and the
// lock-step clock still runs the tick that the write owes.
TEST(RoomQueuedWrite, RefusedCountedAndTheClockGoesOn) {
  const RoomConfig config = room_defaults();
  ASSERT_EQ(room_configure(&config), nullptr);
  HWAVEIN in = nullptr;
  HWAVEOUT out = nullptr;
  WAVEFORMATEX mono{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
  WAVEFORMATEX stereo{WAVE_FORMAT_PCM, 2, 8000, 32000, 4, 16, 0};
  waveInOpen(&in, WAVE_MAPPER, &mono, 0, 0, CALLBACK_NULL);
  waveOutOpen(&out, WAVE_MAPPER, &stereo, 0, 0, CALLBACK_NULL);
  static CaptureBlock captured;
  static PlaybackBlock played[2];
  WAVEHDR capture{};
  capture.lpData = reinterpret_cast<LPSTR>(&captured);
  capture.dwBufferLength = sizeof captured;
  WAVEHDR playback[2] = {};
  for (int i = 0; i < 2; ++i) {
    playback[i].lpData = reinterpret_cast<LPSTR>(&played[i]);
    playback[i].dwBufferLength = sizeof played[i];
    waveOutPrepareHeader(out, &playback[i], sizeof(WAVEHDR));
    ASSERT_EQ(waveOutWrite(out, &playback[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  waveInPrepareHeader(in, &capture, sizeof(WAVEHDR));
  waveInAddBuffer(in, &capture, sizeof(WAVEHDR));
  waveInStart(in); // one tick: plays block 0, fills the capture buffer
  ASSERT_EQ(wave_flags_load(&capture), WHDR_DONE | WHDR_PREPARED);
  ASSERT_NE(wave_flags_load(&playback[1]) & WHDR_INQUEUE, 0u);

  capture.dwFlags = 0;
  waveInPrepareHeader(in, &capture, sizeof(WAVEHDR));
  waveInAddBuffer(in, &capture, sizeof(WAVEHDR));
  EXPECT_EQ(waveOutWrite(out, &playback[1], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  const RoomCounters n = room_counters();
  EXPECT_EQ(n.refused_writes, 1u);
  EXPECT_EQ(n.blocks_captured, 2u) << "the refused write's tick must still run";
  EXPECT_EQ(n.blocks_heard, 2u);
  EXPECT_EQ(wave_flags_load(&capture), WHDR_DONE | WHDR_PREPARED);
  EXPECT_EQ(wave_flags_load(&playback[1]), WHDR_DONE | WHDR_PREPARED) << "queued once, heard once";

  waveInStop(in);
  waveOutPause(out);
  waveInUnprepareHeader(in, &capture, sizeof(WAVEHDR));
  for (WAVEHDR& header : playback) {
    waveOutUnprepareHeader(out, &header, sizeof(WAVEHDR));
  }
  waveInClose(in);
  waveOutClose(out);
}

} // namespace
