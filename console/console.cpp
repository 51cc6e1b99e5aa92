// Operator console. The settings it changes live in the canceller's state; the
// console itself remembers nothing. Every text goes through printf unchanged,
// typos included, because operators and their scripts know them as they are.
#include "console/console.h"

#include <cstdio>

namespace {

void show_repeated_menu() {
  std::printf("\n\n[z] Noise Freq Down, [x] Noise Freq Up\n");
  std::printf("[n] Step-Size  Down, [m] Step-Size  Up\n");
  std::printf("[j] ANC Update <=> Fix\n");
  std::printf("[space] ANC on/off\n");
  std::printf("[Enter] Stop\n\n");
}

} // namespace

void console_show_menu() {
  std::printf("\n[z] Noise Freq Down, [x] Noise Freq Up\n");
  std::printf("[n] Step-Size  Down, [m] Step-Size  Up\n");
  std::printf("[j] ANC Update <=> Fix\n");
  std::printf("[r] Update Direction normal/reverse\n");
  std::printf("[space] ANC on/off\n");
  std::printf("[Enter] Stop\n\n");
}

void console_handle_key(CancellerState* state, char key) {
  show_repeated_menu();

  if (key == KEY_SPACE) {
    state->anc_on = !state->anc_on;
    if (state->anc_on) {
      std::printf("ANC on (Step-Size = %.8f)\n", state->step_size);
    } else {
      std::printf("ANC off\n");
    }
  } else if (key == 'z') {
    state->noise_freq = state->noise_freq - FREQ_STEP;
    if (state->noise_freq <= FREQ_LOWEST) {
      state->noise_freq = FREQ_LOWEST;
    }
    std::printf("Frequency = %5.0f[Hz]\n", state->noise_freq);
  } else if (key == 'x') {
    state->noise_freq = state->noise_freq + FREQ_STEP;
    if (state->noise_freq >= FREQ_HIGHEST) {
      state->noise_freq = FREQ_HIGHEST;
    }
    std::printf("Ferquency = %5.0f[Hz]\n", state->noise_freq);
  } else if (!state->anc_on) {
    // Step size, direction and freezing are locked while the anti-noise is off.
  } else if (key == 'm') {
    state->step_size = step_size_up(state->step_size);
    std::printf("Step-Size = %.8f\n", state->step_size);
  } else if (key == 'n') {
    state->step_size = step_size_down(state->step_size);
    std::printf("Step-Size = %.8f\n", state->step_size);
  } else if (key == 'j') {
    state->adapting = !state->adapting;
    if (state->adapting) {
      std::printf("ANC is updating.\n");
    } else {
      std::printf("ANC is fixed.\n");
    }
  } else if (key == 'r') {
    state->step_size = -state->step_size;
    if (state->step_size > 0.0) {
      std::printf("normal\n");
    } else if (state->step_size < 0.0) {
      std::printf("reverse\n");
    }
  }
}
