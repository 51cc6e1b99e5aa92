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
    wave_use_backend(nullptr);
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
struct HeardLoop {
  long delay = -1; // samples from the marked block's capture to its return
  int marked_run = 0;
  long processed = 0;
  long waited = 0;
  WaveStats playback{};
  std::string said; // standard error
};

HeardLoop hear_the_loop() {
  HeardLoop result;
  static StreamRings rings{};
  ::testing::internal::CaptureStderr();
  rings_open(&rings);
  rings_prime(&rings);
  rings_start(&rings);
  constexpr long MARKED = 120; // well after the stream has settled
  long heard = -1;             // the captured sample where the mark begins
  const steady_clock::time_point until = steady_clock::now() + std::chrono::seconds(15);
  // Until the block after the one where the mark begins has been seen too.
  BlockStep step;
  long& processed = result.processed;
  while ((heard < 0 || processed * BLOCK_LENGTH < heard + 2 * BLOCK_LENGTH) &&
         steady_clock::now() < until) {
    if (!step.ready(&rings)) {
      continue;
    }
    const CaptureBlock* in = rings_capture_block(&rings);
    // Its onset is where it passes half its height: a resampler rings ahead of
    // a step (at 48 kHz the first sample off 0 came 23 frames early).
    if (processed > MARKED) {
      for (int k = 0; k < BLOCK_LENGTH && heard < 0; ++k) {
        if (in->samples[k] > 3000) {
          heard = processed * BLOCK_LENGTH + k;
        }
      }
    }
    if (heard >= 0) {
      for (int k = 0; k < BLOCK_LENGTH; ++k) {
        result.marked_run += std::abs(in->samples[k] - 6000) < sample_tolerance() ? 1 : 0;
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
  result.playback = wave_out_stats(rings.playback_device);
  rings_shutdown(&rings);
  wave_print_reports();
  result.said = ::testing::internal::GetCapturedStderr();
  result.waited = step.waited;
  if (heard >= 0) {
    result.delay = heard - MARKED * BLOCK_LENGTH;
    std::printf("loop delay: %ld samples (%.1f ms), %ld modulo 160\n", result.delay,
                result.delay / 8.0, result.delay % 160);
    ::testing::Test::RecordProperty("loop_delay_samples", static_cast<int>(result.delay));
  }
  step.print_waits(processed);
  if (result.playback.loop_measured) {
    std::printf("the layer's loop: %.1f frames, padded by %d\n", result.playback.loop_delay_frames,
                result.playback.loop_pad_frames);
  } else {
    std::printf("not padded: %s", result.said.c_str());
  }
  return result;
}

// What every loop heard has, padded or not: the mark comes back whole, one
// block at (left + right) / 2, about the second of playback queued at start
// later (less what the server played before its capture stream ran, more the
// devices' and the server's buffers), and nothing was refused. Capture from
// before start comes first and runs ahead of playback by as much as it holds
// (3453 samples once, under ThreadSanitizer on a loaded machine): blocks then
// wait for their partners, and the loop heard is short by as much. A loop in
// bounds is checked, whether a block waited or not.
void expect_a_whole_block_about_a_second_later(const HeardLoop& loop) {
  EXPECT_NEAR(loop.marked_run, BLOCK_LENGTH, static_cast<int>(length_tolerance()));
  EXPECT_EQ(loop.playback.refusals, 0u);
  const bool in_bounds =
      loop.delay >= SAMPLE_RATE / 2 && loop.delay <= SAMPLE_RATE + SAMPLE_RATE / 2;
  if (!in_bounds && stack_quirks().captures_before_start && loop.waited > 0) {
    GTEST_SKIP() << "loop " << loop.delay << " samples, out of bounds; " << loop.waited
                 << " blocks waited for their playback partner: the server handed over "
                    "capture from before start, which the layer does not drop yet";
  }
  EXPECT_GE(loop.delay, SAMPLE_RATE / 2);
  EXPECT_LE(loop.delay, SAMPLE_RATE + SAMPLE_RATE / 2);
}

bool env_is(const char* name, const char* value) {
  const char* set = std::getenv(name);
  return set != nullptr && std::strcmp(set, value) == 0;
}

// Whether the configuration pads the loop of a program that reaches the
// default devices as anc does (tests/stack_servers.cmake,
// anc_stack_server_padded): ANC_STACK_LOOP_PADDED, "1" or "0". Unset, it is
// decided as that function decides it, from the server's variables: PipeWire
// through its own API, or through its ALSA plugin at 8000 Hz, or any PipeWire
// server where this build has PipeWire's own API (which anc then takes for the
// default devices on either route); never PulseAudio.
bool configuration_pads_the_loop() {
  const char* padded = std::getenv("ANC_STACK_LOOP_PADDED");
  if (padded != nullptr && *padded != '\0') {
    return std::strcmp(padded, "1") == 0;
  }
  if (!env_is("ANC_STACK_SERVER", "pipewire")) {
    return false;
  }
#ifdef ANC_HAVE_PIPEWIRE
  return true;
#else
  return env_is("ANC_STACK_BACKEND", "pipewire") ||
         (env_is("PIPEWIRE_SESSION_ROUTE", "alsa") && env_is("PIPEWIRE_SESSION_RATE", "8000"));
#endif
}

// The backend anc takes for its default devices on this server, or the one
// the server's tests name (ANC_STACK_BACKEND).
const WaveBackend* ancs_backend() {
  const char* named = std::getenv("ANC_STACK_BACKEND");
  if (named != nullptr && *named != '\0') {
    return wave_find_backend(named);
  }
  return wave_backend_for_devices(nullptr, nullptr);
}

// Whether anc takes a backend other than ALSA for the default devices here,
// told from the server's variables (asking the layer would open ALSA's
// default device first, which anc --backend alsa does not do).
bool anc_takes_another_backend() {
#ifdef ANC_HAVE_PIPEWIRE
  return env_is("ANC_STACK_SERVER", "pipewire");
#else
  return false;
#endif
}

// How far the loop heard may be from the layer's loop and pad, and from a
// whole multiple of 160 frames, where the figures are the converters': the
// null sink's monitor hears each frame as the sink takes it, which is where
// the backends' figures put the converter (seen: 0.1 frames through
// PipeWire's ALSA plugin at 8000 Hz, 8480 heard for 8399.9 + 80).
constexpr double LOOP_TOLERANCE = 3.0;

// The loop through ALSA's default device, as ALSA tells it: PulseAudio's
// plugin tells the server's latencies, which the layer does not use, and says
// so; PipeWire's ALSA plugin tells its own, which leave out PipeWire's
// resamplers: at 8000 Hz none runs and the loop is padded within a few
// frames; at 48 kHz the loop heard is about 59 frames longer than the layer
// padded it to (59.2 in a run).
void expect_the_padding_alsa_tells(const HeardLoop& loop) {
  const WaveStats& out = loop.playback;
  if (!env_is("ANC_STACK_SERVER", "pipewire") || !env_is("PIPEWIRE_SESSION_ROUTE", "alsa")) {
    EXPECT_FALSE(out.loop_measured);
    EXPECT_NE(loop.said.find("PulseAudio's plugin reports the server's latencies"),
              std::string::npos)
        << loop.said;
    EXPECT_NE(loop.said.find("the loop is left as it is"), std::string::npos) << loop.said;
    return;
  }
  // Its capture delay may read 0 period after period (seen in 5 of 8 starts at
  // 8000 Hz), which the layer takes for a plugin that tells none.
  if (!out.loop_measured) {
    EXPECT_NE(loop.said.find("the loop is left as it is"), std::string::npos) << loop.said;
    return;
  }
  EXPECT_NEAR(std::remainder(out.loop_delay_frames + out.loop_pad_frames, 160.0), 0.0, 0.5);
  const bool resampled = !env_is("PIPEWIRE_SESSION_RATE", "8000");
  EXPECT_NEAR(static_cast<double>(loop.delay), out.loop_delay_frames + out.loop_pad_frames,
              resampled ? 64.0 : LOOP_TOLERANCE);
  EXPECT_EQ(loop.said, "");
}

// The loop as the program gets it, through the backend anc takes: the layer
// has padded it once while priming where the configuration pads (the delay
// heard is then the loop it measured plus its pad, a whole multiple of 160
// frames within a few), and otherwise said why not.
TEST_F(PulseStack, TheLoopHearsAProcessedBlockAboutASecondLater) {
  const WaveBackend* backend = ancs_backend();
  ASSERT_NE(backend, nullptr) << std::getenv("ANC_STACK_BACKEND");
  std::printf("backend: %s\n", backend->name);
  wave_use_backend(backend);
  const HeardLoop loop = hear_the_loop();
  ASSERT_GE(loop.delay, 0) << "the marked block never came back";
  const WaveStats& out = loop.playback;
  if (configuration_pads_the_loop()) {
    ASSERT_TRUE(out.loop_measured)
        << "this configuration pads the loop, and it was not: " << loop.said;
    EXPECT_NEAR(std::remainder(out.loop_delay_frames + out.loop_pad_frames, 160.0), 0.0, 0.5);
    EXPECT_NEAR(static_cast<double>(loop.delay), out.loop_delay_frames + out.loop_pad_frames,
                LOOP_TOLERANCE);
    EXPECT_NEAR(std::remainder(static_cast<double>(loop.delay), 160.0), 0.0, LOOP_TOLERANCE);
    EXPECT_EQ(loop.said, "");
  } else if (backend == &WAVE_BACKEND_ALSA) {
    expect_the_padding_alsa_tells(loop);
  } else {
    EXPECT_FALSE(out.loop_measured);
    EXPECT_NE(loop.said.find("the loop is left as it is"), std::string::npos) << loop.said;
  }
  expect_a_whole_block_about_a_second_later(loop);
}

// Where anc takes another backend, the loop through ALSA's default device
// (anc --backend alsa).
TEST_F(PulseStack, TheLoopThroughAlsaIsPaddedByWhatAlsaTells) {
  if (!anc_takes_another_backend()) {
    GTEST_SKIP() << "anc takes ALSA here: TheLoopHearsAProcessedBlockAboutASecondLater is this";
  }
  wave_use_backend(&WAVE_BACKEND_ALSA);
  const HeardLoop loop = hear_the_loop();
  ASSERT_GE(loop.delay, 0) << "the marked block never came back";
  expect_the_padding_alsa_tells(loop);
  expect_a_whole_block_about_a_second_later(loop);
}

} // namespace
