// The rings against the recording fake: which wave calls, in which order, with
// which arguments, and what the main loop's ready test sees.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "audio/rings.h"
#include "tests/audio/fake_wave.h"

namespace {

constexpr UINT HEADER_SIZE = sizeof(WAVEHDR);

// One expected call; a null header stands for a call that takes none, and expect_calls checks that
// too.
struct Call {
  WaveCall call;
  const void* device;
  const WAVEHDR* header = nullptr;
};

// The calls logged from `from` on are exactly `expected`; every header call
// passes the size of WAVEHDR.
void expect_calls(size_t from, const std::vector<Call>& expected) {
  const std::vector<WaveCallRecord>& log = fake_wave_log();
  // The count comes first because the loop indexes the log by the expected list. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(log.size() - from, expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const WaveCallRecord& got = log[from + i];
    SCOPED_TRACE(testing::Message()
                 << "call " << i << ", expected " << wave_call_name(expected[i].call));
    // The std::string on one side makes this compare text rather than pointers, and a failure
    // prints the call names instead of enum numbers.
    ASSERT_EQ(wave_call_name(got.call), std::string(wave_call_name(expected[i].call)));
    EXPECT_EQ(got.device, expected[i].device);
    EXPECT_EQ(got.header, expected[i].header);
    if (got.header != nullptr) {
      EXPECT_EQ(got.header_size, HEADER_SIZE);
    }
  }
}

class Rings : public testing::Test {
protected:
  // The fake is reset first because its log and queues outlive a test. After the fill, a cursor
  // that nobody set would be far out of range and an unset header field would not pass for 0.
  void SetUp() override {
    fake_wave_reset();
    rings = std::make_unique<StreamRings>();
    // Leftovers everywhere, so that what the rings set is visible.
    std::memset(rings.get(), 0x5A, sizeof(StreamRings));
  }

  // The usual starting point of a running stream: 2 opens, 4 calls for each of the 40 slots and
  // the capture start, so 163 calls are in the log afterwards.
  void open_prime_start() {
    rings_open(rings.get());
    rings_prime(rings.get());
    rings_start(rings.get());
  }

  WAVEHDR* capture(int s) {
    return &rings->capture_headers[s];
  }
  WAVEHDR* playback(int s) {
    return &rings->playback_headers[s];
  }

  std::unique_ptr<StreamRings> rings;
  // The fake gives out fixed handles, so they are known before rings_open runs.
  HWAVEIN in = fake_capture_handle();
  HWAVEOUT out = fake_playback_handle();
};

TEST_F(Rings, OpenPassesBothFormatsByteByByte) {
  rings_open(rings.get());
  expect_calls(0, {{WaveCall::in_open, in}, {WaveCall::out_open, out}});
  EXPECT_EQ(rings->capture_device, in);
  EXPECT_EQ(rings->playback_device, out);

  struct Open {
    const WAVEFORMATEX* format;
    std::array<uint8_t, 18> bytes;
  };
  // Numbers are stored low byte first: 8000 is 0x1F40, so 0x40, 0x1F. Bytes per second are the
  // rate times the align: 8000 x 4 = 32000 = 0x7D00 for playback.
  const Open opens[] = {
      // tag 1, 1 channel, 8000 /s, 16000 bytes/s, align 2, 16 bits, cbSize 0
      {&rings->capture_format, {1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0, 0, 0}},
      // tag 1, 2 channels, 8000 /s, 32000 bytes/s, align 4, 16 bits, cbSize 0
      {&rings->playback_format,
       {1, 0, 2, 0, 0x40, 0x1F, 0, 0, 0x00, 0x7D, 0, 0, 4, 0, 16, 0, 0, 0}},
  };
  for (int i = 0; i < 2; ++i) {
    const WaveCallRecord& record = fake_wave_log()[i];
    SCOPED_TRACE(wave_call_name(record.call));
    EXPECT_EQ(record.format, opens[i].format);
    EXPECT_EQ(record.format_bytes, opens[i].bytes) << "filled before the open";
    EXPECT_EQ(record.device_id, WAVE_MAPPER);
    EXPECT_EQ(record.callback, 0u);
    EXPECT_EQ(record.instance, 0u);
    EXPECT_EQ(record.open_flags, CALLBACK_NULL);
  }
}

TEST_F(Rings, PrimeQueuesEveryPairInOrder) {
  rings_open(rings.get());
  rings_prime(rings.get());
  std::vector<Call> expected;
  for (int s = 0; s < SLOT_COUNT; ++s) {
    expected.push_back({WaveCall::in_prepare, in, capture(s)});
    expected.push_back({WaveCall::in_add, in, capture(s)});
    expected.push_back({WaveCall::out_prepare, out, playback(s)});
    expected.push_back({WaveCall::out_write, out, playback(s)});
  }
  // Starts at 2 to skip the two opens.
  expect_calls(2, expected);
}

TEST_F(Rings, PrimeSetsHeadersOverZeroedSlots) {
  rings_open(rings.get());
  rings_prime(rings.get());
  const auto* capture_base = reinterpret_cast<const char*>(rings->capture_memory);
  const auto* playback_base = reinterpret_cast<const char*>(rings->playback_memory);
  // 40 slots of 200 samples: 2 bytes each make 400 per capture slot, and two channels make 800 per
  // playback slot.
  EXPECT_EQ(sizeof(rings->capture_memory), 16000u);
  EXPECT_EQ(sizeof(rings->playback_memory), 32000u);

  struct Ring {
    const char* name;
    const WAVEHDR* headers;
    const char* base;
    DWORD length;
    WaveCall prepare;
  };
  const Ring ring_list[] = {
      {"capture", rings->capture_headers, capture_base, 400, WaveCall::in_prepare},
      {"playback", rings->playback_headers, playback_base, 800, WaveCall::out_prepare},
  };
  for (const Ring& ring : ring_list) {
    for (int s = 0; s < SLOT_COUNT; ++s) {
      SCOPED_TRACE(testing::Message() << ring.name << " slot " << s);
      const WAVEHDR& header = ring.headers[s];
      // Slots lie end to end: capture slot 39 starts at 400 x 39 = 15600 and ends at 16000, the
      // end of the memory.
      EXPECT_EQ(header.lpData, ring.base + ring.length * s);
      EXPECT_EQ(header.dwBufferLength, ring.length);
      EXPECT_EQ(header.dwBytesRecorded, 0u);
      EXPECT_EQ(header.dwUser, 0u);
      EXPECT_EQ(header.dwLoops, 0u);
      EXPECT_EQ(header.lpNext, nullptr);
      EXPECT_EQ(header.reserved, 0u);
      // The header itself is no use here: by now its flags say prepared and queued. The log kept
      // what they were at the prepare, and the header's address finds the right record.
      for (const WaveCallRecord& record : fake_wave_log()) {
        if (record.header == &header && record.call == ring.prepare) {
          EXPECT_EQ(record.header_flags, 0u) << "flags 0 when first prepared";
        }
      }
    }
  }
  // ASSERT stops at the first bad byte instead of reporting thousands.
  for (size_t i = 0; i < sizeof(rings->capture_memory); ++i) {
    ASSERT_EQ(capture_base[i], 0) << "capture byte " << i;
  }
  // Playback is checked through the bytes copied at each write, which shows that the slots were
  // zeroed before they were queued and not just by the end.
  for (const WaveCallRecord& record : fake_wave_log()) {
    if (record.call == WaveCall::out_write) {
      EXPECT_EQ(record.played, std::vector<uint8_t>(800, 0)) << "silence is written";
    }
  }
}

TEST_F(Rings, StartSetsCursorThenStartsCapture) {
  rings_open(rings.get());
  rings_prime(rings.get());
  const size_t before = fake_wave_log().size();
  int32_t cursor_at_start = -1;
  // The hook runs inside the start call, so it catches the cursor as it stands at that moment,
  // before rings_start returns. The -1 would remain if no call were made.
  fake_wave_on_call([&](const WaveCallRecord&) { cursor_at_start = rings->cursor; });
  rings_start(rings.get());
  expect_calls(before, {{WaveCall::in_start, in}});
  EXPECT_EQ(cursor_at_start, 0);
}

TEST_F(Rings, ReadyExactlyWhenCursorFlagsAreDoneAndPrepared) {
  open_prime_start();
  EXPECT_FALSE(capture_slot_ready(rings.get())) << "queued";
  struct Flags {
    DWORD flags;
    bool ready;
  };
  // Ready means the flags equal DONE | PREPARED, not merely contain them: 0x7 has both bits plus
  // another one and is not ready.
  const Flags cases[] = {
      {0, false},
      {WHDR_DONE, false},
      {WHDR_PREPARED, false},
      {WHDR_DONE | WHDR_PREPARED, true},
      {WHDR_DONE | WHDR_PREPARED | WHDR_INQUEUE, false},
      {WHDR_PREPARED | WHDR_INQUEUE, false},
      {0x7, false},
  };
  for (const Flags& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags);
    // Only the header changes; the fake's queue still lists it, which doesn't matter as nothing is
    // filled in this test.
    wave_flags_store(capture(0), c.flags);
    EXPECT_EQ(capture_slot_ready(rings.get()), c.ready);
  }
}

TEST_F(Rings, OnlyTheCursorSlotIsTested) {
  open_prime_start();
  fake_wave_mark_done(capture(1));
  // Slots 1 and 39 are the cursor's two neighbours once the ring wraps.
  fake_wave_mark_done(capture(39));
  EXPECT_FALSE(capture_slot_ready(rings.get())) << "later slots done, slot 0 still queued";
  fake_wave_mark_done(capture(0));
  EXPECT_TRUE(capture_slot_ready(rings.get()));
  EXPECT_EQ(rings_capture_block(rings.get()), &rings->capture_memory[0]);
  EXPECT_EQ(rings_playback_block(rings.get()), &rings->playback_memory[0]);
}

// What the main loop waits for besides the capture block: its playback partner
// no longer queued at the device, whatever else its flags say.
TEST_F(Rings, PlaybackQueuedExactlyWhileTheCursorHeaderIsInQueue) {
  open_prime_start();
  EXPECT_TRUE(playback_slot_queued(rings.get())) << "primed";
  struct Flags {
    DWORD flags;
    bool queued;
  };
  const Flags cases[] = {
      {0, false},
      {WHDR_PREPARED, false},
      {WHDR_DONE | WHDR_PREPARED, false},
      {WHDR_PREPARED | WHDR_INQUEUE, true},
      {WHDR_DONE | WHDR_PREPARED | WHDR_INQUEUE, true},
      {WHDR_INQUEUE, true},
  };
  for (const Flags& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags);
    wave_flags_store(playback(0), c.flags);
    EXPECT_EQ(playback_slot_queued(rings.get()), c.queued);
  }
  // The last case left only INQUEUE. PREPARED is put back so that slot 0 ends up as a finished
  // buffer would; the fake goes by its own queue, so slot 0 is still the first to finish.
  wave_flags_store(playback(0), WHDR_DONE | WHDR_PREPARED);
  EXPECT_EQ(fake_wave_finish_next_playback(), playback(0));
  EXPECT_EQ(fake_wave_finish_next_playback(), playback(1));
  EXPECT_EQ(wave_flags_load(playback(1)), WHDR_DONE | WHDR_PREPARED) << "as winmm leaves it";
  // Takes capture slot 0 off the queue before the recycle adds it again; it also finishes playback
  // slot 2, which plays no part here.
  fake_wave_tick(nullptr);
  rings_recycle(rings.get());
  EXPECT_FALSE(playback_slot_queued(rings.get())) << "slot 1 finished";
  wave_flags_store(playback(0), WHDR_PREPARED | WHDR_INQUEUE);
  EXPECT_FALSE(playback_slot_queued(rings.get())) << "only the cursor's slot is tested";
}

TEST_F(Rings, RecycleWritesPlaybackThenRequeuesCapture) {
  open_prime_start();
  fake_wave_tick(nullptr);
  // 0x21 differs from both the primed silence and the 0x5A leftovers, so finding it in the log
  // proves that this block was written.
  std::memset(rings_playback_block(rings.get()), 0x21, sizeof(PlaybackBlock));
  const size_t before = fake_wave_log().size();
  rings_recycle(rings.get());
  expect_calls(before, {{WaveCall::out_write, out, playback(0)},
                        {WaveCall::in_prepare, in, capture(0)},
                        {WaveCall::in_add, in, capture(0)}});
  const std::vector<WaveCallRecord>& log = fake_wave_log();
  EXPECT_EQ(log[before].played, std::vector<uint8_t>(800, 0x21));
  EXPECT_EQ(log[before + 1].header_flags, 0u) << "flags cleared before the prepare";
  EXPECT_EQ(rings->cursor, 1);
  // After the tick the queue held slots 1 to 39, so slot 0 now comes behind 39.
  EXPECT_EQ(fake_wave_capture_queue().back(), capture(0)) << "back at the end of the queue";
}

TEST_F(Rings, CursorWrapsFrom39To0) {
  open_prime_start();
  std::vector<const WAVEHDR*> written;
  // Set after priming, so `written` leaves out the 40 silent blocks and its index is the block
  // number.
  fake_wave_on_call([&](const WaveCallRecord& record) {
    if (record.call == WaveCall::out_write) {
      written.push_back(record.header);
    }
  });
  // Two blocks more than the ring has slots: 0 to 39, then 0 and 1 again.
  for (int block = 0; block < SLOT_COUNT + 2; ++block) {
    SCOPED_TRACE(testing::Message() << "block " << block);
    ASSERT_EQ(rings->cursor, block % SLOT_COUNT);
    // On the second visit to slot 0 this also shows that its recycle cleared the old done flag;
    // otherwise stale samples would count as a new block.
    ASSERT_FALSE(capture_slot_ready(rings.get()));
    ASSERT_EQ(fake_wave_tick(nullptr), capture(block % SLOT_COUNT))
        << "buffers fill in the order added";
    ASSERT_TRUE(capture_slot_ready(rings.get()));
    rings_recycle(rings.get());
  }
  // 42 blocks modulo 40 slots.
  EXPECT_EQ(rings->cursor, 2);
  ASSERT_EQ(written.size(), static_cast<size_t>(SLOT_COUNT + 2));
  EXPECT_EQ(written[39], playback(39));
  EXPECT_EQ(written[40], playback(0));
  EXPECT_EQ(written[41], playback(1));
}

TEST_F(Rings, ShutdownStopsPausesUnpreparesPairsThenCloses) {
  open_prime_start();
  const size_t before = fake_wave_log().size();
  rings_shutdown(rings.get());
  // 84 calls in all: the stop and the pause, 40 pairs of unprepares, and the two closes, which
  // come last because unpreparing still needs the device handle.
  std::vector<Call> expected = {{WaveCall::in_stop, in}, {WaveCall::out_pause, out}};
  for (int s = 0; s < SLOT_COUNT; ++s) {
    expected.push_back({WaveCall::in_unprepare, in, capture(s)});
    expected.push_back({WaveCall::out_unprepare, out, playback(s)});
  }
  expected.push_back({WaveCall::in_close, in});
  expected.push_back({WaveCall::out_close, out});
  expect_calls(before, expected);
}

} // namespace
