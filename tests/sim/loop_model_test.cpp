// The loop's theory on its own: the recursion's known results, the phase
// condition and the symmetries the predictions rely on.
#include "sim/loop_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/theory.h"

namespace {

// A bare loop: both paths of gain 1, the anti-noise's turned by `phi`, heard
// after `lag` + 1 samples, the tone from the first sample, no momentum, no
// guard, at 250 Hz, where the 128 taps leave no coupling to the conjugate gain
// (S2 = 0).
LoopConfig bare_loop(int lag, double b, double phi = 0.0) {
  LoopConfig loop;
  loop.freq = 250.0;
  loop.noise_path = 1.0;
  loop.anti_path = std::polar(1.0, -phi);
  loop.loop_delay = lag + 1;
  loop.onset = 0;
  loop.noise_rms = 0.0;
  loop.step_size = 4.0 * b / (TAP_COUNT * LOOP_TONE_AMPLITUDE * LOOP_TONE_AMPLITUDE);
  loop.momentum = 0.0;
  loop.guard = false;
  return loop;
}

// The residual's amplitude after `samples` samples.
double residual_after(const LoopConfig& loop, uint64_t samples) {
  std::vector<double> trace(samples);
  loop_simulate(loop, static_cast<double>(samples) / SAMPLE_RATE, false, trace.data(), samples);
  return trace.back();
}

// The linear bound separates decay from growth at every phase, and falls to
// zero as the phase nears +-90 degrees.
TEST(LoopModel, LinearBoundSeparatesDecayFromGrowthAndVanishesAtNinetyDegrees) {
  EXPECT_DOUBLE_EQ(loop_linear_bound(10), 2.0 * std::sin(M_PI / 42.0));
  for (int lag : {1, 3, 10, 40}) {
    double last_bound = 1.0;
    for (double degrees : {0.0, 45.0, -60.0, 80.0, -87.0}) {
      SCOPED_TRACE(testing::Message() << "lag " << lag << ", " << degrees << " deg");
      const double phi = degrees * M_PI / 180.0;
      const double bound = loop_linear_bound(lag, phi);
      EXPECT_LT(bound, last_bound);
      last_bound = bound;
      EXPECT_NEAR(loop_gain_b(bare_loop(lag, bound, phi)), bound, 1e-15);
      EXPECT_NEAR(loop_phase_degrees(bare_loop(lag, bound, phi)), degrees, 1e-9);
      // 10% off the bound the slowest root's modulus is off 1 by a few
      // thousandths of b: run for a thousand times 1 / b.
      const uint64_t samples = static_cast<uint64_t>(1000.0 / bound) + 1000;
      EXPECT_LT(residual_after(bare_loop(lag, 0.9 * bound, phi), samples), 1e-2);
      EXPECT_GT(residual_after(bare_loop(lag, 1.1 * bound, phi), samples), 10.0);
    }
    EXPECT_LT(last_bound, 0.06 * loop_linear_bound(lag));
    EXPECT_EQ(loop_linear_bound(lag, M_PI / 2.0), 0.0);
  }
}

TEST(LoopModel, WithoutDelayTheResidualFallsGeometrically) {
  // L = 1: W(k) = W(k-1) + b (1 - W(k-1)), so the residual is (1 - b)^k.
  const double b = 1e-3;
  const LoopConfig loop = bare_loop(0, b);
  const uint64_t samples = 4000;
  std::vector<double> trace(samples);
  loop_simulate(loop, 0.5, false, trace.data(), samples);
  for (uint64_t k : {0ULL, 1ULL, 10ULL, 1000ULL, 3999ULL}) {
    EXPECT_NEAR(trace[k], std::pow(1.0 - b, static_cast<double>(k)), 1e-12) << k;
  }
}

TEST(LoopModel, TheToneArrivingLaterDelaysEveryTimeByAsMuch) {
  LoopConfig loop = loop_config_for_room(room_model_defaults(), LOOP_RING_DELAY, 200.0,
                                         loop_step_after_presses(-29));
  const LoopOutcome at_once = [&] {
    LoopConfig early = loop;
    early.onset = 0;
    return loop_simulate(early, 30.0, false);
  }();
  const LoopOutcome later = loop_simulate(loop, 31.0, false); // the tone after 8000 samples
  ASSERT_GT(at_once.time_to_40, 0.0);
  EXPECT_DOUBLE_EQ(later.time_to_20, at_once.time_to_20 + 1.0);
  EXPECT_DOUBLE_EQ(later.time_to_40, at_once.time_to_40 + 1.0);
}

TEST(LoopModel, PressesMultiplyAsTheKeysDo) {
  EXPECT_DOUBLE_EQ(loop_step_after_presses(0), 0.0001);
  char text[32];
  std::snprintf(text, sizeof(text), "%.8f", loop_step_after_presses(-29));
  EXPECT_STREQ(text, "0.00000471"); // the status line after 29 presses of n
  EXPECT_NEAR(loop_step_after_presses(3), 0.0001 * std::pow(10.0 / 9.0, 3), 1e-18);
}

// With equal gains the cancelling anti-noise peaks at 0.8 of full scale, so the
// step response may overshoot by 24% before the guard clears the filter. The
// response spirals in at the loop's phase, and its first overshoot grows with
// the phase at any step size: past about 65 degrees every step size that could
// converge within minutes trips the guard.
TEST(LoopModel, TheGuardClosesTheLoopWellBeforeNinetyDegrees) {
  const double horizon = 400.0;
  double last_ceiling = 1.0;
  for (int extra : {0, 12, 20, 26}) { // 0 .. 58.5 degrees
    SCOPED_TRACE(extra);
    TheoryRoom room{room_model_defaults(), LOOP_RING_DELAY};
    room.room.anti_path.delay = extra;
    const TheoryPrediction p = theory_predict(room, 50, horizon);
    ASSERT_TRUE(p.works);
    const double ceiling = loop_step_after_presses(p.ceiling_presses);
    EXPECT_LT(ceiling, last_ceiling);
    last_ceiling = ceiling;
  }
  for (int extra : {30, 32, 36}) { // 67.5 .. 81 degrees
    TheoryRoom room{room_model_defaults(), LOOP_RING_DELAY};
    room.room.anti_path.delay = extra;
    EXPECT_FALSE(theory_predict(room, 50, horizon).works) << extra;
    for (int presses : {-30, -45, -60}) { // 0.0000042 down to 0.00000018: all trip it
      const LoopOutcome o =
          loop_simulate(theory_loop(room, 50, loop_step_after_presses(presses)), horizon, true);
      EXPECT_GT(o.guard_events, 0u) << extra << " " << presses;
    }
  }
}

TEST(LoopModel, ReversingIsTheInvertedPathAndMirroredPhasesAgree) {
  const double horizon = 60.0;
  const LoopConfig plain = loop_config_for_room(room_model_defaults(), LOOP_RING_DELAY, 200.0, 1.0);
  RoomModelConfig inverted_room = room_model_defaults();
  inverted_room.anti_path.inverted = true;
  const LoopConfig inverted = loop_config_for_room(inverted_room, LOOP_RING_DELAY, 200.0, 1.0);
  const LoopDirection normal = loop_search(plain, false, horizon);
  const LoopDirection reversed = loop_search(inverted, true, horizon);
  ASSERT_TRUE(normal.works);
  EXPECT_EQ(reversed.ceiling_presses, normal.ceiling_presses);
  EXPECT_EQ(reversed.fastest_presses, normal.fastest_presses);
  EXPECT_EQ(reversed.fastest.time_to_40, normal.fastest.time_to_40);
  EXPECT_FALSE(loop_search(inverted, false, horizon).works);
  EXPECT_FALSE(loop_search(plain, true, horizon).works);
}

TEST(LoopModel, AToneTheGuardCannotLetThroughIsNeverCancelled) {
  // The anti-noise that cancels would peak at 0.8 * 0.5 / 0.3 = 1.33.
  TheoryRoom room{room_model_defaults(), LOOP_RING_DELAY};
  room.room.anti_path.gain = 0.3;
  EXPECT_FALSE(theory_predict(room, 200, 60.0).works);
  room.room.anti_path.gain = 0.45; // 0.89: it can
  EXPECT_TRUE(theory_predict(room, 200, 60.0).works);
}

// A response of one tap is the path of that gain, delay and polarity: the
// loop, and so every prediction, comes out the same to the bit.
TEST(LoopModel, AOneTapResponseIsTheEqualGainDelayAndPolarityPath) {
  struct Path {
    double gain;
    int delay;
    bool inverted;
  };
  const Path paths[] = {{0.5, 0, false}, {0.7, 13, true}, {0.45, 35, false}};
  static RoomResponse responses[2]; // large: not on the stack
  for (const Path& anti : paths) {
    for (int freq : {50, 200, 1150, 3950}) {
      SCOPED_TRACE(testing::Message() << anti.gain << " at " << anti.delay
                                      << (anti.inverted ? " inverted, " : ", ") << freq << " Hz");
      TheoryRoom plain{room_model_defaults(), LOOP_RING_DELAY};
      plain.room.noise_path.delay = 4;
      plain.room.anti_path = RoomPath{anti.gain, anti.delay, anti.inverted};
      TheoryRoom tapped = plain;
      const RoomPath* sides[] = {&plain.room.noise_path, &plain.room.anti_path};
      RoomPath* tapped_sides[] = {&tapped.room.noise_path, &tapped.room.anti_path};
      for (int i = 0; i < 2; ++i) {
        RoomResponse& r = responses[i];
        r.length = sides[i]->delay + 3; // zeros after the tap change nothing
        std::fill(r.taps, r.taps + r.length, 0.0);
        r.taps[sides[i]->delay] = sides[i]->inverted ? -sides[i]->gain : sides[i]->gain;
        *tapped_sides[i] = RoomPath{0.0, 0, false, &r};
      }
      const LoopConfig a = theory_loop(plain, freq, 1e-4);
      const LoopConfig b = theory_loop(tapped, freq, 1e-4);
      EXPECT_EQ(a.noise_path, b.noise_path);
      EXPECT_EQ(a.anti_path, b.anti_path);
      EXPECT_EQ(a.loop_delay, b.loop_delay);
      EXPECT_EQ(a.onset, b.onset);
      const TheoryPrediction pa = theory_predict(plain, freq, 20.0);
      const TheoryPrediction pb = theory_predict(tapped, freq, 20.0);
      EXPECT_EQ(pa.phase_degrees, pb.phase_degrees);
      EXPECT_EQ(pa.works, pb.works);
      EXPECT_EQ(pa.reverse, pb.reverse);
      EXPECT_EQ(pa.ceiling_presses, pb.ceiling_presses);
      EXPECT_EQ(pa.fastest_presses, pb.fastest_presses);
      EXPECT_EQ(pa.fastest.time_to_40, pb.fastest.time_to_40);
    }
  }
}

// With a reflection, the phase is the whole response's at each tone, which no
// single delay gives, and the loop's lag is the peak's: here the direct sound
// at 11 samples and a desk's inverted reflection at 15.
TEST(LoopModel, AResponsesPhaseAtEachToneIsItsWholeSum) {
  static RoomResponse desk;
  desk.length = 40;
  std::fill(desk.taps, desk.taps + desk.length, 0.0);
  desk.taps[11] = 0.5;
  desk.taps[15] = -0.4;
  TheoryRoom room{room_model_defaults(), LOOP_RING_DELAY};
  room.room.anti_path = RoomPath{0.0, 0, false, &desk};
  // The loop's phase is -arg H_anti, H_anti = e^(-j w 8000) (0.5 e^(-11 j w) - 0.4 e^(-15 j w));
  // the ring's 8000 samples are whole periods of every allowed tone.
  struct Tone {
    int freq;
    double degrees; // written out from the sum
  };
  const Tone tones[] = {{200, 45.9}, {450, -179.3}, {550, -122.8}, {700, -37.3}};
  for (const Tone& t : tones) {
    const double w = 2.0 * M_PI * t.freq / 8000.0;
    const std::complex<double> h =
        0.5 * std::polar(1.0, -11.0 * w) - 0.4 * std::polar(1.0, -15.0 * w);
    const double expected = -std::arg(h) * 180.0 / M_PI;
    EXPECT_NEAR(theory_phase_degrees(room, t.freq), expected, 1e-9) << t.freq << " Hz";
    EXPECT_NEAR(expected, t.degrees, 0.5) << t.freq << " Hz";
    EXPECT_EQ(theory_loop(room, t.freq, 1e-4).loop_delay, LOOP_RING_DELAY + 11);
  }
  // The sign of cos phi picks the direction: normal, reverse, reverse, normal
  // (the noise path weak enough that the guard lets each through).
  room.room.noise_path.gain = 0.2;
  for (const Tone& t : tones) {
    const TheoryPrediction p = theory_predict(room, t.freq, 60.0);
    ASSERT_TRUE(p.works) << t.freq << " Hz";
    EXPECT_EQ(p.reverse, std::cos(t.degrees * M_PI / 180.0) < 0.0) << t.freq << " Hz";
  }
}

// The heat map's +-90 degree boundary follows the response's phase: the desk's
// reflection moves the first crossing from 182 Hz (the direct sound's 11
// samples alone: 90 degrees at 8000 / 44 Hz) to between 250 and 300 Hz
// (71.3 and 97.8 degrees).
TEST(Theory, TheBoundaryFollowsTheResponsesPhase) {
  static RoomResponse direct;
  static RoomResponse desk;
  for (RoomResponse* r : {&direct, &desk}) {
    r->length = 16;
    std::fill(r->taps, r->taps + r->length, 0.0);
    r->taps[11] = 0.5;
  }
  desk.taps[15] = -0.4;
  const std::vector<int> freqs{100, 150, 200, 250, 300};
  auto first_boundary = [&](const RoomResponse& anti) {
    TheoryRoom room{room_model_defaults(), LOOP_RING_DELAY};
    room.room.anti_path = RoomPath{0.0, 0, false, &anti};
    const std::string arrows = theory_overlay(room, freqs, 20.0, 1, "").arrows;
    double x = 0.0;
    EXPECT_EQ(std::sscanf(arrows.c_str(), "set arrow from first %lf", &x), 1) << arrows;
    return x;
  };
  EXPECT_NEAR(first_boundary(direct), 8000.0 / 44.0, 0.01);
  const double moved = first_boundary(desk);
  EXPECT_GT(moved, 250.0);
  EXPECT_LT(moved, 300.0);
}

TEST(Theory, KeysAndPressesAreWrittenAsTheOperatorTypesThem) {
  EXPECT_EQ(theory_presses_text(-27), "27 x n");
  EXPECT_EQ(theory_presses_text(3), "3 x m");
  EXPECT_EQ(theory_presses_text(0), "the start value");
  EXPECT_EQ(theory_keys_text(200, -29, false), "n*29");
  EXPECT_EQ(theory_keys_text(100, -27, true), "z*2 n*27 r");
  EXPECT_EQ(theory_keys_text(350, 2, false), "x*3 m*2");
  EXPECT_EQ(theory_keys_text(250, -1, true), "x n r");
  EXPECT_EQ(theory_keys_text(200, 0, false), "");
}

} // namespace
