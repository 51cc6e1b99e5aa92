// What canceller.cpp shares with its kernels, which live one file per
// instruction set (kernels_portable.cpp, kernels_sse2.cpp, kernels_avx.cpp):
// one block's working copies, the lane pipeline's tables, their sizes, and the
// kernels' entry points. Only canceller.cpp and those files include it; the
// tests and benchmarks choose a kernel through canceller_kernels.h.
//
// Each kernel file is compiled with its instruction set's flags
// (canceller/CMakeLists.txt), so nothing here may be code that more than one
// file compiles (an inline function, a template): the linker could keep the
// AVX file's copy of it for every caller, on any processor.
#pragma once

#include <cstdint>

#include "canceller/canceller.h"

// The kernels this build has. SSE2 wherever the compiler targets it (x86-64;
// 32-bit x86, built with -msse2). AVX on x86-64, chosen at run time; it is left
// out of Windows builds, where the compiler cannot be relied on to align the
// stack for 32-byte spills.
#if defined(__SSE2__)
#define ANC_CANCELLER_SSE2 1
#endif
#if defined(__x86_64__) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
#define ANC_CANCELLER_AVX 1
#endif

// The guard's limit: |y(t)| beyond it (or not a number) clears the filter.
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

// Portable kernels (kernels_portable.cpp): `count` samples from t0, at most
// FIXED_GROUP. While adapting, from the weights and deltas in w and dw, left
// as after the last sample; with fixed weights, from w.
void adapt_group_portable(const BlockData* b, int t0, int count, double* w, double* dw, double* y);
void fixed_group_portable(const BlockData* b, int t0, int count, const double* w, double* y);

#if defined(ANC_CANCELLER_SSE2)
// SSE2 kernels (kernels_sse2.cpp): two lanes.
void sse2_gather_rows(double* table, double* mu_rows, double mu, const double* src, const int* at,
                      int rows);
int sse2_lane_group(LaneData* d, int s0, double* y);
void fixed_group_sse2(const BlockData* b, int t0, const double* w, double* y);
#endif

#if defined(ANC_CANCELLER_AVX)
// AVX kernels (kernels_avx.cpp): four lanes. Call them only where
// canceller_kernel_available(CANCELLER_KERNEL_AVX).
void avx_gather_rows(double* table, double* mu_rows, double mu, const double* src, const int* at,
                     int rows);
int avx_lane_group(LaneData* d, int s0, double* y_out);
void fixed_group_avx(const BlockData* b, int t0, const double* w, double* y);
#endif
