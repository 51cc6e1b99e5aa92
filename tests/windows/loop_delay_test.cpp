// loop_delay against recordings whose loop is known: a two-weight canceller
// at 200 Hz whose error reaches it d samples late, as the program's does on a
// sound server, written as the null sink's monitor would record it. The
// cases are the ones the Wine test has to tell apart: a steady loop, a loop
// that an underflow of the server moves across a quarter turn, and the same
// move with no underflow to explain it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr long RATE = 8000;

struct Recording {
  long delay;     // samples from the monitor to the anti-noise computed from it
  long moved_to;  // the delay from `move_at` on (the same: none)
  double move_at; // seconds after the tone's onset
  long gap;       // zero samples on both channels where the delay moves
  double seconds; // of tone
};

// Headerless 16-bit stereo at 8000 Hz: the tone at 0.8 of full scale on the
// left, the anti-noise on the right. The canceller's weights follow
//   a += mu e(t - d) x(t),  b += mu e(t - d) xq(t),  e = -(x + y) / 2,
// its output y = a x + b xq, so that the tone's envelope turns by w d between
// the error and the reference, and the normal update converges while
// cos(w d) > 0. An underflow silences both channels for `gap` samples, and the
// tone resumes where it left off.
std::vector<int16_t> record(const Recording& r) {
  const double w = 2.0 * PI * 200.0 / RATE;
  const double mu = 1.5e-4;
  const long lead = RATE / 2; // silence before the onset
  const long n = lead + static_cast<long>(r.seconds * RATE) + r.gap;
  const long move = lead + static_cast<long>(r.move_at * RATE);
  std::vector<double> mic(static_cast<size_t>(n), 0.0);
  std::vector<int16_t> out(static_cast<size_t>(2 * n), 0);
  double a = 0;
  double b = 0;
  for (long t = lead; t < n; ++t) {
    if (t >= move && t < move + r.gap) {
      continue; // the underflow: silence on both channels
    }
    const long played = t - lead - (t >= move + r.gap ? r.gap : 0);
    const double x = 0.8 * std::cos(w * static_cast<double>(played));
    const double xq = 0.8 * std::sin(w * static_cast<double>(played));
    const long d = t >= move ? r.moved_to : r.delay;
    if (t - d >= lead) {
      const double e = -mic[static_cast<size_t>(t - d)];
      a += mu * e * x;
      b += mu * e * xq;
    }
    const double y = a * x + b * xq;
    mic[static_cast<size_t>(t)] = 0.5 * (x + y);
    out[static_cast<size_t>(2 * t)] = static_cast<int16_t>(std::lround(x * 32767.0));
    out[static_cast<size_t>(2 * t + 1)] = static_cast<int16_t>(std::lround(y * 32767.0));
  }
  return out;
}

// loop_delay's summary: its name=value lines.
std::map<std::string, std::string> analyse(const Recording& r, const std::string& name) {
  const std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / ("loop_delay_" + name + ".raw");
  const std::vector<int16_t> samples = record(r);
  FILE* f = std::fopen(file.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) {
    return {};
  }
  std::fwrite(samples.data(), sizeof(int16_t), samples.size(), f);
  std::fclose(f);
  const std::string command = std::string(LOOP_DELAY) + " " + file.string();
  FILE* p = popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::map<std::string, std::string> summary;
  char line[4096];
  while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    const size_t eq = s.find('=');
    if (line[0] != '#' && eq != std::string::npos) {
      summary[s.substr(0, eq)] = s.substr(eq + 1, s.find_last_not_of('\n') - eq);
    }
  }
  EXPECT_EQ(p != nullptr ? pclose(p) : -1, 0);
  std::filesystem::remove(file);
  return summary;
}

struct Case {
  const char* name;
  Recording recording;
  const char* first_says;
  const char* last_says;
  const char* turns;
  const char* unexplained_turns;
};

class LoopDelayTurns : public ::testing::TestWithParam<Case> {};

TEST_P(LoopDelayTurns, TheFirstDirectionAndEachTurnWithItsCause) {
  const Case& c = GetParam();
  std::map<std::string, std::string> s = analyse(c.recording, c.name);
  EXPECT_EQ(s["start_delay"], std::to_string(c.recording.delay));
  EXPECT_EQ(s["first_phase_says"], c.first_says);
  EXPECT_EQ(s["phase_says"], c.last_says);
  EXPECT_EQ(s["phase_turns"], c.turns);
  EXPECT_EQ(s["unexplained_phase_turns"], c.unexplained_turns);
  EXPECT_EQ(s["steps"], "none"); // 6 samples are no step
  EXPECT_EQ(s["underflows"], c.recording.gap > 0 ? "1" : "0");
}

// 7926 samples are 63 degrees at 200 Hz, 7932 are 108 (the move a CI run's
// underflow of 80 samples made); 7961 are 9, where Wine starts on a quiet
// machine.
INSTANTIATE_TEST_SUITE_P(
    Recordings, LoopDelayTurns,
    ::testing::Values(Case{"Steady", {7961, 7961, 0, 0, 20}, "normal", "normal", "none", "0"},
                      Case{"MovedByAnUnderflow",
                           {7926, 7932, 17.7, 80, 28},
                           "normal",
                           "reverse",
                           "to reverse at 18 s (at underflows)",
                           "0"},
                      Case{"MovedWithNoUnderflow",
                           {7926, 7932, 17.7, 0, 28},
                           "normal",
                           "reverse",
                           "to reverse at 18 s (no underflow)",
                           "1"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
