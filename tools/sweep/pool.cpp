#include "tools/sweep/pool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "sim/printable.h"
#include "tools/cli/tool.h"
#include "tools/sweep/csv.h"
#include "tools/sweep/progress.h"

CaughtSignals sweep_interrupted;

namespace {

constexpr const char* NAME = "sweep";

using Clock = std::chrono::steady_clock;

const char* signal_name(int signo) {
  return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "SIGHUP";
}

} // namespace

void say_interrupted(const Options& o, size_t finished, size_t total, bool kept, const char* note) {
  if (kept) {
    report_error(NAME,
                 "interrupted: %zu of %zu cases finished, kept in '%s'%s; the same command with "
                 "--resume goes on",
                 finished, total, printable_text(o.sweep.csv).c_str(), note);
  } else {
    report_error(NAME, "interrupted: %zu of %zu cases finished; %s", finished, total,
                 o.sweep.csv.empty() ? "nothing kept (no --csv)" : "the CSV could not be written");
  }
}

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
  // What the bar says after the cases done: the time left or, once the sweep
  // stops, what stopped it (not a time left of nothing, with cases unrun).
  auto bar_state = [&](double left) {
    if (sweep_interrupted.count.load() > 0) {
      return std::string("interrupted");
    }
    return stopping ? std::string("stopped") : format_hms(left) + " left";
  };
  while (working.load() > 0) {
    {
      std::unique_lock<std::mutex> hold(worker_ended_lock);
      worker_ended.wait_for(hold, std::chrono::milliseconds(100),
                            [&] { return working.load() == 0; });
    }
    if (!stopping && (sweep_interrupted.count.load() > 0 || !ok)) {
      stopping = true;
      stop.store(true);
      if (sweep_interrupted.count.load() > 0) {
        end_bar();
        report_error(NAME,
                     "%s: stopping once the running cases finish (another signal gives them up; "
                     "the finished cases are kept either way)",
                     signal_name(sweep_interrupted.first.load()));
      }
    }
    write_rows(stopping);
    if (sweep_interrupted.count.load() > 1 && working.load() > 0) {
      // Every finished case is written: the running ones go with the process.
      fsync(fileno(csv));
      end_bar();
      if (!ok) {
        report_error(NAME, "--csv '%s': write failed: %s", printable_text(o.sweep.csv).c_str(),
                     std::strerror(error));
      }
      say_interrupted(o, cases->size() - todo.size() + *written, cases->size(),
                      ok && !o.sweep.csv.empty(), " (the running cases given up)");
      std::fflush(stderr);
      _exit(EXIT_INTERRUPTED);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    if (bar && elapsed > 1.0) {
      const size_t d = done.load();
      draw_progress(d, todo.size(), bar_state(d == 0 ? 0.0 : elapsed * (todo.size() - d) / d));
      drawn = true;
    }
  }
  for (std::thread& t : pool) {
    t.join();
  }
  write_rows(true);
  if (drawn) {
    draw_progress(done.load(), todo.size(), bar_state(0.0));
    std::fputc('\n', stderr);
  }
  if (!ok) {
    *why = std::string("write failed: ") + std::strerror(error);
  }
  return ok;
}
