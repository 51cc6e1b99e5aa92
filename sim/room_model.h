// The acoustics of the virtual room: two speakers and one microphone.
//
// The left channel (the noise speaker) and the right channel (the anti-noise
// speaker) each reach the microphone through a path of its own: a gain, a delay
// in samples and a polarity, or an impulse response (a measured or generated
// room: direct sound, reflections, a tail). Background noise of a given RMS level may be
// added, from a seeded generator, and the microphone clips at full scale as a
// real one does. Everything lives in fixed arrays: hearing a block allocates
// nothing, locks nothing and prints nothing, so one model per thread can run
// without sharing anything.
#pragma once

#include <cstdint>

#include "common/anc.h"

// Longest delay a path may have, in samples: one second.
constexpr int ROOM_MAX_DELAY = SAMPLE_RATE;

// Longest impulse response, in taps at SAMPLE_RATE: one second.
constexpr int ROOM_MAX_IR = ROOM_MAX_DELAY + 1;

// A path's impulse response, loaded once before the models start and only
// read by them (one may serve many models on many threads).
struct RoomResponse {
  double taps[ROOM_MAX_IR];
  int length; // 1 .. ROOM_MAX_IR
};

struct RoomPath {
  double gain;   // linear, >= 0
  int delay;     // samples, 0 .. ROOM_MAX_DELAY
  bool inverted; // polarity
  // nullptr: gain, delay and polarity; else the path is this response (which
  // must outlive every model that hears through it) and those three are unused.
  const RoomResponse* response = nullptr;
};

struct RoomModelConfig {
  RoomPath noise_path; // left channel to the microphone
  RoomPath anti_path;  // right channel to the microphone
  double noise_level;  // RMS of the background noise, in full scale (0 = none)
  uint64_t noise_seed; // the generator's seed
};

// Gain 0.5 on both paths, no extra delay, normal polarity, no noise: the two
// speakers at one spot in front of the microphone.
RoomModelConfig room_model_defaults();

// Per block: the RMS of the tone's path alone (what the microphone would hear
// without anti-noise and background noise) and of the microphone itself, both in
// full scale, and the guard events seen in the block the program wrote.
struct RoomBlockLevels {
  double tone_rms;
  double mic_rms;
  int guard_events;
};

// How a path with a response is heard. `automatic` sums directly when the
// response has at most ROOM_DIRECT_MAX_TAPS taps that are not 0 (exact, and
// a pure delay gives what the gain/delay path gives), else it convolves by
// FFT where the build has FFTW, else directly. 32 is where the two cost the
// same (bench/room_bench: about 4 us a block for both paths either way; the
// FFT's cost is flat up to 200 taps, the direct sum's grows by 0.11 us a tap).
enum class RoomConvolution { automatic, direct, partitioned };
constexpr int ROOM_DIRECT_MAX_TAPS = 32;

// The partitioned convolution's sizes: the block, its FFT of twice its length,
// and the frequency-domain delay line for the longest response.
constexpr int ROOM_FFT_SIZE = 2 * BLOCK_LENGTH;
constexpr int ROOM_FFT_BINS = ROOM_FFT_SIZE / 2 + 1;
constexpr int ROOM_MAX_PARTITIONS = (ROOM_MAX_IR + BLOCK_LENGTH - 1) / BLOCK_LENGTH;

// One path's convolution state. The spectra are interleaved (re, im) pairs,
// aligned as FFTW's own allocations are, so that its plans run on them.
struct RoomConvolver {
  bool partitioned;                        // else the direct sum (or no response at all)
  int partitions;                          // ceil(length / BLOCK_LENGTH)
  int newest;                              // the delay line's latest spectrum
  alignas(64) double frame[ROOM_FFT_SIZE]; // the previous block, then this one
  alignas(64) double out[ROOM_FFT_SIZE];
  alignas(64) double sum[2 * ROOM_FFT_BINS];
  // Each partition's spectrum (already divided by ROOM_FFT_SIZE), and the
  // spectra of the last `partitions` frames, a ring.
  alignas(64) double response[ROOM_MAX_PARTITIONS][2 * ROOM_FFT_BINS];
  alignas(64) double played[ROOM_MAX_PARTITIONS][2 * ROOM_FFT_BINS];
};

struct RoomModel {
  RoomModelConfig config;
  // The frames played, one ring a channel, long enough for a whole block
  // and the longest delay before it; `newest` indexes the latest.
  int16_t history_left[ROOM_MAX_DELAY + BLOCK_LENGTH];
  int16_t history_right[ROOM_MAX_DELAY + BLOCK_LENGTH];
  int newest;
  uint64_t noise_state;
  // The direct sum's view of one channel: the block and the length - 1
  // frames before it, in order.
  int16_t window[ROOM_MAX_IR - 1 + BLOCK_LENGTH];
  RoomConvolver convolver_left;
  RoomConvolver convolver_right;
  // The last block's microphone before rounding, noise and clipping aside
  // (the sum of the two paths, in samples).
  double paths_sum[BLOCK_LENGTH];
};

// Checks a configuration; returns nullptr when it is usable, else what is wrong.
const char* room_model_check(const RoomModelConfig* config);

// Starts the model in a silent room (the history is all zero). The
// configuration must be one that room_model_check accepts. May take a lock
// (FFTW's planner, once per process); hearing never does.
void room_model_init(RoomModel* model, const RoomModelConfig* config);
void room_model_init_using(RoomModel* model, const RoomModelConfig* config,
                           RoomConvolution convolution);

// Whether this build convolves by FFT (FFTW was found).
bool room_model_has_fft();

// Plays one block into the room and records what the microphone hears in the
// same 25 ms: mic[k] = clamp(round(left path + right path + noise)). `levels`
// receives tone_rms and mic_rms (guard_events is left alone).
void room_model_hear(RoomModel* model, const PlaybackBlock* played, CaptureBlock* mic,
                     RoomBlockLevels* levels);

// Guard events, from the blocks the program writes. The divergence guard
// replaces a loud anti-noise sample with 0 and restarts the filter from zero
// weights, so its trace on the right channel is: a sample that is exactly 0,
// loud anti-noise (at least half of full scale) in one of the 4 samples before
// it, and the 8 samples after it quiet (below a quarter of full scale) but not
// all 0, as the filter starts again. A natural zero crossing of a loud
// anti-noise has loud neighbours after it; switching ANC off leaves all
// following samples 0. After an event the next 4 samples are not judged (the
// filter restarts from zero, so no guard can follow so soon). The detector judges each sample once
// the 8 after it are known, so events are reported up to 8 samples late, at most one block.
constexpr int GUARD_LOOK_BEHIND = 4;
constexpr int GUARD_LOOK_AHEAD = 8;

struct GuardDetector {
  // The last samples fed, oldest first; silence before the first block.
  int16_t recent[GUARD_LOOK_BEHIND + 1 + GUARD_LOOK_AHEAD];
  int holdoff; // samples still to pass after an event before the next may count
};

void guard_detector_init(GuardDetector* detector);

// Feeds one written block's right channel; returns the events it completed.
int guard_detector_feed(GuardDetector* detector, const PlaybackBlock* written);

// Level helpers shared by the tool's reports: dBFS of an RMS, with everything
// below the microphone's quantisation floor (1/sqrt(12) of one step) taken as
// the floor, and the cancellation in dB of a pair of mean squares.
double room_floor_rms();
double room_dbfs(double rms);
double room_cancellation_db(double tone_mean_square, double mic_mean_square);
