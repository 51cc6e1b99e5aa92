// The sweep's heat map: a gnuplot script of one panel per extra delay and
// direction, a cell per case done, coloured by its cancellation, and with
// --theory the loop's theory over each panel; gnuplot draws it.
#pragma once

#include <string>
#include <vector>

#include "tools/cli/options.h"
#include "tools/cli/output.h"
#include "tools/sweep/grid.h"

// The heat map of the cases done, over the options' grid.
bool plot_sweep(OutputFile* out, const std::vector<SweepCase>& cases, const Options& o,
                double seconds, std::string* why);
