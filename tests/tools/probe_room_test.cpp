// The probe against the truth: in the virtual room with impulse responses
// (--left-ir, --right-ir), each tone's measured gain and phase against the
// response's own, H(f) = sum h(k) e^(-j w k).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/tool_runner.h"

namespace fs = std::filesystem;

namespace {

using Result = ToolResult;
using Taps = std::vector<double>;

// The target: within these of the truth, at every tone where the path is
// not more than 30 dB below its strongest tone.
constexpr double MOST_DB = 1.0;
constexpr double MOST_DEGREES = 10.0;
constexpr double COUNTED_BELOW_PEAK_DB = 30.0;

struct Measured {
  double left_db, left_deg, right_db, right_deg;
};

// The probe's table: each tone's row, by frequency.
std::map<int, Measured> tone_table(const std::string& out) {
  std::map<int, Measured> rows;
  const std::string header = "   Hz  left dB     deg  right dB     deg  loop deg  verdict\n";
  const size_t at = out.find(header);
  if (at == std::string::npos) {
    return rows;
  }
  std::istringstream in(out.substr(at + header.size()));
  for (std::string line; std::getline(in, line);) {
    int freq = 0;
    Measured m{};
    if (std::sscanf(line.c_str(), " %d %lf %lf %lf %lf", &freq, &m.left_db, &m.left_deg,
                    &m.right_db, &m.right_deg) != 5) {
      break;
    }
    rows[freq] = m;
  }
  return rows;
}

std::complex<double> response_at(const Taps& h, int freq) {
  std::complex<double> sum(0.0, 0.0);
  for (size_t k = 0; k < h.size(); ++k) {
    if (h[k] != 0.0) {
      const double turns = std::fmod(static_cast<double>(freq) * static_cast<double>(k), 8000.0);
      sum += h[k] * std::polar(1.0, -2.0 * M_PI * turns / 8000.0);
    }
  }
  return sum;
}

struct Worst {
  double db = 0.0;
  double degrees = 0.0;
  int tones = 0; // the tones counted
};

// The worst distances of one path's rows (`left`: the left columns) from
// the truth `h`.
Worst compare(const std::map<int, Measured>& rows, const Taps& h, bool left) {
  Worst worst;
  double peak = 0.0;
  for (const auto& [freq, m] : rows) {
    peak = std::max(peak, std::abs(response_at(h, freq)));
  }
  for (const auto& [freq, m] : rows) {
    const std::complex<double> truth = response_at(h, freq);
    if (std::abs(truth) < peak * std::pow(10.0, -COUNTED_BELOW_PEAK_DB / 20.0)) {
      continue;
    }
    const double db = left ? m.left_db : m.right_db;
    const double deg = left ? m.left_deg : m.right_deg;
    const double off_db = std::fabs(db - 20.0 * std::log10(std::abs(truth)));
    double off_deg = std::fmod(std::fabs(deg - std::arg(truth) * 180.0 / M_PI), 360.0);
    off_deg = std::min(off_deg, 360.0 - off_deg);
    worst.db = std::max(worst.db, off_db);
    worst.degrees = std::max(worst.degrees, off_deg);
    ++worst.tones;
  }
  return worst;
}

bool write_response(const std::string& path, const Taps& taps) {
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    return false;
  }
  const sf_count_t n = static_cast<sf_count_t>(taps.size());
  const bool ok = sf_writef_double(file, taps.data(), n) == n;
  return sf_close(file) == 0 && ok;
}

Taps read_response(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    return {};
  }
  Taps taps(static_cast<size_t>(info.frames));
  const sf_count_t got = sf_readf_double(file, taps.data(), info.frames);
  sf_close(file);
  taps.resize(static_cast<size_t>(std::max<sf_count_t>(got, 0)));
  return taps;
}

// Taps at the lags given, 0 elsewhere.
Taps taps_at(std::initializer_list<std::pair<int, double>> lags) {
  Taps h;
  for (const auto& [lag, gain] : lags) {
    h.resize(std::max(h.size(), static_cast<size_t>(lag) + 1), 0.0);
    h[static_cast<size_t>(lag)] = gain;
  }
  return h;
}

// A direct sound and a reverberant tail: noise decaying by 60 dB in `rt60`
// seconds, about as loud in all as the direct sound (a living room's,
// a metre or two from the speaker), over one second.
Taps reverberant(int direct, double gain, double rt60, uint32_t seed) {
  Taps h(8000, 0.0);
  h[static_cast<size_t>(direct)] = gain;
  const double decay = std::log(1000.0) / (rt60 * 8000.0);
  uint32_t state = seed;
  for (size_t k = static_cast<size_t>(direct) + 8; k < h.size(); ++k) {
    // A sum of four uniform draws: near enough to Gaussian, the same on
    // every machine.
    double draw = -2.0;
    for (int i = 0; i < 4; ++i) {
      state = state * 1664525u + 1013904223u;
      draw += (state >> 8) / static_cast<double>(1u << 24);
    }
    h[k] = gain * 0.06 * std::sqrt(3.0) * draw * std::exp(-decay * static_cast<double>(k - direct));
  }
  return h;
}

class ProbeRoom : public ToolTest {
protected:
  // Probes the room of `left` and `right` (WAV files) with `extra` options.
  Result probe(const std::string& left, const std::string& right,
               std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"probe", "--left-ir", left, "--right-ir", right};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
};

struct RoomCase {
  const char* name;
  Taps left;
  Taps right;
  const char* stored; // a room under tests/data/rooms/ in place of the taps, or nullptr
  std::vector<std::string> options;
};

std::ostream& operator<<(std::ostream& out, const RoomCase& c) {
  return out << c.name;
}

class ProbeAgainstTheTruth : public ProbeRoom, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(ProbeAgainstTheTruth, EachTonesGainAndPhaseAreThePaths) {
  const RoomCase& c = GetParam();
  std::string left = path("left.wav");
  std::string right = path("right.wav");
  Taps left_taps = c.left;
  Taps right_taps = c.right;
  if (c.stored != nullptr) {
    const fs::path room = fs::path(ANC_ROOMS_DATA) / c.stored;
    left = (room / "left.wav").string();
    right = (room / "right.wav").string();
    if (!fs::exists(left) || !fs::exists(right)) {
      GTEST_SKIP() << "the stored room " << room.string()
                   << " is not there (the room generator writes it)";
    }
    left_taps = read_response(left);
    right_taps = read_response(right);
    ASSERT_FALSE(left_taps.empty() || right_taps.empty()) << room.string();
  } else {
    ASSERT_TRUE(write_response(left, left_taps));
    ASSERT_TRUE(write_response(right, right_taps));
  }
  const Result r = probe(left, right, c.options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("clipped"), std::string::npos) << r.out;
  const std::map<int, Measured> rows = tone_table(r.out);
  ASSERT_EQ(rows.size(), 79u) << r.out;
  const Worst l = compare(rows, left_taps, true);
  const Worst rr = compare(rows, right_taps, false);
  std::printf("%s: worst left %.2f dB %.2f deg over %d tones, right %.2f dB %.2f deg over %d\n",
              c.name, l.db, l.degrees, l.tones, rr.db, rr.degrees, rr.tones);
  for (const Worst& w : {l, rr}) {
    EXPECT_GT(w.tones, 0);
    EXPECT_LE(w.db, MOST_DB) << r.out;
    EXPECT_LE(w.degrees, MOST_DEGREES) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Rooms, ProbeAgainstTheTruth,
                         ::testing::Values(
                             // A close, inverted reflection on each path, as from a desk.
                             RoomCase{"DirectAndReflection",
                                      taps_at({{10, 0.3}, {31, -0.18}}),
                                      taps_at({{4, 0.25}, {11, -0.2}}),
                                      nullptr,
                                      {"--background", "-60"}},
                             // Reverberant tails of 0.5 and 0.8 s, the longest the window holds.
                             RoomCase{"LongDecayingTail",
                                      reverberant(12, 0.15, 0.5, 1),
                                      reverberant(6, 0.12, 0.8, 2),
                                      nullptr,
                                      {"--background", "-60"}},
                             // The noise speaker five times as far as the anti-noise speaker.
                             RoomCase{"UnequalDistances",
                                      taps_at({{40, 0.2}, {71, 0.1}}),
                                      taps_at({{3, 0.6}, {13, 0.2}}),
                                      nullptr,
                                      {}},
                             RoomCase{"StoredDesk", {}, {}, "desk", {}},
                             RoomCase{"StoredLivingRoom", {}, {}, "living", {}},
                             RoomCase{"StoredUnequal", {}, {}, "unequal", {}}),
                         [](const ::testing::TestParamInfo<RoomCase>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
