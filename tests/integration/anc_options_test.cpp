// The command lines of `anc` and `anc-room` that do not run the program: help,
// version, and what is refused. Output goes to a file, read back whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/alsa/stack_support.h"

namespace {

struct OptionCase {
  const char* name;
  std::vector<std::string> argv;
  int status;
  const char* output_starts; // stdout and stderr together
};

const OptionCase CASES[] = {
    {"help",
     {ANC_PATH, "--help"},
     0,
     "Usage: anc [--backend NAME] [--capture DEVICE] [--playback DEVICE]\n"},
    {"short_help", {ANC_PATH, "-h"}, 0, "Usage: anc [--backend NAME]"},
    {"version", {ANC_PATH, "--version"}, 0, "anc " ANC_VERSION "\n"},
    {"unknown_option",
     {ANC_PATH, "--bogus"},
     2,
     "anc: unknown option '--bogus'; 'anc --help' lists the options\n"},
    {"unknown_short_option", {ANC_PATH, "-x"}, 2, "anc: unknown option '-x'; 'anc --help'"},
    {"missing_device",
     {ANC_PATH, "--capture"},
     2,
     "anc: --capture needs a device name; 'anc --help' lists the options\n"},
    {"missing_backend",
     {ANC_PATH, "--backend"},
     2,
     "anc: --backend needs a backend name; 'anc --help' lists the options\n"},
    // Only the backends for real devices are offered (not the tests' room or
    // null device), every one this build has (ANC_OFFERED_BACKENDS), the
    // whole line.
    {"unknown_backend",
     {ANC_PATH, "--backend", "jack"},
     2,
     "anc: unknown backend 'jack'; this build has: " ANC_OFFERED_BACKENDS "\n"},
    {"test_backend",
     {ANC_PATH, "-b", "null"},
     2,
     "anc: unknown backend 'null'; this build has: " ANC_OFFERED_BACKENDS "\n"},
    {"stray_argument",
     {ANC_PATH, "hw:0"},
     2,
     "anc: unexpected argument 'hw:0'; 'anc --help' lists the options\n"},
    {"room_version", {ANC_ROOM_PATH, "--version"}, 0, "anc-room " ANC_VERSION "\n"},
};

void PrintTo(const OptionCase& c, std::ostream* out) {
  *out << c.name;
}

class ProgramOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ProgramOptions, AnswerWithoutRunning) {
  const OptionCase& c = GetParam();
  const std::string dir = make_temp_dir("anc-options");
  ASSERT_FALSE(dir.empty());
  const std::string output = dir + "/output";
  EXPECT_EQ(run_command(c.argv, std::chrono::seconds(10), output), c.status);
  std::ifstream file(output);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str().rfind(c.output_starts, 0), 0u) << text.str();
  if (c.status == 2) { // refused: one line, naming the program, not the path it was run by
    const std::string said = text.str();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramOptions, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
