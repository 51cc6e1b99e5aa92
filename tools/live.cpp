// anc-room live: the program in real time in the room, with a meter line.
//
// The terminal is written by one thread only, the relay: the program's standard
// output goes into a pipe, and the relay copies it to the terminal line by line.
// Before each chunk it clears the meter line (carriage return, clear to end of
// line), once the output has paused for 20 ms at the start of a line it draws
// the meter again, and every 100 ms it redraws the meter in place. So the menus
// and status lines scroll above the meter exactly as the program prints them,
// and the meter is always the last line, never inside a menu. SIGINT, SIGTERM
// and SIGHUP end that line too, as Enter's exit does, so that the shell's
// prompt starts on a line of its own.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/run_program.h"
#include "platform/keys/key_source.h"
#include "platform/room/room.h"
#include "platform/wave/wave_core.h"
#include "sim/device_meter.h"
#include "tools/cli/keys.h"
#include "tools/cli/tool.h"

namespace {

constexpr const char* NAME = "live";

// On real devices the meter is the device meter's (device_meter.h).
std::atomic<bool> on_devices{false};

// The devices' backend as the program uses it, with what its layer says of a
// lost device noted for the meter: a read or write below 0, or a start that
// fails, is a device gone for good. Only capture reads and only playback
// writes; a start is told apart by the state its open returned.
const WaveBackend* watched = nullptr;
WaveBackend watching{};
std::atomic<void*> capture_state{nullptr};
std::atomic<bool> capture_lost{false}, playback_lost{false};

void note_lost(void* state) {
  (state == capture_state.load() ? capture_lost : playback_lost) = true;
}

MMRESULT watched_open(WaveStream* stream, const WaveOpenRequest* request, void** state, char* why,
                      size_t why_size) {
  const MMRESULT result = watched->open(stream, request, state, why, why_size);
  if (result == MMSYSERR_NOERROR && request->capture) {
    capture_state = *state;
  }
  return result;
}

bool watched_start(void* state) {
  const bool started = watched->start(state);
  if (!started) {
    note_lost(state);
  }
  return started;
}

long watched_read(void* state, int16_t* samples, uint32_t frames) {
  const long got = watched->read(state, samples, frames);
  if (got < 0) {
    capture_lost = true;
  }
  return got;
}

long watched_write(void* state, const int16_t* samples, uint32_t frames) {
  const long put = watched->write(state, samples, frames);
  if (put < 0) {
    playback_lost = true;
  }
  return put;
}

const WaveBackend* watch_backend(const WaveBackend* backend) {
  watched = backend;
  watching = *backend;
  watching.open = watched_open;
  watching.start = watched_start;
  watching.read = watched_read;
  watching.write = watched_write;
  capture_state = nullptr;
  capture_lost = false;
  playback_lost = false;
  return &watching;
}

// The relay's clock for the meter's quiet time.
MeterWatch meter_watch{};

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The meter's fields, the most important first: cut to the terminal's width,
// the line loses whole fields from its end, so the cancellation stays.
std::string meter_line(size_t width) {
  if (on_devices) {
    const MeterReading reading = device_meter_read();
    MeterDevices devices{};
    devices.capture_lost = capture_lost;
    devices.playback_lost = playback_lost;
    devices.quiet_seconds = meter_watch_quiet(&meter_watch, reading.blocks, monotonic_seconds());
    return device_meter_line(reading, devices, width);
  }
  const RoomCounters counters = room_counters();
  const ShadowSettings settings = keys_shadow_settings();
  char fields[6][96];
  std::snprintf(fields[0], sizeof(fields[0]), "cancel %.1f dB (broadband)",
                room_cancellation_db(counters.tone_rms * counters.tone_rms,
                                     counters.mic_rms * counters.mic_rms));
  std::snprintf(fields[1], sizeof(fields[1]), "residual %.1f dBFS", room_dbfs(counters.mic_rms));
  std::snprintf(fields[2], sizeof(fields[2]), "tone %.1f dBFS", room_dbfs(counters.tone_rms));
  std::snprintf(fields[3], sizeof(fields[3]), "%.0f Hz", settings.noise_freq);
  std::snprintf(fields[4], sizeof(fields[4]), "step %.8f %s%s%s", std::fabs(settings.step_size),
                settings.step_size < 0.0 ? "reverse" : "normal", settings.anc_on ? "" : " (off)",
                settings.adapting ? "" : " (fixed)");
  std::snprintf(fields[5], sizeof(fields[5]), "guards %llu",
                static_cast<unsigned long long>(counters.guard_events));
  const char* const texts[] = {
      counters.tone_rms <= room_floor_rms() ? "cancel - (no tone heard yet)" : fields[0],
      fields[1],
      fields[2],
      fields[3],
      fields[4],
      fields[5]};
  return meter_join(texts, 6, width);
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

// The meter is one line: it fits the terminal's width, since a line that
// wrapped could no longer be cleared with a carriage return.
void draw_meter(int terminal) {
  static const char clear[] = "\r\033[K";
  winsize size{};
  const size_t width = ioctl(terminal, TIOCGWINSZ, &size) == 0 && size.ws_col > 1
                           ? static_cast<size_t>(size.ws_col - 1)
                           : 79;
  const std::string line = meter_line(width);
  write_all(terminal, clear, sizeof(clear) - 1);
  write_all(terminal, line.data(), line.size());
}

// Without a terminal on standard output (`meter` false) it only copies: no
// meter and no escape sequences go into a file or a pipe.
void relay(int from, int terminal, bool meter) {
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
      if (at_line_start && meter) {
        write_all(terminal, clear, sizeof(clear) - 1);
      }
      write_all(terminal, buffer, static_cast<size_t>(n));
      at_line_start = buffer[n - 1] == '\n';
      settling = true;
      continue;
    }
    settling = false;
    if (at_line_start && meter) {
      draw_meter(terminal);
    }
  }
  if (meter) {
    draw_meter(terminal);
    write_all(terminal, "\n", 1);
  }
}

// The terminal that the meter is drawn on, for the signal handler: -1 once
// the relay has ended the line itself.
volatile sig_atomic_t meter_terminal = -1;
constexpr int METER_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction meter_previous[3];

// Ends the meter's line and ends the process with the signal, as it would have
// ended. The terminal keys' handler, installed after this one, has put the
// terminal's settings back first and raised the signal again.
extern "C" void end_meter_line(int signal_number) {
  const int saved_errno = errno;
  const int fd = meter_terminal;
  meter_terminal = -1;
  if (fd >= 0 && write(fd, "\n", 1) < 0) {
    // Nothing more can be done for a terminal that went away (SIGHUP).
  }
  for (size_t i = 0; i < 3; ++i) {
    if (METER_SIGNALS[i] == signal_number) {
      sigaction(signal_number, &meter_previous[i], nullptr);
    }
  }
  raise(signal_number); // delivered on return, with the earlier action
  errno = saved_errno;
}

// For the signals that end the process: one ignored from the start (nohup)
// stays ignored.
void end_meter_line_on_signals(int terminal) {
  meter_terminal = terminal;
  for (size_t i = 0; i < 3; ++i) {
    sigaction(METER_SIGNALS[i], nullptr, &meter_previous[i]);
    if (meter_previous[i].sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = end_meter_line;
    sigemptyset(&action.sa_mask);
    for (int other : METER_SIGNALS) {
      sigaddset(&action.sa_mask, other);
    }
    sigaction(METER_SIGNALS[i], &action, nullptr);
  }
}

} // namespace

int live_command(const Options& o) {
  // The keys are read from the controlling terminal, never from standard input.
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) {
    report_error(NAME, "needs a terminal for its keys (no controlling terminal)");
    return EXIT_FAILED;
  }
  close(tty);
  if (!keys_terminal_available()) {
    report_error(NAME, "this build has no terminal keys");
    return EXIT_FAILED;
  }

  const bool devices =
      !o.devices.capture.empty() || !o.devices.playback.empty() || !o.devices.backend.empty();
  if (devices && describe_room(o.room) != describe_room(room_model_defaults())) {
    report_error(NAME, "the room options describe the virtual room; with --capture and "
                       "--playback the loop is the real devices'");
    return EXIT_USAGE;
  }
  const WaveBackend* backend = devices ? devices_backend(NAME, o) : nullptr;
  if (devices) {
    if (backend == nullptr) {
      report_error(NAME, "this build has no backend '%s' for --capture and --playback",
                   o.devices.backend.empty() ? "alsa" : o.devices.backend.c_str());
      return EXIT_USAGE;
    }
  } else {
    RoomConfig config = room_defaults();
    config.model = o.room;
    config.clock = ROOM_REAL_TIME;
    if (const char* problem = room_configure(&config)) {
      report_error(NAME, "%s", problem);
      return EXIT_USAGE;
    }
  }

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    report_error(NAME, "cannot make a pipe: %s", std::strerror(errno));
    return EXIT_FAILED;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const int terminal = dup(STDOUT_FILENO);
  const int saved_stderr = devices ? dup(STDERR_FILENO) : -1;
  dup2(pipe_fds[1], STDOUT_FILENO);
  if (devices) {
    // What the device threads report is printed above the meter too.
    dup2(pipe_fds[1], STDERR_FILENO);
  }
  close(pipe_fds[1]);
  // Each message reaches the relay as soon as it is printed, as on a console.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool meter = isatty(terminal) == 1;
  std::thread relay_thread(relay, pipe_fds[0], terminal, meter);
  if (meter) {
    end_meter_line_on_signals(terminal);
  }

  keys_use_terminal();
  int status = 0;
  if (devices) {
    // The program unchanged on the real devices, with the meter's measurements
    // around its block processing.
    const WaveBackend* before = devices_begin(watch_backend(backend), "anc-room live", o);
    key_source_on_poll(wave_print_reports);
    device_meter_reset();
    on_devices = true;
    status = run_program_with(device_meter_process_block);
    key_source_on_poll(nullptr);
    devices_end(before);
  } else {
    status = run_program();
  }

  std::fflush(stdout);
  std::fflush(stderr);
  if (saved_stderr >= 0) {
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
  }
  meter_terminal = -1;           // the relay ends the line now
  dup2(terminal, STDOUT_FILENO); // closes the pipe's last write end: the relay ends
  relay_thread.join();
  close(pipe_fds[0]);
  close(terminal);
  return status;
}

extern const Command LIVE_COMMAND = {
    NAME,
    "",
    0,
    "the program in real time in the room, with a level meter",
    "Runs the whole program in real time in the virtual room, with this terminal's\n"
    "keys: the same keys, menus and status lines as anc. The last line of the\n"
    "terminal is a meter: the cancellation (broadband: the tone alone over all the\n"
    "microphone hears), the residual, the tone's level at the microphone without\n"
    "anti-noise, the frequency, the step size and direction, and the guard events so\n"
    "far; cut to the terminal's width, it keeps the cancellation. With standard output\n"
    "not a terminal there is no meter. Enter stops.\n"
    "\n"
    "With --capture and --playback it runs on those real devices (ALSA) instead, the\n"
    "program unchanged, and the meter shows what the microphone hears: the\n"
    "cancellation (the tone as heard before any anti-noise arrived, over the\n"
    "microphone's last half second), the microphone now, that tone's level, the\n"
    "frequency, step size and direction, and the guard events. The tone is measured\n"
    "from its first arrival for up to a second, until the first anti-noise can be\n"
    "heard, and again whenever ANC is off long enough for the microphone to hear\n"
    "the tone alone (press space twice to measure it at a new frequency). Where a\n"
    "figure cannot be trusted the meter says why instead: the microphone clips, the\n"
    "tone is not heard above the noise floor, or the residual is down at the floor.\n"
    "A lost device (unplugged, or its sound server stopped) ends the figures: the\n"
    "meter says which is lost and to press Enter and start again once it is back.\n"
    "Where no audio has come for a second or more, it says for how long instead\n"
    "of the levels. A short sound before the tone arrives (a click, a word, the\n"
    "end of an earlier run left in the first block) counts neither for the noise\n"
    "floor nor as the tone's arrival, which is the tone at its frequency held for\n"
    "a tenth of a second.\n"
    "\n"
    "Keys: z/x frequency down/up, n/m step size down/up, j update or fix,\n"
    "r direction, space ANC on/off, Enter stop.\n"
    "\n"
    "Exit status: 0 after Enter (also where a device did not open: the program\n"
    "runs on, as anc does), 1 no terminal for the keys, 2 bad command line.\n",
    "",
    live_command};
