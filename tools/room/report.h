// The reports of a simulated run: the per-second table, the summary, the CSV of
// per-block levels and the convergence plot.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "canceller/canceller.h"
#include "platform/room/room_model.h"
#include "tools/room/key_script.h"
#include "tools/room/sim.h"

// The canceller's settings once the keys due up to and including block `block`
// have been served (replayed silently from the start values).
CancellerState settings_before_block(const std::vector<KeyEvent>& keys, uint64_t block);

// "200 Hz  0.00004710  normal  on  updating"
std::string describe_settings(const CancellerState& settings);

void print_second_table(FILE* out, const RoomBlockLevels* levels, uint64_t blocks,
                        const std::vector<KeyEvent>& keys);
void print_summary(FILE* out, const RunSummary& summary, uint64_t blocks);

bool write_level_csv(const std::string& path, const RoomBlockLevels* levels, uint64_t blocks,
                     std::string* error);
bool plot_convergence(const std::string& path, const RoomBlockLevels* levels, uint64_t blocks,
                      const std::vector<KeyEvent>& keys, const RunSummary& summary,
                      std::string* error);
