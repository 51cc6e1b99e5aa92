// The whole program over the recording wave fake and a scripted keyboard: what
// it starts and stops, what it prints and when, and which blocks it plays.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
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

// A device period in pass `pass`: a playback block finishes, `block` is captured.
PassEvent capture_fills(int pass, const CaptureBlock* block) {
  return {pass, [block] { ASSERT_NE(fake_wave_tick(block->samples), nullptr); }};
}

// The writes that the fake refused (a header written while still queued).
int refused_writes() {
  int refused = 0;
  for (const WaveCallRecord& record : fake_wave_log()) {
    refused += record.call == WaveCall::out_write && record.result != MMSYSERR_NOERROR ? 1 : 0;
  }
  return refused;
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
      ASSERT_NE(fake_wave_tick(first.samples), nullptr);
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

// The block step waits while the cursor's playback slot is still queued (its
// write would be refused and the block lost); the keys are served meanwhile and
// act on the block once it is taken.
TEST_F(RunProgram, BlockWaitsForItsPlaybackSlotWhileKeysGoOn) {
  const CaptureBlock first = microphone_block(4);
  std::vector<int> write_passes;
  // Capture slot 0 is full as capture starts, but playback slot 0 (primed) is
  // still queued until pass 4.
  fake_wave_on_call([&](const WaveCallRecord& record) {
    if (record.call == WaveCall::in_start) {
      ASSERT_NE(fake_wave_fill_next_capture(first.samples), nullptr);
    }
    if (record.call == WaveCall::out_write) {
      write_passes.push_back(keyboard_passes());
    }
  });
  keyboard_script({{0, 'x'}, {2, 'n'}, {3, 'm'}, {8, KEY_ENTER}},
                  {{4, [] { ASSERT_NE(fake_wave_finish_next_playback(), nullptr); }}});
  const std::string output = run();
  EXPECT_EQ(keyboard_read_passes(), (std::vector<int>{0, 2, 3, 8})) << "keys served while waiting";
  EXPECT_EQ(output, console_transcript({'x', 'n', 'm', KEY_ENTER}));
  ASSERT_EQ(write_passes.size(), static_cast<size_t>(SLOT_COUNT + 1));
  EXPECT_EQ(write_passes[SLOT_COUNT], 5) << "taken in the pass after playback slot 0 finished";
  EXPECT_EQ(refused_writes(), 0);

  CancellerState state;
  canceller_init(&state);
  capture_stdout([&] {
    for (char key : {'x', 'n', 'm'}) {
      console_handle_key(&state, key);
    }
  });
  PlaybackBlock expected;
  canceller_process_block(&state, &first, &expected);
  const std::vector<std::vector<uint8_t>> blocks = processed_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], bytes_of(expected)) << "the keys served while it waited act on it";
}

// Playback finishing late and in bursts, as under Wine (its completions come
// from a clock of its own, and capture is now and then ahead): every block
// captured is processed once, in order, and written once, to a free slot; no
// write is refused, so no block is lost.
TEST_F(RunProgram, NoBlockIsLostWhenPlaybackFinishesLateAndInBursts) {
  constexpr int BLOCKS = 3 * SLOT_COUNT + 7;
  struct Bursts {
    int every; // passes from one burst to the next
    int size;  // playback blocks finished in each
    int first; // pass of the first
  };
  const Bursts cases[] = {{1, 1, 1}, {3, 3, 2}, {4, 4, 3}, {5, 5, 4}, {7, 7, 6}};
  static CaptureBlock captured[BLOCKS];
  for (int b = 0; b < BLOCKS; ++b) {
    captured[b] = microphone_block(10 + b);
  }
  for (const Bursts& c : cases) {
    SCOPED_TRACE(testing::Message() << "bursts of " << c.size << " every " << c.every
                                    << " passes from pass " << c.first);
    fake_wave_reset();
    std::vector<PassEvent> world;
    for (int b = 0; b < BLOCKS; ++b) {
      world.push_back(
          {b, [b] { ASSERT_NE(fake_wave_fill_next_capture(captured[b].samples), nullptr); }});
    }
    const int last_pass = BLOCKS + c.first + 2 * c.every;
    for (int pass = c.first; pass <= last_pass; pass += c.every) {
      world.push_back({pass, [size = c.size] {
                         for (int i = 0; i < size; ++i) {
                           fake_wave_finish_next_playback();
                         }
                       }});
    }
    std::vector<int> write_passes;
    fake_wave_on_call([&](const WaveCallRecord& record) {
      if (record.call == WaveCall::out_write) {
        write_passes.push_back(keyboard_passes());
      }
    });
    keyboard_script({{last_pass + 2, KEY_ENTER}}, world);
    run();

    EXPECT_EQ(refused_writes(), 0);
    const std::vector<std::vector<uint8_t>> blocks = processed_blocks();
    ASSERT_EQ(blocks.size(), static_cast<size_t>(BLOCKS)) << "every block captured is written";
    CancellerState state;
    canceller_init(&state);
    int waited = 0;
    for (int b = 0; b < BLOCKS; ++b) {
      PlaybackBlock expected;
      canceller_process_block(&state, &captured[b], &expected);
      ASSERT_EQ(blocks[b], bytes_of(expected)) << "block " << b;
      // Captured in pass b, so ready for the block step of pass b + 1.
      waited += write_passes[SLOT_COUNT + b] > b + 1 ? 1 : 0;
    }
    EXPECT_GT(waited, 0) << "the case never made the loop wait";
  }
}

// Runs `body` in a child process whose standard output is a fresh stream, line
// buffered as on a terminal, on a socket that keeps the boundaries of what is
// written to it; returns each write(2) as one string. `body` returning false
// fails the test.
std::vector<std::string> stdout_writes_of_child(const std::function<bool()>& body) {
  int pair[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(pair[1]);
    std::freopen("/dev/null", "w", stdout); // a stream nothing has been written to
    dup2(pair[0], STDOUT_FILENO);
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    const bool ok = body();
    std::fflush(stdout);
    _exit(ok ? 0 : 1);
  }
  close(pair[0]);
  std::vector<std::string> writes;
  static char buffer[65536];
  ssize_t got = 0;
  while ((got = recv(pair[1], buffer, sizeof(buffer), 0)) > 0) {
    writes.emplace_back(buffer, static_cast<size_t>(got));
  }
  close(pair[1]);
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's run failed";
  return writes;
}

// Standard output goes out in one write after the start menu and in one per
// key, where it would otherwise go line by line; the text
// is the transcript, byte for byte, in order.
TEST_F(RunProgram, OutputIsWrittenOnceAfterTheStartMenuAndOncePerKey) {
  const std::vector<char> keys = {'x', 'n', 0, 72, 'j', KEY_SPACE, 'z', KEY_ENTER};
  std::vector<ScriptedKey> script;
  for (size_t i = 0; i < keys.size(); ++i) {
    script.push_back({static_cast<int>(2 * i), keys[i]});
  }
  keyboard_script(script);
  const std::vector<std::string> writes =
      stdout_writes_of_child([] { return run_program() == 0 && !keyboard_ran_out(); });

  std::vector<std::string> expected = {console_transcript({})};
  CancellerState state;
  canceller_init(&state);
  for (char key : keys) {
    expected.push_back(capture_stdout([&] { console_handle_key(&state, key); }));
  }
  EXPECT_EQ(writes, expected);
}

} // namespace

namespace {

int processed_by_echo = 0;

// Plays the microphone back on both channels.
void echo_block(CancellerState*, const CaptureBlock* in, PlaybackBlock* out) {
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    out->frames[i].left = in->samples[i];
    out->frames[i].right = static_cast<int16_t>(-in->samples[i]);
  }
  ++processed_by_echo;
}

std::vector<WaveCall> wave_calls() {
  std::vector<WaveCall> calls;
  for (const WaveCallRecord& record : fake_wave_log()) {
    calls.push_back(record.call);
  }
  return calls;
}

} // namespace

// Another block processor runs in the same loop: the same wave calls in the same
// order, the same menus, and its blocks played where the canceller's would be.
TEST_F(RunProgram, AnotherBlockProcessorRunsInTheSameLoopAndCallOrder) {
  const CaptureBlock first = microphone_block(1);
  const CaptureBlock second = microphone_block(2);
  auto script = [&] {
    keyboard_script({{1, 'n'}, {5, KEY_ENTER}},
                    {capture_fills(0, &first), capture_fills(2, &second)});
  };
  script();
  const std::string program_output = run();
  const std::vector<WaveCall> program_calls = wave_calls();

  fake_wave_reset();
  script();
  processed_by_echo = 0;
  const std::string output = capture_stdout([&] { status = run_program_with(echo_block); });
  EXPECT_FALSE(keyboard_ran_out());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, program_output);
  EXPECT_EQ(wave_calls(), program_calls);
  EXPECT_EQ(processed_by_echo, 2);
  const std::vector<std::vector<uint8_t>> played = processed_blocks();
  ASSERT_EQ(played.size(), 2u);
  PlaybackBlock expected;
  echo_block(nullptr, &first, &expected);
  EXPECT_EQ(played[0], bytes_of(expected));
  echo_block(nullptr, &second, &expected);
  EXPECT_EQ(played[1], bytes_of(expected));
}
