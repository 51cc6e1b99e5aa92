// predict, sweep --theory and probe as their users run them: the executable,
// its output, its files and its exit status.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/tools/tool_runner.h"

namespace fs = std::filesystem;

namespace {

using Result = ToolResult;

std::vector<std::string> split(const std::string& options) {
  std::vector<std::string> words;
  std::istringstream in(options);
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  return words;
}

// The text after `label` up to the end of its line.
std::string line_after(const std::string& out, const std::string& label) {
  const size_t at = out.find(label);
  if (at == std::string::npos) {
    return "(no '" + label + "')";
  }
  const size_t from = at + label.size();
  return out.substr(from, out.find('\n', from) - from);
}

// An impulse response as a 16-bit WAV at 8000 Hz: `taps` (full scale 1).
void write_response(const std::string& path, const std::vector<double>& taps) {
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  sf_writef_double(file, taps.data(), static_cast<sf_count_t>(taps.size()));
  sf_close(file);
}

class TheoryTool : public ToolTest {
protected:
  bool is_png(const std::string& file) const {
    std::ifstream in(file, std::ios::binary);
    char magic[8] = {};
    in.read(magic, 8);
    return in.gcount() == 8 && std::string(magic + 1, 3) == "PNG";
  }
};

TEST_F(TheoryTool, PredictGivesTheDefaultRoomsDirectionCeilingAndTimes) {
  const Result r = run({"predict", "--freq", "200", "--presses", "-29"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(line_after(r.out, "direction that converges: "), "normal") << r.out;
  EXPECT_EQ(line_after(r.out, "step-size ceiling: ").substr(0, 6), "24 x n") << r.out;
  EXPECT_EQ(line_after(r.out, "fastest step size: "),
            "28 x n (0.00000523): 20 dB after 5.225 s, 40 dB after 7.875 s")
      << r.out;
  EXPECT_EQ(line_after(r.out, "keys: "), "n*28") << r.out;
  EXPECT_NE(r.out.find("at 29 x n (0.00000471) normal: 20 dB after 5.725 s, 40 dB after 8.050 s, "
                       "0 guard events"),
            std::string::npos)
      << r.out;
  // The same step size in the program over the room.
  const Result ran = run({"run", "--quiet", "--seconds", "60", "--keys", "0:n*29"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(line_after(ran.out, "time to 20 dB, broadband: "), "5.725 s") << ran.out;
  EXPECT_EQ(line_after(ran.out, "time to 40 dB, broadband: "), "8.050 s") << ran.out;
}

TEST_F(TheoryTool, PredictSaysWhenNoDirectionConvergesAndNamesTheNearestThatDo) {
  // 10 samples more on the anti-noise path: 90 degrees at 200 Hz.
  const Result r = run({"predict", "--freq", "200", "--anti-delay", "10"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("loop phase 90.0 deg"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no direction reaches 40 dB at 200 Hz within 60 s"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("nearest that does: 100 Hz: normal, 31 x n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nearest that does: 300 Hz: reverse, 31 x n"), std::string::npos) << r.out;
}

// No tone at the microphone: nothing to cancel, not a step size that fails
// (run says there is nothing to measure).
TEST_F(TheoryTool, PredictWithoutTheToneAtTheMicrophoneSaysThereIsNothingToCancel) {
  const Result one = run({"predict", "--freq", "200", "--noise-gain", "0"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("the tone does not reach the microphone (gain 0): nothing to cancel\n"),
            std::string::npos)
      << one.out;
  EXPECT_NE(one.out.find("\nnothing to cancel at 200 Hz: the tone does not reach the microphone\n"),
            std::string::npos)
      << one.out;
  const Result table = run({"predict", "--noise-gain", "0", "--anti-delay", "10"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("\n  200      90.0  nothing to cancel\n"), std::string::npos)
      << table.out;
  for (const std::string& out : {one.out, table.out}) {
    EXPECT_EQ(out.find("converges"), std::string::npos) << out;
  }
}

TEST_F(TheoryTool, PredictTableCsvAndTheoryMap) {
  const Result r = run({"predict", "--anti-delay", "5", "--csv", path("p.csv"), "--plot",
                        path("map.png"), "--presses-map", "-40:0:4", "--map-seconds", "10"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  200      45.0  normal     31 x n     31 x n "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  400      90.0  no direction converges (nearest that do: 200 Hz, 600 Hz)"),
            std::string::npos)
      << r.out;
  const std::string csv = slurp(path("p.csv"));
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "freq_hz,phase_deg,direction,ceiling_presses,ceiling_step,fastest_presses,"
            "fastest_step,time_to_20_s,time_to_40_s");
  EXPECT_NE(csv.find("\n400,90.000,none,,,,,,\n"), std::string::npos) << csv;
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 80);
  EXPECT_TRUE(is_png(path("map.png")));
  // For one tone the CSV holds that tone's line alone.
  const Result one =
      run({"predict", "--anti-delay", "5", "--freq", "200", "--csv", path("one.csv"), "--force"});
  ASSERT_EQ(one.status, 0) << one.err;
  const std::string line = slurp(path("one.csv"));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 2) << line;
  EXPECT_NE(line.find("\n200,45.000,normal,"), std::string::npos) << line;
}

// Responses in place of the paths: predict names them, and a response of one
// tap predicts what the equal gain and delay do; with a desk's inverted
// reflection 4 samples after the direct sound the phase is the sum's, tone by
// tone, and the direction follows it.
TEST_F(TheoryTool, PredictFromResponsesNamesThemAndTakesTheirPhase) {
  write_response(path("left.wav"), {0.5});
  write_response(path("right.wav"), {0.0, 0.0, 0.0, 0.0, 0.0, 0.5});
  const Result plain = run({"predict", "--freq", "200", "--anti-delay", "5"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const Result ir = run(
      {"predict", "--freq", "200", "--left-ir", path("left.wav"), "--right-ir", path("right.wav")});
  ASSERT_EQ(ir.status, 0) << ir.err;
  EXPECT_NE(ir.out.find("loop: the anti-noise is heard 8005 samples (1.001 s) after it is "
                        "computed, through the response '" +
                        path("right.wav") +
                        "' (6 taps, peak 0.500 at lag 5);\n      the tone reaches the microphone "
                        "8000 samples after it is played, through the response '" +
                        path("left.wav") + "' (1 taps, peak 0.500 at lag 0)\n"),
            std::string::npos)
      << ir.out;
  ASSERT_NE(plain.out.find("tone: "), std::string::npos) << plain.out;
  EXPECT_EQ(ir.out.substr(ir.out.find("tone: ")), plain.out.substr(plain.out.find("tone: ")));

  std::vector<double> desk(20, 0.0);
  desk[11] = 0.5;
  desk[15] = -0.4;
  write_response(path("desk \"room\".wav"), desk);
  const Result table = run({"predict", "--right-ir", path("desk \"room\".wav"), "--noise-gain",
                            "0.2", "--csv", path("desk.csv"), "--plot", path("desk.png"),
                            "--presses-map", "-40:0:8", "--map-seconds", "2"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("through the response '" + path("desk \"room\".wav") +
                           "' (20 taps, peak 0.500 at lag 11)"),
            std::string::npos)
      << table.out;
  // -arg(0.5 e^(-11 j w) - 0.4 e^(-15 j w)), the taps rounded to 16 bits; the
  // direction by the sign of its cosine.
  const std::string csv = slurp(path("desk.csv"));
  const std::pair<const char*, const char*> rows[] = {{"\n200,45.8", "normal"},
                                                      {"\n450,-179.3", "reverse"},
                                                      {"\n550,-122.8", "reverse"},
                                                      {"\n700,-37.2", "normal"}};
  for (const auto& [row, direction] : rows) {
    const size_t at = csv.find(row);
    ASSERT_NE(at, std::string::npos) << row << "\n" << csv;
    const size_t field = csv.find(',', at + std::strlen(row)) + 1;
    EXPECT_EQ(csv.substr(field, csv.find(',', field) - field), direction) << row;
  }
  // The map's title names the response, whatever its name holds.
  EXPECT_TRUE(is_png(path("desk.png"))) << table.err;
}

// Each panel (here two extra delays, two directions) gets its own delay's
// ceiling and phase boundary.
TEST_F(TheoryTool, SweepDrawsTheTheoryOverEachPanel) {
  const Result r = run({"sweep", "--seconds", "5", "--freqs", "100:800:100", "--presses",
                        "-30:-20:5", "--delays", "0,5", "--theory", "--plot", path("s.svg")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(path("s.svg"));
  const std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t ceilings = 0;
  for (size_t at = 0; (at = svg.find("predicted ceiling", at)) != std::string::npos; ++at) {
    ++ceilings;
  }
  EXPECT_EQ(ceilings, 4u);
  // The +-90 degree boundary: none at delay 0 (every tone at 0 degrees), some at 5.
  EXPECT_NE(svg.find("phase +-90 deg"), std::string::npos);
  const Result png = run({"sweep", "--seconds", "5", "--freqs", "100:800:100", "--presses",
                          "-30:-20:5", "--anti-delay", "5", "--theory", "--plot", path("s.png")});
  ASSERT_EQ(png.status, 0) << png.err;
  EXPECT_TRUE(is_png(path("s.png")));
}

TEST_F(TheoryTool, BadPredictAndProbeOptionsAreRefused) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"predict", "--freq", "210"},
        std::vector<std::string>{"predict", "--delay", "-1"},
        std::vector<std::string>{"predict", "--presses-map", "4:0:1"},
        std::vector<std::string>{"predict", "extra"},
        std::vector<std::string>{"probe", "--anti-gain", "x"},
        std::vector<std::string>{"probe", "--capture", "default", "--anti-gain", "0.3"}}) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_NE(r.err.find("anc-room " + args[0]), std::string::npos) << r.err;
  }
}

// Real devices that cannot be opened: the probe names them, and ends at once,
// saying that it recorded and played nothing.
TEST_F(TheoryTool, ProbeOnDevicesThatCannotBeOpenedEndsAndSaysSo) {
  const Result r = run({"probe", "--capture", "hw:97", "--playback", "hw:98"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot open capture device 'hw:97'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cannot open playback device 'hw:98'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("anc-room probe: nothing was recorded: the capture device did not open"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("anc-room probe: nothing was played: the playback device did not open"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("the recording ended"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("recommendation"), std::string::npos) << r.out;
}

// Only the capture device fails (ALSA's null device plays): the probe says
// so, and does not blame the playback device.
TEST_F(TheoryTool, ProbeWhoseCaptureAloneCannotBeOpenedSaysThatAlone) {
  const Result r = run({"probe", "--capture", "hw:97", "--playback", "null"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("anc-room probe: nothing was recorded: the capture device did not open"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("nothing was played"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("playback device"), std::string::npos) << r.err;
}

// Over the room, the probe recovers the configured paths exactly: the room
// options it prints are the ones the room was given.
TEST_F(TheoryTool, ProbeRecoversTheRoomsPathsExactly) {
  const char* rooms[] = {
      "--noise-delay 0 --anti-delay 0 --noise-gain 0.500 --anti-gain 0.500",
      "--noise-delay 3 --anti-delay 10 --noise-gain 0.370 --anti-gain 0.500 --anti-invert",
      "--noise-delay 0 --anti-delay 35 --noise-gain 0.800 --anti-gain 1.200 --noise-invert",
      "--noise-delay 250 --anti-delay 8000 --noise-gain 0.125 --anti-gain 0.750",
      "--noise-delay 20 --anti-delay 5 --noise-gain 0.500 --anti-gain 0.450 --noise-invert "
      "--anti-invert",
  };
  for (const char* options : rooms) {
    // The paths are what this checks, not the verdicts: a horizon of one
    // second keeps the theory's search over the 79 tones short.
    std::vector<std::string> args{"probe", "-s", "1"};
    for (const std::string& word : split(options)) {
      args.push_back(word);
    }
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(line_after(r.out, "equivalent room (run, sweep): "), options) << r.out;
    EXPECT_NE(r.out.find("noise floor: below -101.1 dBFS"), std::string::npos) << r.out;
  }
}

// Every allowed tone's row: each path's gain and phase (the rings' delay taken
// out, so a path of 10 samples turns by 45 degrees at 100 Hz), the loop's
// phase and the verdict; then the tones that cancel, as runs.
TEST_F(TheoryTool, ProbePrintsEachTonesPathsAndVerdict) {
  const Result r = run({"probe", "--noise-gain", "0.25", "--anti-delay", "10", "--anti-invert"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string header = "   Hz  left dB     deg  right dB     deg  loop deg  verdict\n";
  const size_t table = r.out.find(header);
  ASSERT_NE(table, std::string::npos) << r.out;
  const size_t end = r.out.find("tones that cancel, normal:  ", table);
  ASSERT_NE(end, std::string::npos) << r.out;
  const std::string rows = r.out.substr(table + header.size(), end - table - header.size());
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 79) << rows;
  for (const char* row : {
           "   50    -12.0     0.0      -6.0   157.5    -157.5  reverse, 27 x n, 12.8 s\n",
           "  200    -12.0     0.0      -6.0    90.0     -90.0  none: phase near 90 deg\n",
           "  400    -12.0     0.0      -6.0     0.0       0.0  normal, 28 x n, 6.7 s\n",
           " 3950    -12.0     0.0      -6.0  -157.5     157.5  reverse, 27 x n, 12.8 s\n",
       }) {
    EXPECT_NE(rows.find(row), std::string::npos) << row << rows;
  }
  EXPECT_NE(r.out.find("tones that cancel, normal:  300-500, 1100-1300, 1900-2100, 2700-2900,\n"
                       "                            3500-3700 Hz\n"
                       "              and reverse:  50-100, 700-900, 1500-1700, 2300-2500, "
                       "3100-3300,\n"
                       "                            3900-3950 Hz\n"),
            std::string::npos)
      << r.out;
}

TEST_F(TheoryTool, ProbeMeasuresTheBackgroundAndNoticesASilentSpeaker) {
  const Result noisy = run({"probe", "--background", "-60"});
  ASSERT_EQ(noisy.status, 0) << noisy.err;
  EXPECT_EQ(line_after(noisy.out, "noise floor: "), "-60.0 dBFS RMS") << noisy.out;
  EXPECT_NE(noisy.out.find("--anti-gain 0.500 --background -60.0"), std::string::npos) << noisy.out;
  // A speaker that is not heard leaves nothing to recommend: the probe failed.
  const Result silent = run({"probe", "--anti-gain", "0", "--background", "-70"});
  EXPECT_EQ(silent.status, 1) << silent.err;
  EXPECT_NE(silent.out.find("right (anti-noise speaker): not heard: its strongest echo is only"),
            std::string::npos)
      << silent.out;
  EXPECT_NE(silent.out.find("no recommendation: both speakers must be heard"), std::string::npos)
      << silent.out;
  // With no background either, the microphone heard digital silence: a figure
  // of echo against noise would be 0 / 0.
  const Result muted = run({"probe", "--anti-gain", "0"});
  EXPECT_EQ(muted.status, 1) << muted.err;
  EXPECT_NE(muted.out.find("right (anti-noise speaker): not heard: the microphone recorded "
                           "digital silence while it played"),
            std::string::npos)
      << muted.out;
  EXPECT_EQ(muted.out.find("inf"), std::string::npos) << muted.out;
  // Heard, but so faintly that no step size tried converges: said, with the
  // gain in figures that do not read as 0.
  const Result faint = run({"probe", "--anti-gain", "0.0005", "--noise-gain", "0.0005"});
  EXPECT_EQ(faint.status, 0) << faint.err;
  EXPECT_NE(faint.out.find("--anti-gain 0.000488"), std::string::npos) << faint.out;
  EXPECT_NE(faint.out.find("the anti-noise reaches the microphone only faintly (gain 0.000488)"),
            std::string::npos)
      << faint.out;
}

// Following the probe's recommendation in the room it measured reaches 40 dB
// when the model says, within 0.3 s: at a tone where no direction converges the
// recommendation moves to a nearby tone.
TEST_F(TheoryTool, FollowingTheProbesRecommendationCancels) {
  const Result probe = run({"probe", "--anti-delay", "10", "--wav", path("probe.wav")});
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_NE(probe.out.find(
                "start:   200 Hz (loop phase   90.0 deg): no direction reaches 40 dB within 60 s"),
            std::string::npos)
      << probe.out;
  const std::string nearby = line_after(probe.out, "nearby: ");
  const size_t after = nearby.find("40 dB after ");
  ASSERT_NE(after, std::string::npos) << probe.out;
  const double predicted = std::strtod(nearby.c_str() + after + 12, nullptr);
  const std::string keys = line_after(nearby, "keys: ");
  std::string script;
  for (const std::string& key : split(keys)) {
    script += "0:" + key + " ";
  }
  const Result run_result =
      run({"run", "--quiet", "--seconds", "40", "--anti-delay", "10", "--keys", script});
  ASSERT_EQ(run_result.status, 0) << run_result.err;
  const double reached =
      std::strtod(line_after(run_result.out, "time to 40 dB, broadband: ").c_str(), nullptr);
  EXPECT_GT(reached, 0.0) << run_result.out;
  EXPECT_NEAR(reached, predicted, 0.3) << probe.out << run_result.out;
  EXPECT_TRUE(fs::file_size(path("probe.wav")) > 2 * 65532);
}

} // namespace
