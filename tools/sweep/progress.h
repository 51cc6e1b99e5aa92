// The sweep's progress bar on standard error, when it is a terminal.
#pragma once

#include <cstddef>

// Draws "[###....] D/T cases, H:MM:SS left" over the line before: one line,
// never wider than the terminal: the bar shrinks first, then goes.
void draw_progress(size_t done, size_t total, double left);
