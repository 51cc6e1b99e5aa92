/*
 * Runs child processes for the tests and makes sure they end. Spawning, polling for the end and
 * stopping are separate steps, and run_command chains them. Starting a sound session runs a script
 * that way, then reads back the files it wrote to learn the server's pid and the variables to set
 * in this process. The watchdog is one shared object behind a mutex, with a thread of its own. It
 * kills only pids handed to it, so a spawned child is not covered until it is registered.
 */
#include "tests/alsa/stack_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

std::string make_temp_dir(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable copy that ends in a null byte.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    return "";
  }
  return buffer.data();
}

pid_t spawn_process(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    // The pointers borrow from `argv`, which outlives the spawn call; posix_spawnp does not write
    // to the strings.
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!output.empty()) {
    // Append mode keeps what is already in the file, and the dup2 below makes stderr share this
    // descriptor, so both streams land in one log.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

bool wait_process(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Returns 0 while the child still runs and a negative value if it is no child of ours or was
    // already reaped. Success reaps it, so a pid can be waited for only once.
    const pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) {
      return true;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int stop_process(pid_t pid, int signal, std::chrono::milliseconds timeout) {
  // kill() treats 0 and negative numbers as process groups or as every process, so a failed
  // spawn's -1 must stop here.
  if (pid <= 0) {
    return -1;
  }
  int status = -1;
  kill(pid, signal);
  if (!wait_process(pid, timeout, &status)) {
    kill(pid, SIGKILL);
    if (!wait_process(pid, std::chrono::seconds(5), &status)) {
      status = -1;
    }
  }
  // A reaped pid may be given to another process, which the watchdog must not kill.
  watchdog_forget(pid);
  return status;
}

int run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                const std::string& output) {
  const pid_t pid = spawn_process(argv, output);
  if (pid < 0) {
    return -1;
  }
  int status = 0;
  if (!wait_process(pid, timeout, &status)) {
    stop_process(pid, SIGKILL, std::chrono::seconds(1));
    return -1;
  }
  // An exit with code 3 gives 3; a child ended by a signal gives -1, like a timeout.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --- Watchdog ----------------------------------------------------------------

namespace {

struct Watchdog {
  std::mutex lock;
  std::condition_variable wake;
  std::set<pid_t> pids;
  bool armed = false;
  std::chrono::steady_clock::time_point deadline;
  std::thread thread;
};

Watchdog& watchdog() {
  static Watchdog dog;
  return dog;
}

void watchdog_run() {
  Watchdog& dog = watchdog();
  std::unique_lock<std::mutex> guard(dog.lock);
  while (dog.armed) {
    // The wait releases the lock while it sleeps. The clock is compared again because re-arming
    // can move the deadline: armed for 80 s and again at 50 s, it runs until 130 s.
    if (dog.wake.wait_until(guard, dog.deadline) == std::cv_status::timeout && dog.armed &&
        std::chrono::steady_clock::now() >= dog.deadline) {
      std::fprintf(stderr, "watchdog: the test took too long; stopping its processes\n");
      for (pid_t pid : dog.pids) {
        kill(pid, SIGKILL);
      }
      std::fflush(nullptr);
      // _exit skips destructors and exit handlers, which could block in a hung test. It does not
      // flush stdio either, hence the fflush before it.
      _exit(3);
    }
  }
}

} // namespace

void watchdog_arm(std::chrono::seconds limit) {
  Watchdog& dog = watchdog();
  {
    std::lock_guard<std::mutex> guard(dog.lock);
    dog.deadline = std::chrono::steady_clock::now() + limit;
    // Already armed: only the deadline moves. A second thread assigned over a joinable one would
    // end the program.
    if (dog.armed) {
      dog.wake.notify_all();
      return;
    }
    dog.armed = true;
  }
  dog.thread = std::thread(watchdog_run);
}

void watchdog_watch(pid_t pid) {
  if (pid > 0) {
    std::lock_guard<std::mutex> guard(watchdog().lock);
    watchdog().pids.insert(pid);
  }
}

void watchdog_forget(pid_t pid) {
  std::lock_guard<std::mutex> guard(watchdog().lock);
  watchdog().pids.erase(pid);
}

void watchdog_disarm() {
  Watchdog& dog = watchdog();
  {
    std::lock_guard<std::mutex> guard(dog.lock);
    if (!dog.armed) {
      return;
    }
    dog.armed = false;
  }
  // Notify and join come after the lock is released, since the thread must take it again to leave
  // its wait.
  dog.wake.notify_all();
  dog.thread.join();
}

// --- The sound server ----------------------------------------------------------

std::string pulse_session_script() {
  return std::string(ANC_SOURCE_DIR) + "/scripts/sound-session";
}

// On failure after the folder is made, `dir` stays set, so pulse_session_stop can still clean up.
bool pulse_session_start(PulseSession* session, std::string* error) {
  session->dir = make_temp_dir("anc-pulse");
  if (session->dir.empty()) {
    *error = "cannot make a folder for the server";
    return false;
  }
  const std::string log = session->dir + "/session.log";
  // The server goes when this process goes, even if it is killed before it
  // can stop the server itself.
  setenv("SOUND_SESSION_OWNER", std::to_string(getpid()).c_str(), 1);
  const int started =
      run_command({pulse_session_script(), "start", session->dir}, std::chrono::seconds(30), log);
  unsetenv("SOUND_SESSION_OWNER");
  if (started != 0) {
    std::ifstream text(log);
    *error = "sound-session start failed: " +
             std::string(std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>());
    return false;
  }
  std::ifstream pid_file(session->dir + "/pid");
  pid_file >> session->server; // the server (PipeWire's session manager follows it)
  // If the pid could not be read, the value is not positive and this call ignores it.
  watchdog_watch(session->server);
  // The env file holds lines "export NAME=VALUE"; values need no unquoting
  // because the folder's name has no special characters.
  std::ifstream env(session->dir + "/env");
  std::string line;
  while (std::getline(env, line)) {
    const std::string prefix = "export ";
    // The first '=' splits the line: in "export PULSE_SERVER=unix:/x" it is at 19, so the name is
    // the 12 characters from 7. Later '=' signs stay in the value.
    const size_t equals = line.find('=');
    if (line.rfind(prefix, 0) != 0 || equals == std::string::npos) {
      continue;
    }
    const std::string name = line.substr(prefix.size(), equals - prefix.size());
    setenv(name.c_str(), line.substr(equals + 1).c_str(), 1);
  }
  if (std::getenv("PULSE_SERVER") == nullptr) {
    *error = "sound-session wrote no PULSE_SERVER";
    return false;
  }
  return true;
}

void pulse_session_stop(PulseSession* session) {
  // A cleared `dir` marks a stopped session, so a second call does nothing.
  if (session->dir.empty()) {
    return;
  }
  run_command({pulse_session_script(), "stop", session->dir}, std::chrono::seconds(20));
  if (session->server > 0 && kill(session->server, 0) == 0) {
    kill(session->server, SIGKILL); // the script could not stop it
  }
  watchdog_forget(session->server);
  std::error_code ignored;
  std::filesystem::remove_all(session->dir, ignored);
  session->dir.clear();
  session->server = -1;
}

StackQuirks stack_quirks() {
  auto flag = [](const char* name, bool otherwise) {
    const char* value = std::getenv(name);
    // Unset or empty takes the default; otherwise only "1" is true, so "yes" counts as false.
    return value == nullptr || *value == '\0' ? otherwise : std::string(value) == "1";
  };
  StackQuirks quirks;
  quirks.samples_exact = flag("ANC_STACK_SAMPLES_EXACT", true);
  quirks.reports_underruns = flag("ANC_STACK_REPORTS_UNDERRUNS", true);
  quirks.captures_before_start = flag("ANC_STACK_CAPTURES_BEFORE_START", false);
  quirks.needs_loop_padding = flag("ANC_STACK_NEEDS_LOOP_PADDING", false);
  return quirks;
}
