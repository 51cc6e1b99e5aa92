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
#include "canceller/canceller.h"

#include "canceller/canceller_kernels.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define ANC_CANCELLER_SSE2 1
#endif
// The AVX kernel is chosen at run time. It is left out of Windows builds, where
// the compiler cannot be relied on to align the stack for 32-byte spills.
#if defined(__x86_64__) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ANC_CANCELLER_AVX 1
#define ANC_AVX_FN __attribute__((target("avx")))
#endif

namespace {

constexpr double TONE_AMPLITUDE = 0.8;
constexpr double PCM_SCALE = 32768.0;
constexpr double GUARD_LIMIT = 0.99;

// The oldest reference sample that the block's first sample reaches is HISTORY
// samples before it.
constexpr int HISTORY = TAP_COUNT - 1;
constexpr int LAST = BLOCK_LENGTH - 1;
constexpr int SPAN = HISTORY + BLOCK_LENGTH;

// Samples computed together by the portable kernels: while adapting, and with
// fixed weights (where each step is cheaper, so more chains are needed to keep
// the adder busy). Both divide the block, so that only a guard event leaves a
// shorter group.
constexpr int ADAPT_GROUP = 8;
constexpr int FIXED_GROUP = 20;
static_assert(BLOCK_LENGTH % ADAPT_GROUP == 0 && BLOCK_LENGTH % FIXED_GROUP == 0,
              "groups divide the block");

// The lane pipeline of the SSE2 and AVX kernels while adapting (see below):
// each group moves every lane on by PIPE_STEPS samples, and lane m runs
// PIPE_STEPS * m samples behind lane 0.
constexpr int PIPE_STEPS = 4;
constexpr int MAX_LANES = 4;
static_assert(BLOCK_LENGTH % PIPE_STEPS == 0, "groups divide the block");
// The tables run PIPE_STEPS * (lanes - 1) steps past the block's last sample,
// and their reference rows from (taps per lane - 1) before its first.
constexpr int PIPE_TAIL = PIPE_STEPS * (MAX_LANES - 1);
constexpr int PIPE_X_ROWS = TAP_COUNT / 2 - 1 + BLOCK_LENGTH + PIPE_TAIL;
constexpr int PIPE_E_ROWS = BLOCK_LENGTH + PIPE_TAIL;

// Zeros on both sides of the block's copies of x and e, which the lane
// pipeline's tables read past their ends.
constexpr int PAD = 16;

// One block's working copies, t counting the block's samples from 0.
struct BlockData {
  double x_padded[PAD + SPAN + PAD];
  double e_padded[PAD + BLOCK_LENGTH + PAD];
  double* x;              // x[HISTORY + t] = x(t), for t = -HISTORY .. LAST
  double* e;              // e[t] = e(t)
  double mx[SPAN];        // mx[LAST - t] = mu * x(t): the same range, newest first
  double y[BLOCK_LENGTH]; // y(t) as summed, before the guard
  double momentum;        // alpha
  bool mx_ready;          // mx filled (only the portable kernels read it)
};

// The lane pipeline's tables and registers in memory, for `lanes` lanes of
// SEG = TAP_COUNT / lanes taps each. Row r of a table holds one register's
// lanes, lane m at r * lanes + m.
struct LaneData {
  // Reference rows, rho = r - (SEG - 1) from -(SEG - 1) to LAST + PIPE_TAIL:
  // lane m of row rho holds x(rho - m (PIPE_STEPS + SEG)), and 0 where that is
  // outside the block's span.
  alignas(32) double x[PIPE_X_ROWS * MAX_LANES];
  alignas(32) double mx[PIPE_X_ROWS * MAX_LANES]; // mu times the same
  // Error rows, s from 0 to LAST + PIPE_TAIL: lane m holds e(s - PIPE_STEPS m),
  // and 0 outside the block.
  alignas(32) double e[PIPE_E_ROWS * MAX_LANES];
  // Register q's weights and deltas (lane m: tap SEG m + q), and each group
  // sample's partial sum.
  alignas(32) double w[TAP_COUNT];
  alignas(32) double dw[TAP_COUNT];
  alignas(32) double sum[PIPE_STEPS * MAX_LANES];
  alignas(32) double momentum[MAX_LANES]; // alpha in every lane
  int lanes;
};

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

// ---------------------------------------------------------------------------
// Portable kernels: `count` samples from t0, in plain C++. They also finish the
// few samples left at the end of a block after the guard has fired.

void adapt_group_portable(const BlockData* b, int t0, int count, double* w, double* dw, double* y) {
  double sum[FIXED_GROUP];
  for (int j = 0; j < count; ++j) {
    sum[j] = 0.0;
  }
  for (int i = 0; i < TAP_COUNT; ++i) {
    double wi = w[i];
    double dwi = dw[i];
    for (int j = 0; j < count; ++j) {
      const int t = t0 + j;
      // dw_i = alpha dw_i - (mu x(t - i)) e(t);  w_i = w_i + dw_i
      dwi = b->momentum * dwi - b->mx[LAST - t + i] * b->e[t];
      wi = wi + dwi;
      // y(t) = y(t) + x(t - i) w_i
      sum[j] = sum[j] + b->x[HISTORY + t - i] * wi;
    }
    w[i] = wi;
    dw[i] = dwi;
  }
  for (int j = 0; j < count; ++j) {
    y[t0 + j] = sum[j];
  }
}

void fixed_group_portable(const BlockData* b, int t0, int count, const double* w, double* y) {
  double sum[FIXED_GROUP];
  for (int j = 0; j < count; ++j) {
    sum[j] = 0.0;
  }
  for (int i = 0; i < TAP_COUNT; ++i) {
    for (int j = 0; j < count; ++j) {
      // y(t) = y(t) + x(t - i) w_i
      sum[j] = sum[j] + b->x[HISTORY + t0 + j - i] * w[i];
    }
  }
  for (int j = 0; j < count; ++j) {
    y[t0 + j] = sum[j];
  }
}

// ---------------------------------------------------------------------------
// SSE2 kernels: two doubles per register. While adapting, the lane pipeline
// with two lanes (taps q and q + 64); with fixed weights, one tap of samples t
// and t + 1 per register.

#if defined(ANC_CANCELLER_SSE2)

// Table rows for two lanes: row r gets src[r + at[0]], src[r + at[1]], for
// r = 0 .. rows - 1 (rows even), and mu times the same into mu_rows when given.
void sse2_gather_rows(double* table, double* mu_rows, double mu, const double* src, const int* at,
                      int rows) {
  const __m128d mu2 = _mm_set1_pd(mu);
  for (int r = 0; r < rows; r += 2) {
    const __m128d a = _mm_loadu_pd(src + r + at[0]);
    const __m128d b = _mm_loadu_pd(src + r + at[1]);
    const __m128d row0 = _mm_unpacklo_pd(a, b);
    const __m128d row1 = _mm_unpackhi_pd(a, b);
    _mm_store_pd(table + 2 * r, row0);
    _mm_store_pd(table + 2 * r + 2, row1);
    if (mu_rows != nullptr) {
      _mm_store_pd(mu_rows + 2 * r, _mm_mul_pd(mu2, row0));
      _mm_store_pd(mu_rows + 2 * r + 2, _mm_mul_pd(mu2, row1));
    }
  }
}

// One step of one register of the lane pipeline, for its two lanes:
//   dw = alpha dw - (mu x) e;  w = w + dw;  sum = sum + x w.
inline void sse2_lane_step(__m128d* w, __m128d* dw, __m128d* sum, const double* momentum,
                           const double* e, const double* mx, const double* x) {
  *dw = _mm_sub_pd(_mm_mul_pd(_mm_load_pd(momentum), *dw),
                   _mm_mul_pd(_mm_load_pd(mx), _mm_load_pd(e)));
  *w = _mm_add_pd(*w, *dw);
  *sum = _mm_add_pd(*sum, _mm_mul_pd(_mm_load_pd(x), *w));
}

// One group of the lane pipeline with two lanes: steps s0 .. s0 + 3. Each
// sum first moves one lane up (lane 0 starts from 0). The sums that leave
// lane 1 at the end go to y[0 .. 3]; returns bit j set where y[j] is caught
// by the guard.
__attribute__((noinline)) int sse2_lane_group(LaneData* d, int s0, double* y) {
  constexpr int L = 2;
  constexpr int SEG = TAP_COUNT / L;
  static_assert(PIPE_STEPS == 4, "four steps a group");
  const __m128d zero = _mm_setzero_pd();
  __m128d sum0 = _mm_unpacklo_pd(zero, _mm_load_pd(d->sum + 0 * L));
  __m128d sum1 = _mm_unpacklo_pd(zero, _mm_load_pd(d->sum + 1 * L));
  __m128d sum2 = _mm_unpacklo_pd(zero, _mm_load_pd(d->sum + 2 * L));
  __m128d sum3 = _mm_unpacklo_pd(zero, _mm_load_pd(d->sum + 3 * L));
  const double* e = d->e + s0 * L;
  // Register q at step s0 + j reads row rho = s0 + j - q.
  const double* x = d->x + (s0 + SEG - 1) * L;
  const double* mx = d->mx + (s0 + SEG - 1) * L;
  for (int q = 0; q < SEG; ++q) {
    double* w_at = d->w + q * L;
    double* dw_at = d->dw + q * L;
    __m128d w = _mm_load_pd(w_at);
    __m128d dw = _mm_load_pd(dw_at);
    const int r = -q * L;
    sse2_lane_step(&w, &dw, &sum0, d->momentum, e + 0 * L, mx + r + 0 * L, x + r + 0 * L);
    sse2_lane_step(&w, &dw, &sum1, d->momentum, e + 1 * L, mx + r + 1 * L, x + r + 1 * L);
    sse2_lane_step(&w, &dw, &sum2, d->momentum, e + 2 * L, mx + r + 2 * L, x + r + 2 * L);
    sse2_lane_step(&w, &dw, &sum3, d->momentum, e + 3 * L, mx + r + 3 * L, x + r + 3 * L);
    _mm_store_pd(w_at, w);
    _mm_store_pd(dw_at, dw);
  }
  _mm_store_pd(d->sum + 0 * L, sum0);
  _mm_store_pd(d->sum + 1 * L, sum1);
  _mm_store_pd(d->sum + 2 * L, sum2);
  _mm_store_pd(d->sum + 3 * L, sum3);
  const __m128d y01 = _mm_unpackhi_pd(sum0, sum1);
  const __m128d y23 = _mm_unpackhi_pd(sum2, sum3);
  _mm_storeu_pd(y, y01);
  _mm_storeu_pd(y + 2, y23);
  // |y| <= 0.99, false for a NaN.
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
  const __m128d limit = _mm_set1_pd(GUARD_LIMIT);
  const int kept = _mm_movemask_pd(_mm_cmple_pd(_mm_and_pd(y01, magnitude), limit)) |
                   _mm_movemask_pd(_mm_cmple_pd(_mm_and_pd(y23, magnitude), limit)) << 2;
  return ~kept & 15;
}

void fixed_group_sse2(const BlockData* b, int t0, const double* w, double* y) {
  constexpr int PAIRS = FIXED_GROUP / 2;
  static_assert(FIXED_GROUP % 2 == 0, "pairs of samples");
  __m128d sum[PAIRS];
  for (int p = 0; p < PAIRS; ++p) {
    sum[p] = _mm_setzero_pd();
  }
  for (int i = 0; i < TAP_COUNT; ++i) {
    // y(t) = y(t) + x(t - i) w_i, for t = t0 .. t0 + FIXED_GROUP - 1
    const __m128d wi = _mm_load1_pd(w + i);
    const double* x = b->x + (HISTORY + t0 - i);
    for (int p = 0; p < PAIRS; ++p) {
      sum[p] = _mm_add_pd(sum[p], _mm_mul_pd(_mm_loadu_pd(x + 2 * p), wi));
    }
  }
  for (int p = 0; p < PAIRS; ++p) {
    _mm_storeu_pd(y + t0 + 2 * p, sum[p]);
  }
}

#endif

// ---------------------------------------------------------------------------
// AVX kernels: four doubles per register, the same plan as SSE2: the lane
// pipeline with four lanes (taps q, q + 32, q + 64, q + 96) while adapting.
// Plain multiplies and adds only: no fused multiply-add.

#if defined(ANC_CANCELLER_AVX)

// Four rows (a, b, c, d) turned into four columns.
ANC_AVX_FN inline void avx_transpose(__m256d* a, __m256d* b, __m256d* c, __m256d* d) {
  const __m256d lo01 = _mm256_unpacklo_pd(*a, *b);
  const __m256d hi01 = _mm256_unpackhi_pd(*a, *b);
  const __m256d lo23 = _mm256_unpacklo_pd(*c, *d);
  const __m256d hi23 = _mm256_unpackhi_pd(*c, *d);
  *a = _mm256_permute2f128_pd(lo01, lo23, 0x20);
  *b = _mm256_permute2f128_pd(hi01, hi23, 0x20);
  *c = _mm256_permute2f128_pd(lo01, lo23, 0x31);
  *d = _mm256_permute2f128_pd(hi01, hi23, 0x31);
}

// Table rows for four lanes: row r gets src[r + at[m]] in lane m, for
// r = 0 .. rows - 1 (rows a multiple of 4), and mu times the same into mu_rows
// when given.
ANC_AVX_FN void avx_gather_rows(double* table, double* mu_rows, double mu, const double* src,
                                const int* at, int rows) {
  const __m256d mu4 = _mm256_set1_pd(mu);
  for (int r = 0; r < rows; r += 4) {
    __m256d a = _mm256_loadu_pd(src + r + at[0]);
    __m256d b = _mm256_loadu_pd(src + r + at[1]);
    __m256d c = _mm256_loadu_pd(src + r + at[2]);
    __m256d d = _mm256_loadu_pd(src + r + at[3]);
    avx_transpose(&a, &b, &c, &d);
    _mm256_store_pd(table + 4 * r, a);
    _mm256_store_pd(table + 4 * r + 4, b);
    _mm256_store_pd(table + 4 * r + 8, c);
    _mm256_store_pd(table + 4 * r + 12, d);
    if (mu_rows != nullptr) {
      _mm256_store_pd(mu_rows + 4 * r, _mm256_mul_pd(mu4, a));
      _mm256_store_pd(mu_rows + 4 * r + 4, _mm256_mul_pd(mu4, b));
      _mm256_store_pd(mu_rows + 4 * r + 8, _mm256_mul_pd(mu4, c));
      _mm256_store_pd(mu_rows + 4 * r + 12, _mm256_mul_pd(mu4, d));
    }
  }
}

// (a0, a1, a2, a3) -> (0, a0, a1, a2): a sum moves one lane up.
ANC_AVX_FN inline __m256d avx_lane_up(__m256d a) {
  const __m256d low_up = _mm256_permute2f128_pd(a, a, 0x08); // (0, 0, a0, a1)
  return _mm256_shuffle_pd(low_up, a, 0x5);
}

// One group of the lane pipeline with four lanes: steps s0 .. s0 + 3. Each
// sum first moves one lane up (lane 0 starts from 0). The sums that leave
// lane 3 at the end go to y[0 .. 3]; returns bit j set where y[j] is caught
// by the guard.
//
// The registers go by in fours, each one's weight and delta carried through
// the four steps: a weight's delta is a chain of dependent steps (a multiply,
// then a subtraction), and four of them side by side keep the multipliers and
// adders busy while each waits.
__attribute__((noinline)) ANC_AVX_FN int avx_lane_group(LaneData* d, int s0, double* y_out) {
  constexpr int L = 4;
  constexpr int SEG = TAP_COUNT / L;
  constexpr int R = 4; // registers at a time
  static_assert(PIPE_STEPS == 4 && SEG % R == 0, "four steps a group, fours of registers");
  const __m256d momentum = _mm256_load_pd(d->momentum);
  __m256d sum[PIPE_STEPS];
  for (int j = 0; j < PIPE_STEPS; ++j) {
    sum[j] = avx_lane_up(_mm256_load_pd(d->sum + j * L));
  }
  const double* e = d->e + s0 * L;
  // Register q at step s0 + j reads row rho = s0 + j - q.
  const double* x = d->x + (s0 + SEG - 1) * L;
  const double* mx = d->mx + (s0 + SEG - 1) * L;
  for (int q = 0; q < SEG; q += R) {
    double* w_at = d->w + q * L;
    double* dw_at = d->dw + q * L;
    __m256d w[R];
    __m256d dw[R];
    for (int k = 0; k < R; ++k) {
      w[k] = _mm256_load_pd(w_at + k * L);
      dw[k] = _mm256_load_pd(dw_at + k * L);
    }
    for (int j = 0; j < PIPE_STEPS; ++j) {
      const int row = (j - q) * L; // register q + k: row - k L
      const __m256d ej = _mm256_load_pd(e + j * L);
      // dw = alpha dw - (mu x) e
      for (int k = 0; k < R; ++k) {
        dw[k] = _mm256_sub_pd(_mm256_mul_pd(momentum, dw[k]),
                              _mm256_mul_pd(_mm256_load_pd(mx + row - k * L), ej));
      }
      // w = w + dw
      for (int k = 0; k < R; ++k) {
        w[k] = _mm256_add_pd(w[k], dw[k]);
      }
      // sum = sum + x w, register by register
      for (int k = 0; k < R; ++k) {
        sum[j] = _mm256_add_pd(sum[j], _mm256_mul_pd(_mm256_load_pd(x + row - k * L), w[k]));
      }
    }
    for (int k = 0; k < R; ++k) {
      _mm256_store_pd(w_at + k * L, w[k]);
      _mm256_store_pd(dw_at + k * L, dw[k]);
    }
  }
  for (int j = 0; j < PIPE_STEPS; ++j) {
    _mm256_store_pd(d->sum + j * L, sum[j]);
  }
  // (sum0[3], sum1[3], sum2[3], sum3[3])
  const __m256d y = _mm256_permute2f128_pd(_mm256_unpackhi_pd(sum[0], sum[1]),
                                           _mm256_unpackhi_pd(sum[2], sum[3]), 0x31);
  _mm256_storeu_pd(y_out, y);
  // |y| <= 0.99, false for a NaN.
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  const __m256d kept =
      _mm256_cmp_pd(_mm256_and_pd(y, magnitude), _mm256_set1_pd(GUARD_LIMIT), _CMP_LE_OQ);
  return ~_mm256_movemask_pd(kept) & 15;
}

ANC_AVX_FN void fixed_group_avx(const BlockData* b, int t0, const double* w, double* y) {
  constexpr int QUADS = FIXED_GROUP / 4;
  static_assert(FIXED_GROUP % 4 == 0, "quads of samples");
  __m256d sum[QUADS];
  for (int q = 0; q < QUADS; ++q) {
    sum[q] = _mm256_setzero_pd();
  }
  for (int i = 0; i < TAP_COUNT; ++i) {
    // y(t) = y(t) + x(t - i) w_i, for t = t0 .. t0 + FIXED_GROUP - 1
    const __m256d wi = _mm256_broadcast_sd(w + i);
    const double* x = b->x + (HISTORY + t0 - i);
    for (int q = 0; q < QUADS; ++q) {
      sum[q] = _mm256_add_pd(sum[q], _mm256_mul_pd(_mm256_loadu_pd(x + 4 * q), wi));
    }
  }
  for (int q = 0; q < QUADS; ++q) {
    _mm256_storeu_pd(y + t0 + 4 * q, sum[q]);
  }
}

#endif

// ---------------------------------------------------------------------------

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
