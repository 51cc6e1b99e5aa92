// What probe prints: the measured paths, the noise floor, the room options that
// reproduce the loop, and the recommendation from the loop's theory.
#pragma once

#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/probe_signal.h"
#include "sim/theory.h"
#include "tools/cli/output.h"

// The room options that reproduce the measured loop in the virtual room, whose
// rings add 8000 samples in front of both paths. A loop shorter than that is
// lengthened by whole multiples of 160 samples (a multiple of every allowed
// tone's period, so no tone's phase changes; only the times grow).
struct ProbeEquivalent {
  std::string room_options;    // for run, sweep (and predict)
  int lengthened;              // samples added to both paths to fit the room (0 if none)
  std::string predict_options; // for predict: the loop as measured, via --delay
  bool rounded;                // a delay had a fraction, rounded to whole samples
};

ProbeEquivalent probe_equivalent(const ProbeResult& result);

// The delay in front of both measured paths that is the program's rings', as
// the room puts it there: LOOP_RING_DELAY, less what probe_equivalent
// lengthens a shorter loop by (whole multiples of 160 samples, so that no
// allowed tone's phase depends on which). What follows it is the
// devices' and the room's path: lag 0 is the sample leaving the speaker.
int probe_rings_delay(const ProbeResult& result);

// The delay --save-ir takes out of the responses it saves: the rings' delay
// above, less whole multiples of 160 frames (whole periods of every allowed
// tone) where a path's response would otherwise start before lag
// 0. A device's filters ring before their peak (a resampler's, at 48 kHz), and
// a loop of exactly the rings' delay would lose that ringing, and with it the
// path's gain and phase at the tones.
int probe_saved_rings_delay(const ProbeResult& result);

// Why no setting cancels a tone.
enum class ProbeNone {
  cancels,       // some direction and step size reach 40 dB in time
  below_noise,   // the tone reaches the microphone below the noise: nothing to cancel
  beyond_full,   // the anti-noise needed exceeds full scale (the guard clears it)
  phase_near_90, // the loop's phase in the better direction is too near 90 degrees
  too_slow,      // neither: no step size the keys reach is fast enough
};

// One allowed tone as measured: each path's gain with the rings' delay taken
// out (probe_rings_delay), and the theory's verdict from them.
struct ProbeTone {
  int freq;
  std::complex<double> left;  // the noise speaker's path at the tone
  std::complex<double> right; // the anti-noise speaker's
  TheoryPrediction prediction;
  ProbeNone none;
  double anti_needed; // the anti-noise's amplitude that cancels, full scale
};

// Every allowed tone (50 to 3950 Hz), the theory's horizon `seconds`.
std::vector<ProbeTone> probe_tones(const ProbeResult& result, double seconds, int jobs);

// A path's response as --save-ir writes it and --left-ir reads it: the lags
// kept with `rings_delay` taken out, lag 0 the sample leaving the speaker,
// zeros before the first lag kept, at most ROOM_MAX_IR lags. `dropped` gets
// the share of the kept response's energy that falls before lag 0 or past
// ROOM_MAX_IR (none in the room; a device's filters may ring before the
// peak).
std::vector<double> probe_saved_response(const ProbePath& path, int rings_delay, double* dropped);

// How a new start's loop compares with the one the probe measured.
enum class ProbeLoop {
  exact,    // the virtual room: every start's loop is the same
  padded,   // real devices, the layer padding each start's loop to whole 20 ms
            // (160 frames), within about a frame
  unpadded, // real devices, the loop not padded (its caution follows the report)
};

// The step size a tone's recommendation advises. On real devices a start's
// loop is held only within about a frame, so the step must hold at the
// measured loop and at the loop a frame longer and a frame shorter: the
// fastest (by the slowest of the three times) that reaches 40 dB within the
// horizon without a guard event at all three, in the direction the measured
// loop converges in. In the virtual room (exact), the measured loop's own
// fastest.
struct ProbeSteady {
  bool works;         // some step size holds at all three loops
  int presses;        // from the start value
  double time_to_40;  // the slowest of the three loops'
  bool fastest_holds; // the measured loop's own fastest step works at all three
};

ProbeSteady probe_steady_step(const ProbeResult& result, const TheoryPrediction& prediction,
                              double seconds, ProbeLoop loop);

// The recommendation probe_print gave, for the lines that follow it: the
// tone whose keys the run line sets.
struct ProbeAdvice {
  int freq = 0;               // 0: no line of the recommendation reaches 40 dB
  std::string keys;           // as the line prints them: "x*6 n*27 r" (empty: the start values)
  std::string script;         // the same as a key script: "0:x*6 0:n*27 0:r"
  bool a_frame_turns = false; // a frame more or less of the loop turns its direction
  bool steady = true;         // its step holds at a loop a frame longer and shorter
};

// The lines that say where the room was saved and how to explore it: the
// commands name the program as `program` (argv[0] as given) and the folder
// `dir` as given, the sweep's map going into it; `advice` the recommendation
// probe_print gave.
void probe_print_saved(FILE* out, const std::string& program, const std::string& dir,
                       const ProbeResult& result, const ProbeAdvice& advice);

// Whether a frame more or less of a loop whose phase in the normal direction
// is `phase_degrees` at `freq` turns it past +-90 degrees, where the direction
// that converges changes: a frame turns a tone by 360 freq / 8000 degrees.
bool probe_a_frame_turns(int freq, double phase_degrees);

// Prints the measurement and, when both paths were heard, the recommendation
// (the start frequency and the best tones near it), from the model over the
// measured responses within `seconds`; on real devices (`loop`) it marks the
// tones a frame of the loop would turn. Fills `advice` (when given) with the
// tone the run line is to set. False when there is none: a path was not heard.
bool probe_print(FILE* out, const ProbeResult& result, double seconds, int jobs,
                 ProbeLoop loop = ProbeLoop::exact, ProbeAdvice* advice = nullptr);
