// anc-room as its users run it: the executable, its files and its exit status.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "canceller/canceller.h"
#include "console/console.h"

namespace fs = std::filesystem;

namespace {

struct Result {
  int status;
  std::string out;
  std::string err;
};

std::string quote(const std::string& arg) {
  std::string quoted(1, '\'');
  for (char c : arg) {
    if (c == '\'') {
      quoted.append("'\\''");
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

std::string slurp(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class Tool : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/anc-room-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    fs::remove_all(dir);
  }

  // Runs anc-room under a watchdog, in a session of its own (so without a
  // controlling terminal), standard input from /dev/null.
  Result run(const std::vector<std::string>& args) {
    std::string command = "setsid -w timeout 120 ";
    command.append(quote(ANC_ROOM_TOOL));
    for (const std::string& arg : args) {
      command.push_back(' ');
      command.append(quote(arg));
    }
    command.append(" </dev/null >");
    command.append(quote(dir / "stdout"));
    command.append(" 2>");
    command.append(quote(dir / "stderr"));
    const int raw = std::system(command.c_str());
    Result result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = slurp(dir / "stdout");
    result.err = slurp(dir / "stderr");
    fs::remove(dir / "stdout");
    fs::remove(dir / "stderr");
    return result;
  }

  std::string path(const char* name) const {
    return (dir / name).string();
  }

  fs::path dir;
};

double summary_value(const std::string& out, const std::string& label) {
  const size_t at = out.find(label);
  if (at == std::string::npos) {
    return NAN;
  }
  const std::string rest = out.substr(at + label.size());
  if (rest.rfind("not reached", 0) == 0) {
    return -1.0;
  }
  return std::strtod(rest.c_str(), nullptr);
}

TEST_F(Tool, RunWithALowerStepSizeReaches40DbWithin30SecondsAt200Hz) {
  const Result r = run({"run", "--seconds", "30", "--keys", "0:n*29", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(summary_value(r.out, "cancellation reached: "), 40.0) << r.out;
  const double time_to_40 = summary_value(r.out, "time to 40 dB: ");
  EXPECT_GT(time_to_40, 0.0) << r.out;
  EXPECT_LE(time_to_40, 30.0) << r.out;
  EXPECT_EQ(summary_value(r.out, "guard events: "), 0.0) << r.out;
}

TEST_F(Tool, AnInvertedAntiNoisePathNeedsReverseToCancel) {
  const Result normal =
      run({"run", "--seconds", "30", "--keys", "0:n*29", "--anti-invert", "--quiet"});
  ASSERT_EQ(normal.status, 0) << normal.err;
  EXPECT_LT(summary_value(normal.out, "cancellation reached: "), 40.0) << normal.out;
  EXPECT_EQ(summary_value(normal.out, "time to 40 dB: "), -1.0) << normal.out;
  EXPECT_GT(summary_value(normal.out, "guard events: "), 0.0) << normal.out;

  const Result reverse =
      run({"run", "--seconds", "30", "--keys", "0:n*29 0:r", "--anti-invert", "--quiet"});
  ASSERT_EQ(reverse.status, 0) << reverse.err;
  EXPECT_GE(summary_value(reverse.out, "cancellation reached: "), 40.0) << reverse.out;
  const double time_to_40 = summary_value(reverse.out, "time to 40 dB: ");
  EXPECT_GT(time_to_40, 0.0) << reverse.out;
  EXPECT_LE(time_to_40, 30.0) << reverse.out;
}

TEST_F(Tool, RunPrintsOneRowPerSecondAndStopsAtTheScriptsEnter) {
  const Result r = run(
      {"run", "--seconds", "10", "--keys", "0:n*29 2:x 3.5:enter", "--log", path("program.log")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("simulated: 3.500 s (140 blocks)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   1.00 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   3.50 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("   4.00 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  250 Hz"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[Enter] Stop"), std::string::npos) << "menus are kept out of the table";
  const std::string log = slurp(path("program.log"));
  EXPECT_NE(log.find("[r] Update Direction normal/reverse"), std::string::npos);
  EXPECT_NE(log.find("Ferquency =   250[Hz]"), std::string::npos);
}

TEST_F(Tool, RunWritesItsFiles) {
  const Result r = run({"run", "--seconds", "3", "--keys", "0:n*29", "--quiet", "--csv",
                        path("levels.csv"), "--wav-mic", path("mic.wav"), "--wav-speakers",
                        path("speakers.wav"), "--plot", path("plot.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream csv(path("levels.csv"));
  std::string line;
  int lines = 0;
  while (std::getline(csv, line)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1 + 120);
  for (const auto& [name, channels] : {std::pair{"mic.wav", 1}, std::pair{"speakers.wav", 2}}) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path(name).c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(info.channels, channels);
    EXPECT_EQ(info.samplerate, 8000);
    EXPECT_EQ(info.frames, 120 * 200);
    sf_close(file);
  }
  std::ifstream png(path("plot.png"), std::ios::binary);
  char magic[8] = {};
  png.read(magic, 8);
  EXPECT_EQ(std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8), 0);
}

// The last line's one-second cancellation in a run's CSV.
std::string last_cancellation(const std::string& csv) {
  std::stringstream lines(csv);
  std::string line;
  std::string last;
  while (std::getline(lines, line)) {
    last = line;
  }
  // block,end_s,tone_rms,mic_rms,tone_dbfs,residual_dbfs,block_db,cancellation_1s_db,guards
  std::vector<std::string> fields;
  std::stringstream cells(last);
  for (std::string cell; std::getline(cells, cell, ',');) {
    fields.push_back(cell);
  }
  return fields.size() == 9 ? fields[7] : "";
}

TEST_F(Tool, SweepGivesTheSameCancellationAsRunForEachCase) {
  const Result sweep =
      run({"sweep", "--seconds", "6", "--freqs", "150:300:150", "--presses", "-29:-27:2",
           "--delays", "0,3", "--anti-gain", "0.6", "--csv", path("sweep.csv")});
  ASSERT_EQ(sweep.status, 0) << sweep.err;
  std::stringstream lines(slurp(path("sweep.csv")));
  std::string line;
  std::getline(lines, line); // header
  int cases = 0;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) {
      f.push_back(cell);
    }
    ASSERT_EQ(f.size(), 10u) << line;
    // freq_hz,presses,step_size,direction,extra_delay,cancellation_db,...
    const int freq = std::stoi(f[0]);
    const int presses = std::stoi(f[1]);
    std::string keys = freq < 200 ? "0:z" : "0:x*2";
    keys += " 0:n*" + std::to_string(-presses);
    if (f[3] == "reverse") {
      keys += " 0:r";
    }
    const Result single = run({"run", "--seconds", "6", "--keys", keys, "--quiet", "--anti-gain",
                               "0.6", "--anti-delay", f[4], "--csv", path("run.csv")});
    ASSERT_EQ(single.status, 0) << single.err;
    EXPECT_EQ(last_cancellation(slurp(path("run.csv"))), f[5]) << line;
    ++cases;
  }
  EXPECT_EQ(cases, 2 * 2 * 2 * 2);
}

// A mono 16-bit 8000 Hz recording: a tone with a little noise.
void write_recording(const std::string& path, int frames) {
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr);
  std::vector<short> samples(frames);
  uint32_t noise = 12345;
  for (int i = 0; i < frames; ++i) {
    noise = noise * 1103515245u + 12345u;
    samples[i] = static_cast<short>(12000 * std::sin(2 * M_PI * 200 * i / 8000.0) +
                                    static_cast<int>(noise >> 22) - 512);
  }
  ASSERT_EQ(sf_writef_short(file, samples.data(), frames), frames);
  sf_close(file);
}

std::vector<short> read_all(const std::string& path, SF_INFO* info) {
  *info = SF_INFO{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, info);
  if (file == nullptr) {
    return {};
  }
  std::vector<short> samples(info->frames * info->channels);
  sf_readf_short(file, samples.data(), info->frames);
  sf_close(file);
  return samples;
}

TEST_F(Tool, ProcessGivesWhatTheCancellerGivesForTheSameBlocksAndKeys) {
  const int frames = 200 * 12 + 75; // a partial block at the end
  write_recording(path("mic.wav"), frames);
  const Result r =
      run({"process", path("mic.wav"), path("out.wav"), "--keys", "0:m*40 0.1:r 0.2:x 0.25:j"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("partial block of 75 samples"), std::string::npos) << r.err;

  SF_INFO in_info;
  std::vector<short> in = read_all(path("mic.wav"), &in_info);
  in.resize(200 * 13, 0); // padded with silence, as the tool says
  SF_INFO out_info;
  const std::vector<short> out = read_all(path("out.wav"), &out_info);
  ASSERT_EQ(out_info.channels, 2);
  ASSERT_EQ(out_info.samplerate, 8000);
  ASSERT_EQ(out.size(), 2u * 200 * 13);

  static CancellerState state;
  canceller_init(&state);
  const struct {
    int block;
    char key;
    int count;
  } keys[] = {{0, 'm', 40}, {4, 'r', 1}, {8, 'x', 1}, {10, 'j', 1}};
  std::vector<short> expected;
  for (int b = 0; b < 13; ++b) {
    for (const auto& k : keys) {
      for (int i = 0; k.block == b && i < k.count; ++i) {
        console_handle_key(&state, k.key);
      }
    }
    CaptureBlock block;
    std::memcpy(block.samples, &in[b * 200], sizeof(block.samples));
    PlaybackBlock played;
    canceller_process_block(&state, &block, &played);
    for (const PlaybackFrame& frame : played.frames) {
      expected.push_back(frame.left);
      expected.push_back(frame.right);
    }
  }
  EXPECT_EQ(out, expected);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "only the summary: " << r.out;
}

struct BadInput {
  const char* name;
  const char* make; // how the input is made (see below)
  const char* keys;
  int status;
  const char* error; // found in the message on standard error
};

class ProcessRejects : public Tool, public ::testing::WithParamInterface<BadInput> {};

TEST_P(ProcessRejects, BadInputWithItsErrorAndNoOutputLeft) {
  const BadInput& c = GetParam();
  const std::string in = path("in.wav");
  const std::string make = c.make;
  if (make == "good") {
    write_recording(in, 400);
  } else if (make == "text") {
    std::ofstream(in) << "not a sound file\n";
  } else if (make == "directory") {
    fs::create_directory(in);
  } else if (make != "missing") {
    // sox-free fixtures: libsndfile writes each format
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    if (make == "stereo") {
      info.channels = 2;
    } else if (make == "44100") {
      info.samplerate = 44100;
    } else if (make == "24bit") {
      info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    } else if (make == "float") {
      info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    }
    SNDFILE* file = sf_open(in.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    if (make != "empty") {
      std::vector<short> samples(400 * info.channels, 100);
      sf_writef_short(file, samples.data(), 400);
    }
    sf_close(file);
  }
  std::vector<std::string> args{"process", in, path("out.wav")};
  if (c.keys != nullptr) {
    args.push_back("--keys");
    args.push_back(c.keys);
  }
  const Result r = run(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(path("out.wav")));
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().rfind("out.wav", 0), std::string::npos)
        << "left behind: " << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tool, ProcessRejects,
    ::testing::Values(
        BadInput{"Missing", "missing", nullptr, 1, "No such file"},
        BadInput{"NotASoundFile", "text", nullptr, 1, "cannot read"},
        BadInput{"Directory", "directory", nullptr, 1, "cannot read"},
        BadInput{"Stereo", "stereo", nullptr, 1, "found 2 channels, 8000 Hz"},
        BadInput{"WrongRate", "44100", nullptr, 1, "found 1 channel, 44100 Hz"},
        BadInput{"TwentyFourBit", "24bit", nullptr, 1, "24 bit"},
        BadInput{"Float", "float", nullptr, 1, "expected mono 16-bit PCM at 8000 Hz, found"},
        BadInput{"Empty", "empty", nullptr, 1, "holds no samples"},
        BadInput{"MalformedKeys", "good", "0:n 1.5:", 2, "key script: at character 9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tool, ProcessNeedsTwoFiles) {
  const Result r = run({"process", path("in.wav")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("expected IN.wav and OUT.wav"), std::string::npos) << r.err;
}

struct CommandLine {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* text; // in standard output for status 0, else in standard error
};

class ToolCommandLine : public Tool, public ::testing::WithParamInterface<CommandLine> {};

TEST_P(ToolCommandLine, AnswersAsDocumented) {
  const Result r = run(GetParam().args);
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_NE((GetParam().status == 0 ? r.out : r.err).find(GetParam().text), std::string::npos)
      << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Tool, ToolCommandLine,
    ::testing::Values(
        CommandLine{"Help", {"--help"}, 0, "Usage: anc-room COMMAND"},
        CommandLine{"LiveHelp", {"live", "--help"}, 0, "Usage: anc-room live"},
        CommandLine{"RunHelp", {"run", "--help"}, 0, "Key script:"},
        CommandLine{"ProcessHelp", {"process", "--help"}, 0, "Usage: anc-room process"},
        CommandLine{"SweepHelp", {"sweep", "--help"}, 0, "--presses"},
        CommandLine{"NoCommand", {}, 2, "Usage: anc-room"},
        CommandLine{"UnknownCommand", {"fly"}, 2, "unknown command 'fly'"},
        CommandLine{"UnknownOption", {"run", "--bogus"}, 2, "Try 'anc-room run --help'"},
        CommandLine{"BadSeconds", {"run", "--seconds", "ten"}, 2, "--seconds"},
        CommandLine{"BadScript", {"run", "--keys", "0:n*"}, 2, "at character 5"},
        CommandLine{"DelayTooLong", {"run", "--anti-delay", "9000"}, 2, "delay"},
        CommandLine{"BadGrid", {"sweep", "--freqs", "60:100:50"}, 2, "multiples of 50"},
        CommandLine{"LiveWithoutTerminal", {"live"}, 1, "needs a terminal"}),
    [](const auto& info) { return std::string(info.param.name); });
;

} // namespace
