#include "tools/cli/plot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>

namespace {

bool is_svg(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".svg") == 0;
}

std::string terminal_line(const std::string& name, int width, int height) {
  char line[160];
  if (is_svg(name)) {
    std::snprintf(line, sizeof(line),
                  "set terminal svg size %d,%d font 'sans,10' background 'white'\n", width, height);
  } else {
    std::snprintf(line, sizeof(line), "set terminal pngcairo size %d,%d font ',10'\n", width,
                  height);
  }
  return line;
}

// gnuplot's messages come as the offending line, a caret line and
// '"-", line N: MESSAGE': the last such line, without its prefix, is the fault.
std::string one_line(const std::string& errors) {
  std::stringstream lines(errors);
  std::string found;
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of(" \t^") == std::string::npos) {
      continue;
    }
    last = line;
    const size_t at = line.find("line ");
    const size_t colon = at == std::string::npos ? at : line.find(": ", at);
    if (colon != std::string::npos) {
      found = line.substr(colon + 2) + " (" + line.substr(at, colon - at) + " of its script)";
    }
  }
  return found.empty() ? last : found;
}

// What run() returns where gnuplot's program could not be executed: errno
// (ENOENT: it is not installed) is in *exec_error.
constexpr int NOT_EXECUTED = -2;

// Runs gnuplot with `script` on its standard input, its standard output to
// `out_fd`. Returns its exit status and what it wrote on standard error; -1
// (with the fault in *errors) when it could not be run, NOT_EXECUTED when its
// program could not be executed. A program that was executed and then failed to
// start (its loader's 127, without the memory to map its libraries) is not one
// that is missing: the exec's own error comes back through a pipe that the
// exec closes.
int run(const std::string& script, int out_fd, std::string* errors, int* exec_error) {
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) {
    *errors = std::string("cannot make a pipe: ") + std::strerror(errno);
    return -1;
  }
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    *errors = std::string("cannot make a pipe: ") + std::strerror(errno);
    return -1;
  }
  const int err_fd = memfd_create("gnuplot-errors", MFD_CLOEXEC);
  if (err_fd < 0) {
    close(input[0]);
    close(input[1]);
    close(exec_pipe[0]);
    close(exec_pipe[1]);
    *errors = std::string("cannot make a file for its messages: ") + std::strerror(errno);
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    execlp("gnuplot", "gnuplot", static_cast<char*>(nullptr));
    const int error = errno;
    if (write(exec_pipe[1], &error, sizeof(error)) < 0) {
      // Nothing more to tell: the status says it failed.
    }
    _exit(127);
  }
  close(input[0]);
  close(exec_pipe[1]);
  if (pid < 0) {
    close(input[1]);
    close(exec_pipe[0]);
    close(err_fd);
    *errors = std::string("cannot start gnuplot: ") + std::strerror(errno);
    return -1;
  }
  // Closed by the exec (nothing comes), or errno from a failed one.
  int error = 0;
  ssize_t got = 0;
  while ((got = read(exec_pipe[0], &error, sizeof(error))) < 0 && errno == EINTR) {
  }
  close(exec_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof(error))) {
    close(input[1]);
    close(err_fd);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    *exec_error = error;
    return NOT_EXECUTED;
  }
  // gnuplot reads its script before it writes anything large, and its
  // messages go to a file: no deadlock.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  size_t done = 0;
  while (done < script.size()) {
    const ssize_t n = write(input[1], script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  close(input[1]);
  sigaction(SIGPIPE, &previous, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  lseek(err_fd, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = read(err_fd, buffer, sizeof(buffer))) > 0;) {
    errors->append(buffer, static_cast<size_t>(n));
  }
  close(err_fd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string explain(int status, const std::string& errors, int exec_error) {
  if (status == NOT_EXECUTED && exec_error == ENOENT) {
    return "gnuplot is not installed (the plots need it; on Debian: apt-get install gnuplot-nox)";
  }
  if (status == NOT_EXECUTED) {
    return std::string("cannot run gnuplot: ") + std::strerror(exec_error);
  }
  const std::string said = one_line(errors);
  if (status == 127) {
    // Executed, and ended before it ran: its loader, most often, as without
    // the memory (ulimit -v) to map its libraries.
    return "gnuplot failed to start (exit status 127)" +
           (said.empty() ? std::string() : ": " + said);
  }
  return "gnuplot failed: " + (said.empty() ? std::string("no message") : said);
}

} // namespace

std::string gnuplot_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("''") : std::string(1, c);
  }
  return quoted + "'";
}

bool gnuplot_check(const std::string& name, std::string* why) {
  const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::string errors;
  int exec_error = 0;
  const int status =
      run(terminal_line(name, 100, 100) + "set output\n", sink, &errors, &exec_error);
  close(sink);
  if (status != 0 || errors.find_first_not_of(" \t\n") != std::string::npos) {
    *why = explain(status == 0 ? 1 : status, errors, exec_error);
    return false;
  }
  return true;
}

bool gnuplot_draw(const std::string& script, int width, int height, OutputFile* out,
                  std::string* why) {
  if (!output_open(out, why)) {
    return false;
  }
  std::string errors;
  int exec_error = 0;
  const int status =
      run(terminal_line(out->given, width, height) + "set output\n" + script + "unset output\n",
          out->fd, &errors, &exec_error);
  if (status != 0) {
    *why = explain(status, errors, exec_error);
    output_discard(out);
    return false;
  }
  struct stat st {};
  if (fstat(out->fd, &st) != 0 || st.st_size == 0) {
    *why = "gnuplot wrote nothing" + (errors.empty() ? std::string() : ": " + one_line(errors));
    output_discard(out);
    return false;
  }
  return output_close(out, why);
}
