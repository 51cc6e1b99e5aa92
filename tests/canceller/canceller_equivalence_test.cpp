// The canceller against the plain per-sample loop it must match: both run side
// by side over many blocks of seeded random input, with the same keys (and, in
// one scenario, the same direct field writes) between blocks, and after every
// block each output frame and each described state field must be identical bit
// for bit. Every kernel this processor runs is checked, not only the one the
// program picks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "canceller/canceller.h"
#include "canceller/canceller_kernels.h"
#include "console/console.h"
#include "tests/canceller/reference_canceller.h"
#include "tests/common/quiet_stdout.h"

namespace {

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof(double)) == 0;
}

std::string describe(double v) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.17g", v);
  return text;
}

// Empty when the described fields of both states are identical bit for bit,
// else the first field that differs.
std::string first_difference(const CancellerState& fast, const CancellerState& plain) {
  if (!same_bits(fast.step_size, plain.step_size)) {
    return "step_size " + describe(fast.step_size) + " vs " + describe(plain.step_size);
  }
  if (!same_bits(fast.momentum, plain.momentum)) {
    return "momentum";
  }
  if (!same_bits(fast.noise_freq, plain.noise_freq)) {
    return "noise_freq";
  }
  if (fast.tone_index != plain.tone_index) {
    return "tone_index " + std::to_string(fast.tone_index) + " vs " +
           std::to_string(plain.tone_index);
  }
  if (fast.ring_pos != plain.ring_pos) {
    return "ring_pos";
  }
  if (fast.anc_on != plain.anc_on) {
    return "anc_on";
  }
  if (fast.adapting != plain.adapting) {
    return "adapting";
  }
  struct Array {
    const char* name;
    const double* fast;
    const double* plain;
  };
  const Array arrays[] = {
      {"error_hist", fast.error_hist, plain.error_hist},
      {"ref_hist", fast.ref_hist, plain.ref_hist},
      {"out_hist", fast.out_hist, plain.out_hist},
      {"weights", fast.weights, plain.weights},
      {"weight_delta", fast.weight_delta, plain.weight_delta},
  };
  for (const Array& a : arrays) {
    for (int i = 0; i < TAP_COUNT; ++i) {
      if (!same_bits(a.fast[i], a.plain[i])) {
        return std::string(a.name) + "[" + std::to_string(i) + "] " + describe(a.fast[i]) + " vs " +
               describe(a.plain[i]);
      }
    }
  }
  return "";
}

std::string first_frame_difference(const PlaybackBlock& fast, const PlaybackBlock& plain) {
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    if (fast.frames[k].left != plain.frames[k].left ||
        fast.frames[k].right != plain.frames[k].right) {
      return "frame " + std::to_string(k) + ": (" + std::to_string(fast.frames[k].left) + ", " +
             std::to_string(fast.frames[k].right) + ") vs (" +
             std::to_string(plain.frames[k].left) + ", " + std::to_string(plain.frames[k].right) +
             ")";
    }
  }
  return "";
}

// What the microphone hears.
enum Microphone {
  SILENCE,   // all zeros
  NOISE,     // uniform over the whole 16-bit range
  ROOM,      // the last block played: tone and anti-noise through two paths, plus a little noise
  LOUD_ROOM, // the same, clipped at full scale after a large gain
};

struct Scenario {
  const char* name;
  Microphone microphone;
  // Keys pressed before block `block`.
  void (*keys)(std::mt19937& rng, int block, std::vector<char>* keys);
  // Direct writes of fields between blocks (nullptr: none).
  void (*poke)(std::mt19937& rng, int block, CancellerState* state);
  int blocks;
  // What the plain loop must have gone through, so the scenario shows what it claims.
  long min_guard_fired;
  long min_guard_nan;
  bool reaches_infinite_step;
};

void no_keys(std::mt19937&, int, std::vector<char>*) {}

// Any key the console knows, Enter, and any other byte, a few per block.
void random_keys(std::mt19937& rng, int, std::vector<char>* keys) {
  static const char known[] = {'z', 'x', 'n', 'm', 'j', 'r', ' ', KEY_ENTER};
  const int count = static_cast<int>(rng() % 4);
  for (int i = 0; i < count; ++i) {
    if (rng() % 4 == 0) {
      keys->push_back(static_cast<char>(rng() % 256));
    } else {
      keys->push_back(known[rng() % sizeof(known)]);
    }
  }
}

// Frequency down and up, now and then many steps at once (to both limits).
void frequency_keys(std::mt19937& rng, int, std::vector<char>* keys) {
  const int count = rng() % 8 == 0 ? static_cast<int>(rng() % 90) : static_cast<int>(rng() % 2);
  const char key = rng() % 2 == 0 ? 'z' : 'x';
  keys->insert(keys->end(), count, key);
}

// ANC off and on, fixed and updating, with step-size keys that are ignored
// while ANC is off.
void gate_keys(std::mt19937& rng, int, std::vector<char>* keys) {
  static const char gates[] = {' ', 'j', 'm', 'n', 'r'};
  if (rng() % 5 == 0) {
    keys->push_back(gates[rng() % sizeof(gates)]);
  }
}

// Step size up in bursts so that the loop diverges again and again, down now
// and then, and the gates toggled, so the guard fires while adapting and fixed,
// with ANC on and off.
void storm_keys(std::mt19937& rng, int, std::vector<char>* keys) {
  const int roll = static_cast<int>(rng() % 10);
  if (roll < 4) {
    keys->insert(keys->end(), static_cast<size_t>(rng() % 25), 'm');
  } else if (roll < 6) {
    keys->insert(keys->end(), static_cast<size_t>(rng() % 25), 'n');
  } else if (roll == 6) {
    keys->push_back('j');
  } else if (roll == 7) {
    keys->push_back(' ');
  } else if (roll == 8) {
    keys->push_back('r');
  }
}

// Step size up until it overflows to infinity (about 6800 presses), then
// reversed, lowered (infinity stays infinity) and frozen now and then.
void infinity_keys(std::mt19937& rng, int block, std::vector<char>* keys) {
  if (block < 70) {
    keys->insert(keys->end(), 100, 'm');
    return;
  }
  static const char keys_after[] = {'m', 'n', 'r', 'j', ' ', 'x', 'z'};
  if (rng() % 3 == 0) {
    keys->push_back(keys_after[rng() % sizeof(keys_after)]);
  }
}

// Values no key produces, written straight into the fields between blocks: the
// fast path must follow the plain loop there too (and the tone cache must key
// on the exact frequency, signed zeros included).
void odd_fields(std::mt19937& rng, int block, CancellerState* state) {
  if (block % 7 != 0) {
    return;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  static const double step_sizes[] = {0.0001, 1e-300, 5e-324, 0.0, -0.0, 0.05, -0.3, 1e300};
  // (Not NaN or infinity: the tone itself would be NaN, which no 16-bit sample holds.)
  static const double freqs[] = {200.0, 0.0, -0.0, 1e9, -1e5, 3950.0, 4000.0, 123.456, 50.0};
  static const double momenta[] = {0.01, 0.0, 0.9, -0.5, 1.0, 1.5};
  static const int32_t tone_indices[] = {0, 7999, 7900, -3, 12345};
  switch (rng() % 6) {
  case 0:
    state->step_size = step_sizes[rng() % (sizeof(step_sizes) / sizeof(double))];
    break;
  case 1:
    state->step_size = rng() % 2 == 0 ? nan : -inf;
    break;
  case 2:
    state->noise_freq = freqs[rng() % (sizeof(freqs) / sizeof(double))];
    break;
  case 3:
    state->momentum = momenta[rng() % (sizeof(momenta) / sizeof(double))];
    break;
  case 4:
    state->tone_index = tone_indices[rng() % (sizeof(tone_indices) / sizeof(int32_t))];
    break;
  default:
    state->adapting = !state->adapting;
    break;
  }
}

const Scenario SCENARIOS[] = {
    // name, microphone, keys, poke, blocks, min guard fired, min NaN sums, infinite step
    {"StartSettingsSilence", SILENCE, no_keys, nullptr, 200, 0, 0, false},
    {"StartSettingsNoise", NOISE, no_keys, nullptr, 2000, 0, 0, false},
    {"RoomConverging", ROOM, no_keys, nullptr, 2000, 0, 0, false},
    {"EveryKey", ROOM, random_keys, nullptr, 2000, 1, 0, false},
    {"FrequencyChanges", ROOM, frequency_keys, nullptr, 2000, 0, 0, false},
    {"AncOffAndFixed", NOISE, gate_keys, nullptr, 2000, 0, 0, false},
    {"GuardStorm", LOUD_ROOM, storm_keys, nullptr, 2000, 2000, 0, false},
    {"StepSizeToInfinity", NOISE, infinity_keys, nullptr, 400, 1000, 100, true},
    {"OddFieldValues", NOISE, random_keys, odd_fields, 2000, 100, 1, false},
};

struct Case {
  CancellerKernel kernel;
  const Scenario* scenario;
};

const char* kernel_name(CancellerKernel kernel) {
  switch (kernel) {
  case CANCELLER_KERNEL_AUTO:
    return "Auto";
  case CANCELLER_KERNEL_PORTABLE:
    return "Portable";
  case CANCELLER_KERNEL_SSE2:
    return "Sse2";
  case CANCELLER_KERNEL_AVX:
    return "Avx";
  }
  return "Unknown";
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (CancellerKernel kernel : {CANCELLER_KERNEL_AUTO, CANCELLER_KERNEL_PORTABLE,
                                 CANCELLER_KERNEL_SSE2, CANCELLER_KERNEL_AVX}) {
    for (const Scenario& scenario : SCENARIOS) {
      cases.push_back({kernel, &scenario});
    }
  }
  return cases;
}

int16_t clip(double v) {
  if (v > 32767.0) {
    return 32767;
  }
  if (v < -32768.0) {
    return -32768;
  }
  return static_cast<int16_t>(v);
}

void fill_microphone(Microphone microphone, std::mt19937& rng, const PlaybackBlock& last,
                     CaptureBlock* in) {
  std::uniform_int_distribution<int> noise(-32768, 32767);
  std::uniform_int_distribution<int> hiss(-300, 300);
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    switch (microphone) {
    case SILENCE:
      in->samples[k] = 0;
      break;
    case NOISE:
      in->samples[k] = static_cast<int16_t>(noise(rng));
      break;
    case ROOM:
    case LOUD_ROOM: {
      // The tone arrives a few samples late and weaker, the anti-noise later
      // and with its sign turned; one block of delay stands for the rings.
      const double gain = microphone == ROOM ? 1.0 : 6.0;
      const double tone = 0.6 * last.frames[k >= 3 ? k - 3 : 0].left;
      const double anti = -0.45 * last.frames[k >= 7 ? k - 7 : 0].right;
      in->samples[k] = clip(gain * (tone + anti) + hiss(rng));
      break;
    }
    }
  }
}

class CancellerEquivalence : public testing::TestWithParam<Case> {};

TEST_P(CancellerEquivalence, SameFramesAndStateAfterEveryBlock) {
  const Case c = GetParam();
  if (!canceller_kernel_available(c.kernel)) {
    GTEST_SKIP() << kernel_name(c.kernel) << " is not available here";
  }
  const Scenario& scenario = *c.scenario;

  // Large: on the heap, not the stack.
  auto fast = std::make_unique<CancellerState>();
  auto plain = std::make_unique<CancellerState>();
  canceller_init(fast.get());
  canceller_init(plain.get());
  CaptureBlock in{};
  PlaybackBlock fast_out{};
  PlaybackBlock plain_out{};
  PlaybackBlock last_played{};
  ReferenceGuardCounts guard{0, 0};
  bool infinite_step_seen = false;

  std::mt19937 rng(20240601u + static_cast<unsigned>(&scenario - SCENARIOS));
  std::mt19937 key_rng(7u + static_cast<unsigned>(&scenario - SCENARIOS));
  // The console prints a menu for every key: standard output goes to the null
  // device for the whole run (opening it once: that is slow under Wine), and
  // the first difference is reported once it is back.
  std::string difference;
  int differing_block = -1;
  {
    QuietStdout quiet;
    for (int block = 0; block < scenario.blocks && difference.empty(); ++block) {
      std::vector<char> keys;
      scenario.keys(key_rng, block, &keys);
      for (char key : keys) {
        console_handle_key(fast.get(), key);
        console_handle_key(plain.get(), key);
      }
      if (scenario.poke != nullptr) {
        std::mt19937 poke_rng = key_rng; // the same writes on both
        scenario.poke(poke_rng, block, fast.get());
        scenario.poke(key_rng, block, plain.get());
      }
      infinite_step_seen = infinite_step_seen || std::isinf(plain->step_size);

      fill_microphone(scenario.microphone, rng, last_played, &in);
      std::memset(&fast_out, 0x55, sizeof(fast_out)); // every frame must be written
      canceller_process_block_using(fast.get(), &in, &fast_out, c.kernel);
      reference_process_block(plain.get(), &in, &plain_out, &guard);
      last_played = plain_out;

      difference = first_frame_difference(fast_out, plain_out);
      if (difference.empty()) {
        difference = first_difference(*fast, *plain);
      }
      differing_block = block;
    }
  }
  ASSERT_EQ(difference, "") << "block " << differing_block;
  EXPECT_GE(guard.fired, scenario.min_guard_fired);
  EXPECT_GE(guard.not_a_number, scenario.min_guard_nan);
  if (scenario.reaches_infinite_step) {
    EXPECT_TRUE(infinite_step_seen);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CancellerEquivalence, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(kernel_name(info.param.kernel)) +
                                  info.param.scenario->name;
                         });

// The guard's position cases, once per kernel; a kernel this processor lacks
// is reported skipped.
class CancellerGuardPosition : public testing::TestWithParam<CancellerKernel> {
protected:
  void SetUp() override {
    if (!canceller_kernel_available(GetParam())) {
      GTEST_SKIP() << kernel_name(GetParam()) << " is not available here";
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Kernels, CancellerGuardPosition,
                         testing::Values(CANCELLER_KERNEL_PORTABLE, CANCELLER_KERNEL_SSE2,
                                         CANCELLER_KERNEL_AVX),
                         [](const testing::TestParamInfo<CancellerKernel>& info) {
                           return std::string(kernel_name(info.param));
                         });

// The guard at each position of a group of samples computed together: a state
// whose weights make y(t) cross the limit exactly at the chosen sample, with the
// weights fixed (so the guard is the only thing that changes them) and adapting.
TEST_P(CancellerGuardPosition, EveryPositionInTheBlock) {
  const CancellerKernel kernel = GetParam();
  for (bool adapting : {false, true}) {
    for (int start = 0; start < 40; ++start) {
      auto fast = std::make_unique<CancellerState>();
      auto plain = std::make_unique<CancellerState>();
      canceller_init(fast.get());
      // Weights that give |y| just around the limit as the tone turns: the
      // guard fires at some samples of the block and not at others.
      for (int i = 0; i < TAP_COUNT; ++i) {
        fast->weights[i] = (i == 0 ? 1.3 : 0.0) + 1e-4 * (i % 5);
        fast->weight_delta[i] = 1e-6 * (i % 3);
      }
      for (int i = 0; i < TAP_COUNT; ++i) {
        fast->ref_hist[i] = 0.8 * std::sin(0.3 * i);
      }
      fast->adapting = adapting;
      fast->tone_index = start * 37;
      fast->ring_pos = (start * 11) % TAP_COUNT;
      *plain = *fast;
      CaptureBlock in{};
      for (int k = 0; k < BLOCK_LENGTH; ++k) {
        in.samples[k] = static_cast<int16_t>((k * 997 + start * 131) % 20000 - 10000);
      }
      PlaybackBlock fast_out{};
      PlaybackBlock plain_out{};
      ReferenceGuardCounts guard{0, 0};
      canceller_process_block_using(fast.get(), &in, &fast_out, kernel);
      reference_process_block(plain.get(), &in, &plain_out, &guard);
      ASSERT_EQ(first_frame_difference(fast_out, plain_out), "")
          << kernel_name(kernel) << " adapting " << adapting << " start " << start;
      ASSERT_EQ(first_difference(*fast, *plain), "")
          << kernel_name(kernel) << " adapting " << adapting << " start " << start;
      ASSERT_GE(guard.fired, 1);
    }
  }
}

// The guard at chosen samples of an adapting block: the microphone is silent
// but for full-scale clicks, and with a step size of 1 each click makes that
// very sample's sum far beyond the limit (the weights become mu x e, so y is
// about the sum of x squared), while silence leaves the cleared weights at
// zero. The positions cover the start and the end of a block, where a
// kernel's groups of samples are incomplete, and events close together, after
// which a kernel goes on from the next sample with a few samples left.
TEST_P(CancellerGuardPosition, ClicksAtChosenSamples) {
  const std::vector<std::vector<int>> clicks = {
      {0},    {1},    {2},      {3},      {4},          {5},
      {7},    {11},   {12},     {13},     {15},         {16},
      {100},  {183},  {184},    {187},    {188},        {191},
      {192},  {195},  {196},    {197},    {198},        {199},
      {0, 1}, {5, 6}, {3, 190}, {0, 199}, {10, 11, 12}, {8, 16, 24, 196, 197, 198, 199}};
  const CancellerKernel kernel = GetParam();
  for (const std::vector<int>& at : clicks) {
    auto fast = std::make_unique<CancellerState>();
    canceller_init(fast.get());
    fast->step_size = 1.0;
    auto plain = std::make_unique<CancellerState>(*fast);
    CaptureBlock in{};
    PlaybackBlock fast_out{};
    PlaybackBlock plain_out{};
    ReferenceGuardCounts guard{0, 0};
    // A silent block first, so the whole history holds the tone.
    canceller_process_block_using(fast.get(), &in, &fast_out, kernel);
    reference_process_block(plain.get(), &in, &plain_out, &guard);
    for (int k : at) {
      in.samples[k] = 32767;
    }
    canceller_process_block_using(fast.get(), &in, &fast_out, kernel);
    reference_process_block(plain.get(), &in, &plain_out, &guard);
    const std::string where =
        std::string(kernel_name(kernel)) + ", clicks at " + testing::PrintToString(at);
    ASSERT_EQ(guard.fired, static_cast<long>(at.size())) << where;
    for (int k : at) {
      ASSERT_EQ(plain_out.frames[k].right, 0) << where << ": frame " << k;
    }
    ASSERT_EQ(first_frame_difference(fast_out, plain_out), "") << where;
    ASSERT_EQ(first_difference(*fast, *plain), "") << where;
  }
}

// The tone cache across frequency changes: each frequency runs a little over
// one tone period (8000 samples), so its whole table is filled before the next
// one comes, and any entry kept from the previous frequency would show. Signed
// zeros give tones that differ only in the sign of their zeros.
TEST(CancellerToneCache, FrequencyChangesAfterAFullTable) {
  const std::vector<std::vector<double>> sequences = {
      {200.0, 350.0, 200.0}, {3950.0, 50.0}, {0.0, -0.0, 0.0}};
  for (const std::vector<double>& freqs : sequences) {
    auto fast = std::make_unique<CancellerState>();
    canceller_init(fast.get());
    auto plain = std::make_unique<CancellerState>(*fast);
    CaptureBlock in{};
    PlaybackBlock fast_out{};
    PlaybackBlock plain_out{};
    std::mt19937 rng(3);
    for (size_t f = 0; f < freqs.size(); ++f) {
      fast->noise_freq = plain->noise_freq = freqs[f];
      for (int block = 0; block < TONE_PERIOD / BLOCK_LENGTH + 1; ++block) {
        for (int k = 0; k < BLOCK_LENGTH; ++k) {
          in.samples[k] = static_cast<int16_t>(static_cast<int>(rng() % 4001) - 2000);
        }
        canceller_process_block(fast.get(), &in, &fast_out);
        reference_process_block(plain.get(), &in, &plain_out);
        ASSERT_EQ(first_frame_difference(fast_out, plain_out), "") << "frequency " << f;
        ASSERT_EQ(first_difference(*fast, *plain), "") << "frequency " << f << " block " << block;
      }
    }
  }
}

// A state that never went through canceller_init but was zeroed and given its
// start values by hand, and a copy of a running state, continue exactly as the
// plain loop: the tone cache needs no more than a zeroed state, and it travels
// with a copy.
TEST(CancellerToneCache, ZeroedAndCopiedStatesMatchThePlainLoop) {
  auto fast = std::make_unique<CancellerState>(); // value-initialised: all zero
  fast->step_size = CANCELLER_START_STEP_SIZE;
  fast->momentum = CANCELLER_START_MOMENTUM;
  fast->noise_freq = CANCELLER_START_NOISE_FREQ;
  fast->anc_on = true;
  fast->adapting = true;
  auto plain = std::make_unique<CancellerState>(*fast);
  CaptureBlock in{};
  PlaybackBlock fast_out{};
  PlaybackBlock plain_out{};
  std::mt19937 rng(99);
  for (int block = 0; block < 100; ++block) {
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      in.samples[k] = static_cast<int16_t>(static_cast<int>(rng() % 4001) - 2000);
    }
    if (block == 50) {
      auto copy = std::make_unique<CancellerState>(*fast);
      fast = std::move(copy);
    }
    canceller_process_block(fast.get(), &in, &fast_out);
    reference_process_block(plain.get(), &in, &plain_out);
    ASSERT_EQ(first_frame_difference(fast_out, plain_out), "") << "block " << block;
    ASSERT_EQ(first_difference(*fast, *plain), "") << "block " << block;
  }
}

// A tone cache filled whole from a table: the same frames and state as the
// plain loop over more than a period, from the start and from a counter just
// before the wrap. A table of another frequency (-0 against 0 among them)
// leaves the state as it was, bit for bit.
TEST(CancellerToneCache, TakenFromATableMatchesThePlainLoop) {
  struct TableCase {
    double freq;
    double table_freq;
    int32_t tone_index;
  };
  const std::vector<TableCase> cases = {{200.0, 200.0, 0},  {3950.0, 3950.0, 7900},
                                        {50.0, 50.0, 4321}, {200.0, 250.0, 0},
                                        {0.0, -0.0, 0},     {1234.5, 1234.5, 7999}};
  auto table = std::make_unique<ToneTable>();
  for (const TableCase& c : cases) {
    auto fast = std::make_unique<CancellerState>();
    canceller_init(fast.get());
    fast->noise_freq = c.freq;
    fast->tone_index = c.tone_index;
    auto plain = std::make_unique<CancellerState>(*fast);
    tone_table_fill(table.get(), c.table_freq);
    auto before = std::make_unique<CancellerState>(*fast);
    canceller_take_tone(fast.get(), table.get());
    const bool same_freq = std::memcmp(&c.freq, &c.table_freq, sizeof(double)) == 0;
    const std::string where = "frequency " + std::to_string(c.freq) + ", table " +
                              std::to_string(c.table_freq) + ", from " +
                              std::to_string(c.tone_index);
    if (!same_freq) {
      ASSERT_EQ(std::memcmp(fast.get(), before.get(), sizeof(CancellerState)), 0) << where;
    }
    CaptureBlock in{};
    PlaybackBlock fast_out{};
    PlaybackBlock plain_out{};
    std::mt19937 rng(5);
    for (int block = 0; block < TONE_PERIOD / BLOCK_LENGTH + 2; ++block) {
      for (int k = 0; k < BLOCK_LENGTH; ++k) {
        in.samples[k] = static_cast<int16_t>(static_cast<int>(rng() % 4001) - 2000);
      }
      canceller_process_block(fast.get(), &in, &fast_out);
      reference_process_block(plain.get(), &in, &plain_out);
      ASSERT_EQ(first_frame_difference(fast_out, plain_out), "") << where << " block " << block;
      ASSERT_EQ(first_difference(*fast, *plain), "") << where << " block " << block;
    }
  }
}

} // namespace
