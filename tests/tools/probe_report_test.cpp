// What --save-ir takes out of a measured loop: the rings' delay, less whole
// periods of every allowed tone where a path's filters ring before its peak;
// the tones a frame of the loop would turn, the step sizes that hold a frame
// either way, and the run line's keys.
#include "tools/probe_report.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "sim/key_script.h"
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

// What a report function writes, as text.
template <typename Print> std::string printed(Print print) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  print(out);
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

// Both paths a single tap, `extra` samples past the rings' delay: the loop's
// phase is 360 f extra / 8000 degrees, in the normal direction.
ProbeResult loop_of(int extra, bool anti_inverted = false) {
  ProbeResult result{};
  result.left = path_at(LOOP_RING_DELAY + extra, 0.0);
  result.right = path_at(LOOP_RING_DELAY + extra, 0.0);
  if (anti_inverted) {
    result.right.inverted = true;
    result.right.response[PROBE_RESPONSE_BEFORE] = -0.5;
  }
  return result;
}

// The table's row for `freq`.
std::string row_of(const std::string& text, int freq) {
  char start[16];
  std::snprintf(start, sizeof(start), " %4d  ", freq);
  std::istringstream lines(text.substr(text.find("   Hz  left dB")));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(start, 0) == 0) {
      return line;
    }
  }
  return "";
}

// What the table and the saved room say is taken out of the responses: the
// rings' delay where the loop holds it, else the number it is, and for the
// table, what makes it so.
TEST(ProbeTakenOut, SaysWhatIsTakenOutAsTheNumberItIs) {
  struct Case {
    const char* name;
    int delay;     // the loop the probe found
    double before; // the ringing before each peak
    const char* table;
    const char* saved;
  };
  const Case cases[] = {
      {"TheRingsDelay", LOOP_RING_DELAY + 30, 0.0,
       "each tone: the paths' gain and phase with the rings' 8000 samples taken out, the "
       "loop's phase\n",
       "the responses with the rings' 8000 samples taken out\n"},
      // A loop 600 samples shorter than the rings (PulseAudio's): the
      // equivalent room is 640 longer.
      {"ALoopShorterThanTheRings", LOOP_RING_DELAY - 600, 0.0,
       "each tone: the paths' gain and phase with 7360 samples taken out (the rings' 8000, "
       "less the 640\n"
       "that the equivalent room adds to both paths), the loop's phase\n",
       "the responses with their first 7360 samples taken out\n"},
      // A resampler's ringing before the peak keeps 160 samples more in the files.
      {"RingingBeforeThePeak", LOOP_RING_DELAY, 0.2,
       "each tone: the paths' gain and phase with the rings' 8000 samples taken out, the "
       "loop's phase\n",
       "the responses with their first 7840 samples taken out\n"},
  };
  for (const Case& c : cases) {
    ProbeResult result{};
    result.left = path_at(c.delay, c.before);
    result.right = path_at(c.delay, c.before);
    ProbeAdvice advice;
    const std::string report = printed([&](FILE* out) {
      ASSERT_TRUE(probe_print(out, result, 10.0, 4, ProbeLoop::exact, &advice));
    });
    EXPECT_NE(report.find(c.table), std::string::npos) << c.name << "\n" << report;
    const std::string saved =
        printed([&](FILE* out) { probe_print_saved(out, "anc-room", "room", result, advice); });
    EXPECT_NE(saved.find(c.saved), std::string::npos) << c.name << "\n" << saved;
  }
}

struct MarkCase {
  const char* name;
  ProbeLoop loop;
  int extra; // the loop's samples past the rings' delay
  int freq;
  bool marked;
};

class FrameMarks : public ::testing::TestWithParam<MarkCase> {};

// On real devices a tone whose direction a frame of the loop (360 f / 8000
// degrees) would turn is marked after its loop phase; the columns stay.
TEST_P(FrameMarks, MarkTheTonesAFrameWouldTurn) {
  const MarkCase& c = GetParam();
  const std::string text =
      printed([&](FILE* out) { ASSERT_TRUE(probe_print(out, loop_of(c.extra), 60.0, 4, c.loop)); });
  const std::string row = row_of(text, c.freq);
  ASSERT_GT(row.size(), 52u) << text;
  // The loop's phase ends at column 50; the mark, or a blank, follows it.
  EXPECT_EQ(row[50], c.marked ? '*' : ' ') << row;
  EXPECT_EQ(row[51], ' ') << row;
  const double phase = std::atof(row.c_str() + 42);
  EXPECT_NEAR(phase, std::remainder(360.0 * c.freq * c.extra / 8000.0, 360.0), 0.5) << row;
  EXPECT_TRUE(row.find("normal") != std::string::npos || row.find("reverse") != std::string::npos)
      << "the tone cancels: " << row;
  // The legend wherever a tone is marked; on real devices some tone is, in
  // these loops (every tone that cancels above 2 kHz).
  EXPECT_EQ(text.find("\n*: a frame more or less of the loop turns this tone's phase past "
                      "+-90 deg, and its direction with it\n") != std::string::npos,
            c.loop != ProbeLoop::exact)
      << text;
  EXPECT_EQ(text.find("caution: the layer holds each start's loop") != std::string::npos,
            c.loop == ProbeLoop::padded)
      << text;
}

INSTANTIATE_TEST_SUITE_P(Probe, FrameMarks,
                         ::testing::Values(
                             // 200 Hz at 9 degrees: a frame turns it 9 more or less.
                             MarkCase{"FarFrom90", ProbeLoop::padded, 1, 200, false},
                             MarkCase{"InPhaseAt1000", ProbeLoop::padded, 0, 1000, false},
                             // 1050 Hz at 47.25 degrees: a frame more turns it to 94.5 (reverse).
                             MarkCase{"AFrameFrom90", ProbeLoop::padded, 1, 1050, true},
                             MarkCase{"AFrameFrom90Unpadded", ProbeLoop::unpadded, 1, 1050, true},
                             // 3900 Hz, a frame 175.5 degrees: 175.5 (reverse) is 0 (normal) a
                             // frame shorter, and even a loop in phase is marked.
                             MarkCase{"At3900", ProbeLoop::padded, 1, 3900, true},
                             MarkCase{"InPhaseAt3900", ProbeLoop::padded, 0, 3900, true},
                             // The virtual room's loop is the same on every start: nothing marked.
                             MarkCase{"TheRoomMarksNothing", ProbeLoop::exact, 1, 1050, false},
                             MarkCase{"TheRoomAt3900", ProbeLoop::exact, 1, 3900, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stored room's response (tests/data/rooms/ROOM/NAME.wav) as a measured
// path: `device` frames in front of it, and half a frame more from averaging
// each tap with the one before (H (1 + e^(-j w)) / 2: half a frame's phase,
// and at most 1% less gain at 200 Hz), as a probe through a resampler measures
// a delay between two frames.
ProbePath stored_path(const char* room, const char* name, int device) {
  ProbePath path{};
  const std::string file = std::string(ANC_ROOMS_DATA) + "/" + room + "/" + name + ".wav";
  SF_INFO info{};
  SNDFILE* in = sf_open(file.c_str(), SFM_READ, &info);
  if (in == nullptr) {
    ADD_FAILURE() << file << ": " << sf_strerror(nullptr);
    return path;
  }
  std::vector<double> taps(static_cast<size_t>(info.frames));
  sf_readf_double(in, taps.data(), info.frames);
  sf_close(in);
  std::vector<double> half(taps.size() + 1, 0.0);
  for (size_t k = 0; k < half.size(); ++k) {
    half[k] = 0.5 * ((k < taps.size() ? taps[k] : 0.0) + (k > 0 ? taps[k - 1] : 0.0));
  }
  size_t peak = 0;
  for (size_t k = 0; k < half.size(); ++k) {
    peak = std::fabs(half[k]) > std::fabs(half[peak]) ? k : peak;
  }
  path.heard = true;
  path.whole_delay = LOOP_RING_DELAY + device + static_cast<int>(peak);
  path.peak = half[peak];
  path.inverted = path.peak < 0.0;
  path.peak_to_noise = 1000.0;
  path.response.assign(PROBE_RESPONSE_BEFORE + PROBE_RESPONSE_AFTER + 1, 0.0);
  for (size_t i = 0; i < path.response.size(); ++i) {
    const long lag = static_cast<long>(peak) - PROBE_RESPONSE_BEFORE + static_cast<long>(i);
    if (lag >= 0 && lag < static_cast<long>(half.size())) {
      path.response[i] = half[static_cast<size_t>(lag)];
    }
  }
  path.gain = std::abs(probe_path_gain(path, 200.0));
  // The half frame's delay, as the probe reads it from the phase.
  path.delay = LOOP_RING_DELAY + device + 13.5;
  return path;
}

// The start's line of the recommendation, and the line after it.
std::string start_lines(const std::string& text) {
  const size_t at = text.find("  start:   200 Hz", text.find("recommendation ("));
  if (at == std::string::npos) {
    return "";
  }
  const size_t end = text.find('\n', text.find('\n', at) + 1);
  return text.substr(at, end - at);
}

// The desk room, its loop at 8494.5 frames as a trial on PipeWire measured
// it (the devices' 481 and the half frame in front of the responses' peaks at
// lag 13): at 200 Hz the measured loop's fastest step size, 28 x n, trips the
// guard at the loop a frame shorter, which the next start may take.
ProbeResult desk_on_pipewire() {
  ProbeResult result{};
  result.left = stored_path("desk", "left", 481);
  result.right = stored_path("desk", "right", 481);
  return result;
}

// 200 Hz at 45 degrees: it converges, but at 54, a frame longer, no step size
// does; 50 Hz, at 11 degrees, holds.
ProbeResult start_at_its_edge() {
  return loop_of(5);
}

// Both paths a tap at 7200 frames, as on PulseAudio's null sink: in phase at
// every tone.
ProbeResult null_sink() {
  return loop_of(-800);
}

struct SteadyCase {
  const char* name;
  ProbeResult (*fixture)();
  ProbeLoop loop;
  const char* keys;        // the start's line's keys
  const char* note;        // the line after it, where it has a note, or ""
  int advice_freq;         // the tone the run line sets
  const char* advice_keys; // and its keys
};

class SteadySteps : public ::testing::TestWithParam<SteadyCase> {};

// On real devices the advised step holds at the measured loop and at the loop
// a frame longer and shorter, by the slowest of their times, and a line says
// what the measured loop alone would allow: whether a frame off needs the
// smaller step or only finds another faster; a start with no such step is not advised where a tone
// near it has one. The virtual room's loop is the measured one on every start, and its advice stays
// that loop's fastest.
TEST_P(SteadySteps, TheAdviceHoldsAFrameEitherWay) {
  const SteadyCase& c = GetParam();
  const ProbeResult result = c.fixture();
  ProbeAdvice advice;
  const std::string text =
      printed([&](FILE* out) { ASSERT_TRUE(probe_print(out, result, 60.0, 4, c.loop, &advice)); });
  const std::string start = start_lines(text);
  ASSERT_FALSE(start.empty()) << text;
  const std::string first = start.substr(0, start.find('\n'));
  const std::string next = start.substr(first.size() + 1);
  EXPECT_EQ(first.substr(first.find("; keys: ") + 8), c.keys) << start;
  if (*c.note != 0) {
    EXPECT_EQ(next, c.note) << start;
  } else {
    EXPECT_NE(next.rfind("    (", 0), 0u) << start;
  }
  EXPECT_EQ(advice.freq, c.advice_freq) << text;
  EXPECT_EQ(advice.keys, c.advice_keys) << text;
  EXPECT_TRUE(advice.steady);
  EXPECT_FALSE(advice.a_frame_turns);
}

INSTANTIATE_TEST_SUITE_P(
    Probe, SteadySteps,
    ::testing::Values(
        SteadyCase{"DeskOnRealDevices", desk_on_pipewire, ProbeLoop::padded, "n*34 r",
                   "    (this loop alone allows 28 x n, 40 dB after 16.4 s; a frame more or "
                   "less needs 34 x n)",
                   200, "n*34 r"},
        SteadyCase{"DeskInTheVirtualRoom", desk_on_pipewire, ProbeLoop::exact, "n*28 r", "", 200,
                   "n*28 r"},
        SteadyCase{"EdgeOnRealDevices", start_at_its_edge, ProbeLoop::unpadded, "n*32",
                   "    (no step size holds at a frame more or less: not advised where another "
                   "tone is)",
                   50, "z*3 n*28"},
        SteadyCase{"NullSinkOnRealDevices", null_sink, ProbeLoop::unpadded, "n*26",
                   "    (this loop alone: 27 x n, 40 dB after 7.2 s; a frame more or less, 26 x "
                   "n is faster)",
                   200, "n*26"},
        SteadyCase{"EdgeInTheVirtualRoom", start_at_its_edge, ProbeLoop::exact, "n*32", "", 200,
                   "n*32"}),
    [](const auto& info) { return std::string(info.param.name); });

// The keys as typed: "x*6 n*27 r" is xxxxxx, 27 n and r.
std::string typed(const std::string& keys) {
  std::string chars;
  std::istringstream items(keys);
  for (std::string item; items >> item;) {
    chars.append(item.size() > 2 ? static_cast<size_t>(std::atoi(item.c_str() + 2)) : 1, item[0]);
  }
  return chars;
}

struct RunCase {
  const char* name;
  int extra;
  bool anti_inverted;
};

class RunLine : public ::testing::TestWithParam<RunCase> {};

// The run line the saved room prints pastes as it stands: its --keys is a key
// script that presses, at time 0, the keys of the line it names.
TEST_P(RunLine, PastesTheKeysOfTheLineItNames) {
  const RunCase& c = GetParam();
  const ProbeResult result = loop_of(c.extra, c.anti_inverted);
  ProbeAdvice advice;
  const std::string report = printed([&](FILE* out) {
    ASSERT_TRUE(probe_print(out, result, 60.0, 4, ProbeLoop::padded, &advice));
  });
  ASSERT_NE(advice.freq, 0) << report;
  const std::string saved =
      printed([&](FILE* out) { probe_print_saved(out, "anc-room", "room", result, advice); });
  const size_t run =
      saved.find("    anc-room run --left-ir room/left.wav --right-ir room/right.wav");
  ASSERT_NE(run, std::string::npos) << saved;
  const std::string line = saved.substr(run, saved.find('\n', run) - run);
  const size_t at = line.find(" --keys '");
  ASSERT_NE(at, std::string::npos) << line;
  const std::string script = line.substr(at + 9, line.rfind('\'') - (at + 9));
  std::vector<KeyEvent> events;
  KeyScriptError error{};
  ASSERT_TRUE(parse_key_script(script, block_at_seconds(60.0), &events, &error))
      << describe_key_script_error(script, error);

  // The recommendation's line for that tone, and its keys.
  char label[32];
  std::snprintf(label, sizeof(label), " %4d Hz (loop phase", advice.freq);
  const size_t rec = report.find(label, report.find("recommendation ("));
  ASSERT_NE(rec, std::string::npos) << report;
  const std::string rec_line = report.substr(rec, report.find('\n', rec) - rec);
  const std::string keys = rec_line.substr(rec_line.find("keys: ") + 6);
  std::string pressed;
  for (const KeyEvent& e : events) {
    EXPECT_EQ(e.block, 0u);
    pressed += e.key;
  }
  EXPECT_EQ(pressed, typed(keys)) << script << " / " << keys;
  // The note under the run line shows how the keys become the script with
  // that line's own keys.
  char named[64];
  std::snprintf(named, sizeof(named), "(run: the keys of the %d Hz line above%s, ", advice.freq,
                advice.a_frame_turns ? " (marked *)" : "");
  EXPECT_NE(saved.find(named + keys + ", each after 0:;\n"), std::string::npos) << saved;
}

INSTANTIATE_TEST_SUITE_P(Probe, RunLine,
                         ::testing::Values(RunCase{"InPhase", 0, false},
                                           // 200 Hz at 72 degrees: a tone near it.
                                           RunCase{"TheStartNear90", 8, false},
                                           RunCase{"ReverseAtTheStart", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every key of a line's keys, as a script that run takes, and back.
TEST(ProbeKeys, TheScriptPressesTheKeysOfTheLine) {
  struct Case {
    int freq, presses;
    bool reverse;
  };
  for (const Case& c : {Case{200, -29, false}, Case{100, -27, true}, Case{350, 2, false},
                        Case{250, -1, true}, Case{3950, -100, true}}) {
    const std::string keys = theory_keys_text(c.freq, c.presses, c.reverse);
    const std::string script = theory_key_script_text(c.freq, c.presses, c.reverse);
    std::vector<KeyEvent> events;
    KeyScriptError error{};
    ASSERT_TRUE(parse_key_script(script, 1000, &events, &error))
        << describe_key_script_error(script, error);
    std::string pressed;
    for (const KeyEvent& e : events) {
      EXPECT_EQ(e.block, 0u);
      pressed += e.key;
    }
    EXPECT_EQ(pressed, typed(keys)) << script;
  }
  EXPECT_EQ(theory_key_script_text(200, 0, false), "");
}

} // namespace
