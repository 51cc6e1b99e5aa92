// The virtual room: its two paths, its microphone, its clocks and its counters.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "audio/rings.h"
#include "platform/room/room.h"
#include "platform/room/room_model.h"

namespace {

struct ImpulseCase {
  const char* name;
  bool through_left; // the impulse is played on the left channel, else on the right
  RoomPath path;
  int expected; // the microphone's sample at the impulse's time plus the delay
};

class ImpulseThroughPath : public ::testing::TestWithParam<ImpulseCase> {};

TEST_P(ImpulseThroughPath, ArrivesWithItsDelayGainAndPolarity) {
  const ImpulseCase& c = GetParam();
  RoomModelConfig config = room_model_defaults();
  config.noise_path = RoomPath{0.5, 0, false};
  config.anti_path = RoomPath{0.5, 0, false};
  (c.through_left ? config.noise_path : config.anti_path) = c.path;
  static RoomModel model;
  room_model_init(&model, &config);

  constexpr int IMPULSE_AT = 7;
  constexpr int16_t IMPULSE = 20000;
  const int blocks = 3;
  std::vector<int16_t> heard;
  for (int b = 0; b < blocks; ++b) {
    PlaybackBlock played{};
    if (b == 0) {
      (c.through_left ? played.frames[IMPULSE_AT].left : played.frames[IMPULSE_AT].right) = IMPULSE;
    }
    CaptureBlock mic;
    RoomBlockLevels levels;
    room_model_hear(&model, &played, &mic, &levels);
    heard.insert(heard.end(), mic.samples, mic.samples + BLOCK_LENGTH);
  }
  for (int t = 0; t < static_cast<int>(heard.size()); ++t) {
    EXPECT_EQ(heard[t], t == IMPULSE_AT + c.path.delay ? c.expected : 0) << "at sample " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Room, ImpulseThroughPath,
    ::testing::Values(ImpulseCase{"LeftDefault", true, {0.5, 0, false}, 10000},
                      ImpulseCase{"RightDefault", false, {0.5, 0, false}, 10000},
                      ImpulseCase{"LeftDelayedAcrossBlocks", true, {0.25, 300, false}, 5000},
                      ImpulseCase{"RightDelayedInverted", false, {0.75, 13, true}, -15000},
                      ImpulseCase{"LeftInvertedFullGain", true, {1.0, 199, true}, -20000},
                      ImpulseCase{"RightRoundsToNearest", false, {0.3333, 1, false}, 6666}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Room, MicrophoneSaturatesAtFullScale) {
  RoomModelConfig config = room_model_defaults();
  config.noise_path.gain = 1.0;
  config.anti_path.gain = 1.0;
  static RoomModel model;
  room_model_init(&model, &config);
  PlaybackBlock played{};
  played.frames[0] = {30000, 30000};
  played.frames[1] = {-30000, -30000};
  played.frames[2] = {32767, -32768};
  played.frames[3] = {20000, 12767};
  CaptureBlock mic;
  RoomBlockLevels levels;
  room_model_hear(&model, &played, &mic, &levels);
  EXPECT_EQ(mic.samples[0], 32767);
  EXPECT_EQ(mic.samples[1], -32768);
  EXPECT_EQ(mic.samples[2], -1);
  EXPECT_EQ(mic.samples[3], 32767);
  EXPECT_EQ(mic.samples[4], 0);
}

TEST(Room, LevelsSeparateTheTonePathFromTheMicrophone) {
  RoomModelConfig config = room_model_defaults();
  static RoomModel model;
  room_model_init(&model, &config);
  PlaybackBlock played{};
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    played.frames[k] = {16384, -16384}; // anti-noise cancels the tone exactly
  }
  CaptureBlock mic;
  RoomBlockLevels levels;
  room_model_hear(&model, &played, &mic, &levels);
  EXPECT_DOUBLE_EQ(levels.tone_rms, 0.25);
  EXPECT_EQ(levels.mic_rms, 0.0);
  EXPECT_NEAR(room_cancellation_db(0.25 * 0.25, 0.0), 20 * std::log10(0.25 / room_floor_rms()),
              1e-9);
}

TEST(Room, BackgroundNoiseHasItsLevelAndRepeatsWithItsSeed) {
  RoomModelConfig config = room_model_defaults();
  config.noise_level = 0.01;
  config.noise_seed = 42;
  static RoomModel first;
  static RoomModel second;
  room_model_init(&first, &config);
  room_model_init(&second, &config);
  const PlaybackBlock silence{};
  double sum = 0.0;
  const int blocks = 200;
  for (int b = 0; b < blocks; ++b) {
    CaptureBlock a;
    CaptureBlock c;
    RoomBlockLevels levels;
    room_model_hear(&first, &silence, &a, &levels);
    room_model_hear(&second, &silence, &c, &levels);
    ASSERT_EQ(std::memcmp(a.samples, c.samples, sizeof(a.samples)), 0);
    sum += levels.mic_rms * levels.mic_rms;
    EXPECT_EQ(levels.tone_rms, 0.0);
  }
  EXPECT_NEAR(std::sqrt(sum / blocks), 0.01, 0.0005);
}

// Right-channel traces, one block each, and how many guard events they hold.
struct GuardCase {
  const char* name;
  std::vector<int16_t> right; // the first samples; the rest of the block repeats the last
  int events;
};

class GuardFromOutputs : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardFromOutputs, CountsOnlyTheGuardsTrace) {
  const GuardCase& c = GetParam();
  PlaybackBlock block{};
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    block.frames[k].right = k < static_cast<int>(c.right.size()) ? c.right[k] : c.right.back();
  }
  GuardDetector detector;
  guard_detector_init(&detector);
  const PlaybackBlock silence{};
  EXPECT_EQ(guard_detector_feed(&detector, &block) + guard_detector_feed(&detector, &silence),
            c.events);
}

INSTANTIATE_TEST_SUITE_P(
    Room, GuardFromOutputs,
    ::testing::Values(
        GuardCase{
            "LoudThenZeroThenRestart", {30000, 32000, 32400, 0, 3, 5, 8, 11, 15, 20, 26, 33}, 1},
        GuardCase{"NaturalCrossingAt2000Hz", {0, 26214, 0, -26214, 0, 26214, 0, -26214, 0}, 0},
        GuardCase{"RestartCrossingZeroSoonAfter", {-17665, -28738, 0, -3, -3, 0, 6, 12, 18, 25}, 1},
        GuardCase{"AncSwitchedOff", {30000, 31000, 32000, 0, 0}, 0},
        GuardCase{"QuietAntiNoise", {0, 3, -2, 0, 1, 0, -1, 0}, 0},
        GuardCase{
            "TwoGuards",
            {20000, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 20000, 25000, 0, -1, -2, -3, -4, -5, -6, -7, -8},
            2}),
    [](const auto& info) { return std::string(info.param.name); });

// Drives the rings over the room as the main loop does, writing into each
// playback block the number of the capture block it was processed from, plus 1.
struct Marked {
  std::vector<int16_t> first_sample_heard; // per capture block
};

void configure(RoomClock clock, bool advance_on_write) {
  RoomConfig config = room_defaults();
  config.model.noise_path.gain = 1.0;
  config.clock = clock;
  config.advance_on_write = advance_on_write;
  ASSERT_EQ(room_configure(&config), nullptr);
}

void serve_block(StreamRings* rings, Marked* marked, int16_t mark) {
  marked->first_sample_heard.push_back(rings_capture_block(rings)->samples[0]);
  PlaybackBlock* out = rings_playback_block(rings);
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    out->frames[k] = {mark, 0};
  }
  rings_recycle(rings);
}

void expect_heard_forty_blocks_later(const Marked& marked) {
  for (size_t b = 0; b < marked.first_sample_heard.size(); ++b) {
    EXPECT_EQ(marked.first_sample_heard[b], b < SLOT_COUNT ? 0 : static_cast<int>(b) - 40 + 1)
        << "capture block " << b;
  }
}

TEST(Room, LockStepHearsBlockBInCaptureBlockBPlus40) {
  configure(ROOM_LOCK_STEP, true);
  static StreamRings rings;
  rings_open(&rings);
  rings_prime(&rings);
  rings_start(&rings);
  Marked marked;
  const int blocks = 130;
  for (int b = 0; b < blocks; ++b) {
    ASSERT_TRUE(capture_slot_ready(&rings)) << "block " << b;
    serve_block(&rings, &marked, static_cast<int16_t>(b + 1));
  }
  const RoomCounters counters = room_counters();
  rings_shutdown(&rings);
  expect_heard_forty_blocks_later(marked);
  EXPECT_EQ(counters.blocks_captured, blocks + 1u); // the last write completed one more
  EXPECT_EQ(counters.blocks_written, static_cast<uint64_t>(blocks));
  EXPECT_EQ(counters.blocks_heard, blocks + 1u);
  EXPECT_EQ(counters.guard_events, 0u);
}

TEST(Room, LockStepWithoutAdvanceOnWriteWaitsForRoomAdvance) {
  configure(ROOM_LOCK_STEP, false);
  static StreamRings rings;
  rings_open(&rings);
  rings_prime(&rings);
  rings_start(&rings);
  Marked marked;
  for (int b = 0; b < 60; ++b) {
    EXPECT_FALSE(capture_slot_ready(&rings));
    ASSERT_TRUE(room_advance());
    EXPECT_FALSE(room_advance()) << "one tick per block written";
    ASSERT_TRUE(capture_slot_ready(&rings));
    serve_block(&rings, &marked, static_cast<int16_t>(b + 1));
  }
  rings_shutdown(&rings);
  expect_heard_forty_blocks_later(marked);
}

TEST(Room, RealTimeClockKeepsTheSameOrder) {
  configure(ROOM_REAL_TIME, false);
  static StreamRings rings;
  rings_open(&rings);
  rings_prime(&rings);
  rings_start(&rings);
  Marked marked;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (marked.first_sample_heard.size() < 50 && std::chrono::steady_clock::now() < give_up) {
    if (capture_slot_ready(&rings)) {
      serve_block(&rings, &marked, static_cast<int16_t>(marked.first_sample_heard.size() + 1));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  rings_shutdown(&rings);
  ASSERT_EQ(marked.first_sample_heard.size(), 50u);
  expect_heard_forty_blocks_later(marked);
  EXPECT_EQ(room_counters().overruns, 0u);
}

TEST(Room, RejectsAnUnusableConfiguration) {
  RoomConfig config = room_defaults();
  config.model.anti_path.delay = ROOM_MAX_DELAY + 1;
  EXPECT_NE(room_configure(&config), nullptr);
  config = room_defaults();
  config.model.noise_level = -0.1;
  EXPECT_NE(room_configure(&config), nullptr);
}

} // namespace
