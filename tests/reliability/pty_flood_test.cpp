// Random bytes typed into a pseudo-terminal as fast as it takes them, with the
// real main loop reading them through the terminal keys while blocks flow
// through the virtual room (flood_program). Every value 0..255 is typed except
// the four the terminal itself claims: Enter (13), which stops the program and
// is typed last, and the signal characters Ctrl+C (3), Ctrl+Z (26) and
// Ctrl+backslash (28). Escape sequences come whole (two codes, 0 and the scan
// code) and cut in half (followed by a pause: Esc and the byte after it come as
// plain codes).
//
// Checked, under a watchdog: the program exits with status 0 and no signal;
// every code the keys layer yields is the one expected, in order; stdout has
// exactly one menu per code; blocks kept flowing while the keys came; and the
// terminal's settings are back as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto WATCHDOG = std::chrono::seconds(60);
constexpr auto ESCAPE_PAUSE = std::chrono::milliseconds(150); // well over the 50 ms timeout

// What is typed, in pieces: each piece is written whole, then optionally a pause.
struct Piece {
  std::string bytes;
  bool pause_after;
};

struct Flood {
  std::vector<Piece> pieces;
  std::vector<int> codes; // what the keys layer must yield, in order
};

Flood make_flood() {
  Flood flood;
  std::vector<unsigned char> bytes;
  for (int round = 0; round < 20; ++round) {
    for (int b = 0; b < 256; ++b) {
      if (b != 3 && b != 13 && b != 26 && b != 28 && b != 27) {
        bytes.push_back(static_cast<unsigned char>(b));
      }
    }
  }
  std::mt19937 random(2024);
  std::shuffle(bytes.begin(), bytes.end(), random);

  struct Sequence {
    const char* text;
    int scan;
  };
  const Sequence whole[] = {
      {"\033[A", 72}, {"\033OP", 59}, {"\033[3~", 83}, {"\033[6~", 81}, {"\033[1;5C", 77}};
  const char* halves[] = {"\033[", "\033O", "\033"};
  std::string run;
  for (size_t i = 0; i < bytes.size(); ++i) {
    run += static_cast<char>(bytes[i]);
    flood.codes.push_back(bytes[i]);
    if (i % 41 == 40) {
      const Sequence& s = whole[(i / 41) % 5];
      run += s.text;
      flood.codes.push_back(0);
      flood.codes.push_back(s.scan);
    }
    if (i % 500 == 499) {
      const std::string half = halves[(i / 500) % 3];
      flood.pieces.push_back({run + half, true});
      run.clear();
      for (char c : half) {
        flood.codes.push_back(static_cast<unsigned char>(c));
      }
    }
  }
  flood.pieces.push_back({run + "\r", false});
  flood.codes.push_back(13);
  return flood;
}

bool write_all(int fd, const std::string& bytes, Clock::time_point deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (Clock::now() > deadline) {
      return false;
    }
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 10);
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(PtyKeyFlood, EveryCodeServedWhileAudioFlows) {
  const Flood flood = make_flood();
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  char out_path[] = "/tmp/anc-pty-flood-XXXXXX";
  const int out_fd = mkstemp(out_path);
  ASSERT_GE(out_fd, 0);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(out_fd, 1);
    dup2(slave, 2);
    dup2(report[1], 3);
    execl(FLOOD_PROGRAM_PATH, FLOOD_PROGRAM_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(report[1]);
  close(out_fd);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(report[0], F_SETFL, fcntl(report[0], F_GETFL) | O_NONBLOCK);

  const auto deadline = Clock::now() + WATCHDOG;
  std::string reported;
  auto drain = [&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof buffer)) > 0) {
      reported.append(buffer, static_cast<size_t>(n));
    }
    return n == 0; // end of file: the program has gone
  };
  // The keys layer sets its terminal modes on its first key test; typing before
  // that would be echoed and line-buffered by the terminal. Wait for raw mode.
  for (;;) {
    termios now{};
    tcgetattr(slave, &now);
    if ((now.c_lflag & ICANON) == 0 || Clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool typed = true;
  const auto typing_start = Clock::now();
  for (const Piece& piece : flood.pieces) {
    typed = typed && write_all(master, piece.bytes, deadline);
    drain();
    if (piece.pause_after) {
      std::this_thread::sleep_for(ESCAPE_PAUSE);
    }
  }
  const double typing_seconds = std::chrono::duration<double>(Clock::now() - typing_start).count();

  int status = -1;
  bool exited = false;
  while (Clock::now() < deadline) {
    const bool closed = drain();
    // Keep the master drained so the program's stderr can never block it.
    char sink[4096];
    while (read(master, sink, sizeof sink) > 0) {
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      drain();
      break;
    }
    if (closed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  termios after{};
  tcgetattr(slave, &after);
  close(master);
  close(slave);
  close(report[0]);
  const std::string text = read_file(out_path);
  unlink(out_path);

  ASSERT_TRUE(typed) << "the terminal stopped taking keys";
  ASSERT_TRUE(exited) << "the program did not stop within the watchdog";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::vector<int> codes;
  std::vector<unsigned long long> blocks;
  unsigned long long end_blocks = 0;
  std::istringstream lines(reported);
  std::string word;
  while (lines >> word) {
    if (word == "end") {
      int end_status = -1;
      unsigned long long guard = 0;
      lines >> end_status >> end_blocks >> guard;
      EXPECT_EQ(end_status, 0);
      continue;
    }
    unsigned long long written = 0;
    lines >> written;
    codes.push_back(std::stoi(word));
    blocks.push_back(written);
  }
  ASSERT_EQ(codes.size(), flood.codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    ASSERT_EQ(codes[i], flood.codes[i]) << "code " << i;
  }
  EXPECT_EQ(count_of(text, "[Enter] Stop\n\n"), codes.size() + 1); // and the start menu
  EXPECT_EQ(count_of(text, "[r] Update Direction normal/reverse\n"), 1u);
  // Blocks flowed all along: between the first and the last key, and after.
  ASSERT_FALSE(blocks.empty());
  EXPECT_GT(blocks.back(), blocks.front() + codes.size() / 2);
  EXPECT_GE(end_blocks, blocks.back());
  EXPECT_EQ(std::memcmp(&before.c_lflag, &after.c_lflag, sizeof before.c_lflag), 0);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  EXPECT_EQ(before.c_oflag, after.c_oflag);
  EXPECT_EQ(std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc), 0);
  std::printf(
      "pty flood: %zu bytes typed in %.2f s, %zu codes served, %zu menus, blocks %llu "
      "at the first key, %llu at the last, %llu at the end\n",
      [&] {
        size_t n = 0;
        for (const Piece& p : flood.pieces) {
          n += p.bytes.size();
        }
        return n;
      }(),
      typing_seconds, codes.size(), count_of(text, "[Enter] Stop\n\n") - 1, blocks.front(),
      blocks.back(), end_blocks);
}

} // namespace
