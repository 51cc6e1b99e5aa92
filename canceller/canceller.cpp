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
// - The update is independent per tap, so 2 or 4 taps are updated per
//   instruction. The 128-term sum of one sample is a chain of dependent
//   additions that nothing may shorten, but the chains of consecutive samples
//   are independent of each other, so a group of consecutive samples is
//   computed at once: each tap's weight is carried through the group's updates
//   in a register, and the group's sums run side by side, one sample per lane,
//   each still adding its taps from 0 to 127.
// - Later samples depend on earlier ones through the weights only, and the
//   guard is the only thing that can break that: when it fires at sample k of a
//   group, the weights become zero, so the group's samples after k are simply
//   computed again from zero weights.
// - The histories are circular; the block works on straight copies of them, in
//   which x(t - i) for consecutive t, and mu x(t - i) for consecutive i, lie next
//   to each other.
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

constexpr double TWO_PI = 6.283185307179586;
constexpr double TONE_AMPLITUDE = 0.8;
constexpr double PCM_SCALE = 32768.0;
constexpr double GUARD_LIMIT = 0.99;

// The oldest reference sample that the block's first sample reaches is HISTORY
// samples before it.
constexpr int HISTORY = TAP_COUNT - 1;
constexpr int LAST = BLOCK_LENGTH - 1;
constexpr int SPAN = HISTORY + BLOCK_LENGTH;

// Samples computed together: while adapting, and with fixed weights (where
// each step is cheaper, so more chains are needed to keep the adder busy).
// Both divide the block, so that only a guard event leaves a shorter group.
constexpr int ADAPT_GROUP = 8;
constexpr int FIXED_GROUP = 20;
static_assert(BLOCK_LENGTH % ADAPT_GROUP == 0 && BLOCK_LENGTH % FIXED_GROUP == 0,
              "groups divide the block");

// One block's working copies, t counting the block's samples from 0.
struct BlockData {
  double x[SPAN];         // x[HISTORY + t] = x(t), for t = -HISTORY .. LAST
  double mx[SPAN];        // mx[LAST - t] = mu * x(t): the same range, newest first
  double e[BLOCK_LENGTH]; // e(t)
  double y[BLOCK_LENGTH]; // y(t) as summed, before the guard
  double momentum;        // alpha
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
// SSE2 kernels: two doubles per register. In the update a register holds taps
// i and i+1 of one sample; in the sums it holds one tap of samples t and t+1.

#if defined(ANC_CANCELLER_SSE2)

// dw = alpha dw - (mu x(t - i)) e(t);  returns w + dw, for taps i, i+1.
inline __m128d sse2_update(__m128d* dw, __m128d w, __m128d momentum, const double* mx,
                           const double* e) {
  *dw = _mm_sub_pd(_mm_mul_pd(momentum, *dw), _mm_mul_pd(_mm_loadu_pd(mx), _mm_load1_pd(e)));
  return _mm_add_pd(w, *dw);
}

// Updates taps i .. i+3 for samples s and s+1 and adds the four taps, in tap
// order, to the sums of samples s and s+1. The two pairs of taps are
// independent, and their updates alternate so that each one's chain of
// dependent steps runs while the other's waits.
inline __m128d sse2_quad(const BlockData* b, int s, int i, __m128d momentum, __m128d* wa,
                         __m128d* dwa, __m128d* wb, __m128d* dwb, __m128d sum) {
  const double* mx = b->mx + (LAST - s + i); // mu x(s - i), mu x(s - i - 1)
  const __m128d a0 = sse2_update(dwa, *wa, momentum, mx, &b->e[s]);
  const __m128d b0 = sse2_update(dwb, *wb, momentum, mx + 2, &b->e[s]);
  const __m128d a1 = sse2_update(dwa, a0, momentum, mx - 1, &b->e[s + 1]);
  const __m128d b1 = sse2_update(dwb, b0, momentum, mx + 1, &b->e[s + 1]);
  *wa = a1;
  *wb = b1;
  const double* x = b->x + (HISTORY + s - i); // x(s - i), x(s + 1 - i)
  // w_i+K after samples s and s + 1, K = 0 .. 3.
  sum = _mm_add_pd(sum, _mm_mul_pd(_mm_loadu_pd(x), _mm_unpacklo_pd(a0, a1)));
  sum = _mm_add_pd(sum, _mm_mul_pd(_mm_loadu_pd(x - 1), _mm_unpackhi_pd(a0, a1)));
  sum = _mm_add_pd(sum, _mm_mul_pd(_mm_loadu_pd(x - 2), _mm_unpacklo_pd(b0, b1)));
  sum = _mm_add_pd(sum, _mm_mul_pd(_mm_loadu_pd(x - 3), _mm_unpackhi_pd(b0, b1)));
  return sum;
}

void adapt_group_sse2(const BlockData* b, int t0, double* w, double* dw, double* y) {
  static_assert(ADAPT_GROUP == 8, "four pairs of samples");
  static_assert(TAP_COUNT % 4 == 0, "quads of taps");
  const __m128d momentum = _mm_set1_pd(b->momentum);
  __m128d sum0 = _mm_setzero_pd();
  __m128d sum1 = _mm_setzero_pd();
  __m128d sum2 = _mm_setzero_pd();
  __m128d sum3 = _mm_setzero_pd();
  for (int i = 0; i < TAP_COUNT; i += 4) {
    __m128d wa = _mm_loadu_pd(w + i);
    __m128d dwa = _mm_loadu_pd(dw + i);
    __m128d wb = _mm_loadu_pd(w + i + 2);
    __m128d dwb = _mm_loadu_pd(dw + i + 2);
    sum0 = sse2_quad(b, t0, i, momentum, &wa, &dwa, &wb, &dwb, sum0);
    sum1 = sse2_quad(b, t0 + 2, i, momentum, &wa, &dwa, &wb, &dwb, sum1);
    sum2 = sse2_quad(b, t0 + 4, i, momentum, &wa, &dwa, &wb, &dwb, sum2);
    sum3 = sse2_quad(b, t0 + 6, i, momentum, &wa, &dwa, &wb, &dwb, sum3);
    _mm_storeu_pd(w + i, wa);
    _mm_storeu_pd(dw + i, dwa);
    _mm_storeu_pd(w + i + 2, wb);
    _mm_storeu_pd(dw + i + 2, dwb);
  }
  _mm_storeu_pd(y + t0, sum0);
  _mm_storeu_pd(y + t0 + 2, sum1);
  _mm_storeu_pd(y + t0 + 4, sum2);
  _mm_storeu_pd(y + t0 + 6, sum3);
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
// AVX kernels: four doubles per register, the same plan as SSE2 with a 4 x 4
// transpose between the update (lanes are taps) and the sums (lanes are
// samples). Plain multiplies and adds only: no fused multiply-add.

#if defined(ANC_CANCELLER_AVX)

// dw = alpha dw - (mu x(t - i)) e(t);  returns w + dw, for taps i .. i+3.
ANC_AVX_FN inline __m256d avx_update(__m256d* dw, __m256d w, __m256d momentum, const double* mx,
                                     const double* e) {
  *dw = _mm256_sub_pd(_mm256_mul_pd(momentum, *dw),
                      _mm256_mul_pd(_mm256_loadu_pd(mx), _mm256_broadcast_sd(e)));
  return _mm256_add_pd(w, *dw);
}

// Four weight vectors, one per sample (lanes are taps), turned into four per
// tap (lanes are samples): tapK holds w_i+K after samples s, s+1, s+2, s+3.
ANC_AVX_FN inline void avx_transpose(__m256d w0, __m256d w1, __m256d w2, __m256d w3, __m256d* tap0,
                                     __m256d* tap1, __m256d* tap2, __m256d* tap3) {
  const __m256d lo01 = _mm256_unpacklo_pd(w0, w1);
  const __m256d hi01 = _mm256_unpackhi_pd(w0, w1);
  const __m256d lo23 = _mm256_unpacklo_pd(w2, w3);
  const __m256d hi23 = _mm256_unpackhi_pd(w2, w3);
  *tap0 = _mm256_permute2f128_pd(lo01, lo23, 0x20);
  *tap1 = _mm256_permute2f128_pd(hi01, hi23, 0x20);
  *tap2 = _mm256_permute2f128_pd(lo01, lo23, 0x31);
  *tap3 = _mm256_permute2f128_pd(hi01, hi23, 0x31);
}

// y(s + j) = y(s + j) + x(s + j - i - K) w_i+K, for K = 0 .. 3 in that order.
ANC_AVX_FN inline __m256d avx_add_taps(__m256d sum, const double* x, __m256d tap0, __m256d tap1,
                                       __m256d tap2, __m256d tap3) {
  sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(x), tap0));
  sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(x - 1), tap1));
  sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(x - 2), tap2));
  sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(x - 3), tap3));
  return sum;
}

// Updates taps i .. i+7 for samples s .. s+3 and adds them, in tap order, to
// the sums of samples s .. s+3. The two quads of taps are independent, and
// their updates alternate so that each one's chain of dependent steps runs
// while the other's waits.
ANC_AVX_FN inline __m256d avx_octet(const BlockData* b, int s, int i, __m256d momentum, __m256d* wa,
                                    __m256d* dwa, __m256d* wb, __m256d* dwb, __m256d sum) {
  const double* mx = b->mx + (LAST - s + i); // mu x(s - i) .. mu x(s - i - 3)
  const double* e = &b->e[s];
  const __m256d a0 = avx_update(dwa, *wa, momentum, mx, e);
  const __m256d b0 = avx_update(dwb, *wb, momentum, mx + 4, e);
  const __m256d a1 = avx_update(dwa, a0, momentum, mx - 1, e + 1);
  const __m256d b1 = avx_update(dwb, b0, momentum, mx + 3, e + 1);
  const __m256d a2 = avx_update(dwa, a1, momentum, mx - 2, e + 2);
  const __m256d b2 = avx_update(dwb, b1, momentum, mx + 2, e + 2);
  const __m256d a3 = avx_update(dwa, a2, momentum, mx - 3, e + 3);
  const __m256d b3 = avx_update(dwb, b2, momentum, mx + 1, e + 3);
  *wa = a3;
  *wb = b3;
  const double* x = b->x + (HISTORY + s - i); // x(s - i) .. x(s + 3 - i)
  __m256d tap0, tap1, tap2, tap3;
  avx_transpose(a0, a1, a2, a3, &tap0, &tap1, &tap2, &tap3);
  sum = avx_add_taps(sum, x, tap0, tap1, tap2, tap3);
  avx_transpose(b0, b1, b2, b3, &tap0, &tap1, &tap2, &tap3);
  sum = avx_add_taps(sum, x - 4, tap0, tap1, tap2, tap3);
  return sum;
}

// The taps go by in octets, and each octet's weights pass through the first
// four samples of the group and then through the last four. The second pass
// of octet k - 1 runs alongside the first pass of octet k: the two are
// independent, so neither waits for the other's chain of dependent updates,
// and each sample still gets its taps in order 0 .. 127.
ANC_AVX_FN void adapt_group_avx(const BlockData* b, int t0, double* w, double* dw, double* y) {
  static_assert(ADAPT_GROUP == 8, "two quads of samples");
  static_assert(TAP_COUNT % 8 == 0, "octets of taps");
  const __m256d momentum = _mm256_set1_pd(b->momentum);
  __m256d sum0 = _mm256_setzero_pd(); // y(t0) .. y(t0 + 3)
  __m256d sum1 = _mm256_setzero_pd(); // y(t0 + 4) .. y(t0 + 7)
  // Octet 0 through samples t0 .. t0 + 3.
  __m256d wa = _mm256_loadu_pd(w);
  __m256d dwa = _mm256_loadu_pd(dw);
  __m256d wb = _mm256_loadu_pd(w + 4);
  __m256d dwb = _mm256_loadu_pd(dw + 4);
  sum0 = avx_octet(b, t0, 0, momentum, &wa, &dwa, &wb, &dwb, sum0);
  for (int i = 8; i < TAP_COUNT; i += 8) {
    // Octet i / 8 through samples t0 .. t0 + 3 ...
    __m256d na = _mm256_loadu_pd(w + i);
    __m256d dna = _mm256_loadu_pd(dw + i);
    __m256d nb = _mm256_loadu_pd(w + i + 4);
    __m256d dnb = _mm256_loadu_pd(dw + i + 4);
    sum0 = avx_octet(b, t0, i, momentum, &na, &dna, &nb, &dnb, sum0);
    // ... and the octet before it through samples t0 + 4 .. t0 + 7.
    sum1 = avx_octet(b, t0 + 4, i - 8, momentum, &wa, &dwa, &wb, &dwb, sum1);
    _mm256_storeu_pd(w + i - 8, wa);
    _mm256_storeu_pd(dw + i - 8, dwa);
    _mm256_storeu_pd(w + i - 4, wb);
    _mm256_storeu_pd(dw + i - 4, dwb);
    wa = na;
    dwa = dna;
    wb = nb;
    dwb = dnb;
  }
  // The last octet through samples t0 + 4 .. t0 + 7.
  sum1 = avx_octet(b, t0 + 4, TAP_COUNT - 8, momentum, &wa, &dwa, &wb, &dwb, sum1);
  _mm256_storeu_pd(w + TAP_COUNT - 8, wa);
  _mm256_storeu_pd(dw + TAP_COUNT - 8, dwa);
  _mm256_storeu_pd(w + TAP_COUNT - 4, wb);
  _mm256_storeu_pd(dw + TAP_COUNT - 4, dwb);
  _mm256_storeu_pd(y + t0, sum0);
  _mm256_storeu_pd(y + t0 + 4, sum1);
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

// Computes y(t0) .. y(t0 + count - 1) from the weights after sample t0 - 1,
// leaving the weights (while adapting) as after sample t0 + count - 1.
void compute_group(CancellerState* state, const BlockData* b, int t0, int count,
                   CancellerKernel kernel, double* y) {
  if (state->adapting) {
    if (count == ADAPT_GROUP) {
#if defined(ANC_CANCELLER_AVX)
      if (kernel == CANCELLER_KERNEL_AVX) {
        adapt_group_avx(b, t0, state->weights, state->weight_delta, y);
        return;
      }
#endif
#if defined(ANC_CANCELLER_SSE2)
      if (kernel == CANCELLER_KERNEL_SSE2) {
        adapt_group_sse2(b, t0, state->weights, state->weight_delta, y);
        return;
      }
#endif
    }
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

void process_block(CancellerState* state, const CaptureBlock* in, PlaybackBlock* out,
                   CancellerKernel kernel) {
  BlockData b;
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
  // mu x(t), the first factor of every update term: the same product for each
  // (sample, tap) pair that reaches the same reference sample.
  for (int t = -HISTORY; t <= LAST; ++t) {
    b.mx[LAST - t] = state->step_size * b.x[HISTORY + t];
  }
  b.momentum = state->momentum;

  const int group = state->adapting ? ADAPT_GROUP : FIXED_GROUP;
  int t0 = 0;
  while (t0 < BLOCK_LENGTH) {
    const int count = BLOCK_LENGTH - t0 < group ? BLOCK_LENGTH - t0 : group;
    compute_group(state, &b, t0, count, kernel, b.y);
    // Guard: a sum beyond 0.99 of full scale means the loop is diverging, so
    // the filter starts again from zero. A sum that is not a number (the
    // products overflowed) is treated the same way: it can neither be played
    // nor kept. The group's samples after the first one it catches were
    // computed from the weights it clears, so they are computed again.
    int fired = -1;
    for (int t = t0; t < t0 + count; ++t) {
      if (!(std::fabs(b.y[t]) <= GUARD_LIMIT)) {
        fired = t;
        break;
      }
    }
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

void canceller_process_block_using(CancellerState* state, const CaptureBlock* in,
                                   PlaybackBlock* out, CancellerKernel kernel) {
  process_block(state, in, out, resolve_kernel(kernel));
}

void canceller_process_block(CancellerState* state, const CaptureBlock* in, PlaybackBlock* out) {
  process_block(state, in, out, resolve_kernel(CANCELLER_KERNEL_AUTO));
}
