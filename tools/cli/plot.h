// gnuplot, for the plots of run and sweep: PNG or SVG by the file name's
// ending, its errors turned into one line.
#pragma once

#include <string>

#include "tools/cli/output.h"

// Whether gnuplot is there and draws the picture `name` asks for (.png through
// pngcairo, .svg through svg); checked before a run, so that a long run does
// not end in a plot that cannot be drawn.
bool gnuplot_check(const std::string& name, std::string* why);

// Runs gnuplot on `script` (which sets neither the terminal nor the output),
// the picture `width` x `height` pixels going into `out` (opened here). On a
// fault `why` is one line: what gnuplot said, or why it did not run.
bool gnuplot_draw(const std::string& script, int width, int height, OutputFile* out,
                  std::string* why);

// 'text' as a gnuplot string in single quotes.
std::string gnuplot_quote(const std::string& text);
