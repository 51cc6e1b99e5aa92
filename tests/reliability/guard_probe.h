// A second, plain implementation of the canceller's per-sample step, run beside
// the real one on the same input so that the tests can count what the real one
// does not report: how often the divergence guard cleared the weights. After
// every block the tests compare both states and outputs bit for bit, so the
// count is the real canceller's count, whatever its inner loops look like.
#pragma once

#include <cmath>
#include <cstring>

#include "canceller/canceller.h"

struct GuardProbe {
  CancellerState state;
  long guard_trips;     // samples at which the guard cleared the weights
  long non_finite_sums; // of those, the ones whose sum was not a number or infinite
};

inline void guard_probe_init(GuardProbe* probe) {
  canceller_init(&probe->state);
  probe->guard_trips = 0;
  probe->non_finite_sums = 0;
}

// One block through the plain step; `out` receives the frames it would play.
inline void guard_probe_block(GuardProbe* probe, const CaptureBlock* in, PlaybackBlock* out) {
  CancellerState* s = &probe->state;
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const int pos = s->ring_pos;
    s->error_hist[pos] = in->samples[k] / 32768.0;
    const double phase = ((s->noise_freq * 6.283185307179586) / 8000.0) * s->tone_index;
    s->ref_hist[pos] = std::sin(phase) * 0.8;
    if (s->adapting) {
      for (int i = 0; i < TAP_COUNT; ++i) {
        const double x = s->ref_hist[(pos - i + TAP_COUNT) % TAP_COUNT];
        s->weight_delta[i] =
            s->momentum * s->weight_delta[i] - s->step_size * x * s->error_hist[pos];
        s->weights[i] = s->weights[i] + s->weight_delta[i];
      }
    }
    double y = 0.0;
    for (int i = 0; i < TAP_COUNT; ++i) {
      y = y + s->ref_hist[(pos - i + TAP_COUNT) % TAP_COUNT] * s->weights[i];
    }
    if (!(std::fabs(y) <= 0.99)) {
      ++probe->guard_trips;
      if (!std::isfinite(y)) {
        ++probe->non_finite_sums;
      }
      y = 0.0;
      for (int i = 0; i < TAP_COUNT; ++i) {
        s->weights[i] = 0.0;
        s->weight_delta[i] = 0.0;
      }
    }
    s->out_hist[pos] = s->anc_on ? y : 0.0;
    out->frames[k].left = static_cast<int16_t>(s->ref_hist[pos] * 32768.0);
    out->frames[k].right = static_cast<int16_t>(s->out_hist[pos] * 32768.0);
    s->ring_pos = (pos + 1) % TAP_COUNT;
    s->tone_index = (s->tone_index + 1) % TONE_PERIOD;
  }
}

inline bool same_doubles(const double* a, const double* b) {
  return std::memcmp(a, b, sizeof(double) * TAP_COUNT) == 0;
}

// True when the two states hold the same bits in every field.
inline bool same_state(const CancellerState& a, const CancellerState& b) {
  return std::memcmp(&a.step_size, &b.step_size, sizeof(double)) == 0 && a.momentum == b.momentum &&
         a.noise_freq == b.noise_freq && a.tone_index == b.tone_index && a.ring_pos == b.ring_pos &&
         a.anc_on == b.anc_on && a.adapting == b.adapting &&
         same_doubles(a.error_hist, b.error_hist) && same_doubles(a.ref_hist, b.ref_hist) &&
         same_doubles(a.out_hist, b.out_hist) && same_doubles(a.weights, b.weights) &&
         same_doubles(a.weight_delta, b.weight_delta);
}

// True when no array of the state holds a NaN or an infinity.
inline bool all_finite(const CancellerState& s) {
  for (int i = 0; i < TAP_COUNT; ++i) {
    if (!std::isfinite(s.error_hist[i]) || !std::isfinite(s.ref_hist[i]) ||
        !std::isfinite(s.out_hist[i]) || !std::isfinite(s.weights[i]) ||
        !std::isfinite(s.weight_delta[i])) {
      return false;
    }
  }
  return true;
}
