// The device meter's cost in the audio path: the canceller's block alone
// against the canceller with the meter before the tone's onset, where the
// meter correlates each block with the frequencies played so far (1, and the
// most it keeps, 8), and after the onset. "x_real_time" is the audio's
// duration over the time it took.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "canceller/canceller.h"
#include "sim/device_meter.h"

namespace {

constexpr double BLOCK_SECONDS = static_cast<double>(BLOCK_LENGTH) / SAMPLE_RATE;

void set_real_time(benchmark::State& state) {
  state.counters["x_real_time"] = benchmark::Counter(
      BLOCK_SECONDS * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Quiet noise, the same every run: no onset.
CaptureBlock quiet_block() {
  CaptureBlock in{};
  uint64_t seed = 3;
  for (int16_t& sample : in.samples) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    sample = static_cast<int16_t>(static_cast<int16_t>(seed >> 48) / 4096);
  }
  return in;
}

void BM_CancellerAlone(benchmark::State& state) {
  CancellerState canceller;
  canceller_init(&canceller);
  const CaptureBlock in = quiet_block();
  PlaybackBlock out;
  for (auto _ : state) {
    canceller_process_block(&canceller, &in, &out);
    benchmark::DoNotOptimize(out);
  }
  set_real_time(state);
}
BENCHMARK(BM_CancellerAlone);

// Before the onset, with state.range(0) frequencies played (one block each).
void BM_MeterBeforeOnset(benchmark::State& state) {
  CancellerState canceller;
  canceller_init(&canceller);
  device_meter_reset();
  const CaptureBlock in = quiet_block();
  PlaybackBlock out;
  for (int64_t f = 0; f < state.range(0); ++f) {
    canceller.noise_freq = 200.0 + 50.0 * static_cast<double>(f);
    device_meter_process_block(&canceller, &in, &out);
  }
  for (auto _ : state) {
    device_meter_process_block(&canceller, &in, &out);
    benchmark::DoNotOptimize(out);
  }
  set_real_time(state);
}
BENCHMARK(BM_MeterBeforeOnset)->Arg(1)->Arg(8);

// After the onset: the tone's measurement and the microphone's level only.
void BM_MeterAfterOnset(benchmark::State& state) {
  CancellerState canceller;
  canceller_init(&canceller);
  device_meter_reset();
  const CaptureBlock quiet = quiet_block();
  CaptureBlock tone{};
  PlaybackBlock out;
  for (int b = 0; b < 10; ++b) {
    device_meter_process_block(&canceller, &quiet, &out);
  }
  // The start's 200 Hz tone at -15 dBFS: the onset.
  for (int b = 0; b < 10; ++b) {
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      const double n = static_cast<double>(b * BLOCK_LENGTH + k);
      tone.samples[k] = static_cast<int16_t>(8192.0 * std::sin(TWO_PI * 200.0 * n / SAMPLE_RATE));
    }
    device_meter_process_block(&canceller, &tone, &out);
  }
  for (auto _ : state) {
    device_meter_process_block(&canceller, &quiet, &out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["onset"] = device_meter_read().tone_heard ? 1.0 : 0.0;
  set_real_time(state);
}
BENCHMARK(BM_MeterAfterOnset);

} // namespace

BENCHMARK_MAIN();
