// The probe on a real sound stack: anc-probe-alsa on a private PulseAudio
// server's null sink, whose monitor is the microphone. There both channels
// reach the microphone through the same stream, mixed to mono at half gain
// each, so the two paths must come out alike; the left path's delay must agree
// with the onset of the probe in the recording.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

// The first sample whose magnitude passes a tenth of the probe's level at half gain.
long onset(const std::string& wav) {
  SF_INFO info{};
  SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    return -1;
  }
  std::vector<short> samples(static_cast<size_t>(info.frames));
  sf_readf_short(file, samples.data(), info.frames);
  sf_close(file);
  for (size_t n = 0; n < samples.size(); ++n) {
    if (std::abs(samples[n]) > 800) {
      return static_cast<long>(n);
    }
  }
  return -1;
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
  const long heard_from = onset(wav);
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
