// What the anc-room commands share: the command table, the exit statuses, the
// messages, and number parsing.
//
// A command is a file that defines its Command (name, help texts, function over
// the parsed options) and a line in COMMANDS (main.cpp); the options it takes
// name it in their `commands` field in the option table (options.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/key_script.h"
#include "tools/cli/options.h"
#include "tools/cli/output.h"

// Exit statuses: 0 done, 1 a file or run failed, 2 bad command line or script,
// 130 interrupted (a sweep that kept its finished cases).
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INTERRUPTED = 130;

#ifndef ANC_VERSION
#define ANC_VERSION "unknown"
#endif

struct Command {
  const char* name;
  const char* operands;    // in the usage line, e.g. "IN.wav OUT.wav"; "" for none
  int operand_count;       // exactly this many; -1: one or more
  const char* summary;     // one line, for 'anc-room --help'
  const char* description; // the help page's text before the options
  const char* notes;       // the help page's text after the options, or ""
  int (*run)(const Options& options);
};

extern const Command LIVE_COMMAND;
extern const Command RUN_COMMAND;
extern const Command PROCESS_COMMAND;
extern const Command SWEEP_COMMAND;
extern const Command MERGE_COMMAND;
extern const Command PREDICT_COMMAND;
extern const Command PROBE_COMMAND;
extern const Command ROOM_IR_COMMAND;

// "anc-room COMMAND: MESSAGE" and "anc-room COMMAND: warning: MESSAGE" on
// standard error.
// (With the C standard's printf of the Windows build's own runtime, its formats.)
#if defined(__MINGW32__) && __USE_MINGW_ANSI_STDIO
#define ANC_REPORT_FORMAT gnu_printf
#else
#define ANC_REPORT_FORMAT printf
#endif
void report_error(const char* command, const char* format, ...)
    __attribute__((format(ANC_REPORT_FORMAT, 2, 3)));
void report_warning(const char* command, const char* format, ...)
    __attribute__((format(ANC_REPORT_FORMAT, 2, 3)));

// Plain decimal numbers only: [+-]DIGITS for a whole number, and for a real one
// also a point and an exponent (-2.5, .25, 1e-3); no blanks, no hexadecimal,
// no inf or nan. False for anything else, and for a number out of range.
// "-0" is read as 0 by both: it is taken wherever 0 is, and refused (--jobs)
// wherever 0 is.
bool parse_double(const char* text, double* value);
bool parse_long(const char* text, long* value);

// "1:02:03"
std::string format_hms(double seconds);

// The default of --jobs: the CPUs this process may run on (its affinity, as
// taskset or a batch system's share sets it, where the system tells it), else
// the machine's; at least 1.
int usable_cpus();

// The memory this process can still take without swapping, in bytes: the
// system's (MemAvailable), or less where the process's address space is
// limited (ulimit -v); negative where neither is known.
double memory_available();

// The steps the commands share. Each reports its own faults, prefixed with the
// command, and gives the exit status to return when it fails.

// The --keys option's script (text, or @FILE read from a file), parsed for a
// run of `blocks` blocks. A file of more than KEY_SCRIPT_MOST_BYTES is not read
// on: no run takes a script that long.
constexpr size_t KEY_SCRIPT_MOST_BYTES = 64 << 20;
bool load_keys(const char* command, const std::string& option, uint64_t blocks,
               std::vector<KeyEvent>* keys, int* status);

// Drops the keys scripted after block `blocks` (with a warning) and presses
// Enter there.
void end_keys_at(const char* command, std::vector<KeyEvent>* keys, uint64_t blocks);

// The wave backends a user may choose for real devices: the device backends
// (WAVE_DEVICE_BACKENDS), as anc's. Null for any other name.
const struct WaveBackend* device_backend(const std::string& name);
// The backend for the real devices of `o`: --backend's (null when this build
// has none of that name), or as anc chooses it without one: PipeWire's own API
// where the devices are the default ones and ALSA's default device is
// PipeWire's ALSA plugin (saying so on standard error), else ALSA.
const struct WaveBackend* devices_backend(const char* command, const struct Options& o);
// The next run of the program goes to the real devices of --capture and
// --playback through `backend`, with the wave layer's lines starting with
// `prefix` ("anc-room probe"); devices_end puts back the backend it returns.
const struct WaveBackend* devices_begin(const struct WaveBackend* backend, const char* prefix,
                                        const Options& o);
void devices_end(const struct WaveBackend* before);
#if defined(ANC_HAVE_PIPEWIRE)
#define DEVICE_BACKENDS_TEXT "alsa or pipewire"
#else
#define DEVICE_BACKENDS_TEXT "alsa"
#endif

struct OutputRequest {
  OutputFile* file;
  const char* option;
  const std::string& given;
  bool allow_stdout;
};

// A file the command reads besides its input: the room's responses.
struct ReadFile {
  const char* option; // "--left-ir"
  const std::string& name;
};

// Checks every output before anything runs: each on its own (output.h), then
// that no two name one file and none is the input (`input`, or nullptr) or
// one of the files in `reads`, then that gnuplot can draw the plots.
bool check_outputs(const char* command, const std::vector<OutputRequest>& outputs, bool force,
                   const struct stat* input, const std::vector<ReadFile>& reads = {});

// After an output was written (and closed, output.h): false, after reporting
// `why` and discarding it, when it was not.
bool finish_output(const char* command, OutputFile* out, bool written, const std::string& why);

// Puts the command's outputs in place when `ok` (every one was written, and
// the report), in order; at the first that cannot be, and for all of them when
// not `ok`, the rest are discarded. Returns whether all were put in place.
bool put_outputs_in_place(const char* command, const std::vector<OutputFile*>& outputs, bool ok);

// Flushes the command's report so far; false (reported) when it could not be
// written, as when its reader went away.
bool report_written(const char* command, FILE* report);

// Closes the command's report (standard output, or standard error when standard
// output carries a file); the exit status: 0 when `ok` and the report was
// written, EXIT_FAILED otherwise (a report that fails after another failure
// is not reported again).
int finish_report(const char* command, FILE* report, bool ok);

// The help pages' texts about key scripts and outputs.
#define KEY_SCRIPT_NOTES                                                                           \
  "Key script: events separated by blanks, commas or new lines, each TIME:KEY[*COUNT].\n"          \
  "  TIME is in seconds from the start (0, 2.5, .25, at most 10000000); times never\n"             \
  "  go back. KEY is one character (z x n m j r ...), 'space', 'enter' or '#CODE' (a\n"            \
  "  decimal key code, 0 to 255). *COUNT repeats the key, 1 to 100000 times. A key at\n"           \
  "  time T is served before the block that starts at T is captured, all keys of\n"                \
  "  one time together, in order. A script presses at most 100000 keys, and one\n"                 \
  "  more for each block of the run. '--keys @FILE' reads the script from FILE, of\n"              \
  "  at most 64 MiB.\n"                                                                            \
  "  Example: --keys '0:n*29 5:r 10:space 12:enter'\n"

#define OUTPUT_NOTES                                                                               \
  "Outputs are checked before the run: a new file's folder must exist and be\n"                    \
  "writable; an existing file is replaced whole at the end, keeping its mode (a\n"                 \
  "read-only one only with --force, another user's never); a symbolic link's\n"                    \
  "target is written (not through another user's link in a sticky folder such\n"                   \
  "as /tmp, unless the folder is theirs); a device or a pipe is written through.\n"                \
  "No two outputs may name one file. The files are put in place once every\n"                      \
  "output is written: a failed run (a reader that went away, as a pipe into head,\n"               \
  "included) leaves no file behind and replaces none, and neither do SIGINT,\n"                    \
  "SIGTERM or SIGHUP.\n"                                                                           \
  "\n"
