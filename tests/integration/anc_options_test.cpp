// The command lines of `anc` and `anc-room` that do not run the program: help,
// version, and what is refused. Output goes to a file, read back whole.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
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

// Help and version on a standard output that cannot be written (a full disk):
// exit status 1 and the write error on standard error, never a silent 0.
struct WriteErrorCase {
  const char* name;
  std::vector<std::string> argv;
  const char* error; // the whole of standard error
};

const WriteErrorCase WRITE_ERROR_CASES[] = {
    {"version", {ANC_PATH, "--version"}, "anc: cannot write standard output: "},
    {"help", {ANC_PATH, "--help"}, "anc: cannot write standard output: "},
    {"room_version", {ANC_ROOM_PATH, "--version"}, "anc-room: cannot write standard output: "},
    {"room_help", {ANC_ROOM_PATH, "-h"}, "anc-room: cannot write standard output: "},
    {"room_command_help",
     {ANC_ROOM_PATH, "sweep", "--help"},
     "anc-room sweep: cannot write standard output: "},
};

void PrintTo(const WriteErrorCase& c, std::ostream* out) {
  *out << c.name;
}

class FullOutput : public ::testing::TestWithParam<WriteErrorCase> {};

TEST_P(FullOutput, IsAWriteErrorWithExitStatusOne) {
  const WriteErrorCase& c = GetParam();
  const std::string dir = make_temp_dir("anc-options");
  ASSERT_FALSE(dir.empty());
  std::string command;
  for (const std::string& arg : c.argv) {
    command += "'" + arg + "' ";
  }
  command += ">/dev/full 2>'" + dir + "/stderr'";
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw)) << raw;
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  std::ifstream file(dir + "/stderr");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), std::string(c.error) + "No space left on device\n");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

INSTANTIATE_TEST_SUITE_P(Cases, FullOutput, ::testing::ValuesIn(WRITE_ERROR_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
