// What --save-ir takes out of a measured loop: the rings' delay, less whole
// periods of every allowed tone where a path's filters ring before its peak.
#include "tools/probe_report.h"

#include <gtest/gtest.h>

#include "sim/loop_model.h"

namespace {

// A path whose peak is heard `delay` samples after it was written, with
// `before` of its response (relative to the peak's) on the lags before it.
ProbePath path_at(int delay, double before) {
  ProbePath path{};
  path.heard = true;
  path.whole_delay = delay;
  path.delay = delay;
  path.gain = 0.5;
  path.peak = 0.5;
  path.response.assign(PROBE_RESPONSE_BEFORE + PROBE_RESPONSE_AFTER + 1, 0.0);
  path.response[PROBE_RESPONSE_BEFORE] = 0.5;
  for (int k = 1; k <= 8; ++k) {
    path.response[PROBE_RESPONSE_BEFORE - k] = 0.5 * before / k;
  }
  return path;
}

struct SavedCase {
  const char* name;
  int delay;     // the loop the probe found, in samples
  double before; // the ringing before each peak
  int taken_out; // what --save-ir takes out
};

class SavedRings : public ::testing::TestWithParam<SavedCase> {};

TEST_P(SavedRings, KeepTheRingingBeforeThePeak) {
  const SavedCase& c = GetParam();
  ProbeResult result{};
  result.left = path_at(c.delay, c.before);
  result.right = path_at(c.delay, c.before);
  const int taken_out = probe_saved_rings_delay(result);
  EXPECT_EQ(taken_out, c.taken_out);
  double dropped = 1.0;
  probe_saved_response(result.left, taken_out, &dropped);
  EXPECT_EQ(dropped, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Probe, SavedRings,
    ::testing::Values(
        // The room's own loops: nothing before the peak, the rings' delay.
        SavedCase{"ThePeakAtTheRingsDelay", LOOP_RING_DELAY, 0.0, LOOP_RING_DELAY},
        SavedCase{"ALongerLoop", LOOP_RING_DELAY + 330, 0.0, LOOP_RING_DELAY},
        // A resampler's ringing, and the loop exactly the rings' delay (PipeWire
        // at 48 kHz): 160 samples less, or the ringing before lag 0 is lost.
        SavedCase{"RingingAtTheRingsDelay", LOOP_RING_DELAY, 0.2, LOOP_RING_DELAY - 160},
        SavedCase{"RingingWithRoomBeforeIt", LOOP_RING_DELAY + 40, 0.2, LOOP_RING_DELAY}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
