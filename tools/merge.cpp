// anc-room merge: the shards of a sweep (sweep --shard K/N) joined into the
// sweep's CSV and heat map, as one sweep on one machine would have made them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "sim/printable.h"
#include "tools/cli/shard.h"
#include "tools/cli/tool.h"
#include "tools/sweep/csv.h"
#include "tools/sweep/grid.h"
#include "tools/sweep/heat_map.h"

namespace {

constexpr const char* NAME = "merge";
constexpr const char* SHARD_LINE = "# shard: ";
constexpr const char* GRID_LINE = "# grid: ";
constexpr const char* ROOM_LINE = "# room: ";
constexpr const char* SECONDS_LINE = "# seconds per case: ";

struct ShardFile {
  std::string path;
  std::vector<std::string> header; // the '#' lines but the shard's
  long index = 0;                  // "# shard: K/N"; a sweep without one is 0/1
  long count = 1;
  std::vector<std::string> rows;
  size_t first_row_line = 0; // the file's line of rows[0], from 1
};

std::string shard_name(const ShardFile& f) {
  return "shard " + std::to_string(f.index) + "/" + std::to_string(f.count) + " ('" +
         printable_text(f.path) + "')";
}

// The most rows a shard's file can mean: the cases of the grid its '#' lines
// record (more are given twice, or outside it); 0 where they record none, which
// the checks of the '#' lines refuse.
uint64_t most_rows(const ShardFile& f) {
  for (const std::string& line : f.header) {
    Options grid;
    std::string why;
    if (line.rfind(GRID_LINE, 0) == 0 &&
        apply_recorded_options(line.substr(std::strlen(GRID_LINE)), &grid, &why)) {
      return grid_case_count(grid);
    }
  }
  return 0;
}

bool read_shard(FILE* in, const std::string& path, ShardFile* f) {
  f->path = path;
  std::string line;
  size_t line_number = 0;
  bool columns = false;
  bool begun = false; // as a sweep's CSV does, its first line "# anc-room ..."
  CsvLine got = CSV_END;
  while (!columns && (got = read_csv_line(in, CSV_HEAD_LINE_MOST, &line)) == CSV_LINE) {
    begun = ++line_number == 1 ? line.rfind("# anc-room ", 0) == 0 : begun;
    // A file that begins as a sweep's is told what a sweep never writes.
    const char* fault = csv_line_fault(line);
    if (fault != nullptr && begun) {
      report_error(NAME, "'%s': line %zu %s", printable_text(path).c_str(), line_number, fault);
      return false;
    }
    if (line.rfind(SHARD_LINE, 0) == 0) {
      if (!parse_shard(line.c_str() + std::strlen(SHARD_LINE), &f->index, &f->count)) {
        report_error(NAME, "'%s': '%s' is not a shard K/N", printable_text(path).c_str(),
                     printable_text(line).c_str());
        return false;
      }
    } else if (line.rfind("#", 0) == 0 && f->header.size() < CSV_HEAD_LINES_MOST) {
      f->header.push_back(line);
    } else if (line == COLUMNS) {
      columns = true;
    } else {
      break;
    }
  }
  if (got == CSV_READ_FAILED) {
    report_error(NAME, "cannot read '%s': %s", printable_text(path).c_str(), std::strerror(errno));
    return false;
  }
  // A cut last line is an interrupted sweep's only in a file that begins as one.
  if (got == CSV_LINE_CUT && (begun || (line_number == 0 && line.rfind("# anc-room ", 0) == 0))) {
    report_error(NAME,
                 "'%s': its last line is cut short (an interrupted sweep?): the same sweep "
                 "command with --resume finishes it",
                 printable_text(path).c_str());
    return false;
  }
  if (got == CSV_LINE_TOO_LONG && begun) {
    report_error(NAME, "'%s': line %zu is longer than any line of a sweep's CSV (%zu bytes): %s",
                 printable_text(path).c_str(), line_number + 1, CSV_HEAD_LINE_MOST,
                 printable_text(line, 40).c_str());
    return false;
  }
  const bool recorded = !f->header.empty() && f->header[0].rfind("# anc-room ", 0) == 0;
  if (!columns || !recorded) {
    report_error(NAME, "'%s' is not a sweep's CSV (its '#' lines and then the columns)",
                 printable_text(path).c_str());
    return false;
  }
  const uint64_t most = most_rows(*f);
  f->first_row_line = line_number + 1;
  while (most > 0 && (got = read_csv_line(in, CSV_ROW_MOST, &line)) != CSV_END) {
    ++line_number;
    if (got == CSV_READ_FAILED) {
      report_error(NAME, "cannot read '%s': %s", printable_text(path).c_str(),
                   std::strerror(errno));
      return false;
    }
    if (got == CSV_LINE_CUT) {
      report_error(NAME,
                   "'%s': its last line is cut short (an interrupted sweep?): the same sweep "
                   "command with --resume finishes it",
                   printable_text(path).c_str());
      return false;
    }
    if (got == CSV_LINE_TOO_LONG) {
      report_error(NAME, "'%s': line %zu is longer than any row of a sweep (%zu bytes): %s",
                   printable_text(path).c_str(), line_number, CSV_ROW_MOST,
                   printable_text(line, 40).c_str());
      return false;
    }
    if (const char* fault = csv_line_fault(line)) {
      report_error(NAME, "'%s': line %zu %s", printable_text(path).c_str(), line_number, fault);
      return false;
    }
    if (f->rows.size() == most) {
      report_error(NAME,
                   "'%s' holds more rows than its grid has cases (%llu): line %zu is one too "
                   "many",
                   printable_text(path).c_str(), static_cast<unsigned long long>(most),
                   line_number);
      return false;
    }
    f->rows.push_back(line);
  }
  return true;
}

bool read_shard(const std::string& path, ShardFile* f) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    report_error(NAME, "cannot read '%s': %s", printable_text(path).c_str(), std::strerror(errno));
    return false;
  }
  const bool read = read_shard(in, path, f);
  std::fclose(in);
  return read;
}

// "the grid", "the room", "the seconds per case", "the version": what a '#' line records.
std::string what_line_records(const std::string& line) {
  if (line.rfind("# anc-room ", 0) == 0) {
    return "version";
  }
  const size_t colon = line.find(':');
  return printable_text(colon == std::string::npos ? "line '" + line + "'"
                                                   : line.substr(2, colon - 2));
}

// The same sweep: the same '#' lines but the shard, and the same N.
bool same_sweep(const ShardFile& first, const ShardFile& f) {
  for (size_t i = 0; i < std::max(first.header.size(), f.header.size()); ++i) {
    const std::string a = i < first.header.size() ? first.header[i] : "";
    const std::string b = i < f.header.size() ? f.header[i] : "";
    if (recorded_line_key(a) != recorded_line_key(b)) {
      report_error(
          NAME, "'%s' is not a shard of the sweep in '%s': its %s differs%s:\n  %s: %s\n  %s: %s",
          printable_text(f.path).c_str(), printable_text(first.path).c_str(),
          what_line_records(a.empty() ? b : a).c_str(),
          is_response_line(a) || is_response_line(b)
              ? " (swept with other responses, whatever their files are called)"
              : "",
          printable_text(f.path).c_str(), b.empty() ? "(none)" : printable_text(b).c_str(),
          printable_text(first.path).c_str(), a.empty() ? "(none)" : printable_text(a).c_str());
      return false;
    }
  }
  if (f.count != first.count) {
    report_error(NAME, "%s and %s split the grid differently: shards of one sweep share N",
                 shard_name(f).c_str(), shard_name(first).c_str());
    return false;
  }
  return true;
}

// Every shard from 0 to N-1, each once.
bool all_shards(const std::vector<ShardFile>& files) {
  const long count = files.front().count;
  std::vector<const ShardFile*> by_index(static_cast<size_t>(count), nullptr);
  for (const ShardFile& f : files) {
    const ShardFile*& seen = by_index[static_cast<size_t>(f.index)];
    if (seen != nullptr) {
      report_error(NAME, "shard %ld/%ld is given twice: '%s' and '%s'", f.index, count,
                   printable_text(seen->path).c_str(), printable_text(f.path).c_str());
      return false;
    }
    seen = &f;
  }
  std::string missing;
  size_t missed = 0;
  for (long k = 0; k < count; ++k) {
    if (by_index[static_cast<size_t>(k)] == nullptr) {
      missing += (missing.empty() ? "" : ", ") + std::to_string(k);
      ++missed;
    }
  }
  if (missed > 0) {
    report_error(NAME, "shard%s %s of %ld %s missing: the sweep needs every shard from 0 to %ld",
                 missed == 1 ? "" : "s", missing.c_str(), count, missed == 1 ? "is" : "are",
                 count - 1);
    return false;
  }
  return true;
}

// The grid, the room and the seconds that the '#' lines record.
bool recorded_sweep(const ShardFile& f, Options* o, double* seconds) {
  std::string grid, room, given;
  for (const std::string& line : f.header) {
    if (line.rfind(GRID_LINE, 0) == 0) {
      grid = line.substr(std::strlen(GRID_LINE));
    } else if (line.rfind(ROOM_LINE, 0) == 0) {
      room = line.substr(std::strlen(ROOM_LINE));
    } else if (line.rfind(SECONDS_LINE, 0) == 0) {
      given = line.substr(std::strlen(SECONDS_LINE));
    }
  }
  std::string why;
  if (grid.empty() || room.empty() || !parse_double(given.c_str(), seconds) || *seconds <= 0.0) {
    report_error(NAME, "'%s' does not record its %s (a CSV of an older anc-room?)",
                 printable_text(f.path).c_str(),
                 grid.empty()   ? "grid"
                 : room.empty() ? "room"
                                : "seconds");
    return false;
  }
  if (!apply_recorded_options(grid, o, &why) || !apply_recorded_options(room, o, &why)) {
    report_error(NAME, "'%s': '%s' in its '#' lines is not an option of anc-room sweep",
                 printable_text(f.path).c_str(), printable_text(why).c_str());
    return false;
  }
  return true;
}

using CaseKey = std::tuple<int, int, bool, int>;

// Puts each shard's rows at their cases' places in the grid; refuses a row
// outside the grid or the shard, a case given twice and a shard not finished.
bool place_rows(const std::vector<ShardFile>& files, const Options& grid, double seconds,
                std::vector<SweepCase>* cases, std::vector<const std::string*>* rows) {
  std::map<CaseKey, size_t> index;
  for (size_t i = 0; i < cases->size(); ++i) {
    const SweepCase& c = (*cases)[i];
    index[{c.freq, c.presses, c.reverse, c.extra_delay}] = i;
  }
  std::vector<const ShardFile*> from(cases->size(), nullptr);
  for (const ShardFile& f : files) {
    for (size_t r = 0; r < f.rows.size(); ++r) {
      SweepCase c;
      std::string why;
      if (!parse_row(f.rows[r], &c, &why)) {
        report_error(NAME, "'%s': line %zu is not a row of a sweep: %s\n  %s",
                     printable_text(f.path).c_str(), f.first_row_line + r, why.c_str(),
                     printable_text(f.rows[r]).c_str());
        return false;
      }
      const auto at = index.find({c.freq, c.presses, c.reverse, c.extra_delay});
      if (at == index.end() ||
          at->second % static_cast<size_t>(f.count) != static_cast<size_t>(f.index)) {
        report_error(NAME, "'%s': row %zu (%s) is not a case of %s", printable_text(f.path).c_str(),
                     r + 1, describe_case(c).c_str(),
                     at == index.end() ? "its grid" : shard_name(f).c_str());
        return false;
      }
      if (from[at->second] != nullptr) {
        report_error(NAME, "'%s': row %zu (%s) is given twice", printable_text(f.path).c_str(),
                     r + 1, describe_case(c).c_str());
        return false;
      }
      from[at->second] = &f;
      (*cases)[at->second] = c;
      (*rows)[at->second] = &f.rows[r];
    }
  }
  for (const ShardFile& f : files) {
    size_t lacking = 0;
    size_t first = 0;
    size_t own = 0;
    for (size_t i = static_cast<size_t>(f.index); i < cases->size();
         i += static_cast<size_t>(f.count)) {
      ++own;
      if (from[i] == nullptr && lacking++ == 0) {
        first = i;
      }
    }
    if (lacking > 0) {
      // The command that finishes it, with everything the file records.
      char seconds_text[40];
      std::snprintf(seconds_text, sizeof(seconds_text), "%.10g", seconds);
      const std::string command =
          std::string("anc-room sweep -s ") + seconds_text + " " + describe_sweep_room(grid) + " " +
          describe_grid(grid) +
          (f.count > 1 ? " --shard " + std::to_string(f.index) + "/" + std::to_string(f.count)
                       : std::string()) +
          " --csv " + shell_word(f.path) + " --resume";
      report_error(NAME,
                   "%s lacks %zu of its %zu cases (the first: %s): an interrupted sweep? This "
                   "finishes it:\n  %s",
                   shard_name(f).c_str(), lacking, own, describe_case((*cases)[first]).c_str(),
                   command.c_str());
      return false;
    }
  }
  return true;
}

bool write_csv(OutputFile* out, const ShardFile& first, const std::vector<const std::string*>& rows,
               std::string* why) {
  if (!output_open(out, why)) {
    return false;
  }
  FILE* file = fdopen(dup(out->fd), "w");
  if (file == nullptr) {
    *why = std::strerror(errno);
    return false;
  }
  for (const std::string& line : first.header) {
    std::fprintf(file, "%s\n", line.c_str());
  }
  std::fprintf(file, "%s\n", COLUMNS);
  for (const std::string* row : rows) {
    std::fprintf(file, "%s\n", row->c_str());
  }
  if (std::fclose(file) != 0) {
    *why = std::string("write failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

int merge_command(const Options& o) {
  // Without an output the shards would be read and checked, and their merge
  // thrown away with exit status 0.
  if (o.merge.csv.empty() && o.merge.plot.empty()) {
    report_error(NAME, "nothing to write: give --csv FILE, --plot FILE or both (see 'anc-room "
                       "merge --help')");
    return EXIT_USAGE;
  }
  OutputFile csv, plot;
  if (!check_outputs(NAME,
                     {{&csv, "--csv", o.merge.csv, false}, {&plot, "--plot", o.merge.plot, false}},
                     o.merge.force, nullptr)) {
    return EXIT_FAILED;
  }
  std::vector<ShardFile> files(o.operands.size());
  for (size_t i = 0; i < files.size(); ++i) {
    struct stat input {};
    std::string why;
    if (stat(o.operands[i].c_str(), &input) == 0 &&
        !outputs_distinct({&csv, &plot}, &input, &why)) {
      report_error(NAME, "%s", printable_text(why).c_str());
      return EXIT_FAILED;
    }
    if (!read_shard(o.operands[i], &files[i]) || !same_sweep(files.front(), files[i])) {
      return EXIT_FAILED;
    }
  }
  Options grid;
  double seconds = 0.0;
  if (!all_shards(files) || !recorded_sweep(files.front(), &grid, &seconds)) {
    return EXIT_FAILED;
  }
  // The grid is the file's word: counted before its cases are made.
  const uint64_t total = grid_case_count(grid);
  const double needed = cases_bytes(total);
  const double available = memory_available();
  if (available >= 0.0 && needed > available) {
    report_error(NAME,
                 "'%s' records a grid of %llu cases, which take about %.2f GB, and %.2f GB of "
                 "memory are available",
                 files.front().path.c_str(), static_cast<unsigned long long>(total), needed / 1e9,
                 available / 1e9);
    return EXIT_FAILED;
  }
  std::vector<SweepCase> cases = make_cases(grid);
  std::vector<const std::string*> rows(cases.size(), nullptr);
  if (!place_rows(files, grid, seconds, &cases, &rows)) {
    return EXIT_FAILED;
  }
  std::string why;
  bool ok = finish_output(
      NAME, &csv,
      csv.used() && write_csv(&csv, files.front(), rows, &why) && output_close(&csv, &why), why);
  ok = ok && finish_output(NAME, &plot,
                           plot.used() && plot_sweep(&plot, cases, grid, seconds, &why), why);
  ok = put_outputs_in_place(NAME, {&csv, &plot}, ok);
  size_t reached_40 = 0;
  for (const SweepCase& c : cases) {
    reached_40 += c.summary.valid && c.summary.reached_db >= 40.0 ? 1 : 0;
  }
  std::printf("%zu case%s of %.10g simulated s from %zu shard%s; %zu reach%s 40 dB\n", cases.size(),
              cases.size() == 1 ? "" : "s", seconds, files.size(), files.size() == 1 ? "" : "s",
              reached_40, reached_40 == 1 ? "es" : "");
  return ok ? 0 : EXIT_FAILED;
}

} // namespace

extern const Command MERGE_COMMAND = {
    NAME,
    "CSV...",
    -1,
    "joins the CSVs of a sweep's shards into the sweep's CSV and heat map",
    "Joins the CSVs that 'anc-room sweep --shard K/N' wrote, one per shard, into\n"
    "the CSV and the heat map that the sweep without --shard gives: the same '#'\n"
    "lines (without the shard's), the same rows in the same order. The shards must\n"
    "be of one sweep: the same version, seconds, room and grid (their '#' lines\n"
    "record them) and the same N; every shard from 0 to N-1 must be given, once,\n"
    "each with all of its cases (an interrupted shard is finished with --resume\n"
    "first). Anything else is refused and nothing is written. At least one of\n"
    "--csv and --plot is given: the merge is what they write.\n",
    "Example, four shards on four machines, then the map:\n"
    "  anc-room sweep --shard 0/4 --csv s0.csv     (and 1/4, 2/4, 3/4 elsewhere)\n"
    "  anc-room merge s0.csv s1.csv s2.csv s3.csv --csv sweep.csv --plot sweep.png\n"
    "\n" OUTPUT_NOTES "Exit status: 0 done, 1 a shard refused or a file not written, 2 bad "
    "command line.\n",
    merge_command};
