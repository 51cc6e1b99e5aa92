// The arithmetic kernels behind canceller_process_block, for the tests that
// check each one against the plain loop and for the benchmarks that time them.
// Every kernel computes the same doubles in the same order and so gives the same
// samples; they differ only in how many of those operations run side by side.
#pragma once

#include "canceller/canceller.h"

enum CancellerKernel {
  CANCELLER_KERNEL_AUTO,     // the fastest one this processor runs (what the program uses)
  CANCELLER_KERNEL_PORTABLE, // plain C++, any processor
  CANCELLER_KERNEL_SSE2,     // 2 doubles per instruction (x86 with SSE2)
  CANCELLER_KERNEL_AVX,      // 4 doubles per instruction (x86-64 with AVX, chosen at run time)
};

// Whether `kernel` is built in and this processor can run it.
bool canceller_kernel_available(CancellerKernel kernel);

// canceller_process_block with the given kernel; one that is not available
// falls back to the portable one.
void canceller_process_block_using(CancellerState* state, const CaptureBlock* in,
                                   PlaybackBlock* out, CancellerKernel kernel);
