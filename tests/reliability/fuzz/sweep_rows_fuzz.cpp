// Fuzz target over the sweep's CSV readers (tools/sweep/csv.h): parse_row,
// which reads each row back for --resume, merge and the heat map, and
// --resume's reader, read_finished, over a whole file.
//
// Input: the first byte's low bit chooses what the rest is: the whole file
// (1), or the rows after this sweep's own '#' lines and columns (0), so that
// the rows get past the file's head and reach the row checks.
//
// What must hold:
//   - a row that parses is a finished case that csv_row writes back as a row
//     that parses to the same case (its frequency, presses, direction and
//     delay);
//   - read_finished, where it takes the file, marks as many cases done as it
//     says it found, and keeps whole lines of a file that starts as a sweep's
//     (where it refuses one, the sweep stops: the cases are not looked at).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tools/sweep/csv.h"
#include "tools/sweep/grid.h"

namespace {

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

// A small grid, so that each input is read in little time.
Options grid() {
  Options o;
  o.sweep.freqs = {100, 400, 100};
  o.sweep.presses = {-30, -24, 2};
  return o;
}

// The file read_finished reads: in memory, rewritten for each input.
const std::string& csv_path() {
  static const std::string path = [] {
    const int fd = memfd_create("sweep.csv", 0);
    check(fd >= 0);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void write_csv(const std::string& text) {
  const int fd = std::atoi(csv_path().c_str() + std::string("/proc/self/fd/").size());
  check(ftruncate(fd, 0) == 0);
  check(pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::stringstream lines(input);
  for (std::string line; std::getline(lines, line);) {
    SweepCase c{};
    std::string why;
    if (parse_row(line, &c, &why)) {
      check(c.done);
      SweepCase again{};
      const std::string row = csv_row(c);
      check(parse_row(row.substr(0, row.size() - 1), &again, &why));
      check(again.freq == c.freq && again.presses == c.presses && again.reverse == c.reverse &&
            again.extra_delay == c.extra_delay);
      check(!describe_case(c).empty());
    }
  }

  const Options o = grid();
  const std::string preamble = csv_preamble(o, 60.0);
  write_csv((data[0] & 1) != 0 ? input : preamble + COLUMNS + "\n" + input);
  std::vector<SweepCase> cases = make_cases(o);
  std::string kept;
  size_t found = 0;
  const bool read = read_finished(csv_path(), preamble, &cases, &kept, &found);
  size_t done = 0;
  for (const SweepCase& c : cases) {
    done += c.done ? 1 : 0;
  }
  if (read) {
    check(done == found);
    check(kept.back() == '\n');
    check(kept.rfind("# anc-room ", 0) == 0);
  }
  return 0;
}
