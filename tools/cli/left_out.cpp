// What a build without libsndfile and gnuplot leaves out (anc-room.exe): the
// options that would write a WAV file or a picture are not in its option
// table, so nothing asks for these; if something does, it is told why.
#include <cstdint>
#include <string>

#include "tools/cli/plot.h"
#include "tools/report/report.h"

bool gnuplot_check(const std::string&, std::string* why) {
  *why = "pictures are not in this build (it has no gnuplot)";
  return false;
}

bool gnuplot_draw(const std::string&, int, int, OutputFile*, std::string* why) {
  *why = "pictures are not in this build (it has no gnuplot)";
  return false;
}

std::string gnuplot_quote(const std::string& text) {
  return text;
}

bool write_wav(OutputFile*, int, const int16_t*, uint64_t, std::string* why) {
  *why = "WAV files are not in this build (it has no libsndfile)";
  return false;
}

bool write_wav_float(OutputFile*, const double*, uint64_t, std::string* why) {
  *why = "WAV files are not in this build (it has no libsndfile)";
  return false;
}
