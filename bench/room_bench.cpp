// The virtual room's cost with an impulse response: room_model_hear per block
// by the direct sum and by the partitioned FFT convolution, over response
// lengths (where the two cross is where the model switches), and `run`'s
// lock-step case (canceller and room) with a 0.5 s response on both paths.
// "x_real_time" is the audio's duration over the time it took.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/lock_step.h"
#include "sim/room_model.h"

namespace {

constexpr double BLOCK_SECONDS = static_cast<double>(BLOCK_LENGTH) / SAMPLE_RATE;

// A decaying random response, the same every run.
std::unique_ptr<RoomResponse> bench_response(int length) {
  auto response = std::make_unique<RoomResponse>();
  response->length = length;
  uint64_t seed = 17;
  for (int i = 0; i < length; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const double uniform = static_cast<double>(seed >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    response->taps[i] = 0.2 * uniform * (1.0 - static_cast<double>(i) / length);
  }
  return response;
}

std::vector<PlaybackBlock> bench_blocks() {
  std::vector<PlaybackBlock> blocks(64);
  uint64_t seed = 5;
  for (PlaybackBlock& block : blocks) {
    for (PlaybackFrame& frame : block.frames) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      frame.left = static_cast<int16_t>(static_cast<int16_t>(seed >> 48) / 8);
      frame.right = static_cast<int16_t>(static_cast<int16_t>(seed >> 32) / 8);
    }
  }
  return blocks;
}

void set_real_time(benchmark::State& state, double seconds_per_iteration) {
  state.counters["x_real_time"] = benchmark::Counter(
      seconds_per_iteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One block heard through responses of state.range(0) taps on both paths.
void hear_block(benchmark::State& state, RoomConvolution convolution) {
  const auto response = bench_response(static_cast<int>(state.range(0)));
  RoomModelConfig config = room_model_defaults();
  config.noise_path.response = response.get();
  config.anti_path.response = response.get();
  auto model = std::make_unique<RoomModel>();
  room_model_init_using(model.get(), &config, convolution);
  const std::vector<PlaybackBlock> blocks = bench_blocks();
  size_t next = 0;
  for (auto _ : state) {
    CaptureBlock mic;
    RoomBlockLevels levels;
    room_model_hear(model.get(), &blocks[next], &mic, &levels);
    benchmark::DoNotOptimize(mic);
    next = next + 1 == blocks.size() ? 0 : next + 1;
  }
  set_real_time(state, BLOCK_SECONDS);
}

void hear_direct(benchmark::State& state) {
  hear_block(state, RoomConvolution::direct);
}

void hear_partitioned(benchmark::State& state) {
  if (!room_model_has_fft()) {
    state.SkipWithError("built without FFTW");
    return;
  }
  hear_block(state, RoomConvolution::partitioned);
}

// `run`'s engine for 10 s of audio: the canceller and the room in lock step,
// with gain/delay paths (range 0) or a response of state.range(0) taps on
// both (the model choosing its convolution).
void run_with_response(benchmark::State& state) {
  constexpr uint64_t BLOCKS = 400;
  const int length = static_cast<int>(state.range(0));
  const auto response = bench_response(length > 0 ? length : 1);
  RoomModelConfig config = room_model_defaults();
  if (length > 0) {
    config.noise_path.response = response.get();
    config.anti_path.response = response.get();
  }
  const std::vector<KeyEvent> keys;
  auto sim = std::make_unique<SimCase>();
  std::vector<BlockFigures> figures(BLOCKS);
  for (auto _ : state) {
    const uint64_t ran = sim_run(sim.get(), &config, keys, BLOCKS, figures.data());
    benchmark::DoNotOptimize(ran);
    benchmark::ClobberMemory();
  }
  set_real_time(state, BLOCKS * BLOCK_SECONDS);
}

} // namespace

BENCHMARK(hear_direct)->Arg(16)->Arg(64)->Arg(128)->Arg(256)->Arg(4000);
BENCHMARK(hear_partitioned)->Arg(16)->Arg(64)->Arg(128)->Arg(256)->Arg(4000)->Arg(8001);
BENCHMARK(run_with_response)->Arg(0)->Arg(4000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
