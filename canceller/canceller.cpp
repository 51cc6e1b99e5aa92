// Adaptive noise canceller: LMS with momentum (the heavy-ball form of gradient
// descent) on a 128-tap FIR filter fed with the very tone it has to cancel.
//
// The reference x is a pure tone that the program synthesises itself, so the
// filter only has to learn one gain and one phase: those of the path from the
// anti-noise speaker to the microphone. The microphone hears what is left of the
// tone, and that residual e is the error that drives the update. The momentum
// term carries a little of the previous change into the next, which smooths the
// descent without changing its fixed point.
//
// Per sample t, in this order (i is the tap, 0 .. 127):
//   e(t)   = s(t) / 32768
//   x(t)   = sin(((f * 2pi) / 8000) * n) * 0.8
//   dw_i   = alpha * dw_i - (mu * x(t - i)) * e(t)      only while adapting
//   w_i    = w_i + dw_i
//   y(t)   = (((0 + x(t) w_0) + x(t - 1) w_1) + ...) + x(t - 127) w_127
//   guard: if not |y(t)| <= 0.99, then y(t) = 0 and every w_i = dw_i = 0
//
// Every one of those operations is carried out exactly as written, with
// contraction off, so every build computes the same doubles and plays the same
// samples. What is fast here is only how they are scheduled:
//
// - mu x(t - i) is the first product of every update term, and the same
//   double for every (sample, tap) pair that reaches the same reference
//   sample (mu only changes between blocks), so it is formed once per
//   reference sample and block. The update then costs three multiplications
//   and two additions a tap, and the sum one of each.
// - Each tap's weight depends only on its own past, so the SSE2 and AVX
//   kernels, while adapting, run a lane pipeline: a register of L lanes (2 or
//   4) holds taps 128 / L apart, so that lane m covers taps m 128 / L to
//   (m + 1) 128 / L - 1, one per register, and lane m runs 4 m samples behind
//   lane 0. A sample's 128-term sum is a chain of dependent additions in tap
//   order that nothing may shorten or reorder; it passes through the lanes:
//   lane 0 adds its taps to it, four samples later lane 1 goes on from the
//   value lane 0 left with the next taps, and so on, and it leaves the last
//   lane whole. The sums of four consecutive samples run side by side, each
//   carried up one lane every four samples, and each weight is carried
//   through those four samples in a register; nothing in the loop moves data
//   between lanes but that hand-over of the sums.
// - Later samples depend on earlier ones through the weights only, and the
//   guard is the only thing that can break that: when it fires at sample k,
//   the weights become zero, so the samples after k are simply computed again
//   from zero weights.
// - The histories are circular; the block works on straight copies of them,
//   and the lane pipeline on tables of them in lane order.
// - The tone repeats every 8000 samples, so each x(n) is computed once per
//   frequency and kept in the state's tone cache.
//
// The kernels are one file per instruction set (kernels_portable.cpp,
// kernels_sse2.cpp, kernels_avx.cpp, through kernels.h); this file chooses
// among them and does the rest.
#include "canceller/canceller.h"

#include <cmath>
#include <cstring>

#include "canceller/canceller_kernels.h"
#include "canceller/kernels.h"

namespace {

constexpr double TONE_AMPLITUDE = 0.8;
constexpr double PCM_SCALE = 32768.0;

double tone_sample(double noise_freq, int32_t n) {
  // x(n) = 0.8 sin(((f * 2pi) / 8000) * n)
  const double phase =
      ((noise_freq * TWO_PI) / static_cast<double>(SAMPLE_RATE)) * static_cast<double>(n);
  return std::sin(phase) * TONE_AMPLITUDE;
}

// Empties the tone cache when it belongs to another frequency. Bits are
// compared, so that -0.0 and 0.0, or a NaN, are each their own key.
void refresh_tone_cache(CancellerState* state) {
  if (std::memcmp(&state->tone_cache_freq, &state->noise_freq, sizeof(double)) != 0) {
    std::memcpy(&state->tone_cache_freq, &state->noise_freq, sizeof(double));
    std::memset(state->tone_cache_filled, 0, sizeof(state->tone_cache_filled));
  }
}

// x(n) for 0 <= n < TONE_PERIOD, from the cache, computed on first use.
double cached_tone_sample(CancellerState* state, int32_t n) {
  const uint64_t bit = uint64_t{1} << (n % 64);
  uint64_t* word = &state->tone_cache_filled[n / 64];
  if ((*word & bit) == 0) {
    state->tone_cache[n] = tone_sample(state->noise_freq, n);
    *word |= bit;
  }
  return state->tone_cache[n];
}

// Whether tone_cache[first .. first + count - 1] are all filled (count >= 1).
bool tone_cache_holds(const CancellerState* state, int first, int count) {
  const int last = first + count - 1;
  for (int word = first / 64; word <= last / 64; ++word) {
    uint64_t mask = ~uint64_t{0};
    if (word == first / 64) {
      mask &= ~uint64_t{0} << (first % 64);
    }
    if (word == last / 64) {
      mask &= ~uint64_t{0} >> (63 - last % 64);
    }
    if ((state->tone_cache_filled[word] & mask) != mask) {
      return false;
    }
  }
  return true;
}

// x(t) = 0.8 sin(((f * 2pi) / 8000) * n) for the block's samples, the counter n
// stepping on modulo 8000 from *counter, which is left as after the block.
void fill_tone(CancellerState* state, double* x, int32_t* counter) {
  refresh_tone_cache(state);
  int32_t n = *counter;
  if (n < 0 || n >= TONE_PERIOD) {
    // A counter set from outside its range: computed step by step, uncached.
    for (int t = 0; t < BLOCK_LENGTH; ++t) {
      x[t] = tone_sample(state->noise_freq, n);
      n = (n + 1) % TONE_PERIOD;
    }
    *counter = n;
    return;
  }
  // Runs of consecutive n, up to the wrap.
  int t = 0;
  while (t < BLOCK_LENGTH) {
    const int run = BLOCK_LENGTH - t < TONE_PERIOD - n ? BLOCK_LENGTH - t : TONE_PERIOD - n;
    if (tone_cache_holds(state, n, run)) {
      std::memcpy(x + t, state->tone_cache + n, sizeof(double) * run);
    } else {
      for (int k = 0; k < run; ++k) {
        x[t + k] = cached_tone_sample(state, n + k);
      }
    }
    t += run;
    n = n + run == TONE_PERIOD ? 0 : n + run;
  }
  *counter = n;
}

// Copies `count` entries of a history, oldest first, starting at ring position
// `pos` (0 .. TAP_COUNT - 1), in at most two straight runs.
void read_ring(const double* ring, int pos, double* to, int count) {
  const int first = count < TAP_COUNT - pos ? count : TAP_COUNT - pos;
  for (int k = 0; k < first; ++k) {
    to[k] = ring[pos + k];
  }
  for (int k = first; k < count; ++k) {
    to[k] = ring[k - first];
  }
}

// The reverse: `count` (at most TAP_COUNT) values into a history from `pos`.
void write_ring(double* ring, int pos, const double* from, int count) {
  const int first = count < TAP_COUNT - pos ? count : TAP_COUNT - pos;
  for (int k = 0; k < first; ++k) {
    ring[pos + k] = from[k];
  }
  for (int k = first; k < count; ++k) {
    ring[k - first] = from[k];
  }
}

int16_t to_pcm(double value) {
  return static_cast<int16_t>(value * PCM_SCALE); // truncation toward zero
}

CancellerKernel resolve_kernel(CancellerKernel kernel) {
  if (kernel == CANCELLER_KERNEL_AUTO) {
    if (canceller_kernel_available(CANCELLER_KERNEL_AVX)) {
      return CANCELLER_KERNEL_AVX;
    }
    if (canceller_kernel_available(CANCELLER_KERNEL_SSE2)) {
      return CANCELLER_KERNEL_SSE2;
    }
    return CANCELLER_KERNEL_PORTABLE;
  }
  return canceller_kernel_available(kernel) ? kernel : CANCELLER_KERNEL_PORTABLE;
}

// The guard's test: a sum beyond 0.99 of full scale, or one that is not a
// number (the products overflowed), can neither be played nor kept.
bool guard_fires(double y) {
  return !(std::fabs(y) <= GUARD_LIMIT);
}

// mu x(t) for the portable kernels, once per block.
void fill_mx(const CancellerState* state, BlockData* b) {
  if (b->mx_ready) {
    return;
  }
  for (int t = -HISTORY; t <= LAST; ++t) {
    b->mx[LAST - t] = state->step_size * b->x[HISTORY + t];
  }
  b->mx_ready = true;
}

// Computes y(t0) .. y(t0 + count - 1) from the weights after sample t0 - 1,
// leaving the weights (while adapting) as after sample t0 + count - 1.
void compute_group(CancellerState* state, BlockData* b, int t0, int count, CancellerKernel kernel,
                   double* y) {
  if (state->adapting) {
    fill_mx(state, b);
    adapt_group_portable(b, t0, count, state->weights, state->weight_delta, y);
  } else {
    if (count == FIXED_GROUP) {
#if defined(ANC_CANCELLER_AVX)
      if (kernel == CANCELLER_KERNEL_AVX) {
        fixed_group_avx(b, t0, state->weights, y);
        return;
      }
#endif
#if defined(ANC_CANCELLER_SSE2)
      if (kernel == CANCELLER_KERNEL_SSE2) {
        fixed_group_sse2(b, t0, state->weights, y);
        return;
      }
#endif
    }
    fixed_group_portable(b, t0, count, state->weights, y);
  }
}

// Lanes of the pipeline that `kernel` runs while adapting (0: none).
int pipeline_lanes(CancellerKernel kernel) {
  switch (kernel) {
#if defined(ANC_CANCELLER_AVX)
  case CANCELLER_KERNEL_AVX:
    return 4;
#endif
#if defined(ANC_CANCELLER_SSE2)
  case CANCELLER_KERNEL_SSE2:
    return 2;
#endif
  default:
    return 0;
  }
}

// Table rows: row r gets src[r + at[m]] in lane m, for r = 0 .. rows - 1
// (rows a multiple of the lanes), and mu times the same into mu_rows when
// given.
void gather_rows(CancellerKernel kernel, double* table, double* mu_rows, double mu,
                 const double* src, const int* at, int rows) {
#if defined(ANC_CANCELLER_AVX)
  if (kernel == CANCELLER_KERNEL_AVX) {
    avx_gather_rows(table, mu_rows, mu, src, at, rows);
    return;
  }
#endif
#if defined(ANC_CANCELLER_SSE2)
  sse2_gather_rows(table, mu_rows, mu, src, at, rows);
#endif
  (void)kernel, (void)table, (void)mu_rows, (void)mu, (void)src, (void)at, (void)rows;
}

// The lane pipeline's tables for the whole block (see LaneData).
void fill_lane_tables(const CancellerState* state, const BlockData* b, CancellerKernel kernel,
                      LaneData* d) {
  const int lanes = pipeline_lanes(kernel);
  const int seg = TAP_COUNT / lanes;
  const int x_rows = seg - 1 + BLOCK_LENGTH + PIPE_STEPS * (lanes - 1);
  const int e_rows = BLOCK_LENGTH + PIPE_STEPS * (lanes - 1);
  d->lanes = lanes;
  int x_at[MAX_LANES];
  int e_at[MAX_LANES];
  for (int m = 0; m < lanes; ++m) {
    x_at[m] = -(seg - 1) - m * (PIPE_STEPS + seg);
    e_at[m] = -PIPE_STEPS * m;
    d->momentum[m] = b->momentum;
  }
  // mu x: the same product for each (sample, tap) pair that reaches the same
  // reference sample.
  gather_rows(kernel, d->x, d->mx, state->step_size, b->x + HISTORY, x_at,
              (x_rows + lanes - 1) / lanes * lanes);
  gather_rows(kernel, d->e, nullptr, 0.0, b->e, e_at, e_rows);
}

// Lane m's weights and deltas between the state and the register rows.
void load_lane(const CancellerState* state, LaneData* d, int m) {
  const int lanes = d->lanes;
  const int seg = TAP_COUNT / lanes;
  for (int q = 0; q < seg; ++q) {
    d->w[q * lanes + m] = state->weights[seg * m + q];
    d->dw[q * lanes + m] = state->weight_delta[seg * m + q];
  }
}

void save_lane(CancellerState* state, const LaneData* d, int m) {
  const int lanes = d->lanes;
  const int seg = TAP_COUNT / lanes;
  for (int q = 0; q < seg; ++q) {
    state->weights[seg * m + q] = d->w[q * lanes + m];
    state->weight_delta[seg * m + q] = d->dw[q * lanes + m];
  }
}

// Runs samples t0 .. t0 + count - 1 (count a multiple of PIPE_STEPS) through
// the lane pipeline, writing their sums to b->y. Returns the first sample the
// guard catches (its sum written as summed; the weights in `state` are then
// partly updated, and to be cleared), or -1 when there is none (the weights
// then as after the last sample).
int adapt_run_lanes(CancellerState* state, BlockData* b, LaneData* d, int t0, int count,
                    CancellerKernel kernel) {
  const int lanes = d->lanes;
  const int groups = count / PIPE_STEPS;
  for (int k = 0; k < PIPE_STEPS * lanes; ++k) {
    d->sum[k] = 0.0;
  }
  // Group g moves lane m over samples t0 + PIPE_STEPS (g - m) + j, j = 0 .. 3,
  // where 0 <= g - m < groups. Outside that a lane is idle: what it computes
  // there is never used, since its weights are taken from the state when its
  // first group comes and given back after its last, and the sums it carries
  // belong to no sample of the run. The last lane hands out the whole sums of
  // samples t0 + PIPE_STEPS (g - lanes + 1) + j.
  double idle_sums[PIPE_STEPS];
  for (int g = 0; g < groups + lanes - 1; ++g) {
    if (g < lanes) {
      load_lane(state, d, g);
    }
    const int first = t0 + PIPE_STEPS * (g - lanes + 1);
    double* y = g >= lanes - 1 ? b->y + first : idle_sums;
    int caught = 0;
#if defined(ANC_CANCELLER_AVX)
    if (kernel == CANCELLER_KERNEL_AVX) {
      caught = avx_lane_group(d, t0 + PIPE_STEPS * g, y);
    }
#endif
#if defined(ANC_CANCELLER_SSE2)
    if (kernel == CANCELLER_KERNEL_SSE2) {
      caught = sse2_lane_group(d, t0 + PIPE_STEPS * g, y);
    }
#endif
    if (g >= lanes - 1 && caught != 0) {
      int j = 0;
      while ((caught & (1 << j)) == 0) {
        ++j;
      }
      return first + j;
    }
    const int done = g - groups + 1; // the lane whose last group this was
    if (done >= 0) {
      save_lane(state, d, done);
    }
  }
  return -1;
}

void process_block(CancellerState* state, const CaptureBlock* in, PlaybackBlock* out,
                   CancellerKernel kernel) {
  BlockData b;
  b.x = b.x_padded + PAD;
  b.e = b.e_padded + PAD;
  for (int k = 0; k < PAD; ++k) {
    b.x_padded[k] = 0.0;
    b.x_padded[PAD + SPAN + k] = 0.0;
    b.e_padded[k] = 0.0;
    b.e_padded[PAD + BLOCK_LENGTH + k] = 0.0;
  }
  const int pos0 = state->ring_pos;

  // The reference samples before the block, oldest first, from the ring.
  read_ring(state->ref_hist, (pos0 + 1) % TAP_COUNT, b.x, HISTORY);
  // x(t) = 0.8 sin(((f * 2pi) / 8000) * n), n counting on modulo 8000.
  int32_t n = state->tone_index;
  fill_tone(state, b.x + HISTORY, &n);
  // e(t) = s(t) / 32768
  for (int t = 0; t < BLOCK_LENGTH; ++t) {
    b.e[t] = in->samples[t] / PCM_SCALE;
  }
  b.momentum = state->momentum;
  b.mx_ready = false;

  // While adapting, the SSE2 and AVX kernels run the lane pipeline over as
  // many whole groups as are left, and the portable kernel the rest.
  const int lanes = state->adapting ? pipeline_lanes(kernel) : 0;
  LaneData lane_data;
  bool tables_ready = false;
  const int group = state->adapting ? ADAPT_GROUP : FIXED_GROUP;
  int t0 = 0;
  while (t0 < BLOCK_LENGTH) {
    const int left = BLOCK_LENGTH - t0;
    int count = 0;
    int fired = -1;
    if (lanes > 0 && left >= PIPE_STEPS) {
      if (!tables_ready) {
        fill_lane_tables(state, &b, kernel, &lane_data);
        tables_ready = true;
      }
      count = left - left % PIPE_STEPS;
      fired = adapt_run_lanes(state, &b, &lane_data, t0, count, kernel);
    } else {
      count = left < group ? left : group;
      compute_group(state, &b, t0, count, kernel, b.y);
      for (int t = t0; t < t0 + count; ++t) {
        if (guard_fires(b.y[t])) {
          fired = t;
          break;
        }
      }
    }
    // Guard: the filter starts again from zero. The samples after the first
    // one it catches were computed from the weights it clears, so they are
    // computed again.
    if (fired < 0) {
      t0 += count;
      continue;
    }
    b.y[fired] = 0.0;
    for (int i = 0; i < TAP_COUNT; ++i) {
      state->weights[i] = 0.0;
      state->weight_delta[i] = 0.0;
    }
    t0 = fired + 1;
  }

  // Gate: what is sent is y(t) while ANC is on, else 0.
  if (!state->anc_on) {
    for (int t = 0; t < BLOCK_LENGTH; ++t) {
      b.y[t] = 0.0;
    }
  }
  // Frame t: left = x(t) 32768, right = sent(t) 32768, each truncated.
  for (int t = 0; t < BLOCK_LENGTH; ++t) {
    out->frames[t].left = to_pcm(b.x[HISTORY + t]);
    out->frames[t].right = to_pcm(b.y[t]);
  }
  // The histories get sample t at ring position pos0 + t; only the last
  // TAP_COUNT of the block's samples survive in them.
  const int kept = BLOCK_LENGTH < TAP_COUNT ? BLOCK_LENGTH : TAP_COUNT;
  const int from = BLOCK_LENGTH - kept;
  const int pos = (pos0 + from) % TAP_COUNT;
  write_ring(state->error_hist, pos, b.e + from, kept);
  write_ring(state->ref_hist, pos, b.x + HISTORY + from, kept);
  write_ring(state->out_hist, pos, b.y + from, kept);
  state->ring_pos = (pos0 + BLOCK_LENGTH) % TAP_COUNT;
  state->tone_index = n;
}

} // namespace

bool canceller_kernel_available(CancellerKernel kernel) {
  switch (kernel) {
  case CANCELLER_KERNEL_AUTO:
  case CANCELLER_KERNEL_PORTABLE:
    return true;
  case CANCELLER_KERNEL_SSE2:
#if defined(ANC_CANCELLER_SSE2)
    return true;
#else
    return false;
#endif
  case CANCELLER_KERNEL_AVX:
#if defined(ANC_CANCELLER_AVX)
    return __builtin_cpu_supports("avx");
#else
    return false;
#endif
  }
  return false;
}

void canceller_init(CancellerState* state) {
  state->step_size = CANCELLER_START_STEP_SIZE;
  state->momentum = CANCELLER_START_MOMENTUM;
  state->noise_freq = CANCELLER_START_NOISE_FREQ;
  state->tone_index = 0;
  state->ring_pos = 0;
  state->anc_on = true;
  state->adapting = true;
  for (int i = 0; i < TAP_COUNT; ++i) {
    state->error_hist[i] = 0.0;
    state->ref_hist[i] = 0.0;
    state->out_hist[i] = 0.0;
    state->weights[i] = 0.0;
    state->weight_delta[i] = 0.0;
  }
  state->tone_cache_freq = state->noise_freq;
  std::memset(state->tone_cache_filled, 0, sizeof(state->tone_cache_filled));
}

void tone_table_fill(ToneTable* table, double noise_freq) {
  table->noise_freq = noise_freq;
  for (int32_t n = 0; n < TONE_PERIOD; ++n) {
    table->samples[n] = tone_sample(noise_freq, n);
  }
}

void canceller_take_tone(CancellerState* state, const ToneTable* table) {
  if (std::memcmp(&table->noise_freq, &state->noise_freq, sizeof(double)) != 0) {
    return;
  }
  refresh_tone_cache(state);
  std::memcpy(state->tone_cache, table->samples, sizeof(state->tone_cache));
  for (int n = 0; n < TONE_PERIOD; n += 64) {
    const int bits = TONE_PERIOD - n < 64 ? TONE_PERIOD - n : 64;
    state->tone_cache_filled[n / 64] = ~uint64_t{0} >> (64 - bits);
  }
}

void canceller_process_block_using(CancellerState* state, const CaptureBlock* in,
                                   PlaybackBlock* out, CancellerKernel kernel) {
  process_block(state, in, out, resolve_kernel(kernel));
}

void canceller_process_block(CancellerState* state, const CaptureBlock* in, PlaybackBlock* out) {
  process_block(state, in, out, resolve_kernel(CANCELLER_KERNEL_AUTO));
}
