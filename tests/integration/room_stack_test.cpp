// The room on the real stack: scripts/pipewire-session with two responses puts
// a convolver for each channel between what is played and the null sink's
// monitor. `anc-room probe` on the default devices measures each path's gain
// and phase at every allowed tone, once through the server without the room
// (the electrical loop alone, each channel at half gain) and once through it
// with the room; the room's share, the ratio of the two, must be the response
// the server was given.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/probe_signal.h"
#include "tests/alsa/stack_support.h"

namespace {

constexpr double PI = 3.14159265358979323846;

struct Tap {
  int lag;
  double value;
};

// A response of a few taps, as the room's files hold one.
struct Response {
  std::vector<Tap> taps;
  std::complex<double> at(double freq) const {
    std::complex<double> sum = 0.0;
    for (const Tap& tap : taps) {
      sum += tap.value * std::polar(1.0, -2.0 * PI * freq * tap.lag / 8000.0);
    }
    return sum;
  }
};

// 8000 Hz mono float WAV of `response`, 64 samples long.
bool write_response(const std::string& path, const Response& response) {
  std::vector<float> samples(64, 0.0f);
  for (const Tap& tap : response.taps) {
    samples[static_cast<size_t>(tap.lag)] = static_cast<float>(tap.value);
  }
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    return false;
  }
  const bool whole = sf_writef_float(file, samples.data(), 64) == 64;
  return sf_close(file) == 0 && whole;
}

std::vector<int16_t> read_recording(const std::string& path) {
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

std::string slurp(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Starts a server (with the room of `left_ir`/`right_ir` when they are not
// empty), probes its default devices and analyses the recording into `result`.
// Empty when it went well, else what went wrong.
std::string probe_through_server(const std::string& files, const std::string& name,
                                 const std::string& left_ir, const std::string& right_ir,
                                 ProbeResult* result) {
  if (!left_ir.empty()) {
    setenv("PIPEWIRE_SESSION_LEFT_IR", left_ir.c_str(), 1);
    setenv("PIPEWIRE_SESSION_RIGHT_IR", right_ir.c_str(), 1);
  }
  PulseSession session;
  std::string error;
  const bool started = pulse_session_start(&session, &error);
  unsetenv("PIPEWIRE_SESSION_LEFT_IR");
  unsetenv("PIPEWIRE_SESSION_RIGHT_IR");
  if (!started) {
    return name + ": " + error;
  }
  const std::string wav = files + "/" + name + ".wav";
  const std::string out = files + "/" + name + ".txt";
  const int status = run_command({ANC_ROOM_TOOL, "probe", "--capture", "default", "--playback",
                                  "default", "--wav", wav, "--jobs", "2"},
                                 std::chrono::seconds(60), out);
  pulse_session_stop(&session);
  const std::string text = slurp(out);
  if (status != 0) {
    return name + ": the probe exited " + std::to_string(status) + ":\n" + text;
  }
  const std::vector<int16_t> mic = read_recording(wav);
  if (!probe_analyze(mic.data(), mic.size(), result)) {
    return name + ": the recording is too short (" + std::to_string(mic.size()) + " samples)";
  }
  if (!result->left.heard || !result->right.heard) {
    return name + ": a path was not heard:\n" + text;
  }
  std::fprintf(stderr, "%s: delays %.2f and %.2f frames\n", name.c_str(), result->left.delay,
               result->right.delay);
  return "";
}

double degrees(double radians) {
  return radians * 180.0 / PI;
}

// Left: one tap of 0.5 at 20 samples. Right: 0.5 at 12 and an inverted
// reflection of 0.3 at 17, which turns the right path's phase from tone to tone
// unlike any single delay. Through the server without the room each path is
// half the electrical loop; with it, the response times the electrical loop.
// At every allowed tone where the path is not tiny, the room's share, the ratio
// of the two probes (times the half), is the response within 1 dB and 10
// degrees. The loop of each start is padded to a whole multiple of 160 frames,
// which keeps every allowed tone's phase, so two starts' loops compare tone by
// tone even where they differ by whole multiples of 160 (and, below, a frame
// or two more).
TEST(RoomOnTheStack, ProbeMeasuresTheResponsesAtEveryTone) {
  watchdog_arm(std::chrono::seconds(150));
  const std::string files = make_temp_dir("anc-room-stack");
  ASSERT_FALSE(files.empty());
  const Response left{{{20, 0.5}}};
  const Response right{{{12, 0.5}, {17, -0.3}}};
  ASSERT_TRUE(write_response(files + "/left.wav", left));
  ASSERT_TRUE(write_response(files + "/right.wav", right));

  ProbeResult electrical{};
  ProbeResult room{};
  std::string problem = probe_through_server(files, "no-room", "", "", &electrical);
  if (problem.empty()) {
    problem = probe_through_server(files, "room", files + "/left.wav", files + "/right.wav", &room);
  }
  watchdog_disarm();
  ASSERT_EQ(problem, "");

  struct Path {
    const char* name;
    const Response& truth;
    const ProbePath& without;
    const ProbePath& with;
  };
  const Path paths[] = {Path{"left", left, electrical.left, room.left},
                        Path{"right", right, electrical.right, room.right}};
  const auto room_share = [](const Path& path, int freq) {
    return probe_path_gain(path.with, freq) / (probe_path_gain(path.without, freq) / 0.5);
  };
  // Each start's pad makes its loop a whole multiple of 160 frames as the
  // layer measured it, which is to within a frame or two (the layer's stack
  // tests allow 3): on a loaded machine two starts may differ by such a frame
  // beside the multiples of 160. That shift is one for both paths of a start,
  // so the whole shift within 3 frames that fits both paths best is taken
  // out; each path's phase from tone to tone, and the difference between the
  // two paths, stay as measured.
  int shift = 0;
  double best = 1e9;
  for (int k = -3; k <= 3; ++k) {
    double worst = 0.0;
    for (const Path& path : paths) {
      for (int freq = 50; freq <= 3950; freq += 50) {
        const std::complex<double> turn = std::polar(1.0, 2.0 * PI * freq * k / 8000.0);
        worst = std::max(worst,
                         std::fabs(std::arg(room_share(path, freq) * turn / path.truth.at(freq))));
      }
    }
    if (worst < best) {
      best = worst;
      shift = k;
    }
  }
  std::fprintf(stderr, "the two starts' loops differ by %d frames beside multiples of 160\n",
               shift);
  for (const Path& path : paths) {
    int compared = 0;
    double worst_db = 0.0;
    double worst_deg = 0.0;
    for (int freq = 50; freq <= 3950; freq += 50) {
      const std::complex<double> truth = path.truth.at(freq);
      if (std::abs(truth) < 0.1) {
        continue; // too weak to compare (no tone of these responses is)
      }
      const std::complex<double> measured =
          room_share(path, freq) * std::polar(1.0, 2.0 * PI * freq * shift / 8000.0);
      const double db = 20.0 * std::log10(std::abs(measured) / std::abs(truth));
      const double deg = degrees(std::arg(measured / truth));
      EXPECT_LE(std::fabs(db), 1.0) << path.name << " at " << freq << " Hz: measured "
                                    << std::abs(measured) << ", truth " << std::abs(truth);
      EXPECT_LE(std::fabs(deg), 10.0)
          << path.name << " at " << freq << " Hz: measured " << degrees(std::arg(measured))
          << " deg, truth " << degrees(std::arg(truth)) << " deg";
      worst_db = std::max(worst_db, std::fabs(db));
      worst_deg = std::max(worst_deg, std::fabs(deg));
      ++compared;
    }
    std::fprintf(stderr, "%s: %d tones, worst %.3f dB and %.2f deg from the response\n", path.name,
                 compared, worst_db, worst_deg);
    EXPECT_EQ(compared, 79) << path.name;
  }
  std::filesystem::remove_all(files);
}

} // namespace
