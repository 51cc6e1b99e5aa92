// anc-room live: the program in real time in the room, with a meter line.
//
// The terminal is written by one thread only, the relay: the program's standard
// output goes into a pipe, and the relay copies it to the terminal line by line.
// Before each chunk it clears the meter line (carriage return, clear to end of
// line), once the output has paused for 20 ms at the start of a line it draws
// the meter again, and every 100 ms it redraws the meter in place. So the menus
// and status lines scroll above the meter exactly as the program prints them,
// and the meter is always the last line, never inside a menu.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/run_program.h"
#include "platform/room/room.h"
#include "tools/room/keys.h"
#include "tools/room/tool.h"

namespace {

const char* const HELP =
    "Usage: anc-room live [ROOM OPTIONS]\n"
    "Runs the whole program in real time in the virtual room, with this terminal's\n"
    "keys: the same keys, menus and status lines as anc. The last line of the\n"
    "terminal is a meter: the tone's level at the microphone without anti-noise, the\n"
    "residual now, the cancellation, the step size and direction, and the guard\n"
    "events so far. Enter stops.\n"
    "\n"
    "%s";

enum { OPT_HELP = OPT_FIRST_FREE };

std::string meter_line() {
  const RoomCounters counters = room_counters();
  const ShadowSettings settings = keys_shadow_settings();
  char text[256];
  std::snprintf(text, sizeof(text),
                "tone %.1f dBFS | residual %.1f dBFS | cancel %.1f dB | %.0f Hz | "
                "step %.8f %s%s%s | guards %llu",
                room_dbfs(counters.tone_rms), room_dbfs(counters.mic_rms),
                room_cancellation_db(counters.tone_rms * counters.tone_rms,
                                     counters.mic_rms * counters.mic_rms),
                settings.noise_freq, std::fabs(settings.step_size),
                settings.step_size < 0.0 ? "reverse" : "normal", settings.anc_on ? "" : " (off)",
                settings.adapting ? "" : " (fixed)",
                static_cast<unsigned long long>(counters.guard_events));
  return text;
}

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) {
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The meter is one line: it is cut to the terminal's width, since a line that
// wrapped could no longer be cleared with a carriage return.
void draw_meter(int terminal) {
  static const char clear[] = "\r\033[K";
  std::string line = meter_line();
  winsize size{};
  if (ioctl(terminal, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && line.size() >= size.ws_col) {
    line.resize(size.ws_col - 1u);
  }
  write_all(terminal, clear, sizeof(clear) - 1);
  write_all(terminal, line.data(), line.size());
}

void relay(int from, int terminal) {
  static const char clear[] = "\r\033[K";
  constexpr int SETTLE_MS = 20;  // a menu comes in several writes: draw once it is all out
  constexpr int REDRAW_MS = 100; // the meter's refresh
  bool at_line_start = true;
  bool settling = false;
  char buffer[4096];
  for (;;) {
    pollfd p{from, POLLIN, 0};
    const int ready = poll(&p, 1, settling ? SETTLE_MS : REDRAW_MS);
    if (ready > 0) {
      const ssize_t n = read(from, buffer, sizeof(buffer));
      if (n <= 0) {
        break;
      }
      if (at_line_start) {
        write_all(terminal, clear, sizeof(clear) - 1);
      }
      write_all(terminal, buffer, static_cast<size_t>(n));
      at_line_start = buffer[n - 1] == '\n';
      settling = true;
      continue;
    }
    settling = false;
    if (at_line_start) {
      draw_meter(terminal);
    }
  }
  draw_meter(terminal);
  write_all(terminal, "\n", 1);
}

} // namespace

int cmd_live(int argc, char** argv) {
  static const option options[] = {
      {"help", no_argument, nullptr, OPT_HELP},
      ROOM_LONG_OPTIONS,
      {nullptr, 0, nullptr, 0},
  };
  RoomModelConfig room = room_model_defaults();
  optind = 1;
  opterr = 1;
  for (int code; (code = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
    switch (code) {
    case OPT_HELP:
      std::printf(HELP, ROOM_OPTIONS_HELP);
      return 0;
    case '?':
      std::fprintf(stderr, "Try 'anc-room live --help'.\n");
      return EXIT_USAGE;
    default:
      if (!apply_room_option("live", code, optarg, &room)) {
        return EXIT_USAGE;
      }
    }
  }
  if (optind < argc) {
    report_error("live", "unexpected argument '%s'", argv[optind]);
    return EXIT_USAGE;
  }
  // The keys are read from the controlling terminal, never from standard input.
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) {
    report_error("live", "needs a terminal for its keys (no controlling terminal)");
    return EXIT_FAILED;
  }
  close(tty);
  if (!keys_terminal_available()) {
    report_error("live", "this build has no terminal keys");
    return EXIT_FAILED;
  }

  RoomConfig config = room_defaults();
  config.model = room;
  config.clock = ROOM_REAL_TIME;
  if (const char* problem = room_configure(&config)) {
    report_error("live", "%s", problem);
    return EXIT_USAGE;
  }

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    report_error("live", "cannot make a pipe: %s", std::strerror(errno));
    return EXIT_FAILED;
  }
  std::fflush(stdout);
  const int terminal = dup(STDOUT_FILENO);
  dup2(pipe_fds[1], STDOUT_FILENO);
  close(pipe_fds[1]);
  // Each message reaches the relay as soon as it is printed, as on a console.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::thread relay_thread(relay, pipe_fds[0], terminal);

  keys_use_terminal();
  const int status = run_program();

  std::fflush(stdout);
  dup2(terminal, STDOUT_FILENO); // closes the pipe's last write end: the relay ends
  relay_thread.join();
  close(pipe_fds[0]);
  close(terminal);
  return status;
}
