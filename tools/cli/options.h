// The command line of anc-room: one table of options for every command. Each
// option is declared once, with its name, its argument, the commands that take
// it, the check of its value and its help line; the commands' --help pages and
// the messages about bad values are made from the same declaration, so the two
// always agree. The values go to each command's own struct of options.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "sim/room_model.h"

// LO:HI:STEP: LO, LO+STEP, ... up to HI (LO not above HI, STEP above 0).
struct GridRange {
  long lo;
  long hi;
  long step;
};

// How many values the grid has; a STEP longer than HI-LO leaves LO alone.
// Worked out in unsigned arithmetic, so that no LO, HI or STEP a command line
// can give overflows it (the largest count is UINT64_MAX).
uint64_t grid_count(const GridRange& r);

// The grid's value at `index` (below grid_count), never stepping past HI: the
// loops over a grid go by index, not by adding STEP to the last value.
long grid_value(const GridRange& r, uint64_t index);

// The grid's last value: HI, or the last step below it.
long grid_last(const GridRange& r);

// The distance between a grid's cells as a plot draws them: STEP, but at most
// `span` (the widest the option allows), for a grid of one value may have any
// STEP and its cell would cover the axis' whole range.
double grid_spacing(const GridRange& r, long span);

// The widest grids --freqs (50 to 3950 Hz) and --presses (-1000 to 1000) allow.
constexpr long GRID_FREQ_SPAN = FREQ_HIGHEST - FREQ_LOWEST;
constexpr long GRID_PRESSES_SPAN = 1000 - -1000;

// The real devices of live and probe, in place of the room.
struct DeviceOptions {
  std::string capture;
  std::string playback;
  std::string backend; // empty: ALSA's, where --capture or --playback is given
};

// Each command's own options, in a struct of its own. An option that several
// commands take is in the struct of each.
struct RunOptions {
  double seconds = 0.0; // 0: the command's default
  std::string keys;     // the script as given: text, or @FILE
  std::string log;
  std::string wav_mic;
  std::string wav_speakers;
  std::string csv;
  std::string plot;
  bool quiet = false;
  bool force = false;
};

struct ProcessOptions {
  std::string keys;
  std::string log;
  bool force = false;
};

struct SweepOptions {
  double seconds = 0.0; // per case; 0: the command's default
  long jobs = 0;        // 0: every core
  std::string csv;
  std::string plot;
  bool force = false;
  bool yes = false;
  bool resume = false;
  bool theory = false; // the theory over the heat map
  // The grid, which merge reads back from the CSV's '#' lines.
  GridRange freqs{FREQ_LOWEST, FREQ_HIGHEST, FREQ_STEP};
  GridRange presses{-40, 10, 2};
  bool normal = true;
  bool reverse = true;
  std::vector<int> delays{0};
  long shard_index = 0; // --shard K/N: K
  long shard_count = 0; // N; 0: the whole grid
};

struct MergeOptions {
  std::string csv;
  std::string plot;
  bool force = false;
};

struct PredictOptions {
  int freq = 0;         // 0: every allowed tone
  int ring_delay = -1;  // -1: the program's rings in the virtual room
  int step_presses = 0; // --presses K
  bool step_presses_given = false;
  double seconds = 0.0; // the horizon; 0: the command's default
  long jobs = 0;        // 0: every core
  std::string csv;
  std::string plot;
  bool force = false;
  double map_seconds = 20.0;
  GridRange map_presses{-40, 10, 2};
};

struct ProbeOptions {
  double seconds = 0.0; // the recommendation's horizon; 0: the command's default
  long jobs = 0;        // 0: every core
  std::string log;
  std::string wav;
  std::string save_ir; // the folder of left.wav and right.wav; empty: none
  bool force = false;
};

// room-ir: a shoebox room's two paths by the image-source method. Positions
// are X,Y,Z in metres from one corner, Z the height above the floor (or the
// desk the speakers stand on).
struct RoomIrOptions {
  double size[3] = {5.0, 4.0, 2.5};
  double absorption = 0.3;
  double floor_absorption = -1.0; // below 0: as absorption
  double left[3] = {2.35, 1.5, 1.2};
  double right[3] = {2.65, 1.5, 1.2};
  double mic[3] = {2.5, 2.0, 1.2};
  int length = 4000; // taps
  double gain = 0.5; // the microphone's sensitivity: every tap times it
  std::string save_ir;
  bool force = false;
};

// A command line as parsed: the operands, the room (live, run, sweep, predict
// and probe), the real devices (live and probe), and the command's own
// options; a command reads only its own struct, the others keep their
// defaults.
struct Options {
  // The program as the user invoked it (argv[0] as given: a path into a
  // build tree, or the bare name found on PATH), for the commands a report
  // prints to paste.
  std::string program = "anc-room";
  std::vector<std::string> operands;
  RoomModelConfig room = room_model_defaults();
  // --left-ir and --right-ir: the files, and the responses read from them,
  // which room.noise_path and room.anti_path point at.
  std::string left_ir;
  std::string right_ir;
  std::shared_ptr<RoomResponse> left_response;
  std::shared_ptr<RoomResponse> right_response;
  bool noise_path_given = false; // --noise-gain, --noise-delay or --noise-invert
  bool anti_path_given = false;  // the same for --anti-*
  DeviceOptions devices;
  RunOptions run;
  ProcessOptions process;
  SweepOptions sweep;
  MergeOptions merge;
  PredictOptions predict;
  ProbeOptions probe;
  RoomIrOptions room_ir;
};

struct OptionEntry {
  const char* name;     // the long name, without "--"
  char short_name;      // or 0
  const char* argument; // the argument's name in --help; nullptr for a flag; "FILE"
                        // for a file the command writes, never empty
  const char* commands; // the commands that take it, separated by blanks
  const char* section;  // its heading in --help
  const char* help;     // what it does
  const char* limits;   // what its value may be (nullptr: anything); said in --help
                        // and in the message when a value is outside them
  // Stores the value; false when it is outside `limits`.
  bool (*apply)(const char* value, Options* options);
};

extern const OptionEntry OPTION_TABLE[];
extern const size_t OPTION_COUNT;

// What parse_command_line found.
// PARSE_FAILED: the command line is wrong (status 2); PARSE_INPUT_FAILED: a
// file it names (a response) cannot be read or is refused (status 1).
enum ParseOutcome { PARSE_RUN, PARSE_HELP_SHOWN, PARSE_FAILED, PARSE_INPUT_FAILED };

struct Command;

// Parses a command's arguments (argv[0] is the command's name). Reports any
// fault prefixed with "anc-room COMMAND:"; prints the help page for --help.
ParseOutcome parse_command_line(const Command& command, int argc, char** argv, Options* options);

// The command's help page, made from the table.
std::string command_help(const Command& command);

// The room as the options that make it ("--noise-gain 0.5 --noise-delay 0 ..."),
// for the records that must say which room they come from.
std::string describe_room(const RoomModelConfig& room);
