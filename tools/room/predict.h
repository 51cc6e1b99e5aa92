// anc-room predict and the theory's drawings that other commands share.
#pragma once

#include <string>
#include <vector>

#include "tools/room/theory.h"

int cmd_predict(int argc, char** argv);

// The theory map: the axes of the sweep's heat map (frequency against presses,
// one panel per direction), coloured by the predicted cancellation after
// `map_seconds`, with the predicted ceiling and the +-90 degree boundary.
bool plot_theory_map(const std::string& path, const TheoryRoom& room, const std::vector<int>& freqs,
                     const std::vector<int>& presses, double map_seconds, int jobs,
                     std::string* error);
