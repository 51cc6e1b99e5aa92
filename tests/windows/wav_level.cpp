// Levels of a recorded sound file, for the tests that listen to the program:
//
//   wav_level [--raw CHANNELS] FILE [WINDOW_MS]
//
// Prints one line per whole window of WINDOW_MS milliseconds (default 250):
// its start in seconds and its RMS level in dB relative to full scale, where a
// full-scale square wave is 0 dBFS and a full-scale sine about -3 dBFS. The
// first channel only. Silence prints -inf. FILE is any sound file libsndfile
// reads; with --raw, headerless signed 16-bit little-endian samples at 8000 Hz
// with CHANNELS interleaved channels (as parecord --raw writes them, so a file
// still being recorded can be read).
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  SF_INFO info{};
  int arg = 1;
  if (argc >= 3 && std::strcmp(argv[1], "--raw") == 0) {
    info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    info.samplerate = 8000;
    info.channels = std::atoi(argv[2]);
    arg = 3;
  }
  if (argc - arg < 1 || argc - arg > 2 || (arg == 3 && info.channels <= 0)) {
    std::fprintf(stderr, "usage: %s [--raw CHANNELS] FILE [WINDOW_MS]\n", argv[0]);
    return 2;
  }
  const char* path = argv[arg];
  const double window_ms = argc - arg == 2 ? std::atof(argv[arg + 1]) : 250.0;
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "%s: %s\n", path, sf_strerror(nullptr));
    return 1;
  }
  const sf_count_t window = static_cast<sf_count_t>(info.samplerate * window_ms / 1000.0);
  if (window <= 0) {
    std::fprintf(stderr, "window too short\n");
    sf_close(file);
    return 2;
  }
  std::vector<double> frames(static_cast<size_t>(window * info.channels));
  for (sf_count_t start = 0;; start += window) {
    if (sf_readf_double(file, frames.data(), window) != window) {
      break;
    }
    double sum = 0.0;
    for (sf_count_t k = 0; k < window; ++k) {
      const double v = frames[static_cast<size_t>(k * info.channels)];
      sum += v * v;
    }
    const double rms = std::sqrt(sum / static_cast<double>(window));
    std::printf("%.3f %.2f\n", static_cast<double>(start) / info.samplerate,
                20.0 * std::log10(rms));
  }
  sf_close(file);
  return 0;
}
