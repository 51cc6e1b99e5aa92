// Test program for the terminal keys. Reports on file descriptor 3, one line
// each, so that the terminal itself carries only what the keys layer lets
// through.
//   key_probe keys     "ready" after the first key test, then for every code
//                      read "<code> <key test right after>"; on code 4
//                      (Ctrl+D) prints "bye\n" to standard output and exits 0.
//   key_probe absent   polls the key test for 200 ms, then reads one key:
//                      "waiting <times the key test was true> read <code>".
#include "console/keyboard.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

constexpr int REPORT_FD = 3;

int serve_keys() {
  console_key_waiting();
  dprintf(REPORT_FD, "ready\n");
  for (;;) {
    if (!console_key_waiting()) {
      continue;
    }
    const int code = console_read_key();
    const bool waiting = console_key_waiting();
    dprintf(REPORT_FD, "%d %d\n", code, waiting ? 1 : 0);
    if (code == 4) {
      std::printf("bye\n");
      return 0;
    }
  }
}

int probe_absent() {
  int waiting = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < end) {
    waiting += console_key_waiting() ? 1 : 0;
  }
  const int code = console_read_key();
  dprintf(REPORT_FD, "waiting %d read %d\n", waiting, code);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "keys") == 0) {
    return serve_keys();
  }
  if (argc == 2 && std::strcmp(argv[1], "absent") == 0) {
    return probe_absent();
  }
  std::fprintf(stderr, "usage: key_probe keys|absent\n");
  return 2;
}
