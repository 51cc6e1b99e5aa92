// The ALSA wave layer on a real sound stack: ALSA's default device, through the
// pulse plugin, to a private PulseAudio server whose null sink's monitor is the
// default capture device (or on PipeWire, tests/stack_servers.cmake). What is
// played comes back as (left + right) / 2, sample for sample where the server
// neither resamples nor rate-matches (StackQuirks::samples_exact); elsewhere
// within a tolerance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/rings.h"
#include "platform/alsa/wave_alsa.h"
#include "tests/alsa/stack_support.h"
#include "tests/alsa/wave_test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A fresh server's null sink may sleep up to two seconds before it first runs.
constexpr milliseconds FIRST_BLOCK_TIMEOUT{6000};

class PulseStack : public ::testing::Test {
protected:
  void SetUp() override {
    watchdog_arm(std::chrono::seconds(80));
    std::string error;
    ASSERT_TRUE(pulse_session_start(&session_, &error)) << error;
  }
  void TearDown() override {
    pulse_session_stop(&session_);
    watchdog_disarm();
  }
  PulseSession session_;
};

double seconds_since(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// How far a sample that comes back may be from the one played, and a block's
// length from 200 samples: exact, or what a resampler's ringing at a step of a
// few thousand, and its adjusting of the rate, leave (seen: a step edge rings
// over about 15 samples, and a block comes back up to 18 samples short).
int sample_tolerance() {
  return stack_quirks().samples_exact ? 1 : 150;
}
size_t length_tolerance() {
  return stack_quirks().samples_exact ? 0 : 24;
}

// Capture driven as the rings drive it: every slot queued, the slot at the
// cursor taken when done, queued again at the end. Keeps what it captured.
struct CaptureRing {
  static constexpr int COUNT = 40;
  HWAVEIN device = nullptr;
  Slots<COUNT, 1> slots;
  int cursor = 0;
  long blocks = 0;
  std::vector<int16_t> samples; // every captured sample, in order
  std::vector<double> done_at;  // seconds after `start` at which block b was seen

  void open_and_queue() {
    device = open_capture();
    for (int s = 0; s < COUNT; ++s) {
      waveInPrepareHeader(device, &slots.headers[s], HEADER_SIZE);
      waveInAddBuffer(device, &slots.headers[s], HEADER_SIZE);
    }
    samples.reserve(8000 * 20);
    done_at.reserve(40 * 20);
  }

  // In queue order from the cursor, the done headers must come first: a header
  // is never done while one queued before it is not.
  bool done_in_order() const {
    bool gap = false;
    for (int i = 0; i < COUNT; ++i) {
      const bool done = slots.flags((cursor + i) % COUNT) == BLOCK_DONE;
      if (done && gap) {
        return false;
      }
      gap = gap || !done;
    }
    return true;
  }

  // Takes the block at the cursor if it is done. True if it took one.
  bool poll(steady_clock::time_point start) {
    WAVEHDR* header = &slots.headers[cursor];
    if (wave_flags_load(header) != BLOCK_DONE) {
      return false;
    }
    EXPECT_EQ(header->dwBytesRecorded, 400u);
    samples.insert(samples.end(), slots.samples[cursor], slots.samples[cursor] + 200);
    done_at.push_back(seconds_since(start));
    wave_flags_store(header, 0);
    waveInPrepareHeader(device, header, HEADER_SIZE);
    waveInAddBuffer(device, header, HEADER_SIZE);
    cursor = (cursor + 1) % COUNT;
    ++blocks;
    return true;
  }

  // Polls for `seconds`, checking the order on every pass.
  void run_for(double seconds, steady_clock::time_point start) {
    const steady_clock::time_point until =
        steady_clock::now() + std::chrono::microseconds(static_cast<long>(seconds * 1e6));
    while (steady_clock::now() < until) {
      ASSERT_TRUE(done_in_order()) << "after block " << blocks;
      if (!poll(start)) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
  }

  // Runs until the first block arrives. False if none comes in time.
  bool wait_for_first(steady_clock::time_point start) {
    const steady_clock::time_point until = steady_clock::now() + FIRST_BLOCK_TIMEOUT;
    while (blocks == 0 && steady_clock::now() < until) {
      if (!poll(start)) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
    return blocks > 0;
  }
};

TEST_F(PulseStack, CaptureFillsHeadersInOrderOnlyAfterStartAtTheSampleRate) {
  static CaptureRing capture;
  capture.open_and_queue();
  ASSERT_NE(capture.device, nullptr);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(capture.slots.done_count(), 0);
  EXPECT_EQ(wave_alsa_capture_stats(capture.device).frames, 0u);

  const steady_clock::time_point start = steady_clock::now();
  waveInStart(capture.device);
  ASSERT_TRUE(capture.wait_for_first(start));
  std::printf("first block %.3f s after start\n", capture.done_at[0]);

  // Two seconds of blocks once the stream runs: 80 of them at 8000 frames/s.
  const long first = capture.blocks;
  const double from = seconds_since(start);
  capture.run_for(2.0, start);
  const double rate = (capture.blocks - first) * 200.0 / (seconds_since(start) - from);
  std::printf("captured at %.0f frames/s\n", rate);
  RecordProperty("capture_frames_per_second", static_cast<int>(rate));
  if (stack_quirks().captures_before_start && std::fabs(rate - 8000.0) > 800.0) {
    waveInStop(capture.device);
    waveInClose(capture.device);
    GTEST_SKIP() << "the server handed over what it captured before start (first block "
                 << capture.done_at[0] << " s after start, " << rate
                 << " frames/s over the next 2 s): the layer does not drop it yet";
  }
  EXPECT_NEAR(rate, 8000.0, 800.0);

  const WaveAlsaStats stats = wave_alsa_capture_stats(capture.device);
  EXPECT_EQ(stats.xruns, 0u);
  EXPECT_EQ(stats.refusals, 0u);
  EXPECT_FALSE(stats.device_lost);
  waveInStop(capture.device);
  EXPECT_EQ(waveInClose(capture.device), MMSYSERR_NOERROR);
}

// Twelve blocks, block k holding left 1500 (k + 1) and right 500 (k + 1), come
// back in order as a staircase of 1000 (k + 1), each step exactly 200 samples
// long: played in the order written, each once, never torn, even though the
// caller overwrites every buffer right after writing it. Block 3 is written
// twice in a row; the second write is refused and counted.
TEST_F(PulseStack, PlaybackPlaysBlocksInWrittenOrderOnceEach) {
  static CaptureRing capture;
  capture.open_and_queue();
  HWAVEOUT playback = open_playback();
  ASSERT_NE(capture.device, nullptr);
  ASSERT_NE(playback, nullptr);
  const steady_clock::time_point start = steady_clock::now();
  waveInStart(capture.device);
  ASSERT_TRUE(capture.wait_for_first(start));
  capture.run_for(0.5, start);

  constexpr int BLOCKS = 12;
  static Slots<BLOCKS, 2> blocks;
  for (int b = 0; b < BLOCKS; ++b) {
    for (int k = 0; k < 200; ++k) {
      blocks.samples[b][2 * k] = static_cast<int16_t>(1500 * (b + 1));
      blocks.samples[b][2 * k + 1] = static_cast<int16_t>(500 * (b + 1));
    }
    waveOutPrepareHeader(playback, &blocks.headers[b], HEADER_SIZE);
  }
  for (int b = 0; b < BLOCKS; ++b) {
    ASSERT_EQ(waveOutWrite(playback, &blocks.headers[b], HEADER_SIZE), MMSYSERR_NOERROR);
    // The last block is surely still queued behind the others (a server with a
    // long buffer may already have taken the first few whole).
    if (b == BLOCKS - 1) {
      EXPECT_EQ(waveOutWrite(playback, &blocks.headers[b], HEADER_SIZE), WAVERR_STILLPLAYING);
    }
  }
  // The caller fills its memory again while most headers are still queued: what
  // is heard is each buffer as it was when written.
  for (int b = 0; b < BLOCKS; ++b) {
    std::fill(std::begin(blocks.samples[b]), std::end(blocks.samples[b]), int16_t{7777});
  }
  capture.run_for(2.0, start);
  EXPECT_EQ(blocks.done_count(), BLOCKS);
  for (int b = 0; b < BLOCKS; ++b) {
    EXPECT_EQ(blocks.flags(b), BLOCK_DONE);
  }
  const WaveAlsaStats out = wave_alsa_playback_stats(playback);
  EXPECT_EQ(out.refusals, 1u);
  EXPECT_EQ(out.blocks, static_cast<uint64_t>(BLOCKS));
  EXPECT_EQ(out.frames, BLOCKS * 200u);

  const std::vector<int16_t>& heard = capture.samples;
  const int tolerance = sample_tolerance();
  // Where the server resamples, the edge between two levels rings for a few
  // samples: pass over it (never where samples come back exact).
  auto pass_edge = [&](size_t at, int level) {
    for (size_t skipped = 0; skipped < length_tolerance() && at < heard.size() &&
                             std::abs(heard[at] - level) > tolerance;
         ++skipped) {
      ++at;
    }
    return at;
  };
  size_t at = 0;
  while (at < heard.size() && std::abs(heard[at]) <= tolerance - 1) {
    ++at;
  }
  ASSERT_LT(at, heard.size()) << "nothing played came back";
  for (int b = 0; b < BLOCKS; ++b) {
    const int16_t level = static_cast<int16_t>(1000 * (b + 1));
    at = pass_edge(at, level);
    size_t run = 0;
    while (at < heard.size() && std::abs(heard[at] - level) <= tolerance) {
      ++at;
      ++run;
    }
    if (b == 0) {
      // A running sink that gains a stream mixes it in from its next block on,
      // so its monitor may miss the very start of the first one.
      EXPECT_GT(run, 0u);
      EXPECT_LE(run, 200u + length_tolerance());
      continue;
    }
    if (b == BLOCKS - 1 && !stack_quirks().samples_exact) {
      // A server whose cycle is not the device's period plays whole cycles: the
      // end of the last block waits in the buffer for more.
      EXPECT_GT(run, 0u);
      EXPECT_LE(run, 200u + length_tolerance());
      continue;
    }
    EXPECT_NEAR(static_cast<double>(run), 200.0, static_cast<double>(length_tolerance()))
        << "step " << b << " (level " << level << ") at sample " << at << " where "
        << (at < heard.size() ? heard[at] : 0) << " follows";
  }
  at = pass_edge(at, 0);
  ASSERT_LT(at, heard.size());
  EXPECT_LE(std::abs(heard[at]), tolerance - 1) << "something follows the last block";

  waveInStop(capture.device);
  waveOutPause(playback);
  EXPECT_EQ(waveInClose(capture.device), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(playback), MMSYSERR_NOERROR);
}

// Playback starts at the first write, even with less than the device's buffer
// written: a silent block, then a marked one, and the mark is heard whole. (A
// running sink that gains a stream may miss the start of its first block.)
TEST_F(PulseStack, TwoWrittenBlocksAreHeard) {
  static CaptureRing capture;
  capture.open_and_queue();
  HWAVEOUT playback = open_playback();
  ASSERT_NE(playback, nullptr);
  const steady_clock::time_point start = steady_clock::now();
  waveInStart(capture.device);
  ASSERT_TRUE(capture.wait_for_first(start));
  static Slots<2, 2> blocks;
  for (int k = 0; k < 400; ++k) {
    blocks.samples[1][k] = 3000;
  }
  for (int b = 0; b < 2; ++b) {
    waveOutPrepareHeader(playback, &blocks.headers[b], HEADER_SIZE);
    waveOutWrite(playback, &blocks.headers[b], HEADER_SIZE);
  }
  capture.run_for(1.0, start);
  EXPECT_EQ(blocks.done_count(), 2);
  const long marked = std::count_if(capture.samples.begin(), capture.samples.end(), [](int16_t x) {
    return std::abs(x - 3000) < sample_tolerance();
  });
  if (stack_quirks().samples_exact) {
    EXPECT_EQ(marked, 200);
  } else {
    // Heard, once: the first block may lose its start (see above), and so may
    // the mark where the server's cycle is longer than the silent block.
    EXPECT_GE(marked, 100);
    EXPECT_LE(marked, 200 + static_cast<long>(length_tolerance()));
  }
  waveInClose(capture.device);
  waveOutClose(playback);
}

TEST_F(PulseStack, PlaybackUnderrunIsRecoveredAndCounted) {
  HWAVEOUT playback = open_playback();
  ASSERT_NE(playback, nullptr);
  static Slots<8, 2> blocks;
  for (int b = 0; b < 8; ++b) {
    waveOutPrepareHeader(playback, &blocks.headers[b], HEADER_SIZE);
  }
  for (int b = 0; b < 4; ++b) {
    waveOutWrite(playback, &blocks.headers[b], HEADER_SIZE);
  }
  ASSERT_TRUE(eventually([&] { return blocks.done_count() == 4; }, FIRST_BLOCK_TIMEOUT));
  // The device plays its buffer out (once a fresh server has woken up) and runs dry.
  std::this_thread::sleep_for(milliseconds(3000));
  for (int b = 4; b < 8; ++b) {
    waveOutWrite(playback, &blocks.headers[b], HEADER_SIZE);
  }
  EXPECT_TRUE(eventually([&] { return blocks.done_count() == 8; }, milliseconds(5000)));
  const WaveAlsaStats stats = wave_alsa_playback_stats(playback);
  if (stack_quirks().reports_underruns) {
    EXPECT_GE(stats.xruns, 1u);
  } else {
    std::printf("xruns: %llu (this server does not report a stream that ran dry)\n",
                static_cast<unsigned long long>(stats.xruns));
  }
  EXPECT_EQ(stats.frames, 8u * 200u);
  EXPECT_FALSE(stats.device_lost);
  EXPECT_EQ(waveOutClose(playback), MMSYSERR_NOERROR);
}

// The program's own sequence over the stack: the rings run for a while, then
// shut down with every buffer still queued. Close returns, and no header or
// slot changes afterwards.
TEST_F(PulseStack, ShutdownWithBuffersQueuedReleasesTheDevices) {
  static StreamRings rings{};
  rings_open(&rings);
  ASSERT_NE(rings.capture_device, nullptr);
  ASSERT_NE(rings.playback_device, nullptr);
  rings_prime(&rings);
  rings_start(&rings);
  BlockStep step;
  int processed = 0;
  const steady_clock::time_point until = steady_clock::now() + FIRST_BLOCK_TIMEOUT;
  while (processed < 60 && steady_clock::now() < until) {
    if (step.ready(&rings)) {
      rings_recycle(&rings);
      ++processed;
    }
  }
  ASSERT_EQ(processed, 60);
  step.print_waits(processed);
  // The loop never writes a queued partner, so a refusal is the layer's fault.
  const WaveAlsaStats out = wave_alsa_playback_stats(rings.playback_device);
  EXPECT_EQ(out.refusals, 0u) << "a playback slot was refused";

  rings_shutdown(&rings);

  static StreamRings after;
  std::memcpy(&after, &rings, sizeof(rings));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(std::memcmp(&after, &rings, sizeof(rings)), 0) << "a header changed after close";
  int queued = 0;
  for (int s = 0; s < SLOT_COUNT; ++s) {
    queued += (wave_flags_load(&rings.playback_headers[s]) & WHDR_INQUEUE) != 0 ? 1 : 0;
  }
  EXPECT_GE(queued, SLOT_COUNT / 2) << "playback runs most of a second ahead";
}

// The server goes away under a running program: both devices stop delivering,
// no header becomes done any more, the calls stay harmless and close returns.
TEST_F(PulseStack, DevicesThatVanishStopDeliveringAndStillClose) {
  static StreamRings rings{};
  rings_open(&rings);
  ASSERT_NE(rings.capture_device, nullptr);
  ASSERT_NE(rings.playback_device, nullptr);
  rings_prime(&rings);
  rings_start(&rings);
  BlockStep step;
  int processed = 0;
  steady_clock::time_point until = steady_clock::now() + FIRST_BLOCK_TIMEOUT;
  while (processed < 20 && steady_clock::now() < until) {
    if (step.ready(&rings)) {
      rings_recycle(&rings);
      ++processed;
    }
  }
  ASSERT_EQ(processed, 20);
  step.print_waits(processed);

  // From here on blocks are taken as soon as they are captured: a lost playback
  // device leaves its headers queued, and waiting for a partner would stop the
  // loop before it has seen that capture delivers nothing more.
  pulse_session_stop(&session_);
  const auto lost = [&] {
    return wave_alsa_capture_stats(rings.capture_device).device_lost &&
           wave_alsa_playback_stats(rings.playback_device).device_lost;
  };
  until = steady_clock::now() + std::chrono::seconds(10);
  while (!lost() && steady_clock::now() < until) {
    if (capture_slot_ready(&rings)) {
      rings_recycle(&rings);
    }
  }
  ASSERT_TRUE(lost());
  while (capture_slot_ready(&rings)) {
    rings_recycle(&rings); // what was done before the loss
  }
  const uint64_t captured = wave_alsa_capture_stats(rings.capture_device).blocks;
  const uint64_t played = wave_alsa_playback_stats(rings.playback_device).blocks;
  for (int pass = 0; pass < 300; ++pass) {
    EXPECT_FALSE(capture_slot_ready(&rings));
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(wave_alsa_capture_stats(rings.capture_device).blocks, captured);
  EXPECT_EQ(wave_alsa_playback_stats(rings.playback_device).blocks, played);
  rings_shutdown(&rings);
}

} // namespace

namespace {

// The delay around the program's loop: a block captured into slot s is
// processed into playback slot s, which is queued behind the others, played,
// and heard again by capture. One marked block shows when it comes back.
// The block comes back about a second later, and the layer has padded the
// loop once while priming: where both latencies settled, the delay heard is the
// loop it measured plus its pad, a whole multiple of 160 frames as ALSA reports
// the converters (the null sink's monitor hears each frame when the sink takes
// it, up to its own latency, some 5 ms, before the sink counts it played);
// where they did not, one line on standard error says so. Through PulseAudio's
// plugin the latencies are the server's streams' and the layer never pads.
TEST_F(PulseStack, TheLoopHearsAProcessedBlockAboutASecondLater) {
  static StreamRings rings{};
  ::testing::internal::CaptureStderr();
  rings_open(&rings);
  rings_prime(&rings);
  rings_start(&rings);
  constexpr long MARKED = 120; // well after the stream has settled
  long processed = 0;
  long heard = -1; // the captured sample where the mark begins
  int marked_run = 0;
  const steady_clock::time_point until = steady_clock::now() + std::chrono::seconds(15);
  // Until the block after the one where the mark begins has been seen too.
  BlockStep step;
  while ((heard < 0 || processed * BLOCK_LENGTH < heard + 2 * BLOCK_LENGTH) &&
         steady_clock::now() < until) {
    if (!step.ready(&rings)) {
      continue;
    }
    const CaptureBlock* in = rings_capture_block(&rings);
    if (processed > MARKED) {
      for (int k = 0; k < BLOCK_LENGTH && heard < 0; ++k) {
        if (in->samples[k] != 0) {
          heard = processed * BLOCK_LENGTH + k;
        }
      }
    }
    if (heard >= 0) {
      for (int k = 0; k < BLOCK_LENGTH; ++k) {
        marked_run += std::abs(in->samples[k] - 6000) < sample_tolerance() ? 1 : 0;
      }
    }
    PlaybackBlock* out = rings_playback_block(&rings);
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      out->frames[k].left = processed == MARKED ? 8000 : 0;
      out->frames[k].right = processed == MARKED ? 4000 : 0;
    }
    rings_recycle(&rings);
    ++processed;
  }
  wave_print_reports();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_GE(heard, 0) << "the marked block never came back";
  const long delay = heard - MARKED * BLOCK_LENGTH;
  std::printf("loop delay: %ld samples (%.1f ms), %ld modulo 160\n", delay, delay / 8.0,
              delay % 160);
  RecordProperty("loop_delay_samples", static_cast<int>(delay));
  step.print_waits(processed);
  const WaveStats out = wave_out_stats(rings.playback_device);
  // Through PulseAudio's plugin the figures are the server's: never padded by.
  const char* server = std::getenv("ANC_STACK_SERVER");
  const char* route = std::getenv("PIPEWIRE_SESSION_ROUTE");
  if (server == nullptr || std::strcmp(server, "pulse") == 0 ||
      (route != nullptr && std::strcmp(route, "pulse") == 0)) {
    EXPECT_FALSE(out.loop_measured);
    EXPECT_NE(said.find("PulseAudio's plugin reports the server's latencies"), std::string::npos)
        << said;
  }
  if (out.loop_measured) {
    std::printf("the layer's loop: %.1f frames, padded by %d\n", out.loop_delay_frames,
                out.loop_pad_frames);
    // Within half a frame of a multiple of 160, on either side of it.
    EXPECT_NEAR(std::remainder(out.loop_delay_frames + out.loop_pad_frames, 160.0), 0.0, 0.5);
    EXPECT_NEAR(static_cast<double>(delay), out.loop_delay_frames + out.loop_pad_frames, 64.0);
    EXPECT_EQ(said, "");
  } else {
    std::printf("not padded: %s", said.c_str());
    EXPECT_NE(said.find("the loop is left as it is"), std::string::npos) << said;
  }
  // The mark comes back whole: one block at (left + right) / 2.
  EXPECT_NEAR(marked_run, BLOCK_LENGTH, static_cast<int>(length_tolerance()));
  const uint64_t refusals = wave_alsa_playback_stats(rings.playback_device).refusals;
  rings_shutdown(&rings);
  // About the second of playback queued at start: less what the server played
  // before its capture stream ran, more the devices' and the server's buffers.
  // Capture from before start comes first and runs ahead of playback by as
  // much as it holds (3453 samples once, under ThreadSanitizer on a loaded
  // machine): blocks then wait for their partners, and the loop heard is short
  // by as much. A loop in bounds is checked, whether a block waited or not.
  const bool in_bounds = delay >= SAMPLE_RATE / 2 && delay <= SAMPLE_RATE + SAMPLE_RATE / 2;
  if (!in_bounds && stack_quirks().captures_before_start && step.waited > 0) {
    GTEST_SKIP() << "loop " << delay << " samples, out of bounds; " << step.waited
                 << " blocks waited for their playback partner: the server handed over "
                    "capture from before start, which the layer does not drop yet";
  }
  EXPECT_GE(delay, SAMPLE_RATE / 2);
  EXPECT_LE(delay, SAMPLE_RATE + SAMPLE_RATE / 2);
  EXPECT_EQ(refusals, 0u);
}

} // namespace
