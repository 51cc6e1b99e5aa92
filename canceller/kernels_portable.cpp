// The portable kernels: plain C++, for any processor, with the project's flags
// alone. A file of their own, as each instruction set's kernels are, so that
// canceller.cpp holds only the choice among them. They also finish the few
// samples left at the end of a block after the guard has fired, whatever the
// kernel.
#include "canceller/kernels.h"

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
