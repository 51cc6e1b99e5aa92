// probe and live on a real sound stack: anc-room probe and anc-room live with
// --capture default --playback default, on the null sink of a private sound
// server (scripts/sound-session: PulseAudio, or PipeWire at the settings of
// tests/stack_servers.cmake), whose monitor is the microphone. There both
// channels reach the microphone through the same stream, mixed to mono at half
// gain each, so the two paths must come out alike; the left path's delay must
// agree with the onset of the probe in the recording, and the meter's figures
// with the levels of a recording of the monitor (parecord on the monitor
// source anc.monitor, which both servers offer through the PulseAudio
// protocol).
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/alsa/stack_support.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The number after `label` (NaN when absent).
double number_after(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  return at == std::string::npos ? NAN : std::strtod(text.c_str() + at + label.size(), nullptr);
}

std::vector<short> read_wav(const std::string& wav) {
  SF_INFO info{};
  SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
  std::vector<short> samples;
  if (file != nullptr) {
    samples.resize(static_cast<size_t>(info.frames));
    sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
  }
  return samples;
}

// The first sample whose magnitude passes `threshold`.
long onset(const std::vector<short>& samples, int threshold) {
  for (size_t n = 0; n < samples.size(); ++n) {
    if (std::abs(samples[n]) > threshold) {
      return static_cast<long>(n);
    }
  }
  return -1;
}

// The backend the server is reached through: ANC_STACK_BACKEND (PipeWire's
// own API), or ALSA's default device when unset.
std::string stack_backend() {
  const char* backend = std::getenv("ANC_STACK_BACKEND");
  return backend == nullptr ? "" : backend;
}

// The programs' arguments for the server's devices: the backend always named,
// so that the tests through PipeWire's ALSA plugin stay on it (without one the
// tools take PipeWire's own API there, as anc does).
std::vector<std::string> device_args() {
  return {"--backend",  stack_backend().empty() ? "alsa" : stack_backend(),
          "--capture",  "default",
          "--playback", "default"};
}

// Whether the devices are ALSA's default device through PulseAudio's plugin: the
// private PulseAudio server, or PipeWire's PulseAudio protocol. Through it the
// layer cannot learn the server's latencies (tests/alsa/wave_alsa_stack_test.cpp).
bool through_pulse_plugin() {
  const char* server = std::getenv("ANC_STACK_SERVER");
  const char* route = std::getenv("PIPEWIRE_SESSION_ROUTE");
  return stack_backend().empty() && (server == nullptr || std::string(server) == "pulse" ||
                                     (route != nullptr && std::string(route) == "pulse"));
}

// Through PulseAudio's plugin the layer cannot hold the loop to whole 20 ms
// (the probe's caution says so), and a start after the probe may take a loop
// at another phase than the probe measured: on the private server's null sink
// 26 and 43 frames off a multiple of 40 in 2 of 4 starts a second after the
// probe, and in 1 of 3 CI runs under ASan even 3 s after it. Advice followed
// there then fails: a fault of the route, which the probe reports, not of the
// program or the advice. Where this build has PipeWire's own API, where the
// loop is padded, these tests run there (pipewire-native-48k/) instead.
bool advice_cannot_carry_over() {
#ifdef ANC_STACK_HAS_PADDED_SERVER
  return through_pulse_plugin();
#else
  return false;
#endif
}

// Starts recording the null sink's monitor into `wav`, mono at 8000 Hz, and
// gives parecord the time to connect; its pid (watched), or <= 0.
pid_t record_monitor(const std::string& wav) {
  const pid_t recorder =
      spawn_process({"parecord", "--device=anc.monitor", "--channels=1", "--rate=8000",
                     "--format=s16le", "--file-format=wav", "--latency-msec=25", wav});
  if (recorder > 0) {
    watchdog_watch(recorder);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return recorder;
}

// Runs `path` with `args` in place of this process (a forkpty child).
[[noreturn]] void exec_program(const char* path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  execv(path, argv.data());
  _exit(127);
}

// A command line: `head`, then the devices' arguments, then `tail`.
std::vector<std::string> with_devices(std::vector<std::string> head,
                                      const std::vector<std::string>& tail) {
  for (const std::string& arg : device_args()) {
    head.push_back(arg);
  }
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The line of `text` that starts with `label` (empty when absent).
std::string line_of(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

double mean_square(const std::vector<short>& samples, size_t from, size_t count) {
  double sum = 0.0;
  for (size_t n = from; n < from + count && n < samples.size(); ++n) {
    sum += static_cast<double>(samples[n]) * samples[n];
  }
  return sum / static_cast<double>(count);
}

// Runs the probe's command line `args` on a fresh server, which it stops
// again: what the probe printed, and its exit status in *status.
std::string probe_alone(const std::vector<std::string>& args, int* status) {
  watchdog_arm(std::chrono::seconds(60));
  PulseSession session;
  std::string error;
  if (!pulse_session_start(&session, &error)) {
    watchdog_disarm();
    return "no server: " + error;
  }
  const std::string files = make_temp_dir("anc-probe");
  *status = run_command(args, std::chrono::seconds(45), files + "/probe.txt");
  const std::string text = slurp(files + "/probe.txt");
  pulse_session_stop(&session);
  watchdog_disarm();
  std::filesystem::remove_all(files);
  return text;
}

// Without --backend, the default devices are reached as anc reaches them:
// through PipeWire's own API where ALSA's default device leads to PipeWire,
// through its ALSA plugin or through PulseAudio's plugin to PipeWire's
// PulseAudio server (which the probe says, with the route), so that the loop
// is padded with the resamplers counted; through ALSA everywhere else.
TEST(ProbeOnTheStack, WithoutABackendTheDefaultDevicesAreReachedAsAncReachesThem) {
  if (!stack_backend().empty()) {
    GTEST_SKIP() << "this server's tests name their backend";
  }
  int probed = -1;
  const std::string text = probe_alone(
      {ANC_ROOM_TOOL, "probe", "--capture", "default", "--playback", "default"}, &probed);
  EXPECT_EQ(probed, 0) << text;
  const char* route = std::getenv("PIPEWIRE_SESSION_ROUTE");
  const char* server = std::getenv("ANC_STACK_SERVER");
  const bool pipewire = server != nullptr && std::string(server) == "pipewire";
  const bool plugin_route = pipewire && route != nullptr && std::string(route) == "alsa";
  bool own_api = pipewire;
#ifndef ANC_STACK_HAS_PADDED_SERVER
  own_api = false; // a build without PipeWire's own API stays on ALSA
#endif
  EXPECT_EQ(text.find("anc-room probe: ALSA's default device is PipeWire's ALSA plugin, whose "
                      "latencies leave out PipeWire's resamplers; using PipeWire's own API "
                      "(--backend alsa keeps ALSA)") != std::string::npos,
            own_api && plugin_route)
      << text;
  EXPECT_EQ(text.find("anc-room probe: ALSA's default device is PulseAudio's plugin on PipeWire's "
                      "PulseAudio server, which tells no latencies; using PipeWire's own API "
                      "(--backend alsa keeps ALSA)") != std::string::npos,
            own_api && !plugin_route)
      << text;
  if (own_api) {
    EXPECT_EQ(text.find("note: this is PipeWire's ALSA plugin"), std::string::npos) << text;
    // The layer knew the latencies and padded the loop, within about a frame.
    EXPECT_EQ(text.find("caution: the layer could not measure"), std::string::npos) << text;
    EXPECT_NE(text.find("caution: the layer holds each start's loop to a whole number of 20 ms "
                        "only within about a frame"),
              std::string::npos)
        << text;
  }
}

// A device name that the server does not have is refused at open, with the
// name and the backend's reason, and the probe fails: never the default device
// in its place (PipeWire's session manager links a stream whose target is
// missing to the default, so the backend looks the node up first). It ends at
// once, without recording into a loop that plays nothing.
TEST(ProbeOnTheStack, ADeviceThatDoesNotExistIsRefusedNotReplaced) {
  std::vector<std::string> args{ANC_ROOM_TOOL, "probe"};
  if (!stack_backend().empty()) {
    args.insert(args.end(), {"--backend", stack_backend()});
  }
  args.insert(args.end(), {"--capture", "default", "--playback", "anc_no_such_device"});
  int probed = 0;
  const std::string text = probe_alone(args, &probed);
  EXPECT_NE(probed, 0) << text;
  EXPECT_NE(text.find("cannot open playback device 'anc_no_such_device': "), std::string::npos)
      << text;
  const bool pipewire_api = stack_backend() == "pipewire";
  EXPECT_NE(text.find(pipewire_api ? "no node named 'anc_no_such_device'"
                                   : "no such device, or its sound server is not running"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("left (noise speaker)"), std::string::npos) << text;
  // It stopped as soon as the loop began, rather than recording its schedule
  // into a loop that plays nothing.
  EXPECT_NE(text.find("nothing was played: the playback device did not open"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("the recording ended"), std::string::npos) << text;
}

// An interrupt in the middle of the sequence ends the probe as Enter would:
// it says that it was interrupted and that nothing was saved, removes the
// folder it made for --save-ir (one that was there before stays), and exits
// with 130, as the sweep does.
TEST(ProbeOnTheStack, AnInterruptedProbeSavesNothingAndRemovesOnlyTheFolderItMade) {
  watchdog_arm(std::chrono::seconds(90));
  PulseSession session;
  std::string error;
  ASSERT_TRUE(pulse_session_start(&session, &error)) << error;
  const std::string files = make_temp_dir("anc-probe");
  ASSERT_FALSE(files.empty());
  std::filesystem::create_directory(files + "/there");
  const struct {
    const char* folder;
    bool made; // by the probe
  } cases[] = {{"new", true}, {"there", false}};
  for (const auto& c : cases) {
    const std::string room = files + "/" + c.folder;
    const std::string output = files + "/" + c.folder + ".txt";
    const pid_t probe =
        spawn_process(with_devices({ANC_ROOM_TOOL, "probe"}, {"--save-ir", room}), output);
    ASSERT_GT(probe, 0);
    watchdog_watch(probe);
    // Well inside the sequence's 8.2 s.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(std::filesystem::is_directory(room)) << c.folder;
    const int status = stop_process(probe, SIGINT, std::chrono::seconds(10));
    const std::string text = slurp(output);
    ASSERT_TRUE(WIFEXITED(status)) << c.folder << text;
    EXPECT_EQ(WEXITSTATUS(status), 130) << c.folder << text;
    const std::string said =
        std::string("anc-room probe: interrupted: nothing was saved") +
        (c.made ? " (the folder '" + room + "' made for --save-ir is removed)\n" : "\n");
    EXPECT_NE(text.find(said), std::string::npos) << c.folder << text;
    EXPECT_EQ(text.find("blocks recorded"), std::string::npos) << c.folder << text;
    EXPECT_EQ(std::filesystem::exists(room), !c.made) << c.folder;
    EXPECT_FALSE(std::filesystem::exists(room + "/left.wav")) << c.folder;
  }
  pulse_session_stop(&session);
  watchdog_disarm();
  std::filesystem::remove_all(files);
}

TEST(ProbeOnTheStack, DelaysGainsAndPolaritiesOfTheServersNullSink) {
  watchdog_arm(std::chrono::seconds(120));
  PulseSession session;
  std::string error;
  ASSERT_TRUE(pulse_session_start(&session, &error)) << error;
  const std::string files = make_temp_dir("anc-probe"); // the server's folder goes with it
  ASSERT_FALSE(files.empty());
  const std::string out = files + "/probe.txt";
  const std::string wav = files + "/probe.wav";
  const int status =
      run_command(with_devices({ANC_ROOM_TOOL, "probe"}, {"--wav", wav, "--jobs", "4"}),
                  std::chrono::seconds(60), out);
  const std::string text = slurp(out);
  const long heard_from = onset(read_wav(wav), 800); // a tenth of the probe at half gain
  pulse_session_stop(&session);
  watchdog_disarm();
  std::filesystem::remove_all(files);
  ASSERT_EQ(status, 0) << text;

  const double left = number_after(text, "left (noise speaker):       delay ");
  const double right = number_after(text, "right (anti-noise speaker): delay ");
  const bool caution =
      text.find("caution: the layer could not measure this loop's latencies") != std::string::npos;
  std::fprintf(stderr,
               "probe: left delay %.2f, right delay %.2f frames; onset in its recording %ld; "
               "%s\n",
               left, right, heard_from,
               caution ? "the caution (the layer knew no latencies)" : "no caution");
  // A sound server starts playing a little before capture runs: under the
  // rings' second, in whole blocks here.
  EXPECT_GT(left, 4000.0) << text;
  EXPECT_LT(left, 12000.0) << text;
  EXPECT_NEAR(right, left, 0.05) << text;
  // The probe's delay is its response's centre. Where the server resamples
  // (PipeWire at 48 kHz), the converters spread the probe's sharp onset over
  // a few frames on each side of it, so the first sample over the threshold
  // comes early: 1.67 to 3.33 frames before the delay in the runs on PipeWire
  // 0.3.65 at 48 kHz with a 1024-frame quantum. There it may be up to 4 frames
  // early, and no more than a frame late.
  if (stack_quirks().samples_exact) {
    EXPECT_LE(std::fabs(heard_from - left), 1.0) << text;
  } else {
    EXPECT_GE(heard_from - left, -4.0) << text;
    EXPECT_LE(heard_from - left, 1.0) << text;
  }
  for (const char* path : {"left (noise speaker):", "right (anti-noise speaker):"}) {
    const std::string line = line_of(text, path);
    EXPECT_NEAR(number_after(line, "gain "), 0.5, 0.01) << line;
    EXPECT_NE(line.find("normal polarity"), std::string::npos) << line;
  }
  EXPECT_NE(text.find("  start:   200 Hz"), std::string::npos) << text;
  // PulseAudio's plugin tells no latency of the null sink's monitor, so the
  // loop is not held to whole 20 ms, and the report says what that means at the
  // next start. Through PipeWire's ALSA plugin the layer learns the latencies
  // (no caution in any run), unless they do not settle in time, which the
  // report then says the same way.
  if (through_pulse_plugin()) {
    EXPECT_TRUE(caution) << text;
  }
  // Through PipeWire's ALSA plugin the report points to PipeWire's own API,
  // whose figures count the resamplers; nowhere else.
  const char* route = std::getenv("PIPEWIRE_SESSION_ROUTE");
  const char* server = std::getenv("ANC_STACK_SERVER");
  const bool pipewire_plugin = stack_backend().empty() && route != nullptr && server != nullptr &&
                               std::string(route) == "alsa" && std::string(server) == "pipewire";
  EXPECT_EQ(text.find("note: this is PipeWire's ALSA plugin") != std::string::npos, pipewire_plugin)
      << text;
}

// The probe's table: each tone's gains (dB) and phases (degrees), left and
// right, by frequency.
std::map<int, std::vector<double>> tone_rows(const std::string& text) {
  std::map<int, std::vector<double>> rows;
  const std::string header = "   Hz  left dB     deg  right dB     deg  loop deg  verdict\n";
  const size_t at = text.find(header);
  std::istringstream in(at == std::string::npos ? "" : text.substr(at + header.size()));
  for (std::string line; std::getline(in, line);) {
    int freq = 0;
    double v[4];
    if (std::sscanf(line.c_str(), " %d %lf %lf %lf %lf", &freq, &v[0], &v[1], &v[2], &v[3]) != 5) {
      break;
    }
    rows[freq] = {v[0], v[1], v[2], v[3]};
  }
  return rows;
}

// Measure the room once, explore it in the simulator: the responses the
// probe saves from the server's loop (the rings' delay taken out) replay it
// in the virtual room, which puts the rings' delay back: every tone's gains
// within 1 dB and phases within 10 degrees of the server's, where the path is
// within 30 dB of its strongest tone.
TEST(ProbeOnTheStack, TheSavedResponsesReplayTheLoopInTheRoom) {
  watchdog_arm(std::chrono::seconds(150));
  PulseSession session;
  std::string error;
  ASSERT_TRUE(pulse_session_start(&session, &error)) << error;
  const std::string files = make_temp_dir("anc-probe");
  ASSERT_FALSE(files.empty());
  const std::string room = files + "/room";
  const int status =
      run_command(with_devices({ANC_ROOM_TOOL, "probe"}, {"--save-ir", room, "--jobs", "4"}),
                  std::chrono::seconds(60), files + "/probe.txt");
  pulse_session_stop(&session);
  const std::string measured = slurp(files + "/probe.txt");
  const int replayed_status = run_command({ANC_ROOM_TOOL, "probe", "--left-ir", room + "/left.wav",
                                           "--right-ir", room + "/right.wav", "--jobs", "4"},
                                          std::chrono::seconds(60), files + "/replay.txt");
  const std::string replayed = slurp(files + "/replay.txt");
  watchdog_disarm();
  std::filesystem::remove_all(files);
  ASSERT_EQ(status, 0) << measured;
  ASSERT_EQ(replayed_status, 0) << replayed;
  const auto before = tone_rows(measured);
  const auto after = tone_rows(replayed);
  ASSERT_EQ(before.size(), 79u) << measured;
  ASSERT_EQ(after.size(), 79u) << replayed;
  double strongest[2] = {-1e9, -1e9};
  for (const auto& [freq, row] : before) {
    strongest[0] = std::max(strongest[0], row[0]);
    strongest[1] = std::max(strongest[1], row[2]);
  }
  double worst_db = 0.0;
  double worst_degrees = 0.0;
  for (const auto& [freq, row] : before) {
    for (int side = 0; side < 2; ++side) {
      if (row[2 * side] < strongest[side] - 30.0) {
        continue;
      }
      const std::vector<double>& again = after.at(freq);
      const double turn = std::fmod(std::fabs(row[2 * side + 1] - again[2 * side + 1]), 360.0);
      worst_db = std::max(worst_db, std::fabs(row[2 * side] - again[2 * side]));
      worst_degrees = std::max(worst_degrees, std::min(turn, 360.0 - turn));
    }
  }
  std::fprintf(stderr, "saved and replayed in the room: worst %.2f dB, %.2f degrees\n", worst_db,
               worst_degrees);
  EXPECT_LE(worst_db, 1.0) << measured << replayed;
  EXPECT_LE(worst_degrees, 10.0) << measured << replayed;
}

// Probes the server's default devices; the recommendation's line to follow
// (empty when there is none), the whole report in `text`: the start
// frequency's, or where no direction converges there, the nearby line with the
// shortest predicted time to 40 dB. The start frequency first: a sound server
// whose loop moves by whole 200-frame blocks from one start to the next (the
// private PulseAudio server: 7000, 7200 or 7400 frames) keeps only the
// multiples of 200 Hz at the phase the probe measured, and the program's start
// is another start.
std::string probe_start_line(const std::string& files, std::string* text) {
  const int probed = run_command(with_devices({ANC_ROOM_TOOL, "probe"}, {"--jobs", "4"}),
                                 std::chrono::seconds(60), files + "/probe.txt");
  *text = slurp(files + "/probe.txt");
  // An operator reads the advice before starting. A start within a second of
  // the probe's streams closing can take a loop a part of a period away from the
  // probe's on PulseAudio's null sink (26 and 43 frames off a multiple of 40,
  // in 2 of 4 such starts under ASan); 3 s later it takes whole 5 ms, as any
  // fresh start does.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::string best;
  double best_seconds = INFINITY;
  std::istringstream lines(*text);
  for (std::string line; probed == 0 && std::getline(lines, line);) {
    const bool start = line.rfind("  start:", 0) == 0;
    const bool nearby = line.rfind("  nearby:", 0) == 0;
    const double seconds = number_after(line, "40 dB after ");
    if (line.find("keys: ") == std::string::npos || !(start || nearby)) {
      continue;
    }
    if (start) {
      return line;
    }
    if (seconds < best_seconds) {
      best = line;
      best_seconds = seconds;
    }
  }
  return best;
}

// The predicted time to 40 dB of a recommendation's line.
double predicted_seconds(const std::string& line) {
  return number_after(line, "40 dB after ");
}

// Types a recommendation's keys ("n*27", "x*3 n*27 r": each item's key, its
// count of times) into the terminal.
bool type_keys(int master, const std::string& keys) {
  std::istringstream items(keys);
  for (std::string item; items >> item;) {
    const int count = item.size() > 2 ? std::atoi(item.c_str() + 2) : 1;
    for (int i = 0; i < count; ++i) {
      if (::write(master, &item[0], 1) != 1) {
        return false;
      }
    }
  }
  return true;
}

} // namespace

// The program itself, in a pseudo-terminal, on the same server after the probe:
// the keys of the probe's recommendation (at the start frequency where it has
// some), typed at once, cancel at least 40 dB within 30 s of the tone's first
// reaching the monitor.
TEST(ProbeOnTheStack, FollowingTheRecommendationCancels) {
  if (advice_cannot_carry_over()) {
    GTEST_SKIP() << "through PulseAudio's plugin the loop is not held between starts; "
                    "pipewire-native-48k/ runs this";
  }
  watchdog_arm(std::chrono::seconds(150));
  PulseSession session;
  std::string error;
  ASSERT_TRUE(pulse_session_start(&session, &error)) << error;
  const std::string files = make_temp_dir("anc-probe");
  ASSERT_FALSE(files.empty());
  std::string text;
  const std::string line = probe_start_line(files, &text);
  ASSERT_NE(line.find("keys: "), std::string::npos) << text;
  const std::string keys = line.substr(line.find("keys: ") + 6);

  const std::string wav = files + "/monitor.wav";
  const pid_t recorder = record_monitor(wav);
  ASSERT_GT(recorder, 0);
  int master = -1;
  const pid_t program = forkpty(&master, nullptr, nullptr, nullptr);
  if (program == 0) {
    // The described program on the backend the probe measured.
    exec_program(ANC_PATH, {"anc", "--backend", device_args()[1]});
  }
  ASSERT_GT(program, 0);
  watchdog_watch(program);
  std::thread drain([master] {
    char buffer[4096];
    while (::read(master, buffer, sizeof(buffer)) > 0) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the terminal set up
  ASSERT_TRUE(type_keys(master, keys));
  std::this_thread::sleep_for(std::chrono::seconds(32));
  ASSERT_EQ(::write(master, "\r", 1), 1);
  int status = -1;
  const bool ended = wait_process(program, std::chrono::seconds(10), &status);
  watchdog_forget(program);
  stop_process(recorder, SIGINT, std::chrono::seconds(5));
  watchdog_forget(recorder);
  drain.join();
  ::close(master);
  const std::vector<short> monitor = read_wav(wav);
  pulse_session_stop(&session);
  watchdog_disarm();
  std::filesystem::remove_all(files);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The tone alone over its first second at the monitor, then one-second
  // windows every 0.25 s: the first that is 40 dB down.
  const long heard = onset(monitor, 1000);
  ASSERT_GT(heard, 0) << "no tone at the monitor";
  const double tone = mean_square(monitor, static_cast<size_t>(heard), 8000);
  double reached_at = -1.0;
  for (size_t end = static_cast<size_t>(heard) + 8000; end + 2000 <= monitor.size(); end += 2000) {
    const double db =
        10.0 * std::log10(tone / std::max(mean_square(monitor, end - 8000, 8000), 1e-12));
    if (db >= 40.0) {
      reached_at = static_cast<double>(end - static_cast<size_t>(heard)) / 8000.0;
      break;
    }
  }
  std::fprintf(stderr,
               "probe: %s\nprobe: %s\nfollowed: 40 dB down %.2f s after the tone first "
               "reached the monitor\n",
               line_of(text, "left (noise speaker):").c_str(), line.c_str(), reached_at);
  EXPECT_GT(reached_at, 0.0) << text;
  EXPECT_LE(reached_at, 30.0) << text;
}

namespace {

// The number after `label` in the last meter line drawn in `transcript`
// (NaN when absent), and that line.
std::string last_meter(const std::string& transcript) {
  const size_t at = transcript.rfind("\033[Kcancel ");
  if (at == std::string::npos) {
    return "";
  }
  const size_t from = at + 3;
  return transcript.substr(from, transcript.find_first_of("\r\n", from) - from);
}

// What the program printed: the transcript without the meter's drawings (each
// piece after a clear that starts with "cancel ") and without carriage returns.
std::string program_text(const std::string& transcript) {
  std::string text;
  size_t from = 0;
  for (;;) {
    const size_t clear = transcript.find("\r\033[K", from);
    const std::string piece =
        transcript.substr(from, clear == std::string::npos ? clear : clear - from);
    if (piece.rfind("cancel ", 0) != 0) {
      for (char c : piece) {
        if (c != '\r') {
          text += c;
        }
      }
    }
    if (clear == std::string::npos) {
      return text;
    }
    from = clear + 4;
  }
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

double db(double mean_square) {
  return 10.0 * std::log10(std::max(mean_square, 1e-12) / (32768.0 * 32768.0));
}

// anc-room live on the server's devices in a pseudo-terminal of 50 rows by 200
// columns, and the thread that drains what it prints into `transcript`.
struct LiveInPty {
  int master = -1;
  pid_t pid = -1;
  std::mutex lock;
  std::string transcript; // under `lock` until live_in_pty_finish
  std::thread drain;
};

// Starts the program (watched) and the drain: its pid, or <= 0 (and no drain)
// when the pseudo-terminal could not be made.
pid_t live_in_pty_start(LiveInPty* live) {
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 200; // every field of the meter fits
  live->pid = forkpty(&live->master, nullptr, nullptr, &size);
  if (live->pid == 0) {
    exec_program(ANC_ROOM_TOOL, with_devices({"anc-room", "live"}, {}));
  }
  if (live->pid <= 0) {
    return live->pid;
  }
  watchdog_watch(live->pid);
  live->drain = std::thread([live] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(live->master, buffer, sizeof(buffer))) > 0;) {
      std::lock_guard<std::mutex> hold(live->lock);
      live->transcript.append(buffer, static_cast<size_t>(n));
    }
  });
  return live->pid;
}

// What the program has printed so far.
std::string live_in_pty_text(LiveInPty* live) {
  std::lock_guard<std::mutex> hold(live->lock);
  return live->transcript;
}

// Once the program has ended: the drain joined (its read fails once nothing
// holds the terminal's other side) and the terminal closed.
void live_in_pty_finish(LiveInPty* live) {
  live->drain.join();
  ::close(live->master);
}

} // namespace

// anc-room live on the real devices, in a wide pseudo-terminal: the probe's
// keys, the filter fixed part of the way down for 5 s, 28 s more to converge,
// then ANC off. The menus come through whole above the
// meter, and the meter's figures (the tone before any anti-noise, the
// microphone now, the cancellation) are within 1 dB of a recording of the
// monitor at the same moments.
TEST(LiveOnTheStack, MeterAgreesWithTheRecording) {
  if (advice_cannot_carry_over()) {
    GTEST_SKIP() << "through PulseAudio's plugin the loop is not held between starts; "
                    "pipewire-native-48k/ runs this";
  }
  watchdog_arm(std::chrono::seconds(175));
  PulseSession session;
  std::string error;
  ASSERT_TRUE(pulse_session_start(&session, &error)) << error;
  const std::string files = make_temp_dir("anc-live");
  ASSERT_FALSE(files.empty());
  std::string text;
  const std::string line = probe_start_line(files, &text);
  ASSERT_NE(line.find("keys: "), std::string::npos) << text;
  const std::string keys = line.substr(line.find("keys: ") + 6);

  const std::string wav = files + "/monitor.wav";
  const pid_t recorder = record_monitor(wav);
  ASSERT_GT(recorder, 0);
  LiveInPty live;
  ASSERT_GT(live_in_pty_start(&live), 0);
  auto meter_now = [&] { return last_meter(live_in_pty_text(&live)); };
  std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the terminal set up
  ASSERT_TRUE(type_keys(live.master, keys));
  // Part of the way down, the filter fixed: a steady residual for 5 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(
      static_cast<int>(1000 * std::max(3.0, 0.4 * predicted_seconds(line)))));
  ASSERT_EQ(::write(live.master, "j", 1), 1);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const std::string fixed = meter_now();
  ASSERT_EQ(::write(live.master, "j", 1), 1);
  std::this_thread::sleep_for(std::chrono::seconds(28));
  const std::string converged = meter_now();
  ASSERT_EQ(::write(live.master, " ", 1), 1); // ANC off: the microphone hears the tone alone
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const std::string off = meter_now();
  ASSERT_EQ(::write(live.master, "\r", 1), 1);
  int status = -1;
  const bool ended = wait_process(live.pid, std::chrono::seconds(10), &status);
  watchdog_forget(live.pid);
  // The tone's end at the monitor, before parecord stops: 1 s of silence after.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop_process(recorder, SIGINT, std::chrono::seconds(5));
  watchdog_forget(recorder);
  live_in_pty_finish(&live);
  const std::vector<short> monitor = read_wav(wav);
  pulse_session_stop(&session);
  watchdog_disarm();
  std::filesystem::remove_all(files);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The menus: every start menu and key menu whole, nothing of the meter in them.
  const std::string printed = program_text(live.transcript);
  // The start menu once, then each key's menu (which has no [r] line).
  const std::string start_menu = "\n[z] Noise Freq Down, [x] Noise Freq Up\n"
                                 "[n] Step-Size  Down, [m] Step-Size  Up\n"
                                 "[j] ANC Update <=> Fix\n"
                                 "[r] Update Direction normal/reverse\n"
                                 "[space] ANC on/off\n"
                                 "[Enter] Stop\n\n";
  const std::string key_menu = "\n\n[z] Noise Freq Down, [x] Noise Freq Up\n"
                               "[n] Step-Size  Down, [m] Step-Size  Up\n"
                               "[j] ANC Update <=> Fix\n"
                               "[space] ANC on/off\n"
                               "[Enter] Stop\n\n";
  EXPECT_EQ(count_of(printed, start_menu), 1u) << printed;
  EXPECT_GE(count_of(printed, key_menu), 3u) << printed;
  EXPECT_EQ(count_of(printed, key_menu) + 1, count_of(live.transcript, "[z] Noise Freq Down"))
      << printed;
  EXPECT_NE(printed.find("\nANC off\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("dBFS"), std::string::npos) << printed;

  // The recording: the tone alone from its onset (a quarter second, well before
  // any anti-noise can arrive); the monitor's last second with ANC off, ending
  // half a second before the tone stopped; the converged second that ended
  // 1.5 s before ANC went off (about 4.5 s before the tone stopped); and a
  // second of the fixed filter, 33 to 34 s before the tone stopped (the monitor
  // heard the fixed filter from about 36 s to 31 s before Enter, and the tone
  // stops at the monitor up to a second after Enter).
  const long heard = onset(monitor, 1000);
  long last = -1;
  for (long n = static_cast<long>(monitor.size()) - 1; n >= 0; --n) {
    if (std::abs(monitor[static_cast<size_t>(n)]) > 1000) {
      last = n;
      break;
    }
  }
  ASSERT_GT(heard, 0) << "no tone at the monitor";
  ASSERT_GT(last, heard + 36 * 8000);
  const double tone = mean_square(monitor, static_cast<size_t>(heard + 400), 2000);
  const double alone = mean_square(monitor, static_cast<size_t>(last - 12000), 8000);
  const double residual = mean_square(monitor, static_cast<size_t>(last - 44000), 8000);
  const double part = mean_square(monitor, static_cast<size_t>(last - 272000), 8000);
  std::fprintf(stderr, "probe: %s\nprobe: %s\n", line_of(text, "left (noise speaker):").c_str(),
               line.c_str());
  std::fprintf(stderr,
               "fixed meter:     %s\nconverged meter: %s\noff meter:       %s\nrecording: tone "
               "%.2f dBFS, fixed %.2f dBFS (%.2f dB down), converged %.2f dBFS (%.2f dB down), "
               "ANC off %.2f dBFS\n",
               fixed.c_str(), converged.c_str(), off.c_str(), db(tone), db(part),
               db(tone) - db(part), db(residual), db(tone) - db(residual), db(alone));
  EXPECT_NEAR(number_after(off, "tone "), db(tone), 1.0) << off;
  EXPECT_NEAR(number_after(off, "mic "), db(alone), 1.0) << off;
  EXPECT_NEAR(number_after(off, "cancel "), db(tone) - db(alone), 1.0) << off;
  EXPECT_NE(off.find("(off)"), std::string::npos) << off;
  EXPECT_NE(fixed.find("(fixed)"), std::string::npos) << fixed;
  EXPECT_NEAR(number_after(fixed, "cancel "), db(tone) - db(part), 1.0) << fixed;
  EXPECT_NEAR(number_after(fixed, "mic "), db(part), 1.0) << fixed;
  EXPECT_GT(db(tone) - db(part), 3.0) << "the fixed filter should be part of the way down";
  EXPECT_NE(converged.find("guards 0"), std::string::npos) << converged;
  if (converged.find("at the noise floor") != std::string::npos) {
    // A bound, not a figure: the recording must be at least as far down.
    EXPECT_GE(db(tone) - db(residual), number_after(converged, "cancel > ") - 1.0) << converged;
  } else {
    EXPECT_NEAR(number_after(converged, "cancel "), db(tone) - db(residual), 1.0) << converged;
    EXPECT_NEAR(number_after(converged, "mic "), db(residual), 1.0) << converged;
  }
  EXPECT_GE(db(tone) - db(residual), 40.0) << converged;
}

namespace {

// The meter's last drawing, whatever its first field: the text after the last
// clear that something was drawn after.
std::string last_drawing(const std::string& transcript) {
  std::string drawn;
  for (size_t at = transcript.find("\r\033[K"); at != std::string::npos;
       at = transcript.find("\r\033[K", at + 1)) {
    const size_t from = at + 4;
    const std::string piece =
        transcript.substr(from, transcript.find_first_of("\r\n", from) - from);
    if (!piece.empty()) {
      drawn = piece;
    }
  }
  return drawn;
}

} // namespace

// The sound server stopped under anc-room live: the layer says the devices are
// lost, and the meter stops claiming a cancellation (the microphone's last
// silence would read as the best there is) and says what to do; Enter still
// ends it, with status 0.
TEST(LiveOnTheStack, ALostServerEndsTheMetersFigures) {
  watchdog_arm(std::chrono::seconds(60));
  PulseSession session;
  std::string error;
  ASSERT_TRUE(pulse_session_start(&session, &error)) << error;
  LiveInPty live;
  ASSERT_GT(live_in_pty_start(&live), 0);
  auto meter_now = [&] { return last_drawing(live_in_pty_text(&live)); };
  std::this_thread::sleep_for(std::chrono::seconds(4)); // the tone heard and measured
  const std::string running = meter_now();
  pulse_session_stop(&session);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string lost = meter_now();
  ASSERT_EQ(::write(live.master, "\r", 1), 1);
  int status = -1;
  const bool ended = wait_process(live.pid, std::chrono::seconds(10), &status);
  watchdog_forget(live.pid);
  live_in_pty_finish(&live);
  watchdog_disarm();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string printed = program_text(live.transcript);
  std::fprintf(stderr, "running: %s\nlost:    %s\n", running.c_str(), lost.c_str());
  EXPECT_EQ(running.rfind("cancel ", 0), 0u) << running;
  EXPECT_NE(printed.find("is lost"), std::string::npos) << printed;
  EXPECT_NE(lost.find(" lost: press Enter, then start again once "), std::string::npos) << lost;
  EXPECT_EQ(lost.find("dB"), std::string::npos) << lost;
}
