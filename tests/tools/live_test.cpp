// anc-room live in a pseudo-terminal: keys in, menus and the meter line out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class LiveSession {
public:
  // `columns` wide; with `output`, standard output goes to that file (the keys
  // still come from the terminal).
  explicit LiveSession(int columns = 160, const char* output = nullptr) {
    winsize size{};
    size.ws_row = 40;
    size.ws_col = static_cast<unsigned short>(columns);
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (output != nullptr) {
        const int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
      }
      execl(ANC_ROOM_TOOL, ANC_ROOM_TOOL, "live", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~LiveSession() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) {
      close(master_);
    }
  }
  bool started() const {
    return pid_ > 0 && master_ >= 0;
  }

  // Reads until `text` has been seen after `from`, or the time is up.
  bool wait_for(const std::string& text, size_t from, double seconds) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
    while (output_.find(text, from) == std::string::npos) {
      if (Clock::now() > until || !read_some(until)) {
        return false;
      }
    }
    return true;
  }
  void type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  void signal(int signal_number) {
    ASSERT_EQ(kill(pid_, signal_number), 0);
  }
  // The signal that ended the process (wait_exit), or 0.
  int signal_that_ended_it() const {
    return signal_;
  }
  // Waits for the exit, reading what is left; -1 when it did not end in time,
  // or a signal ended it.
  int wait_exit(double seconds) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
    while (Clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        while (read_some(Clock::now() + std::chrono::milliseconds(200))) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      read_some(Clock::now() + std::chrono::milliseconds(50));
    }
    return -1;
  }
  const std::string& output() const {
    return output_;
  }

private:
  bool read_some(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t n = read(master_, buffer, sizeof(buffer));
    if (n <= 0) {
      return false;
    }
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  int signal_ = 0;
  std::string output_;
};

TEST(Live, KeysMenusAndTheMeterLineShareTheTerminal) {
  LiveSession live;
  ASSERT_TRUE(live.started());
  ASSERT_TRUE(live.wait_for("[Enter] Stop", 0, 10)) << live.output();
  ASSERT_TRUE(live.wait_for("| guards ", 0, 5)) << "the meter line appears: " << live.output();

  live.type(std::string(29, 'n'));
  ASSERT_TRUE(live.wait_for("Step-Size = 0.00000471", 0, 10)) << live.output();
  ASSERT_TRUE(live.wait_for("step 0.00000471 normal", 0, 5)) << live.output();
  const size_t before_off = live.output().size();
  live.type(" ");
  ASSERT_TRUE(live.wait_for("ANC off", before_off, 5)) << live.output();
  ASSERT_TRUE(live.wait_for("normal (off)", before_off, 5)) << live.output();
  live.type("\r");
  EXPECT_EQ(live.wait_exit(10), 0) << live.output();

  // Every menu line and status line stands on a line of its own: the meter is
  // only ever drawn on the last line and cleared before the program prints.
  std::stringstream lines(live.output());
  int menu_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back(); // the terminal's own line ending
    }
    const size_t last_clear = line.rfind("\r\033[K");
    const std::string shown = last_clear == std::string::npos ? line : line.substr(last_clear + 4);
    if (shown.find("Step-Size  Down") != std::string::npos) {
      EXPECT_EQ(shown, "[n] Step-Size  Down, [m] Step-Size  Up");
      ++menu_lines;
    }
    if (shown.find("ANC off") != std::string::npos) {
      EXPECT_EQ(shown, "ANC off");
    }
  }
  EXPECT_EQ(menu_lines, 1 + 29 + 1 + 1) << "the start menu and one menu per key";
}

// The meters drawn on the terminal: what each one shows after its clear.
std::vector<std::string> meters_in(const std::string& out) {
  std::vector<std::string> meters;
  for (size_t at = out.find("\r\033[K"); at != std::string::npos;
       at = out.find("\r\033[K", at + 1)) {
    const size_t start = at + 4;
    const size_t end = out.find_first_of("\r\n", start);
    const std::string shown = out.substr(start, end - start);
    if (shown.empty() || shown[0] == '[' || shown.find("Frequency") == 0) {
      continue; // the program's own lines
    }
    meters.push_back(shown);
  }
  return meters;
}

// The cancellation a meter shows, or NaN where it shows none ("cancel - (no
// tone heard yet)") or is not the whole field "cancel X dB (broadband)".
double cancellation_in(const std::string& meter) {
  double db = NAN;
  int used = 0;
  if (std::sscanf(meter.c_str(), "cancel %lf dB (broadband)%n", &db, &used) != 1 ||
      static_cast<size_t>(used) != meter.size()) {
    return NAN;
  }
  return db;
}

// Every meter drawn on a narrow terminal fits its width and keeps the
// cancellation, the figure that matters most: the first field whole, the
// others left out, and its figure the room's as it converges (29 x n, which
// theory gives 40 dB in about 8 s at the room's 200 Hz).
// A signal ends the meter's line before the process ends, as Enter does: the
// shell's prompt starts a line of its own.
TEST(Live, ASignalEndsTheMeterLine) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    LiveSession live;
    ASSERT_TRUE(live.started());
    ASSERT_TRUE(live.wait_for("| guards ", 0, 10)) << live.output();
    ASSERT_TRUE(live.wait_for("| guards ", live.output().rfind("| guards ") + 1, 5))
        << "the meter is redrawn: " << live.output();
    live.signal(signal_number);
    EXPECT_EQ(live.wait_exit(10), -1);
    EXPECT_EQ(live.signal_that_ended_it(), signal_number);
    const std::string out = live.output();
    const size_t meter = out.rfind("| guards ");
    ASSERT_NE(meter, std::string::npos) << out;
    EXPECT_NE(out.find('\n', meter), std::string::npos) << "the meter's line ends: " << out;
    EXPECT_EQ(out.back(), '\n') << out;
  }
}

TEST(Live, TheMeterFitsANarrowTerminalAndKeepsTheCancellation) {
  LiveSession live(40);
  ASSERT_TRUE(live.started());
  ASSERT_TRUE(live.wait_for("[Enter] Stop", 0, 10)) << live.output();
  live.type(std::string(29, 'n'));
  ASSERT_TRUE(live.wait_for("Step-Size = 0.00000471", 0, 10)) << live.output();
  double best = -INFINITY;
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (best < 30.0 && Clock::now() < until) {
    const size_t seen = live.output().size();
    if (!live.wait_for("dB (broadband)", seen, 1)) {
      continue;
    }
    const std::vector<std::string> meters = meters_in(live.output());
    if (!meters.empty() && !std::isnan(cancellation_in(meters.back()))) {
      best = std::max(best, cancellation_in(meters.back()));
    }
  }
  live.type("\r");
  EXPECT_EQ(live.wait_exit(10), 0) << live.output();
  EXPECT_GE(best, 30.0) << "the meter's cancellation after 29 x n; " << live.output();
  int figures = 0;
  for (const std::string& shown : meters_in(live.output())) {
    EXPECT_LE(shown.size(), 39u) << shown;
    const bool figure = !std::isnan(cancellation_in(shown));
    EXPECT_TRUE(figure || shown == "cancel - (no tone heard yet)") << shown;
    figures += figure ? 1 : 0;
  }
  EXPECT_GT(figures, 0);
}

TEST(Live, NoMeterAndNoEscapesWhenStandardOutputIsAFile) {
  char folder[] = "/tmp/anc-room-live-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/out";
  {
    LiveSession live(160, file.c_str());
    ASSERT_TRUE(live.started());
    std::string text;
    for (int i = 0; i < 500 && text.find("[Enter] Stop") == std::string::npos; ++i) {
      usleep(20000);
      std::ifstream in(file);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_NE(text.find("[Enter] Stop"), std::string::npos) << text;
    usleep(300000); // the meter would be drawn every 100 ms
    live.type("\r");
    EXPECT_EQ(live.wait_exit(10), 0) << live.output();
  }
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find('\033'), std::string::npos) << text;
  EXPECT_EQ(text.find("cancel "), std::string::npos) << text;
  std::remove(file.c_str());
  rmdir(folder);
}

} // namespace
