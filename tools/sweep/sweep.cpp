// anc-room sweep: the stability map, every case in lock step, on every core.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/lock_step.h"
#include "sim/printable.h"
#include "tools/cli/tool.h"
#include "tools/sweep/csv.h"
#include "tools/sweep/grid.h"
#include "tools/sweep/heat_map.h"
#include "tools/sweep/pool.h"

namespace {

constexpr const char* NAME = "sweep";
constexpr double REFUSED_WITHOUT_YES = 3600.0; // estimated seconds

using Clock = std::chrono::steady_clock;

// Seconds of work per simulated block, measured on one short case.
double seconds_per_block(const Options& o) {
  auto sim = std::make_unique<SimCase>();
  constexpr uint64_t BLOCKS = 160;
  std::vector<BlockFigures> figures(BLOCKS);
  SweepCase c{};
  c.freq = static_cast<int>(o.sweep.freqs.lo);
  c.presses = static_cast<int>(o.sweep.presses.lo);
  const auto start = Clock::now();
  run_case(sim.get(), &figures, o.room, BLOCKS, &c, nullptr);
  return std::chrono::duration<double>(Clock::now() - start).count() / BLOCKS;
}

bool delays_fit(const Options& o) {
  for (int delay : o.sweep.delays) {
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
  const long jobs = o.sweep.jobs > 0 ? o.sweep.jobs : usable_cpus();
  return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(jobs, todo)));
}

// What the sweep is, and every check that needs no case made: the CSV that is
// there, and the memory the cases and the workers take.
int plan_sweep(const Options& o, const OutputFile& csv, SweepPlan* plan) {
  plan->blocks = block_at_seconds(o.sweep.seconds > 0.0 ? o.sweep.seconds : 20.0);
  // The seconds as run, whole blocks: -s 1.01 and -s 1.025 are one sweep.
  plan->seconds = static_cast<double>(plan->blocks * BLOCK_LENGTH) / SAMPLE_RATE;
  plan->total = shard_case_count(o);
  plan->preamble = csv_preamble(o, plan->seconds);
  if (o.sweep.resume && csv.kind != OutputFile::REPLACE_FILE && csv.kind != OutputFile::NEW_FILE) {
    report_error(NAME, "--resume needs --csv FILE, a regular file");
    return EXIT_USAGE;
  }
  // Not refused: a script may give --resume on its first run too (a batch
  // job resubmitted). But a mistyped name would start a long sweep over.
  if (o.sweep.resume && csv.kind == OutputFile::NEW_FILE) {
    report_warning(NAME, "--resume: '%s' does not exist: the sweep starts with its first case",
                   printable_text(o.sweep.csv).c_str());
  }
  // An interrupted sweep keeps only its finished cases: it must not put them in
  // place of a finished sweep's that the user did not ask to replace.
  if (!o.sweep.resume && !o.sweep.force && csv.kind == OutputFile::REPLACE_FILE) {
    report_error(NAME, "'%s' exists: --resume goes on with its cases, --force replaces it",
                 printable_text(o.sweep.csv).c_str());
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
  if (o.sweep.resume && csv.kind == OutputFile::REPLACE_FILE &&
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
                 printable_text(o.sweep.csv).c_str(), static_cast<unsigned long long>(todo));
  }
  std::fprintf(stderr, ", about %s on %zu thread%s\n", format_hms(estimate).c_str(), plan.threads,
               plan.threads == 1 ? "" : "s");
  if (estimate > REFUSED_WITHOUT_YES && !o.sweep.yes) {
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
  outputs_catch_signals(&sweep_interrupted);
  if (csv->used()) {
    const std::string text = plan->kept.empty() ? plan->preamble + COLUMNS + "\n" : plan->kept;
    if (!output_open_rows(csv, text, o.sweep.resume, &why) ||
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
  if (o.sweep.theory && o.sweep.plot.empty()) {
    report_warning(NAME, "--theory draws over the heat map; without --plot it does nothing");
  }
  if (!check_outputs(
          NAME, {{&csv, "--csv", o.sweep.csv, false}, {&plot, "--plot", o.sweep.plot, false}},
          o.sweep.force, nullptr, {{"--left-ir", o.left_ir}, {"--right-ir", o.right_ir}})) {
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
  const bool resuming = o.sweep.resume && csv.kind == OutputFile::REPLACE_FILE;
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
  if (sweep_interrupted.count.load() != 0) {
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
    "--resume goes on from them. A new CSV is made at the start (with --resume too,\n"
    "which then warns that there was none). An existing one is refused unless\n"
    "--resume (go on with its cases: it is appended to, after a cut last line is\n"
    "dropped) or --force (replace it: the new sweep's CSV takes its place as the\n"
    "sweep starts, not when it ends) is given. SIGINT (Ctrl+C), SIGTERM\n"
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
