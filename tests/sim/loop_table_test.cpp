// The theory against the simulation, room by room: the fastest step size's
// times to 20 and 40 dB, and the step-size ceiling, as predict gives them and as
// the canceller in the room (the engine of run and sweep) reaches them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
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

} // namespace
