// Operator console: the key menu, the key commands within their limits, and the
// status line of each change, all on standard output.
#pragma once

#include "canceller/canceller.h"

// Key codes that the console acts on.
constexpr char KEY_ENTER = 13;
constexpr char KEY_SPACE = 32;

// The tones the z and x keys reach: 50, 100, .., 3950 Hz.
constexpr int FREQ_LOWEST = 50;
constexpr int FREQ_HIGHEST = 3950;
constexpr int FREQ_STEP = 50;

// The step size's keys: n multiplies it by 0.9, m by 10/9, each rounded as
// written here (m: times 10, then divided by 9). The tools that count presses
// from the start value (CANCELLER_START_STEP_SIZE) go through these, so that
// their step sizes are the console's bit for bit.
constexpr double step_size_down(double step) {
  return step * 0.9;
}

constexpr double step_size_up(double step) {
  return (step * 10.0) / 9.0;
}

// `step` after `presses` presses: -k is k presses of n, +k is k presses of m.
constexpr double step_size_after_presses(double step, int presses) {
  for (int p = 0; p < presses; ++p) {
    step = step_size_up(step);
  }
  for (int p = 0; p > presses; --p) {
    step = step_size_down(step);
  }
  return step;
}

// Prints the six-line start menu.
void console_show_menu();

// Prints the five-line menu, then applies `key` to the canceller's settings and
// prints its status line. Enter (13) only shows the menu: the caller stops.
void console_handle_key(CancellerState* state, char key);
