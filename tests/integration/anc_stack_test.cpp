// The real program on a real sound stack: `anc` runs in a pseudo-terminal with
// ALSA's default devices going to a private PulseAudio server, whose null sink
// mixes what it plays for the monitor as (left + right) / 2, like two speakers
// at one spot in front of the microphone. The test types what an operator
// would, records the monitor with parecord and measures the tone with
// libsndfile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/alsa/stack_support.h"

extern char** environ;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// --- What the console prints ---------------------------------------------------

const char START_MENU[] = "\n[z] Noise Freq Down, [x] Noise Freq Up\n"
                          "[n] Step-Size  Down, [m] Step-Size  Up\n"
                          "[j] ANC Update <=> Fix\n"
                          "[r] Update Direction normal/reverse\n"
                          "[space] ANC on/off\n"
                          "[Enter] Stop\n\n";

const char KEY_MENU[] = "\n\n[z] Noise Freq Down, [x] Noise Freq Up\n"
                        "[n] Step-Size  Down, [m] Step-Size  Up\n"
                        "[j] ANC Update <=> Fix\n"
                        "[space] ANC on/off\n"
                        "[Enter] Stop\n\n";

// The transcript an operator sees for a run of keys, built from the keys alone
// (ANC stays on in these runs).
struct Operator {
  double step_size = 0.0001;
  double noise_freq = 200.0;
  std::string transcript = START_MENU;

  void press(char key) {
    transcript += KEY_MENU;
    char line[64] = "";
    if (key == 'n') {
      step_size = step_size * 0.9;
      std::snprintf(line, sizeof(line), "Step-Size = %.8f\n", step_size);
    } else if (key == 'r') {
      step_size = -step_size;
      std::snprintf(line, sizeof(line), step_size > 0.0 ? "normal\n" : "reverse\n");
    } else if (key == 'x') {
      noise_freq = std::min(noise_freq + 50.0, 3950.0);
      std::snprintf(line, sizeof(line), "Ferquency = %5.0f[Hz]\n", noise_freq);
    }
    transcript += line;
  }
};

// On a terminal every "\n" goes out as "\r\n" (output processing is left on).
std::string as_on_terminal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

// --- The program in a pseudo-terminal ---------------------------------------

std::string anc_path() {
  return ANC_PATH;
}

struct Terminal {
  int master = -1;
  int slave = -1;
  termios before{};
  pid_t child = -1;
  std::mutex lock;
  std::string output;
  std::thread reader;

  bool open() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      return false;
    }
    return tcgetattr(slave, &before) == 0;
  }

  // Starts anc with the pty as its controlling terminal and all three streams,
  // with this process's environment changed by `changes` ("NAME=VALUE" sets,
  // "NAME" removes).
  bool start(const std::vector<std::string>& changes = {},
             const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string entry = *variable;
      const std::string name = entry.substr(0, entry.find('='));
      const bool changed = std::any_of(changes.begin(), changes.end(), [&](const std::string& c) {
        return c.substr(0, c.find('=')) == name;
      });
      if (!changed) {
        variables.push_back(entry);
      }
    }
    for (const std::string& change : changes) {
      if (change.find('=') != std::string::npos) {
        variables.push_back(change);
      }
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) {
      envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    const std::string path = anc_path();
    std::vector<std::string> words = {"anc"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    child = fork();
    if (child == 0) {
      ::close(master);
      if (login_tty(slave) != 0) {
        _exit(126);
      }
      execve(path.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    if (child < 0) {
      return false;
    }
    watchdog_watch(child);
    reader = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::read(master, buffer, sizeof(buffer));
        if (got <= 0) {
          return; // EIO once the program has ended and closed the terminal
        }
        std::lock_guard<std::mutex> guard(lock);
        output.append(buffer, static_cast<size_t>(got));
      }
    });
    return true;
  }

  // What the terminal shows, less the one line on standard error that a
  // sound server whose latencies do not settle in time may cause at any moment
  // ("... the loop is left as it is"): the transcript proper.
  std::string text() {
    std::lock_guard<std::mutex> guard(lock);
    std::string shown;
    size_t at = 0;
    while (at < output.size()) {
      size_t end = output.find("\r\n", at);
      end = end == std::string::npos ? output.size() : end + 2;
      const std::string line = output.substr(at, end - at);
      const bool loop_notice = line.rfind("anc: ", 0) == 0 &&
                               line.find("the loop is left as it is\r\n") != std::string::npos;
      if (!loop_notice) {
        shown += line;
      }
      at = end;
    }
    return shown;
  }

  bool wait_for_text(const std::string& expected, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (text() != expected) {
      if (steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

  // The keys are read raw once the program has set the terminal up.
  bool wait_for_raw_keys(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    termios now{};
    while (tcgetattr(master, &now) == 0 && (now.c_lflag & (ECHO | ICANON)) != 0) {
      if (steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

  void type(char key) {
    ASSERT_EQ(::write(master, &key, 1), 1);
  }

  // The wait status once the program has ended, or -1 after `timeout`.
  int wait_for_end(milliseconds timeout) {
    int status = -1;
    if (!wait_process(child, timeout, &status)) {
      return -1;
    }
    watchdog_forget(child);
    child = -1;
    return status;
  }

  bool settings_as_before() {
    termios after{};
    if (tcgetattr(slave, &after) != 0) {
      return false;
    }
    return after.c_iflag == before.c_iflag && after.c_oflag == before.c_oflag &&
           after.c_cflag == before.c_cflag && after.c_lflag == before.c_lflag &&
           std::memcmp(after.c_cc, before.c_cc, sizeof(before.c_cc)) == 0;
  }

  void close() {
    if (child > 0) {
      stop_process(child, SIGKILL, seconds(5));
      child = -1;
    }
    if (slave >= 0) {
      ::close(slave); // the reader sees EIO once no one holds the slave
      slave = -1;
    }
    if (reader.joinable()) {
      reader.join();
    }
    if (master >= 0) {
      ::close(master);
      master = -1;
    }
  }
};

// --- Recording the monitor ----------------------------------------------------

pid_t start_recording(const std::string& path) {
  const pid_t pid =
      spawn_process({"parecord", "--device=anc.monitor", "--channels=1", "--rate=8000",
                     "--format=s16le", "--file-format=wav", "--latency-msec=25", path});
  watchdog_watch(pid);
  return pid;
}

// parecord finishes its file when interrupted.
void stop_recording(pid_t pid) {
  stop_process(pid, SIGINT, seconds(5));
}

std::vector<int16_t> read_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  std::vector<int16_t> samples;
  if (file == nullptr) {
    return samples;
  }
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.samplerate, 8000);
  samples.resize(static_cast<size_t>(info.frames));
  samples.resize(static_cast<size_t>(sf_readf_short(file, samples.data(), info.frames)));
  sf_close(file);
  return samples;
}

// RMS level in dB relative to full scale (32768), with silence at -120 dB.
double rms_dbfs(const std::vector<int16_t>& samples, size_t from, size_t count) {
  double sum = 0.0;
  for (size_t i = from; i < from + count && i < samples.size(); ++i) {
    const double x = samples[i] / 32768.0;
    sum += x * x;
  }
  const double mean = count > 0 ? sum / static_cast<double>(count) : 0.0;
  return mean > 1e-12 ? 10.0 * std::log10(mean) : -120.0;
}

constexpr size_t WINDOW = 4000; // 0.5 s

// Where the tone first reaches the monitor: the first window well above silence.
long tone_onset(const std::vector<int16_t>& samples) {
  for (size_t i = 0; i + 200 <= samples.size(); i += 200) {
    if (rms_dbfs(samples, i, 200) > -40.0) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

class ProgramOnTheStack : public ::testing::Test {
protected:
  void SetUp() override {
    watchdog_arm(seconds(170));
    std::string error;
    ASSERT_TRUE(pulse_session_start(&session_, &error)) << error;
    ASSERT_TRUE(terminal_.open());
  }
  void TearDown() override {
    for (pid_t pid : recorders_) {
      stop_recording(pid);
    }
    terminal_.close();
    pulse_session_stop(&session_);
    watchdog_disarm();
  }

  pid_t record(const std::string& name) {
    const pid_t pid = start_recording(session_.dir + "/" + name);
    recorders_.push_back(pid);
    return pid;
  }
  std::vector<int16_t> finish_recording(pid_t pid, const std::string& name) {
    stop_recording(pid);
    recorders_.erase(std::find(recorders_.begin(), recorders_.end(), pid));
    return read_wav(session_.dir + "/" + name);
  }

  PulseSession session_;
  Terminal terminal_;
  std::vector<pid_t> recorders_;
};

// An operator lowers the step size to about 5e-6 with n, then waits; where the
// residual does not fall, the loop's delay has put the update against the
// path, so r reverses it (or x tries the next frequency). The tone falls by at
// least 30 dB; Enter ends the program with status 0 and the whole transcript
// as the keys make it; the terminal is as it was.
TEST_F(ProgramOnTheStack, OperatorCancelsTheTone) {
  Operator op;
  const pid_t first = record("start.wav");
  ASSERT_GT(first, 0);
  std::this_thread::sleep_for(milliseconds(300)); // parecord connects
  ASSERT_TRUE(terminal_.start());
  ASSERT_TRUE(terminal_.wait_for_text(as_on_terminal(op.transcript), seconds(10)))
      << terminal_.text();
  ASSERT_TRUE(terminal_.wait_for_raw_keys(seconds(5)));
  const steady_clock::time_point typed_at = steady_clock::now();
  for (int press = 0; press < 29; ++press) {
    terminal_.type('n');
    op.press('n');
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(terminal_.wait_for_text(as_on_terminal(op.transcript), seconds(5)))
      << terminal_.text();
  std::printf("step size %.8f after 29 n\n", op.step_size);

  // The start: the tone alone, (0.8 sine + 0) / 2 at the monitor, before any
  // anti-noise has come round the one-second loop.
  std::this_thread::sleep_for(seconds(14));
  std::vector<int16_t> heard = finish_recording(first, "start.wav");
  const long onset = tone_onset(heard);
  ASSERT_GE(onset, 0) << "the tone never reached the monitor (" << heard.size() << " samples)";
  const double start_db = rms_dbfs(heard, static_cast<size_t>(onset) + 800, WINDOW);
  const double expected_db = 20.0 * std::log10(0.4 / std::sqrt(2.0)); // -10.97
  std::printf("tone at the start: %.2f dBFS RMS (a 0.4 sine is %.2f)\n", start_db, expected_db);
  RecordProperty("start_dbfs_x100", static_cast<int>(start_db * 100.0));
  EXPECT_NEAR(start_db, expected_db, 1.0);

  // Where the residual has not fallen 30 dB, try what an operator would: the
  // other direction, then the next frequency (in either direction).
  std::vector<int16_t> last = heard;
  double end_db = rms_dbfs(last, last.size() - 2 * WINDOW, 2 * WINDOW);
  std::string keys = "29 n";
  for (const char remedy : {'r', 'x', 'r'}) {
    if (end_db <= start_db - 30.0) {
      break;
    }
    std::printf("residual %.1f dBFS: pressing %c\n", end_db, remedy);
    terminal_.type(remedy);
    op.press(remedy);
    keys += std::string(", ") + remedy;
    const pid_t again = record("after.wav");
    std::this_thread::sleep_for(seconds(16));
    last = finish_recording(again, "after.wav");
    ASSERT_GT(last.size(), 2 * WINDOW);
    end_db = rms_dbfs(last, last.size() - 2 * WINDOW, 2 * WINDOW);
  }
  const double seconds_from_keys =
      std::chrono::duration<double>(steady_clock::now() - typed_at).count();
  // When the first recording fell 30 dB below the start, if it did.
  double fell_after = -1.0;
  for (size_t i = static_cast<size_t>(onset); i + WINDOW <= heard.size(); i += 400) {
    if (rms_dbfs(heard, i, WINDOW) <= start_db - 30.0) {
      fell_after = static_cast<double>(i + WINDOW - static_cast<size_t>(onset)) / 8000.0;
      break;
    }
  }
  std::printf("keys %s: residual %.1f dBFS, %.1f dB below the start, %.0f s after the keys", //
              keys.c_str(), end_db, start_db - end_db, seconds_from_keys);
  if (fell_after >= 0.0) {
    std::printf("; 30 dB down %.1f s after the tone reached the monitor", fell_after);
  }
  std::printf("\n");
  RecordProperty("cancellation_db_x10", static_cast<int>((start_db - end_db) * 10.0));

  // Enter ends it, whatever the cancellation: the exit status, the terminal and
  // the transcript are checked on a run reported skipped too.
  terminal_.type('\r');
  op.press('\r');
  const int status = terminal_.wait_for_end(seconds(10));
  ASSERT_NE(status, -1) << "anc did not end after Enter";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_TRUE(terminal_.settings_as_before());
  terminal_.close();
  EXPECT_EQ(terminal_.text(), as_on_terminal(op.transcript));

  if (stack_quirks().needs_loop_padding && end_db > start_db - 30.0) {
    GTEST_SKIP() << "needs the loop padding: on this server the loop's phase at 200 Hz is far "
                    "from 0, and keys "
                 << keys << " left the tone only " << start_db - end_db << " dB down";
  }
  EXPECT_LE(end_db, start_db - 30.0) << "keys: " << keys;
}

// Ctrl+C, typed or sent, ends the program at once by the signal itself, with
// nothing more printed, and the terminal is as it was.
class Interrupt : public ProgramOnTheStack, public ::testing::WithParamInterface<bool> {};

TEST_P(Interrupt, EndsTheProgramAtOnceAndRestoresTheTerminal) {
  const bool typed = GetParam();
  ASSERT_TRUE(terminal_.start());
  ASSERT_TRUE(terminal_.wait_for_text(as_on_terminal(START_MENU), seconds(10))) << terminal_.text();
  ASSERT_TRUE(terminal_.wait_for_raw_keys(seconds(5)));
  std::this_thread::sleep_for(milliseconds(500)); // audio running
  if (typed) {
    terminal_.type('\x03');
  } else {
    kill(terminal_.child, SIGINT);
  }
  const int status = terminal_.wait_for_end(seconds(3));
  ASSERT_NE(status, -1) << "anc did not end at the interrupt";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
  EXPECT_TRUE(terminal_.settings_as_before());
  terminal_.close();
  EXPECT_EQ(terminal_.text(), as_on_terminal(START_MENU));
}

INSTANTIATE_TEST_SUITE_P(TypedOrSent, Interrupt, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "CtrlC" : "Signal"; });

} // namespace

namespace {

// The lines of `text` that start with "anc: " (standard error), taken out.
std::string without_messages(const std::string& text, std::vector<std::string>* messages) {
  std::string rest;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    end = end == std::string::npos ? text.size() : end + 2;
    const std::string line = text.substr(at, end - at);
    if (line.rfind("anc: ", 0) == 0) {
      messages->push_back(line);
    } else {
      rest += line;
    }
    at = end;
  }
  return rest;
}

// The sound server goes away while the program runs: the audio stops, one line
// on standard error names each lost device with ALSA's reason, standard output
// shows nothing more, and the keys still work: x, then Enter ends it with
// status 0.
TEST_F(ProgramOnTheStack, KeysStillWorkWhenTheSoundServerVanishes) {
  Operator op;
  ASSERT_TRUE(terminal_.start());
  ASSERT_TRUE(terminal_.wait_for_text(as_on_terminal(op.transcript), seconds(10)));
  ASSERT_TRUE(terminal_.wait_for_raw_keys(seconds(5)));
  std::this_thread::sleep_for(seconds(3)); // blocks flowing
  pulse_session_stop(&session_);
  std::this_thread::sleep_for(seconds(1));
  terminal_.type('x');
  op.press('x');
  const auto deadline = steady_clock::now() + seconds(5);
  std::vector<std::string> messages;
  while (steady_clock::now() < deadline) {
    messages.clear();
    if (without_messages(terminal_.text(), &messages) == as_on_terminal(op.transcript) &&
        messages.size() == 2) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  terminal_.type('\r');
  op.press('\r');
  const int status = terminal_.wait_for_end(seconds(10));
  ASSERT_NE(status, -1) << "anc did not end after Enter";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_TRUE(terminal_.settings_as_before());
  terminal_.close();
  messages.clear();
  EXPECT_EQ(without_messages(terminal_.text(), &messages), as_on_terminal(op.transcript));
  // Both lost before Enter, each said once, naming the device and a reason.
  std::vector<std::string> lost = messages;
  ASSERT_EQ(lost.size(), 2u) << terminal_.text();
  std::sort(lost.begin(), lost.end());
  EXPECT_EQ(lost[0].rfind("anc: capture device 'default' is lost: ", 0), 0u) << lost[0];
  EXPECT_EQ(lost[1].rfind("anc: playback device 'default' is lost: ", 0), 0u) << lost[1];
  // What is gone on each side: blocks from the capture, room for them on the
  // playback.
  const auto ends_with = [](const std::string& line, const std::string& end) {
    return line.size() >= end.size() &&
           line.compare(line.size() - end.size(), end.size(), end) == 0;
  };
  EXPECT_TRUE(ends_with(lost[0], "; it delivers no more\r\n")) << lost[0];
  EXPECT_TRUE(ends_with(lost[1], "; it accepts no more\r\n")) << lost[1];
}

// What `anc` says on standard error when it cannot open a device: one line
// that names the device, then ALSA's reason.
std::string open_failure(const char* direction, const std::string& device) {
  return std::string("anc: cannot open ") + direction + " device '" + device + "': ";
}

// The pty's text without the open failures at its start (each checked to be
// one line naming its device): what standard output wrote.
std::string without_open_failures(const std::string& text, const std::string& capture,
                                  const std::string& playback) {
  std::string rest = text;
  for (const std::string& line :
       {open_failure("capture", capture), open_failure("playback", playback)}) {
    EXPECT_EQ(rest.compare(0, line.size(), line), 0) << text;
    const size_t end = rest.find("\r\n");
    if (end == std::string::npos) {
      return rest;
    }
    rest = rest.substr(end + 2);
  }
  return rest;
}

// No sound device at all: ALSA's devices do not exist. The program says so on
// standard error, one line per device, starts, serves the keys, prints nothing
// else, and Enter ends it with status 0. Both ways in: ALSA's default pointing
// at a card that does not exist, and the device options naming one.
struct MissingDevices {
  const char* name;
  std::vector<std::string> arguments;
  std::string capture;
  std::string playback;
};

void PrintTo(const MissingDevices& missing, std::ostream* out) {
  *out << missing.name;
}

class ProgramWithoutSound : public ::testing::TestWithParam<MissingDevices> {};

TEST_P(ProgramWithoutSound, SaysSoServesTheKeysAndStopsOnEnter) {
  const MissingDevices& missing = GetParam();
  watchdog_arm(seconds(60));
  const std::string home = make_temp_dir("anc-nosound");
  ASSERT_FALSE(home.empty());
  {
    FILE* asoundrc = std::fopen((home + "/.asoundrc").c_str(), "w");
    ASSERT_NE(asoundrc, nullptr);
    std::fputs("pcm.!default { type hw card 99 }\n", asoundrc);
    std::fclose(asoundrc);
  }
  Terminal terminal;
  ASSERT_TRUE(terminal.open());
  Operator op;
  ASSERT_TRUE(terminal.start({"HOME=" + home, "PULSE_SERVER=unix:" + home + "/no-server"},
                             missing.arguments));
  const auto shown = [&] {
    const std::string text = terminal.text();
    const size_t menu = text.find(as_on_terminal(START_MENU));
    return menu != std::string::npos && text.size() >= menu + as_on_terminal(START_MENU).size();
  };
  const auto deadline = steady_clock::now() + seconds(10);
  while (!shown() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(shown()) << terminal.text();
  ASSERT_TRUE(terminal.wait_for_raw_keys(seconds(5)));
  for (char key : {'n', 'x', 'r', '\r'}) {
    terminal.type(key);
    op.press(key);
  }
  const int status = terminal.wait_for_end(seconds(10));
  ASSERT_NE(status, -1) << "anc did not end after Enter";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_TRUE(terminal.settings_as_before());
  terminal.close();
  EXPECT_EQ(without_open_failures(terminal.text(), missing.capture, missing.playback),
            as_on_terminal(op.transcript));
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  watchdog_disarm();
}

INSTANTIATE_TEST_SUITE_P(
    Devices, ProgramWithoutSound,
    ::testing::Values(MissingDevices{"DefaultOnAMissingCard", {}, "default", "default"},
                      MissingDevices{"NamedByTheOptions",
                                     {"--capture", "hw:97,0", "--playback", "hw:98,0"},
                                     "hw:97,0",
                                     "hw:98,0"}),
    [](const ::testing::TestParamInfo<MissingDevices>& info) { return info.param.name; });

} // namespace
