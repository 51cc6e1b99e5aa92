// The simulator's per-block path allocates nothing: a thousand blocks of the
// room, the canceller and the guard detector, with keys among them, counted by
// the allocation hook.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim/lock_step.h"
#include "tests/common/alloc_counter.h"
#include "tests/common/quiet_stdout.h"

namespace {

TEST(SimAllocations, NoneOverAThousandBlocksWithKeys) {
  constexpr uint64_t BLOCKS = 1000;
  auto sim = std::make_unique<SimCase>();
  RoomModelConfig room = room_model_defaults();
  room.noise_level = 0.01;
  std::vector<BlockFigures> levels(BLOCKS);
  std::vector<KeyEvent> keys;
  const char pressed[] = {'n', 'n', 'x', 'j', 'j', ' ', ' ', 'z', 'r', 'r', 'm'};
  for (uint64_t b = 0; b < BLOCKS; b += 37) {
    keys.push_back(KeyEvent{b, pressed[(b / 37) % sizeof(pressed)]});
  }
  uint64_t allocations = 0;
  uint64_t ran = 0;
  {
    QuietStdout quiet; // the console's menus
    // Start: the first menus may set up stdout's buffer.
    sim_run(sim.get(), &room, keys, 2, levels.data());
    const uint64_t before = alloc_counter_total();
    ran = sim_run(sim.get(), &room, keys, BLOCKS, levels.data());
    allocations = alloc_counter_total() - before;
  }
  EXPECT_EQ(ran, BLOCKS);
  EXPECT_EQ(allocations, 0u);
}

} // namespace
