// A fixed closed-loop run of the canceller and the console, written out so that
// two builds can be compared sample by sample (the Linux build and the Windows
// build under Wine: see cross_build.sh).
//
//   canceller_trace FILE
//
// The microphone hears the mean of the two channels 113 samples after they are
// played, truncated to 16 bits as a device would deliver it. Keys, served
// between blocks as the main loop does: n 29 times at the start, x (250 Hz)
// after 5 s, j (fixed) after 7.5 s; 400 blocks in all. FILE gets one line per
// block ("B index, 200 left samples, 200 right samples"), then the settings
// and every weight and weight change with 17 significant digits. The menus go
// to standard output.
#include <cstdio>

#include "canceller/canceller.h"
#include "console/console.h"

namespace {

constexpr int BLOCKS = 400;
constexpr int PATH_DELAY = 113;

struct Key {
  int block;
  char key;
};
constexpr Key KEYS[] = {{200, 'x'}, {300, 'j'}};

CancellerState state;
int16_t heard[BLOCKS * BLOCK_LENGTH + PATH_DELAY];

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  canceller_init(&state);
  for (int i = 0; i < 29; ++i) {
    console_handle_key(&state, 'n');
  }
  CaptureBlock in{};
  PlaybackBlock played{};
  for (int b = 0; b < BLOCKS; ++b) {
    for (const Key& key : KEYS) {
      if (key.block == b) {
        console_handle_key(&state, key.key);
      }
    }
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      in.samples[k] = heard[b * BLOCK_LENGTH + k];
    }
    canceller_process_block(&state, &in, &played);
    std::fprintf(out, "B %d", b);
    for (const PlaybackFrame& frame : played.frames) {
      std::fprintf(out, " %d", frame.left);
    }
    for (const PlaybackFrame& frame : played.frames) {
      std::fprintf(out, " %d", frame.right);
    }
    std::fprintf(out, "\n");
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      const PlaybackFrame& frame = played.frames[k];
      heard[b * BLOCK_LENGTH + k + PATH_DELAY] =
          static_cast<int16_t>((frame.left + frame.right) / 2);
    }
  }
  std::fprintf(out, "S %.17g %.17g %d %d\n", state.step_size, state.noise_freq, state.tone_index,
               state.ring_pos);
  for (int i = 0; i < TAP_COUNT; ++i) {
    std::fprintf(out, "W %d %.17g %.17g\n", i, state.weights[i], state.weight_delta[i]);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
