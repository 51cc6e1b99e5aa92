// The probe on a real sound stack: anc-probe-alsa on a private PulseAudio
// server's null sink, whose monitor is the microphone. There both channels
// reach the microphone through the same stream, mixed to mono at half gain
// each, so the two paths must come out alike; the left path's delay must agree
// with the onset of the probe in the recording.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/alsa/stack_support.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The number after `label` (NaN when absent).
double number_after(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  return at == std::string::npos ? NAN : std::strtod(text.c_str() + at + label.size(), nullptr);
}

std::vector<short> read_wav(const std::string& wav) {
  SF_INFO info{};
  SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
  std::vector<short> samples;
  if (file != nullptr) {
    samples.resize(static_cast<size_t>(info.frames));
    sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
  }
  return samples;
}

// The first sample whose magnitude passes `threshold`.
long onset(const std::vector<short>& samples, int threshold) {
  for (size_t n = 0; n < samples.size(); ++n) {
    if (std::abs(samples[n]) > threshold) {
      return static_cast<long>(n);
    }
  }
  return -1;
}

double mean_square(const std::vector<short>& samples, size_t from, size_t count) {
  double sum = 0.0;
  for (size_t n = from; n < from + count && n < samples.size(); ++n) {
    sum += static_cast<double>(samples[n]) * samples[n];
  }
  return sum / static_cast<double>(count);
}

TEST(ProbeOnTheStack, DelaysGainsAndPolaritiesOfAPulseAudioNullSink) {
  watchdog_arm(std::chrono::seconds(120));
  PulseSession session;
  std::string error;
  ASSERT_TRUE(pulse_session_start(&session, &error)) << error;
  const std::string files = make_temp_dir("anc-probe"); // the server's folder goes with it
  ASSERT_FALSE(files.empty());
  const std::string out = files + "/probe.txt";
  const std::string wav = files + "/probe.wav";
  const int status =
      run_command({ANC_PROBE_ALSA, "--wav", wav, "--jobs", "4"}, std::chrono::seconds(60), out);
  const std::string text = slurp(out);
  const long heard_from = onset(read_wav(wav), 800); // a tenth of the probe at half gain
  pulse_session_stop(&session);
  watchdog_disarm();
  std::filesystem::remove_all(files);
  ASSERT_EQ(status, 0) << text;

  const double left = number_after(text, "left (noise speaker):       delay ");
  const double right = number_after(text, "right (anti-noise speaker): delay ");
  // A sound server starts playing a little before capture runs: under the
  // rings' second, in whole blocks here.
  EXPECT_GT(left, 4000.0) << text;
  EXPECT_LT(left, 12000.0) << text;
  EXPECT_NEAR(right, left, 0.05) << text;
  EXPECT_LE(std::fabs(heard_from - left), 1.0) << text;
  for (const char* path : {"left (noise speaker):", "right (anti-noise speaker):"}) {
    const std::string line =
        text.substr(text.find(path), text.find('\n', text.find(path)) - text.find(path));
    EXPECT_NEAR(number_after(line, "gain "), 0.5, 0.01) << line;
    EXPECT_NE(line.find("normal polarity"), std::string::npos) << line;
  }
  EXPECT_NE(text.find("  start:   200 Hz"), std::string::npos) << text;
}

} // namespace

// The program itself, in a pseudo-terminal, on the same server after the probe:
// the keys of the probe's recommendation at the start frequency, typed at once,
// cancel at least 40 dB within 30 s of the tone's first reaching the monitor.
TEST(ProbeOnTheStack, FollowingTheRecommendationCancels) {
  watchdog_arm(std::chrono::seconds(150));
  PulseSession session;
  std::string error;
  ASSERT_TRUE(pulse_session_start(&session, &error)) << error;
  const std::string files = make_temp_dir("anc-probe");
  ASSERT_FALSE(files.empty());
  const int probed =
      run_command({ANC_PROBE_ALSA, "--jobs", "4"}, std::chrono::seconds(60), files + "/probe.txt");
  const std::string text = slurp(files + "/probe.txt");
  ASSERT_EQ(probed, 0) << text;
  const size_t start = text.find("  start:   200 Hz");
  ASSERT_NE(start, std::string::npos) << text;
  const std::string line = text.substr(start, text.find('\n', start) - start);
  ASSERT_NE(line.find("keys: "), std::string::npos) << text;
  const std::string keys = line.substr(line.find("keys: ") + 6);

  const std::string wav = files + "/monitor.wav";
  const pid_t recorder =
      spawn_process({"parecord", "--device=anc.monitor", "--channels=1", "--rate=8000",
                     "--format=s16le", "--file-format=wav", "--latency-msec=25", wav});
  ASSERT_GT(recorder, 0);
  watchdog_watch(recorder);
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); // parecord connects
  int master = -1;
  const pid_t program = forkpty(&master, nullptr, nullptr, nullptr);
  if (program == 0) {
    execl(ANC_PATH, "anc", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(program, 0);
  watchdog_watch(program);
  std::thread drain([master] {
    char buffer[4096];
    while (::read(master, buffer, sizeof(buffer)) > 0) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the terminal set up
  // "n*27", "x*3 n*27 r": each item's key, its count of times.
  std::istringstream items(keys);
  for (std::string item; items >> item;) {
    const int count = item.size() > 2 ? std::atoi(item.c_str() + 2) : 1;
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(::write(master, &item[0], 1), 1);
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(32));
  ASSERT_EQ(::write(master, "\r", 1), 1);
  int status = -1;
  const bool ended = wait_process(program, std::chrono::seconds(10), &status);
  watchdog_forget(program);
  stop_process(recorder, SIGINT, std::chrono::seconds(5));
  watchdog_forget(recorder);
  drain.join();
  ::close(master);
  const std::vector<short> monitor = read_wav(wav);
  pulse_session_stop(&session);
  watchdog_disarm();
  std::filesystem::remove_all(files);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The tone alone over its first second at the monitor, then one-second
  // windows every 0.25 s: the first that is 40 dB down.
  const long heard = onset(monitor, 1000);
  ASSERT_GT(heard, 0) << "no tone at the monitor";
  const double tone = mean_square(monitor, static_cast<size_t>(heard), 8000);
  double reached_at = -1.0;
  for (size_t end = static_cast<size_t>(heard) + 8000; end + 2000 <= monitor.size(); end += 2000) {
    const double db =
        10.0 * std::log10(tone / std::max(mean_square(monitor, end - 8000, 8000), 1e-12));
    if (db >= 40.0) {
      reached_at = static_cast<double>(end - static_cast<size_t>(heard)) / 8000.0;
      break;
    }
  }
  std::fprintf(stderr,
               "probe: %s\nfollowed: 40 dB down %.2f s after the tone first reached the "
               "monitor\n",
               line.c_str(), reached_at);
  EXPECT_GT(reached_at, 0.0) << text;
  EXPECT_LE(reached_at, 30.0) << text;
}
