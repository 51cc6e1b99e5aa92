// Test program: the real main loop (run_program) over the virtual room in lock
// step and the terminal keys, with every code that the keys layer hands to the
// loop reported on file descriptor 3 as "<code> <blocks written so far>", and
// the room's counters after the program's stop sequence:
// "end <status> <blocks written> <guard events>".
// A key source of its own passes the terminal's keys on and reports them, so
// that the loop itself is unchanged.
#include <cstdio>

#include "app/run_program.h"
#include "platform/keys/key_source.h"
#include "platform/room/room.h"

namespace {

constexpr int REPORT_FD = 3;

bool reported_key_waiting() {
  return key_source_find("terminal")->key_waiting();
}

int reported_read_key() {
  const int code = key_source_find("terminal")->read_key();
  dprintf(REPORT_FD, "%d %llu\n", code,
          static_cast<unsigned long long>(room_counters().blocks_written));
  return code;
}

const KeySource REPORTED_TERMINAL = {.name = "reported terminal",
                                     .key_waiting = reported_key_waiting,
                                     .read_key = reported_read_key};

} // namespace

int main() {
  key_source_use(&REPORTED_TERMINAL);
  const RoomConfig config = room_defaults();
  if (const char* problem = room_configure(&config)) {
    std::fprintf(stderr, "room: %s\n", problem);
    return 2;
  }
  const int status = run_program();
  std::fflush(stdout);
  const RoomCounters counters = room_counters();
  dprintf(REPORT_FD, "end %d %llu %llu\n", status,
          static_cast<unsigned long long>(counters.blocks_written),
          static_cast<unsigned long long>(counters.guard_events));
  return status;
}
