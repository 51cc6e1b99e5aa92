// The meter on real devices, fed captured blocks directly (the microphone does
// not hear the anti-noise here, so the filter only ever grows): the levels it
// finds, and what it says where a figure cannot be trusted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "sim/device_meter.h"
#include "tests/common/alloc_counter.h"

namespace {

// A stretch of microphone: `blocks` blocks of a 200 Hz tone of `amplitude`
// (full scale, clipped to 16 bits) plus white noise of `noise` RMS.
struct Stretch {
  int blocks;
  double amplitude;
  double noise;
};

// The stretch's next block, from its `n`th sample on.
CaptureBlock stretch_block(const Stretch& s, int64_t* n, uint64_t* seed) {
  CaptureBlock in{};
  for (int k = 0; k < BLOCK_LENGTH; ++k, ++*n) {
    // Uniform noise of the given RMS (a uniform variable on [-1, 1] has RMS 1/sqrt(3)).
    *seed = *seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const double u = static_cast<double>(*seed >> 11) / 9007199254740992.0 * 2.0 - 1.0;
    const double x = s.amplitude * std::sin(2.0 * M_PI * 200.0 * static_cast<double>(*n) / 8000.0) +
                     s.noise * std::sqrt(3.0) * u;
    in.samples[k] =
        static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, x * 32768.0))));
  }
  return in;
}

struct Case {
  const char* name;
  Stretch stretches[3];
  const char* line_starts; // the meter line's first field
  double tone_dbfs;        // NaN: no tone figure
  double mic_dbfs;         // NaN: no figure
};

constexpr double NONE = NAN;

const Case CASES[] = {
    {"a clean tone: 0 dB, with no anti-noise heard",
     {{20, 0.0, 0.0}, {200, 0.25, 0.0}, {0, 0, 0}},
     "cancel 0.0 dB",
     -15.05,
     -15.05},
    {"the tone halved later: 6 dB",
     {{20, 0.0, 0.0}, {200, 0.5, 0.0}, {100, 0.25, 0.0}},
     "cancel 6.0 dB",
     -9.03,
     -15.05},
    {"silence after the tone: a bound at the 16-bit floor",
     {{20, 0.0, 0.0}, {200, 0.25, 0.0}, {100, 0.0, 0.0}},
     "cancel > 86.0 dB (at the noise floor)",
     -15.05,
     -101.1},
    {"a residual within 3 dB of a measured floor: a bound",
     {{20, 0.0, 0.001}, {200, 0.25, 0.001}, {100, 0.0, 0.0012}},
     "cancel > 44.9 dB (at the noise floor)",
     -15.05,
     -58.4},
    {"a microphone that clips now: no figure",
     {{20, 0.0, 0.0}, {100, 0.25, 0.0}, {40, 1.5, 0.0}},
     "cancel - (the microphone clips: turn it down)",
     -15.05,
     NONE},
    {"a tone that clipped while measured",
     {{20, 0.0, 0.0}, {100, 1.5, 0.0}, {100, 0.5, 0.0}},
     "cancel - (the tone clipped when measured)",
     NONE,
     -9.03},
    {"noise alone: the tone is not above the floor",
     {{200, 0.0, 0.01}, {0, 0, 0}, {0, 0, 0}},
     "cancel - (tone not heard above the noise floor, -40.0 dBFS)",
     NONE,
     -40.0},
    {"nothing captured",
     {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
     "cancel - (nothing captured yet)",
     NONE,
     -101.1},
    {"too soon to tell",
     {{10, 0.0, 0.0}, {0, 0, 0}, {0, 0, 0}},
     "cancel - (no tone heard yet)",
     NONE,
     -101.1},
};

// A case's name as GoogleTest takes it: letters and digits, the rest '_'.
std::string case_name(const char* text) {
  std::string name;
  for (const char* p = text; *p != '\0'; ++p) {
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return name;
}

double number_after(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  return at == std::string::npos ? NAN : std::strtod(text.c_str() + at + label.size(), nullptr);
}

// The meter over a run of stretches from a fresh start, allocating nothing
// on its way through the blocks.
template <size_t N> MeterReading metered(const Stretch (&stretches)[N]) {
  CancellerState state;
  canceller_init(&state);
  device_meter_reset();
  uint64_t seed = 12345;
  int64_t n = 0;
  uint64_t allocations = 0;
  for (const Stretch& s : stretches) {
    for (int b = 0; b < s.blocks; ++b) {
      const CaptureBlock in = stretch_block(s, &n, &seed);
      PlaybackBlock out;
      const uint64_t before = alloc_counter_total();
      device_meter_process_block(&state, &in, &out);
      allocations += alloc_counter_total() - before;
    }
  }
  EXPECT_EQ(allocations, 0u);
  return device_meter_read();
}

class DeviceMeter : public testing::TestWithParam<Case> {};

TEST_P(DeviceMeter, FiguresAndJudgement) {
  const Case& c = GetParam();
  const MeterReading r = metered(c.stretches);
  const std::string line = device_meter_line(r, 400);
  EXPECT_EQ(line.rfind(c.line_starts, 0), 0u) << line;
  if (r.blocks == 0) {
    // No microphone level, step or guard count that nothing has measured.
    EXPECT_EQ(line, c.line_starts);
    return;
  }
  if (!std::isnan(c.tone_dbfs)) {
    EXPECT_NEAR(number_after(line, "| tone "), c.tone_dbfs, 0.1) << line;
  }
  if (std::isnan(c.mic_dbfs)) {
    EXPECT_NE(line.find("mic CLIPS"), std::string::npos) << line;
  } else {
    EXPECT_NEAR(number_after(line, "| mic "), c.mic_dbfs, 0.15) << line;
  }
  EXPECT_NE(line.find("| 200 Hz | step 0.00010000 normal | guards "), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceMeter, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0' && *p != ':'; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// The tone's onset gives the loop, to a block; switching ANC off measures the
// tone again once the last anti-noise is past, and a narrow terminal keeps the
// cancellation.
TEST(DeviceMeterLoop, OnsetAndAMeasurementWithAncOff) {
  CancellerState state;
  canceller_init(&state);
  device_meter_reset();
  int64_t n = 0;
  auto feed = [&](int blocks, double amplitude) {
    for (int b = 0; b < blocks; ++b) {
      CaptureBlock in{};
      for (int k = 0; k < BLOCK_LENGTH; ++k, ++n) {
        in.samples[k] = static_cast<int16_t>(
            std::lround(amplitude * 32768.0 *
                        std::sin(2.0 * M_PI * state.noise_freq * static_cast<double>(n) / 8000.0)));
      }
      PlaybackBlock out;
      device_meter_process_block(&state, &in, &out);
    }
  };
  feed(30, 0.0);
  feed(100, 0.25);
  MeterReading r = device_meter_read();
  EXPECT_TRUE(r.tone_heard);
  EXPECT_TRUE(r.tone_measured);
  EXPECT_EQ(r.loop_frames, 30.0 * BLOCK_LENGTH);
  EXPECT_NEAR(20.0 * std::log10(r.tone_rms), -15.05, 0.05);
  // A new tone at another level, ANC off: measured again after the loop.
  state.noise_freq = 300.0;
  state.anc_on = false;
  feed(31, 0.5);
  r = device_meter_read();
  EXPECT_NEAR(20.0 * std::log10(r.tone_rms), -15.05, 0.05)
      << "not yet: the anti-noise may still be heard";
  feed(45, 0.5);
  r = device_meter_read();
  EXPECT_NEAR(20.0 * std::log10(r.tone_rms), -9.03, 0.05);
  EXPECT_EQ(r.tone_freq, 300.0);
  const std::string narrow = device_meter_line(r, 30);
  EXPECT_EQ(narrow, "cancel 0.0 dB | mic -9.0 dBFS") << narrow;
}

// Audio before the tone: what an earlier run left in the capture's first
// block (the finding: a block at -30 dBFS, then silence), a click, a word. None
// of it raises the floor or passes for the tone's arrival: every case reads as
// the clean one, a floor at -80 dBFS, the tone's onset at 0.5 s, the tone at
// -15.05 dBFS and a residual 40 dB below it.
struct BurstCase {
  const char* name;
  Stretch stretches[6];
};

constexpr double FLOOR = 0.0001;      // -80 dBFS of noise throughout
constexpr double TAIL_TONE = 0.0447;  // -30 dBFS of the same 200 Hz tone
constexpr double TAIL_NOISE = 0.0316; // -30 dBFS of noise

const BurstCase BURST_CASES[] = {
    {"clean", {{20, 0.0, FLOOR}, {60, 0.25, FLOOR}, {40, 0.0025, FLOOR}}},
    {"an earlier run's tone in the first block",
     {{1, TAIL_TONE, FLOOR}, {19, 0.0, FLOOR}, {60, 0.25, FLOOR}, {40, 0.0025, FLOOR}}},
    {"an earlier run's noise in the first block",
     {{1, 0.0, TAIL_NOISE}, {19, 0.0, FLOOR}, {60, 0.25, FLOOR}, {40, 0.0025, FLOOR}}},
    {"the tone's own frequency for 75 ms once the floor is known",
     {{8, 0.0, FLOOR},
      {3, TAIL_TONE, FLOOR},
      {9, 0.0, FLOOR},
      {60, 0.25, FLOOR},
      {40, 0.0025, FLOOR}}},
    {"a click at full scale",
     {{10, 0.0, FLOOR}, {1, 0.0, 0.5}, {9, 0.0, FLOOR}, {60, 0.25, FLOOR}, {40, 0.0025, FLOOR}}},
    {"a word longer than the hold, of another sound",
     {{6, 0.0, FLOOR},
      {8, 0.0, TAIL_NOISE},
      {6, 0.0, FLOOR},
      {60, 0.25, FLOOR},
      {40, 0.0025, FLOOR}}},
};

class DeviceMeterBurst : public testing::TestWithParam<BurstCase> {};

TEST_P(DeviceMeterBurst, FloorAndOnsetAsIfClean) {
  const BurstCase& c = GetParam();
  const MeterReading r = metered(c.stretches);
  EXPECT_TRUE(r.tone_heard);
  EXPECT_TRUE(r.tone_measured);
  EXPECT_EQ(r.loop_frames, 20.0 * BLOCK_LENGTH);
  EXPECT_NEAR(20.0 * std::log10(r.floor_rms), -80.0, 0.2);
  EXPECT_NEAR(20.0 * std::log10(r.tone_rms), -15.05, 0.05);
  const std::string line = device_meter_line(r, 400);
  EXPECT_EQ(line.rfind("cancel 40.0 dB | mic -55.0 dBFS | tone -15.1 dBFS | 200 Hz", 0), 0u)
      << line;
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceMeterBurst, testing::ValuesIn(BURST_CASES),
                         [](const testing::TestParamInfo<BurstCase>& info) {
                           return case_name(info.param.name);
                         });

// Keys pressed at once change the frequency before the tone reaches the
// microphone: what arrives first is still the start's 200 Hz, and that is the
// onset, the loop and the tone.
TEST(DeviceMeterLoop, OnsetAtTheStartFrequencyAfterAKey) {
  CancellerState state;
  canceller_init(&state);
  device_meter_reset();
  uint64_t seed = 12345;
  int64_t n = 0;
  const Stretch stretches[] = {{10, 0.0, FLOOR}, {10, 0.0, FLOOR}, {30, 0.25, FLOOR}};
  for (int i = 0; i < 3; ++i) {
    if (i == 1) {
      state.noise_freq = 350.0;
    }
    for (int b = 0; b < stretches[i].blocks; ++b) {
      const CaptureBlock in = stretch_block(stretches[i], &n, &seed);
      PlaybackBlock out;
      device_meter_process_block(&state, &in, &out);
    }
  }
  const MeterReading r = device_meter_read();
  EXPECT_TRUE(r.tone_heard);
  EXPECT_EQ(r.loop_frames, 20.0 * BLOCK_LENGTH);
  EXPECT_NEAR(20.0 * std::log10(r.tone_rms), -15.05, 0.05);
}

// The line as the devices stand: the reading is the one the finding showed, a
// tone measured and a microphone now down at the 16-bit floor, which reads as
// the best cancellation there is. A lost device, or blocks that stopped, must
// not keep showing it.
struct DevicesCase {
  const char* name;
  uint64_t blocks;
  MeterDevices devices;
  const char* line; // the whole line at width 400, or its start where `exact` is false
  bool exact;
};

const DevicesCase DEVICES_CASES[] = {
    {"running", 400, {false, false, 0.0}, "cancel > 86.0 dB (at the noise floor) | mic ", false},
    {"a short pause is no gap", 400, {false, false, 0.9}, "cancel > 86.0 dB", false},
    {"no blocks for a while",
     400,
     {false, false, 3.7},
     "cancel - (no audio for 3 s) | 200 Hz | step 0.00010000 normal | guards 0",
     true},
    {"capture lost",
     400,
     {true, false, 0.2},
     "capture lost: press Enter, then start again once it is back",
     true},
    {"playback lost",
     400,
     {false, true, 0.0},
     "playback lost: press Enter, then start again once it is back",
     true},
    {"both lost, and long quiet",
     400,
     {true, true, 12.0},
     "capture and playback lost: press Enter, then start again once they are back",
     true},
    {"lost before anything was captured",
     0,
     {true, false, 5.0},
     "capture lost: press Enter, then start again once it is back",
     true},
    {"nothing captured yet, however long",
     0,
     {false, false, 5.0},
     "cancel - (nothing captured yet)",
     true},
};

class DeviceMeterDevices : public testing::TestWithParam<DevicesCase> {};

TEST_P(DeviceMeterDevices, LineSaysWhatTheDevicesDo) {
  const DevicesCase& c = GetParam();
  MeterReading r{};
  r.blocks = c.blocks;
  r.tone_heard = r.tone_measured = true;
  r.tone_freq = r.noise_freq = 200.0;
  r.tone_rms = 0.25 / std::sqrt(2.0);
  r.floor_rms = r.mic_rms = 1.0 / 32768.0 / std::sqrt(12.0);
  r.step_size = 0.0001;
  r.anc_on = r.adapting = true;
  const std::string line = device_meter_line(r, c.devices, 400);
  if (c.exact) {
    EXPECT_EQ(line, c.line);
  } else {
    EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
  }
  // A narrow terminal keeps the advice's start, cut to its width.
  EXPECT_EQ(device_meter_line(r, c.devices, 20), line.substr(0, 20));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceMeterDevices, testing::ValuesIn(DEVICES_CASES),
                         [](const testing::TestParamInfo<DevicesCase>& info) {
                           return case_name(info.param.name);
                         });

// The quiet time counts from the last block that moved the count, on the
// reader's clock, and starts with the first look.
TEST(DeviceMeterWatch, QuietSinceTheCountLastMoved) {
  struct Look {
    uint64_t blocks;
    double now;
    double quiet;
  };
  const Look looks[] = {{0, 100.0, 0.0}, {0, 102.5, 2.5}, {3, 102.6, 0.0},
                        {3, 103.0, 0.4}, {9, 103.1, 0.0}, {9, 107.1, 4.0}};
  MeterWatch watch{};
  for (const Look& look : looks) {
    EXPECT_NEAR(meter_watch_quiet(&watch, look.blocks, look.now), look.quiet, 1e-9)
        << look.blocks << " blocks at " << look.now;
  }
}

} // namespace
