// anc-room: the program in a virtual room, and the measurements around it.
#include <cstdio>
#include <cstring>

#include "tools/room/tool.h"

namespace {

const char* const USAGE =
    "Usage: anc-room COMMAND [OPTION]...\n"
    "The noise canceller in a virtual room: two speakers, one microphone.\n"
    "\n"
    "Commands:\n"
    "  live      the program in real time in the room, with a level meter\n"
    "  run       a lock-step simulation with a key script, and its measurements\n"
    "  process   a recorded microphone file through the canceller, open loop\n"
    "  sweep     the stability map over frequencies, step sizes and directions\n"
    "\n"
    "'anc-room COMMAND --help' describes each command; 'anc-room --version' gives\n"
    "the version.\n";

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
  }
  const char* command = argv[1];
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (std::strcmp(command, "--version") == 0 || std::strcmp(command, "-V") == 0) {
    std::printf("anc-room %s\n", ANC_VERSION);
    return 0;
  }
  if (std::strcmp(command, "live") == 0) {
    return cmd_live(argc - 1, argv + 1);
  }
  if (std::strcmp(command, "run") == 0) {
    return cmd_run(argc - 1, argv + 1);
  }
  if (std::strcmp(command, "process") == 0) {
    return cmd_process(argc - 1, argv + 1);
  }
  if (std::strcmp(command, "sweep") == 0) {
    return cmd_sweep(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "anc-room: unknown command '%s'\n\n%s", command, USAGE);
  return EXIT_USAGE;
}
