// The virtual room as a device: its clocks, its order and its counters.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "audio/rings.h"
#include "platform/room/room.h"

namespace {

// Drives the rings over the room as the main loop does, writing into each
// playback block the number of the capture block it was processed from, plus 1.
struct Marked {
  std::vector<int16_t> first_sample_heard; // per capture block
};

// ASSERT_EQ in a helper returns from the helper only, so after a refused configuration the calling
// test runs on, already marked as failed.
void configure(RoomClock clock, bool advance_on_write) {
  RoomConfig config = room_defaults();
  // The marks are compared exactly, so the path that carries them must not scale them.
  config.model.noise_path.gain = 1.0;
  config.clock = clock;
  config.advance_on_write = advance_on_write;
  ASSERT_EQ(room_configure(&config), nullptr);
}

// Takes the capture sample before rings_recycle moves the rings on. The mark goes into the first
// channel alone; the second stays at 0.
void serve_block(StreamRings* rings, Marked* marked, int16_t mark) {
  marked->first_sample_heard.push_back(rings_capture_block(rings)->samples[0]);
  PlaybackBlock* out = rings_playback_block(rings);
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    out->frames[k] = {mark, 0};
  }
  rings_recycle(rings);
}

void expect_heard_forty_blocks_later(const Marked& marked) {
  for (size_t b = 0; b < marked.first_sample_heard.size(); ++b) {
    // Block 39 still hears 0, block 40 hears mark 1 (written at block 0), and block 129 hears mark
    // 90.
    EXPECT_EQ(marked.first_sample_heard[b], b < SLOT_COUNT ? 0 : static_cast<int>(b) - 40 + 1)
        << "capture block " << b;
  }
}

TEST(Room, LockStepHearsBlockBInCaptureBlockBPlus40) {
  configure(ROOM_LOCK_STEP, true);
  static StreamRings rings;
  rings_open(&rings);
  rings_prime(&rings);
  rings_start(&rings);
  Marked marked;
  const int blocks = 130;
  for (int b = 0; b < blocks; ++b) {
    // Each write moves the room on by itself, so the next block must be ready at once, with no
    // waiting loop.
    ASSERT_TRUE(capture_slot_ready(&rings)) << "block " << b;
    serve_block(&rings, &marked, static_cast<int16_t>(b + 1));
  }
  const RoomCounters counters = room_counters();
  rings_shutdown(&rings);
  expect_heard_forty_blocks_later(marked);
  // Block 0 was ready before any write, and each of the 130 writes completed another: 1 + 130 =
  // 131.
  EXPECT_EQ(counters.blocks_captured, blocks + 1u); // the last write completed one more
  EXPECT_EQ(counters.blocks_written, static_cast<uint64_t>(blocks));
  EXPECT_EQ(counters.blocks_heard, blocks + 1u);
  EXPECT_EQ(counters.guard_events, 0u);
}

TEST(Room, LockStepWithoutAdvanceOnWriteWaitsForRoomAdvance) {
  configure(ROOM_LOCK_STEP, false);
  static StreamRings rings;
  rings_open(&rings);
  rings_prime(&rings);
  rings_start(&rings);
  Marked marked;
  for (int b = 0; b < 60; ++b) {
    // In this mode a write alone completes no capture block; the slot turns ready only after the
    // tick.
    EXPECT_FALSE(capture_slot_ready(&rings));
    ASSERT_TRUE(room_advance());
    EXPECT_FALSE(room_advance()) << "one tick per block written";
    ASSERT_TRUE(capture_slot_ready(&rings));
    serve_block(&rings, &marked, static_cast<int16_t>(b + 1));
  }
  rings_shutdown(&rings);
  expect_heard_forty_blocks_later(marked);
}

TEST(Room, RealTimeClockKeepsTheSameOrder) {
  configure(ROOM_REAL_TIME, false);
  static StreamRings rings;
  rings_open(&rings);
  rings_prime(&rings);
  rings_start(&rings);
  Marked marked;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (marked.first_sample_heard.size() < 50 && std::chrono::steady_clock::now() < give_up) {
    if (capture_slot_ready(&rings)) {
      // The size is read before serve_block appends to it, so block 0 gets mark 1, as in the
      // lock-step tests.
      serve_block(&rings, &marked, static_cast<int16_t>(marked.first_sample_heard.size() + 1));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  rings_shutdown(&rings);
  // Without this check, a run cut off by the 20 s limit would pass on the few blocks it had, even
  // on none.
  ASSERT_EQ(marked.first_sample_heard.size(), 50u);
  expect_heard_forty_blocks_later(marked);
  EXPECT_EQ(room_counters().overruns, 0u);
}

TEST(Room, RejectsAnUnusableConfiguration) {
  RoomConfig config = room_defaults();
  config.model.anti_path.delay = ROOM_MAX_DELAY + 1;
  EXPECT_NE(room_configure(&config), nullptr);
  // Back to the defaults, so that the negative noise level is the only reason left to refuse.
  config = room_defaults();
  config.model.noise_level = -0.1;
  EXPECT_NE(room_configure(&config), nullptr);
}

} // namespace
