#include "tools/sweep/grid.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "console/console.h"
#include "tools/cli/shard.h"

uint64_t grid_case_count(const Options& o) {
  const uint64_t directions = (o.sweep.normal ? 1 : 0) + (o.sweep.reverse ? 1 : 0);
  uint64_t count = static_cast<uint64_t>(o.sweep.delays.size()) * directions;
  // At most UINT64_MAX, which no sweep fits.
  for (uint64_t values : {grid_count(o.sweep.presses), grid_count(o.sweep.freqs)}) {
    if (__builtin_mul_overflow(count, values, &count)) {
      return UINT64_MAX;
    }
  }
  return count;
}

uint64_t shard_case_count(const Options& o) {
  const uint64_t all = grid_case_count(o);
  if (o.sweep.shard_count <= 0) {
    return all;
  }
  const uint64_t k = static_cast<uint64_t>(o.sweep.shard_index);
  const uint64_t n = static_cast<uint64_t>(o.sweep.shard_count);
  return k < all ? (all - k + n - 1) / n : 0;
}

double cases_bytes(uint64_t cases) {
  return static_cast<double>(cases) * static_cast<double>(sizeof(SweepCase) + 320);
}

std::vector<SweepCase> make_cases(const Options& o) {
  std::vector<SweepCase> cases;
  cases.reserve(shard_case_count(o));
  size_t index = 0;
  for (int delay : o.sweep.delays) {
    for (int dir = 0; dir < 2; ++dir) {
      if ((dir == 0 && !o.sweep.normal) || (dir == 1 && !o.sweep.reverse)) {
        continue;
      }
      for (uint64_t p = 0; p < grid_count(o.sweep.presses); ++p) {
        for (uint64_t f = 0; f < grid_count(o.sweep.freqs); ++f) {
          if (!in_shard(o, index++)) {
            continue;
          }
          SweepCase c{};
          c.freq = static_cast<int>(grid_value(o.sweep.freqs, f));
          c.presses = static_cast<int>(grid_value(o.sweep.presses, p));
          c.reverse = dir == 1;
          c.extra_delay = delay;
          cases.push_back(c);
        }
      }
    }
  }
  return cases;
}

namespace {

// The keys that bring the start values to a case's settings, all at time 0.
std::vector<KeyEvent> case_keys(const SweepCase& c) {
  std::vector<KeyEvent> keys;
  const int start = THEORY_START_FREQ;
  for (int f = start; f > c.freq; f -= FREQ_STEP) {
    keys.push_back(KeyEvent{0, 'z'});
  }
  for (int f = start; f < c.freq; f += FREQ_STEP) {
    keys.push_back(KeyEvent{0, 'x'});
  }
  for (int p = 0; p < std::abs(c.presses); ++p) {
    keys.push_back(KeyEvent{0, c.presses < 0 ? 'n' : 'm'});
  }
  if (c.reverse) {
    keys.push_back(KeyEvent{0, 'r'});
  }
  return keys;
}

} // namespace

double step_size_of(int presses) {
  return step_size_after_presses(CANCELLER_START_STEP_SIZE, presses);
}

void run_case(SimCase* sim, std::vector<BlockFigures>* figures, const RoomModelConfig& room,
              uint64_t blocks, SweepCase* c, ToneTables* tones) {
  RoomModelConfig case_room = room;
  case_room.anti_path.delay += c->extra_delay;
  sim->tone = tones != nullptr ? tones->of(c->freq) : nullptr;
  const uint64_t ran = sim_run(sim, &case_room, case_keys(*c), blocks, figures->data());
  c->step_size = std::fabs(sim->canceller.step_size);
  c->summary = summarize_run(figures->data(), ran);
  c->done = true;
}

std::string describe_case(const SweepCase& c) {
  char text[160];
  std::snprintf(text, sizeof(text), "%d Hz, %d presses, %s, extra delay %d", c.freq, c.presses,
                c.reverse ? "reverse" : "normal", c.extra_delay);
  return text;
}
