// The WAV files of the commands (report.h), apart from the reports.
#include <sndfile.h>

#include <cstring>

#include "tools/report/report.h"

bool write_wav(OutputFile* out, int channels, const int16_t* samples, uint64_t frames,
               std::string* why) {
  if (!output_open(out, why)) {
    return false;
  }
  SF_INFO info;
  std::memset(&info, 0, sizeof(info));
  info.samplerate = SAMPLE_RATE;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open_fd(out->fd, SFM_WRITE, &info, SF_FALSE);
  if (file == nullptr) {
    *why = sf_strerror(nullptr);
    return false;
  }
  const sf_count_t written = sf_writef_short(file, samples, static_cast<sf_count_t>(frames));
  bool ok = written == static_cast<sf_count_t>(frames);
  if (!ok) {
    *why = std::string("write failed: ") + sf_strerror(file);
  }
  if (sf_close(file) != 0 && ok) {
    *why = "write failed: could not finish the file";
    ok = false;
  }
  return ok && output_close(out, why);
}

bool write_wav_float(OutputFile* out, const double* samples, uint64_t frames, std::string* why) {
  if (!output_open(out, why)) {
    return false;
  }
  SF_INFO info;
  std::memset(&info, 0, sizeof(info));
  info.samplerate = SAMPLE_RATE;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open_fd(out->fd, SFM_WRITE, &info, SF_FALSE);
  if (file == nullptr) {
    *why = sf_strerror(nullptr);
    return false;
  }
  sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  const sf_count_t written = sf_writef_double(file, samples, static_cast<sf_count_t>(frames));
  bool ok = written == static_cast<sf_count_t>(frames);
  if (!ok) {
    *why = std::string("write failed: ") + sf_strerror(file);
  }
  if (sf_close(file) != 0 && ok) {
    *why = "write failed: could not finish the file";
    ok = false;
  }
  return ok && output_close(out, why);
}
