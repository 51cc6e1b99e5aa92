// Hostile audio at the microphone for ten simulated minutes each: full-scale
// squares, the negative rail held, full-scale white noise, both straight into
// the canceller and with the program's own output coming back: through a simple
// loop for the squares and the rail, through the virtual room's model with
// full-scale background noise for the noise. Whatever arrives, the left channel stays within 0.8 of
// full scale, the right within 0.99, and nothing in the state becomes NaN or infinite. The guard's
// clearings are counted and printed.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "canceller/canceller.h"
#include "sim/room_model.h"
#include "tests/reliability/guard_probe.h"

namespace {

constexpr int LEFT_LIMIT = 26214;                                  // 0.8 * 32768, truncated
constexpr int RIGHT_LIMIT = 32440;                                 // 0.99 * 32768, truncated
constexpr int BLOCKS_PER_MINUTE = 60 * SAMPLE_RATE / BLOCK_LENGTH; // 2400
constexpr int FLOOD_MINUTES = 10;

enum class Source { Square, LowRail, WhiteNoise };
enum class Path { Direct, Room, RoomNoise };

struct FloodCase {
  const char* name;
  Source source;
  Path path;
  double step_size;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FloodCase& c, std::ostream* out) {
  *out << c.name;
}

// Full-scale white noise from a fixed generator: the same samples every run.
struct Noise {
  uint64_t state = 0x9e3779b97f4a7c15ull;
  int16_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int16_t>(state >> 48);
  }
};

int16_t saturate(long v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

int16_t source_sample(Source source, long n, Noise* noise) {
  switch (source) {
  case Source::Square: // 200 Hz, the tone's own frequency, rail to rail
    return (n / 20) % 2 ? INT16_MIN : INT16_MAX;
  case Source::LowRail:
    return INT16_MIN;
  case Source::WhiteNoise:
    break;
  }
  return noise->next();
}

// The simple loop: the microphone hears the hostile source plus what both
// speakers played one block earlier, and clips at full scale. A block of 200
// samples is five periods of the 200 Hz tone, so the tone comes back in phase.
// (The 200 Hz square is in phase with the tone and already at the rails, so its
// room case only differs from the direct one once the step size is larger.)
void fill_capture(const FloodCase& c, long block, const PlaybackBlock& played, Noise* noise,
                  CaptureBlock* in) {
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    long v = source_sample(c.source, block * BLOCK_LENGTH + k, noise);
    if (c.path == Path::Room) {
      v += played.frames[k].left + played.frames[k].right;
    }
    in->samples[k] = saturate(v);
  }
}

// Full-scale background noise of the virtual room: uniform noise whose peak is
// full scale has an RMS of 1 / sqrt(3).
RoomModelConfig noisy_room() {
  RoomModelConfig config = room_model_defaults();
  config.noise_level = 0.5773502691896258;
  config.noise_seed = 7;
  return config;
}

class AudioFlood : public testing::TestWithParam<FloodCase> {};

TEST_P(AudioFlood, OutputStaysInRangeAndStateFinite) {
  const FloodCase& c = GetParam();
  CancellerState state;
  canceller_init(&state);
  state.step_size = c.step_size;
  GuardProbe probe;
  guard_probe_init(&probe);
  probe.state.step_size = c.step_size;

  Noise noise;
  static RoomModel room; // one second of history: too large for the stack
  const RoomModelConfig room_config = noisy_room();
  room_model_init(&room, &room_config);
  RoomBlockLevels levels{};
  CaptureBlock in{};
  PlaybackBlock out{};
  PlaybackBlock probe_out{};
  long left_out_of_range = 0;
  long right_out_of_range = 0;
  long silent_right_blocks = 0;
  const long blocks = static_cast<long>(FLOOD_MINUTES) * BLOCKS_PER_MINUTE;
  for (long b = 0; b < blocks; ++b) {
    if (c.path == Path::RoomNoise) {
      room_model_hear(&room, &out, &in, &levels);
    } else {
      fill_capture(c, b, out, &noise, &in);
    }
    canceller_process_block(&state, &in, &out);
    guard_probe_block(&probe, &in, &probe_out);
    bool right_silent = true;
    for (const PlaybackFrame& f : out.frames) {
      left_out_of_range += f.left < -LEFT_LIMIT || f.left > LEFT_LIMIT;
      right_out_of_range += f.right < -RIGHT_LIMIT || f.right > RIGHT_LIMIT;
      right_silent = right_silent && f.right == 0;
    }
    silent_right_blocks += right_silent;
    ASSERT_TRUE(all_finite(state)) << "block " << b;
    ASSERT_EQ(std::memcmp(&out, &probe_out, sizeof out), 0) << "block " << b;
    ASSERT_TRUE(same_state(state, probe.state)) << "block " << b;
  }
  EXPECT_EQ(left_out_of_range, 0);
  EXPECT_EQ(right_out_of_range, 0);
  std::printf("flood %s: %ld blocks (%ld samples, %d min), guard trips %ld (%ld not finite), "
              "blocks with a silent right channel %ld\n",
              c.name, blocks, blocks * BLOCK_LENGTH, FLOOD_MINUTES, probe.guard_trips,
              probe.non_finite_sums, silent_right_blocks);
  RecordProperty("guard_trips", std::to_string(probe.guard_trips));
}

// 0.0001 is the start value; 0.02 is about fifty presses of m above it.
const FloodCase FLOOD_CASES[] = {
    {"square_direct", Source::Square, Path::Direct, 0.0001},
    {"square_room_fast_step", Source::Square, Path::Room, 0.02},
    {"low_rail_direct", Source::LowRail, Path::Direct, 0.0001},
    {"low_rail_room_fast_step", Source::LowRail, Path::Room, 0.02},
    {"white_noise_direct", Source::WhiteNoise, Path::Direct, 0.0001},
    {"white_noise_room", Source::WhiteNoise, Path::RoomNoise, 0.0001},
    {"white_noise_room_fast_step", Source::WhiteNoise, Path::RoomNoise, 0.02},
};

INSTANTIATE_TEST_SUITE_P(TenMinutes, AudioFlood, testing::ValuesIn(FLOOD_CASES),
                         [](const testing::TestParamInfo<FloodCase>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
