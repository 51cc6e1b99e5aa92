// How fast one block goes through the canceller, next to what it is measured
// against, in the same binary and the same run:
//   - canceller:  canceller_process_block as the program calls it (the kernel
//                 the processor allows), adapting, fixed and with ANC off;
//   - kernel:     each of its kernels forced, adapting;
//   - plain:      the plain per-sample loop the canceller is checked against;
//   - liquid:     liquid-dsp's LMS equaliser eqlms_rrrf at 128 taps (single
//                 precision, normalised LMS), driven per sample with push,
//                 execute and step, the tone from a table.
// Each iteration is one block of 200 samples (25 ms of audio). Counters:
// samples_per_second, and realtime_factor = 25 ms / time per block. At the end
// the ratios of the adapting figures are printed.
#include <benchmark/benchmark.h>

#include <liquid/liquid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "canceller/canceller.h"
#include "canceller/canceller_kernels.h"
#include "tests/canceller/reference_canceller.h"

namespace {

constexpr double BLOCK_SECONDS = static_cast<double>(BLOCK_LENGTH) / SAMPLE_RATE;
constexpr int INPUT_BLOCKS = 256;

enum Mode { ADAPTING, FIXED, ANC_OFF };

// Microphone blocks of moderate noise (about -24 dBFS), the same for every
// candidate, cycled through. They keep the weights far from the guard, so the
// figures are those of the steady state.
const std::vector<CaptureBlock>& microphone() {
  static const std::vector<CaptureBlock> blocks = [] {
    std::vector<CaptureBlock> made(INPUT_BLOCKS);
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> noise(-2000, 2000);
    for (CaptureBlock& block : made) {
      for (int16_t& sample : block.samples) {
        sample = static_cast<int16_t>(noise(rng));
      }
    }
    return made;
  }();
  return blocks;
}

void set_counters(benchmark::State& state) {
  state.counters["samples_per_second"] =
      benchmark::Counter(BLOCK_LENGTH, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["realtime_factor"] =
      benchmark::Counter(BLOCK_SECONDS, benchmark::Counter::kIsIterationInvariantRate);
}

std::unique_ptr<CancellerState> started_state(Mode mode) {
  auto canceller = std::make_unique<CancellerState>();
  canceller_init(canceller.get());
  canceller->adapting = mode != FIXED;
  canceller->anc_on = mode != ANC_OFF;
  if (mode == FIXED) {
    // Weights of a filter that has learnt something, and stay put.
    for (int i = 0; i < TAP_COUNT; ++i) {
      canceller->weights[i] = 0.004 * std::cos(0.1 * i);
    }
  }
  return canceller;
}

void run_canceller(benchmark::State& state, Mode mode, CancellerKernel kernel) {
  if (!canceller_kernel_available(kernel)) {
    state.SkipWithError("kernel not available on this processor");
    return;
  }
  auto canceller = started_state(mode);
  const std::vector<CaptureBlock>& in = microphone();
  PlaybackBlock out;
  int next = 0;
  for (auto _ : state) {
    canceller_process_block_using(canceller.get(), &in[next], &out, kernel);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    next = (next + 1) % INPUT_BLOCKS;
  }
  set_counters(state);
}

void run_plain(benchmark::State& state, Mode mode) {
  auto canceller = started_state(mode);
  const std::vector<CaptureBlock>& in = microphone();
  PlaybackBlock out;
  int next = 0;
  for (auto _ : state) {
    reference_process_block(canceller.get(), &in[next], &out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    next = (next + 1) % INPUT_BLOCKS;
  }
  set_counters(state);
}

// liquid.h (1.5) places the deprecation of eqlms_*_get_weights after its
// semicolon, so it lands on eqlms_*_push, which is not deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The same job with liquid-dsp's equaliser: the tone is pushed into the
// filter, its output is the anti-noise, and the microphone is what the
// output is trained towards.
void run_liquid(benchmark::State& state) {
  static float tone[TONE_PERIOD];
  for (int n = 0; n < TONE_PERIOD; ++n) {
    tone[n] = static_cast<float>(std::sin(((200.0 * 6.283185307179586) / SAMPLE_RATE) * n) * 0.8);
  }
  eqlms_rrrf equaliser = eqlms_rrrf_create(nullptr, TAP_COUNT);
  eqlms_rrrf_set_bw(equaliser, 0.0001f);
  const std::vector<CaptureBlock>& in = microphone();
  PlaybackBlock out;
  int next = 0;
  int n = 0;
  for (auto _ : state) {
    const CaptureBlock& block = in[next];
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      const float x = tone[n];
      const float e = static_cast<float>(block.samples[k]) / 32768.0f;
      float y = 0.0f;
      eqlms_rrrf_push(equaliser, x);
      eqlms_rrrf_execute(equaliser, &y);
      eqlms_rrrf_step(equaliser, e, y);
      out.frames[k].left = static_cast<int16_t>(x * 32768.0f);
      out.frames[k].right = static_cast<int16_t>(std::fmax(-0.99f, std::fmin(0.99f, y)) * 32768.0f);
      n = (n + 1) % TONE_PERIOD;
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    next = (next + 1) % INPUT_BLOCKS;
  }
  eqlms_rrrf_destroy(equaliser);
  set_counters(state);
}

#pragma GCC diagnostic pop

void add(const std::string& name, std::function<void(benchmark::State&)> run) {
  benchmark::RegisterBenchmark(name.c_str(), [run](benchmark::State& s) { run(s); });
}

void register_all() {
  const struct {
    const char* name;
    Mode mode;
  } modes[] = {{"adapting", ADAPTING}, {"fixed", FIXED}, {"anc_off", ANC_OFF}};
  for (const auto& m : modes) {
    const Mode mode = m.mode;
    add(std::string("canceller/") + m.name,
        [mode](benchmark::State& s) { run_canceller(s, mode, CANCELLER_KERNEL_AUTO); });
  }
  const struct {
    const char* name;
    CancellerKernel kernel;
  } kernels[] = {{"avx", CANCELLER_KERNEL_AVX},
                 {"sse2", CANCELLER_KERNEL_SSE2},
                 {"portable", CANCELLER_KERNEL_PORTABLE}};
  for (const auto& k : kernels) {
    const CancellerKernel kernel = k.kernel;
    add(std::string("kernel/") + k.name + "/adapting",
        [kernel](benchmark::State& s) { run_canceller(s, ADAPTING, kernel); });
  }
  for (const auto& m : modes) {
    const Mode mode = m.mode;
    add(std::string("plain/") + m.name, [mode](benchmark::State& s) { run_plain(s, mode); });
  }
  add("liquid/eqlms_rrrf_128/adapting", run_liquid);
}

// The console report (the aggregates only, when repeated), and two figures of
// each benchmark kept aside for the ratios: samples per second in its fastest
// repetition (from its time per block: other work on the machine only ever
// adds time) and the median one. Without repetitions both are the single run's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1) {
        shown.push_back(run);
      }
      if (run.error_occurred) {
        continue;
      }
      const std::string name = run.run_name.str();
      const double seconds =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      const double rate = seconds > 0.0 ? BLOCK_LENGTH / seconds : 0.0;
      if (run.run_type == Run::RT_Iteration) {
        best[name] = std::max(best[name], rate);
        if (run.repetitions <= 1) {
          median[name] = rate;
        }
      } else if (run.aggregate_name == "median") {
        median[name] = rate;
      }
    }
    if (!shown.empty()) {
      ConsoleReporter::ReportRuns(shown);
    }
  }

  std::map<std::string, double> median;
  std::map<std::string, double> best;
};

void print_ratio(const RatioReporter& figures, const char* label, const char* a, const char* b) {
  const auto& best = figures.best;
  const auto& median = figures.median;
  if (best.count(a) == 0 || best.count(b) == 0 || median.count(a) == 0 || median.count(b) == 0) {
    return;
  }
  std::printf("%-26s %6.2fx  (%6.2f vs %5.2f M samples/s)   median %6.2fx  (%6.2f vs %5.2f)\n",
              label, best.at(a) / best.at(b), best.at(a) / 1e6, best.at(b) / 1e6,
              median.at(a) / median.at(b), median.at(a) / 1e6, median.at(b) / 1e6);
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  register_all();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nSamples per second, one core, fastest repetition (and median):\n");
  std::printf("Adapting at 128 taps:\n");
  print_ratio(reporter, "fast / plain =", "canceller/adapting", "plain/adapting");
  print_ratio(reporter, "fast / liquid =", "canceller/adapting", "liquid/eqlms_rrrf_128/adapting");
  print_ratio(reporter, "plain / liquid =", "plain/adapting", "liquid/eqlms_rrrf_128/adapting");
  std::printf("Other modes:\n");
  print_ratio(reporter, "fast / plain, fixed =", "canceller/fixed", "plain/fixed");
  print_ratio(reporter, "fast / plain, ANC off =", "canceller/anc_off", "plain/anc_off");
  std::printf("Kernels, adapting:\n");
  print_ratio(reporter, "avx / plain =", "kernel/avx/adapting", "plain/adapting");
  print_ratio(reporter, "sse2 / plain =", "kernel/sse2/adapting", "plain/adapting");
  print_ratio(reporter, "portable / plain =", "kernel/portable/adapting", "plain/adapting");
  return 0;
}
