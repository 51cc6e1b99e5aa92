// What probe prints: the measured paths, the noise floor, the room options that
// reproduce the loop, and the recommendation from the loop's theory.
#pragma once

#include <cstdio>
#include <string>

#include "sim/probe_signal.h"
#include "sim/theory.h"

// The room options that reproduce the measured loop in the virtual room, whose
// rings add 8000 samples in front of both paths. A loop shorter than that is
// lengthened by whole multiples of 160 samples (a multiple of every allowed
// tone's period, so no tone's phase changes; only the times grow).
struct ProbeEquivalent {
  std::string room_options;    // for run, sweep (and predict)
  int lengthened;              // samples added to both paths to fit the room (0 if none)
  std::string predict_options; // for predict: the loop as measured, via --delay
  bool rounded;                // a delay had a fraction, rounded to whole samples
};

ProbeEquivalent probe_equivalent(const ProbeResult& result);

// Prints the measurement and, when both paths were heard, the recommendation
// (the start frequency and the best tones near it), from the model over the
// measured responses within `seconds`. False when there is none: a path was
// not heard.
bool probe_print(FILE* out, const ProbeResult& result, double seconds, int jobs);
