// Running anc-room as its users do, for the tool's tests: the executable in a
// session of its own (so without a controlling terminal), under a watchdog
// (ANC_TOOL_TIME_LIMIT seconds, longer in the sanitizer builds),
// with its standard output and error read back whole; a temporary folder per
// test for its files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef ANC_TOOL_TIME_LIMIT
#define ANC_TOOL_TIME_LIMIT 120
#endif

struct ToolResult {
  int status; // the exit status, or -1 when a signal ended it
  std::string out;
  std::string err;
};

// `arg` quoted for the shell.
inline std::string shell_quote(const std::string& arg) {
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

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A test with a temporary folder of its own, removed after it.
class ToolTest : public ::testing::Test {
public:
  void SetUp() override {
    char pattern[] = "/tmp/anc-room-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
  }

  // Runs anc-room with `args`, standard input from `input`; standard output is
  // read back, or with `output` goes there (a terminal, say) instead.
  ToolResult run(const std::vector<std::string>& args, const std::string& input = "/dev/null",
                 const std::string& output = "") {
    std::string command =
        "setsid -w timeout " + std::to_string(ANC_TOOL_TIME_LIMIT) + " " + launcher;
    command.append(shell_quote(tool));
    for (const std::string& arg : args) {
      command.push_back(' ');
      command.append(shell_quote(arg));
    }
    command.append(" <" + shell_quote(input) + " >" +
                   shell_quote(output.empty() ? (dir / "stdout").string() : output) + " 2>" +
                   shell_quote(dir / "stderr"));
    const int raw = std::system(command.c_str());
    ToolResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = slurp(dir / "stdout");
    result.err = slurp(dir / "stderr");
    std::filesystem::remove(dir / "stdout");
    std::filesystem::remove(dir / "stderr");
    return result;
  }

  std::string path(const std::string& name) const {
    return (dir / name).string();
  }

  // `args` with each "DIR/" in them made the test's folder.
  std::vector<std::string> in_dir(std::vector<std::string> args) const {
    for (std::string& arg : args) {
      for (size_t at = arg.find("DIR/"); at != std::string::npos; at = arg.find("DIR/")) {
        arg.replace(at, 4, path(""));
      }
    }
    return args;
  }

  std::filesystem::path dir;
  // Put before the tool in the command (for a limit, "prlimit --as=N "), or "".
  std::string launcher;
  // The tool as the command names it: its path, or a name for PATH to find.
  std::string tool = ANC_ROOM_TOOL;
};
