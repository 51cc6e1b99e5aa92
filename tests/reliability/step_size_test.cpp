// The step size driven to its limits by the keys, with blocks flowing between
// the presses through a room loop (the microphone hears both speakers one block
// later, clipped at full scale).
//
// What the arithmetic allows, and what these tests pin down:
// - m multiplies by 10/9 with no ceiling: 6804 presses from the start value
//   reach +infinity. From there n (inf * 0.9) and m stay at infinity and r only
//   flips the sign: an infinite step size never comes back. While it is
//   infinite and the weights adapt, every update is infinite or NaN, so the
//   guard clears the weights at every sample and the right channel is silent.
// - From a large finite value, the same number of n presses brings the step
//   size back to the start value (up to rounding) and the filter adapts again.
// - n multiplies by 0.9 with no floor, but never reaches 0: rounding holds it at
//   five times the smallest subnormal (about 2.5e-323), printed as 0.00000000;
//   the weights are then frozen in effect, and m brings it back up from there.
// - A step size of exactly 0 stays 0: m, n and r do not move it (r gives -0,
//   which is still 0 and prints no direction), and the weights stay where they are.
// In every case the program keeps answering keys with one menu each.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "canceller/canceller.h"
#include "console/console.h"
#include "tests/reliability/guard_probe.h"

namespace {

int16_t saturate(long v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// The canceller in a room loop, with a shadow that counts the guard's trips.
struct Loop {
  CancellerState state;
  GuardProbe probe;
  CaptureBlock in{};
  PlaybackBlock out{};
  PlaybackBlock probe_out{};
  long keys = 0;

  Loop() {
    canceller_init(&state);
    guard_probe_init(&probe);
  }

  void block() {
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      in.samples[k] = saturate(static_cast<long>(out.frames[k].left) + out.frames[k].right);
    }
    canceller_process_block(&state, &in, &out);
    guard_probe_block(&probe, &in, &probe_out);
    ASSERT_TRUE(same_state(state, probe.state));
    ASSERT_TRUE(all_finite(state));
    for (const PlaybackFrame& f : out.frames) {
      ASSERT_LE(std::abs(f.left), 26214);
      ASSERT_LE(std::abs(f.right), 32440);
    }
  }

  void key(char code) {
    console_handle_key(&state, code);
    probe.state.step_size = state.step_size;
    probe.state.noise_freq = state.noise_freq;
    probe.state.anc_on = state.anc_on;
    probe.state.adapting = state.adapting;
    ++keys;
  }

  bool right_silent() const {
    for (const PlaybackFrame& f : out.frames) {
      if (f.right != 0) {
        return false;
      }
    }
    return true;
  }

  int left_peak() const {
    int peak = 0;
    for (const PlaybackFrame& f : out.frames) {
      peak = std::max(peak, std::abs(static_cast<int>(f.left)));
    }
    return peak;
  }

  bool weights_zero() const {
    for (double w : state.weights) {
      if (w != 0.0) {
        return false;
      }
    }
    return true;
  }
};

TEST(StepSizeLimits, InfinityStaysSilentAndKeysStillWork) {
  Loop loop;
  testing::internal::CaptureStdout();
  int presses = 0;
  while (std::isfinite(loop.state.step_size) && presses < 10000) {
    loop.key('m');
    ++presses;
    loop.block();
  }
  ASSERT_TRUE(std::isinf(loop.state.step_size));
  EXPECT_EQ(presses, 6804);

  const long trips_before = loop.probe.guard_trips;
  for (int b = 0; b < 40; ++b) {
    loop.block();
    EXPECT_TRUE(loop.right_silent()) << "block " << b;
    EXPECT_TRUE(loop.weights_zero()) << "block " << b;
  }
  // Every sample's update was infinite or NaN: the guard tripped at each one.
  EXPECT_EQ(loop.probe.guard_trips - trips_before, 40 * BLOCK_LENGTH);
  EXPECT_GT(loop.left_peak(), 26000);

  // n cannot bring it back: inf * 0.9 is inf.
  for (int i = 0; i < 1000; ++i) {
    loop.key('n');
    if (i % 10 == 0) {
      loop.block();
    }
  }
  EXPECT_EQ(loop.state.step_size, INFINITY);
  loop.key('r');
  EXPECT_EQ(loop.state.step_size, -INFINITY);
  for (char code : {'j', 'z', 'z', ' ', ' ', 'j', 'x'}) {
    loop.key(code);
    loop.block();
    EXPECT_TRUE(loop.right_silent()) << "after key " << code;
  }
  EXPECT_EQ(loop.state.noise_freq, 150.0);
  EXPECT_TRUE(loop.state.adapting);
  EXPECT_TRUE(loop.state.anc_on);
  EXPECT_GT(loop.left_peak(), 26000);
  loop.key(KEY_ENTER);
  const std::string text = testing::internal::GetCapturedStdout();

  EXPECT_EQ(count_of(text, "[Enter] Stop\n\n"), static_cast<size_t>(loop.keys));
  EXPECT_EQ(count_of(text, "Step-Size = inf\n"), 1001u); // the last m, then every n
  EXPECT_LT(text.find("reverse\n"), text.find("ANC is fixed.\n"));
  EXPECT_NE(text.find("ANC on (Step-Size = -inf)\n"), std::string::npos);
  std::printf("m presses to infinity: %d; guard trips in the run: %ld (%ld with a sum not "
              "finite)\n",
              presses, loop.probe.guard_trips, loop.probe.non_finite_sums);
}

TEST(StepSizeLimits, LargeFiniteComesBackDownAndAdaptsAgain) {
  Loop loop;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 6000; ++i) {
    loop.key('m');
    if (i % 20 == 0) {
      loop.block();
    }
  }
  EXPECT_GT(loop.state.step_size, 1e270);
  EXPECT_TRUE(std::isfinite(loop.state.step_size));
  for (int i = 0; i < 6000; ++i) {
    loop.key('n');
    if (i % 20 == 0) {
      loop.block();
    }
  }
  testing::internal::GetCapturedStdout();
  EXPECT_NEAR(loop.state.step_size, CANCELLER_START_STEP_SIZE, 1e-15);

  long moving = 0;
  for (int b = 0; b < 400; ++b) {
    loop.block();
    moving += !loop.right_silent();
  }
  EXPECT_GT(moving, 300) << "the anti-noise should be back once the step size is";
  EXPECT_FALSE(loop.weights_zero());
}

TEST(StepSizeLimits, DownwardsStopsAboveZeroAndComesBackUp) {
  Loop loop;
  testing::internal::CaptureStdout();
  int presses = 0;
  double previous = 0.0;
  do {
    previous = loop.state.step_size;
    loop.key('n');
    ++presses;
    if (presses % 20 == 0) {
      loop.block();
    }
  } while (loop.state.step_size != previous && presses < 10000);
  const std::string down = testing::internal::GetCapturedStdout();
  EXPECT_EQ(presses, 6963);
  EXPECT_EQ(loop.state.step_size, 5 * std::ldexp(1.0, -1074));
  EXPECT_GT(loop.state.step_size, 0.0);
  EXPECT_NE(down.rfind("Step-Size = 0.00000000\n"), std::string::npos);

  // The weights learnt on the way down stay where they are: the filter is
  // frozen in effect, still playing its last anti-noise.
  double weights[TAP_COUNT];
  std::copy(std::begin(loop.state.weights), std::end(loop.state.weights), weights);
  for (int b = 0; b < 20; ++b) {
    loop.block();
  }
  for (int i = 0; i < TAP_COUNT; ++i) {
    EXPECT_NEAR(loop.state.weights[i], weights[i], 1e-12) << "tap " << i;
  }
  testing::internal::CaptureStdout();
  int up = 0;
  while (loop.state.step_size < CANCELLER_START_STEP_SIZE && up < 10000) {
    loop.key('m');
    ++up;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_LT(up, 10000) << "m must bring the step size back up from the bottom";
  std::printf("n presses to the bottom: %d (%g); m presses back to 0.0001: %d\n", presses,
              5 * std::ldexp(1.0, -1074), up);
}

TEST(StepSizeLimits, ZeroStaysZero) {
  Loop loop;
  for (int b = 0; b < 40; ++b) {
    loop.block(); // some weights to keep
  }
  loop.state.step_size = 0.0;
  loop.probe.state.step_size = 0.0;
  double weights[TAP_COUNT];
  std::copy(std::begin(loop.state.weights), std::end(loop.state.weights), weights);
  testing::internal::CaptureStdout();
  for (char code : {'m', 'n', 'r', 'm', 'r', 'n'}) {
    loop.key(code);
    loop.block();
    EXPECT_EQ(loop.state.step_size, 0.0) << "after key " << code;
  }
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(text.find("normal"), std::string::npos);
  EXPECT_EQ(text.find("reverse"), std::string::npos);
  // With momentum 0.01 and no new change, each weight change decays to nothing
  // within a few samples: the weights stop where they were.
  for (int i = 0; i < TAP_COUNT; ++i) {
    EXPECT_NEAR(loop.state.weights[i], weights[i], 1e-9) << "tap " << i;
  }
}

} // namespace
