// Test program: the real main loop (run_program) over the virtual room in lock
// step and the terminal keys, with every code that the keys layer hands to the
// loop reported on file descriptor 3 as "<code> <blocks written so far>", and
// the room's counters after the program's stop sequence:
// "end <status> <blocks written> <guard events>".
// The link wraps console_read_key (-Wl,--wrap) so that the loop itself is
// unchanged.
#include <cstdio>

#include "app/run_program.h"
#include "platform/room/room.h"

namespace {
constexpr int REPORT_FD = 3;
}

extern "C" int __real__Z16console_read_keyv();

extern "C" int __wrap__Z16console_read_keyv() {
  const int code = __real__Z16console_read_keyv();
  dprintf(REPORT_FD, "%d %llu\n", code,
          static_cast<unsigned long long>(room_counters().blocks_written));
  return code;
}

int main() {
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
