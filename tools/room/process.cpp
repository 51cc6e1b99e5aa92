// anc-room process: a recorded microphone file through the canceller, open loop.
#include <getopt.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "canceller/canceller.h"
#include "console/console.h"
#include "platform/room/room_model.h"
#include "tools/room/key_script.h"
#include "tools/room/tool.h"

namespace {

const char* const HELP =
    "Usage: anc-room process IN.wav OUT.wav [--keys SCRIPT] [--log FILE]\n"
    "Feeds a recorded microphone (mono, 16-bit PCM, 8000 Hz) to the canceller block\n"
    "by block (200 samples, 25 ms), open loop, and writes the playback blocks it makes\n"
    "as a stereo 16-bit 8000 Hz WAV file: the tone on the left, the anti-noise on the\n"
    "right, one output block per input block.\n"
    "\n"
    "  -k, --keys SCRIPT  keys at times of the recording, served between blocks (the\n"
    "                     syntax of 'anc-room run --help'); Enter ends the output there\n"
    "      --log FILE     where the canceller's menus and status lines go (default:\n"
    "                     thrown away)\n"
    "\n"
    "A trailing partial block is padded with silence to a full block, with a warning.\n"
    "OUT.wav is written to a temporary file beside it and renamed at the end, so it is\n"
    "never left half written. Exit status: 0 done, 1 bad or unreadable input or\n"
    "output, 2 bad command line or key script.\n";

enum { OPT_LOG = OPT_FIRST_FREE, OPT_HELP };

std::string describe_format(const SF_INFO& info) {
  const int major = info.format & SF_FORMAT_TYPEMASK;
  const int minor = info.format & SF_FORMAT_SUBMASK;
  SF_FORMAT_INFO major_info{major, nullptr, nullptr};
  SF_FORMAT_INFO minor_info{minor, nullptr, nullptr};
  sf_command(nullptr, SFC_GET_FORMAT_INFO, &major_info, sizeof(major_info));
  sf_command(nullptr, SFC_GET_FORMAT_INFO, &minor_info, sizeof(minor_info));
  char text[256];
  std::snprintf(text, sizeof(text), "%d channel%s, %d Hz, %s (%s)", info.channels,
                info.channels == 1 ? "" : "s", info.samplerate,
                minor_info.name != nullptr ? minor_info.name : "unknown encoding",
                major_info.name != nullptr ? major_info.name : "unknown container");
  return text;
}

// The output, written beside its final name and renamed into place at the end.
struct PendingOutput {
  std::string final_path;
  std::string temp_path;
  SNDFILE* file = nullptr;

  ~PendingOutput() {
    if (file != nullptr) {
      sf_close(file);
    }
    if (!temp_path.empty()) {
      unlink(temp_path.c_str());
    }
  }
};

bool open_pending(PendingOutput* out, const std::string& path, std::string* error) {
  out->final_path = path;
  std::string pattern = path + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    *error = std::string("cannot create a file beside it: ") + std::strerror(errno);
    return false;
  }
  out->temp_path = name.data();
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask); // mkstemp makes it private; the result is an ordinary file
  SF_INFO info;
  std::memset(&info, 0, sizeof(info));
  info.samplerate = SAMPLE_RATE;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  out->file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (out->file == nullptr) {
    *error = sf_strerror(nullptr);
    return false;
  }
  return true;
}

bool commit_pending(PendingOutput* out, std::string* error) {
  const int closed = sf_close(out->file);
  out->file = nullptr;
  if (closed != 0) {
    *error = "could not finish the file";
    return false;
  }
  if (std::rename(out->temp_path.c_str(), out->final_path.c_str()) != 0) {
    *error = std::string("cannot rename the finished file into place: ") + std::strerror(errno);
    return false;
  }
  out->temp_path.clear();
  return true;
}

} // namespace

int cmd_process(int argc, char** argv) {
  static const option options[] = {
      {"keys", required_argument, nullptr, 'k'},
      {"log", required_argument, nullptr, OPT_LOG},
      {"help", no_argument, nullptr, OPT_HELP},
      {nullptr, 0, nullptr, 0},
  };
  std::string script;
  std::string log_path;
  optind = 1;
  opterr = 1;
  for (int code; (code = getopt_long(argc, argv, "k:", options, nullptr)) != -1;) {
    switch (code) {
    case 'k':
      script = optarg;
      break;
    case OPT_LOG:
      log_path = optarg;
      break;
    case OPT_HELP:
      std::fputs(HELP, stdout);
      return 0;
    default:
      std::fprintf(stderr, "Try 'anc-room process --help'.\n");
      return EXIT_USAGE;
    }
  }
  if (argc - optind != 2) {
    report_error("process", "expected IN.wav and OUT.wav (see 'anc-room process --help')");
    return EXIT_USAGE;
  }
  const std::string in_path = argv[optind];
  const std::string out_path = argv[optind + 1];

  std::vector<KeyEvent> keys;
  KeyScriptError script_error;
  if (!parse_key_script(script, &keys, &script_error)) {
    report_error("process", "key script: at character %zu: %s", script_error.position,
                 script_error.message.c_str());
    return EXIT_USAGE;
  }

  SF_INFO info;
  std::memset(&info, 0, sizeof(info));
  SNDFILE* in = sf_open(in_path.c_str(), SFM_READ, &info);
  if (in == nullptr) {
    report_error("process", "cannot read '%s': %s", in_path.c_str(), sf_strerror(nullptr));
    return EXIT_FAILED;
  }
  const bool wanted = info.channels == 1 && info.samplerate == SAMPLE_RATE &&
                      (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
  if (!wanted) {
    report_error("process", "'%s': expected mono 16-bit PCM at 8000 Hz, found %s", in_path.c_str(),
                 describe_format(info).c_str());
    sf_close(in);
    return EXIT_FAILED;
  }
  if (info.frames <= 0) {
    report_error("process", "'%s': the file holds no samples", in_path.c_str());
    sf_close(in);
    return EXIT_FAILED;
  }

  PendingOutput out;
  std::string error;
  if (!open_pending(&out, out_path, &error)) {
    report_error("process", "cannot write '%s': %s", out_path.c_str(), error.c_str());
    sf_close(in);
    return EXIT_FAILED;
  }
  FILE* report = divert_program_output(log_path);
  if (report == nullptr) {
    report_error("process", "cannot write the canceller's output to '%s'", log_path.c_str());
    sf_close(in);
    return EXIT_FAILED;
  }

  static CancellerState canceller;
  canceller_init(&canceller);
  GuardDetector guard;
  guard_detector_init(&guard);
  uint64_t guard_events = 0;
  size_t next_key = 0;
  uint64_t block = 0;
  sf_count_t padded = 0;
  bool stopped = false;
  int status = 0;
  for (;; ++block) {
    while (next_key < keys.size() && keys[next_key].block <= block) {
      const char key = keys[next_key++].key;
      console_handle_key(&canceller, key);
      if (key == KEY_ENTER) {
        stopped = true;
        break;
      }
    }
    if (stopped) {
      break;
    }
    CaptureBlock mic;
    std::memset(&mic, 0, sizeof(mic));
    const sf_count_t got = sf_readf_short(in, mic.samples, BLOCK_LENGTH);
    if (got <= 0) {
      if (sf_error(in) != SF_ERR_NO_ERROR) {
        report_error("process", "'%s': read failed: %s", in_path.c_str(), sf_strerror(in));
        status = EXIT_FAILED;
      }
      break;
    }
    if (got < BLOCK_LENGTH) {
      padded = BLOCK_LENGTH - got;
    }
    PlaybackBlock played;
    canceller_process_block(&canceller, &mic, &played);
    guard_events += static_cast<uint64_t>(guard_detector_feed(&guard, &played));
    if (sf_writef_short(out.file, &played.frames[0].left, BLOCK_LENGTH) != BLOCK_LENGTH) {
      report_error("process", "cannot write '%s': %s", out_path.c_str(), sf_strerror(out.file));
      status = EXIT_FAILED;
      break;
    }
    if (got < BLOCK_LENGTH) {
      ++block;
      break;
    }
  }
  sf_close(in);
  if (status == 0 && !commit_pending(&out, &error)) {
    report_error("process", "cannot write '%s': %s", out_path.c_str(), error.c_str());
    status = EXIT_FAILED;
  }
  if (status != 0) {
    std::fclose(report);
    return status;
  }
  if (padded > 0) {
    std::fprintf(stderr,
                 "anc-room process: warning: '%s' ends in a partial block of %lld samples; "
                 "padded with %lld samples of silence to a full block\n",
                 in_path.c_str(), static_cast<long long>(BLOCK_LENGTH - padded),
                 static_cast<long long>(padded));
  }
  if (next_key < keys.size() && !stopped) {
    std::fprintf(stderr, "anc-room process: warning: %zu key(s) scripted after the end ignored\n",
                 keys.size() - next_key);
  }
  std::fprintf(report, "processed %llu blocks (%.3f s) into '%s'; guard events: %llu\n",
               static_cast<unsigned long long>(block),
               static_cast<double>(block) * BLOCK_LENGTH / SAMPLE_RATE, out_path.c_str(),
               static_cast<unsigned long long>(guard_events));
  std::fclose(report);
  return 0;
}
