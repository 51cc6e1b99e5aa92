// anc-room sweep: the stability map, every case in lock step, on every core.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sim/lock_step.h"
#include "sim/printable.h"
#include "sim/theory.h"
#include "tools/cli/shard.h"
#include "tools/cli/tool.h"
#include "tools/report/plot.h"
#include "tools/report/report.h"
#include "tools/sweep/sweep.h"

namespace {

constexpr const char* NAME = "sweep";
constexpr double REFUSED_WITHOUT_YES = 3600.0; // estimated seconds

using Clock = std::chrono::steady_clock;

using CaseKey = std::tuple<int, int, bool, int>;
CaseKey key_of(const SweepCase& c) {
  return {c.freq, c.presses, c.reverse, c.extra_delay};
}

} // namespace

uint64_t grid_case_count(const Options& o) {
  const uint64_t directions = (o.normal ? 1 : 0) + (o.reverse ? 1 : 0);
  uint64_t count = static_cast<uint64_t>(o.delays.size()) * directions;
  // At most UINT64_MAX, which no sweep fits.
  for (uint64_t values : {grid_count(o.presses), grid_count(o.freqs)}) {
    if (__builtin_mul_overflow(count, values, &count)) {
      return UINT64_MAX;
    }
  }
  return count;
}

uint64_t shard_case_count(const Options& o) {
  const uint64_t all = grid_case_count(o);
  if (o.shard_count <= 0) {
    return all;
  }
  const uint64_t k = static_cast<uint64_t>(o.shard_index);
  const uint64_t n = static_cast<uint64_t>(o.shard_count);
  return k < all ? (all - k + n - 1) / n : 0;
}

double cases_bytes(uint64_t cases) {
  return static_cast<double>(cases) * static_cast<double>(sizeof(SweepCase) + 320);
}

std::vector<SweepCase> make_cases(const Options& o) {
  std::vector<SweepCase> cases;
  cases.reserve(shard_case_count(o));
  size_t index = 0;
  for (int delay : o.delays) {
    for (int dir = 0; dir < 2; ++dir) {
      if ((dir == 0 && !o.normal) || (dir == 1 && !o.reverse)) {
        continue;
      }
      for (uint64_t p = 0; p < grid_count(o.presses); ++p) {
        for (uint64_t f = 0; f < grid_count(o.freqs); ++f) {
          if (!in_shard(o, index++)) {
            continue;
          }
          SweepCase c{};
          c.freq = static_cast<int>(grid_value(o.freqs, f));
          c.presses = static_cast<int>(grid_value(o.presses, p));
          c.reverse = dir == 1;
          c.extra_delay = delay;
          cases.push_back(c);
        }
      }
    }
  }
  return cases;
}

namespace {

// The keys that bring the start values to a case's settings, all at time 0.
std::vector<KeyEvent> case_keys(const SweepCase& c) {
  std::vector<KeyEvent> keys;
  const int start = 200;
  for (int f = start; f > c.freq; f -= 50) {
    keys.push_back(KeyEvent{0, 'z'});
  }
  for (int f = start; f < c.freq; f += 50) {
    keys.push_back(KeyEvent{0, 'x'});
  }
  for (int p = 0; p < std::abs(c.presses); ++p) {
    keys.push_back(KeyEvent{0, c.presses < 0 ? 'n' : 'm'});
  }
  if (c.reverse) {
    keys.push_back(KeyEvent{0, 'r'});
  }
  return keys;
}

double step_size_of(int presses) {
  double step = 0.0001;
  for (int p = 0; p < std::abs(presses); ++p) {
    step = presses < 0 ? step * 0.9 : (step * 10.0) / 9.0;
  }
  return step;
}

// Every allowed frequency's tone, each computed once in a sweep, by the first
// worker whose case plays it, and only read after that: the cases of a
// frequency fill their cancellers' tone caches from its table instead of
// computing the sine again in every case. The tables of the frequencies that no
// case plays are never touched.
class ToneTables {
public:
  ToneTables() : tables_(new ToneTable[COUNT]) {}

  const ToneTable* of(int freq) {
    const int i = (freq - THEORY_FREQ_LOW) / THEORY_FREQ_STEP;
    std::call_once(filled_[i], [&] { tone_table_fill(&tables_[i], freq); });
    return &tables_[i];
  }

private:
  static constexpr int COUNT = (THEORY_FREQ_HIGH - THEORY_FREQ_LOW) / THEORY_FREQ_STEP + 1;
  std::unique_ptr<ToneTable[]> tables_;
  std::once_flag filled_[COUNT];
};

// One case in a simulator of the worker's own.
void run_case(SimCase* sim, std::vector<BlockFigures>* figures, const RoomModelConfig& room,
              uint64_t blocks, SweepCase* c, ToneTables* tones) {
  RoomModelConfig case_room = room;
  case_room.anti_path.delay += c->extra_delay;
  sim->tone = tones != nullptr ? tones->of(c->freq) : nullptr;
  const uint64_t ran = sim_run(sim, &case_room, case_keys(*c), blocks, figures->data());
  c->step_size = std::fabs(sim->canceller.step_size);
  c->summary = summarize_run(figures->data(), ran);
  c->done = true;
}

// --- the CSV ---------------------------------------------------------------

} // namespace

const char* const COLUMNS =
    "freq_hz,presses,step_size,direction,extra_delay,valid,cancellation_db,"
    "tone_cancellation_db,time_to_20_s,time_to_40_s,tone_time_to_20_s,tone_time_to_40_s,"
    "guard_events,residual_dbfs,tone_residual_dbfs,clipped_samples";

// A resumed sweep must have the same room, seconds and shard.
std::string csv_preamble(const Options& o, double seconds) {
  char text[512];
  std::snprintf(text, sizeof(text), "# anc-room %s sweep\n# seconds per case: %.10g\n# room: %s\n",
                ANC_VERSION, seconds, describe_room(o.room).c_str());
  std::string preamble = text + ("# grid: " + describe_grid(o) + "\n");
  if (o.shard_count > 0) {
    preamble +=
        "# shard: " + std::to_string(o.shard_index) + "/" + std::to_string(o.shard_count) + "\n";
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

std::string describe_case(const SweepCase& c) {
  char text[160];
  std::snprintf(text, sizeof(text), "%d Hz, %d presses, %s, extra delay %d", c.freq, c.presses,
                c.reverse ? "reverse" : "normal", c.extra_delay);
  return text;
}

namespace {

// A line longer than a sweep writes (`what`: "row of a sweep"), as the
// messages quote it: its start.
std::string line_too_long(const std::string& path, size_t line_number, const char* what,
                          size_t most, const std::string& line) {
  return "'" + printable_text(path) + "': line " + std::to_string(line_number) +
         " is longer than any " + what + " (" + std::to_string(most) +
         " bytes): " + printable_text(line, 40);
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
      fixed += !sharded && line.rfind("# grid: ", 0) == 0 ? "" : line + "\n";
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
    report_error(NAME,
                 "--resume: '%s' is not a sweep of this room and these seconds%s; where this "
                 "sweep has\n  %s\nit has\n  %s",
                 printable_text(path).c_str(), sharded ? " (and this grid and shard)" : "",
                 own_line.c_str(), printable_text(file_line).c_str());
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

namespace {

// --- time ------------------------------------------------------------------

// Seconds of work per simulated block, measured on one short case.
double seconds_per_block(const Options& o) {
  auto sim = std::make_unique<SimCase>();
  constexpr uint64_t BLOCKS = 160;
  std::vector<BlockFigures> figures(BLOCKS);
  SweepCase c{};
  c.freq = static_cast<int>(o.freqs.lo);
  c.presses = static_cast<int>(o.presses.lo);
  const auto start = Clock::now();
  run_case(sim.get(), &figures, o.room, BLOCKS, &c, nullptr);
  return std::chrono::duration<double>(Clock::now() - start).count() / BLOCKS;
}

int terminal_width(int fd) {
  winsize size{};
  return ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

// One line, never wider than the terminal: the bar shrinks first, then goes.
void draw_progress(size_t done, size_t total, double left) {
  char text[128];
  std::snprintf(text, sizeof(text), " %zu/%zu cases, %s left", done, total,
                format_hms(left).c_str());
  const int width = terminal_width(STDERR_FILENO) - 1;
  std::string line = text;
  const int bar = width - static_cast<int>(line.size()) - 2;
  if (bar >= 10) {
    const size_t filled = static_cast<size_t>(static_cast<double>(bar) * static_cast<double>(done) /
                                              static_cast<double>(total == 0 ? 1 : total));
    std::string drawn(static_cast<size_t>(bar) + 2, '.');
    drawn.front() = '[';
    drawn.back() = ']';
    std::fill(drawn.begin() + 1,
              drawn.begin() + 1 +
                  static_cast<long>(std::min<size_t>(filled, static_cast<size_t>(bar))),
              '#');
    line = drawn + line;
  } else if (static_cast<int>(line.size()) > width) {
    line.resize(width > 0 ? width : 0);
  }
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
}

// --- the heat map ----------------------------------------------------------

// Every `every`-th value of the grid, as a gnuplot tic list.
std::string tics(const GridRange& r, uint64_t most, std::string (*label)(long)) {
  const uint64_t count = grid_count(r);
  const uint64_t every = count / most + (count % most != 0 ? 1 : 0);
  std::string list;
  for (uint64_t i = 0; i < count; i += every) {
    const long value = grid_value(r, i);
    list += (list.empty() ? "" : ", ") + gnuplot_quote(label(value)) + " " + std::to_string(value);
  }
  return "(" + list + ")";
}

std::string freq_label(long hz) {
  return std::to_string(hz);
}

std::string presses_label(long presses) {
  char text[64];
  const char* key = presses < 0 ? " n" : presses > 0 ? " m" : "";
  std::snprintf(text, sizeof(text), "%ld%s  %.2g", std::labs(presses), key, step_size_of(presses));
  return text;
}

} // namespace

bool plot_sweep(OutputFile* out, const std::vector<SweepCase>& cases, const Options& o,
                double seconds, std::string* why) {
  std::vector<bool> directions;
  if (o.normal) {
    directions.push_back(false);
  }
  if (o.reverse) {
    directions.push_back(true);
  }
  const int columns = static_cast<int>(directions.size());
  const int rows = static_cast<int>(o.delays.size());
  const double fx = grid_spacing(o.freqs, GRID_FREQ_SPAN) / 2.0;
  const double py = grid_spacing(o.presses, GRID_PRESSES_SPAN) / 2.0;
  const long freq_hi = grid_last(o.freqs);
  const long press_hi = grid_last(o.presses);
  std::string script;
  char line[512];
  std::snprintf(line, sizeof(line),
                "set multiplot layout %d,%d title \"Broadband cancellation over the last second "
                "after %.10g s, of the cases that reached 20 dB\\n%s\"\n",
                rows, columns, seconds, describe_room(o.room).c_str());
  script += line;
  std::snprintf(line, sizeof(line), "set xrange [%g:%g]\nset yrange [%g:%g]\nset cbrange [0:100]\n",
                o.freqs.lo - fx, freq_hi + fx, o.presses.lo - py, press_hi + py);
  script += line;
  script += "set xlabel 'noise frequency (Hz)'\n"
            "set ylabel 'presses of n or m from 1e-4: step size'\n"
            "set cblabel 'cancellation (dB)'\n"
            "set palette defined (0 '#1b0c41', 20 '#4a0c6b', 40 '#a52c60', 60 '#ed6925', "
            "80 '#fbb61a', 100 '#fcffa4')\n"
            "set tics out\nset style fill solid 1.0 noborder\n"
            "set key outside bottom center horizontal\nset bmargin 6\n";
  script += "set xtics " + tics(o.freqs, 10, freq_label) + "\n";
  script += "set ytics " + tics(o.presses, 14, presses_label) + "\n";
  std::vector<int> freqs;
  for (uint64_t i = 0; i < grid_count(o.freqs); ++i) {
    freqs.push_back(static_cast<int>(grid_value(o.freqs, i)));
  }
  for (int delay : o.delays) {
    // --theory: the predicted ceiling and the +-90 degree boundary of this
    // delay's room over each of its panels.
    TheoryOverlay theory;
    if (o.theory) {
      theory =
          sweep_theory_overlay(o.room, delay, freqs, seconds,
                               o.jobs > 0 ? static_cast<int>(o.jobs)
                                          : static_cast<int>(std::thread::hardware_concurrency()));
      script += theory.data;
    }
    for (bool reverse : directions) {
      // The colour bars share one scale: only the last column's is labelled,
      // so that no label runs into the next panel's.
      script +=
          reverse == directions.back() ? "set cblabel 'cancellation (dB)'\n" : "unset cblabel\n";
      std::string reached;
      std::string missed;
      std::string invalid;
      for (const SweepCase& c : cases) {
        if (!c.done || c.extra_delay != delay || c.reverse != reverse) {
          continue;
        }
        const RunSummary& s = c.summary;
        std::snprintf(line, sizeof(line), "%d %d %.3f\n", c.freq, c.presses,
                      std::max(0.0, std::min(100.0, s.reached_db)));
        if (s.clipped_samples > 0 && !s.valid) {
          invalid += line;
        } else if (s.time_to_20 < 0.0 || !s.measured) {
          missed += line;
        } else {
          reached += line;
        }
      }
      std::snprintf(line, sizeof(line), "set title '%s direction, extra anti-noise delay %d'\n",
                    reverse ? "reverse" : "normal", delay);
      script += line;
      script += "$reached << EOD\n" + reached + "EOD\n$missed << EOD\n" + missed +
                "EOD\n$invalid << EOD\n" + invalid + "EOD\n";
      std::snprintf(line, sizeof(line),
                    "plot $reached using 1:2:(%g):(%g):3 with boxxyerror fc palette notitle, \\\n"
                    "     $missed using 1:2:(%g):(%g) with boxxyerror fc rgb '#b8b8b8' "
                    "title 'never reached 20 dB', \\\n"
                    "     $invalid using 1:2:(%g):(%g) with boxxyerror fc rgb '#2fb8b0' "
                    "title 'invalid: the microphone clipped'",
                    fx, py, fx, py, fx, py);
      const std::string& clause = reverse ? theory.reverse_clause : theory.normal_clause;
      script += "unset arrow\n" + theory.arrows;
      script += reached.empty() && missed.empty() && invalid.empty()
                    ? "plot NaN notitle" + clause + "\n"
                    : std::string(line) + clause + "\n";
    }
  }
  script += "unset multiplot\n";
  return gnuplot_draw(script, 80 + 640 * columns, 60 + 480 * rows, out, why);
}

namespace {

// --- the command -----------------------------------------------------------

CaughtSignals interrupted;

struct Progress {
  size_t total;
  size_t before; // finished before this run (--resume)
  std::atomic<size_t> done{0};
};

const char* signal_name(int signo) {
  return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "SIGHUP";
}

// The last line of a sweep that signals stopped. `kept`: its finished cases
// are in its CSV.
void say_interrupted(const Options& o, size_t finished, size_t total, bool kept, const char* note) {
  if (kept) {
    report_error(NAME,
                 "interrupted: %zu of %zu cases finished, kept in '%s'%s; the same command with "
                 "--resume goes on",
                 finished, total, printable_text(o.csv).c_str(), note);
  } else {
    report_error(NAME, "interrupted: %zu of %zu cases finished; %s", finished, total,
                 o.csv.empty() ? "nothing kept (no --csv)" : "the CSV could not be written");
  }
}

// Runs the cases not done on `jobs` threads. The main thread writes each
// finished case to `csv` in order as soon as the ones before it are written,
// and draws the progress. A signal, or a write that fails, stops the sweep:
// the cases running then are finished first, and from then on every finished
// case is written as it comes, in any order. A second signal gives up the
// running cases: once every finished case is written, the process ends there
// (exit status 130). Returns false when writing failed.
bool run_cases(std::vector<SweepCase>* cases, const Options& o, uint64_t blocks, size_t threads,
               FILE* csv, size_t* written, std::string* why) {
  std::vector<size_t> todo;
  for (size_t i = 0; i < cases->size(); ++i) {
    if (!(*cases)[i].done) {
      todo.push_back(i);
    }
  }
  std::atomic<size_t> next{0};
  std::vector<std::atomic<bool>> finished(todo.size());
  std::vector<bool> in_csv(todo.size(), false);
  std::atomic<size_t> done{0};
  std::atomic<bool> stop{false};
  // A worker that ends (its last case, or the sweep stopped) wakes the writer
  // at once, rather than at its next look.
  std::atomic<size_t> working{0};
  std::mutex worker_ended_lock;
  std::condition_variable worker_ended;
  ToneTables tones;
  auto worker = [&]() {
    auto sim = std::make_unique<SimCase>();
    std::vector<BlockFigures> figures(blocks);
    for (size_t i; !stop.load() && (i = next.fetch_add(1)) < todo.size();) {
      run_case(sim.get(), &figures, o.room, blocks, &(*cases)[todo[i]], &tones);
      finished[i].store(true, std::memory_order_release);
      done.fetch_add(1);
    }
    const std::lock_guard<std::mutex> hold(worker_ended_lock);
    working.fetch_sub(1);
    worker_ended.notify_one();
  };
  std::vector<std::thread> pool;
  const sigset_t mask = block_signals(); // the signals come to this thread only
  working.store(std::min(threads, todo.size()));
  for (size_t t = 0; t < std::min(threads, todo.size()); ++t) {
    pool.emplace_back(worker);
  }
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  const bool bar = isatty(STDERR_FILENO) == 1;
  bool drawn = false;
  bool ok = true;
  int error = 0; // errno of the write that failed
  size_t in_order = 0;
  const auto started = Clock::now();
  auto check = [&](bool written_now) {
    if (ok && !written_now) {
      ok = false;
      error = errno != 0 ? errno : EIO;
    }
  };
  auto write_row = [&](size_t i) {
    check(!ok || std::fputs(csv_row((*cases)[todo[i]]).c_str(), csv) >= 0);
    *written += ok ? 1 : 0;
    in_csv[i] = true;
  };
  // In order while the next is finished; once stopping, every finished one.
  auto write_rows = [&](bool all) {
    for (; in_order < todo.size() && finished[in_order].load(std::memory_order_acquire);
         ++in_order) {
      if (!in_csv[in_order]) {
        write_row(in_order);
      }
    }
    for (size_t i = in_order; all && i < todo.size(); ++i) {
      if (!in_csv[i] && finished[i].load(std::memory_order_acquire)) {
        write_row(i);
      }
    }
    check(!ok || std::fflush(csv) == 0);
  };
  auto end_bar = [&]() {
    if (drawn) {
      std::fputs("\r\033[K", stderr);
    }
  };
  bool stopping = false;
  while (working.load() > 0) {
    {
      std::unique_lock<std::mutex> hold(worker_ended_lock);
      worker_ended.wait_for(hold, std::chrono::milliseconds(100),
                            [&] { return working.load() == 0; });
    }
    if (!stopping && (interrupted.count.load() > 0 || !ok)) {
      stopping = true;
      stop.store(true);
      if (interrupted.count.load() > 0) {
        end_bar();
        report_error(NAME,
                     "%s: stopping once the running cases finish (another signal gives them up; "
                     "the finished cases are kept either way)",
                     signal_name(interrupted.first.load()));
      }
    }
    write_rows(stopping);
    if (interrupted.count.load() > 1 && working.load() > 0) {
      // Every finished case is written: the running ones go with the process.
      fsync(fileno(csv));
      end_bar();
      if (!ok) {
        report_error(NAME, "--csv '%s': write failed: %s", printable_text(o.csv).c_str(),
                     std::strerror(error));
      }
      say_interrupted(o, cases->size() - todo.size() + *written, cases->size(),
                      ok && !o.csv.empty(), " (the running cases given up)");
      std::fflush(stderr);
      _exit(EXIT_INTERRUPTED);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    if (bar && elapsed > 1.0) {
      const size_t d = done.load();
      draw_progress(d, todo.size(), d == 0 ? 0.0 : elapsed * (todo.size() - d) / d);
      drawn = true;
    }
  }
  for (std::thread& t : pool) {
    t.join();
  }
  write_rows(true);
  if (drawn) {
    draw_progress(done.load(), todo.size(), 0.0);
    std::fputc('\n', stderr);
  }
  if (!ok) {
    *why = std::string("write failed: ") + std::strerror(error);
  }
  return ok;
}

bool delays_fit(const Options& o) {
  for (int delay : o.delays) {
    if (o.room.anti_path.delay + delay > ROOM_MAX_DELAY) {
      report_error(NAME, "--anti-delay plus the extra delay %d exceeds %d samples", delay,
                   ROOM_MAX_DELAY);
      return false;
    }
  }
  return true;
}

struct SweepPlan {
  double seconds;
  uint64_t blocks;
  uint64_t total; // the cases of the grid's shard, counted before they are made
  std::vector<SweepCase> cases;
  std::string preamble;
  std::string kept;  // --resume: the CSV's text so far
  size_t before = 0; // cases already in it
  size_t threads = 1;
};

size_t threads_for(const Options& o, uint64_t todo) {
  const long jobs = o.jobs > 0 ? o.jobs : static_cast<long>(std::thread::hardware_concurrency());
  return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(jobs, todo)));
}

// What the sweep is, and every check that needs no case made: the CSV that is
// there, and the memory the cases and the workers take.
int plan_sweep(const Options& o, const OutputFile& csv, SweepPlan* plan) {
  plan->blocks = block_at_seconds(o.seconds > 0.0 ? o.seconds : 20.0);
  // The seconds as run, whole blocks: -s 1.01 and -s 1.025 are one sweep.
  plan->seconds = static_cast<double>(plan->blocks * BLOCK_LENGTH) / SAMPLE_RATE;
  plan->total = shard_case_count(o);
  plan->preamble = csv_preamble(o, plan->seconds);
  if (o.resume && csv.kind != OutputFile::REPLACE_FILE && csv.kind != OutputFile::NEW_FILE) {
    report_error(NAME, "--resume needs --csv FILE, a regular file");
    return EXIT_USAGE;
  }
  // An interrupted sweep keeps only its finished cases: it must not put them in
  // place of a finished sweep's that the user did not ask to replace.
  if (!o.resume && !o.force && csv.kind == OutputFile::REPLACE_FILE) {
    report_error(NAME, "'%s' exists: --resume goes on with its cases, --force replaces it",
                 printable_text(o.csv).c_str());
    return EXIT_FAILED;
  }
  const double workers =
      static_cast<double>(threads_for(o, plan->total)) *
      (static_cast<double>(plan->blocks) * sizeof(BlockFigures) + sizeof(SimCase));
  const double needed = cases_bytes(plan->total) + workers;
  const double available = memory_available();
  if (available >= 0.0 && needed > available) {
    report_error(NAME,
                 "the sweep's %llu cases of %.10g s take about %.2f GB, and %.2f GB of memory "
                 "are available: a smaller grid, fewer --seconds or --jobs, or the grid in shards "
                 "(--shard K/N), one at a time or on several machines",
                 static_cast<unsigned long long>(plan->total), plan->seconds, needed / 1e9,
                 available / 1e9);
    return EXIT_USAGE;
  }
  return 0;
}

// The cases, those already done (--resume), and the threads to run the rest.
int make_sweep_cases(const Options& o, const OutputFile& csv, SweepPlan* plan) {
  plan->cases = make_cases(o);
  if (o.resume && csv.kind == OutputFile::REPLACE_FILE &&
      !read_finished(csv.target, plan->preamble, &plan->cases, &plan->kept, &plan->before)) {
    return EXIT_FAILED;
  }
  plan->threads = threads_for(o, plan->cases.size() - plan->before);
  return 0;
}

// Says how many cases and how long; false when it is over an hour without --yes.
bool announce(const Options& o, const SweepPlan& plan) {
  const uint64_t todo = plan.total - plan.before;
  // Parallel cases run at about 90% of one core's speed each.
  const double estimate = seconds_per_block(o) * static_cast<double>(plan.blocks) *
                          static_cast<double>(todo) /
                          (plan.threads > 1 ? 0.9 * static_cast<double>(plan.threads) : 1.0);
  std::fprintf(stderr, "anc-room %s: %llu case%s of %.10g s", NAME,
               static_cast<unsigned long long>(plan.total), plan.total == 1 ? "" : "s",
               plan.seconds);
  if (plan.before > 0) {
    std::fprintf(stderr, " (%zu already in '%s', %llu to run)", plan.before,
                 printable_text(o.csv).c_str(), static_cast<unsigned long long>(todo));
  }
  std::fprintf(stderr, ", about %s on %zu thread%s\n", format_hms(estimate).c_str(), plan.threads,
               plan.threads == 1 ? "" : "s");
  if (estimate > REFUSED_WITHOUT_YES && !o.yes) {
    report_error(NAME, "the sweep would take about %s, more than an hour: --yes runs it",
                 format_hms(estimate).c_str());
    return false;
  }
  return true;
}

// Runs the cases, the CSV written in place as they finish (output_open_rows):
// whatever stops the sweep, a signal, a failure or SIGKILL, the cases written
// are in it for --resume. `written`: the cases run now.
bool run_and_keep(const Options& o, SweepPlan* plan, OutputFile* csv, size_t* written) {
  std::string why;
  FILE* rows = nullptr;
  outputs_catch_signals(&interrupted);
  if (csv->used()) {
    const std::string text = plan->kept.empty() ? plan->preamble + COLUMNS + "\n" : plan->kept;
    if (!output_open_rows(csv, text, o.resume, &why) ||
        (rows = fdopen(dup(csv->fd), "w")) == nullptr) {
      report_error(NAME, "%s: %s", printable_text(csv->name()).c_str(),
                   printable_text(why).c_str());
      return false;
    }
  } else {
    rows = std::fopen("/dev/null", "w");
  }
  bool ok = run_cases(&plan->cases, o, plan->blocks, plan->threads, rows, written, &why);
  errno = 0;
  if (std::fclose(rows) != 0 && ok) {
    why = std::string("write failed: ") + std::strerror(errno != 0 ? errno : EIO);
    ok = false;
  }
  if (!ok && (csv->kind == OutputFile::NEW_FILE || csv->kind == OutputFile::REPLACE_FILE)) {
    why += "; the cases written before stay in it, for --resume";
  }
  return finish_output(NAME, csv, ok && output_close(csv, &why), why);
}

int sweep_command(const Options& o) {
  OutputFile csv, plot;
  if (!delays_fit(o)) {
    return EXIT_USAGE;
  }
  if (o.theory && o.plot.empty()) {
    report_warning(NAME, "--theory draws over the heat map; without --plot it does nothing");
  }
  if (!check_outputs(NAME, {{&csv, "--csv", o.csv, false}, {&plot, "--plot", o.plot, false}},
                     o.force, nullptr)) {
    return EXIT_FAILED;
  }
  // Held to the end: two sweeps appending to one CSV would give each case twice.
  std::string why;
  if (!output_lock(&csv, &why)) {
    report_error(NAME, "%s: %s", csv.name().c_str(), why.c_str());
    return EXIT_FAILED;
  }
  SweepPlan plan;
  if (const int status = plan_sweep(o, csv, &plan)) {
    return status;
  }
  // The menus of the keys go nowhere; the sweep's own text goes to `out`.
  OutputFile no_log;
  FILE* out = divert_program_output(&no_log, &why);
  if (out == nullptr) {
    report_error(NAME, "cannot set the canceller's output aside: %s", printable_text(why).c_str());
    return EXIT_FAILED;
  }
  // The estimate comes before the cases are made, but for --resume's, which
  // counts the cases already in the file.
  const bool resuming = o.resume && csv.kind == OutputFile::REPLACE_FILE;
  plan.threads = threads_for(o, plan.total);
  if (!resuming && !announce(o, plan)) {
    std::fclose(out);
    return EXIT_USAGE;
  }
  if (const int status = make_sweep_cases(o, csv, &plan)) {
    std::fclose(out);
    return status;
  }
  if (resuming && !announce(o, plan)) {
    std::fclose(out);
    return EXIT_USAGE;
  }
  const auto started = Clock::now();
  size_t written = 0;
  bool ok = run_and_keep(o, &plan, &csv, &written);
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const size_t finished = plan.before + written;
  const size_t total = plan.cases.size();

  // The cases are done: a signal from now on (while the heat map is drawn)
  // ends the process as in any other command. One that came before is the
  // sweep's.
  outputs_catch_signals(nullptr);
  if (interrupted.count.load() != 0) {
    say_interrupted(o, finished, total, csv.used() && ok,
                    plot.used() ? " (no heat map drawn)" : "");
    std::fclose(out);
    return EXIT_INTERRUPTED;
  }
  if (!ok) {
    std::fclose(out);
    return EXIT_FAILED;
  }
  size_t reached_40 = 0;
  for (const SweepCase& c : plan.cases) {
    reached_40 += c.summary.valid && c.summary.reached_db >= 40.0 ? 1 : 0;
  }
  std::fprintf(out,
               "%zu case%s of %.10g simulated s in %.2f s on %zu thread%s; %zu reach%s 40 dB\n",
               total, total == 1 ? "" : "s", plan.seconds, elapsed, plan.threads,
               plan.threads == 1 ? "" : "s", reached_40, reached_40 == 1 ? "es" : "");
  ok = report_written(NAME, out);
  ok =
      ok && finish_output(NAME, &plot,
                          plot.used() && plot_sweep(&plot, plan.cases, o, plan.seconds, &why), why);
  ok = put_outputs_in_place(NAME, {&plot}, ok);
  return finish_report(NAME, out, ok);
}

} // namespace

extern const Command SWEEP_COMMAND = {
    NAME,
    "",
    0,
    "the stability map over frequencies, step sizes and directions",
    "The stability map: which settings cancel which tone for this room. Every case\n"
    "(frequency, step size, direction, extra delay) runs in lock step for N simulated\n"
    "seconds from the start values, with its keys pressed at time 0 (z/x to its\n"
    "frequency, n or m to its step size, then r for the reverse direction), exactly as\n"
    "'anc-room run --keys' would; the figures of its last second and the guard events\n"
    "are recorded. Before it starts it prints the number of cases and an estimate of\n"
    "the time; a sweep estimated at more than an hour needs --yes, and one whose cases\n"
    "do not fit in the memory available is refused.\n",
    "The CSV starts with lines beginning '#' (the tool's version, the seconds, the\n"
    "room, the grid, and the shard with --shard), then the columns; a case is\n"
    "written as soon as it and the cases before it have finished. With --shard\n"
    "K/N only the cases whose place in the grid is K modulo N run: 'anc-room\n"
    "merge' joins the N shards' CSVs. A time never reached is an empty field, and\n"
    "so is a figure that cannot be measured; valid is 0 where the microphone\n"
    "clipped in the last second, or where no second after the silent first one\n"
    "was measured.\n"
    "\n"
    "The CSV is written in place, row by row, unlike the other outputs: whatever\n"
    "ends the sweep (SIGKILL and a power cut too), the cases written are in it, and\n"
    "--resume goes on from them. A new CSV is made at the start. An existing one is\n"
    "refused unless --resume (go on with its cases: it is appended to, after a cut\n"
    "last line is dropped) or --force (replace it: the new sweep's CSV takes its\n"
    "place as the sweep starts, not when it ends) is given. SIGINT (Ctrl+C), SIGTERM\n"
    "or SIGHUP stop the sweep: the cases running then finish, every finished case\n"
    "is kept in the CSV (exit status 130), and --resume goes on from there. Another\n"
    "signal while they finish gives them up, every finished case still kept; a\n"
    "signal that was ignored when the sweep started (nohup) stays ignored. One\n"
    "sweep at a time writes a CSV: it holds a lock on it (flock) from the start to\n"
    "the end, and a second sweep on it is refused before it reads it.\n"
    "\n"
    "The heat map has one panel per extra delay and direction, a cell per case, the\n"
    "axes from the lowest to the highest case; its colour is the broadband\n"
    "cancellation of cases that reached 20 dB, grey for never reached, teal for\n"
    "clipped. With --theory each panel also shows the step-size ceiling that\n"
    "'anc-room predict' gives for its delay and direction (a cyan line; within N\n"
    "seconds, no guard event) and, dashed, the tones where the loop's phase crosses\n"
    "+-90 degrees. A progress bar is drawn on standard error when it is a terminal.\n"
    "\n" OUTPUT_NOTES
    "Exit status: 0 done, 1 an output refused (the CSV that is there included) or not\n"
    "written, 2 bad command line (a sweep over an hour without --yes, or too large for\n"
    "the memory), 130 interrupted.\n",
    sweep_command};
