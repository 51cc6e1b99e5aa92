// The console keys over the controlling terminal. The contract is in
// terminal_keys.h. One thread uses these calls; the only other party is a
// signal handler, which reads the saved settings and nothing else.
#include "platform/terminal/terminal_keys.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int INPUT_CAPACITY = 256;  // bytes read from the terminal, not yet decoded
constexpr int LONGEST_SEQUENCE = 32; // longer "escape sequences" are taken as plain bytes
constexpr int KEY_ESCAPE = 27;

enum class Terminal { unopened, active, absent };

struct KeyInput {
  Terminal terminal = Terminal::unopened;
  int fd = -1;
  unsigned char bytes[INPUT_CAPACITY];
  int byte_count = 0;
  long long last_byte_ms = 0; // when the newest byte was read
  int codes[2];               // the codes of the key decoded last
  int code_count = 0;
  int code_next = 0;
};

KeyInput input;

// Read by the signal handler: set once before the handlers go in.
int restore_fd = -1;
termios saved_settings;
volatile sig_atomic_t restore_armed = 0;
termios key_mode; // the settings while keys are read
struct sigaction suspend_action;

constexpr int HANDLED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int HANDLED_COUNT = sizeof(HANDLED_SIGNALS) / sizeof(HANDLED_SIGNALS[0]);
struct sigaction previous_actions[HANDLED_COUNT];

void restore_terminal() {
  if (restore_armed) {
    tcsetattr(restore_fd, TCSANOW, &saved_settings);
  }
}

extern "C" void restore_at_exit() {
  restore_terminal();
}

extern "C" void restore_and_reraise(int signal_number) {
  const int saved_errno = errno;
  restore_terminal();
  for (int i = 0; i < HANDLED_COUNT; ++i) {
    if (HANDLED_SIGNALS[i] == signal_number) {
      sigaction(signal_number, &previous_actions[i], nullptr);
    }
  }
  // Blocked while this handler runs: delivered, with the earlier action, on return.
  raise(signal_number);
  errno = saved_errno;
}

// Key mode again after a stop, but only in the foreground: a background job
// that changes the terminal's settings is stopped by SIGTTOU.
void resume_key_mode() {
  if (restore_armed && tcgetpgrp(restore_fd) == getpgrp()) {
    tcsetattr(restore_fd, TCSANOW, &key_mode);
  }
}

// Ctrl+Z: the shell gets its terminal back as it was, the process stops, and
// on continuing the keys are read as before. (A process group that no shell
// controls is not stopped: it goes straight on in key mode.)
extern "C" void suspend_and_resume(int) {
  const int saved_errno = errno;
  restore_terminal();
  struct sigaction stop;
  std::memset(&stop, 0, sizeof(stop));
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTSTP, &stop, nullptr);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
  raise(SIGTSTP); // stops here until SIGCONT
  sigprocmask(SIG_BLOCK, &tstp, nullptr);
  sigaction(SIGTSTP, &suspend_action, nullptr);
  resume_key_mode();
  errno = saved_errno;
}

// Continued after a stop that was not ours (SIGTTIN in the background, then fg).
extern "C" void resume_after_continue(int) {
  const int saved_errno = errno;
  resume_key_mode();
  errno = saved_errno;
}

void install_job_control_handlers() {
  struct sigaction current;
  sigaction(SIGTSTP, nullptr, &current);
  if (current.sa_handler == SIG_IGN) {
    return; // no job control here
  }
  std::memset(&suspend_action, 0, sizeof(suspend_action));
  suspend_action.sa_handler = suspend_and_resume;
  sigemptyset(&suspend_action.sa_mask);
  sigaction(SIGTSTP, &suspend_action, nullptr);
  struct sigaction resume;
  std::memset(&resume, 0, sizeof(resume));
  resume.sa_handler = resume_after_continue;
  sigemptyset(&resume.sa_mask);
  resume.sa_flags = SA_RESTART;
  sigaction(SIGCONT, &resume, nullptr);
}

void install_handlers() {
  for (int i = 0; i < HANDLED_COUNT; ++i) {
    struct sigaction current;
    sigaction(HANDLED_SIGNALS[i], nullptr, &current);
    previous_actions[i] = current;
    if (current.sa_handler == SIG_IGN) {
      continue; // ignored before (nohup): stays ignored
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    for (int other : HANDLED_SIGNALS) {
      sigaddset(&action.sa_mask, other);
    }
    sigaction(HANDLED_SIGNALS[i], &action, nullptr);
  }
}

termios key_settings(const termios& original) {
  termios keys = original;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
  keys.c_lflag |= ISIG;
  keys.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  return keys;
}

// Opens the controlling terminal and switches it to key input, once.
bool terminal_ready() {
  if (input.terminal != Terminal::unopened) {
    return input.terminal == Terminal::active;
  }
  input.terminal = Terminal::absent;
  const int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  termios original;
  if (tcgetattr(fd, &original) != 0) {
    close(fd);
    return false;
  }
  input.fd = fd;
  restore_fd = fd;
  saved_settings = original;
  restore_armed = 1;
  key_mode = key_settings(original);
  std::atexit(restore_at_exit);
  install_handlers();
  install_job_control_handlers();
  tcsetattr(fd, TCSANOW, &key_mode);
  input.terminal = Terminal::active;
  return true;
}

long long now_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Takes what the terminal has ready, without waiting.
void take_bytes() {
  if (input.terminal != Terminal::active) {
    return;
  }
  while (input.byte_count < INPUT_CAPACITY) {
    const ssize_t got =
        read(input.fd, input.bytes + input.byte_count, INPUT_CAPACITY - input.byte_count);
    if (got > 0) {
      input.byte_count += static_cast<int>(got);
      input.last_byte_ms = now_ms();
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      input.terminal = Terminal::absent; // hung up or gone: no more keys
    }
    return;
  }
}

int scan_code_of_tilde(int number) {
  switch (number) {
  case 1:
  case 7:
    return 71; // Home
  case 2:
    return 82; // Ins
  case 3:
    return 83; // Del
  case 4:
  case 8:
    return 79; // End
  case 5:
    return 73; // PgUp
  case 6:
    return 81; // PgDn
  case 11:
  case 12:
  case 13:
  case 14:
  case 15:
    return 59 + (number - 11); // F1..F5
  case 17:
  case 18:
  case 19:
  case 20:
  case 21:
    return 64 + (number - 17); // F6..F10
  default:
    return 0;
  }
}

int scan_code_of_final(unsigned char final) {
  switch (final) {
  case 'A':
    return 72; // Up
  case 'B':
    return 80; // Down
  case 'C':
    return 77; // Right
  case 'D':
    return 75; // Left
  case 'H':
    return 71; // Home
  case 'F':
    return 79; // End
  case 'P':
  case 'Q':
  case 'R':
  case 'S':
    return 59 + (final - 'P'); // F1..F4
  default:
    return 0;
  }
}

// The scan code of a complete sequence ESC intro params final, or 0 when the
// key is not one we give codes for.
int scan_code_of(unsigned char intro, const unsigned char* params, int param_count,
                 bool has_intermediates, unsigned char final) {
  if (has_intermediates || (param_count > 0 && params[0] >= '<')) {
    return 0; // private or intermediate forms are reports, not keys
  }
  if (intro == 'O') {
    return scan_code_of_final(final);
  }
  if (final == '~') {
    int number = 0;
    for (int i = 0; i < param_count && params[i] != ';'; ++i) {
      if (params[i] < '0' || params[i] > '9' || number > 99) {
        return 0;
      }
      number = number * 10 + (params[i] - '0');
    }
    return scan_code_of_tilde(number);
  }
  return scan_code_of_final(final);
}

enum class Decoded { key, need_more };

// Decodes the key at the start of `bytes`: sets `codes` (none for a dropped
// sequence) and `consumed`. An unfinished escape sequence needs more bytes until
// `timed_out`; then its ESC counts as the Esc key and the rest as plain bytes.
Decoded decode_key(const unsigned char* bytes, int count, bool timed_out, int* codes,
                   int* code_count, int* consumed) {
  *code_count = 0;
  *consumed = 1;
  if (bytes[0] != KEY_ESCAPE) {
    codes[(*code_count)++] = bytes[0];
    return Decoded::key;
  }
  const auto lone_escape = [&](bool complete) {
    if (!complete && !timed_out) {
      return Decoded::need_more;
    }
    codes[(*code_count)++] = KEY_ESCAPE;
    *consumed = 1;
    return Decoded::key;
  };
  if (count < 2) {
    return lone_escape(false);
  }
  const unsigned char intro = bytes[1];
  if (intro != '[' && intro != 'O') {
    return lone_escape(true);
  }
  int i = 2;
  if (intro == '[' && i < count && bytes[i] == '[') {
    // The Linux console's F1..F5: ESC [ [ A..E.
    if (count < 4) {
      return lone_escape(false);
    }
    *consumed = 4;
    if (bytes[3] >= 'A' && bytes[3] <= 'E') {
      codes[(*code_count)++] = 0;
      codes[(*code_count)++] = 59 + (bytes[3] - 'A');
    }
    return Decoded::key;
  }
  const int params_start = i;
  while (i < count && i < LONGEST_SEQUENCE && bytes[i] >= 0x30 && bytes[i] <= 0x3F) {
    ++i;
  }
  const int params_end = i;
  while (i < count && i < LONGEST_SEQUENCE && bytes[i] >= 0x20 && bytes[i] <= 0x2F) {
    ++i;
  }
  if (i >= LONGEST_SEQUENCE) {
    return lone_escape(true);
  }
  if (i == count) {
    return lone_escape(false);
  }
  const unsigned char final = bytes[i];
  if (final < 0x40 || final > 0x7E) {
    return lone_escape(true); // not a sequence after all
  }
  *consumed = i + 1;
  const int scan =
      scan_code_of(intro, bytes + params_start, params_end - params_start, i != params_end, final);
  if (scan != 0) {
    codes[(*code_count)++] = 0;
    codes[(*code_count)++] = scan;
  }
  return Decoded::key;
}

// Decodes buffered bytes until a key with codes is ready or more bytes are needed.
void decode_keys() {
  while (input.code_next == input.code_count && input.byte_count > 0) {
    const bool timed_out =
        input.terminal != Terminal::active || now_ms() - input.last_byte_ms >= ESCAPE_TIMEOUT_MS;
    int consumed = 0;
    int code_count = 0;
    if (decode_key(input.bytes, input.byte_count, timed_out, input.codes, &code_count, &consumed) ==
        Decoded::need_more) {
      return;
    }
    std::memmove(input.bytes, input.bytes + consumed, input.byte_count - consumed);
    input.byte_count -= consumed;
    input.code_count = code_count;
    input.code_next = 0;
  }
}

bool code_ready() {
  return input.code_next < input.code_count;
}

} // namespace

bool terminal_key_waiting() {
  if (!terminal_ready()) {
    return false;
  }
  if (!code_ready()) {
    take_bytes();
    decode_keys();
  }
  return code_ready();
}

int terminal_read_key() {
  if (!terminal_ready()) {
    return -1;
  }
  for (;;) {
    take_bytes();
    decode_keys();
    if (code_ready()) {
      return input.codes[input.code_next++];
    }
    if (input.terminal != Terminal::active) {
      return -1;
    }
    int timeout = -1; // nothing buffered: wait for the next byte
    if (input.byte_count > 0) {
      const long long left = input.last_byte_ms + ESCAPE_TIMEOUT_MS - now_ms();
      timeout = left > 0 ? static_cast<int>(left) + 1 : 0;
    }
    pollfd ready = {input.fd, POLLIN, 0};
    if (poll(&ready, 1, timeout) < 0 && errno != EINTR) {
      input.terminal = Terminal::absent;
    }
  }
}
