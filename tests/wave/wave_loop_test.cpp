// The loop's padding (platform/wave/wave_core.h, "The loop"), held against a
// backend that tells latencies: a loopback device whose capture hears what its
// playback played, (left + right) / 2, Lc + Lp frames later, and whose reports
// give those latencies (or other figures, as a case asks) on clocks of its own
// that run in step with the frames moved. The program's rings drive it; one
// marked block shows the loop heard. Where the figures settle, the loop heard
// is the primed second plus both latencies plus the pad, a whole multiple of
// 160 frames; where they never do, nothing is padded and one line says why.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "audio/rings.h"
#include "platform/wave/wave_core.h"
#include "tests/alsa/wave_test_support.h"

namespace {

using std::chrono::steady_clock;

// What one side of the device reports about its latency, report by report.
struct SideFigures {
  int latency; // frames, as the device really has them
  int wander;  // reports alternate latency - wander and latency + wander
  // The first reports move toward the latency from early_offset frames off it
  // (a server whose streams still settle), by an equal step each.
  int early_reports;
  int early_offset;
  bool answers; // false: the backend cannot tell
};

struct LoopCase {
  const char* name;
  SideFigures capture;
  SideFigures playback;
  int pad;                    // the silence expected, or -1: none, and `said` says why
  const char* said;           // words on standard error ("" where nothing is said)
  bool zero_measured = false; // the backend says it measures a capture delay of 0
};

constexpr SideFigures steady(int latency) {
  return {latency, 0, 0, 0, true};
}

// The primed playback slots: capture frame k is played back as frame k + W0.
constexpr int W0 = SLOT_COUNT * BLOCK_LENGTH;

const LoopCase CASES[] = {
    {"AlreadyAWholeMultiple", steady(240), steady(400), 0, ""},
    {"HalfWay", steady(100), steady(300), 80, ""},
    {"OneFrameShort", steady(161), steady(158), 1, ""},
    // Reports within two frames of each other settle on their median.
    {"CaptureWandersWithinAFrame", {301, 1, 0, 0, true}, steady(219), 120, ""},
    // The first reports of a fresh stream are left behind once the later agree.
    {"CaptureSettlesAfterItsFirstReports", {130, 0, 6, 400, true}, steady(250), 100, ""},
    {"PlaybackSettlesAfterItsFirstReports", steady(130), {250, 0, 4, -300, true}, 100, ""},
    // Figures that never settle: the primed silence runs out first.
    {"CaptureNeverSettles",
     {300, 3, 0, 0, true},
     steady(200),
     -1,
     "the latencies of 'default' did not settle before its primed silence was played; the loop "
     "is left as it is"},
    {"PlaybackNeverSettles",
     steady(300),
     {200, 3, 0, 0, true},
     -1,
     "the latencies of 'default' did not settle before its primed silence was played; the loop "
     "is left as it is"},
    {"CaptureCannotTell",
     {300, 0, 0, 0, false},
     steady(200),
     -1,
     "cannot measure the latency of capture device 'default': the loopback cannot tell; the loop "
     "is left as it is"},
    {"PlaybackCannotTell",
     steady(300),
     {200, 0, 0, 0, false},
     -1,
     "cannot measure the latency of playback device 'default': the loopback cannot tell; the "
     "loop is left as it is"},
    {"CaptureReportsNoDelay", steady(0), steady(200), -1,
     "ALSA reports none (0 frames, period after period); the loop is left as it is"},
    // A backend that measures zeros (PipeWire's own API) is padded by them.
    {"CaptureMeasuresNoDelay", steady(0), steady(200), 120, "", true},
    {"ALoopLongerThanTheBuffersAllow", steady(700), steady(300), -1,
     "the latencies of 'default' give a loop of 9000 frames, which cannot be; the loop is left "
     "as it is"},
};

void PrintTo(const LoopCase& c, std::ostream* out) {
  *out << c.name;
}

// --- The loopback device ------------------------------------------------------

constexpr int64_t NS_PER_FRAME = 1000000000 / WAVE_RATE;
constexpr int HEARD_CAPACITY = WAVE_RATE * 30;

// What both sides share: the played frames, mixed to mono, and the case.
struct Loopback {
  LoopCase figures{};
  int16_t played[HEARD_CAPACITY] = {};
  std::atomic<int64_t> played_frames{0};
};
Loopback loopback;

struct LoopbackSide {
  bool capture;
  int64_t start_ns;
  int64_t frames; // moved since open: capture read, playback written (pad included)
  int reports;
};

int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Paced by the real clock, as a device is: false when `limit` frames have not
// been reached after waiting at most WAVE_WAIT_MS.
bool reached(const LoopbackSide* side, int64_t limit) {
  const int64_t wait_ns = (limit - (now_ns() - side->start_ns) / NS_PER_FRAME) * NS_PER_FRAME;
  if (wait_ns > 0) {
    const int64_t capped = std::min<int64_t>(wait_ns, int64_t{WAVE_WAIT_MS} * 1000000);
    const timespec pause{0, static_cast<long>(capped)};
    nanosleep(&pause, nullptr);
  }
  return (now_ns() - side->start_ns) / NS_PER_FRAME >= limit;
}

MMRESULT loopback_open(WaveStream* stream, const WaveOpenRequest* request, void** state, char* why,
                       size_t why_size) {
  LoopbackSide* side = new (std::nothrow) LoopbackSide{request->capture, 0, 0, 0};
  if (side == nullptr) {
    std::snprintf(why, why_size, "out of memory");
    return MMSYSERR_NOMEM;
  }
  wave_stream_set_buffering(stream, request->period_frames, request->period_frames * 4);
  *state = side;
  return MMSYSERR_NOERROR;
}

bool loopback_start(void* state) {
  static_cast<LoopbackSide*>(state)->start_ns = now_ns();
  return true;
}

void loopback_stop(void*) {}

long loopback_read(void* state, int16_t* samples, uint32_t frames) {
  LoopbackSide* side = static_cast<LoopbackSide*>(state);
  if (!reached(side, side->frames + frames)) {
    return 0;
  }
  const int64_t loop = loopback.figures.capture.latency + loopback.figures.playback.latency;
  const int64_t played = loopback.played_frames.load(std::memory_order_acquire);
  for (uint32_t k = 0; k < frames; ++k) {
    const int64_t from = side->frames + k - loop;
    samples[k] = from >= 0 && from < played ? loopback.played[from] : 0;
  }
  side->frames += frames;
  return static_cast<long>(frames);
}

long loopback_write(void* state, const int16_t* samples, uint32_t frames) {
  LoopbackSide* side = static_cast<LoopbackSide*>(state);
  if (!reached(side, side->frames + frames - 4 * WAVE_PERIOD_FRAMES)) {
    return 0; // four periods ahead of the converter, as a device's buffer
  }
  for (uint32_t k = 0; k < frames && side->frames + k < HEARD_CAPACITY; ++k) {
    loopback.played[side->frames + k] =
        static_cast<int16_t>((samples[2 * k] + samples[2 * k + 1]) / 2);
  }
  side->frames += frames;
  loopback.played_frames.store(std::min<int64_t>(side->frames, HEARD_CAPACITY),
                               std::memory_order_release);
  return static_cast<long>(frames);
}

void loopback_close(void* state) {
  delete static_cast<LoopbackSide*>(state);
}

// The side's report, on a clock that reads its own frames moved: the capture
// converter then stands `latency` frames ahead of what was read, and the
// playback converter `latency` behind what was written, at the same instant.
bool loopback_latency(void* state, WaveLatency* latency, char* why, size_t why_size) {
  LoopbackSide* side = static_cast<LoopbackSide*>(state);
  const SideFigures& figures = side->capture ? loopback.figures.capture : loopback.figures.playback;
  if (!figures.answers) {
    std::snprintf(why, why_size, "the loopback cannot tell");
    return false;
  }
  int64_t frames = figures.latency;
  if (side->reports < figures.early_reports) {
    frames +=
        figures.early_offset * (figures.early_reports - side->reports) / figures.early_reports;
  }
  if (figures.wander != 0) {
    frames += side->reports % 2 == 0 ? -figures.wander : figures.wander;
  }
  ++side->reports;
  latency->frames = frames;
  latency->time_ns = side->frames * NS_PER_FRAME;
  return true;
}

const WaveBackend LOOPBACK = {
    .name = "loopback",
    .driver = WAVE_DRIVEN_BY_CORE,
    .open = loopback_open,
    .start = loopback_start,
    .stop = loopback_stop,
    .read = loopback_read,
    .write = loopback_write,
    .close = loopback_close,
    .latency = loopback_latency,
    .queued = nullptr,
    .measures_zero_capture_delay = false,
};
const WaveBackend LOOPBACK_MEASURING_ZEROS = {
    .name = "loopback",
    .driver = WAVE_DRIVEN_BY_CORE,
    .open = loopback_open,
    .start = loopback_start,
    .stop = loopback_stop,
    .read = loopback_read,
    .write = loopback_write,
    .close = loopback_close,
    .latency = loopback_latency,
    .queued = nullptr,
    .measures_zero_capture_delay = true,
};

// --- The cases ------------------------------------------------------------------

class LoopPadding : public ::testing::TestWithParam<LoopCase> {
protected:
  void SetUp() override {
    loopback.figures = GetParam();
    loopback.played_frames.store(0);
    std::memset(loopback.played, 0, sizeof(loopback.played));
    wave_use_backend(GetParam().zero_measured ? &LOOPBACK_MEASURING_ZEROS : &LOOPBACK);
    wave_use_devices(nullptr, nullptr);
  }
  void TearDown() override {
    wave_use_backend(nullptr);
  }
};

INSTANTIATE_TEST_SUITE_P(Figures, LoopPadding, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(LoopPadding, TheLoopHeardIsTheFiguresPlusThePad) {
  constexpr long MARKED = 4; // any block after the primed ones comes after the pad
  static StreamRings rings{};
  ::testing::internal::CaptureStderr();
  rings_open(&rings);
  ASSERT_NE(rings.capture_device, nullptr);
  ASSERT_NE(rings.playback_device, nullptr);
  rings_prime(&rings);
  rings_start(&rings);
  BlockStep step;
  long processed = 0;
  long heard = -1; // the captured frame where the mark begins
  int16_t heard_sample = 0;
  const steady_clock::time_point until = steady_clock::now() + std::chrono::seconds(10);
  while (heard < 0 && steady_clock::now() < until) {
    if (!step.ready(&rings)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    const CaptureBlock* in = rings_capture_block(&rings);
    for (int k = 0; k < BLOCK_LENGTH && heard < 0; ++k) {
      if (in->samples[k] != 0) {
        heard = processed * BLOCK_LENGTH + k;
        heard_sample = in->samples[k];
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
  const WaveStats out = wave_out_stats(rings.playback_device);
  rings_shutdown(&rings);
  wave_print_reports();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_GE(heard, 0) << "the marked block never came back; " << said;
  EXPECT_EQ(heard_sample, 6000);

  const LoopCase& c = GetParam();
  const long loop = heard - MARKED * BLOCK_LENGTH;
  const int unpadded = W0 + c.capture.latency + c.playback.latency;
  if (c.pad >= 0) {
    EXPECT_TRUE(out.loop_measured) << said;
    EXPECT_EQ(out.loop_pad_frames, c.pad);
    EXPECT_NEAR(out.loop_delay_frames, unpadded, 0.5);
    EXPECT_EQ(loop, unpadded + c.pad) << "the pad was not played";
    EXPECT_EQ(loop % WAVE_LOOP_MULTIPLE, 0) << loop;
    EXPECT_EQ(said, "");
  } else {
    EXPECT_FALSE(out.loop_measured);
    EXPECT_EQ(out.loop_pad_frames, 0);
    EXPECT_EQ(loop, unpadded) << "the loop was changed after all";
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
  EXPECT_EQ(out.refusals, 0u);
}

} // namespace
