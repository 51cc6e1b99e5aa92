// Fuzz target over the canceller and the key handler together. The input bytes
// decode into a sequence of operations, blocks of audio and key codes
// interleaved as the main loop would interleave them, and every operation is
// followed by a check of the output ranges and of the state's invariants. Any
// violation aborts, which libFuzzer reports as a crash with the input that
// caused it.
//
// Encoding: one tag byte per operation, then its arguments.
//   tag % 4 == 0  key:          1 byte code (0..255)
//   tag % 4 == 1  key repeated: 1 byte code, 1 byte count - 1 (1..256 presses)
//   tag % 4 == 2  raw block:    400 bytes, 200 little-endian samples (missing bytes
//                               read as 0), processed (tag >> 2) % 8 + 1 times
//   tag % 4 == 3  made block:   pattern (tag >> 2) % 8, 1 byte parameter, 1 byte
//                               count (count % 16 + 1 blocks)
// An input runs at most 64 blocks (1.6 s of audio), which keeps the fuzzer fast;
// the long floods are tests of their own.
// The made blocks are the hostile inputs that random bytes rarely hit: silence,
// full-scale squares, the two rails, full-scale noise, and the program's own
// output fed back as a room would (in phase, inverted, with saturation).
//
// What must hold after every block:
//   - every left sample within 0.8 of full scale, every right within 0.99;
//   - with the anti-noise off, every right sample is 0;
//   - ring_pos and tone_index have moved on by one block, modulo their periods;
//   - no array of the state holds a NaN or an infinity. The guard clears the
//     weights whenever the sum is beyond 0.99 or not a number, and a weight or a
//     weight change that is not finite always makes the sum not finite, so
//     nothing that is not finite survives a step in weights or weight_delta;
//     the histories only ever hold finite values;
//   - the parameters a block must not touch (step size, momentum, frequency,
//     the two flags) are unchanged.
// What must hold after every key:
//   - noise_freq is a multiple of 50 within 50..3950;
//   - only the field that the key commands changes, as the command says; any
//     other key, and a gated key while the anti-noise is off, changes nothing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "canceller/canceller.h"
#include "console/console.h"

namespace {

constexpr int LEFT_LIMIT = 26214;  // 0.8 * 32768, truncated
constexpr int RIGHT_LIMIT = 32440; // 0.99 * 32768, truncated
constexpr int MAX_BLOCKS_PER_INPUT = 64;

[[noreturn]] void fail(const char* what, long detail) {
  std::fprintf(stderr, "invariant violated: %s (%ld)\n", what, detail);
  std::abort();
}

#define CHECK(cond, detail)                                                                        \
  do {                                                                                             \
    if (!(cond))                                                                                   \
      fail(#cond, static_cast<long>(detail));                                                      \
  } while (0)

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos;
  bool more() const {
    return pos < size;
  }
  uint8_t byte() {
    return pos < size ? data[pos++] : 0;
  }
};

struct Run {
  CancellerState state;
  CaptureBlock in;
  PlaybackBlock out;
  int blocks;
  uint32_t noise;
};

bool arrays_equal(const double* a, const double* b) {
  return std::memcmp(a, b, sizeof(double) * TAP_COUNT) == 0;
}

bool histories_equal(const CancellerState& a, const CancellerState& b) {
  return a.tone_index == b.tone_index && a.ring_pos == b.ring_pos && a.momentum == b.momentum &&
         arrays_equal(a.error_hist, b.error_hist) && arrays_equal(a.ref_hist, b.ref_hist) &&
         arrays_equal(a.out_hist, b.out_hist) && arrays_equal(a.weights, b.weights) &&
         arrays_equal(a.weight_delta, b.weight_delta);
}

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void check_frequency(const CancellerState& s) {
  CHECK(s.noise_freq >= 50.0 && s.noise_freq <= 3950.0, s.noise_freq);
  CHECK(std::fmod(s.noise_freq, 50.0) == 0.0, s.noise_freq);
}

void check_state(const CancellerState& s) {
  CHECK(s.ring_pos >= 0 && s.ring_pos < TAP_COUNT, s.ring_pos);
  CHECK(s.tone_index >= 0 && s.tone_index < TONE_PERIOD, s.tone_index);
  check_frequency(s);
  CHECK(s.momentum == CANCELLER_START_MOMENTUM, 0);
  CHECK(!std::isnan(s.step_size), 0);
  for (int i = 0; i < TAP_COUNT; ++i) {
    CHECK(std::isfinite(s.weights[i]), i);
    CHECK(std::isfinite(s.weight_delta[i]), i);
    CHECK(std::isfinite(s.out_hist[i]) && std::fabs(s.out_hist[i]) <= 0.99, i);
    CHECK(s.error_hist[i] >= -1.0 && s.error_hist[i] < 1.0, i);
    CHECK(std::fabs(s.ref_hist[i]) <= 0.8, i);
  }
}

void process(Run& run) {
  const CancellerState before = run.state;
  canceller_process_block(&run.state, &run.in, &run.out);
  ++run.blocks;
  const CancellerState& s = run.state;
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const int left = run.out.frames[k].left;
    const int right = run.out.frames[k].right;
    CHECK(left >= -LEFT_LIMIT && left <= LEFT_LIMIT, left);
    CHECK(right >= -RIGHT_LIMIT && right <= RIGHT_LIMIT, right);
    CHECK(s.anc_on || right == 0, right);
  }
  CHECK(s.ring_pos == (before.ring_pos + BLOCK_LENGTH) % TAP_COUNT, s.ring_pos);
  CHECK(s.tone_index == (before.tone_index + BLOCK_LENGTH) % TONE_PERIOD, s.tone_index);
  CHECK(same_bits(s.step_size, before.step_size), 0);
  CHECK(s.noise_freq == before.noise_freq, s.noise_freq);
  CHECK(s.anc_on == before.anc_on && s.adapting == before.adapting, 0);
  check_state(s);
}

void press(Run& run, uint8_t code) {
  const CancellerState before = run.state;
  console_handle_key(&run.state, static_cast<char>(code));
  const CancellerState& s = run.state;
  check_frequency(s);
  CHECK(histories_equal(before, s), code);

  bool step_changes = false;
  bool anc_changes = false;
  bool adapting_changes = false;
  bool freq_changes = false;
  const bool gated_open = before.anc_on;
  switch (code) {
  case 'z':
    freq_changes = true;
    CHECK(s.noise_freq == (before.noise_freq > 100.0 ? before.noise_freq - 50.0 : 50.0),
          s.noise_freq);
    break;
  case 'x':
    freq_changes = true;
    CHECK(s.noise_freq == (before.noise_freq < 3900.0 ? before.noise_freq + 50.0 : 3950.0),
          s.noise_freq);
    break;
  case ' ':
    anc_changes = true;
    CHECK(s.anc_on != before.anc_on, code);
    break;
  case 'm':
    step_changes = gated_open;
    CHECK(std::fabs(s.step_size) >= std::fabs(before.step_size), code);
    CHECK(std::signbit(s.step_size) == std::signbit(before.step_size), code);
    break;
  case 'n':
    step_changes = gated_open;
    CHECK(std::fabs(s.step_size) <= std::fabs(before.step_size), code);
    CHECK(std::signbit(s.step_size) == std::signbit(before.step_size), code);
    break;
  case 'r':
    step_changes = gated_open;
    CHECK(!gated_open || same_bits(s.step_size, -before.step_size), code);
    break;
  case 'j':
    adapting_changes = gated_open;
    CHECK(!gated_open || s.adapting != before.adapting, code);
    break;
  default:
    break;
  }
  if (!freq_changes) {
    CHECK(s.noise_freq == before.noise_freq, code);
  }
  if (!step_changes) {
    CHECK(same_bits(s.step_size, before.step_size), code);
  }
  if (!anc_changes) {
    CHECK(s.anc_on == before.anc_on, code);
  }
  if (!adapting_changes) {
    CHECK(s.adapting == before.adapting, code);
  }
}

int16_t saturate(double v) {
  if (v >= 32767.0) {
    return 32767;
  }
  if (v <= -32768.0) {
    return -32768;
  }
  return static_cast<int16_t>(v);
}

void make_block(Run& run, int pattern, uint8_t param) {
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    int16_t v = 0;
    switch (pattern) {
    case 0:
      v = 0;
      break;
    case 1: { // full-scale square, half period param + 1 samples
      const int half = param + 1;
      v = ((run.blocks * BLOCK_LENGTH + k) / half) % 2 ? INT16_MIN : INT16_MAX;
      break;
    }
    case 2:
      v = INT16_MIN;
      break;
    case 3:
      v = INT16_MAX;
      break;
    case 4: // full-scale white noise
      run.noise = run.noise * 1664525u + 1013904223u + param;
      v = static_cast<int16_t>(run.noise >> 16);
      break;
    case 5: // the last block played, both channels summed, as a room would
      v = saturate(run.out.frames[k].left + run.out.frames[k].right * (1.0 + param / 64.0));
      break;
    case 6: // the same with the anti-noise speaker's polarity reversed
      v = saturate(run.out.frames[k].left - run.out.frames[k].right * (1.0 + param / 64.0));
      break;
    default: // only the tone, scaled by param / 32 and saturated
      v = saturate(run.out.frames[k].left * (param / 32.0));
      break;
    }
    run.in.samples[k] = v;
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The key handler prints a menu for every key; the fuzzer has no use for it.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Run run;
  canceller_init(&run.state);
  std::memset(&run.in, 0, sizeof run.in);
  std::memset(&run.out, 0, sizeof run.out);
  run.blocks = 0;
  run.noise = 1;
  check_state(run.state);

  Reader in{data, size, 0};
  while (in.more() && run.blocks < MAX_BLOCKS_PER_INPUT) {
    const uint8_t tag = in.byte();
    switch (tag % 4) {
    case 0:
      press(run, in.byte());
      break;
    case 1: {
      const uint8_t code = in.byte();
      const int count = in.byte() + 1;
      for (int i = 0; i < count; ++i) {
        press(run, code);
      }
      break;
    }
    case 2: {
      for (int k = 0; k < BLOCK_LENGTH; ++k) {
        const uint8_t lo = in.byte();
        const uint8_t hi = in.byte();
        run.in.samples[k] = static_cast<int16_t>(static_cast<uint16_t>(lo | hi << 8));
      }
      const int count = (tag >> 2) % 8 + 1;
      for (int i = 0; i < count; ++i) {
        process(run);
      }
      break;
    }
    default: {
      const int pattern = (tag >> 2) % 8;
      const uint8_t param = in.byte();
      const int count = in.byte() % 16 + 1;
      for (int i = 0; i < count && run.blocks < MAX_BLOCKS_PER_INPUT; ++i) {
        make_block(run, pattern, param);
        process(run);
      }
      break;
    }
    }
  }
  return 0;
}
