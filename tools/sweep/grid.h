// The sweep's cases: the grid of the options in their shard, in the CSV's
// order, and one case's run in lock step from the start values, its keys
// pressed at time 0. The cases of one frequency share its tone, computed once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/lock_step.h"
#include "sim/theory.h"
#include "tools/cli/options.h"

struct SweepCase {
  int freq;
  int presses;
  bool reverse;
  int extra_delay;
  // results
  bool done;
  double step_size;
  RunSummary summary;
};

// Every case of the options' grid in the options' shard (all of them without
// --shard), in the CSV's order: delays, then directions, then step sizes, then
// frequencies, the last changing fastest.
std::vector<SweepCase> make_cases(const Options& o);

// How many cases the options' grid has, and how many of them its shard: worked
// out, not made, for a grid may be far too large to make.
uint64_t grid_case_count(const Options& o);
uint64_t shard_case_count(const Options& o);
// About the memory a sweep or a merge takes for `cases` cases, in bytes: the
// case, its place in the index, its row's text and the run's bookkeeping.
double cases_bytes(uint64_t cases);

// A case as the messages name it: "100 Hz, -30 presses, normal, extra delay 0".
std::string describe_case(const SweepCase& c);

// The step size after `presses` presses of n (below 0) or m (above) from the
// start value, 1e-4.
double step_size_of(int presses);

// Every allowed frequency's tone, each computed once in a sweep, by the first
// worker whose case plays it, and only read after that: the cases of a
// frequency fill their cancellers' tone caches from its table instead of
// computing the sine again in every case. The tables of the frequencies that no
// case plays are never touched.
class ToneTables {
public:
  ToneTables() : tables_(new ToneTable[COUNT]) {}

  const ToneTable* of(int freq) {
    const int i = (freq - THEORY_FREQ_LOW) / THEORY_FREQ_STEP;
    std::call_once(filled_[i], [&] { tone_table_fill(&tables_[i], freq); });
    return &tables_[i];
  }

private:
  static constexpr int COUNT = (THEORY_FREQ_HIGH - THEORY_FREQ_LOW) / THEORY_FREQ_STEP + 1;
  std::unique_ptr<ToneTable[]> tables_;
  std::once_flag filled_[COUNT];
};

// One case in a simulator of the worker's own: its figures, its step size and
// its summary in `c`, which is then done. Without `tones` the case computes
// its tone itself.
void run_case(SimCase* sim, std::vector<BlockFigures>* figures, const RoomModelConfig& room,
              uint64_t blocks, SweepCase* c, ToneTables* tones);
