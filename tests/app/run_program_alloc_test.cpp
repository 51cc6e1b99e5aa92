// The whole program allocates nothing once it has started: run_program over the
// virtual room in lock step, a thousand blocks with keys among them, counted by
// the allocation hook from the first block to the Enter key.
#include <gtest/gtest.h>

#include "app/run_program.h"
#include "console/keyboard.h"
#include "platform/room/room.h"
#include "tests/common/alloc_counter.h"
#include "tests/common/quiet_stdout.h"

namespace {

constexpr uint64_t BLOCKS = 1000;
constexpr uint64_t KEY_EVERY = 37; // blocks between two keys
// Every command, and a key that comes as two codes (0, then the scan code).
constexpr int KEYS[] = {'n', 'x', 'j', 'j', ' ', ' ', 'z', 'r', 'r', 'm', 0, 72};
constexpr int KEY_COUNT = sizeof(KEYS) / sizeof(KEYS[0]);

struct Keyboard {
  int next_key;            // index into KEYS of the next key to type
  uint64_t next_key_block; // block at which it is due
  bool started;            // the first block has been captured
  bool stopping;           // Enter is due
  uint64_t allocations_at_start;
  uint64_t allocations_at_enter;
};

Keyboard keyboard;

} // namespace

// The key seam for this test: keys at fixed blocks; when none is due, the
// room's clock moves on by one block.
bool console_key_waiting() {
  const uint64_t captured = room_counters().blocks_captured;
  if (!keyboard.started && captured >= 1) {
    keyboard.started = true;
    keyboard.allocations_at_start = alloc_counter_total();
  }
  if (captured >= BLOCKS) {
    keyboard.stopping = true;
    return true;
  }
  if (captured >= keyboard.next_key_block) {
    return true;
  }
  room_advance();
  return false;
}

int console_read_key() {
  if (keyboard.stopping) {
    keyboard.allocations_at_enter = alloc_counter_total();
    return 13;
  }
  const int code = KEYS[keyboard.next_key % KEY_COUNT];
  keyboard.next_key += 1;
  // The second code of a two-code key follows at once.
  keyboard.next_key_block += code == 0 ? 0 : KEY_EVERY;
  return code;
}

TEST(RunProgramAllocations, NoneFromTheFirstBlockToEnter) {
  keyboard = Keyboard{0, KEY_EVERY, false, false, 0, 0};
  RoomConfig room = room_defaults();
  room.advance_on_write = false;
  ASSERT_EQ(room_configure(&room), nullptr);

  int status = -1;
  {
    QuietStdout quiet; // a thousand blocks' worth of menus
    status = run_program();
  }
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(keyboard.started);
  ASSERT_TRUE(keyboard.stopping);
  EXPECT_GE(room_counters().blocks_captured, BLOCKS);
  EXPECT_GE(keyboard.next_key, static_cast<int>(BLOCKS / KEY_EVERY));
  EXPECT_EQ(keyboard.allocations_at_enter - keyboard.allocations_at_start, 0u);
}
