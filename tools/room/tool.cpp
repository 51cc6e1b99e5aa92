#include "tools/room/tool.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

const char* const ROOM_OPTIONS_HELP =
    "Room (the left channel is the noise speaker, the right the anti-noise speaker):\n"
    "      --noise-gain G     gain of the noise speaker's path (default 0.5)\n"
    "      --noise-delay N    its delay in samples, 0..8000 (default 0)\n"
    "      --noise-invert     inverts its polarity\n"
    "      --anti-gain G      gain of the anti-noise speaker's path (default 0.5)\n"
    "      --anti-delay N     its delay in samples, 0..8000 (default 0)\n"
    "      --anti-invert      inverts its polarity\n"
    "      --background DBFS  white background noise at this RMS level, e.g. -60\n"
    "                         (default: none)\n"
    "      --seed N           seed of the background noise (default 1)\n";

void report_error(const char* subcommand, const char* format, ...) {
  std::fprintf(stderr, "anc-room %s: ", subcommand);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

bool parse_double(const char* text, double* value) {
  if (text == nullptr || *text == '\0') {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(text, &end);
  if (*end != '\0' || errno != 0 || !std::isfinite(parsed)) {
    return false;
  }
  *value = parsed;
  return true;
}

bool parse_long(const char* text, long* value) {
  if (text == nullptr || *text == '\0') {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text, &end, 10);
  if (*end != '\0' || errno != 0) {
    return false;
  }
  *value = parsed;
  return true;
}

bool apply_room_option(const char* subcommand, int code, const char* value,
                       RoomModelConfig* config) {
  double number = 0.0;
  long whole = 0;
  switch (code) {
  case OPT_NOISE_GAIN:
  case OPT_ANTI_GAIN:
    if (!parse_double(value, &number) || number < 0.0 || number > 1000.0) {
      report_error(subcommand, "a gain must be a number from 0 to 1000, not '%s'", value);
      return false;
    }
    (code == OPT_NOISE_GAIN ? config->noise_path : config->anti_path).gain = number;
    return true;
  case OPT_NOISE_DELAY:
  case OPT_ANTI_DELAY:
    if (!parse_long(value, &whole) || whole < 0 || whole > ROOM_MAX_DELAY) {
      report_error(subcommand, "a delay must be a whole number of samples from 0 to %d, not '%s'",
                   ROOM_MAX_DELAY, value);
      return false;
    }
    (code == OPT_NOISE_DELAY ? config->noise_path : config->anti_path).delay =
        static_cast<int>(whole);
    return true;
  case OPT_NOISE_INVERT:
    config->noise_path.inverted = true;
    return true;
  case OPT_ANTI_INVERT:
    config->anti_path.inverted = true;
    return true;
  case OPT_BACKGROUND:
    if (!parse_double(value, &number) || number > 0.0) {
      report_error(subcommand, "--background takes a level in dBFS, 0 or below, not '%s'", value);
      return false;
    }
    config->noise_level = std::pow(10.0, number / 20.0);
    return true;
  case OPT_SEED:
    if (!parse_long(value, &whole) || whole < 0) {
      report_error(subcommand, "--seed takes a whole number >= 0, not '%s'", value);
      return false;
    }
    config->noise_seed = static_cast<uint64_t>(whole);
    return true;
  default:
    return false;
  }
}

FILE* divert_program_output(const std::string& path) {
  std::fflush(stdout);
  const int tool_fd = dup(STDOUT_FILENO);
  if (tool_fd < 0) {
    return nullptr;
  }
  const char* target = path.empty() ? "/dev/null" : path.c_str();
  const int program_fd = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (program_fd < 0) {
    close(tool_fd);
    return nullptr;
  }
  dup2(program_fd, STDOUT_FILENO);
  close(program_fd);
  return fdopen(tool_fd, "w");
}

bool write_wav(const std::string& path, int channels, const int16_t* samples, uint64_t frames,
               std::string* error) {
  SF_INFO info;
  std::memset(&info, 0, sizeof(info));
  info.samplerate = SAMPLE_RATE;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    *error = sf_strerror(nullptr);
    return false;
  }
  const sf_count_t written = sf_writef_short(file, samples, static_cast<sf_count_t>(frames));
  const bool complete = written == static_cast<sf_count_t>(frames);
  if (!complete) {
    *error = sf_strerror(file);
  }
  if (sf_close(file) != 0 && complete) {
    *error = "could not finish the file";
    return false;
  }
  return complete;
}

bool run_gnuplot(const std::string& script, std::string* error) {
  FILE* gnuplot = popen("gnuplot", "w");
  if (gnuplot == nullptr) {
    *error = "cannot start gnuplot";
    return false;
  }
  std::fwrite(script.data(), 1, script.size(), gnuplot);
  const int status = pclose(gnuplot);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "gnuplot failed (is gnuplot installed, with the pngcairo terminal?)";
    return false;
  }
  return true;
}
