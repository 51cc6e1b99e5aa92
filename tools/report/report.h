// The reports of a simulated run: the per-second table, the summary, the CSV of
// per-block levels, the convergence plot and the WAV files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "canceller/canceller.h"
#include "sim/key_script.h"
#include "sim/lock_step.h"
#include "sim/room_model.h"
#include "tools/cli/output.h"

// The canceller's settings once the keys due up to and including block `block`
// have been served (replayed silently from the start values).
CancellerState settings_before_block(const std::vector<KeyEvent>& keys, uint64_t block);

// The tone's frequency in each block written: figures[b].played_freq.
void fill_played_frequencies(const std::vector<KeyEvent>& keys, BlockFigures* figures,
                             uint64_t blocks);

// "200 Hz  0.00004710  normal  on  updating"
std::string describe_settings(const CancellerState& settings);

void print_second_table(FILE* out, const BlockFigures* figures, uint64_t blocks,
                        const std::vector<KeyEvent>& keys);
// The summary of a run's `blocks` figures. Where the tone changed during the
// run, each time reached names the tone it belongs to.
void print_summary(FILE* out, const RunSummary& summary, const BlockFigures* figures,
                   uint64_t blocks);

// The clipping warning on standard error, when the microphone clipped.
void warn_clipping(const char* command, const RunSummary& summary, uint64_t blocks);

bool write_level_csv(OutputFile* out, const BlockFigures* figures, uint64_t blocks,
                     std::string* why);
bool plot_convergence(OutputFile* out, const BlockFigures* figures, uint64_t blocks,
                      const std::vector<KeyEvent>& keys, const RunSummary& summary,
                      std::string* why);

// 16-bit PCM WAV at SAMPLE_RATE into `out`.
bool write_wav(OutputFile* out, int channels, const int16_t* samples, uint64_t frames,
               std::string* why);

// Mono 32-bit float WAV at SAMPLE_RATE into `out`, the samples as they are
// (an impulse response's taps), with no PEAK chunk: that chunk holds the time
// of writing, and the same samples give the same bytes.
bool write_wav_float(OutputFile* out, const double* samples, uint64_t frames, std::string* why);

// "not reached" times are empty fields in a CSV.
std::string csv_time(double seconds);
// A figure that is not there (NAN) is an empty field.
std::string csv_number(double value, const char* format);
