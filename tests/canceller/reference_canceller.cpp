// The plain per-sample step, kept exactly as first written: every value is
// computed in the order of the comments, with contraction off, so every build
// computes the same doubles.
#include "tests/canceller/reference_canceller.h"

#include <cmath>

namespace {

constexpr double TONE_AMPLITUDE = 0.8;
constexpr double PCM_SCALE = 32768.0;
constexpr double GUARD_LIMIT = 0.99;

// The reference sample that is `age` samples old.
double reference_at(const CancellerState* state, int age) {
  return state->ref_hist[(state->ring_pos - age + TAP_COUNT) % TAP_COUNT];
}

int16_t to_pcm(double value) {
  return static_cast<int16_t>(value * PCM_SCALE); // truncation toward zero
}

void reference_step(CancellerState* state, int16_t sample, PlaybackFrame* frame,
                    ReferenceGuardCounts* counts) {
  const int pos = state->ring_pos;

  // e(n) = s / 32768
  state->error_hist[pos] = sample / PCM_SCALE;

  // x(n) = 0.8 sin(((f * 2pi) / 8000) * n)
  const double phase = ((state->noise_freq * TWO_PI) / static_cast<double>(SAMPLE_RATE)) *
                       static_cast<double>(state->tone_index);
  state->ref_hist[pos] = std::sin(phase) * TONE_AMPLITUDE;

  // dw_i(n) = alpha dw_i(n-1) - mu x(n-i) e(n);  w_i(n) = w_i(n-1) + dw_i(n)
  if (state->adapting) {
    const double error = state->error_hist[pos];
    for (int i = 0; i < TAP_COUNT; ++i) {
      state->weight_delta[i] = state->momentum * state->weight_delta[i] -
                               state->step_size * reference_at(state, i) * error;
      state->weights[i] = state->weights[i] + state->weight_delta[i];
    }
  }

  // y(n) = sum_i w_i(n) x(n-i), summed from tap 0 to tap 127
  double y = 0.0;
  for (int i = 0; i < TAP_COUNT; ++i) {
    y = y + reference_at(state, i) * state->weights[i];
  }

  // Guard: a sum beyond 0.99 of full scale means the loop is diverging, so the
  // filter starts again from zero. A sum that is not a number (the products
  // overflowed) is treated the same way: it can neither be played nor kept.
  if (!(std::fabs(y) <= GUARD_LIMIT)) {
    if (counts != nullptr) {
      counts->fired += 1;
      counts->not_a_number += std::isnan(y) ? 1 : 0;
    }
    y = 0.0;
    for (int i = 0; i < TAP_COUNT; ++i) {
      state->weights[i] = 0.0;
      state->weight_delta[i] = 0.0;
    }
  }

  state->out_hist[pos] = state->anc_on ? y : 0.0;

  frame->left = to_pcm(state->ref_hist[pos]);
  frame->right = to_pcm(state->out_hist[pos]);

  state->ring_pos = (pos + 1) % TAP_COUNT;
  state->tone_index = (state->tone_index + 1) % TONE_PERIOD;
}

} // namespace

void reference_process_block(CancellerState* state, const CaptureBlock* in, PlaybackBlock* out,
                             ReferenceGuardCounts* counts) {
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    reference_step(state, in->samples[k], &out->frames[k], counts);
  }
}
