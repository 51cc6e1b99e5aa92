// The AVX kernels: four doubles per register, the same plan as SSE2: the lane
// pipeline with four lanes (taps q, q + 32, q + 64, q + 96) while adapting.
// Plain multiplies and adds only: no fused multiply-add.
//
// A file of its own because it is the one part of the program built for AVX
// (-mavx, canceller/CMakeLists.txt): the compiler may use AVX anywhere in it,
// so it holds only these kernels, which canceller.cpp calls once the processor
// has said it runs AVX. It builds to nothing where ANC_CANCELLER_AVX is unset
// (32-bit x86, Windows, other processors).
#include "canceller/kernels.h"

#if defined(ANC_CANCELLER_AVX)
#if !defined(__AVX__)
#error "kernels_avx.cpp is built with -mavx (canceller/CMakeLists.txt)"
#endif
#include <immintrin.h>

namespace {

// Four rows (a, b, c, d) turned into four columns.
inline void avx_transpose(__m256d* a, __m256d* b, __m256d* c, __m256d* d) {
  const __m256d lo01 = _mm256_unpacklo_pd(*a, *b);
  const __m256d hi01 = _mm256_unpackhi_pd(*a, *b);
  const __m256d lo23 = _mm256_unpacklo_pd(*c, *d);
  const __m256d hi23 = _mm256_unpackhi_pd(*c, *d);
  *a = _mm256_permute2f128_pd(lo01, lo23, 0x20);
  *b = _mm256_permute2f128_pd(hi01, hi23, 0x20);
  *c = _mm256_permute2f128_pd(lo01, lo23, 0x31);
  *d = _mm256_permute2f128_pd(hi01, hi23, 0x31);
}

} // namespace

// Table rows for four lanes: row r gets src[r + at[m]] in lane m, for
// r = 0 .. rows - 1 (rows a multiple of 4), and mu times the same into mu_rows
// when given.
void avx_gather_rows(double* table, double* mu_rows, double mu, const double* src, const int* at,
                     int rows) {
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

namespace {

// (a0, a1, a2, a3) -> (0, a0, a1, a2): a sum moves one lane up.
inline __m256d avx_lane_up(__m256d a) {
  const __m256d low_up = _mm256_permute2f128_pd(a, a, 0x08); // (0, 0, a0, a1)
  return _mm256_shuffle_pd(low_up, a, 0x5);
}

} // namespace

// One group of the lane pipeline with four lanes: steps s0 .. s0 + 3. Each
// sum first moves one lane up (lane 0 starts from 0). The sums that leave
// lane 3 at the end go to y[0 .. 3]; returns bit j set where y[j] is caught
// by the guard.
//
// The registers go by in fours, each one's weight and delta carried through
// the four steps: a weight's delta is a chain of dependent steps (a multiply,
// then a subtraction), and four of them side by side keep the multipliers and
// adders busy while each waits.
__attribute__((noinline)) int avx_lane_group(LaneData* d, int s0, double* y_out) {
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

void fixed_group_avx(const BlockData* b, int t0, const double* w, double* y) {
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
