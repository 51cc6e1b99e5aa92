// How fast one block goes through the canceller, next to what it is measured
// against, in the same binary and the same run:
//   - canceller:  canceller_process_block as the program calls it (the kernel
//                 the processor allows), adapting, fixed and with ANC off;
//   - kernel:     each of its kernels forced, adapting;
//   - plain:      the plain per-sample loop the canceller is checked against;
//   - liquid:     liquid-dsp's LMS equaliser eqlms_rrrf at 128 taps (single
//                 precision, normalised LMS), driven per sample with push,
//                 execute and step, the tone from a table (not in the
//                 Windows build, which has no liquid-dsp);
//   - sweep_case: one case of `anc-room sweep` (20 s at the start settings in
//                 the default room: the room model, the per-block figures,
//                 the canceller and the guard detector in lock step, and the
//                 run's summary); and the share of its time that is the
//                 canceller's, from the case timed back to back with the
//                 canceller alone on the case's microphone blocks, replayed
//                 (the same work it did inside the case). Not in the Windows
//                 build, which has no room tool;
//   - clock:      the core's clock, measured: a chain of dependent integer
//                 additions, each of which waits for the one before and so
//                 takes one cycle on every x86 core. It runs interleaved with
//                 the rest, so it sees the clock they ran at (which under
//                 load and boost is often not the nominal one).
// Each iteration is one block of 200 samples (25 ms of audio), one whole case
// for sweep_case. Counters:
// samples_per_second, and realtime_factor = 25 ms / time per block. At the end
// the ratios of the adapting figures are printed, and each adapting figure in
// cycles per sample against the bound of the arithmetic (see print_bound).
#include <benchmark/benchmark.h>

#if !defined(_WIN32)
#define ANC_BENCH_LIQUID 1
#include <liquid/liquid.h>
#endif
#if defined(ANC_BENCH_SWEEP_CASE)
#include "sim/lock_step.h"
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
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
    state.SkipWithError("kernel not in this build or not available on this processor");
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

#if defined(ANC_BENCH_LIQUID)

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

#endif

#if defined(ANC_BENCH_SWEEP_CASE)

// A case as the sweep runs it: its blocks, and the samples it runs.
constexpr uint64_t CASE_BLOCKS = 20 * SAMPLE_RATE / BLOCK_LENGTH;
constexpr double CASE_SAMPLES = static_cast<double>(CASE_BLOCKS) * BLOCK_LENGTH;

void set_case_counters(benchmark::State& state) {
  state.counters["samples_per_second"] =
      benchmark::Counter(CASE_SAMPLES, benchmark::Counter::kIsIterationInvariantRate);
}

// The case's tone, computed once, as the sweep's tables are.
const ToneTable* case_tone() {
  static const std::unique_ptr<ToneTable> table = [] {
    auto made = std::make_unique<ToneTable>();
    tone_table_fill(made.get(), CANCELLER_START_NOISE_FREQ);
    return made;
  }();
  return table.get();
}

// One whole case, and what it ran: its microphone blocks, as its canceller
// heard them (the room hears block b before the canceller writes the block
// that takes its slot).
struct CaseRun {
  std::unique_ptr<SimCase> sim = std::make_unique<SimCase>();
  std::vector<BlockFigures> figures = std::vector<BlockFigures>(CASE_BLOCKS);
};

void run_whole_case(CaseRun* run) {
  const RoomModelConfig room = room_model_defaults();
  static const std::vector<KeyEvent> keys; // the start settings
  run->sim->tone = case_tone();
  const uint64_t ran = sim_run(run->sim.get(), &room, keys, CASE_BLOCKS, run->figures.data());
  RunSummary summary = summarize_run(run->figures.data(), ran);
  benchmark::DoNotOptimize(summary);
  benchmark::ClobberMemory();
}

const std::vector<CaptureBlock>& case_microphone() {
  static const std::vector<CaptureBlock> blocks = [] {
    const RoomModelConfig room = room_model_defaults();
    auto sim = std::make_unique<SimCase>();
    canceller_init(&sim->canceller);
    canceller_take_tone(&sim->canceller, case_tone());
    room_model_init(&sim->room, &room);
    std::memset(sim->queue, 0, sizeof(sim->queue));
    std::vector<CaptureBlock> heard(CASE_BLOCKS);
    for (uint64_t b = 0; b < CASE_BLOCKS; ++b) {
      PlaybackBlock* slot = &sim->queue[b % SLOT_COUNT];
      RoomBlockLevels levels;
      room_model_hear(&sim->room, slot, &heard[b], &levels);
      canceller_process_block(&sim->canceller, &heard[b], slot);
    }
    return heard;
  }();
  return blocks;
}

// The canceller alone on the case's microphone: exactly the work it did in it.
void run_case_canceller(CancellerState* canceller) {
  const std::vector<CaptureBlock>& heard = case_microphone();
  PlaybackBlock out;
  canceller_init(canceller);
  canceller_take_tone(canceller, case_tone());
  for (uint64_t b = 0; b < CASE_BLOCKS; ++b) {
    canceller_process_block(canceller, &heard[b], &out);
    benchmark::DoNotOptimize(out);
  }
  benchmark::ClobberMemory();
}

void run_sweep_case(benchmark::State& state) {
  CaseRun run;
  for (auto _ : state) {
    run_whole_case(&run);
  }
  set_case_counters(state);
}

// The share of a case's time that is its canceller's: each iteration times
// the whole case and then the canceller alone on its blocks, back to back, so
// that both see the machine alike; the share is the fastest canceller alone
// over the fastest whole case (other work only ever adds time).
void run_case_share(benchmark::State& state) {
  CaseRun run;
  auto canceller = std::make_unique<CancellerState>();
  case_microphone();
  double fastest_whole = 1e30;
  double fastest_alone = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    run_whole_case(&run);
    const auto middle = std::chrono::steady_clock::now();
    run_case_canceller(canceller.get());
    const auto end = std::chrono::steady_clock::now();
    fastest_whole = std::min(fastest_whole, std::chrono::duration<double>(middle - start).count());
    fastest_alone = std::min(fastest_alone, std::chrono::duration<double>(end - middle).count());
  }
  state.counters["canceller_share"] = fastest_alone / fastest_whole;
  state.counters["whole_samples_per_second"] = CASE_SAMPLES / fastest_whole;
}

#endif

// Dependent additions a cycle: the clock in additions per second.
constexpr int CLOCK_CHAIN = 1000;

void run_clock(benchmark::State& state) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  unsigned value = 0;
  for (auto _ : state) {
    // CLOCK_CHAIN additions to one register, each needing the result of the
    // one before: the chain takes one cycle per addition.
    asm volatile(".rept 1000\n\taddl $1, %0\n\t.endr" : "+r"(value));
  }
  benchmark::DoNotOptimize(value);
  state.counters["cycles_per_second"] =
      benchmark::Counter(CLOCK_CHAIN, benchmark::Counter::kIsIterationInvariantRate);
#else
  state.SkipWithError("no clock loop for this processor");
#endif
}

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
#if defined(ANC_BENCH_LIQUID)
  add("liquid/eqlms_rrrf_128/adapting", run_liquid);
#endif
#if defined(ANC_BENCH_SWEEP_CASE)
  add("sweep_case/whole", run_sweep_case);
  add("sweep_case/canceller_share", run_case_share);
#endif
  add("clock/add_chain", run_clock);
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
      // Samples per second (for the clock: cycles per second).
      double per_iteration = BLOCK_LENGTH;
      if (name.rfind("clock/", 0) == 0) {
        per_iteration = CLOCK_CHAIN;
      }
#if defined(ANC_BENCH_SWEEP_CASE)
      if (name.rfind("sweep_case/", 0) == 0) {
        per_iteration = CASE_SAMPLES;
      }
#endif
      const double rate = seconds > 0.0 ? per_iteration / seconds : 0.0;
      const auto share = run.counters.find("canceller_share");
      if (run.run_type == Run::RT_Iteration && share != run.counters.end()) {
        shares[name].push_back(static_cast<double>(share->second));
      }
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
  std::map<std::string, std::vector<double>> shares; // canceller_share, each repetition's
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

// The nominal clock the kernel reports for the first processor, in Hz (0 where
// it is not known).
double nominal_clock() {
  double mhz = 0.0;
  if (FILE* info = std::fopen("/proc/cpuinfo", "r")) {
    char line[256];
    while (std::fgets(line, sizeof(line), info) != nullptr) {
      if (std::sscanf(line, "cpu MHz : %lf", &mhz) == 1) {
        break;
      }
    }
    std::fclose(info);
  }
  return mhz * 1e6;
}

// Per sample and tap the arithmetic is three multiplications (alpha dw,
// (mu x) e, x w) and three additions (the subtraction, w + dw, the sum), none
// of them fused. A core that issues two multiplications and two additions of
// `width` doubles a cycle needs 3 * 128 / (2 * width) cycles a sample at
// least: 48 with 4-wide AVX, 96 with 2-wide SSE2 (a bound of the arithmetic
// alone, for a core with separate multiply and add units, as Zen and recent
// Intel cores have; loads and stores are not counted). The figure is given at
// the measured clock (fastest repetition against the fastest clock, median
// against the median), and at the clock /proc/cpuinfo reports, the one the
// bound's samples per second are usually quoted at.
void print_bound(const RatioReporter& figures, const char* label, const char* name, int width,
                 double nominal) {
  const auto& best = figures.best;
  const auto& median = figures.median;
  const char* clock = "clock/add_chain";
  if (best.count(name) == 0 || median.count(name) == 0 || best.count(clock) == 0 ||
      median.count(clock) == 0) {
    return;
  }
  const double bound = 3.0 * TAP_COUNT / (2.0 * width);
  const double fast_cycles = best.at(clock) / best.at(name);
  const double median_cycles = median.at(clock) / median.at(name);
  std::printf("%-21s %6.2f M samples/s = %5.1f cycles a sample = %3.0f%% of the bound of %2.0f"
              " (median %6.2f M, %5.1f cycles, %3.0f%%)",
              label, best.at(name) / 1e6, fast_cycles, 100.0 * bound / fast_cycles, bound,
              median.at(name) / 1e6, median_cycles, 100.0 * bound / median_cycles);
  if (nominal > 0.0) {
    std::printf("; were the core at /proc/cpuinfo's %.0f MHz, %5.1f cycles = %3.0f%%",
                nominal / 1e6, nominal / best.at(name), 100.0 * bound / (nominal / best.at(name)));
  }
  std::printf("\n");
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

#if defined(ANC_BENCH_SWEEP_CASE)
  // The canceller's share of a case, from its paired timing: the median of
  // the repetitions, and their range.
  const char* whole = "sweep_case/whole";
  const char* share = "sweep_case/canceller_share";
  if (reporter.best.count(whole) != 0 && reporter.median.count(whole) != 0 &&
      reporter.shares.count(share) != 0) {
    std::vector<double> each = reporter.shares.at(share);
    std::sort(each.begin(), each.end());
    const size_t n = each.size();
    const double middle = n % 2 == 1 ? each[n / 2] : (each[n / 2 - 1] + each[n / 2]) / 2.0;
    std::printf("A sweep case (20 s, the start settings, the default room), one core:\n");
    std::printf("whole case                 %6.2f M samples/s   median %6.2f\n",
                reporter.best.at(whole) / 1e6, reporter.median.at(whole) / 1e6);
    std::printf("share in the canceller     %6.1f%%   median of %zu repetitions (%.1f%% to %.1f%%),"
                " each the canceller's time alone on the case's blocks over the case's\n",
                100.0 * middle, n, 100.0 * each.front(), 100.0 * each.back());
  }
#endif

  const double nominal = nominal_clock();
  if (reporter.best.count("clock/add_chain") != 0) {
    std::printf("\nCore clock, measured (dependent additions, one a cycle): %.0f MHz fastest, "
                "%.0f MHz median",
                reporter.best.at("clock/add_chain") / 1e6,
                reporter.median.at("clock/add_chain") / 1e6);
    if (nominal > 0.0) {
      std::printf("; /proc/cpuinfo reports %.0f MHz", nominal / 1e6);
    }
    std::printf("\n");
    std::printf("Adapting at 128 taps against the bound of the arithmetic (fastest and median):\n");
    // The program's kernel: AVX where the processor has it, else SSE2.
    const int width = canceller_kernel_available(CANCELLER_KERNEL_AVX) ? 4 : 2;
    print_bound(reporter,
                width == 4 ? "canceller (avx):" : "canceller (sse2):", "canceller/adapting", width,
                nominal);
    print_bound(reporter, "avx kernel (4-wide):", "kernel/avx/adapting", 4, nominal);
    print_bound(reporter, "sse2 kernel (2-wide):", "kernel/sse2/adapting", 2, nominal);
  }
  return 0;
}
