/*
 * Builds a loop configuration per tone from a room and asks the loop model about it: its phase,
 * its search over step sizes and its simulation. Predictions, map cells and overlays all go
 * through theory_loop, so a measured room changes them all in one place. Work over many tones or
 * cells runs on a shared-counter thread helper that fills vectors sized beforehand, which keeps
 * results in input order whatever the thread timing. The remaining functions turn predictions into
 * key text and gnuplot fragments.
 */
#include "sim/theory.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "canceller/canceller.h"

LoopConfig theory_loop(const TheoryRoom& room, int freq, double step_size) {
  LoopConfig loop = loop_config_for_room(room.room, room.ring_delay, freq, step_size);
  // A measurement replaces only the two path gains and the delays; everything else, the step size
  // included, stays as set from the room above.
  if (room.measured != nullptr) {
    loop.noise_path = probe_path_gain(room.measured->left, freq);
    loop.anti_path = probe_path_gain(room.measured->right, freq);
    loop.onset = room.measured->left.whole_delay;
    // The measured delay may be fractional, so it is rounded to whole samples and held at 1 or
    // more: 12.6 becomes 13, 0.3 becomes 1.
    loop.loop_delay = std::max(1, static_cast<int>(std::lround(room.measured->right.delay)));
  }
  return loop;
}

double theory_phase_degrees(const TheoryRoom& room, int freq) {
  // The step size's sign carries the direction, so a positive 1.0 asks for the normal one.
  return loop_phase_degrees(theory_loop(room, freq, 1.0));
}

TheoryPrediction theory_predict(const TheoryRoom& room, int freq, double seconds) {
  const LoopConfig loop = theory_loop(room, freq, CANCELLER_START_STEP_SIZE);
  TheoryPrediction prediction{};
  prediction.freq = freq;
  prediction.phase_degrees = loop_phase_degrees(loop);
  // Only the direction whose phase is within +-90 degrees can converge; at
  // exactly 90 both are tried.
  const double phase = std::fabs(prediction.phase_degrees);
  // The -1.0 values and zero presses reach the caller when neither direction works, so `works`
  // must be checked before the other results are read.
  LoopDirection best{false, 0, 0, LoopOutcome{-1.0, -1.0, 0.0, 0, 0}};
  bool best_reverse = false;
  for (int dir = 0; dir < 2; ++dir) {
    const bool reverse = dir == 1;
    // The 1e-9 margins overlap, so rounding near 90 cannot exclude both directions. A phase of 120
    // skips normal and searches reverse only.
    if ((!reverse && phase > 90.0 + 1e-9) || (reverse && phase < 90.0 - 1e-9)) {
      continue;
    }
    const LoopDirection found = loop_search(loop, reverse, seconds);
    // The strict comparison keeps the normal direction on a tie.
    if (found.works && (!best.works || found.fastest.time_to_40 < best.fastest.time_to_40)) {
      best = found;
      best_reverse = reverse;
    }
  }
  prediction.works = best.works;
  prediction.reverse = best_reverse;
  prediction.ceiling_presses = best.ceiling_presses;
  prediction.fastest_presses = best.fastest_presses;
  prediction.fastest = best.fastest;
  return prediction;
}

namespace {

template <typename Work> void parallel_for(size_t count, int jobs, Work work) {
  std::atomic<size_t> next{0};
  auto worker = [&]() {
    // fetch_add hands each index to exactly one worker, so work may write its own element without
    // a lock. Each worker stops once it draws an index at or past count.
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      work(i);
    }
  };
  // The calling thread works too, so 4 jobs over 10 items start 3 extra threads. Zero jobs or an
  // empty range still leaves the caller, which then finds nothing to do if count is 0.
  const size_t threads = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(jobs), count));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    pool.emplace_back(worker);
  }
  worker();
  for (std::thread& t : pool) {
    t.join();
  }
}

} // namespace

std::vector<TheoryPrediction> theory_predict_all(const TheoryRoom& room, double seconds, int jobs,
                                                 int low, int high) {
  std::vector<TheoryPrediction> all;
  for (int f = std::max(low, THEORY_FREQ_LOW); f <= std::min(high, THEORY_FREQ_HIGH);
       f += THEORY_FREQ_STEP) {
    // Every element is created before the threads start, because growing the vector while they
    // write could move its storage.
    all.push_back(TheoryPrediction{});
    all.back().freq = f;
  }
  parallel_for(all.size(), jobs,
               [&](size_t i) { all[i] = theory_predict(room, all[i].freq, seconds); });
  return all;
}

std::string theory_presses_text(int presses) {
  if (presses == 0) {
    return "the start value";
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%d x %c", std::abs(presses), presses < 0 ? 'n' : 'm');
  return text;
}

std::string theory_keys_text(int freq, int presses, bool reverse) {
  std::string keys;
  char item[32];
  // Moves are signed steps from the start tone; the division truncates, so a tone between two
  // steps counts only the whole steps towards it.
  const int moves = (freq - THEORY_START_FREQ) / THEORY_FREQ_STEP;
  auto add = [&](char key, int count) {
    if (count == 0) {
      return;
    }
    if (!keys.empty()) {
      keys += ' ';
    }
    keys += key;
    if (count > 1) {
      std::snprintf(item, sizeof(item), "*%d", count);
      keys += item;
    }
  };
  add(moves < 0 ? 'z' : 'x', std::abs(moves));
  add(presses < 0 ? 'n' : 'm', std::abs(presses));
  if (reverse) {
    keys += keys.empty() ? "r" : " r";
  }
  return keys;
}

std::string theory_key_script_text(int freq, int presses, bool reverse) {
  const std::string keys = theory_keys_text(freq, presses, reverse);
  std::string script;
  size_t at = 0;
  while (at < keys.size()) {
    size_t end = keys.find(' ', at);
    // The last key has no space after it, so its end is the string's end, and at then passes the
    // size and ends the loop. For "x n*27" the pieces are "x" and "n*27".
    end = end == std::string::npos ? keys.size() : end;
    script += (script.empty() ? "0:" : " 0:") + keys.substr(at, end - at);
    at = end + 1;
  }
  return script;
}

std::vector<TheoryCell> theory_map(const TheoryRoom& room, const std::vector<int>& freqs,
                                   const std::vector<int>& presses, bool normal, bool reverse,
                                   double seconds, int jobs) {
  std::vector<TheoryCell> cells;
  for (int dir = 0; dir < 2; ++dir) {
    if ((dir == 0 && !normal) || (dir == 1 && !reverse)) {
      continue;
    }
    for (int p : presses) {
      for (int f : freqs) {
        // Cells run by direction, then presses, then frequency, with a skipped direction leaving
        // no placeholder.
        cells.push_back(TheoryCell{f, p, dir == 1, 0.0});
      }
    }
  }
  parallel_for(cells.size(), jobs, [&](size_t i) {
    TheoryCell& cell = cells[i];
    const double step = loop_step_after_presses(cell.presses);
    // Reverse is simulated by negating the step size.
    const LoopConfig loop = theory_loop(room, cell.freq, cell.reverse ? -step : step);
    cell.reached_db = loop_simulate(loop, seconds, false).reached_db;
  });
  return cells;
}

TheoryOverlay theory_overlay(const TheoryRoom& room, const std::vector<int>& freqs, double seconds,
                             int jobs, const std::string& tag) {
  TheoryOverlay overlay;
  std::vector<TheoryPrediction> predictions(freqs.size());
  parallel_for(freqs.size(), jobs,
               [&](size_t i) { predictions[i] = theory_predict(room, freqs[i], seconds); });
  char line[160];
  for (int pass = 0; pass < 2; ++pass) {
    overlay.data += pass == 0 ? "$ceiling_normal" : "$ceiling_reverse";
    overlay.data += tag;
    overlay.data += " << EOD\n";
    // Collapses a run of tones without a point into one blank line, since gnuplot takes two in a
    // row as the start of a separate data set.
    bool gap = false;
    for (const TheoryPrediction& p : predictions) {
      if (p.works && p.reverse == (pass == 1)) {
        std::snprintf(line, sizeof(line), "%d %d\n", p.freq, p.ceiling_presses);
        overlay.data += line;
        gap = false;
      } else if (!gap) {
        overlay.data += "\n"; // a break in the line
        gap = true;
      }
    }
    overlay.data += "EOD\n";
  }
  // The +-90 degree boundary, between neighbouring tones, by the phase turning
  // linearly between them (exactly so where the loop is a delay; a response's
  // phase at each tone is its whole sum's, and between two tones a line).
  bool labelled = false;
  for (size_t i = 0; i + 1 < freqs.size(); ++i) {
    const double a = theory_phase_degrees(room, freqs[i]);
    double b = theory_phase_degrees(room, freqs[i + 1]);
    // Phases wrap at 180, so b is shifted by whole turns to within 180 of a. From 170 to -170, b
    // becomes 190 and no edge is crossed; unshifted, the pair would seem to cross both 90 and -90.
    while (b - a > 180.0) {
      b -= 360.0;
    }
    while (a - b > 180.0) {
      b += 360.0;
    }
    for (double edge = -450.0; edge <= 450.0; edge += 180.0) {
      // A tone exactly on an edge counts only as the right end of its pair, so the next pair
      // doesn't draw it again. Either condition implies a and b differ, which keeps the division
      // below from being by zero.
      if ((a - edge) * (b - edge) < 0.0 || (b == edge && a != edge)) {
        // With 80 degrees at 500 Hz and 100 at 550 Hz, the 90 degree edge falls at 525 Hz.
        const double x = freqs[i] + (freqs[i + 1] - freqs[i]) * (edge - a) / (b - a);
        std::snprintf(line, sizeof(line),
                      "set arrow from first %.2f, graph 0 to first %.2f, graph 1 nohead dt 2 "
                      "lw 1.5 lc rgb '#00c8ff' front\n",
                      x, x);
        overlay.arrows += line;
        labelled = true;
      }
    }
  }
  // Arrows get no entry in gnuplot's key, so a NaN plot, which draws no points, supplies one when
  // a boundary was drawn.
  const std::string boundary_key =
      labelled ? ", NaN with lines dt 2 lw 1.5 lc rgb '#00c8ff' title 'phase +-90 deg'" : "";
  const std::string ceiling = " using 1:2 with linespoints lw 2 pt 7 ps 0.5 lc rgb '#00c8ff' "
                              "title 'predicted ceiling'";
  overlay.normal_clause = ", $ceiling_normal";
  overlay.reverse_clause = ", $ceiling_reverse";
  for (std::string* clause : {&overlay.normal_clause, &overlay.reverse_clause}) {
    clause->append(tag).append(ceiling).append(boundary_key);
  }
  return overlay;
}

TheoryOverlay sweep_theory_overlay(const RoomModelConfig& room, int extra_delay,
                                   const std::vector<int>& freqs, double seconds, int jobs) {
  TheoryRoom theory{room, LOOP_RING_DELAY};
  // The extra delay goes into this function's own copy of the room, leaving the caller's
  // unchanged.
  theory.room.anti_path.delay += extra_delay;
  char tag[24];
  std::snprintf(tag, sizeof(tag), "_%d", extra_delay);
  return theory_overlay(theory, freqs, seconds, jobs, tag);
}
