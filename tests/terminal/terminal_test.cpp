// The terminal keys seen from the other side of a pseudo-terminal: what is
// typed goes in at the master, the codes come back from key_probe on a pipe,
// and the terminal's settings are read from the slave before and after.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// An upper limit, not a delay: next_line and wait_status return as soon as they have their answer.
constexpr milliseconds REPLY_TIMEOUT{5000};

struct ProbeOptions {
  bool controlling_terminal = true;
  const char* stdin_path = nullptr; // standard input from this file, not the pty
  // 0 means none.
  int ignored_signal = 0;           // a signal ignored before the probe starts
  const char* mode = "keys";
};

// A plain record without a destructor: copies share the same descriptors, so just one of them may
// go to stop_probe. The value -1 marks what was never opened or started, which lets stop_probe
// take a probe that failed halfway.
struct Probe {
  pid_t pid = -1;
  int master = -1;
  // The test keeps its own slave open, so the settings and any unread output outlive the probe's
  // exit.
  int slave = -1;
  int report = -1;
  termios before;      // the pty's settings before the probe started
  // One read can bring several lines, or part of one.
  std::string pending; // report bytes not yet split into lines
};

Probe start_probe(const ProbeOptions& options = {}) {
  Probe probe;
  if (openpty(&probe.master, &probe.slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return probe;
  }
  std::memset(&probe.before, 0, sizeof(probe.before));
  EXPECT_EQ(tcgetattr(probe.slave, &probe.before), 0);
  int report[2];
  // Close-on-exec drops both pipe ends in the probe; the copy that dup2 makes on descriptor 3 does
  // not inherit the flag and stays open.
  if (pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return probe;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // A new session starts without a controlling terminal. Only the leader of such a session can
    // take one with TIOCSCTTY, so this call has to come first; leaving out the ioctl gives the
    // probe no terminal at all.
    setsid();
    if (options.controlling_terminal) {
      ioctl(probe.slave, TIOCSCTTY, 0);
    }
    int in = probe.slave;
    if (options.stdin_path != nullptr) {
      in = open(options.stdin_path, O_RDONLY);
    }
    dup2(in, 0);
    dup2(probe.slave, 1);
    dup2(probe.slave, 2);
    dup2(report[1], 3);
    // An ignored signal stays ignored across exec, whereas a handler would be reset to the
    // default.
    if (options.ignored_signal != 0) {
      signal(options.ignored_signal, SIG_IGN);
    }
    // SIGQUIT dumps core by default; the limit carries over exec and keeps the tests from leaving
    // core files.
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    execl(KEY_PROBE_PATH, KEY_PROBE_PATH, options.mode, static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the exit handlers and buffered output copied from
    // the test process.
    _exit(127);
  }
  // While the test held this write end open, the pipe would never report its end, and next_line
  // would sit out its full timeout on a dead probe.
  close(report[1]);
  probe.pid = pid;
  probe.report = report[0];
  return probe;
}

// The next report line, or "" once the timeout has passed.
std::string next_line(Probe* probe, milliseconds timeout = REPLY_TIMEOUT) {
  // The deadline is set once, so a line arriving in small pieces cannot stretch the wait.
  const auto end = Clock::now() + timeout;
  for (;;) {
    // Lines left over from an earlier read come first: if "0 1\n72 0\n" arrived together, this
    // call returns "0 1" and the next finds "72 0" without polling.
    const auto newline = probe->pending.find('\n');
    if (newline != std::string::npos) {
      std::string line = probe->pending.substr(0, newline);
      probe->pending.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    pollfd ready = {probe->report, POLLIN, 0};
    if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) {
      return "";
    }
    char buffer[256];
    const ssize_t got = read(probe->report, buffer, sizeof(buffer));
    // 0 is the end of the pipe: the probe is gone and all it reported has been read.
    if (got <= 0) {
      return "";
    }
    probe->pending.append(buffer, static_cast<size_t>(got));
  }
}

// Bytes written to the master pass through the terminal driver as typed input, so control
// characters can raise signals.
void type(const Probe& probe, const std::string& bytes) {
  ASSERT_EQ(write(probe.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Everything the probe has written to the terminal so far.
std::string terminal_output(const Probe& probe) {
  std::string output;
  pollfd ready = {probe.master, POLLIN, 0};
  // The output counts as complete after 100 ms of quiet.
  while (poll(&ready, 1, 100) > 0 && (ready.revents & POLLIN)) {
    char buffer[256];
    const ssize_t got = read(probe.master, buffer, sizeof(buffer));
    if (got <= 0) {
      break;
    }
    output.append(buffer, static_cast<size_t>(got));
  }
  return output;
}

// Waits for the probe to end; kills it when it does not within the timeout.
int wait_status(Probe* probe, milliseconds timeout = REPLY_TIMEOUT) {
  const auto end = Clock::now() + timeout;
  int status = 0;
  while (waitpid(probe->pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      // The status then tells of SIGKILL, which no caller expects, so its own checks fail as well.
      kill(probe->pid, SIGKILL);
      waitpid(probe->pid, &status, 0);
      ADD_FAILURE() << "the probe did not end";
      break;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  // The process has been reaped and its number may be reused, so stop_probe must not signal it.
  probe->pid = -1;
  return status;
}

void stop_probe(Probe* probe) {
  // The guard matters beyond tidiness: kill with pid -1 would signal every process the user may
  // signal.
  if (probe->pid > 0) {
    kill(probe->pid, SIGKILL);
    waitpid(probe->pid, nullptr, 0);
  }
  for (int fd : {probe->master, probe->slave, probe->report}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

termios settings_of(const Probe& probe) {
  termios settings;
  std::memset(&settings, 0, sizeof(settings));
  EXPECT_EQ(tcgetattr(probe.slave, &settings), 0);
  return settings;
}

// Compares field by field, since a termios may hold padding. The c_cc array includes VMIN and
// VTIME, which a key mode may change along with the flags.
void expect_same_settings(const termios& before, const termios& after) {
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  EXPECT_EQ(before.c_oflag, after.c_oflag);
  EXPECT_EQ(before.c_cflag, after.c_cflag);
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(0, std::memcmp(before.c_cc, after.c_cc, sizeof(before.c_cc)));
}

struct Running {
  Probe probe;
  termios before;
};

// A keys probe that has made its first key test, with the settings from before.
Running start_running(const ProbeOptions& options = {}) {
  Running run;
  run.probe = start_probe(options);
  run.before = run.probe.before;
  // Typing must wait for this line: it follows the first key test, which puts the terminal in key
  // mode. EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(next_line(&run.probe), "ready");
  return run;
}

int code_of(const std::string& line) {
  // A missing line needs a value of its own: 0 is the first code of an extended key and -1 is what
  // a read without a terminal gives. For "195 1", atoi stops at the space and returns 195.
  return line.empty() ? -100 : std::atoi(line.c_str());
}

// Each test ends its probe, whatever happened, and closes the pty.
class Terminal : public ::testing::Test {
protected:
  void TearDown() override {
    stop_probe(&run.probe);
  }
  Running run;
};

TEST_F(Terminal, KeyModeWhileRunningKeepsSignalsAndOutput) {
  run = start_running();
  const termios during = settings_of(run.probe);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_NE(during.c_lflag & ISIG, 0u);
  // With ICRNL off Enter arrives as 13, not 10; with IXON off Ctrl+S and Ctrl+Q arrive as keys
  // instead of pausing output.
  EXPECT_EQ(during.c_iflag & (ICRNL | INLCR | IGNCR | IXON), 0u);
  EXPECT_EQ(during.c_oflag, run.before.c_oflag);
}

// Extended keys give two codes, 0 and then the key's own; plain bytes give one code each.
struct TypedKey {
  const char* name;
  std::string bytes;
  std::vector<int> codes;
};

TEST_F(Terminal, TypedBytesGiveTheirCodes) {
  const std::vector<TypedKey> keys = {
      {"letter", "a", {97}},
      {"shifted letter", "Z", {90}},
      {"space", " ", {32}},
      {"Enter is carriage return", "\r", {13}},
      {"line feed stays 10", "\n", {10}},
      {"byte above 127", "\xc3\xa9", {195, 169}},
      {"Up", "\x1b[A", {0, 72}},
      {"Down", "\x1b[B", {0, 80}},
      {"Right", "\x1b[C", {0, 77}},
      {"Left", "\x1b[D", {0, 75}},
      {"Up, application mode", "\x1bOA", {0, 72}},
      {"Down, application mode", "\x1bOB", {0, 80}},
      {"Right, application mode", "\x1bOC", {0, 77}},
      {"Left, application mode", "\x1bOD", {0, 75}},
      {"Home", "\x1b[H", {0, 71}},
      {"Home, application mode", "\x1bOH", {0, 71}},
      {"Home, vt", "\x1b[1~", {0, 71}},
      {"Home, rxvt", "\x1b[7~", {0, 71}},
      {"End", "\x1b[F", {0, 79}},
      {"End, application mode", "\x1bOF", {0, 79}},
      {"End, vt", "\x1b[4~", {0, 79}},
      {"End, rxvt", "\x1b[8~", {0, 79}},
      {"PgUp", "\x1b[5~", {0, 73}},
      {"PgDn", "\x1b[6~", {0, 81}},
      {"Ins", "\x1b[2~", {0, 82}},
      {"Del", "\x1b[3~", {0, 83}},
      {"F1", "\x1bOP", {0, 59}},
      {"F2", "\x1bOQ", {0, 60}},
      {"F3", "\x1bOR", {0, 61}},
      {"F4", "\x1bOS", {0, 62}},
      {"F1, vt", "\x1b[11~", {0, 59}},
      {"F4, vt", "\x1b[14~", {0, 62}},
      {"F1, Linux console", "\x1b[[A", {0, 59}},
      {"F5, Linux console", "\x1b[[E", {0, 63}},
      {"F5", "\x1b[15~", {0, 63}},
      {"F6", "\x1b[17~", {0, 64}},
      {"F7", "\x1b[18~", {0, 65}},
      {"F8", "\x1b[19~", {0, 66}},
      {"F9", "\x1b[20~", {0, 67}},
      {"F10", "\x1b[21~", {0, 68}},
      {"Ctrl+Up gives Up", "\x1b[1;5A", {0, 72}},
      {"Shift+PgUp gives PgUp", "\x1b[5;2~", {0, 73}},
      {"Alt+x is Esc, then x", "\x1bx", {27, 120}},
      {"Esc before a key", "\x1b\x1b[A", {27, 0, 72}},
      {"F11 is dropped", "\x1b[23~q", {113}},
      {"focus report is dropped", "\x1b[Iq", {113}},
      {"mouse report is dropped", "\x1b[<0;3;4Mq", {113}},
  };
  // One probe serves the whole table, so a surplus code from one row shows up as a wrong first
  // code in the next. Rows for dropped sequences end in q: reading 113 first proves that nothing
  // came before it.
  run = start_running();
  for (const TypedKey& key : keys) {
    SCOPED_TRACE(key.name);
    type(run.probe, key.bytes);
    for (size_t i = 0; i < key.codes.size(); ++i) {
      const std::string line = next_line(&run.probe);
      EXPECT_EQ(code_of(line), key.codes[i]) << line;
      if (key.codes[i] == 0 && i + 1 < key.codes.size()) {
        EXPECT_EQ(line, "0 1") << "the key test stays true until the second code is read";
      }
    }
  }
  // Closes the check for the last row, which has no next row to expose a surplus code.
  type(run.probe, "\x04");
  EXPECT_EQ(code_of(next_line(&run.probe)), 4) << "no code beyond the table's";
}

TEST_F(Terminal, LoneEscapeAfterTheTimeout) {
  run = start_running();
  type(run.probe, "\x1b");
  // Nothing more is typed until this answer, so the probe has to settle on Esc by itself; the
  // second 0 says no key is waiting.
  EXPECT_EQ(next_line(&run.probe), "27 0");
  type(run.probe, "\x1b[");
  EXPECT_EQ(code_of(next_line(&run.probe)), 27) << "a sequence cut short is Esc";
  // The bytes after the Esc are handed on as ordinary keys, not lost.
  EXPECT_EQ(code_of(next_line(&run.probe)), '[');
}

TEST_F(Terminal, SequenceArrivingInTwoPartsIsOneKey) {
  run = start_running();
  for (const char* tail : {"A", "5~"}) {
    SCOPED_TRACE(tail);
    type(run.probe, "\x1b[");
    // The pause has to stay below the time the keys layer waits after an Esc; beyond it, 27 would
    // come out first.
    std::this_thread::sleep_for(milliseconds(5));
    type(run.probe, tail);
    EXPECT_EQ(next_line(&run.probe), "0 1");
    EXPECT_EQ(code_of(next_line(&run.probe)), tail[0] == 'A' ? 72 : 73);
  }
}

TEST_F(Terminal, NoEchoAndOutputPrintsAsUsual) {
  run = start_running();
  type(run.probe, "abc \r\x1b[A\x04");
  for (int code : {97, 98, 99, 32, 13, 0, 72, 4}) {
    EXPECT_EQ(code_of(next_line(&run.probe)), code);
  }
  EXPECT_EQ(wait_status(&run.probe), 0);
  // Waiting for the exit first puts all output in the terminal. The probe prints "\n"; the
  // driver's output processing adds the "\r".
  EXPECT_EQ(terminal_output(run.probe), "bye\r\n") << "nothing echoed, newline output as before";
}

TEST_F(Terminal, NormalExitRestoresSettings) {
  run = start_running();
  type(run.probe, "\x04");
  EXPECT_EQ(code_of(next_line(&run.probe)), 4);
  const int status = wait_status(&run.probe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read only after the exit has been collected, so the restoring is over by now.
  expect_same_settings(run.before, settings_of(run.probe));
}

class TerminalSignal : public Terminal, public ::testing::WithParamInterface<int> {};

TEST_P(TerminalSignal, EndsTheProcessAndRestoresSettings) {
  run = start_running();
  kill(run.probe.pid, GetParam());
  const int status = wait_status(&run.probe);
  // Dying of the signal itself is required: a probe that caught it and called exit would fail
  // here, even with the settings restored.
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), GetParam());
  expect_same_settings(run.before, settings_of(run.probe));
}

INSTANTIATE_TEST_SUITE_P(EveryWayOut, TerminalSignal,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Test names allow only letters, digits and underscores; sigabbrev_np
                           // gives such a name, for example INT for SIGINT.
                           return std::string(sigabbrev_np(info.param));
                         });

TEST_F(Terminal, CtrlCInterruptsAtOnce) {
  run = start_running();
  // No signal is sent here: the driver turns the byte 3 into SIGINT for the foreground process
  // group, which works because ISIG stays on and the pty is the probe's controlling terminal.
  type(run.probe, "\x03");
  const int status = wait_status(&run.probe);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  expect_same_settings(run.before, settings_of(run.probe));
}

// Ctrl+Z gives the terminal back as it was and stops the process; continued,
// it reads keys as before. A process group that no shell controls, like this
// probe's, is not stopped by it: it must go straight on in key mode.
TEST_F(Terminal, SuspendOutsideJobControlGoesOnInKeyMode) {
  run = start_running();
  kill(run.probe.pid, SIGTSTP);
  // No report line marks the end of the signal's handling, hence a fixed wait before the settings
  // are read.
  std::this_thread::sleep_for(milliseconds(100));
  const termios during = settings_of(run.probe);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  type(run.probe, "a\x04");
  EXPECT_EQ(code_of(next_line(&run.probe)), 'a');
  EXPECT_EQ(code_of(next_line(&run.probe)), 4);
  EXPECT_EQ(wait_status(&run.probe), 0);
  expect_same_settings(run.before, settings_of(run.probe));
}

TEST_F(Terminal, SignalIgnoredBeforeStaysIgnored) {
  ProbeOptions options;
  options.ignored_signal = SIGHUP;
  run = start_running(options);
  // Sent before the keys, so a probe that died of it could not report them.
  kill(run.probe.pid, SIGHUP);
  type(run.probe, "q\x04");
  EXPECT_EQ(code_of(next_line(&run.probe)), 'q');
  EXPECT_EQ(code_of(next_line(&run.probe)), 4);
  EXPECT_EQ(wait_status(&run.probe), 0);
}

TEST_F(Terminal, RedirectedStandardInputIsIgnored) {
  // A writable array, because mkstemp replaces the X's in place.
  char path[] = "/tmp/anc-keys-stdin-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc\r", 4), 4);
  close(fd);
  ProbeOptions options;
  options.stdin_path = path;
  run = start_running(options);
  // Leaves time for a wrong read of the file to happen; its 'a' would then be reported ahead of
  // 'z'.
  std::this_thread::sleep_for(milliseconds(100));
  type(run.probe, "z\x04");
  EXPECT_EQ(code_of(next_line(&run.probe)), 'z');
  EXPECT_EQ(code_of(next_line(&run.probe)), 4);
  EXPECT_EQ(wait_status(&run.probe), 0);
  unlink(path);
}

TEST_F(Terminal, WithoutControllingTerminalNoKeyAndNoWait) {
  ProbeOptions options;
  options.controlling_terminal = false;
  options.mode = "absent";
  // Not start_running, since this mode never reports "ready".
  run.probe = start_probe(options);
  type(run.probe, "abc");
  // The key test was never true in 200 ms, and the read returned -1 instead of blocking.
  EXPECT_EQ(next_line(&run.probe), "waiting 0 read -1");
  EXPECT_EQ(wait_status(&run.probe), 0);
}

} // namespace
