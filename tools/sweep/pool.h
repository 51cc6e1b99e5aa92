// The sweep's workers: the cases run on a pool of threads while the main
// thread writes their rows in order and draws the progress, and the signals
// that stop a sweep and keep its finished cases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli/options.h"
#include "tools/cli/output.h"
#include "tools/sweep/grid.h"

// The signals that came while the sweep's cases ran: outputs_catch_signals
// counts them here from when the CSV is opened until the cases are done.
extern CaughtSignals sweep_interrupted;

// The last line of a sweep that signals stopped. `kept`: its finished cases
// are in its CSV.
void say_interrupted(const Options& o, size_t finished, size_t total, bool kept, const char* note);

// Runs the cases not done on `jobs` threads. The main thread writes each
// finished case to `csv` in order as soon as the ones before it are written,
// and draws the progress. A signal, or a write that fails, stops the sweep:
// the cases running then are finished first, and from then on every finished
// case is written as it comes, in any order. A second signal gives up the
// running cases: once every finished case is written, the process ends there
// (exit status 130). Returns false when writing failed.
bool run_cases(std::vector<SweepCase>* cases, const Options& o, uint64_t blocks, size_t threads,
               FILE* csv, size_t* written, std::string* why);
