// The virtual room's acoustics: its two paths, its microphone and the guard
// detector. Built twice: against the model as the program has it, and against
// the model's baseline loops alone (room_model_baseline_tests), so that both of
// the ways the processor may run it are checked against the plain versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/room_model.h"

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

// The room written out sample by sample, as the definition reads: each path's
// frame out of everything played, the microphone rounded with floor() and
// clamped, and both mean squares summed in doubles in sample order.
struct PlainRoom {
  RoomModelConfig config;
  std::vector<PlaybackFrame> played = std::vector<PlaybackFrame>(ROOM_MAX_DELAY);
  uint64_t noise_state = 0;

  double uniform() { // splitmix64's top 53 bits, in [-1, 1)
    uint64_t z = (noise_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * (2.0 / 9007199254740992.0) - 1.0;
  }

  void hear(const PlaybackBlock& block, int16_t* mic, double* tone_rms, double* mic_rms) {
    const size_t start = played.size();
    played.insert(played.end(), block.frames, block.frames + BLOCK_LENGTH);
    const RoomPath& n = config.noise_path;
    const RoomPath& a = config.anti_path;
    double tone_sum = 0.0;
    double mic_sum = 0.0;
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      const double left = played[start + k - n.delay].left;
      const double right = played[start + k - a.delay].right;
      const double noise = config.noise_level > 0.0
                               ? config.noise_level * std::sqrt(3.0) * 32768.0 * uniform()
                               : 0.0;
      const double tone = n.gain * (n.inverted ? -1.0 : 1.0) * left;
      const double value = tone + a.gain * (a.inverted ? -1.0 : 1.0) * right + noise;
      mic[k] = static_cast<int16_t>(std::clamp(std::floor(value + 0.5), -32768.0, 32767.0));
      tone_sum = tone_sum + (tone / 32768.0) * (tone / 32768.0);
      mic_sum = mic_sum + (mic[k] / 32768.0) * (mic[k] / 32768.0);
    }
    *tone_rms = std::sqrt(tone_sum / BLOCK_LENGTH);
    *mic_rms = std::sqrt(mic_sum / BLOCK_LENGTH);
  }
};

struct PlainCase {
  const char* name;
  RoomModelConfig config;
};

class SameAsPlainRoom : public ::testing::TestWithParam<PlainCase> {};

// Every microphone sample and both levels, bit for bit, over blocks of every
// kind: random, full scale both ways (clipping), silence and small values.
TEST_P(SameAsPlainRoom, HearsEveryBlockBitForBit) {
  static RoomModel model;
  room_model_init(&model, &GetParam().config);
  PlainRoom plain;
  plain.config = GetParam().config;
  plain.noise_state = GetParam().config.noise_seed;
  uint64_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int16_t>(seed >> 48);
  };
  for (int b = 0; b < 3 * ROOM_MAX_DELAY / BLOCK_LENGTH; ++b) {
    PlaybackBlock block;
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      const int16_t l = next();
      const int16_t r = next();
      switch (b % 4) {
      case 0:
        block.frames[k] = {l, r};
        break;
      case 1:
        block.frames[k] = {static_cast<int16_t>(l < 0 ? -32768 : 32767),
                           static_cast<int16_t>(r < 0 ? -32768 : 32767)};
        break;
      case 2:
        block.frames[k] = {static_cast<int16_t>(l / 4096), static_cast<int16_t>(r / 4096)};
        break;
      default:
        block.frames[k] = {0, static_cast<int16_t>(k % 2 == 0 ? 0 : r)};
      }
    }
    CaptureBlock mic;
    RoomBlockLevels levels;
    room_model_hear(&model, &block, &mic, &levels);
    int16_t expected[BLOCK_LENGTH];
    double tone_rms = 0.0;
    double mic_rms = 0.0;
    plain.hear(block, expected, &tone_rms, &mic_rms);
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      ASSERT_EQ(mic.samples[k], expected[k]) << "block " << b << ", sample " << k;
    }
    ASSERT_EQ(std::memcmp(&levels.tone_rms, &tone_rms, sizeof(double)), 0)
        << "block " << b << ": " << levels.tone_rms << " against " << tone_rms;
    ASSERT_EQ(std::memcmp(&levels.mic_rms, &mic_rms, sizeof(double)), 0)
        << "block " << b << ": " << levels.mic_rms << " against " << mic_rms;
  }
}

// Gains of up to 7 significant bits (and 0) take the tone's sum in integers;
// the others (0.3, 0.7, 999.9, and the tiniest) sum in order.
INSTANTIATE_TEST_SUITE_P(
    Room, SameAsPlainRoom,
    ::testing::Values(
        PlainCase{"Defaults", {{0.5, 0, false}, {0.5, 0, false}, 0.0, 1}},
        PlainCase{"LoudGains", {{1.5, 0, false}, {3.0, 0, false}, 0.0, 1}},
        PlainCase{"SevenBitGain", {{127.0 / 64.0, 1, true}, {0.5, 0, false}, 0.0, 1}},
        PlainCase{"EightBitGain", {{255.0 / 256.0, 1, false}, {0.5, 0, false}, 0.0, 1}},
        PlainCase{"OddGainsInverted", {{0.3, 3, true}, {0.7, 199, true}, 0.0, 1}},
        PlainCase{"NoiseAndLongDelays", {{0.25, 250, true}, {0.5, 7000, false}, 0.01, 7}},
        PlainCase{"SilentTonePath", {{0.0, 0, true}, {0.5, 200, false}, 0.001, 3}},
        PlainCase{"LargeAndTinyPowersOfTwo", {{512.0, 8000, false}, {0x1p-30, 1, true}, 0.0, 1}},
        PlainCase{"TinyTonePath", {{0x1p-450, 5, false}, {999.9, 0, false}, 0.0, 1}},
        PlainCase{"TooTinyForIntegers", {{0x1p-530, 0, false}, {0.5, 0, false}, 0.0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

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

// A guard's trace at every position of a stream of three blocks, across the
// blocks' edges: the detector judges a sample once the 8 after it are known,
// so a trace near the end of a block is judged with the next one. Around it
// the anti-noise plays quietly, never exactly 0.
TEST(Room, GuardTraceCountsOnceWhereverItFalls) {
  constexpr int STREAM = 3 * BLOCK_LENGTH;
  for (int zero_at = GUARD_LOOK_BEHIND; zero_at < STREAM - GUARD_LOOK_AHEAD; ++zero_at) {
    PlaybackBlock blocks[3]{};
    for (int n = 0; n < STREAM; ++n) {
      int16_t value = static_cast<int16_t>(n % 2 == 0 ? 100 : -100);
      value = n == zero_at - 1 ? 30000 : n == zero_at ? 0 : value;
      blocks[n / BLOCK_LENGTH].frames[n % BLOCK_LENGTH].right = value;
    }
    GuardDetector detector;
    guard_detector_init(&detector);
    int events = 0;
    for (const PlaybackBlock& block : blocks) {
      events += guard_detector_feed(&detector, &block);
    }
    ASSERT_EQ(events, 1) << "a trace with its 0 at sample " << zero_at;
  }
}

// Random blocks for the response tests, from a seeded generator; quiet enough
// that a long response does not clip the microphone.
struct BlockSource {
  uint64_t seed;
  int16_t next(int scale) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int16_t>(static_cast<int16_t>(seed >> 48) / scale);
  }
  PlaybackBlock block(int scale) {
    PlaybackBlock played;
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      played.frames[k].left = next(scale);
      played.frames[k].right = next(scale);
    }
    return played;
  }
};

// A response of `length` taps: random (uniform in [-0.1, 0.1)) or a pure
// delay (0.75 at its last tap).
std::unique_ptr<RoomResponse> make_response(int length, bool pure_delay, uint64_t seed) {
  auto response = std::make_unique<RoomResponse>();
  response->length = length;
  for (int i = 0; i < length; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const double uniform = static_cast<double>(seed >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    response->taps[i] = pure_delay ? (i == length - 1 ? 0.75 : 0.0) : 0.1 * uniform;
  }
  return response;
}

struct ResponseCase {
  const char* name;
  int length;
  bool pure_delay;
};

class ResponseConvolutions : public ::testing::TestWithParam<ResponseCase> {};

// The direct sum and the partitioned FFT hear the same blocks through the same
// two responses. The direct sum is checked exactly against the convolution
// written out over the whole signal; the FFT's doubles before rounding within
// 1e-9 of full scale of it. That is 3e-5 of the microphone's step: it can move
// a rounded sample only when the exact value lies that close to a half step
// (the samples are checked equal but where it is one, as a pure delay of 0.75
// gives), and it is
// some 190 dB below full scale, far under the quantisation floor the
// reports measure against.
TEST_P(ResponseConvolutions, DirectAndPartitionedAgree) {
  const ResponseCase& c = GetParam();
  if (!room_model_has_fft()) {
    GTEST_SKIP() << "built without FFTW";
  }
  const auto left = make_response(c.length, c.pure_delay, 7);
  const auto right = make_response(c.length, c.pure_delay, 8);
  RoomModelConfig config = room_model_defaults();
  config.noise_path.response = left.get();
  config.anti_path.response = right.get();
  ASSERT_EQ(room_model_check(&config), nullptr);
  auto direct = std::make_unique<RoomModel>();
  auto partitioned = std::make_unique<RoomModel>();
  room_model_init_using(direct.get(), &config, RoomConvolution::direct);
  room_model_init_using(partitioned.get(), &config, RoomConvolution::partitioned);
  ASSERT_TRUE(partitioned->convolver_left.partitioned);
  ASSERT_FALSE(direct->convolver_left.partitioned);

  BlockSource source{99};
  std::vector<PlaybackFrame> played;
  const int blocks = c.length / BLOCK_LENGTH + 4;
  double worst = 0.0;
  int ties = 0;
  for (int b = 0; b < blocks; ++b) {
    const PlaybackBlock block = source.block(c.pure_delay ? 1 : 4);
    played.insert(played.end(), block.frames, block.frames + BLOCK_LENGTH);
    CaptureBlock heard_direct;
    CaptureBlock heard_fft;
    RoomBlockLevels levels_direct;
    RoomBlockLevels levels_fft;
    room_model_hear(direct.get(), &block, &heard_direct, &levels_direct);
    room_model_hear(partitioned.get(), &block, &heard_fft, &levels_fft);
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      const int t = b * BLOCK_LENGTH + k;
      double from_left = 0.0;
      double from_right = 0.0;
      for (int i = 0; i < c.length && i <= t; ++i) {
        if (left->taps[i] != 0.0) {
          from_left = from_left + left->taps[i] * played[t - i].left;
        }
        if (right->taps[i] != 0.0) {
          from_right = from_right + right->taps[i] * played[t - i].right;
        }
      }
      ASSERT_EQ(direct->paths_sum[k], from_left + from_right) << "block " << b << ", sample " << k;
      const double error = std::fabs(partitioned->paths_sum[k] - direct->paths_sum[k]) / 32768.0;
      worst = std::max(worst, error);
      ASSERT_LE(error, 1e-9) << "block " << b << ", sample " << k;
      // A value on a half step exactly (0.75 times an even sample) rounds up
      // in the direct sum and either way in the FFT's.
      const double exact = direct->paths_sum[k];
      const bool on_half = exact - std::floor(exact) == 0.5;
      ASSERT_LE(std::abs(heard_fft.samples[k] - heard_direct.samples[k]), on_half ? 1 : 0)
          << "block " << b << ", sample " << k;
      ties += on_half ? 1 : 0;
    }
    EXPECT_NEAR(levels_fft.tone_rms, levels_direct.tone_rms, 1e-12);
    EXPECT_NEAR(levels_fft.mic_rms, levels_direct.mic_rms, 1e-4);
  }
  char figure[32];
  std::snprintf(figure, sizeof(figure), "%.3g", worst);
  RecordProperty("worst_error_of_full_scale", figure);
  EXPECT_EQ(ties > 0, c.pure_delay) << ties << " values on a half step";
}

INSTANTIATE_TEST_SUITE_P(Room, ResponseConvolutions,
                         ::testing::Values(ResponseCase{"OneTap", 1, false},
                                           ResponseCase{"ShorterThanABlock", 37, false},
                                           ResponseCase{"OneBlock", 200, false},
                                           ResponseCase{"OneBlockAndATap", 201, false},
                                           ResponseCase{"FivePartitions", 1000, false},
                                           ResponseCase{"OneSecond", ROOM_MAX_IR, false},
                                           ResponseCase{"PureDelay", 301, true},
                                           ResponseCase{"LongestDelay", ROOM_MAX_IR, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class SingleTapResponse : public ::testing::TestWithParam<RoomPath> {};

// A response that is one tap of g at d hears exactly what the path of gain g
// and delay d hears, noise and clipping included, by whatever convolution the
// model picks for it.
TEST_P(SingleTapResponse, HearsWhatTheGainAndDelayHear) {
  const RoomPath path = GetParam();
  auto response = std::make_unique<RoomResponse>();
  response->length = path.delay + 1;
  std::fill(response->taps, response->taps + response->length, 0.0);
  response->taps[path.delay] = path.inverted ? -path.gain : path.gain;
  RoomModelConfig plain = room_model_defaults();
  plain.noise_path = path;
  plain.anti_path = RoomPath{path.gain, path.delay / 2, !path.inverted};
  plain.noise_level = 0.01;
  plain.noise_seed = 5;
  auto half = std::make_unique<RoomResponse>();
  half->length = path.delay / 2 + 1;
  std::fill(half->taps, half->taps + half->length, 0.0);
  half->taps[path.delay / 2] = path.inverted ? path.gain : -path.gain;
  RoomModelConfig responses = plain;
  responses.noise_path.response = response.get();
  responses.anti_path.response = half.get();
  auto expected = std::make_unique<RoomModel>();
  auto heard = std::make_unique<RoomModel>();
  room_model_init(expected.get(), &plain);
  room_model_init(heard.get(), &responses);
  BlockSource source{3};
  for (int b = 0; b < ROOM_MAX_IR / BLOCK_LENGTH + 3; ++b) {
    const PlaybackBlock block = source.block(b % 2 == 0 ? 1 : 8);
    CaptureBlock a;
    CaptureBlock c;
    RoomBlockLevels la;
    RoomBlockLevels lc;
    room_model_hear(expected.get(), &block, &a, &la);
    room_model_hear(heard.get(), &block, &c, &lc);
    ASSERT_EQ(std::memcmp(a.samples, c.samples, sizeof(a.samples)), 0) << "block " << b;
    ASSERT_EQ(la.tone_rms, lc.tone_rms) << "block " << b;
    ASSERT_EQ(la.mic_rms, lc.mic_rms) << "block " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(Room, SingleTapResponse,
                         ::testing::Values(RoomPath{0.5, 0, false}, RoomPath{0.3333, 37, true},
                                           RoomPath{1.5, 300, false},
                                           RoomPath{0.75, ROOM_MAX_DELAY, true}));

struct RefusedResponse {
  const char* name;
  int length;
  double tap; // every tap's value
  const char* problem;
};

class ResponseRefused : public ::testing::TestWithParam<RefusedResponse> {};

TEST_P(ResponseRefused, NamesWhatIsWrong) {
  const RefusedResponse& c = GetParam();
  auto response = std::make_unique<RoomResponse>();
  response->length = c.length;
  std::fill(response->taps, response->taps + ROOM_MAX_IR, 0.001);
  response->taps[c.length > 0 && c.length <= ROOM_MAX_IR ? c.length - 1 : 0] = c.tap;
  for (const bool on_left : {true, false}) {
    RoomModelConfig config = room_model_defaults();
    (on_left ? config.noise_path : config.anti_path).response = response.get();
    const char* problem = room_model_check(&config);
    ASSERT_NE(problem, nullptr);
    EXPECT_STREQ(problem, c.problem);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Room, ResponseRefused,
    ::testing::Values(
        RefusedResponse{"Empty", 0, 0.5,
                        "an impulse response must have 1 to 8001 taps (one second)"},
        RefusedResponse{"LongerThanASecond", ROOM_MAX_IR + 1, 0.5,
                        "an impulse response must have 1 to 8001 taps (one second)"},
        RefusedResponse{"NotANumber", 5, std::nan(""), "an impulse response's taps must be finite"},
        RefusedResponse{"Infinite", ROOM_MAX_IR, -HUGE_VAL,
                        "an impulse response's taps must be finite"},
        RefusedResponse{"TooLoud", 3, 1000.0,
                        "an impulse response's taps must add up to at most 1000 in magnitude"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Room, ResponseAtTheLimitsIsAccepted) {
  auto response = std::make_unique<RoomResponse>();
  response->length = ROOM_MAX_IR;
  std::fill(response->taps, response->taps + ROOM_MAX_IR, -1000.0 / ROOM_MAX_IR);
  RoomModelConfig config = room_model_defaults();
  config.noise_path.response = response.get();
  config.anti_path = RoomPath{0.0, 0, false, response.get()};
  EXPECT_EQ(room_model_check(&config), nullptr);
}

} // namespace
