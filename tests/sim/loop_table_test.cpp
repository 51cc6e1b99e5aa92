// The theory against the simulation, room by room: the fastest step size's
// times to 20 and 40 dB, and the step-size ceiling, as predict gives them and as
// the canceller in the room (the engine of run and sweep) reaches them.
#include <gtest/gtest.h>

#ifdef ANC_ROOMS_DIR
#include <sndfile.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/lock_step.h"
#include "sim/theory.h"
#include "tests/common/quiet_stdout.h"

namespace {

constexpr double HORIZON = 60.0;

struct RoomCase {
  const char* name;
  int freq;
  int anti_delay; // extra samples on the anti-noise path
  bool anti_inverted;
  double noise_gain;
  double anti_gain;
  double background_dbfs; // 0: none
};

const RoomCase ROOMS[] = {
    {"default room", 200, 0, false, 0.5, 0.5, 0.0},
    {"anti-noise 5 samples later (45 deg)", 200, 5, false, 0.5, 0.5, 0.0},
    {"15 samples later (135 deg)", 200, 15, false, 0.5, 0.5, 0.0},
    {"20 samples later (180 deg)", 200, 20, false, 0.5, 0.5, 0.0},
    {"35 samples later (-45 deg)", 200, 35, false, 0.5, 0.5, 0.0},
    {"inverted anti-noise path", 200, 0, true, 0.5, 0.5, 0.0},
    {"anti-noise path at gain 0.8", 200, 0, false, 0.5, 0.8, 0.0},
    {"noise path at gain 0.3", 200, 0, false, 0.3, 0.5, 0.0},
    {"1000 Hz, 3 samples (135 deg), gains 0.4 / 0.7", 1000, 3, false, 0.4, 0.7, 0.0},
    {"50 Hz, inverted, 7 samples, gain 0.45", 50, 7, true, 0.5, 0.45, 0.0},
    {"3000 Hz, background -60 dBFS", 3000, 0, false, 0.5, 0.5, -60.0},
};

RoomModelConfig room_of(const RoomCase& c) {
  RoomModelConfig room = room_model_defaults();
  room.noise_path.gain = c.noise_gain;
  room.anti_path.gain = c.anti_gain;
  room.anti_path.delay = c.anti_delay;
  room.anti_path.inverted = c.anti_inverted;
  room.noise_level = c.background_dbfs < 0.0 ? std::pow(10.0, c.background_dbfs / 20.0) : 0.0;
  return room;
}

// The keys a sweep case presses at time 0.
std::vector<KeyEvent> keys_for(int freq, int presses, bool reverse) {
  std::vector<KeyEvent> keys;
  for (int f = THEORY_START_FREQ; f > freq; f -= THEORY_FREQ_STEP) {
    keys.push_back(KeyEvent{0, 'z'});
  }
  for (int f = THEORY_START_FREQ; f < freq; f += THEORY_FREQ_STEP) {
    keys.push_back(KeyEvent{0, 'x'});
  }
  for (int p = 0; p < std::abs(presses); ++p) {
    keys.push_back(KeyEvent{0, presses < 0 ? 'n' : 'm'});
  }
  if (reverse) {
    keys.push_back(KeyEvent{0, 'r'});
  }
  return keys;
}

struct Simulated {
  int presses;
  RunSummary summary;
};

struct Row {
  TheoryPrediction predicted;
  Simulated fastest;
  std::vector<Simulated> around_ceiling; // ceiling + 2 .. ceiling - 2
};

constexpr int AROUND = 2;

TEST(LoopTable, PredictAgreesWithTheRoomOnTimesAndCeiling) {
  const size_t count = sizeof(ROOMS) / sizeof(ROOMS[0]);
  std::vector<Row> rows(count);
  for (size_t i = 0; i < count; ++i) {
    const TheoryRoom room{room_of(ROOMS[i]), LOOP_RING_DELAY};
    rows[i].predicted = theory_predict(room, ROOMS[i].freq, HORIZON);
    ASSERT_TRUE(rows[i].predicted.works) << ROOMS[i].name;
  }
  // Every simulation on its own thread pool slot: (room, presses).
  struct Job {
    size_t room;
    int presses;
    Simulated* into;
  };
  std::vector<Job> jobs;
  for (size_t i = 0; i < count; ++i) {
    rows[i].fastest.presses = rows[i].predicted.fastest_presses;
    jobs.push_back(Job{i, rows[i].fastest.presses, &rows[i].fastest});
    rows[i].around_ceiling.resize(2 * AROUND + 1);
    for (int d = 0; d <= 2 * AROUND; ++d) {
      Simulated& s = rows[i].around_ceiling[static_cast<size_t>(d)];
      s.presses = rows[i].predicted.ceiling_presses + AROUND - d;
      jobs.push_back(Job{i, s.presses, &s});
    }
  }
  const uint64_t blocks = block_at_seconds(HORIZON);
  std::atomic<size_t> next{0};
  {
    QuietStdout quiet; // the console's menus
    auto worker = [&]() {
      auto sim = std::make_unique<SimCase>();
      std::vector<BlockFigures> levels(blocks);
      for (size_t j; (j = next.fetch_add(1)) < jobs.size();) {
        const Job& job = jobs[j];
        const RoomModelConfig room = room_of(ROOMS[job.room]);
        const uint64_t ran =
            sim_run(sim.get(), &room,
                    keys_for(ROOMS[job.room].freq, job.presses, rows[job.room].predicted.reverse),
                    blocks, levels.data());
        job.into->summary = summarize_run(levels.data(), ran);
      }
    };
    const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back(worker);
    }
    for (std::thread& t : pool) {
      t.join();
    }
  }

  std::fprintf(stderr, "%-46s %-8s %-13s %-17s %-17s %-9s %-9s\n", "room", "dir", "fastest",
               "20 dB pred/run", "40 dB pred/run", "ceil pred", "ceil run");
  for (size_t i = 0; i < count; ++i) {
    const Row& row = rows[i];
    const TheoryPrediction& p = row.predicted;
    int run_ceiling = 0;
    bool found = false;
    for (const Simulated& s : row.around_ceiling) {
      if (s.summary.guard_events == 0 && s.summary.time_to_40 >= 0.0) {
        run_ceiling = s.presses;
        found = true;
        break;
      }
    }
    std::fprintf(stderr, "%-46s %-8s %-13s %7.3f/%-9.3f %7.3f/%-9.3f %-9s %-9s\n", ROOMS[i].name,
                 p.reverse ? "reverse" : "normal", theory_presses_text(p.fastest_presses).c_str(),
                 p.fastest.time_to_20, row.fastest.summary.time_to_20, p.fastest.time_to_40,
                 row.fastest.summary.time_to_40, theory_presses_text(p.ceiling_presses).c_str(),
                 found ? theory_presses_text(run_ceiling).c_str() : "none");
    SCOPED_TRACE(ROOMS[i].name);
    ASSERT_GE(row.fastest.summary.time_to_40, 0.0);
    EXPECT_NEAR(row.fastest.summary.time_to_20, p.fastest.time_to_20, 0.3);
    EXPECT_NEAR(row.fastest.summary.time_to_40, p.fastest.time_to_40, 0.3);
    ASSERT_TRUE(found);
    EXPECT_LE(std::abs(run_ceiling - p.ceiling_presses), 1);
  }
}

// Predict against the room on impulse responses, at every allowed tone: the
// theory's verdict (which direction converges; 40 dB within 20 s or not)
// against the canceller's in the room with the same responses. At >= 95% of
// the tones the two agree, and each disagreement is where the theory is
// marginal: the loop's phase near +-90 degrees (|cos phi| < 0.2), or the step
// size that decides within one press of the theory's ceiling in that
// direction (the largest step that reaches 40 dB, or the horizon, before the
// guard trips).
//
// The room's verdict in a direction is whether any of a ladder of presses
// (every third from 4 x m to 62 x n) or the theory's own fastest reaches 40 dB
// within 20 s without a guard event. A direction the theory's fastest already
// confirms needs no ladder. A range of working step sizes that falls between
// the ladder's rungs is at most two presses wide, so its top is within one
// press of the ceiling: where the ladder misses one, the theory is marginal. About 35 runs of 20 s
// a tone, 2800 a room, each a few milliseconds in release: 2 to 8 s a room on 13 cores, so every
// tone is taken. Each room is a test of its own; the stored rooms (written by the room generator)
// are read where tests/data/rooms holds them, else skipped.

constexpr double VERDICT_SECONDS = 20.0;
constexpr int LADDER_TOP = 4;
constexpr int LADDER_BOTTOM = -62;
constexpr int LADDER_STEP = 3;

// The responses of one room, as taps from lag 0 (the sample leaving the speaker).
struct ResponsePair {
  std::vector<double> left;
  std::vector<double> right;
};

void put_tap(std::vector<double>* taps, int lag, double value) {
  if (taps->size() <= static_cast<size_t>(lag)) {
    taps->resize(static_cast<size_t>(lag) + 1, 0.0);
  }
  (*taps)[static_cast<size_t>(lag)] += value;
}

// Speakers 30 cm apart on a desk, the microphone 50 cm in front: the direct
// sound at 11 and 12 samples, the desk's reflection 4 samples later, inverted
// and at -0.4 of the direct sound's.
ResponsePair desk_pair() {
  ResponsePair p;
  put_tap(&p.left, 12, 0.45);
  put_tap(&p.left, 16, -0.4 * 0.45);
  put_tap(&p.right, 11, 0.5);
  put_tap(&p.right, 15, -0.4 * 0.5);
  return p;
}

// A room with a strong late reflection (a hard wall about 2 m behind the
// microphone: 0.6 of the direct sound, 45 and 47 samples later) and a diffuse
// tail from 20 to 400 samples, decaying by 60 dB over them: long enough that
// the room convolves by FFT.
ResponsePair late_reflection_pair() {
  ResponsePair p;
  put_tap(&p.left, 14, 0.4);
  put_tap(&p.left, 14 + 47, 0.6 * 0.4);
  put_tap(&p.right, 10, 0.5);
  put_tap(&p.right, 10 + 45, 0.6 * 0.5);
  uint64_t state = 12345;
  for (int lag = 20; lag < 400; ++lag) {
    const double decay = 0.02 * std::pow(10.0, -3.0 * (lag - 20) / 380.0);
    for (std::vector<double>* taps : {&p.left, &p.right}) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const double u = static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
      put_tap(taps, lag, decay * 2.0 * u);
    }
  }
  return p;
}

// The speakers at unequal distances: the noise speaker 1.2 m from the
// microphone (35 samples, weaker), the anti-noise speaker 25 cm (6 samples),
// each with a floor reflection a few samples later.
ResponsePair unequal_pair() {
  ResponsePair p;
  put_tap(&p.left, 35, 0.25);
  put_tap(&p.left, 38, -0.1);
  put_tap(&p.right, 6, 0.6);
  put_tap(&p.right, 13, -0.15);
  return p;
}

struct ResponseRoomCase {
  const char* name;
  ResponsePair (*make)(); // a room built here, or
  const char* stored;     // the directory under tests/data/rooms holding left.wav and right.wav
};

const ResponseRoomCase RESPONSE_ROOMS[] = {
    {"Desk", desk_pair, nullptr},
    {"LateReflection", late_reflection_pair, nullptr},
    {"UnequalDistances", unequal_pair, nullptr},
    {"StoredDesk", nullptr, "desk"},
    {"StoredLiving", nullptr, "living"},
    {"StoredUnequal", nullptr, "unequal"},
};

#ifdef ANC_ROOMS_DIR
// One response file as taps; false, with why, when it cannot be read.
bool read_taps(const std::string& path, std::vector<double>* taps, std::string* why) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    *why = path + ": " + sf_strerror(nullptr);
    return false;
  }
  taps->assign(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels), 0.0);
  const bool ok = info.channels == 1 && info.samplerate == SAMPLE_RATE && info.frames > 0 &&
                  info.frames <= ROOM_MAX_IR &&
                  sf_readf_double(file, taps->data(), info.frames) == info.frames;
  sf_close(file);
  if (!ok) {
    *why = path + ": not a mono 8000 Hz response of at most 8001 samples";
  }
  return ok;
}
#endif

std::unique_ptr<RoomResponse> response_of(const std::vector<double>& taps) {
  auto r = std::make_unique<RoomResponse>();
  r->length = static_cast<int>(taps.size());
  std::copy(taps.begin(), taps.end(), r->taps);
  return r;
}

struct ToneVerdict {
  int freq;
  TheoryPrediction predicted;
  bool room_works[2]; // normal, reverse
  int room_presses[2];
  bool agree;
  double cos_phi;
  int witness_presses; // the step size the disagreement is about
  bool witness_reverse;
  int from_ceiling; // presses from the theory's ceiling in that direction
};

// The theory's ceiling in one direction: the largest step size whose run
// reaches 40 dB or the horizon before the guard trips (LOOP_PRESS_MOST_DOWN
// when none does).
int theory_ceiling(const TheoryRoom& room, int freq, bool reverse) {
  for (int p = LOOP_PRESS_MOST_UP; p > LOOP_PRESS_MOST_DOWN; --p) {
    const double step = loop_step_after_presses(p);
    if (loop_simulate(theory_loop(room, freq, reverse ? -step : step), VERDICT_SECONDS, true)
            .guard_events == 0) {
      return p;
    }
  }
  return LOOP_PRESS_MOST_DOWN;
}

class ResponseTable : public ::testing::TestWithParam<ResponseRoomCase> {};

TEST_P(ResponseTable, PredictAgreesWithTheRoomAtEveryTone) {
  const ResponseRoomCase& c = GetParam();
  ResponsePair pair;
  if (c.make != nullptr) {
    pair = c.make();
  } else {
#ifdef ANC_ROOMS_DIR
    const std::string dir = std::string(ANC_ROOMS_DIR) + "/" + c.stored;
    if (!std::filesystem::is_directory(dir)) {
      GTEST_SKIP() << "no stored room in " << dir;
    }
    std::string why;
    ASSERT_TRUE(read_taps(dir + "/left.wav", &pair.left, &why)) << why;
    ASSERT_TRUE(read_taps(dir + "/right.wav", &pair.right, &why)) << why;
#else
    GTEST_SKIP() << "this build reads no response files (no libsndfile)";
#endif
  }
  const std::unique_ptr<RoomResponse> left = response_of(pair.left);
  const std::unique_ptr<RoomResponse> right = response_of(pair.right);
  RoomModelConfig config = room_model_defaults();
  config.noise_path.response = left.get();
  config.anti_path.response = right.get();
  ASSERT_EQ(room_model_check(&config), nullptr);
  const TheoryRoom room{config, LOOP_RING_DELAY};

  std::vector<ToneVerdict> tones;
  const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
#ifdef ANC_SANITIZED
  // A sanitizer makes each run tens of times slower, and what it looks for
  // (memory and undefined behaviour on the theory's and the room's ways
  // through a response, direct or by FFT) two tones show as well as all: the
  // start tone and one high in the band. The figure is the release build's,
  // whose samples these are, bit for bit.
  std::vector<TheoryPrediction> predicted;
  for (int f : {200, 1950}) {
    predicted.push_back(theory_predict(room, f, VERDICT_SECONDS));
  }
#else
  const std::vector<TheoryPrediction> predicted =
      theory_predict_all(room, VERDICT_SECONDS, hardware);
#endif
  for (const TheoryPrediction& p : predicted) {
    ToneVerdict v{};
    v.freq = p.freq;
    tones.push_back(v);
  }
  // The runs: (tone, direction, presses); the theory's fastest first, so
  // that a direction it confirms skips its ladder.
  struct Job {
    size_t tone;
    bool reverse;
    int presses;
  };
  std::vector<Job> first;
  std::vector<Job> ladder;
  for (size_t t = 0; t < tones.size(); ++t) {
    tones[t].predicted = predicted[t];
    const TheoryPrediction& p = predicted[t];
    if (p.works) {
      first.push_back(Job{t, p.reverse, p.fastest_presses});
    }
  }
  const uint64_t blocks = block_at_seconds(VERDICT_SECONDS);
  auto run_jobs = [&](const std::vector<Job>& jobs) {
    std::vector<char> works(jobs.size(), 0);
    std::atomic<size_t> next{0};
    QuietStdout quiet; // the console's menus
    auto worker = [&]() {
      auto sim = std::make_unique<SimCase>();
      std::vector<BlockFigures> levels(blocks);
      for (size_t j; (j = next.fetch_add(1)) < jobs.size();) {
        const Job& job = jobs[j];
        const uint64_t ran =
            sim_run(sim.get(), &config, keys_for(tones[job.tone].freq, job.presses, job.reverse),
                    blocks, levels.data());
        const RunSummary s = summarize_run(levels.data(), ran);
        works[j] = s.guard_events == 0 && s.time_to_40 >= 0.0 ? 1 : 0;
      }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < hardware; ++t) {
      pool.emplace_back(worker);
    }
    for (std::thread& t : pool) {
      t.join();
    }
    return works;
  };
  const auto record = [&](const std::vector<Job>& jobs, const std::vector<char>& works) {
    for (size_t j = 0; j < jobs.size(); ++j) {
      ToneVerdict& v = tones[jobs[j].tone];
      const int d = jobs[j].reverse ? 1 : 0;
      if (works[j] && !v.room_works[d]) {
        v.room_works[d] = true;
        v.room_presses[d] = jobs[j].presses;
      }
    }
  };
  record(first, run_jobs(first));
  for (size_t t = 0; t < tones.size(); ++t) {
    for (int d = 0; d < 2; ++d) {
      if (tones[t].room_works[d]) {
        continue;
      }
      for (int p = LADDER_TOP; p >= LADDER_BOTTOM; p -= LADDER_STEP) {
        ladder.push_back(Job{t, d == 1, p});
      }
    }
  }
  record(ladder, run_jobs(ladder));

  size_t agreeing = 0;
  std::string disagreements;
  for (ToneVerdict& v : tones) {
    const TheoryPrediction& p = v.predicted;
    v.cos_phi = std::cos(p.phase_degrees * M_PI / 180.0);
    const bool room_any = v.room_works[0] || v.room_works[1];
    if (p.works) {
      const int d = p.reverse ? 1 : 0;
      v.agree = v.room_works[d] && !v.room_works[1 - d];
      // The step size in question: the theory's fastest where the room did
      // not reach 40 dB with it, else the one that worked the other way.
      v.witness_reverse = v.room_works[d] ? !p.reverse : p.reverse;
      v.witness_presses = v.room_works[d] ? v.room_presses[1 - d] : p.fastest_presses;
    } else {
      v.agree = !room_any;
      v.witness_reverse = !v.room_works[0];
      v.witness_presses = v.room_presses[v.room_works[0] ? 0 : 1];
    }
    if (v.agree) {
      ++agreeing;
      continue;
    }
    v.from_ceiling = std::abs(v.witness_presses - theory_ceiling(room, v.freq, v.witness_reverse));
    char line[240];
    std::snprintf(line, sizeof(line),
                  "  %4d Hz: theory %-7s room %-14s |cos phi| %.3f, %s %s is %d presses from "
                  "the ceiling; the theory's 40 dB time %.1f s\n",
                  v.freq, p.works ? (p.reverse ? "reverse" : "normal") : "none",
                  room_any ? (v.room_works[0] && v.room_works[1] ? "both"
                              : v.room_works[0]                  ? "normal"
                                                                 : "reverse")
                           : "none",
                  std::fabs(v.cos_phi), theory_presses_text(v.witness_presses).c_str(),
                  v.witness_reverse ? "reverse" : "normal", v.from_ceiling,
                  p.works ? p.fastest.time_to_40 : -1.0);
    disagreements += line;
  }
  size_t normal = 0;
  size_t reverse = 0;
  for (const ToneVerdict& v : tones) {
    normal += v.predicted.works && !v.predicted.reverse ? 1 : 0;
    reverse += v.predicted.works && v.predicted.reverse ? 1 : 0;
  }
  std::fprintf(stderr,
               "%s: theory and room agree at %zu of %zu tones (%.1f%%); the theory has %zu "
               "normal, %zu reverse, %zu none\n%s",
               c.name, agreeing, tones.size(), 100.0 * agreeing / tones.size(), normal, reverse,
               tones.size() - normal - reverse, disagreements.c_str());
  EXPECT_GE(agreeing * 100, tones.size() * 95) << disagreements;
  // Marginal: the phase near +-90 degrees, the step within a press of the
  // ceiling, or a predicted 40 dB time within a fifth of the horizon, where
  // the verdict turns on a few seconds of speed. The last is there for the
  // living room's reverberant tail, which slows the loop past the recursion's
  // times: at 2950 Hz the theory gives 18.3 s, the room takes 21.6 s.
  for (const ToneVerdict& v : tones) {
    if (!v.agree) {
      const bool late = v.predicted.works &&
                        v.predicted.fastest.time_to_40 >= 0.8 * VERDICT_SECONDS &&
                        v.witness_presses == v.predicted.fastest_presses;
      EXPECT_TRUE(std::fabs(v.cos_phi) < 0.2 || v.from_ceiling <= 1 || late)
          << v.freq << " Hz is a disagreement where the theory is not marginal";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LoopTable, ResponseTable, ::testing::ValuesIn(RESPONSE_ROOMS),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
