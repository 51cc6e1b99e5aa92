// anc-room: the program in a virtual room, and the measurements around it.
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef ANC_ROOM_SYSTEM_WAVE
#include "platform/wave/wave_core.h"
#endif
#include "sim/printable.h"
#include "tools/cli/tool.h"

namespace {

// The commands, in the order of 'anc-room --help'.
#if ANC_ROOM_PROBE_PREDICT_ONLY
const Command* const COMMANDS[] = {
    &PREDICT_COMMAND,
    &PROBE_COMMAND,
};
// The commands of the full build that this one leaves out, for their message.
const char* const LEFT_OUT[] = {"live", "run", "process", "sweep", "merge", "room-ir"};
#else
const Command* const COMMANDS[] = {
    &LIVE_COMMAND,  &RUN_COMMAND,     &PROCESS_COMMAND, &SWEEP_COMMAND,
    &MERGE_COMMAND, &PREDICT_COMMAND, &PROBE_COMMAND,   &ROOM_IR_COMMAND,
};
#endif

std::string usage() {
  std::string text = "Usage: anc-room COMMAND [OPTION]...\n"
                     "The noise canceller in a virtual room: two speakers, one microphone.\n"
                     "\n"
                     "Commands:\n";
  for (const Command* command : COMMANDS) {
    char line[160];
    std::snprintf(line, sizeof(line), "  %-9s %s\n", command->name, command->summary);
    text += line;
  }
  text += "\n'anc-room COMMAND --help' describes each command; 'anc-room --version' gives the "
          "version.\n";
  return text;
}

// What --help and --version printed, flushed: 0, or EXIT_FAILED with the
// write error on standard error (a full disk, /dev/full), prefixed with
// the command whose help it was, if any.
int finish_stdout(const char* command) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) {
    return 0;
  }
  const char* why = std::strerror(errno);
  if (command != nullptr) {
    report_error(command, "cannot write standard output: %s", why);
  } else {
    std::fprintf(stderr, "anc-room: cannot write standard output: %s\n", why);
  }
  return EXIT_FAILED;
}

// A program started with its standard output closed (">&-") would take
// descriptor 1 for the first file it opens, and write its report into that
// file, or fail later with a message that names the wrong thing: it is
// refused before anything is opened.
bool stdout_closed(const char* command) {
#ifdef _WIN32
  if (_get_osfhandle(_fileno(stdout)) != -1) {
    return false;
  }
#else
  if (fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF) {
    return false;
  }
#endif
  if (command != nullptr) {
    report_error(command, "standard output is closed: give it a file, /dev/null or a pipe");
  } else {
    std::fprintf(stderr, "anc-room: standard output is closed: give it a file, /dev/null or a "
                         "pipe\n");
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  // The device backends, as anc's, then the room and the null device.
#ifndef ANC_ROOM_SYSTEM_WAVE
  wave_register_backends(WAVE_DEVICE_BACKENDS);
  wave_register_backends(WAVE_VIRTUAL_BACKENDS);
#endif
  if (argc < 2) {
    std::fputs(usage().c_str(), stderr);
    return EXIT_USAGE;
  }
  const char* name = argv[1];
  if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0) {
    if (stdout_closed(nullptr)) {
      return EXIT_FAILED;
    }
    std::fputs(usage().c_str(), stdout);
    return finish_stdout(nullptr);
  }
  if (std::strcmp(name, "--version") == 0 || std::strcmp(name, "-V") == 0) {
    if (stdout_closed(nullptr)) {
      return EXIT_FAILED;
    }
    std::printf("anc-room %s\n", ANC_VERSION);
    return finish_stdout(nullptr);
  }
  for (const Command* command : COMMANDS) {
    if (std::strcmp(name, command->name) == 0) {
      if (stdout_closed(command->name)) {
        return EXIT_FAILED;
      }
      Options options;
      if (argv[0] != nullptr && argv[0][0] != '\0') {
        options.program = argv[0];
      }
      switch (parse_command_line(*command, argc - 1, argv + 1, &options)) {
      case PARSE_HELP_SHOWN:
        return finish_stdout(command->name);
      case PARSE_FAILED:
        return EXIT_USAGE;
      case PARSE_INPUT_FAILED:
        return EXIT_FAILED;
      case PARSE_RUN:
        return command->run(options);
      }
    }
  }
#if ANC_ROOM_PROBE_PREDICT_ONLY
  for (const char* left_out : LEFT_OUT) {
    if (std::strcmp(name, left_out) == 0) {
      std::fprintf(stderr,
                   "anc-room: '%s' is not in this build, which has probe and predict only: "
                   "the other commands need the Linux build\n",
                   name);
      return EXIT_USAGE;
    }
  }
#endif
  std::fprintf(stderr, "anc-room: unknown command '%s'\n\n%s", printable_text(name).c_str(),
               usage().c_str());
  return EXIT_USAGE;
}
