// Fuzz target over anc-room's command line (tools/cli/options.h): every
// command's arguments through the one option table.
//
// Input: the first byte picks the command; the rest are its arguments,
// separated by NUL bytes (at most 64 of them). An argument that starts with
// byte 1 or 2 names an option of the table by the byte after it: 1 as
// "--NAME" (with "=REST" where more bytes follow), 2 as "-X" then the rest
// (its short letter, or "--NAME" without one), so that every option is a
// byte away.
//
// What must hold, for a command line the parser lets run:
//   - the command has the operands it takes;
//   - every value is within the limits the table gives it: the grids run from
//     LO up to HI in steps above 0, a shard K/N has 0 <= K < N, durations
//     last at least one block.
// And for any command line: the parse ends (help shown, refused, or run) and
// is the same when given again (getopt keeps no state from one to the next).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/cli/tool.h"

namespace {

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

// The commands as the option table knows them: a name, its operands (main.cpp
// has the real ones, with their functions, which are not run here).
const Command COMMANDS[] = {
    {"live", "", 0, "", "", "", nullptr},
    {"run", "", 0, "", "", "", nullptr},
    {"process", "IN.wav OUT.wav", 2, "", "", "", nullptr},
    {"sweep", "", 0, "", "", "", nullptr},
    {"merge", "CSV...", -1, "", "", "", nullptr},
    {"predict", "", 0, "", "", "", nullptr},
    {"probe", "", 0, "", "", "", nullptr},
    {"room-ir", "", 0, "", "", "", nullptr},
};

bool grid_holds(const GridRange& g) {
  return g.lo <= g.hi && g.step > 0;
}

std::string argument(const std::string& bytes) {
  if (bytes.size() < 2 || (bytes[0] != 1 && bytes[0] != 2)) {
    return bytes;
  }
  const OptionEntry& entry = OPTION_TABLE[static_cast<unsigned char>(bytes[1]) % OPTION_COUNT];
  const std::string rest = bytes.substr(2);
  if (bytes[0] == 2 && entry.short_name != 0) {
    return std::string("-") + entry.short_name + rest;
  }
  return std::string("--") + entry.name + (rest.empty() ? "" : "=" + rest);
}

ParseOutcome parse(const Command& command, const std::vector<std::string>& args, Options* o) {
  std::vector<std::string> words{command.name};
  for (const std::string& arg : args) {
    words.push_back(argument(arg));
  }
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  return parse_command_line(command, static_cast<int>(words.size()), argv.data(), o);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const Command& command = COMMANDS[data[0] % (sizeof(COMMANDS) / sizeof(COMMANDS[0]))];
  std::vector<std::string> args(1);
  for (size_t i = 1; i < size && args.size() <= 64; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  Options o;
  const ParseOutcome outcome = parse(command, args, &o);
  if (outcome == PARSE_RUN) {
    const int given = static_cast<int>(o.operands.size());
    check(command.operand_count < 0 ? given > 0 : given == command.operand_count);
    const SweepOptions& sweep = o.sweep;
    check(grid_holds(sweep.freqs) && grid_holds(sweep.presses) &&
          grid_holds(o.predict.map_presses));
    check(sweep.shard_count == 0 ||
          (sweep.shard_index >= 0 && sweep.shard_index < sweep.shard_count));
    for (double seconds : {o.run.seconds, sweep.seconds, o.predict.seconds, o.probe.seconds}) {
      check(seconds == 0.0 || seconds >= 0.025);
    }
    check(o.predict.map_seconds >= 0.025);
    check(sweep.jobs >= 0 && o.predict.jobs >= 0 && o.probe.jobs >= 0);
    const RoomIrOptions& room = o.room_ir;
    for (const double* point : {room.size, room.left, room.right, room.mic}) {
      for (int axis = 0; axis < 3; ++axis) {
        check(point[axis] >= 0.0 && point[axis] <= 1000.0);
      }
    }
    check(room.absorption >= 0.0 && room.absorption <= 1.0 && room.floor_absorption <= 1.0);
    check(room.length >= 1 && room.length <= ROOM_MAX_IR);
  }
  Options again;
  check(parse(command, args, &again) == outcome);
  check(again.operands == o.operands);
  return 0;
}
