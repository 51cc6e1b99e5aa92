#include "sim/loop_model.h"

#include <cmath>
#include <vector>

#include "canceller/canceller.h"
#include "console/console.h"

namespace {

constexpr int WINDOW_BLOCKS = SLOT_COUNT; // one second of 25 ms blocks

double block_end(uint64_t block) {
  return static_cast<double>(block + 1) * BLOCK_LENGTH / SAMPLE_RATE;
}

} // namespace

std::complex<double> loop_path_gain(double gain, double delay, bool inverted, double freq) {
  // The turn in whole periods first, so that a delay of whole periods is exactly 0.
  const double turn = -TWO_PI * (std::fmod(freq * delay, SAMPLE_RATE) / SAMPLE_RATE);
  return std::polar(inverted ? -gain : gain, turn);
}

std::complex<double> loop_response_gain(const RoomResponse& response, int delay, double freq) {
  std::complex<double> gain(0.0, 0.0);
  for (int k = 0; k < response.length; ++k) {
    if (response.taps[k] != 0.0) {
      gain += response.taps[k] * loop_path_gain(1.0, delay + k, false, freq);
    }
  }
  return gain;
}

int loop_response_peak(const RoomResponse& response) {
  int peak = 0;
  for (int k = 1; k < response.length; ++k) {
    if (std::fabs(response.taps[k]) > std::fabs(response.taps[peak])) {
      peak = k;
    }
  }
  return peak;
}

namespace {

// A path's gain at the tone and the lag it is heard at, the rings' delay included.
std::complex<double> room_path_gain(const RoomPath& path, int ring_delay, double freq, int* delay) {
  if (path.response != nullptr) {
    *delay = ring_delay + loop_response_peak(*path.response);
    return loop_response_gain(*path.response, ring_delay, freq);
  }
  *delay = ring_delay + path.delay;
  return loop_path_gain(path.gain, *delay, path.inverted, freq);
}

} // namespace

LoopConfig loop_config_for_room(const RoomModelConfig& room, int ring_delay, double freq,
                                double step_size) {
  LoopConfig config;
  config.freq = freq;
  int noise_delay = 0;
  int anti_delay = 0;
  config.noise_path = room_path_gain(room.noise_path, ring_delay, freq, &noise_delay);
  config.anti_path = room_path_gain(room.anti_path, ring_delay, freq, &anti_delay);
  config.loop_delay = anti_delay < 1 ? 1 : anti_delay;
  config.onset = noise_delay;
  config.noise_rms = room.noise_level;
  config.step_size = step_size;
  config.momentum = LOOP_MOMENTUM;
  config.guard = true;
  return config;
}

double loop_gain_b(const LoopConfig& config) {
  return std::fabs(config.step_size) * TAP_COUNT * LOOP_TONE_AMPLITUDE * LOOP_TONE_AMPLITUDE *
         std::abs(config.anti_path) / 4.0;
}

double loop_phase_degrees(const LoopConfig& config) {
  std::complex<double> turn = std::conj(config.anti_path);
  if (config.step_size < 0.0) {
    turn = -turn;
  }
  double degrees = std::arg(turn) * 180.0 / M_PI;
  if (degrees <= -180.0) {
    degrees += 360.0;
  }
  return std::fabs(degrees) < 1e-9 ? 0.0 : degrees; // no "-0.0" from rounding
}

double loop_linear_bound(int lag, double phi) {
  const double margin = M_PI / 2.0 - std::fabs(phi);
  return margin <= 0.0 ? 0.0 : 2.0 * std::sin(margin / (2.0 * lag + 1.0));
}

double loop_step_after_presses(int presses) {
  return step_size_after_presses(CANCELLER_START_STEP_SIZE, presses);
}

LoopOutcome loop_simulate(const LoopConfig& config, double seconds, bool search, double* trace,
                          uint64_t trace_samples) {
  LoopOutcome outcome{-1.0, -1.0, 0.0, 0, 0};
  const uint64_t blocks = static_cast<uint64_t>(std::ceil(seconds * SAMPLE_RATE / BLOCK_LENGTH));
  const int lag = config.loop_delay < 1 ? 1 : config.loop_delay;
  // W(k - L) .. W(k - 1), as a ring indexed by k mod L.
  std::vector<std::complex<double>> history(static_cast<size_t>(lag));
  // The reference's phasor e^(j w n) over the tone counter's period, as the
  // canceller forms the phase; the anti-noise is A Im(W_raw e^(j w n)).
  std::vector<std::complex<double>> phasor(TONE_PERIOD);
  for (int n = 0; n < TONE_PERIOD; ++n) {
    const double phase = ((config.freq * TWO_PI) / static_cast<double>(SAMPLE_RATE)) * n;
    phasor[static_cast<size_t>(n)] = std::complex<double>(std::cos(phase), std::sin(phase));
  }
  const double noise_magnitude = std::abs(config.noise_path);
  const bool cancellable = noise_magnitude > 0.0 && std::abs(config.anti_path) > 0.0;
  // The raw gain that cancels, -H_noise / H_anti; the update's complex factor
  // mu N A^2 H_anti / 4 (the sign of mu included).
  const std::complex<double> target =
      cancellable ? -config.noise_path / config.anti_path : std::complex<double>(0.0, 0.0);
  const std::complex<double> factor = config.step_size * TAP_COUNT * LOOP_TONE_AMPLITUDE *
                                      LOOP_TONE_AMPLITUDE * config.anti_path / 4.0;
  // The finite sum over the taps leaves a coupling to the conjugate gain:
  // mu A^2 S2 H_anti (H_noise* / H_noise) / 4 (T - W*(k-L)), S2 = sum_i e^(-2 j w i).
  std::complex<double> s2(0.0, 0.0);
  for (int i = 0; i < TAP_COUNT; ++i) {
    s2 += std::polar(1.0, -2.0 * TWO_PI * config.freq / SAMPLE_RATE * i);
  }
  const std::complex<double> conjugate_factor =
      cancellable ? config.step_size * LOOP_TONE_AMPLITUDE * LOOP_TONE_AMPLITUDE * s2 *
                        config.anti_path * std::conj(config.noise_path) / config.noise_path / 4.0
                  : std::complex<double>(0.0, 0.0);
  const double tone_power = LOOP_TONE_AMPLITUDE * noise_magnitude * LOOP_TONE_AMPLITUDE *
                            noise_magnitude / 2.0; // the tone's mean square at the microphone
  const double noise_power = config.noise_rms * config.noise_rms;

  std::complex<double> w(0.0, 0.0);
  std::complex<double> delta(0.0, 0.0);
  double window_tone[WINDOW_BLOCKS] = {};
  double window_mic[WINDOW_BLOCKS] = {};
  double last_db = 0.0;
  uint64_t k = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    double tone_sum = 0.0;
    double mic_sum = 0.0;
    for (int s = 0; s < BLOCK_LENGTH; ++s, ++k) {
      const size_t slot = static_cast<size_t>(k % static_cast<uint64_t>(lag));
      const double heard_tone = k >= static_cast<uint64_t>(config.onset) ? 1.0 : 0.0;
      const std::complex<double> residual = heard_tone - history[slot];
      const double residual_power = std::norm(residual);
      tone_sum += heard_tone * tone_power;
      mic_sum += residual_power * tone_power + noise_power;
      if (trace != nullptr && k < trace_samples) {
        trace[k] = std::sqrt(residual_power);
      }
      if (cancellable) {
        const std::complex<double> conjugate_residual = heard_tone - std::conj(history[slot]);
        delta = config.momentum * delta + factor * residual + conjugate_factor * conjugate_residual;
        w = w + delta;
        const double y = LOOP_TONE_AMPLITUDE * std::imag(w * target * phasor[k % TONE_PERIOD]);
        if (config.guard && !(std::fabs(y) <= LOOP_GUARD_LIMIT)) {
          w = 0.0;
          delta = 0.0;
          ++outcome.guard_events;
        }
      }
      history[slot] = w;
    }
    window_tone[b % WINDOW_BLOCKS] = tone_sum / BLOCK_LENGTH;
    window_mic[b % WINDOW_BLOCKS] = mic_sum / BLOCK_LENGTH;
    const uint64_t count = b + 1 < WINDOW_BLOCKS ? b + 1 : WINDOW_BLOCKS;
    double tone = 0.0;
    double mic = 0.0;
    for (uint64_t i = 0; i < count; ++i) {
      tone += window_tone[i];
      mic += window_mic[i];
    }
    last_db = room_cancellation_db(tone / count, mic / count);
    if (outcome.time_to_20 < 0.0 && last_db >= 20.0) {
      outcome.time_to_20 = block_end(b);
    }
    if (outcome.time_to_40 < 0.0 && last_db >= 40.0) {
      outcome.time_to_40 = block_end(b);
    }
    outcome.samples = k;
    if (search && (outcome.time_to_40 >= 0.0 || outcome.guard_events > 0)) {
      break;
    }
  }
  outcome.reached_db = last_db;
  return outcome;
}

LoopDirection loop_search(const LoopConfig& config, bool reverse, double seconds) {
  LoopDirection found{false, 0, 0, LoopOutcome{-1.0, -1.0, 0.0, 0, 0}};
  LoopConfig trial = config;
  // A small step size converges no faster than the loop without delay, whose
  // residual falls as e^(-rate k), rate = b cos(phi) (1 + |S2| / N) / (1 - a):
  // once that alone needs longer than the horizon, so do all smaller ones.
  double coupling = 0.0;
  {
    std::complex<double> s2(0.0, 0.0);
    for (int i = 0; i < TAP_COUNT; ++i) {
      s2 += std::polar(1.0, -2.0 * TWO_PI * config.freq / SAMPLE_RATE * i);
    }
    coupling = std::abs(s2) / TAP_COUNT;
  }
  for (int presses = LOOP_PRESS_MOST_UP; presses >= LOOP_PRESS_MOST_DOWN; --presses) {
    const double step = loop_step_after_presses(presses);
    trial.step_size = reverse ? -step : step;
    const double rate = loop_gain_b(trial) * std::cos(loop_phase_degrees(trial) * M_PI / 180.0) *
                        (1.0 + coupling) / (1.0 - trial.momentum);
    if (rate <= 0.0 || std::log(100.0) / rate / SAMPLE_RATE > seconds) {
      break;
    }
    const LoopOutcome outcome = loop_simulate(trial, seconds, true);
    const bool works = outcome.guard_events == 0 && outcome.time_to_40 >= 0.0;
    if (!works) {
      if (found.works) {
        break; // below the range: too slow for the horizon
      }
      continue;
    }
    if (!found.works) {
      found.works = true;
      found.ceiling_presses = presses;
    }
    if (found.fastest.time_to_40 < 0.0 || outcome.time_to_40 < found.fastest.time_to_40) {
      found.fastest_presses = presses;
      found.fastest = outcome;
    } else if (outcome.time_to_40 > 2.0 * found.fastest.time_to_40) {
      break; // only slower from here on
    }
  }
  return found;
}
