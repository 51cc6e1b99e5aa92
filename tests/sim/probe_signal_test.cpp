// The probe's signal and its analysis, on synthetic recordings: what a
// microphone would capture from paths of known delay, gain and polarity.
#include "sim/probe_signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

struct SyntheticPath {
  double delay; // samples, fractions allowed (a windowed-sinc interpolation)
  double gain;  // signed
};

// The microphone over the whole schedule: each path hears its channel of the
// schedule delayed and scaled, plus white noise of RMS `noise` (full scale).
std::vector<int16_t> record(SyntheticPath left, SyntheticPath right, double noise = 0.0) {
  std::vector<double> mic(PROBE_SAMPLES, 0.0);
  auto add = [&](SyntheticPath path, bool is_left) {
    const double whole = std::floor(path.delay);
    const double fraction = path.delay - whole;
    const int half = fraction == 0.0 ? 0 : 32;
    for (int64_t n = 0; n < PROBE_SAMPLES; ++n) {
      double sum = 0.0;
      for (int t = -half; t <= half; ++t) {
        const int64_t source = n - static_cast<int64_t>(whole) - t;
        const ProbeFrame f = probe_frame(source);
        const double x = is_left ? f.left : f.right;
        if (x == 0.0) {
          continue;
        }
        const double u = t - fraction;
        const double sinc = u == 0.0 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
        const double window = half == 0 ? 1.0 : 0.5 + 0.5 * std::cos(M_PI * u / (half + 1));
        sum += x * sinc * window;
      }
      mic[static_cast<size_t>(n)] += path.gain * sum;
    }
  };
  add(left, true);
  add(right, false);
  std::mt19937_64 generator(7);
  std::normal_distribution<double> gauss(0.0, noise * 32768.0);
  std::vector<int16_t> samples(PROBE_SAMPLES);
  for (size_t n = 0; n < samples.size(); ++n) {
    const double v = std::round(mic[n] + (noise > 0.0 ? gauss(generator) : 0.0));
    samples[n] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
  }
  return samples;
}

TEST(ProbeSignal, TheSequenceIsMaximalLengthWithATwoValuedAutocorrelation) {
  const std::vector<int8_t>& s = probe_sequence();
  ASSERT_EQ(s.size(), static_cast<size_t>(PROBE_PERIOD));
  int sum = 0;
  for (int8_t v : s) {
    ASSERT_TRUE(v == 1 || v == -1);
    sum += v;
  }
  EXPECT_EQ(sum, 1); // 8192 ones, 8191 minus ones
  for (int lag : {0, 1, 2, 13, 200, 8000, 16382}) {
    int r = 0;
    for (int n = 0; n < PROBE_PERIOD; ++n) {
      r += s[static_cast<size_t>(n)] * s[static_cast<size_t>((n + lag) % PROBE_PERIOD)];
    }
    EXPECT_EQ(r, lag == 0 ? PROBE_PERIOD : -1) << lag;
  }
}

TEST(ProbeSignal, TheScheduleIsLeftAloneThenRightAlone) {
  for (int64_t n : {int64_t{0}, int64_t{PROBE_PERIOD}, int64_t{2 * PROBE_PERIOD - 1}}) {
    EXPECT_NE(probe_frame(n).left, 0) << n;
    EXPECT_EQ(probe_frame(n).right, 0) << n;
  }
  for (int64_t n : {int64_t{2 * PROBE_PERIOD}, int64_t{PROBE_SAMPLES - 1}}) {
    EXPECT_EQ(probe_frame(n).left, 0) << n;
    EXPECT_NE(probe_frame(n).right, 0) << n;
  }
  EXPECT_EQ(probe_frame(PROBE_SAMPLES).right, 0);
  EXPECT_EQ(std::abs(probe_frame(5).left), PROBE_LEVEL);
}

TEST(ProbeSignal, WholeDelaysGainsAndPolaritiesComeOutExactly) {
  struct Case {
    SyntheticPath left, right;
  } cases[] = {
      {{8000, 0.5}, {8000, 0.5}},
      {{7400, 0.5}, {7400, 0.5}},    // a sound server's loop, shorter than the rings
      {{8003, 0.37}, {8010, -0.5}},  // an inverted anti-noise path
      {{8250, -0.8}, {16000, 1.25}}, // the longest the room allows
      {{1, 0.125}, {0, 0.75}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.left.delay << " " << c.right.delay);
    const std::vector<int16_t> mic = record(c.left, c.right);
    ProbeResult r;
    ASSERT_TRUE(probe_analyze(mic.data(), mic.size(), &r));
    for (auto [path, want] : {std::pair{&r.left, c.left}, std::pair{&r.right, c.right}}) {
      EXPECT_TRUE(path->heard);
      EXPECT_EQ(path->delay, want.delay);
      EXPECT_EQ(path->whole_delay, static_cast<int>(want.delay));
      EXPECT_NEAR(path->gain, std::fabs(want.gain), 0.5 / PROBE_LEVEL);
      EXPECT_EQ(path->inverted, want.gain < 0.0);
    }
    EXPECT_EQ(r.noise_rms, 0.0);
    EXPECT_FALSE(r.clipped);
  }
}

TEST(ProbeSignal, AFractionalDelayKeepsItsPhaseAtEveryTone) {
  const SyntheticPath left{7400.3, 0.5};
  const SyntheticPath right{7612.75, -0.4};
  const std::vector<int16_t> mic = record(left, right);
  ProbeResult r;
  ASSERT_TRUE(probe_analyze(mic.data(), mic.size(), &r));
  EXPECT_NEAR(r.left.delay, left.delay, 0.02);
  EXPECT_NEAR(r.right.delay, right.delay, 0.02);
  EXPECT_TRUE(r.right.inverted);
  for (double freq : {50.0, 200.0, 1000.0, 3000.0}) {
    SCOPED_TRACE(freq);
    for (auto [path, want] : {std::pair{&r.left, left}, std::pair{&r.right, right}}) {
      const std::complex<double> measured = probe_path_gain(*path, freq);
      const std::complex<double> expected =
          std::polar(want.gain, -2.0 * M_PI * freq * want.delay / 8000.0);
      EXPECT_NEAR(std::abs(measured), std::fabs(want.gain), 0.01);
      EXPECT_NEAR(std::arg(measured / expected) * 180.0 / M_PI, 0.0, 0.5);
    }
  }
}

TEST(ProbeSignal, NoiseIsMeasuredAndASilentPathIsNotHeard) {
  const std::vector<int16_t> mic = record({8000, 0.5}, {8000, 0.0}, 0.001); // -60 dBFS
  ProbeResult r;
  ASSERT_TRUE(probe_analyze(mic.data(), mic.size(), &r));
  EXPECT_NEAR(20.0 * std::log10(r.noise_rms), -60.0, 0.3);
  EXPECT_TRUE(r.left.heard);
  EXPECT_NEAR(r.left.delay, 8000.0, 0.01);
  EXPECT_EQ(r.left.whole_delay, 8000);
  EXPECT_NEAR(r.left.gain, 0.5, 0.002);
  EXPECT_FALSE(r.right.heard);
}

TEST(ProbeSignal, ClippingIsFlaggedAndAShortRecordingRefused) {
  const std::vector<int16_t> loud = record({8000, 2.5}, {8000, 0.5});
  ProbeResult r;
  ASSERT_TRUE(probe_analyze(loud.data(), loud.size(), &r));
  EXPECT_TRUE(r.clipped);
  EXPECT_FALSE(probe_analyze(loud.data(), PROBE_SAMPLES - 1, &r));
}

} // namespace
