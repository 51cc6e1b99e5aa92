// The sweep's progress bar on standard error, when it is a terminal.
#pragma once

#include <cstddef>
#include <string>

// Draws "[###....] D/T cases, STATE" over the line before: one line, never
// wider than the terminal: the bar shrinks first, then goes. `state` is the
// time left ("0:01:30 left"), or why no more cases run.
void draw_progress(size_t done, size_t total, const std::string& state);
