// The canceller's per-sample step written out plainly, one sample at a time and
// in the order of its equations: the tone from sin() every sample, the update and
// the output sum as plain loops over the circular index. The program's canceller
// is checked against it sample for sample and field by field, and the
// benchmarks measure it as the plain loop. It is not part of the program.
#pragma once

#include "canceller/canceller.h"

// What the guard did, so that a test can make sure its inputs reach it.
struct ReferenceGuardCounts {
  long fired;        // sums that the guard replaced by 0
  long not_a_number; // of them, sums that were NaN
};

// Runs the plain per-sample step for each of the BLOCK_LENGTH samples of `in`,
// in order, on the fields of `state` that the canceller describes (any derived
// cache it carries is neither read nor written). Adds to `counts` if given.
void reference_process_block(CancellerState* state, const CaptureBlock* in, PlaybackBlock* out,
                             ReferenceGuardCounts* counts = nullptr);
