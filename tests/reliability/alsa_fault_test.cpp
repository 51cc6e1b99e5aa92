// Faults injected under the real program: `anc` runs in a pseudo-terminal on a
// private PulseAudio server with libanc_alsa_faults preloaded, which makes the
// libasound calls of the ALSA layer fail on cue (alsa_faults.h). Some keys are
// typed, then Enter.
//
// Checked for every fault, under a watchdog: the program exits by itself with
// status 0 after Enter, every key got its menu, and the terminal's settings are
// back as they were. After an xrun, a suspend or a passing error, capture
// reads (and playback writes) go on: at least a second of blocks arrives after
// the fault. After the device vanishes nothing more moves on it, and the keys
// still work.
#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto WATCHDOG = std::chrono::seconds(30);

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<std::string, long> read_figures(const std::string& path) {
  std::map<std::string, long> figures;
  std::ifstream in(path);
  std::string key;
  long value = 0;
  while (in >> key >> value) {
    figures[key] = value;
  }
  return figures;
}

int run(const std::string& command) {
  return std::system(command.c_str());
}

// A private PulseAudio server for the whole suite (scripts/pulse-session).
class AlsaFaults : public testing::Test {
protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/anc-alsa-faults-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    session_ = dir;
    ASSERT_EQ(run(std::string(ANC_SOURCE_DIR "/scripts/pulse-session start ") + session_), 0);
    std::ifstream env(session_ + "/env");
    std::string line;
    while (std::getline(env, line)) {
      // export NAME=VALUE, quoted as printf %q does (our paths need no quoting)
      const size_t eq = line.find('=');
      if (line.rfind("export ", 0) == 0 && eq != std::string::npos) {
        setenv(line.substr(7, eq - 7).c_str(), line.substr(eq + 1).c_str(), 1);
      }
    }
  }
  static void TearDownTestSuite() {
    run(std::string(ANC_SOURCE_DIR "/scripts/pulse-session stop ") + session_);
    run("rm -rf " + session_);
  }
  static std::string session_;
};
std::string AlsaFaults::session_;

struct Outcome {
  bool exited = false;
  int status = -1;
  bool terminal_restored = false;
  std::string output;
  std::map<std::string, long> figures;
};

// Runs anc with `plan`; types `keys` after `settle`, one every 100 ms, then Enter.
Outcome run_anc(const std::string& dir, const char* plan, const std::string& keys,
                milliseconds settle) {
  Outcome outcome;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return outcome;
  }
  termios before{};
  tcgetattr(slave, &before);
  const std::string out_path = dir + "/anc.out";
  const std::string report_path = dir + "/faults.report";
  const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(out_fd, 1);
    dup2(slave, 2);
    setenv("LD_PRELOAD", ALSA_FAULTS_LIBRARY, 1);
    setenv("ANC_ALSA_FAULTS", plan, 1);
    setenv("ANC_ALSA_FAULTS_REPORT", report_path.c_str(), 1);
    // The sanitized build's runtime would insist on being the first library.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    execl(ANC_PROGRAM, ANC_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out_fd);
  const auto deadline = Clock::now() + WATCHDOG;
  auto drain = [&] {
    char sink[4096];
    while (true) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || read(master, sink, sizeof sink) <= 0) {
        break;
      }
    }
  };
  auto pause = [&](milliseconds span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
      drain();
      std::this_thread::sleep_for(milliseconds(10));
    }
  };
  pause(settle);
  for (char key : keys + "\r") {
    if (write(master, &key, 1) != 1) {
      ADD_FAILURE() << "could not type";
    }
    pause(milliseconds(100));
  }
  while (Clock::now() < deadline) {
    drain();
    if (waitpid(pid, &outcome.status, WNOHANG) == pid) {
      outcome.exited = true;
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (!outcome.exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &outcome.status, 0);
  }
  termios after{};
  tcgetattr(slave, &after);
  outcome.terminal_restored = before.c_lflag == after.c_lflag && before.c_iflag == after.c_iflag &&
                              std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc) == 0;
  close(master);
  close(slave);
  outcome.output = read_text(out_path);
  outcome.figures = read_figures(report_path);
  return outcome;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

enum class Expect { CaptureFlows, PlaybackFlows, CaptureGone, PlaybackGone, NoCapture, NoPlayback };

struct FaultCase {
  const char* name;
  const char* plan;
  Expect expect;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

class AlsaFaultCases : public AlsaFaults, public testing::WithParamInterface<FaultCase> {};

TEST_P(AlsaFaultCases, SurvivesAndStopsOnEnter) {
  const FaultCase& c = GetParam();
  const std::string keys = "xz  ";
  // A fault after 40 calls comes a second or so after capture has started, which
  // on the sound server takes up to a few seconds; the keys come after 5 s.
  const Outcome o = run_anc(session_, c.plan, keys, milliseconds(5000));
  ASSERT_TRUE(o.exited) << "anc did not stop within the watchdog";
  ASSERT_TRUE(WIFEXITED(o.status)) << "anc ended by signal " << WTERMSIG(o.status);
  EXPECT_EQ(WEXITSTATUS(o.status), 0);
  EXPECT_TRUE(o.terminal_restored);
  EXPECT_EQ(count_of(o.output, "[Enter] Stop\n\n"), keys.size() + 2); // start menu, keys, Enter
  EXPECT_NE(o.output.find("Ferquency =   250[Hz]\n"), std::string::npos);
  EXPECT_NE(o.output.find("ANC on (Step-Size = 0.00010000)\n"), std::string::npos);

  auto figure = [&](const char* key) {
    const auto it = o.figures.find(key);
    return it == o.figures.end() ? -1L : it->second;
  };
  std::printf("%s: capture faults %ld, reads after %ld; playback faults %ld, writes after %ld\n",
              c.name, figure("capture_faults"), figure("capture_reads_after_fault"),
              figure("playback_faults"), figure("playback_writes_after_fault"));
  switch (c.expect) {
  case Expect::CaptureFlows:
    EXPECT_GE(figure("capture_faults"), 1);
    EXPECT_GE(figure("capture_reads_after_fault"), 40) << "capture stuck after the fault";
    break;
  case Expect::PlaybackFlows:
    EXPECT_GE(figure("playback_faults"), 1);
    EXPECT_GE(figure("playback_writes_after_fault"), 40) << "playback stuck after the fault";
    EXPECT_GE(figure("capture_reads"), 80);
    break;
  case Expect::CaptureGone:
    EXPECT_GE(figure("capture_faults"), 1);
    EXPECT_EQ(figure("capture_reads_after_fault"), 0);
    break;
  case Expect::PlaybackGone:
    EXPECT_GE(figure("playback_faults"), 1);
    EXPECT_EQ(figure("playback_writes_after_fault"), 0);
    EXPECT_GE(figure("capture_reads"), 80) << "capture should go on without playback";
    break;
  case Expect::NoCapture:
    EXPECT_EQ(figure("capture_reads"), 0);
    break;
  case Expect::NoPlayback:
    EXPECT_EQ(figure("playback_writes"), 0);
    EXPECT_GE(figure("capture_reads"), 80) << "capture should go on without playback";
    break;
  }
}

const FaultCase FAULT_CASES[] = {
    {"capture_xrun", "capture:read:40:EPIPE", Expect::CaptureFlows},
    {"capture_xrun_repeated", "capture:read:40:EPIPE:3,capture:read:60:EPIPE",
     Expect::CaptureFlows},
    {"capture_interrupted", "capture:read:40:EINTR:2,capture:wait:50:EINTR:3",
     Expect::CaptureFlows},
    {"capture_io_error", "capture:read:40:EIO:3", Expect::CaptureFlows},
    {"capture_suspend", "capture:read:40:ESTRPIPE", Expect::CaptureFlows},
    {"capture_suspend_no_resume", "capture:read:40:ESTRPIPE,capture:resume:0:EIO:0",
     Expect::CaptureFlows},
    {"capture_restart_fails_once", "capture:read:40:EPIPE,capture:start:1:EIO",
     Expect::CaptureFlows},
    {"playback_xrun", "playback:write:60:EPIPE", Expect::PlaybackFlows},
    {"playback_interrupted", "playback:write:60:EINTR:2", Expect::PlaybackFlows},
    {"playback_io_error", "playback:write:60:EIO:3", Expect::PlaybackFlows},
    {"playback_suspend", "playback:write:60:ESTRPIPE", Expect::PlaybackFlows},
    {"capture_vanishes", "capture:read:40:ENODEV", Expect::CaptureGone},
    {"capture_wait_vanishes", "capture:wait:40:ENODEV", Expect::CaptureGone},
    {"playback_vanishes", "playback:write:60:ENODEV", Expect::PlaybackGone},
    {"capture_io_errors_for_good", "capture:read:40:EIO:0", Expect::CaptureGone},
    {"capture_cannot_open", "capture:open:0:ENODEV", Expect::NoCapture},
    {"playback_cannot_open", "playback:open:0:ENODEV", Expect::NoPlayback},
};

INSTANTIATE_TEST_SUITE_P(Faults, AlsaFaultCases, testing::ValuesIn(FAULT_CASES),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
