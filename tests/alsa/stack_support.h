// What the tests on the real sound stack share: child processes started and
// stopped by their own pids, a private PulseAudio server, and a watchdog that
// stops them all and ends the test if it hangs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// A new empty folder under $TMPDIR (or /tmp), named after `prefix`.
std::string make_temp_dir(const char* prefix);

// Starts `argv` (argv[0] is looked up in PATH) with this process's environment.
// Returns its pid, or -1. `output`, if not empty, receives its stdout and stderr.
pid_t spawn_process(const std::vector<std::string>& argv, const std::string& output = "");

// Waits up to `timeout` for `pid` to end. True and its wait status if it did.
bool wait_process(pid_t pid, std::chrono::milliseconds timeout, int* status);

// Sends `signal` to `pid` and waits for it; after `timeout` it is killed. Returns
// its wait status (or -1 if it could not be reaped).
int stop_process(pid_t pid, int signal, std::chrono::milliseconds timeout);

// Runs `argv` to its end within `timeout`; its exit status, or -1.
int run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                const std::string& output = "");

// The watchdog: once armed, ends the whole test process after `limit` unless
// disarmed first, after killing every pid it has been given.
void watchdog_arm(std::chrono::seconds limit);
void watchdog_watch(pid_t pid);
void watchdog_forget(pid_t pid);
void watchdog_disarm();

// A private sound server started by scripts/sound-session: PulseAudio, or
// PipeWire with WirePlumber when ANC_STACK_SERVER=pipewire (its settings come
// from the PIPEWIRE_SESSION_* variables), with a null sink "anc" whose monitor
// is the default source. Starting it also sets this process's PULSE_SERVER
// (and the other variables the script writes: ALSA_CONFIG_PATH for PipeWire),
// so that ALSA's default device, parecord and children reach that server.
struct PulseSession {
  std::string dir;
  pid_t server = -1;
};

bool pulse_session_start(PulseSession* session, std::string* error);
void pulse_session_stop(PulseSession* session);

// The script's path in the source tree (scripts/sound-session).
std::string pulse_session_script();

// What the server in use is known to do unlike the private PulseAudio server at
// 8000 Hz, as tests/stack_servers.cmake sets it in ANC_STACK_* variables. Tests
// whose verdict depends on one of these say so when they let it pass.
struct StackQuirks {
  bool samples_exact = true;          // what is played comes back sample for sample
  bool reports_underruns = true;      // a playback stream that runs dry is an xrun
  bool captures_before_start = false; // capture hands over what it heard before start
  bool needs_loop_padding = false;    // the loop's phase at 200 Hz is far from 0
};
StackQuirks stack_quirks();
