// The theory of the loop: what the canceller's filter does, on average, at its
// one tone, when the anti-noise it computes is heard a delay later.
//
// For a tone of amplitude A = 0.8 fed to N = 128 taps, the filter's gain at the
// tone is one complex number, W_raw = sum_i w_i e^(-j w i) (w = 2 pi f / 8000),
// and the anti-noise is y(n) = A Im(W_raw e^(j w n)). Each path to the
// microphone is one complex gain at the tone, H = g e^(-j w delay) (times -1
// when inverted). Normalised by the gain that cancels, W = W_raw / (-H_noise /
// H_anti), the LMS update with momentum averages (over the ripple at twice the
// tone) to
//
//   W(k) = W(k-1) + a (W(k-1) - W(k-2)) + b e^(-j phi) (T(k) - W(k-L))
//
//   b = mu N A^2 g_anti / 4,  phi = -arg H_anti = w L (+ pi when inverted),
//
// where L is the loop's delay (from the anti-noise being computed to its being
// heard), T(k) is 1 once the tone reaches the microphone and 0 before, and
// a = 0.01 is the momentum. W = 1 cancels; the microphone hears the tone times
// T - W(k-L). This is delayed LMS (G. Long, F. Ling and J. G. Proakis, "The LMS
// algorithm with delayed coefficient adaptation", IEEE Trans. ASSP 37(9), 1989)
// with a momentum term. Two known results follow:
// - without momentum the loop is stable for b < 2 sin((pi/2 - |phi|) / (2D + 1)),
//   D = L - 1 the lag of the recursion: at phi = 0, 2 sin(pi / (2 (2D + 1))), about
//   pi / 2L (a second of loop allows little), and 0 at +-90 degrees;
// - the update only moves towards the cancelling gain when the loop's phase is
//   within +-90 degrees (the phase condition of adaptive feedforward control
//   with an uncorrected secondary path); near +-90 degrees the usable step size
//   falls towards zero, and past it the loop diverges at any step size.
//   Reversing the direction (mu negated) turns phi by 180 degrees.
//
// The 128-tap sum is finite, so the average keeps one more term, a coupling to
// the conjugate gain:
//
//   + (mu A^2 / 4) S2 H_anti (H_noise* / H_noise) (T(k) - W*(k-L)),
//   S2 = sum_i e^(-2 j w i),
//
// |S2| / N is 5% at 200 Hz and 19% at 50 Hz (and 0 at 250 Hz). Without it the
// times come out about 2% late and the guard's ceiling one press too high; with
// it the recursion gives the room's ceilings to the press and its times within
// two blocks, mostly to the block, in the rooms tried
// (tests/sim/loop_table_test.cpp).
//
// The practical ceiling is lower than the linear bound: the divergence guard
// clears the filter as soon as the anti-noise passes 0.99, and the
// anti-noise's peak is A |W| g_noise / g_anti, so the step response's overshoot
// decides. With equal gains the overshoot may be 24%; the response spirals in
// at the loop's phase, and past about 65 degrees its first swing passes that
// at every step size that would converge within minutes, so the guard closes
// the loop well before 90 degrees. The model runs the recursion sample by sample (8000 complex
// steps a simulated second) with the guard on y(n) = A Im(W_raw e^(j w n)) itself, and measures the
// cancellation as the room does: over one-second windows of 25 ms blocks. What it leaves out is the
// ripple at twice the tone, whose share of the anti-noise is about b / (2 sin w): 1e-3 or less.
#pragma once

#include <complex>
#include <cstdint>

#include "sim/room_model.h"

constexpr double LOOP_TONE_AMPLITUDE = 0.8;
constexpr double LOOP_MOMENTUM = 0.01;
constexpr double LOOP_GUARD_LIMIT = 0.99;
// The rings' delay in the room: 40 blocks of 200 frames, one second.
constexpr int LOOP_RING_DELAY = SLOT_COUNT * BLOCK_LENGTH;

// One loop at one tone.
struct LoopConfig {
  double freq;                     // Hz
  std::complex<double> noise_path; // the noise speaker to the microphone, at the tone
  std::complex<double> anti_path;  // the anti-noise speaker to the microphone, at the tone
  int loop_delay;                  // L: samples from computing the anti-noise to hearing it, >= 1
  int onset;                       // first microphone sample that hears the tone
  double noise_rms;                // background at the microphone, in full scale
  double step_size;                // mu; its sign is the direction
  double momentum;
  bool guard; // the divergence guard (off only to study the linear loop)
};

// A path's complex gain at `freq` for a delay of `delay` samples.
std::complex<double> loop_path_gain(double gain, double delay, bool inverted, double freq);

// A response's complex gain at `freq` behind `delay` samples:
// e^(-j w delay) sum_k h(k) e^(-j w k). Each tap turns as loop_path_gain turns
// its delay, so that a response of one tap gives exactly that path's gain.
std::complex<double> loop_response_gain(const RoomResponse& response, int delay, double freq);

// The lag of a response's largest tap in magnitude (the first of equals).
int loop_response_peak(const RoomResponse& response);

// The loop of the room at `freq`, with the rings' delay `ring_delay` in front of
// both paths (LOOP_RING_DELAY in the room).
//
// A path with a response (RoomPath::response) has, at the tone, the gain the
// whole response gives, with the rings' delay in front (loop_response_gain):
// the direct sound, the reflections and the tail all turn the tone's phase, and
// that phase decides which direction converges. The recursion's lag L and the
// onset are one lag each, the response's peak (L = ring_delay + the anti path's
// peak lag), as for a measured loop: the lag sets how late the update sees its
// own effect, and so the stability bound, and a few samples of spread in the
// response move that bound by a few parts in the ring delay's thousands, where
// the phase those samples add may turn the direction over.
LoopConfig loop_config_for_room(const RoomModelConfig& room, int ring_delay, double freq,
                                double step_size);

// b = |mu| N A^2 g_anti / 4.
double loop_gain_b(const LoopConfig& config);

// The loop's phase phi in degrees, in (-180, 180], with the direction's 180
// degrees included (mu < 0).
double loop_phase_degrees(const LoopConfig& config);

// 2 sin((pi/2 - |phi|) / (2 lag + 1)): the stability bound on b of
// x(k+1) = x(k) - b e^(-j phi) x(k - lag), |phi| < pi/2 (a root of
// z^(lag+1) - z^lag + b e^(-j phi) crosses the unit circle there); at phi = 0
// it is 2 sin(pi / (2 (2 lag + 1))), and it falls to 0 at +-90 degrees.
double loop_linear_bound(int lag, double phi = 0.0);

// The step size after `presses` presses from the start value 0.0001: -k is k
// presses of n (x 0.9), +k is k presses of m (x 10, / 9), multiplied in turn as
// the key handler does.
double loop_step_after_presses(int presses);

struct LoopOutcome {
  double time_to_20;     // end of the first block whose one-second window reaches 20 dB; < 0 never
  double time_to_40;     // the same for 40 dB
  double reached_db;     // over the last second simulated
  uint64_t guard_events; // times the guard cleared the filter
  uint64_t samples;      // samples simulated
};

// Runs the recursion for `seconds`, or until the 40 dB time is known when
// `stop_at_40` (then reached_db is over the last second run). `trace`, when
// given, receives |T(k) - W(k-L)|, the residual's amplitude relative to the
// tone, for each of the samples simulated (`trace_samples` at most).
LoopOutcome loop_simulate(const LoopConfig& config, double seconds, bool stop_at_40,
                          double* trace = nullptr, uint64_t trace_samples = 0);

// Presses to search, from the start value: PRESS_MOST_UP presses of m down to
// PRESS_MOST_DOWN presses of n.
constexpr int LOOP_PRESS_MOST_UP = 20;
constexpr int LOOP_PRESS_MOST_DOWN = -160;

// One direction at one tone. A step size "works" when, from the start with the
// filter at zero, the loop reaches 40 dB within the horizon without a single
// guard event. The step sizes that work are a range of presses; the ceiling is
// its largest step size, the fastest the one with the shortest time to 40 dB.
struct LoopDirection {
  bool works;          // some step size works
  int ceiling_presses; // presses from the start value (negative: presses of n)
  int fastest_presses;
  LoopOutcome fastest; // at the fastest step size
};

// Searches the presses for `config` in one direction (`reverse`: mu negated),
// within `seconds` of simulated time.
LoopDirection loop_search(const LoopConfig& config, bool reverse, double seconds);
