// Adaptive noise canceller: a reference tone, a 128-tap FIR filter adapted by
// LMS with momentum from the microphone's error signal, a divergence guard, and
// the on/off and freeze gates. Turns one captured block into one playback block.
#pragma once

#include <cstdint>

#include "common/anc.h"

// Words of the tone cache's fill bitmap: one bit per tone sample.
constexpr int TONE_CACHE_WORDS = (TONE_PERIOD + 63) / 64;

struct CancellerState {
  double step_size;               // mu; its sign is the direction: > 0 normal, < 0 reverse
  double momentum;                // alpha, the weight of the previous weight change
  double noise_freq;              // reference tone in Hz, a multiple of 50 in [50, 3950]
  int32_t tone_index;             // n, the tone's sample counter, 0 .. TONE_PERIOD - 1
  int32_t ring_pos;               // newest entry of every history, 0 .. TAP_COUNT - 1
  bool anc_on;                    // anti-noise sent to the right channel
  bool adapting;                  // weights updated; off is shown as "fixed"
  double error_hist[TAP_COUNT];   // e: microphone samples in [-1, 1]
  double ref_hist[TAP_COUNT];     // x: reference tone samples
  double out_hist[TAP_COUNT];     // anti-noise actually sent (0 while off)
  double weights[TAP_COUNT];      // w; tap i weighs the reference i samples old
  double weight_delta[TAP_COUNT]; // dw, the last change of each weight

  // Derived cache, not part of what the canceller remembers: the tone samples
  // x(n) for the frequency tone_cache_freq, each computed once by the very same
  // expression when first needed, or all taken from a ToneTable. It never
  // changes an output sample or any field above; when noise_freq differs from
  // tone_cache_freq (bit for bit) it is emptied and filled again.
  // canceller_init empties it; a zeroed state is empty too.
  double tone_cache_freq;                       // frequency the entries belong to
  uint64_t tone_cache_filled[TONE_CACHE_WORDS]; // bit n set: tone_cache[n] holds x(n)
  double tone_cache[TONE_PERIOD];               // x(n) = 0.8 sin(((f * 2pi) / 8000) * n)
};

// One frequency's tone over its whole period, x(n) for n = 0 .. TONE_PERIOD - 1,
// each sample computed by the same expression as in the canceller: what a tone
// cache holds once full. Filled once, it can fill the caches of many
// cancellers of that frequency, one after another or at once (it is only read).
struct ToneTable {
  double noise_freq;
  double samples[TONE_PERIOD];
};

// Computes every sample of the tone of `noise_freq` into the table.
void tone_table_fill(ToneTable* table, double noise_freq);

// When the table's frequency is the state's (bit for bit), fills the state's
// tone cache from it, whole; otherwise leaves the state alone. Like the cache
// itself, this changes no output sample and no field the canceller remembers.
void canceller_take_tone(CancellerState* state, const ToneTable* table);

// Start values of the parameters.
constexpr double CANCELLER_START_STEP_SIZE = 0.0001;
constexpr double CANCELLER_START_MOMENTUM = 0.01;
constexpr double CANCELLER_START_NOISE_FREQ = 200.0;

// Sets every field to its start value.
void canceller_init(CancellerState* state);

// Runs one per-sample step for each of the BLOCK_LENGTH samples of `in`, in
// order; sample k produces frame k of `out`, and every frame is overwritten.
void canceller_process_block(CancellerState* state, const CaptureBlock* in, PlaybackBlock* out);
