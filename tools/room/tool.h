// What the anc-room subcommands share: room options, number parsing, the
// program's standard output, and the writers of WAV, CSV and PNG files.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/anc.h"
#include "platform/room/room_model.h"

// Exit statuses: 0 done, 1 a file or run failed, 2 bad command line or script.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

int cmd_live(int argc, char** argv);
int cmd_run(int argc, char** argv);
int cmd_process(int argc, char** argv);
int cmd_sweep(int argc, char** argv);

// Prints "anc-room SUBCOMMAND: MESSAGE" to standard error.
void report_error(const char* subcommand, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Room options, shared by live, run and sweep.
enum RoomOptionCode {
  OPT_NOISE_GAIN = 1000,
  OPT_NOISE_DELAY,
  OPT_NOISE_INVERT,
  OPT_ANTI_GAIN,
  OPT_ANTI_DELAY,
  OPT_ANTI_INVERT,
  OPT_BACKGROUND,
  OPT_SEED,
  OPT_FIRST_FREE,
};

#define ROOM_LONG_OPTIONS                                                                          \
  {"noise-gain", required_argument, nullptr, OPT_NOISE_GAIN},                                      \
      {"noise-delay", required_argument, nullptr, OPT_NOISE_DELAY},                                \
      {"noise-invert", no_argument, nullptr, OPT_NOISE_INVERT},                                    \
      {"anti-gain", required_argument, nullptr, OPT_ANTI_GAIN},                                    \
      {"anti-delay", required_argument, nullptr, OPT_ANTI_DELAY},                                  \
      {"anti-invert", no_argument, nullptr, OPT_ANTI_INVERT},                                      \
      {"background", required_argument, nullptr, OPT_BACKGROUND}, {                                \
    "seed", required_argument, nullptr, OPT_SEED                                                   \
  }

extern const char* const ROOM_OPTIONS_HELP;

// Applies one room option; returns false (after reporting) when its value is bad.
bool apply_room_option(const char* subcommand, int code, const char* value,
                       RoomModelConfig* config);

bool parse_double(const char* text, double* value);
bool parse_long(const char* text, long* value);

// The program's own printf output (menus and status lines) goes to `path`
// (/dev/null when empty) from now on; the tool's own output goes to the FILE
// returned, which is the original standard output. Returns nullptr on failure.
FILE* divert_program_output(const std::string& path);

// WAV files through libsndfile: 16-bit PCM at SAMPLE_RATE.
bool write_wav(const std::string& path, int channels, const int16_t* samples, uint64_t frames,
               std::string* error);

// Runs gnuplot on `script` (which reads its data inline); false if it failed.
bool run_gnuplot(const std::string& script, std::string* error);
