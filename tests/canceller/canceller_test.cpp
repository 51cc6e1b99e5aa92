// The canceller, sample by sample: the start values, the tone, the scaling of
// the microphone, the divergence guard, the two gates, the direction of the
// update and the wrapping of the two counters. Where a case needs y to land on
// an exact value, the test plants weights and history in the state directly.
#include "canceller/canceller.h"
#include "console/console.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>

namespace {

constexpr double PI = 3.141592653589793;
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

CancellerState started() {
  CancellerState state;
  canceller_init(&state);
  return state;
}

CaptureBlock constant_block(int16_t value) {
  CaptureBlock block;
  for (int16_t& sample : block.samples) {
    sample = value;
  }
  return block;
}

// A 200 Hz tone of 0.3 of full scale, shifted by one radian: five whole
// periods, so the block repeats without a break.
CaptureBlock tone_block() {
  CaptureBlock block;
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    block.samples[k] =
        static_cast<int16_t>(0.3 * 32768.0 * std::sin(2.0 * PI * 200.0 * k / 8000.0 + 1.0));
  }
  return block;
}

PlaybackBlock process(CancellerState* state, const CaptureBlock& in) {
  PlaybackBlock out;
  std::memset(&out, 0x5a, sizeof out); // every frame must be overwritten
  canceller_process_block(state, &in, &out);
  return out;
}

bool all_zero(const double (&values)[TAP_COUNT]) {
  for (double v : values) {
    if (v != 0.0) {
      return false;
    }
  }
  return true;
}

bool right_silent(const PlaybackBlock& out) {
  for (const PlaybackFrame& frame : out.frames) {
    if (frame.right != 0) {
      return false;
    }
  }
  return true;
}

void expect_same_arrays(const double (&a)[TAP_COUNT], const double (&b)[TAP_COUNT]) {
  for (int i = 0; i < TAP_COUNT; ++i) {
    ASSERT_EQ(a[i], b[i]) << "entry " << i;
  }
}

void expect_same_frames(const PlaybackBlock& a, const PlaybackBlock& b) {
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    ASSERT_EQ(a.frames[k].left, b.frames[k].left) << "frame " << k;
    ASSERT_EQ(a.frames[k].right, b.frames[k].right) << "frame " << k;
  }
}

// Compares every field; NaN entries never occur in the states compared here.
void expect_same_state(const CancellerState& a, const CancellerState& b) {
  EXPECT_EQ(a.step_size, b.step_size);
  EXPECT_EQ(a.momentum, b.momentum);
  EXPECT_EQ(a.noise_freq, b.noise_freq);
  EXPECT_EQ(a.tone_index, b.tone_index);
  EXPECT_EQ(a.ring_pos, b.ring_pos);
  EXPECT_EQ(a.anc_on, b.anc_on);
  EXPECT_EQ(a.adapting, b.adapting);
  expect_same_arrays(a.error_hist, b.error_hist);
  expect_same_arrays(a.ref_hist, b.ref_hist);
  expect_same_arrays(a.out_hist, b.out_hist);
  expect_same_arrays(a.weights, b.weights);
  expect_same_arrays(a.weight_delta, b.weight_delta);
}

TEST(CancellerInit, SetsEveryFieldToItsStartValue) {
  CancellerState state;
  std::memset(&state, 0xa5, sizeof state);
  canceller_init(&state);
  EXPECT_EQ(state.step_size, 0.0001);
  EXPECT_EQ(state.momentum, 0.01);
  EXPECT_EQ(state.noise_freq, 200.0);
  EXPECT_EQ(state.tone_index, 0);
  EXPECT_EQ(state.ring_pos, 0);
  EXPECT_TRUE(state.anc_on);
  EXPECT_TRUE(state.adapting);
  EXPECT_TRUE(all_zero(state.error_hist));
  EXPECT_TRUE(all_zero(state.ref_hist));
  EXPECT_TRUE(all_zero(state.out_hist));
  EXPECT_TRUE(all_zero(state.weights));
  EXPECT_TRUE(all_zero(state.weight_delta));
}

TEST(CancellerBlock, SilentMicrophoneAtStartPlaysTheToneAlone) {
  CancellerState state = started();
  const PlaybackBlock out = process(&state, constant_block(0));

  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const auto expected = static_cast<int16_t>(0.8 * std::sin(PI * k / 20.0) * 32768.0);
    EXPECT_EQ(out.frames[k].left, expected) << "frame " << k;
    EXPECT_EQ(out.frames[k].right, 0) << "frame " << k;
  }
  EXPECT_EQ(out.frames[0].left, 0);
  EXPECT_EQ(out.frames[10].left, 26214); // 0.8 * 32768 = 26214.4, the peak
  EXPECT_EQ(out.frames[30].left, -26214);
  EXPECT_TRUE(all_zero(state.weights));
  EXPECT_TRUE(all_zero(state.weight_delta));
}

struct ScalingCase {
  const char* name;
  int16_t sample;
  double error;
};

void PrintTo(const ScalingCase& c, std::ostream* os) {
  *os << "sample " << c.sample;
}

class CancellerScaling : public testing::TestWithParam<ScalingCase> {};

TEST_P(CancellerScaling, MicrophoneSampleBecomesErrorValue) {
  CancellerState state = started();
  process(&state, constant_block(GetParam().sample));
  for (int i = 0; i < TAP_COUNT; ++i) {
    EXPECT_EQ(state.error_hist[i], GetParam().error) << "entry " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, CancellerScaling,
                         testing::Values(ScalingCase{"Lowest", -32768, -1.0},
                                         ScalingCase{"Highest", 32767, 32767.0 / 32768.0},
                                         ScalingCase{"Zero", 0, 0.0},
                                         ScalingCase{"PlusOne", 1, 1.0 / 32768.0},
                                         ScalingCase{"MinusOne", -1, -1.0 / 32768.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The guard. The state is planted so that frame 0's sum is exactly `y`: the tone
// counter is 0 (so the newest reference is sin(0) = 0), the reference one sample
// old is 1.0 and tap 1 weighs it with `y`. Tap 0 carries a planted change, which
// moves its weight but not the sum. The microphone is silent on frame 0, so the
// update leaves tap 1 alone; from frame 1 on it hears a constant that drives the
// adaptation.
struct GuardCase {
  const char* name;
  double y;
  bool triggers;
};

void PrintTo(const GuardCase& c, std::ostream* os) {
  *os << c.name;
}

struct GateMode {
  const char* name;
  bool anc_on;
  bool adapting;
};

void PrintTo(const GateMode& m, std::ostream* os) {
  *os << m.name;
}

CancellerState planted_for_guard(double y, const GateMode& mode, bool zero_weights) {
  CancellerState state = started();
  state.anc_on = mode.anc_on;
  state.adapting = mode.adapting;
  state.ref_hist[TAP_COUNT - 1] = 1.0;
  if (!zero_weights) {
    state.weights[1] = y;
    state.weight_delta[0] = 0.5;
  }
  return state;
}

CaptureBlock guard_input() {
  CaptureBlock block = constant_block(4000);
  block.samples[0] = 0;
  return block;
}

class CancellerGuard : public testing::TestWithParam<std::tuple<GuardCase, GateMode>> {};

TEST_P(CancellerGuard, ClearsTheFilterOnlyBeyondTheLimit) {
  const auto& [guard, mode] = GetParam();
  CancellerState state = planted_for_guard(guard.y, mode, false);
  const PlaybackBlock out = process(&state, guard_input());

  if (!guard.triggers) {
    const auto expected = static_cast<int16_t>(mode.anc_on ? guard.y * 32768.0 : 0.0);
    EXPECT_EQ(out.frames[0].right, expected);
    EXPECT_FALSE(all_zero(state.weights));
    return;
  }
  EXPECT_EQ(out.frames[0].right, 0);
  // After the trigger the filter behaves exactly like one that started from zero
  // weights and zero changes at that frame: same samples, same final state.
  CancellerState twin = planted_for_guard(guard.y, mode, true);
  const PlaybackBlock twin_out = process(&twin, guard_input());
  expect_same_frames(out, twin_out);
  expect_same_state(state, twin);
  if (mode.adapting) {
    EXPECT_FALSE(all_zero(state.weights)); // adaptation went on from zero
  } else {
    EXPECT_TRUE(all_zero(state.weights)); // fixed at zero until adapting again
    EXPECT_TRUE(all_zero(state.weight_delta));
    EXPECT_TRUE(right_silent(out));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CancellerGuard,
    testing::Combine(
        testing::Values(GuardCase{"AtPlusLimit", 0.99, false},
                        GuardCase{"AtMinusLimit", -0.99, false}, GuardCase{"Half", 0.5, false},
                        GuardCase{"JustAbovePlusLimit", std::nextafter(0.99, 1.0), true},
                        GuardCase{"JustBelowMinusLimit", std::nextafter(-0.99, -1.0), true},
                        GuardCase{"NotANumber", NOT_A_NUMBER, true},
                        GuardCase{"PlusInfinity", INF, true},
                        GuardCase{"MinusInfinity", -INF, true}),
        testing::Values(GateMode{"On", true, true}, GateMode{"Off", false, true},
                        GateMode{"OnFixed", true, false}, GateMode{"OffFixed", false, false})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

TEST(CancellerGate, AncOffSilencesOnlyTheRightChannel) {
  CancellerState off = started();
  CancellerState on = started();
  off.anc_on = false;
  const CaptureBlock in = tone_block();

  bool on_played = false;
  for (int b = 0; b < 10; ++b) {
    const PlaybackBlock off_out = process(&off, in);
    const PlaybackBlock on_out = process(&on, in);
    EXPECT_TRUE(right_silent(off_out)) << "block " << b;
    on_played = on_played || !right_silent(on_out);
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      ASSERT_EQ(off_out.frames[k].left, on_out.frames[k].left);
    }
    expect_same_arrays(off.weights, on.weights);
    expect_same_arrays(off.weight_delta, on.weight_delta);
  }
  EXPECT_TRUE(on_played);
  EXPECT_FALSE(all_zero(off.weights));

  // Switched on again, it sends the current y from the very next sample.
  off.anc_on = true;
  const PlaybackBlock back = process(&off, in);
  const PlaybackBlock reference = process(&on, in);
  expect_same_frames(back, reference);
  EXPECT_NE(back.frames[0].right, 0);
}

TEST(CancellerGate, FixedWeightsStayUnlessTheGuardFires) {
  CancellerState state = started();
  const CaptureBlock in = tone_block();
  for (int b = 0; b < 10; ++b) {
    process(&state, in);
  }
  ASSERT_FALSE(all_zero(state.weights));

  state.adapting = false;
  CancellerState before = state;
  const PlaybackBlock fixed_out = process(&state, in);
  expect_same_arrays(state.weights, before.weights);
  expect_same_arrays(state.weight_delta, before.weight_delta);
  EXPECT_FALSE(right_silent(fixed_out)); // the anti-noise still comes from them

  // A tap 0 of 2.0 makes y = 2x, beyond the limit as soon as |x| > 0.495.
  state.weights[0] = 2.0;
  process(&state, in);
  EXPECT_TRUE(all_zero(state.weights));
  EXPECT_TRUE(all_zero(state.weight_delta));
  for (int b = 0; b < 3; ++b) {
    EXPECT_TRUE(right_silent(process(&state, in)));
    EXPECT_TRUE(all_zero(state.weights));
  }

  state.adapting = true;
  process(&state, in);
  EXPECT_FALSE(all_zero(state.weights));
}

// One step from zero weights at the tone's peak (x = 0.8) with e = 0.5: tap 0
// moves by -mu * 0.8 * 0.5 and this very frame's anti-noise already uses it,
// y = 0.8 * w0. The rest of the block is silent, so tap 0 then only drifts by
// its momentum, a geometric sum. A negative step size adds the product.
struct FirstStepCase {
  const char* name;
  double step_size;
  int16_t right;
  double weight;
};

void PrintTo(const FirstStepCase& c, std::ostream* os) {
  *os << "step size " << c.step_size;
}

class CancellerFirstStep : public testing::TestWithParam<FirstStepCase> {};

TEST_P(CancellerFirstStep, UpdateComesBeforeTheSum) {
  CancellerState state = started();
  state.step_size = GetParam().step_size;
  state.tone_index = 10;
  CaptureBlock pulse = constant_block(0);
  pulse.samples[0] = 16384;
  const PlaybackBlock out = process(&state, pulse);
  EXPECT_EQ(out.frames[0].right, GetParam().right);
  EXPECT_NEAR(state.weights[0], GetParam().weight, 1e-15);
  for (int i = 1; i < TAP_COUNT; ++i) {
    ASSERT_EQ(state.weights[i], 0.0) << "tap " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, CancellerFirstStep,
                         testing::Values(FirstStepCase{"Normal", 0.01, -104, -0.004 / 0.99},
                                         FirstStepCase{"Reverse", -0.01, 104, 0.004 / 0.99},
                                         FirstStepCase{"StartStepSize", 0.0001, -1,
                                                       -0.00004 / 0.99},
                                         FirstStepCase{"ZeroStepSize", 0.0, 0, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CancellerUpdate, DirectionsMirrorEachOther) {
  CancellerState normal = started();
  CancellerState reverse = started();
  reverse.step_size = -0.0001;
  // The two directions mirror each other exactly, samples included.
  const CaptureBlock in = tone_block();
  for (int b = 0; b < 20; ++b) {
    const PlaybackBlock normal_out = process(&normal, in);
    const PlaybackBlock reverse_out = process(&reverse, in);
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      ASSERT_EQ(reverse_out.frames[k].right, -normal_out.frames[k].right) << "frame " << k;
    }
    for (int i = 0; i < TAP_COUNT; ++i) {
      ASSERT_EQ(reverse.weights[i], -normal.weights[i]) << "tap " << i;
      ASSERT_EQ(reverse.weight_delta[i], -normal.weight_delta[i]) << "tap " << i;
    }
  }
  EXPECT_FALSE(all_zero(normal.weights));
}

TEST(CancellerCounters, BlocksStartWhereTheCountersWrapped) {
  CancellerState state = started();
  const CaptureBlock in = constant_block(0);
  for (int b = 0; b < 90; ++b) {
    ASSERT_EQ(state.ring_pos, (200 * b) % 128) << "block " << b;
    ASSERT_EQ(state.tone_index, (200 * b) % 8000) << "block " << b;
    process(&state, in);
  }
}

class CancellerTone : public testing::TestWithParam<double> {};

TEST_P(CancellerTone, RepeatsAfterFortyBlocks) {
  const double freq = GetParam();
  CancellerState state = started();
  state.noise_freq = freq;
  const CaptureBlock in = constant_block(0);
  const PlaybackBlock first = process(&state, in);
  PlaybackBlock last = first;
  for (int b = 1; b < 40; ++b) {
    last = process(&state, in);
  }
  const PlaybackBlock again = process(&state, in);
  expect_same_frames(first, again);
  // Across the wrap the tone runs on: sample 7999 is the one just before 0.
  const double before_zero = 0.8 * std::sin(-2.0 * PI * freq / 8000.0) * 32768.0;
  EXPECT_NEAR(last.frames[BLOCK_LENGTH - 1].left, before_zero, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Frequencies, CancellerTone, testing::Values(50.0, 200.0, 1250.0, 3950.0),
                         [](const testing::TestParamInfo<double>& info) {
                           return std::to_string(static_cast<int>(info.param));
                         });

TEST(CancellerFrequency, NewFrequencyTakesEffectAtTheNextSample) {
  CancellerState state = started();
  const CaptureBlock in = constant_block(0);
  process(&state, in);
  state.noise_freq = 1000.0;
  const PlaybackBlock out = process(&state, in);
  EXPECT_EQ(state.tone_index, 400); // the counter runs on
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const double expected = 0.8 * std::sin(2.0 * PI * 1000.0 * (200 + k) / 8000.0) * 32768.0;
    ASSERT_NEAR(out.frames[k].left, expected, 1.0) << "frame " << k;
  }
}

// Overflowed arithmetic. An infinite step size turns every update into an
// infinity or a NaN; each sum is then caught by the guard, so the right channel
// is silent and the left plays on.
struct OverflowCase {
  const char* name;
  double step_size;
  int16_t mic;
};

void PrintTo(const OverflowCase& c, std::ostream* os) {
  *os << c.name;
}

class CancellerInfiniteStep : public testing::TestWithParam<OverflowCase> {};

TEST_P(CancellerInfiniteStep, InfiniteStepSizeSilencesOnlyTheRightChannel) {
  CancellerState state = started();
  CancellerState quiet = started();
  state.step_size = GetParam().step_size;
  quiet.adapting = false;
  const CaptureBlock in = constant_block(GetParam().mic);
  for (int b = 0; b < 45; ++b) {
    const PlaybackBlock out = process(&state, in);
    const PlaybackBlock tone = process(&quiet, in);
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      ASSERT_EQ(out.frames[k].right, 0) << "block " << b << " frame " << k;
      ASSERT_EQ(out.frames[k].left, tone.frames[k].left) << "block " << b << " frame " << k;
    }
    ASSERT_TRUE(all_zero(state.weights));
    ASSERT_TRUE(all_zero(state.weight_delta));
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, CancellerInfiniteStep,
                         testing::Values(OverflowCase{"PlusSilent", INF, 0},
                                         OverflowCase{"PlusLoud", INF, 12000},
                                         OverflowCase{"PlusFullScale", INF, -32768},
                                         OverflowCase{"MinusLoud", -INF, 12000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CancellerOverflow, StepSizeRaisedWithoutBoundByTheKeys) {
  CancellerState state = started();
  testing::internal::CaptureStdout();
  int presses = 0;
  while (!std::isinf(state.step_size) && presses < 100000) {
    console_handle_key(&state, 'm');
    ++presses;
  }
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::isinf(state.step_size)) << presses << " presses";

  CancellerState quiet = started();
  quiet.adapting = false;
  const CaptureBlock in = tone_block();
  for (int b = 0; b < 45; ++b) {
    const PlaybackBlock out = process(&state, in);
    const PlaybackBlock tone = process(&quiet, in);
    EXPECT_TRUE(right_silent(out)) << "block " << b;
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      ASSERT_EQ(out.frames[k].left, tone.frames[k].left) << "block " << b << " frame " << k;
    }
  }
}

TEST(CancellerOverflow, PlantedNotANumberWeightIsCleared) {
  CancellerState state = started();
  const CaptureBlock in = tone_block();
  for (int b = 0; b < 5; ++b) {
    process(&state, in);
  }
  state.weights[37] = NOT_A_NUMBER;
  state.weight_delta[90] = NOT_A_NUMBER;
  const PlaybackBlock out = process(&state, in);
  EXPECT_EQ(out.frames[0].right, 0);
  for (int i = 0; i < TAP_COUNT; ++i) {
    ASSERT_FALSE(std::isnan(state.weights[i])) << "tap " << i;
    ASSERT_FALSE(std::isnan(state.weight_delta[i])) << "tap " << i;
  }
}

} // namespace
