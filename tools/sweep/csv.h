// The sweep's CSV, shared by the commands sweep and merge: the '#' lines that
// say what made it, the columns, a row per case written and read back as
// strictly as the options' numbers, and --resume's reader of a CSV there.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli/options.h"
#include "tools/sweep/grid.h"

// The CSV's column line, and the '#' lines before it: what made the file (the
// tool's version, the seconds, the room, the grid, and the shard when the
// sweep is one).
extern const char* const COLUMNS;
std::string csv_preamble(const Options& o, double seconds);

// The longest lines of a sweep's CSV, without their new line: a row (csv_row
// writes fewer characters), and a '#' line (the grid's is the longest, with
// every delay from 0 to 8000 at most 5 characters each); and how many lines
// come before the columns at most (the '#' lines are five). A longer line, or
// more of them, is no sweep's: it is refused before it is read on.
constexpr size_t CSV_ROW_MOST = 512;
constexpr size_t CSV_HEAD_LINE_MOST = 256 + 5 * (ROOM_MAX_DELAY + 1);
constexpr size_t CSV_HEAD_LINES_MOST = 16;

// How read_csv_line ended.
enum CsvLine {
  CSV_LINE,          // a line, and its new line
  CSV_LINE_CUT,      // the file's last line, without a new line
  CSV_LINE_TOO_LONG, // more than `most` bytes before a new line: `line` holds the first `most`
  CSV_END,           // nothing more
  CSV_READ_FAILED,   // errno says why
};
// The next line of `file` into `line`, without its new line; never more than
// `most` bytes of it.
CsvLine read_csv_line(FILE* file, size_t most, std::string* line);
// What a sweep never writes in a line that read_csv_line read: "ends in CR LF
// (a sweep writes LF)" for one that ends in a carriage return (a CSV saved on
// Windows), "is blank" for an empty one; nullptr for any other.
const char* csv_line_fault(const std::string& line);

std::string csv_row(const SweepCase& c);
// Reads a row back (for --resume, and merge and its heat map), as strictly as
// the options' numbers: true when `line` (without its new line) is a row as
// csv_row writes it, of a case the options allow, its step size that of its
// presses; else false, and what is wrong with it in `why`.
bool parse_row(const std::string& line, SweepCase* c, std::string* why);
// --resume's reader: the rows of the CSV at `path` marked done in `cases` (the
// options' grid), with `found` counting them, and the file's text up to its
// last whole line in `kept`. False (after reporting) for a file that is not
// this sweep's (`preamble`, csv_preamble's) or holds a row that is no case of
// the grid or one given twice.
bool read_finished(const std::string& path, const std::string& preamble,
                   std::vector<SweepCase>* cases, std::string* kept, size_t* found);
