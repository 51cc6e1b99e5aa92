// The SSE2 kernels: two doubles per register. While adapting, the lane pipeline
// with two lanes (taps q and q + 64); with fixed weights, one tap of samples t
// and t + 1 per register.
//
// A file of its own, as each instruction set's kernels are, built with -msse2
// (canceller/CMakeLists.txt). x86-64 always has SSE2, and 32-bit x86 builds
// everything with -msse2 -mfpmath=sse, so that its doubles round as on x86-64:
// the program calls these kernels without asking the processor. Where the
// compiler targets no SSE2 (other processors) the file builds to nothing.
#include "canceller/kernels.h"

#if defined(ANC_CANCELLER_SSE2)
#include <emmintrin.h>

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

namespace {

// One step of one register of the lane pipeline, for its two lanes:
//   dw = alpha dw - (mu x) e;  w = w + dw;  sum = sum + x w.
inline void sse2_lane_step(__m128d* w, __m128d* dw, __m128d* sum, const double* momentum,
                           const double* e, const double* mx, const double* x) {
  *dw = _mm_sub_pd(_mm_mul_pd(_mm_load_pd(momentum), *dw),
                   _mm_mul_pd(_mm_load_pd(mx), _mm_load_pd(e)));
  *w = _mm_add_pd(*w, *dw);
  *sum = _mm_add_pd(*sum, _mm_mul_pd(_mm_load_pd(x), *w));
}

} // namespace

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
