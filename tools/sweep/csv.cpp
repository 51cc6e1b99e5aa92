#include "tools/sweep/csv.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <tuple>

#include "sim/printable.h"
#include "sim/theory.h"
#include "tools/cli/shard.h"
#include "tools/cli/tool.h"
#include "tools/report/report.h"

namespace {

constexpr const char* NAME = "sweep";

using CaseKey = std::tuple<int, int, bool, int>;
CaseKey key_of(const SweepCase& c) {
  return {c.freq, c.presses, c.reverse, c.extra_delay};
}

} // namespace

const char* const COLUMNS =
    "freq_hz,presses,step_size,direction,extra_delay,valid,cancellation_db,"
    "tone_cancellation_db,time_to_20_s,time_to_40_s,tone_time_to_20_s,tone_time_to_40_s,"
    "guard_events,residual_dbfs,tone_residual_dbfs,clipped_samples";

// A resumed sweep must have the same room, seconds and shard. A response is
// named by its file and told by its taps (describe_responses), on lines of
// their own after the room's.
std::string csv_preamble(const Options& o, double seconds) {
  char text[512];
  std::snprintf(text, sizeof(text), "# anc-room %s sweep\n# seconds per case: %.10g\n", ANC_VERSION,
                seconds);
  std::string preamble = text + ("# room: " + describe_sweep_room(o) + "\n") +
                         describe_responses(o) + ("# grid: " + describe_grid(o) + "\n");
  if (o.sweep.shard_count > 0) {
    preamble += "# shard: " + std::to_string(o.sweep.shard_index) + "/" +
                std::to_string(o.sweep.shard_count) + "\n";
  }
  return preamble;
}

std::string csv_row(const SweepCase& c) {
  const RunSummary& s = c.summary;
  const bool valid = s.measured && s.valid;
  char text[CSV_ROW_MOST];
  std::snprintf(text, sizeof(text), "%d,%d,%.10g,%s,%d,%d,%s,%s,%s,%s,%s,%s,%llu,%s,%s,%llu\n",
                c.freq, c.presses, c.step_size, c.reverse ? "reverse" : "normal", c.extra_delay,
                valid ? 1 : 0, csv_number(s.measured ? s.reached_db : NAN, "%.4f").c_str(),
                csv_number(s.measured ? s.tone_reached_db : NAN, "%.4f").c_str(),
                csv_time(s.time_to_20).c_str(), csv_time(s.time_to_40).c_str(),
                csv_time(s.tone_time_to_20).c_str(), csv_time(s.tone_time_to_40).c_str(),
                static_cast<unsigned long long>(s.guard_events),
                csv_number(s.measured ? s.residual_dbfs : NAN, "%.4f").c_str(),
                csv_number(s.measured ? s.tone_residual_dbfs : NAN, "%.4f").c_str(),
                static_cast<unsigned long long>(s.clipped_samples));
  return text;
}

namespace {

// The rows' fields are read as strictly as the options' numbers are, and each
// must be written as csv_row writes it: what is read back is what was run.

// The name of column `i`, for the messages.
std::string column_name(size_t i) {
  std::string name;
  std::stringstream names(COLUMNS);
  for (size_t k = 0; k <= i && std::getline(names, name, ',');) {
    ++k;
  }
  return name;
}

// A whole number from `lo` to `hi`, as %d and %llu write it.
bool whole_field(const std::string& text, long lo, long hi, long* value) {
  return parse_long(text.c_str(), value) && std::to_string(*value) == text && *value >= lo &&
         *value <= hi;
}

// A figure as csv_number writes it with `format`, empty for none; a zero also
// with the minus sign that versions before wrote ("-0.0000").
bool figure_field(const std::string& text, const char* format, double* value) {
  if (text.empty()) {
    *value = NAN;
    return true;
  }
  if (!parse_double(text.c_str(), value)) {
    return false;
  }
  const std::string written = csv_number(*value, format);
  return written == text ||
         (text == "-" + written && std::strspn(written.c_str(), "0.") == written.size());
}

// A time as csv_time writes it, empty for never (-1).
bool time_field(const std::string& text, double* value) {
  if (text.empty()) {
    *value = -1.0;
    return true;
  }
  return parse_double(text.c_str(), value) && *value >= 0.0 && csv_time(*value) == text;
}

} // namespace

bool parse_row(const std::string& line, SweepCase* c, std::string* why) {
  std::vector<std::string> f(1);
  for (char ch : line) {
    if (ch == ',') {
      f.emplace_back();
    } else {
      f.back().push_back(ch);
    }
  }
  if (f.size() != 16) {
    *why =
        "it has " + std::to_string(f.size()) + " field" + (f.size() == 1 ? "" : "s") + ", not 16";
    return false;
  }
  auto refuse = [&](size_t i, const std::string& what) {
    *why = column_name(i) + " '" + printable_text(f[i], 40) + "' " + what;
    return false;
  };
  *c = SweepCase{};
  long freq = 0;
  long presses = 0;
  long delay = 0;
  long valid = 0;
  long guard_events = 0;
  long clipped = 0;
  if (!whole_field(f[0], THEORY_FREQ_LOW, THEORY_FREQ_HIGH, &freq) ||
      freq % THEORY_FREQ_STEP != 0) {
    return refuse(0, "is not a multiple of 50 from 50 to 3950");
  }
  if (!whole_field(f[1], -1000, 1000, &presses)) {
    return refuse(1, "is not a whole number from -1000 to 1000");
  }
  c->freq = static_cast<int>(freq);
  c->presses = static_cast<int>(presses);
  char step[32];
  std::snprintf(step, sizeof(step), "%.10g", step_size_of(c->presses));
  if (f[2] != step) {
    return refuse(2, "is not the step size of " + f[1] + " presses (" + step + ")");
  }
  c->step_size = step_size_of(c->presses);
  if (f[3] != "normal" && f[3] != "reverse") {
    return refuse(3, "is neither normal nor reverse");
  }
  c->reverse = f[3] == "reverse";
  if (!whole_field(f[4], 0, ROOM_MAX_DELAY, &delay)) {
    return refuse(4, "is not a whole number of samples from 0 to 8000");
  }
  c->extra_delay = static_cast<int>(delay);
  if (!whole_field(f[5], 0, 1, &valid)) {
    return refuse(5, "is neither 0 nor 1");
  }
  RunSummary& s = c->summary;
  s.valid = valid == 1;
  s.measured = !f[6].empty();
  const struct {
    size_t field;
    double* value;
  } figures[] = {{6, &s.reached_db},
                 {7, &s.tone_reached_db},
                 {13, &s.residual_dbfs},
                 {14, &s.tone_residual_dbfs}};
  for (const auto& figure : figures) {
    if (!figure_field(f[figure.field], "%.4f", figure.value)) {
      return refuse(figure.field, "is not a figure as the sweep writes one (%.4f), nor empty");
    }
    // Without the last second's cancellation, nothing of that second was
    // measured, and the case is not valid.
    if (!s.measured && !f[figure.field].empty()) {
      return refuse(figure.field, "is a figure of a case without cancellation_db");
    }
  }
  if (!s.measured && s.valid) {
    return refuse(5, "is 1 in a case without cancellation_db");
  }
  double* const times[] = {&s.time_to_20, &s.time_to_40, &s.tone_time_to_20, &s.tone_time_to_40};
  for (size_t i = 0; i < 4; ++i) {
    if (!time_field(f[8 + i], times[i])) {
      return refuse(8 + i, "is not a time as the sweep writes one (%.3f s), nor empty");
    }
  }
  if (!whole_field(f[12], 0, LONG_MAX, &guard_events)) {
    return refuse(12, "is not a whole number from 0");
  }
  if (!whole_field(f[15], 0, LONG_MAX, &clipped)) {
    return refuse(15, "is not a whole number from 0");
  }
  s.guard_events = static_cast<uint64_t>(guard_events);
  s.clipped_samples = static_cast<uint64_t>(clipped);
  c->done = true;
  return true;
}

CsvLine read_csv_line(FILE* file, size_t most, std::string* line) {
  line->clear();
  for (int c; (c = std::getc(file)) != EOF;) {
    if (c == '\n') {
      return CSV_LINE;
    }
    if (line->size() == most) {
      return CSV_LINE_TOO_LONG;
    }
    line->push_back(static_cast<char>(c));
  }
  if (std::ferror(file) != 0) {
    return CSV_READ_FAILED;
  }
  return line->empty() ? CSV_END : CSV_LINE_CUT;
}

const char* csv_line_fault(const std::string& line) {
  if (line.empty()) {
    return "is blank";
  }
  return line.back() == '\r' ? "ends in CR LF (a sweep writes LF)" : nullptr;
}

namespace {

// A line longer than a sweep writes (`what`: "row of a sweep"), as the
// messages quote it: its start.
std::string line_too_long(const std::string& path, size_t line_number, const char* what,
                          size_t most, const std::string& line) {
  // Appended piece by piece: written as one sum, GCC 12 at -O3 warns of an
  // overlap in it that cannot happen (-Wrestrict).
  std::string text = "'";
  text += printable_text(path);
  text += "': line " + std::to_string(line_number);
  text += " is longer than any ";
  text += what;
  text += " (" + std::to_string(most) + " bytes): ";
  text += printable_text(line, 40);
  return text;
}

// The value of the line of `lines` that starts with `prefix`; false where none does.
bool recorded_value(const std::string& lines, const std::string& prefix, std::string* value) {
  std::stringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) {
      *value = line.substr(prefix.size());
      return true;
    }
  }
  return false;
}

// What to do about a CSV that is not this sweep's (`file_head`, its '#' lines,
// where `head` is this sweep's): the options that resume it, as far as its
// lines give them, and else (or besides) another --csv or --force.
std::string resume_remedy(const std::string& file_head, const std::string& head) {
  std::string options;
  auto add = [&options](const std::string& more) {
    options += options.empty() || more.empty() ? more : " " + more;
  };
  std::string own;
  std::string file;
  if (recorded_value(head, "# seconds per case: ", &own) &&
      recorded_value(file_head, "# seconds per case: ", &file) && own != file) {
    add("-s " + file);
  }
  std::string own_room;
  std::string file_room;
  recorded_value(head, "# room: ", &own_room);
  recorded_value(file_head, "# room: ", &file_room);
  bool renamed = false;
  if (recorded_line_key("# room: " + own_room) != recorded_line_key("# room: " + file_room)) {
    add(recorded_options_changed(own_room, file_room));
  } else {
    // The same room but for a response's taps: the file the CSV names, where
    // it is not the one given now, may still hold them.
    for (const std::string side : {"left-ir", "right-ir"}) {
      std::string own_name;
      std::string file_name;
      if (recorded_value(head, "# " + side + ": ", &own) &&
          recorded_value(file_head, "# " + side + ": ", &file) && own != file &&
          recorded_option(own_room, "--" + side, &own_name) &&
          recorded_option(file_room, "--" + side, &file_name) && own_name != file_name) {
        add("--" + side + " " + shell_word(file_name));
        renamed = true;
      }
    }
  }
  // A shard's CSV is resumed as that shard of its grid.
  std::string own_shard;
  std::string file_shard;
  const bool own_sharded = recorded_value(head, "# shard: ", &own_shard);
  if (recorded_value(file_head, "# shard: ", &file_shard)) {
    if (!own_sharded || own_shard != file_shard) {
      add("--shard " + file_shard);
    }
    std::string own_grid;
    std::string file_grid;
    if (recorded_value(head, "# grid: ", &own_grid) &&
        recorded_value(file_head, "# grid: ", &file_grid)) {
      add(recorded_options_changed(own_grid, file_grid));
    }
  } else if (own_sharded) {
    add("without --shard");
  }
  const char* const otherwise = "another --csv, or --force to replace it";
  if (options.empty()) {
    return std::string("give ") + otherwise;
  }
  return (options.rfind("without ", 0) == 0 ? "resume it " : "resume it with ") +
         printable_text(options) +
         (renamed ? " (if that file still holds the response it was made with)" : "") +
         ", or give " + otherwise;
}

// --resume: the finished cases in the CSV, marked done in `cases`, and the
// file's text up to its last whole line (a killed sweep may have cut the last).
bool read_finished(FILE* in, const std::string& path, const std::string& preamble,
                   std::vector<SweepCase>* cases, std::string* kept, size_t* found) {
  // The '#' lines and the columns, as many and as long as a sweep writes.
  std::string file_head;
  std::string first_line;
  std::string line;
  size_t line_number = 0;
  bool columns = false;
  CsvLine got = CSV_END;
  while (!columns && line_number <= CSV_HEAD_LINES_MOST &&
         (got = read_csv_line(in, CSV_HEAD_LINE_MOST, &line)) == CSV_LINE) {
    columns = ++line_number > 1 && line == COLUMNS;
    first_line = line_number == 1 ? line : first_line;
    file_head += line + "\n";
    // A file that begins as a sweep's is told what a sweep never writes.
    const char* fault = csv_line_fault(line);
    if (fault != nullptr && first_line.rfind("# anc-room ", 0) == 0) {
      report_error(NAME, "--resume: '%s': line %zu %s", printable_text(path).c_str(), line_number,
                   fault);
      return false;
    }
  }
  if (got == CSV_READ_FAILED) {
    report_error(NAME, "--resume: cannot read '%s': %s", printable_text(path).c_str(),
                 std::strerror(errno));
    return false;
  }
  if (got == CSV_LINE_TOO_LONG && first_line.rfind("# anc-room ", 0) == 0) {
    report_error(
        NAME, "--resume: %s",
        line_too_long(path, line_number + 1, "line of a sweep's CSV", CSV_HEAD_LINE_MOST, line)
            .c_str());
    return false;
  }
  // The version may differ and so may the grid (the grid line is rewritten:
  // cases are added), but not a shard's: another grid's shard is other cases.
  // The room, the seconds, the shard and the columns may not.
  const bool sharded = preamble.find("# shard: ") != std::string::npos;
  const std::string head = preamble + COLUMNS + "\n";
  auto fixed_lines = [sharded](const std::string& lines) {
    std::string fixed;
    std::stringstream in(lines.substr(lines.find('\n') + 1));
    for (std::string line; std::getline(in, line);) {
      fixed += !sharded && line.rfind("# grid: ", 0) == 0 ? "" : recorded_line_key(line) + "\n";
    }
    return fixed;
  };
  if (!columns || first_line.rfind("# anc-room ", 0) != 0) {
    report_error(NAME, "--resume: '%s' is not a sweep's CSV (its '#' lines and then the columns)",
                 printable_text(path).c_str());
    return false;
  }
  if (fixed_lines(file_head) != fixed_lines(head)) {
    // The first line that differs, the file's beside this sweep's.
    std::stringstream file_lines(fixed_lines(file_head));
    std::stringstream own_lines(fixed_lines(head));
    std::string file_line;
    std::string own_line;
    while (std::getline(own_lines, own_line)) {
      if (!std::getline(file_lines, file_line)) {
        file_line = "(none)";
      }
      if (file_line != own_line) {
        break;
      }
    }
    if (is_response_line(own_line) || is_response_line(file_line)) {
      report_error(NAME,
                   "--resume: '%s' was made with other responses than this sweep's, whatever "
                   "their files are called now; where this sweep has\n  %s\nit has\n  %s\n%s",
                   printable_text(path).c_str(), own_line.c_str(),
                   printable_text(file_line).c_str(), resume_remedy(file_head, head).c_str());
      return false;
    }
    report_error(NAME,
                 "--resume: '%s' is not a sweep of this room and these seconds%s; where this "
                 "sweep has\n  %s\nit has\n  %s\n%s",
                 printable_text(path).c_str(), sharded ? " (and this grid and shard)" : "",
                 own_line.c_str(), printable_text(file_line).c_str(),
                 resume_remedy(file_head, head).c_str());
    return false;
  }
  std::string text = first_line + "\n" + head.substr(head.find('\n') + 1);
  std::map<CaseKey, size_t> index;
  for (size_t i = 0; i < cases->size(); ++i) {
    index[key_of((*cases)[i])] = i;
  }
  // Each row is checked as it is read: none is kept that is not one of this
  // grid's cases, once.
  size_t row_number = 0;
  while ((got = read_csv_line(in, CSV_ROW_MOST, &line)) != CSV_END && got != CSV_LINE_CUT) {
    ++line_number;
    ++row_number;
    if (got == CSV_READ_FAILED) {
      report_error(NAME, "--resume: cannot read '%s': %s", printable_text(path).c_str(),
                   std::strerror(errno));
      return false;
    }
    if (got == CSV_LINE_TOO_LONG) {
      report_error(NAME, "--resume: %s",
                   line_too_long(path, line_number, "row of a sweep", CSV_ROW_MOST, line).c_str());
      return false;
    }
    if (const char* fault = csv_line_fault(line)) {
      report_error(NAME, "--resume: '%s': line %zu %s", printable_text(path).c_str(), line_number,
                   fault);
      return false;
    }
    SweepCase c;
    std::string why;
    if (!parse_row(line, &c, &why)) {
      report_error(NAME, "--resume: '%s': line %zu is not a row of a sweep: %s\n  %s",
                   printable_text(path).c_str(), line_number, why.c_str(),
                   printable_text(line).c_str());
      return false;
    }
    // Every row must be a case of this grid, once: the file is to be this
    // grid's sweep when it is done, one that merge and plot read alike.
    const auto at = index.find(key_of(c));
    if (at == index.end()) {
      report_error(NAME,
                   "--resume: '%s': row %zu (%s) is not a case of this grid: resume with a grid "
                   "that holds every case of the file (as its '# grid:' line), or sweep into "
                   "another --csv",
                   printable_text(path).c_str(), row_number, describe_case(c).c_str());
      return false;
    }
    if ((*cases)[at->second].done) {
      report_error(NAME, "--resume: '%s': row %zu (%s) is given twice",
                   printable_text(path).c_str(), row_number, describe_case(c).c_str());
      return false;
    }
    (*cases)[at->second] = c;
    ++*found;
    text += line + "\n";
  }
  *kept = text;
  return true;
}

} // namespace

bool read_finished(const std::string& path, const std::string& preamble,
                   std::vector<SweepCase>* cases, std::string* kept, size_t* found) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    report_error(NAME, "--resume: cannot read '%s': %s", printable_text(path).c_str(),
                 std::strerror(errno));
    return false;
  }
  const bool read = read_finished(in, path, preamble, cases, kept, found);
  std::fclose(in);
  return read;
}
