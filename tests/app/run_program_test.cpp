// The whole program over the recording wave fake and a scripted keyboard: what
// it starts and stops, what it prints and when, and which blocks it plays.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "app/run_program.h"
#include "canceller/canceller.h"
#include "console/console.h"
#include "tests/app/scripted_keyboard.h"
#include "tests/audio/fake_wave.h"

namespace {

// Runs `body` with standard output going to a file; returns what it printed.
std::string capture_stdout(const std::function<void()>& body) {
  std::fflush(stdout);
  FILE* file = std::tmpfile();
  const int saved = dup(STDOUT_FILENO);
  dup2(fileno(file), STDOUT_FILENO);
  body();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string text;
  std::rewind(file);
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    text.append(buffer, got);
  }
  std::fclose(file);
  return text;
}

// What the console prints for the start menu and then each of `keys`.
std::string console_transcript(const std::vector<char>& keys) {
  return capture_stdout([&] {
    CancellerState state;
    canceller_init(&state);
    console_show_menu();
    for (char key : keys) {
      console_handle_key(&state, key);
    }
  });
}

std::vector<WaveCall> calls_after(WaveCall first) {
  std::vector<WaveCall> calls;
  bool seen = false;
  for (const WaveCallRecord& record : fake_wave_log()) {
    if (seen) {
      calls.push_back(record.call);
    }
    seen = seen || record.call == first;
  }
  return calls;
}

// The blocks written by the block step (after the 40 of priming), in order.
std::vector<std::vector<uint8_t>> processed_blocks() {
  std::vector<std::vector<uint8_t>> blocks;
  int writes = 0;
  for (const WaveCallRecord& record : fake_wave_log()) {
    if (record.call == WaveCall::out_write && ++writes > SLOT_COUNT) {
      blocks.push_back(record.played);
    }
  }
  return blocks;
}

std::vector<uint8_t> bytes_of(const PlaybackBlock& block) {
  const auto* data = reinterpret_cast<const uint8_t*>(&block);
  return std::vector<uint8_t>(data, data + sizeof(block));
}

CaptureBlock microphone_block(int seed) {
  CaptureBlock block;
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    block.samples[i] = static_cast<int16_t>(((i * 37 + seed * 101) % 4001) - 2000);
  }
  return block;
}

PassEvent capture_fills(int pass, const CaptureBlock* block) {
  return {pass, [block] { ASSERT_NE(fake_wave_fill_next_capture(block->samples), nullptr); }};
}

class RunProgram : public testing::Test {
protected:
  void SetUp() override {
    fake_wave_reset();
  }

  std::string run() {
    std::string output = capture_stdout([&] { status = run_program(); });
    EXPECT_FALSE(keyboard_ran_out()) << "the loop did not stop on the scripted Enter";
    return output;
  }

  int status = -1;
};

TEST_F(RunProgram, EnterBeforeFirstBlockStopsAtOnce) {
  keyboard_script({{0, KEY_ENTER}});
  const std::string output = run();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, console_transcript({KEY_ENTER})) << "start menu, then the five-string menu";
  EXPECT_EQ(keyboard_passes(), 1) << "the loop ends in the pass that read Enter";

  std::vector<WaveCall> shutdown = {WaveCall::in_stop, WaveCall::out_pause};
  for (int s = 0; s < SLOT_COUNT; ++s) {
    shutdown.push_back(WaveCall::in_unprepare);
    shutdown.push_back(WaveCall::out_unprepare);
  }
  shutdown.push_back(WaveCall::in_close);
  shutdown.push_back(WaveCall::out_close);
  EXPECT_EQ(calls_after(WaveCall::in_start), shutdown) << "no block was recycled";
  for (const WaveCallRecord& record : fake_wave_log()) {
    if (record.call == WaveCall::in_unprepare) {
      EXPECT_EQ(record.header_flags, WHDR_PREPARED | WHDR_INQUEUE) << "still queued";
    }
  }
}

TEST_F(RunProgram, KeysTypedQuicklyAreServedOnePerPassInOrder) {
  const std::vector<char> keys = {'x', 'x', 'z', KEY_SPACE, 'm', KEY_ENTER};
  std::vector<ScriptedKey> script;
  for (char key : keys) {
    script.push_back({0, key});
  }
  keyboard_script(script);
  const std::string output = run();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(keyboard_read_passes(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(output, console_transcript(keys)) << "each key with its own menu and status line";
}

TEST_F(RunProgram, TwoCodeKeyIsServedAsTwoKeysInTwoPasses) {
  keyboard_script({{0, 0}, {0, 72}, {0, KEY_ENTER}});
  const std::string output = run();
  EXPECT_EQ(keyboard_read_passes(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(output, console_transcript({0, 72, KEY_ENTER}));
}

TEST_F(RunProgram, KeyReadWithABlockActsFromTheNextBlock) {
  const CaptureBlock first = microphone_block(1);
  const CaptureBlock second = microphone_block(2);
  // Block 0 is ready as capture starts, so the very first pass processes it and
  // then reads x; block 1 arrives during pass 0 and is processed in pass 1.
  keyboard_script({{0, 'x'}, {2, KEY_ENTER}}, {capture_fills(0, &second)});
  std::vector<int> write_passes;
  fake_wave_on_call([&](const WaveCallRecord& record) {
    if (record.call == WaveCall::in_start) {
      ASSERT_NE(fake_wave_fill_next_capture(first.samples), nullptr);
    }
    if (record.call == WaveCall::out_write) {
      write_passes.push_back(keyboard_passes());
    }
  });
  run();
  ASSERT_EQ(keyboard_read_passes(), (std::vector<int>{0, 2}));
  ASSERT_EQ(write_passes.size(), static_cast<size_t>(SLOT_COUNT + 2));
  EXPECT_EQ(write_passes[SLOT_COUNT], 0) << "block 0 in the pass that read x";
  EXPECT_EQ(write_passes[SLOT_COUNT + 1], 1);

  CancellerState state;
  canceller_init(&state);
  PlaybackBlock expected[2];
  canceller_process_block(&state, &first, &expected[0]);
  capture_stdout([&] { console_handle_key(&state, 'x'); });
  canceller_process_block(&state, &second, &expected[1]);
  const std::vector<std::vector<uint8_t>> blocks = processed_blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], bytes_of(expected[0])) << "block 0 at the old frequency";
  EXPECT_EQ(blocks[1], bytes_of(expected[1])) << "block 1 at the new one";

  CancellerState early;
  canceller_init(&early);
  capture_stdout([&] { console_handle_key(&early, 'x'); });
  PlaybackBlock too_early;
  canceller_process_block(&early, &first, &too_early);
  EXPECT_NE(blocks[0], bytes_of(too_early)) << "x would show in block 0";
}

TEST_F(RunProgram, AtMostOneBlockPerPass) {
  const CaptureBlock block = microphone_block(3);
  keyboard_script({{6, KEY_ENTER}},
                  {capture_fills(0, &block), capture_fills(0, &block), capture_fills(0, &block)});
  std::vector<int> write_passes;
  fake_wave_on_call([&](const WaveCallRecord& record) {
    if (record.call == WaveCall::out_write) {
      write_passes.push_back(keyboard_passes());
    }
  });
  run();
  EXPECT_EQ(std::vector<int>(write_passes.begin() + SLOT_COUNT, write_passes.end()),
            (std::vector<int>{1, 2, 3}));
}

TEST_F(RunProgram, StartMenuOnlyAfterCaptureStarted) {
  keyboard_script({{0, KEY_ENTER}});
  std::vector<std::pair<WaveCall, off_t>> printed;
  fake_wave_on_call([&](const WaveCallRecord& record) {
    std::fflush(stdout);
    printed.push_back({record.call, lseek(STDOUT_FILENO, 0, SEEK_CUR)});
  });
  const std::string output = run();
  bool started = false;
  for (const auto& [call, offset] : printed) {
    if (!started) {
      EXPECT_EQ(offset, 0) << "printed before " << wave_call_name(call);
    }
    started = started || call == WaveCall::in_start;
  }
  EXPECT_TRUE(started);
  EXPECT_EQ(printed.back().second, static_cast<off_t>(output.size()));
  EXPECT_EQ(output.rfind(console_transcript({}), 0), 0u) << "the start menu comes first";
}

} // namespace
