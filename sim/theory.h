// What the loop's theory tells about a room: per tone, which direction can
// converge, the step sizes that work, and the predicted times. Shared by
// predict, probe and sweep --theory.
#pragma once

#include <string>
#include <vector>

#include "console/console.h"
#include "sim/loop_model.h"
#include "sim/probe_signal.h"

// The frequencies the keys allow: 50, 100, .., 3950 Hz, from the start tone.
constexpr int THEORY_FREQ_LOW = FREQ_LOWEST;
constexpr int THEORY_FREQ_HIGH = FREQ_HIGHEST;
constexpr int THEORY_FREQ_STEP = FREQ_STEP;
constexpr int THEORY_START_FREQ = static_cast<int>(CANCELLER_START_NOISE_FREQ);

// A room as the theory sees it: the paths' gains, delays and polarities, the
// rings' delay in front of them, and the background.
struct TheoryRoom {
  RoomModelConfig room;
  int ring_delay; // LOOP_RING_DELAY in the virtual room
  // A measured loop (probe) in place of the room's paths: each tone's complex
  // gains come from the measured impulse responses; the background from
  // `room.noise_level`.
  const ProbeResult* measured = nullptr;
};

struct TheoryPrediction {
  int freq;
  double phase_degrees; // the loop's phase in the normal direction
  bool works;           // some direction converges
  bool reverse;         // the direction that converges
  int ceiling_presses;  // presses from the start value: negative n, positive m
  int fastest_presses;
  LoopOutcome fastest;
};

LoopConfig theory_loop(const TheoryRoom& room, int freq, double step_size);

// One tone; `seconds` is the horizon within which 40 dB must be reached.
TheoryPrediction theory_predict(const TheoryRoom& room, int freq, double seconds);

// Every allowed tone, on `jobs` threads; or those from `low` to `high` Hz.
std::vector<TheoryPrediction> theory_predict_all(const TheoryRoom& room, double seconds, int jobs,
                                                 int low = THEORY_FREQ_LOW,
                                                 int high = THEORY_FREQ_HIGH);

// The loop's phase in degrees, in (-180, 180], in the normal direction.
double theory_phase_degrees(const TheoryRoom& room, int freq);

// "27 x n", "3 x m", "the start value".
std::string theory_presses_text(int presses);

// The keys that bring the start values to `freq`, `presses` and the direction:
// "x*2 n*27 r", "x n*27" (the keys as the operator presses them, in the
// key-script notation; empty at the start values).
std::string theory_keys_text(int freq, int presses, bool reverse);

// The same keys as a key script that presses them all at time 0, for run's
// --keys: "0:x*2 0:n*27 0:r" (empty at the start values).
std::string theory_key_script_text(int freq, int presses, bool reverse);

// A heat-map cell of the theory map: the predicted cancellation after `seconds`.
struct TheoryCell {
  int freq;
  int presses;
  bool reverse;
  double reached_db;
};

std::vector<TheoryCell> theory_map(const TheoryRoom& room, const std::vector<int>& freqs,
                                   const std::vector<int>& presses, bool normal, bool reverse,
                                   double seconds, int jobs);

// Gnuplot pieces that draw the theory over a heat map whose x axis is the
// frequency and whose y axis is the presses: the predicted ceiling per
// direction (a line through the working tones) and the +-90 degree boundary (a
// dashed vertical line where the loop's phase crosses it). `data` defines the
// data blocks (their names end in `tag`, so that several rooms can share one
// script); `arrows` draws the boundary (after an 'unset arrow', before the
// panel's plot); the clauses continue the panel's `plot` command.
struct TheoryOverlay {
  std::string data;
  std::string arrows;
  std::string normal_clause;
  std::string reverse_clause;
};

TheoryOverlay theory_overlay(const TheoryRoom& room, const std::vector<int>& freqs, double seconds,
                             int jobs, const std::string& tag);

// The overlay for one panel row of sweep --theory: the sweep's room with the
// row's extra delay, over the sweep's frequencies, with the sweep's seconds as
// the horizon.
TheoryOverlay sweep_theory_overlay(const RoomModelConfig& room, int extra_delay,
                                   const std::vector<int>& freqs, double seconds, int jobs);
