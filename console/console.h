// Operator console: the key menu, the key commands within their limits, and the
// status line of each change, all on standard output.
#pragma once

#include "canceller/canceller.h"

// Key codes that the console acts on.
constexpr char KEY_ENTER = 13;
constexpr char KEY_SPACE = 32;

// Prints the six-line start menu.
void console_show_menu();

// Prints the five-line menu, then applies `key` to the canceller's settings and
// prints its status line. Enter (13) only shows the menu: the caller stops.
void console_handle_key(CancellerState* state, char key);
