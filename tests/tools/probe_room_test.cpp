// The probe against the truth: in the virtual room with impulse responses
// (--left-ir, --right-ir), each tone's measured gain and phase against the
// response's own, H(f) = sum h(k) e^(-j w k).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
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
  // The gains and phases are what this checks, not the verdicts: a horizon of
  // one second keeps the theory's search over the 79 tones short.
  std::vector<std::string> options = c.options;
  options.insert(options.end(), {"-s", "1"});
  const Result r = probe(left, right, options);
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

// Measure the room once, explore it in the simulator: the responses saved
// from one probe give the next probe the same table. Rooms of responses and
// a room of gains and delays, whose saved response is its one tap exactly
// (lag 0 the sample leaving the speaker).
struct SavedCase {
  const char* name;
  std::vector<std::string> room; // the first probe's room options; empty: the responses below
  Taps left;
  Taps right;
};

std::ostream& operator<<(std::ostream& out, const SavedCase& c) {
  return out << c.name;
}

class ProbeSavesTheRoom : public ProbeRoom, public ::testing::WithParamInterface<SavedCase> {};

TEST_P(ProbeSavesTheRoom, ProbingTheSavedResponsesGivesTheSameTable) {
  const SavedCase& c = GetParam();
  // As above, a horizon of one second: the table's gains and phases are
  // compared, not its verdicts.
  std::vector<std::string> first{"probe", "--background", "-60",       "-s",
                                 "1",     "--save-ir",    path("room")};
  if (c.room.empty()) {
    ASSERT_TRUE(write_response(path("left.wav"), c.left));
    ASSERT_TRUE(write_response(path("right.wav"), c.right));
    first.insert(first.end(), {"--left-ir", path("left.wav"), "--right-ir", path("right.wav")});
  } else {
    first.insert(first.end(), c.room.begin(), c.room.end());
  }
  const Result measured = run(first);
  ASSERT_EQ(measured.status, 0) << measured.err;
  const std::string saved_left = path("room/left.wav");
  const std::string saved_right = path("room/right.wav");
  EXPECT_NE(measured.out.find("room saved: " + path("room/") + "left.wav and " + path("room/") +
                              "right.wav, the responses with the rings' 8000 samples taken out"),
            std::string::npos)
      << measured.out;
  EXPECT_NE(measured.out.find("    " + std::string(ANC_ROOM_TOOL) + " predict --left-ir " +
                              saved_left + " --right-ir " + saved_right + "\n"),
            std::string::npos)
      << measured.out;
  SF_INFO info{};
  SNDFILE* file = sf_open(saved_left.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << measured.out;
  sf_close(file);
  EXPECT_EQ(info.samplerate, 8000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  if (c.room.empty()) {
    // The saved responses start where the files did, not a ring later.
    for (const auto& [file_name, truth] : {std::pair{saved_left, c.left}, {saved_right, c.right}}) {
      const Taps taps = read_response(file_name);
      size_t peak = 0;
      for (size_t k = 0; k < taps.size(); ++k) {
        peak = std::fabs(taps[k]) > std::fabs(taps[peak]) ? k : peak;
      }
      size_t truth_peak = 0;
      for (size_t k = 0; k < truth.size(); ++k) {
        truth_peak = std::fabs(truth[k]) > std::fabs(truth[truth_peak]) ? k : truth_peak;
      }
      EXPECT_EQ(peak, truth_peak) << file_name;
    }
  } else {
    const Taps right = read_response(saved_right);
    ASSERT_GT(right.size(), 10u);
    EXPECT_NEAR(right[10], -0.5, 1e-4);
    for (size_t k = 0; k < right.size(); ++k) {
      if (k != 10) {
        ASSERT_LT(std::fabs(right[k]), 1e-4) << k;
      }
    }
  }
  const Result again = run({"probe", "--background", "-60", "-s", "1", "--left-ir", saved_left,
                            "--right-ir", saved_right});
  ASSERT_EQ(again.status, 0) << again.err;
  const std::map<int, Measured> before = tone_table(measured.out);
  const std::map<int, Measured> after = tone_table(again.out);
  ASSERT_EQ(before.size(), 79u);
  ASSERT_EQ(after.size(), 79u) << again.out;
  double peak_left = -1e9, peak_right = -1e9;
  for (const auto& [freq, m] : before) {
    peak_left = std::max(peak_left, m.left_db);
    peak_right = std::max(peak_right, m.right_db);
  }
  double worst_db = 0.0, worst_deg = 0.0;
  for (const auto& [freq, m] : before) {
    const Measured& n = after.at(freq);
    const struct {
      double db, deg, db_again, deg_again, peak;
    } sides[] = {{m.left_db, m.left_deg, n.left_db, n.left_deg, peak_left},
                 {m.right_db, m.right_deg, n.right_db, n.right_deg, peak_right}};
    for (const auto& side : sides) {
      if (side.db < side.peak - COUNTED_BELOW_PEAK_DB) {
        continue;
      }
      double deg = std::fmod(std::fabs(side.deg - side.deg_again), 360.0);
      worst_db = std::max(worst_db, std::fabs(side.db - side.db_again));
      worst_deg = std::max(worst_deg, std::min(deg, 360.0 - deg));
    }
  }
  std::printf("%s: saved and probed again, worst %.2f dB %.2f deg\n", c.name, worst_db, worst_deg);
  EXPECT_LE(worst_db, MOST_DB) << measured.out << again.out;
  EXPECT_LE(worst_deg, MOST_DEGREES) << measured.out << again.out;
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, ProbeSavesTheRoom,
    ::testing::Values(
        SavedCase{"DelayAndInversion", {"--anti-delay", "10", "--anti-invert"}, {}, {}},
        SavedCase{"DirectAndReflection",
                  {},
                  taps_at({{10, 0.3}, {31, -0.18}}),
                  taps_at({{4, 0.25}, {11, -0.2}})},
        SavedCase{
            "LongDecayingTail", {}, reverberant(12, 0.15, 0.5, 1), reverberant(6, 0.12, 0.8, 2)}),
    [](const ::testing::TestParamInfo<SavedCase>& info) { return std::string(info.param.name); });

// The folder and its files are checked before the probe starts, as every
// output is; a probe that fails saves nothing and leaves no folder it made.
// The equivalent room is one delay, gain and polarity a path: where a path
// holds a reflection the probe says that the room's tones are not in it.
TEST_F(ProbeRoom, TheEquivalentRoomSaysWhereItLeavesReflectionsOut) {
  const std::string note = "the reflections the responses hold are not in it";
  ASSERT_TRUE(write_response(path("tap.wav"), taps_at({{12, 0.5}})));
  ASSERT_TRUE(write_response(path("reflected.wav"), taps_at({{12, 0.5}, {30, -0.3}})));
  const Result pure = probe(path("tap.wav"), path("tap.wav"), {"-s", "1"});
  ASSERT_EQ(pure.status, 0) << pure.err;
  EXPECT_EQ(pure.out.find(note), std::string::npos) << pure.out;
  const Result room = probe(path("tap.wav"), path("reflected.wav"), {"-s", "1"});
  ASSERT_EQ(room.status, 0) << room.err;
  EXPECT_NE(room.out.find(note), std::string::npos) << room.out;
}

TEST_F(ProbeRoom, SaveIrChecksItsFolderFirstAndKeepsWhatIsThere) {
  struct Case {
    const char* name;
    std::vector<std::string> args; // after "probe --save-ir DIR"
    int status;
    const char* message; // on standard error; DIR the folder, HERE/ the test's folder
    bool as_root;        // whether it holds for root too (root writes anywhere)
  };
  std::ofstream(path("a file")) << "kept\n";
  fs::create_directories(path("holds a folder/left.wav"));
  fs::create_directories(path("read-only"));
  std::ofstream(path("read-only/right.wav")) << "kept\n";
  fs::permissions(path("read-only/right.wav"), fs::perms::owner_read);
  fs::create_directories(path("measured"));
  std::ofstream(path("measured/left.wav")) << "kept\n";
  std::ofstream(path("measured/right.wav")) << "kept\n";
  fs::create_directories(path("locked"));
  fs::permissions(path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  const Case cases[] = {
      {"a file", {}, 1, "anc-room probe: --save-ir: 'DIR' is not a folder", true},
      {"no parent/room",
       {},
       1,
       "anc-room probe: --save-ir: cannot make the folder 'DIR': its parent 'HERE/no parent' does "
       "not exist",
       true},
      {"a file/room",
       {},
       1,
       "anc-room probe: --save-ir: cannot make the folder 'DIR': its parent 'HERE/a file' is not "
       "a folder",
       true},
      {"locked/room",
       {},
       1,
       "anc-room probe: --save-ir: cannot make the folder 'DIR': 'HERE/locked' is not writable "
       "(Permission denied)",
       false},
      // A second probe into the folder of the first: both remedies said.
      {"measured",
       {},
       1,
       "anc-room probe: --save-ir: the folder 'DIR' holds left.wav and right.wav already: another "
       "folder keeps them, --force replaces them",
       true},
      {"holds a folder", {}, 1, "the folder 'DIR' holds left.wav already", true},
      {"read-only", {}, 1, "the folder 'DIR' holds right.wav already", true},
      {"unheard", {"--anti-gain", "0"}, 1, "", true},
  };
  for (const Case& c : cases) {
    if (!c.as_root && geteuid() == 0) {
      continue;
    }
    const std::string dir = path(c.name);
    std::vector<std::string> args{"probe", "--save-ir", dir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args);
    EXPECT_EQ(r.status, c.status) << c.name << r.err;
    std::string message = c.message;
    for (const auto& [token, text] :
         {std::pair<std::string, std::string>{"DIR", dir}, {"HERE/", path("")}}) {
      if (const size_t at = message.find(token); at != std::string::npos) {
        message.replace(at, token.size(), text);
      }
    }
    EXPECT_NE(r.err.find(message), std::string::npos) << c.name << r.err;
    if (std::string(c.name) != "unheard") {
      // Refused before the 8 s of the probe.
      EXPECT_EQ(r.out.find("blocks recorded"), std::string::npos) << c.name << r.out;
    }
  }
  EXPECT_EQ(slurp(path("a file")), "kept\n");
  EXPECT_EQ(slurp(path("read-only/right.wav")), "kept\n");
  EXPECT_EQ(slurp(path("measured/left.wav")), "kept\n");
  EXPECT_EQ(slurp(path("measured/right.wav")), "kept\n");
  EXPECT_FALSE(fs::exists(path("read-only/left.wav")));
  EXPECT_FALSE(fs::exists(path("no parent")));
  EXPECT_FALSE(fs::exists(path("locked/room")));
  EXPECT_FALSE(fs::exists(path("unheard")));
  // --force replaces the read-only file, keeping its mode.
  const Result forced = run({"probe", "--save-ir", path("read-only"), "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(read_response(path("read-only/right.wav")).size(), 6001u);
  EXPECT_EQ(fs::status(path("read-only/right.wav")).permissions() & fs::perms::all,
            fs::perms::owner_read);
}

// The verdict of each row: the text after the loop's phase.
std::map<int, std::string> verdicts(const std::string& out) {
  std::map<int, std::string> rows;
  const std::string header = "   Hz  left dB     deg  right dB     deg  loop deg  verdict\n";
  const size_t at = out.find(header);
  if (at == std::string::npos) {
    return rows;
  }
  std::istringstream in(out.substr(at + header.size()));
  for (std::string line; std::getline(in, line);) {
    int freq = 0;
    double skip[5];
    int used = 0;
    if (std::sscanf(line.c_str(), " %d %lf %lf %lf %lf %lf %n", &freq, &skip[0], &skip[1], &skip[2],
                    &skip[3], &skip[4], &used) != 6) {
      break;
    }
    rows[freq] = line.substr(static_cast<size_t>(used));
  }
  return rows;
}

// The advice follows each tone's phase as the response gives it, not one
// delay: in rooms whose reflections turn the anti-noise path's phase from
// tone to tone, every tone advised normal has the response's loop phase
// within 90 degrees, every one advised reverse beyond it.
TEST_F(ProbeRoom, EachTonesDirectionFollowsTheResponsesPhase) {
  const std::pair<Taps, Taps> rooms[] = {
      {taps_at({{10, 0.3}, {31, -0.18}}), taps_at({{4, 0.25}, {11, -0.2}})},
      {taps_at({{2, 0.2}}), taps_at({{12, 0.3}, {20, -0.2}, {37, 0.1}})},
  };
  for (const auto& [left_taps, right_taps] : rooms) {
    ASSERT_TRUE(write_response(path("left.wav"), left_taps));
    ASSERT_TRUE(write_response(path("right.wav"), right_taps));
    const Result r = probe(path("left.wav"), path("right.wav"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<int, std::string> rows = verdicts(r.out);
    ASSERT_EQ(rows.size(), 79u) << r.out;
    int normal = 0, reverse = 0;
    for (const auto& [freq, verdict] : rows) {
      const double phase = std::fabs(-std::arg(response_at(right_taps, freq)) * 180.0 / M_PI);
      if (verdict.rfind("normal", 0) == 0) {
        EXPECT_LT(phase, 90.0) << freq << ": " << verdict;
        ++normal;
      } else if (verdict.rfind("reverse", 0) == 0) {
        EXPECT_GT(phase, 90.0) << freq << ": " << verdict;
        ++reverse;
      }
    }
    EXPECT_GT(normal, 0) << r.out;
    EXPECT_GT(reverse, 0) << r.out;
  }
}

// The saved room's commands paste where the probe was started: they name the
// program as it was invoked, a path into the build tree or the name that PATH
// found, and the sweep writes its table and map into the saved folder.
TEST_F(ProbeRoom, TheSavedRoomsCommandsNameTheProgramAsInvoked) {
  const std::string tools = fs::path(ANC_ROOM_TOOL).parent_path().string();
  struct Case {
    std::string tool;
    std::string launcher;
  };
  const Case cases[] = {
      {ANC_ROOM_TOOL, ""},
      {"anc-room", "env PATH=" + shell_quote(tools) + ":/usr/bin:/bin "},
  };
  for (const Case& c : cases) {
    tool = c.tool;
    launcher = c.launcher;
    const std::string room = path("room");
    fs::remove_all(room);
    const Result r = run({"probe", "-s", "1", "--save-ir", room});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string files = " --left-ir " + room + "/left.wav --right-ir " + room + "/right.wav";
    const std::string predict = c.tool + " predict" + files;
    EXPECT_NE(r.out.find("\n    " + predict + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n    " + c.tool + " sweep" + files + " --csv " + room +
                         "/map.csv --plot " + room + "/map.png\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n    " + c.tool + " run" + files), std::string::npos) << r.out;
    // The predict line pasted into a shell where the probe was started.
    const std::string pasted = c.launcher + predict + " -s 1 >/dev/null 2>&1";
    EXPECT_EQ(std::system(pasted.c_str()), 0) << pasted;
  }
}

// Where no setting cancels a tone the probe says why, in a room built to
// show each reason; the table's rows say it in short.
TEST_F(ProbeRoom, ATonesThatNoSettingCancelsSaysWhy) {
  // The anti-noise path notched at every 1000 Hz (a direct sound and an
  // inverted echo of it 1 ms later): the noise speaker is too loud there.
  ASSERT_TRUE(write_response(path("left.wav"), taps_at({{0, 0.3}})));
  ASSERT_TRUE(write_response(path("right.wav"), taps_at({{0, 0.5}, {8, -0.5}})));
  const Result notched = probe(path("left.wav"), path("right.wav"));
  ASSERT_EQ(notched.status, 0) << notched.err;
  const std::map<int, std::string> rows = verdicts(notched.out);
  // 0.8 x 0.3 / |0.5 (1 - e^(-j w 8))| = 0.24 / |sin(pi f / 1000)|: past
  // 0.99 within 78 Hz of 1000 Hz; the tones beside them fail on the phase,
  // which the notch turns to +-90 degrees.
  EXPECT_EQ(rows.at(900), "none: phase near 90 deg");
  EXPECT_EQ(rows.at(950), "none: anti-noise 1.53 x full scale");
  EXPECT_EQ(rows.at(1000), "none: anti-noise > 99 x full scale");
  EXPECT_EQ(rows.at(1050), "none: anti-noise 1.53 x full scale");
  // The same notch on the noise speaker's path: no tone there to cancel.
  const Result silent_tone = probe(path("right.wav"), path("left.wav"));
  ASSERT_EQ(silent_tone.status, 0) << silent_tone.err;
  EXPECT_EQ(verdicts(silent_tone.out).at(2000), "none: the tone is below the noise");
  struct Case {
    std::vector<std::string> room;
    const char* why;           // after the start line
    const char* row = nullptr; // the start tone's verdict in the table, where it matters
  };
  const Case cases[] = {
      {{"--anti-delay", "10"},
       "    why: the loop's phase, 90.0 deg, is too near +-90 for either direction;\n"
       "      the microphone 42.9 cm nearer to the anti-noise speaker turns it to 0\n"
       "      (normal), 42.9 cm farther from it to 180 (reverse): a quarter wavelength at\n"
       "      200 Hz, 42.9 cm, is 90 deg\n"},
      {{"--anti-delay", "13", "--anti-invert"},
       "    why: the loop's phase, -63.0 deg, is too near +-90 for either direction;\n"
       "      the microphone 30.0 cm farther from the anti-noise speaker turns it to 0\n"
       "      (normal), 55.7 cm nearer to it to 180 (reverse): a quarter wavelength at\n"
       "      200 Hz, 42.9 cm, is 90 deg\n"},
      {{"--noise-gain", "0.7"},
       "    why: the anti-noise that cancels it would be 1.12 x full scale\n"
       "      (0.8 |H_left| / |H_right|), past the guard's 0.99: the noise speaker is\n"
       "      too loud at the microphone against the anti-noise speaker at this tone\n"},
      // 0.8 x 0.6252 / 0.5 = 1.00032: past full scale, so not "1.00" (nor "1.000").
      {{"--noise-gain", "0.6252"},
       "    why: the anti-noise that cancels it would be 1.0003 x full scale\n",
       "none: anti-noise 1.0003 x full scale"},
      {{"--anti-gain", "0.0005", "--noise-gain", "0.0005"},
       "    why: its phase allows a direction, but no step size the keys reach gets\n"
       "      40 dB within 60 s\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"probe"};
    args.insert(args.end(), c.room.begin(), c.room.end());
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t start = r.out.find("\n  start:   200 Hz");
    ASSERT_NE(start, std::string::npos) << r.out;
    const size_t why = r.out.find('\n', start + 1) + 1;
    EXPECT_EQ(r.out.substr(why, std::strlen(c.why)), c.why) << r.out;
    if (c.row != nullptr) {
      EXPECT_EQ(verdicts(r.out).at(200), c.row) << r.out;
    }
  }
}

} // namespace
