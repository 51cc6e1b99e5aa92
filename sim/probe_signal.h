// The probe of the real loop: what is played, and what the recording says.
//
// The probe signal is a maximum-length sequence (MLS, order 14: 16383 samples,
// 2.05 s), played at half of full scale on the left channel alone and then on
// the right channel alone, each for two periods. Why an MLS rather than a sweep
// or tones: one period measures the whole impulse response of a path, so every
// allowed tone's gain and phase comes out of one recording at once; its
// circular autocorrelation is two-valued (P at lag 0, -1 elsewhere), so a path
// of one delayed tap comes out as exactly that tap (delay, gain and polarity
// with no leakage into the other lags) and background noise spreads evenly over
// all lags, where it can be measured; and its crest factor is 1, so it puts the
// most energy into the loop for a given peak level. Tones would need one run
// per frequency and leave the delay ambiguous by whole periods of the tone; a
// sweep needs a deconvolution whose edges blur a short response.
//
// The schedule, in samples of the program's output (block b holds samples
// 200 b .. 200 b + 199) and of the microphone:
//   left:  played over [0, 2P); analysed over the microphone's [P, 2P)
//   right: played over [2P, 4P); analysed over the microphone's [3P, 4P)
// A path whose delay is under P samples is then in its periodic steady state in
// its window, and the other path's sound has not arrived or has died away. The
// delay measured is from a sample being written into a playback block to its
// being heard in a capture block: on the program's rings, the loop it runs.
//
// The analysis takes the recorded samples only; what recorded them (the room,
// ALSA, a file) is the caller's business.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int PROBE_ORDER = 14;
constexpr int PROBE_PERIOD = (1 << PROBE_ORDER) - 1; // P = 16383 samples
constexpr int16_t PROBE_LEVEL = 16384;               // half of full scale
constexpr int PROBE_SAMPLES = 4 * PROBE_PERIOD;      // the whole schedule
// Lags of the impulse response kept around the peak for the paths' gains at
// the tones: 8 ms before it, 750 ms after it. Every lag kept adds its noise
// to every tone's gain, every lag left out drops its part of the tail; the
// window is where the two balance, as measured in the room on a direct sound
// with two reflections and on reverberant tails (decaying noise, as loud as
// the direct sound, with a reverberation time of 0.5 and 0.8 s), against
// each response's own gain and phase at every allowed tone within 30 dB of
// the path's strongest: with -60 dBFS of background, 448 lags after the
// peak miss the 0.5 s tail by 24 dB and 104 degrees, 2048 by 2 dB and 15,
// 4096 the 0.8 s tail by 1.2 dB and 5; 6000 keep every tone within 0.9 dB
// and 2.5 degrees, and 8000 no better (3.7 degrees, the noise of more
// lags). The path's delay and this window stay within the sequence's
// period.
constexpr int PROBE_RESPONSE_BEFORE = 64;
constexpr int PROBE_RESPONSE_AFTER = 6000;

// The sequence as +-1, one period.
const std::vector<int8_t>& probe_sequence();

// Sample `index` of the schedule on each channel.
struct ProbeFrame {
  int16_t left;
  int16_t right;
};
ProbeFrame probe_frame(int64_t index);

struct ProbePath {
  bool heard;           // a peak stands clear of the noise
  double delay;         // samples from written to heard, with a fraction (from the phase)
  int whole_delay;      // the peak's lag
  double gain;          // |H| at the start frequency (200 Hz)
  double peak;          // the impulse response at the peak, signed
  bool inverted;        // the peak is negative
  double peak_to_noise; // the peak over the noise's spread over the lags
  // The impulse response from PROBE_RESPONSE_BEFORE lags before the peak to
  // PROBE_RESPONSE_AFTER after it.
  std::vector<double> response;
};

struct ProbeResult {
  ProbePath left;      // the noise speaker
  ProbePath right;     // the anti-noise speaker
  double noise_rms;    // background at the microphone, full scale
  bool clipped;        // a recorded sample reached full scale
  size_t samples_used; // of the recording
};

// Analyses a recording of the whole schedule (`samples` from the first
// capture sample; at least PROBE_SAMPLES). False when it is too short.
bool probe_analyze(const int16_t* mic, size_t samples, ProbeResult* result);

// A path's complex gain at `freq`, from its response: H = sum h(k) e^(-j w k),
// the lags counted from the schedule's start (so the delay is in the phase).
std::complex<double> probe_path_gain(const ProbePath& path, double freq);

// The same with the lags counted from `taken_out` samples after the
// schedule's start: the path that follows that much delay in front of it.
std::complex<double> probe_path_gain_after(const ProbePath& path, double freq, int taken_out);
