// The canceller in a closed loop. The microphone hears what the two speakers
// played one second earlier (the 40 slots that the rings keep in flight), each
// with a gain of 0.5, as if both stood at the same spot:
//   mic(n) = sat16(0.5 * left(n - 8000) + 0.5 * right(n - 8000)).
// With a small step size the anti-noise learns to meet the tone and the
// microphone falls silent; with the start step size the delayed loop overshoots
// and the divergence guard keeps clearing the filter.
#include "canceller/canceller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr int DELAY_BLOCKS = SLOT_COUNT; // 8000 samples: one second
constexpr int BLOCKS_PER_SECOND = SAMPLE_RATE / BLOCK_LENGTH;
constexpr int SECONDS = 20;

int16_t saturate(double value) {
  return static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0));
}

double max_abs_weight(const CancellerState& state) {
  double largest = 0.0;
  for (double w : state.weights) {
    largest = std::max(largest, std::fabs(w));
  }
  return largest;
}

struct LoopRun {
  double tone_rms;              // the tone alone as heard at the microphone
  double residual_rms[SECONDS]; // the microphone, second by second
  int collapses[SECONDS];       // blocks after which the weights collapsed
};

// A guard event clears every weight; the filter then regrows from zero for the
// rest of the block. A block whose largest weight ends below a tenth of where it
// began counts as one (several events in one block count once).
void run_loop(double freq, double step_size, LoopRun* run) {
  static CancellerState state;
  static PlaybackBlock played[DELAY_BLOCKS];
  canceller_init(&state);
  state.noise_freq = freq;
  state.step_size = step_size;
  for (PlaybackBlock& block : played) {
    for (PlaybackFrame& frame : block.frames) {
      frame = PlaybackFrame{0, 0};
    }
  }

  double tone_energy = 0.0;
  for (int s = 0; s < SECONDS; ++s) {
    double energy = 0.0;
    run->collapses[s] = 0;
    for (int b = 0; b < BLOCKS_PER_SECOND; ++b) {
      PlaybackBlock& slot = played[(s * BLOCKS_PER_SECOND + b) % DELAY_BLOCKS];
      CaptureBlock mic;
      for (int k = 0; k < BLOCK_LENGTH; ++k) {
        mic.samples[k] = saturate(0.5 * slot.frames[k].left + 0.5 * slot.frames[k].right);
        energy += static_cast<double>(mic.samples[k]) * mic.samples[k];
      }
      const double before = max_abs_weight(state);
      canceller_process_block(&state, &mic, &slot);
      if (max_abs_weight(state) < 0.1 * before) {
        ++run->collapses[s];
      }
      if (s == 0) {
        for (const PlaybackFrame& frame : slot.frames) {
          const double heard = saturate(0.5 * frame.left);
          tone_energy += heard * heard;
        }
      }
    }
    run->residual_rms[s] = std::sqrt(energy / SAMPLE_RATE);
  }
  run->tone_rms = std::sqrt(tone_energy / SAMPLE_RATE);
}

double level_db(double rms, double reference) {
  return rms > 0.0 ? 20.0 * std::log10(rms / reference) : -INFINITY;
}

class CancellerConvergence : public testing::TestWithParam<double> {};

TEST_P(CancellerConvergence, SmallStepSizeSilencesTheMicrophone) {
  static LoopRun run;
  run_loop(GetParam(), 5e-6, &run);
  ASSERT_GT(run.tone_rms, 9000.0); // 0.5 * 0.8 * 32768 / sqrt(2) = 9268

  // Second 0 is still silent (the first blocks are on their way); second 1 is
  // the tone without anti-noise.
  EXPECT_NEAR(level_db(run.residual_rms[1], run.tone_rms), 0.0, 0.5);
  int first_below_40 = -1;
  for (int s = 1; s < SECONDS; ++s) {
    const double db = level_db(run.residual_rms[s], run.tone_rms);
    if (first_below_40 < 0 && db < -40.0) {
      first_below_40 = s;
    }
    EXPECT_EQ(run.collapses[s], 0) << "second " << s;
  }
  const double final_db = level_db(run.residual_rms[SECONDS - 1], run.tone_rms);
  std::printf("%6.0f Hz  mu 5e-6: %6.1f dB in second %d, -40 dB first in second %d\n", GetParam(),
              final_db, SECONDS - 1, first_below_40);
  EXPECT_LT(final_db, -40.0);
  // It stays there: the last five seconds are all 40 dB down.
  for (int s = SECONDS - 5; s < SECONDS; ++s) {
    EXPECT_LT(level_db(run.residual_rms[s], run.tone_rms), -40.0) << "second " << s;
  }
  EXPECT_GE(first_below_40, 2);
  EXPECT_LE(first_below_40, 12);
}

TEST_P(CancellerConvergence, StartStepSizeKeepsTrippingTheGuard) {
  static LoopRun run;
  run_loop(GetParam(), 0.0001, &run);
  int total = 0;
  int late = 0;
  for (int s = 0; s < SECONDS; ++s) {
    total += run.collapses[s];
    late += s >= SECONDS - 5 ? run.collapses[s] : 0;
  }
  double worst_db = -INFINITY;
  for (int s = SECONDS - 5; s < SECONDS; ++s) {
    worst_db = std::max(worst_db, level_db(run.residual_rms[s], run.tone_rms));
  }
  std::printf("%6.0f Hz  mu 1e-4: %d guard collapses in %d s (%d in the last 5 s), loudest "
              "late second %.1f dB\n",
              GetParam(), total, SECONDS, late, worst_db);
  EXPECT_GE(total, 20);
  EXPECT_GE(late, 3);
  EXPECT_GT(worst_db, -20.0); // never cancelled
}

INSTANTIATE_TEST_SUITE_P(Frequencies, CancellerConvergence,
                         testing::Values(100.0, 200.0, 450.0, 1000.0, 2500.0),
                         [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param)) + "Hz";
                         });

} // namespace
