// Sweeps spread over many machines. `sweep --shard K/N` runs the cases whose
// index in the grid's order is K modulo N: every case is in exactly one of
// the N shards, the shards differ by at most one case and each takes cases
// from the whole grid (so no shard gets only the slow or only the fast part),
// and the same grid always gives the same shards. `merge` joins the shards'
// CSVs into the sweep's.
#pragma once

#include <cstddef>
#include <string>

#include "tools/cli/options.h"

// "K/N": K from 0 to N - 1, N from 1 to MAX_SHARDS.
constexpr long MAX_SHARDS = 1000000;
bool parse_shard(const char* text, long* index, long* count);

// Whether the case at `case_index` in the grid's order is in the options' shard.
bool in_shard(const Options& o, size_t case_index);

// The options that make the grid, as the CSV records it
// ("--freqs 50:3950:50 --presses -40:10:2 --directions normal,reverse --delays 0").
std::string describe_grid(const Options& o);

// Applies options of the sweep recorded as text (describe_room, describe_grid) to `o`;
// false, with the option in `why`, when one is not an option or its value is
// outside its limits.
bool apply_recorded_options(const std::string& text, Options* o, std::string* why);
