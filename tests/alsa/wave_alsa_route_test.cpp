// Where ALSA's default device leads when it is PulseAudio's plugin: the socket
// its clients reach, and whether PipeWire listens there.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/alsa/wave_alsa.h"

namespace {

// One client environment and the socket path expected from it. A null pointer stands for an unset
// variable, and `path` counts only where `found` is true.
struct SocketCase {
  const char* name;
  const char* pulse_server;
  const char* pulse_runtime_path;
  const char* xdg_runtime_dir;
  bool found;
  const char* path;
};

class PulseSocketPath : public ::testing::TestWithParam<SocketCase> {};

TEST_P(PulseSocketPath, IsTheOneAClientReaches) {
  const SocketCase& c = GetParam();
  // A known starting text makes the comparison fail if the call reports success without writing a
  // path.
  char path[128] = "untouched";
  EXPECT_EQ(wave_pulse_socket_path(c.pulse_server, c.pulse_runtime_path, c.xdg_runtime_dir, path,
                                   sizeof(path)),
            c.found);
  if (c.found) {
    EXPECT_STREQ(path, c.path);
  }
}

// The cases fix the order of precedence: a server string first, then the PulseAudio runtime path,
// which gains "/native", then the XDG folder, which gains "/pulse/native". Of several servers only
// the first counts, so a leading tcp entry means no socket even if a unix one follows. The folder
// in TooLong has 144 characters, already more than the 128-byte buffer holds.
INSTANTIATE_TEST_SUITE_P(
    Environments, PulseSocketPath,
    ::testing::Values(
        SocketCase{"UnixServer", "unix:/run/user/1000/pulse/native", nullptr, "/run/user/2", true,
                   "/run/user/1000/pulse/native"},
        SocketCase{"BarePath", "/tmp/p/native", nullptr, nullptr, true, "/tmp/p/native"},
        SocketCase{"FirstOfSeveral", " unix:/a/native tcp:host:4713", nullptr, nullptr, true,
                   "/a/native"},
        SocketCase{"AnotherHostFirst", "tcp:host:4713 unix:/a/native", nullptr, nullptr, false, ""},
        SocketCase{"MachineName", "{abc}unix:/a/native", nullptr, nullptr, false, ""},
        SocketCase{"RelativeUnix", "unix:native", nullptr, nullptr, false, ""},
        SocketCase{"RuntimePath", nullptr, "/x/pulse", "/run/user/2", true, "/x/pulse/native"},
        SocketCase{"EmptyServerIsUnset", "", nullptr, "/run/user/2", true,
                   "/run/user/2/pulse/native"},
        SocketCase{"XdgRuntimeDir", nullptr, nullptr, "/run/user/2", true,
                   "/run/user/2/pulse/native"},
        SocketCase{"NothingSet", nullptr, nullptr, nullptr, false, ""},
        SocketCase{"TooLong", nullptr, nullptr,
                   "/a/very/long/runtime/folder/that/does/not/fit/in/the/buffer/given/to/it/by/"
                   "the/caller/at/all/not/even/close/with/some/room/to/spare/for/its/name",
                   false, ""}),
    [](const ::testing::TestParamInfo<SocketCase>& info) { return std::string(info.param.name); });

// A process named `name` listening on a socket at `path` until killed. It
// names itself before it listens, as a server's credentials on its socket are
// those of the process that listened.
pid_t listen_as(const char* name, const std::string& path) {
  // The child sends one byte through this pipe once it has tried to listen, so the caller does not
  // connect too early.
  int ready[2];
  if (pipe(ready) != 0) {
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Linux keeps at most 15 characters of this name; "pipewire-pulse", with 14, still fits.
    prctl(PR_SET_NAME, name);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and its last byte is left alone, so the path stays
    // null-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const char ok = fd >= 0 &&
                    bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                    listen(fd, 4) == 0;
    (void)!write(ready[1], &ok, 1);
    // The child must not return, or it would go on running the tests as a second copy. The loop is
    // there because pause() returns after a handled signal.
    for (;;) {
      pause();
    }
  }
  // With the parent's write end closed, the read below gets end of file if the child dies before
  // it reports, instead of blocking for good.
  close(ready[1]);
  char ok = 0;
  const bool listening = pid > 0 && read(ready[0], &ok, 1) == 1 && ok != 0;
  close(ready[0]);
  if (!listening && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// `process` is the name the listener gives itself; `name` only labels the test.
struct ListenerCase {
  const char* name;
  const char* process;
  bool pipewire;
};

class PulseServerProcess : public ::testing::TestWithParam<ListenerCase> {};

// The PulseAudio server behind the socket is told by the listening process's
// name: PipeWire's daemon and pipewire-pulse are PipeWire's; PulseAudio's own
// daemon, or anything else, is not.
TEST_P(PulseServerProcess, IsPipeWireOnlyWhereItsNameSays) {
  const ListenerCase& c = GetParam();
  const std::string dir = ::testing::TempDir() + "anc-route-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/native";
  // A socket file left at this path would make the child's bind fail.
  std::filesystem::remove(path);
  const pid_t pid = listen_as(c.process, path);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wave_pulse_server_is_pipewire(path.c_str()), c.pipewire);
  kill(pid, SIGKILL);
  // Reaping the child ensures its socket is closed before the next check. The file stays on disk,
  // so that check meets a path nobody listens on, and the one after remove_all a missing path.
  waitpid(pid, nullptr, 0);
  // Nobody listening any more, and no socket at all.
  EXPECT_FALSE(wave_pulse_server_is_pipewire(path.c_str()));
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(wave_pulse_server_is_pipewire(path.c_str()));
}

// "pipe" is only the beginning of "pipewire", so it shows that a partial match is not enough.
INSTANTIATE_TEST_SUITE_P(Listeners, PulseServerProcess,
                         ::testing::Values(ListenerCase{"PipeWireDaemon", "pipewire", true},
                                           ListenerCase{"PipeWirePulse", "pipewire-pulse", true},
                                           ListenerCase{"PulseAudio", "pulseaudio", false},
                                           ListenerCase{"Other", "pipe", false}),
                         [](const ::testing::TestParamInfo<ListenerCase>& info) {
                           // GoogleTest allows only letters, digits and underscores here, so a
                           // process name with a hyphen could not serve as the label.
                           return std::string(info.param.name);
                         });

} // namespace
