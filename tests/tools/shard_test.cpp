// Sweeps in shards: run side by side and merged, they give the sweep itself;
// merge refuses what is not the whole of one sweep. And the sweep's figures
// stay those of its CSVs recorded before its cases were made faster.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/tool_runner.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> words(const std::string& text) {
  std::stringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) {
    out.push_back(w);
  }
  return out;
}

// The rows after the column line.
std::vector<std::string> rows_of(const std::string& csv) {
  std::stringstream in(csv);
  std::vector<std::string> rows;
  bool columns = false;
  for (std::string line; std::getline(in, line);) {
    if (columns) {
      rows.push_back(line);
    }
    columns = columns || line.rfind("freq_hz,", 0) == 0;
  }
  return rows;
}

class Shards : public ToolTest {
public:
  // Starts anc-room; standard output and error go to `log`.
  pid_t start(const std::vector<std::string>& args, const std::string& log) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (std::freopen("/dev/null", "r", stdin) == nullptr ||
          std::freopen(log.c_str(), "w", stdout) == nullptr || dup2(1, 2) < 0) {
        _exit(127);
      }
      std::vector<char*> argv{const_cast<char*>(ANC_ROOM_TOOL)};
      for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
      }
      argv.push_back(nullptr);
      execv(ANC_ROOM_TOOL, argv.data());
      _exit(127);
    }
    return pid;
  }

  int finish(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int run(const std::vector<std::string>& args, std::string* said) {
    const int status = finish(start(args, path("log")));
    *said = slurp(path("log"));
    return status;
  }

  // The sweep of `grid` as `count` shards side by side, each on one thread;
  // the CSVs' paths.
  std::vector<std::string> sweep_shards(const std::vector<std::string>& grid, int count,
                                        const std::string& prefix = "shard") {
    std::vector<pid_t> running;
    std::vector<std::string> csvs;
    for (int k = 0; k < count; ++k) {
      csvs.push_back(path(prefix + std::to_string(k) + ".csv"));
      std::vector<std::string> args{
          "sweep", "-j",       "1", "--shard", std::to_string(k) + "/" + std::to_string(count),
          "--csv", csvs.back()};
      args.insert(args.end(), grid.begin(), grid.end());
      running.push_back(start(args, path(prefix + std::to_string(k) + ".log")));
    }
    for (size_t k = 0; k < running.size(); ++k) {
      EXPECT_EQ(finish(running[k]), 0) << slurp(path(prefix + std::to_string(k) + ".log"));
    }
    return csvs;
  }
};

struct ShardedGrid {
  const char* name;
  const char* grid;
  int shards;
};

class ShardedSweep : public Shards, public ::testing::WithParamInterface<ShardedGrid> {};

TEST_P(ShardedSweep, MergedEqualsTheSweepCaseForCase) {
  const std::vector<std::string> grid = words(GetParam().grid);
  const int count = GetParam().shards;
  std::vector<std::string> whole{"sweep", "--csv", path("whole.csv")};
  whole.insert(whole.end(), grid.begin(), grid.end());
  std::string said;
  ASSERT_EQ(run(whole, &said), 0) << said;
  const std::vector<std::string> expected = rows_of(slurp(path("whole.csv")));
  ASSERT_FALSE(expected.empty());

  const std::vector<std::string> csvs = sweep_shards(grid, count);
  size_t fewest = expected.size();
  size_t most = 0;
  for (const std::string& csv : csvs) {
    const size_t n = rows_of(slurp(csv)).size();
    fewest = std::min(fewest, n);
    most = std::max(most, n);
  }
  EXPECT_LE(most - fewest, 1u) << "the shards are balanced";

  std::vector<std::string> merge{"merge", "--csv", path("merged.csv"), "--plot",
                                 path("merged.svg")};
  merge.insert(merge.end(), csvs.rbegin(), csvs.rend()); // in any order
  ASSERT_EQ(run(merge, &said), 0) << said;
  EXPECT_NE(said.find(std::to_string(expected.size()) + " cases"), std::string::npos) << said;
  const std::vector<std::string> merged = rows_of(slurp(path("merged.csv")));
  ASSERT_EQ(merged.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(merged[i], expected[i]) << "case " << i;
  }
  EXPECT_EQ(slurp(path("merged.csv")), slurp(path("whole.csv"))) << "the same '#' lines too";
  EXPECT_NE(slurp(path("merged.svg")).find("<svg"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Shards, ShardedSweep,
    ::testing::Values(
        ShardedGrid{"Three", "-s 2 --freqs 50:3950:650 --presses -40:10:25", 3},
        ShardedGrid{"OneIsTheSweep", "-s 1 --freqs 200:800:300 --presses -30:-20:10", 1},
        ShardedGrid{"DelaysOneDirectionAndNoise",
                    "-s 2 --freqs 100:1000:300 --presses -30:-20:5 --delays 0,8 --directions "
                    "reverse --background -50 --seed 7 --anti-invert",
                    4},
        ShardedGrid{"MoreShardsThanCases", "-s 1 --freqs 200:400:100 --presses -29:-29:1", 5}),
    [](const auto& info) { return std::string(info.param.name); });

// The shards every refusal starts from: a small sweep in three.
class MergeRefuses : public Shards {
public:
  void SetUp() override {
    Shards::SetUp();
    shards = sweep_shards(grid, 3);
  }
  const std::vector<std::string> grid = words("-s 1 --freqs 200:800:200 --presses -30:-28:2");
  std::vector<std::string> shards;
};

struct Refusal {
  const char* name;
  // Makes the files to merge from the three shards; "" keeps a shard out.
  std::vector<std::string> (*files)(MergeRefuses* t);
  const char* message;
};

class MergeRefusal : public MergeRefuses, public ::testing::WithParamInterface<Refusal> {};

// Writes `text` to the file `name`; its path.
std::string rewrite(MergeRefuses* t, const std::string& name, const std::string& text) {
  std::ofstream(t->path(name)) << text;
  return t->path(name);
}

std::string replaced(const std::string& text, const std::string& what, const std::string& with) {
  std::string out = text;
  out.replace(out.find(what), what.size(), with);
  return out;
}

TEST_P(MergeRefusal, WithAClearMessageAndNoOutput) {
  const std::vector<std::string> files = GetParam().files(this);
  std::vector<std::string> merge{"merge", "--csv", path("merged.csv")};
  merge.insert(merge.end(), files.begin(), files.end());
  std::string said;
  EXPECT_EQ(run(merge, &said), 1) << said;
  EXPECT_NE(said.find(GetParam().message), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(path("merged.csv")));
}

INSTANTIATE_TEST_SUITE_P(
    Shards, MergeRefusal,
    ::testing::Values(
        Refusal{"AMissingShard",
                [](MergeRefuses* t) {
                  return std::vector<std::string>{t->shards[0], t->shards[2]};
                },
                "shard 1 of 3 is missing: the sweep needs every shard from 0 to 2"},
        Refusal{"ADuplicatedShard",
                [](MergeRefuses* t) {
                  return std::vector<std::string>{t->shards[0], t->shards[1], t->shards[1],
                                                  t->shards[2]};
                },
                "shard 1/3 is given twice"},
        Refusal{"AnotherRoom",
                [](MergeRefuses* t) {
                  std::vector<std::string> other{"--anti-gain", "0.4"};
                  other.insert(other.end(), t->grid.begin(), t->grid.end());
                  return std::vector<std::string>{t->shards[0], t->shards[1],
                                                  t->sweep_shards(other, 3, "room")[2]};
                },
                "is not a shard of the sweep in"},
        Refusal{"AnotherGrid",
                [](MergeRefuses* t) {
                  std::vector<std::string> other = t->grid;
                  other.push_back("--directions");
                  other.push_back("normal");
                  return std::vector<std::string>{
                      t->shards[0], t->sweep_shards(other, 3, "grid")[1], t->shards[2]};
                },
                "its grid differs"},
        Refusal{"OtherSeconds",
                [](MergeRefuses* t) {
                  const std::string text = slurp(t->shards[1]);
                  return std::vector<std::string>{
                      t->shards[0],
                      rewrite(t, "s.csv",
                              replaced(text, "seconds per case: 1", "seconds per case: 2")),
                      t->shards[2]};
                },
                "its seconds per case differs"},
        Refusal{"AnotherSplit",
                [](MergeRefuses* t) {
                  const std::string text = slurp(t->shards[1]);
                  return std::vector<std::string>{
                      t->shards[0], rewrite(t, "n.csv", replaced(text, "shard: 1/3", "shard: 1/4")),
                      t->shards[2]};
                },
                "split the grid differently"},
        Refusal{"AnUnfinishedShard",
                [](MergeRefuses* t) {
                  std::string text = slurp(t->shards[2]);
                  text.erase(text.rfind('\n', text.size() - 2) + 1);
                  return std::vector<std::string>{t->shards[0], t->shards[1],
                                                  rewrite(t, "u.csv", text)};
                },
                "shard 2/3 ('"},
        Refusal{"ALastLineCutShort",
                [](MergeRefuses* t) {
                  std::string text = slurp(t->shards[2]);
                  text.resize(text.size() - 5);
                  return std::vector<std::string>{t->shards[0], t->shards[1],
                                                  rewrite(t, "c.csv", text)};
                },
                "its last line is cut short"},
        Refusal{"ACaseOfAnotherShard",
                [](MergeRefuses* t) {
                  const std::vector<std::string> moved = rows_of(slurp(t->shards[1]));
                  return std::vector<std::string>{
                      t->shards[0], t->shards[1],
                      rewrite(t, "o.csv", slurp(t->shards[2]) + moved[0] + "\n")};
                },
                "is not a case of shard 2/3"},
        // More rows than the grid has cases is no shard's, whatever they are.
        Refusal{"MoreRowsThanTheGridHasCases",
                [](MergeRefuses* t) {
                  std::string text = slurp(t->shards[2]);
                  for (int k = 0; k < 2; ++k) {
                    for (const std::string& row : rows_of(slurp(t->shards[k]))) {
                      text += row + "\n";
                    }
                  }
                  text += rows_of(slurp(t->shards[0]))[0] + "\n";
                  return std::vector<std::string>{t->shards[0], t->shards[1],
                                                  rewrite(t, "m.csv", text)};
                },
                "m.csv' holds more rows than its grid has cases (16): line 23 is one too many"},
        Refusal{"ACrLfShard",
                [](MergeRefuses* t) {
                  return std::vector<std::string>{
                      t->shards[0],
                      rewrite(t, "r.csv", replaced(slurp(t->shards[1]), "1/3\n", "1/3\r\n")),
                      t->shards[2]};
                },
                "r.csv': line 5 ends in CR LF (a sweep writes LF)"},
        Refusal{"NotASweep",
                [](MergeRefuses* t) {
                  return std::vector<std::string>{rewrite(t, "x.csv", "a,b\n1,2\n")};
                },
                "x.csv' is not a sweep's CSV"},
        // A file that does not end in a new line is an interrupted sweep only
        // when it begins as one.
        Refusal{"APictureGivenAsAShard",
                [](MergeRefuses* t) {
                  return std::vector<std::string>{
                      rewrite(t, "p.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16))};
                },
                "p.png' is not a sweep's CSV"}),
    [](const auto& info) { return std::string(info.param.name); });

// A response of one 16-bit tap at lag 0 as a WAV (44-byte header, 8000 Hz mono).
void write_tap(const std::string& path, int16_t tap) {
  auto le = [](uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) {
      out += static_cast<char>((v >> (8 * i)) & 0xff);
    }
    return out;
  };
  std::ofstream(path, std::ios::binary)
      << "RIFF" << le(38, 4) << "WAVEfmt " << le(16, 4) << le(1, 2) << le(1, 2) << le(8000, 4)
      << le(16000, 4) << le(2, 2) << le(16, 2) << "data" << le(2, 4)
      << le(static_cast<uint16_t>(tap), 2);
}

// Shards swept with a response merge by its taps, whatever its file is called
// on each machine; a shard swept with other taps is refused, saying so.
TEST_F(Shards, MergeTellsResponsesByTheirTaps) {
  for (const char* dir : {"a", "b", "c"}) {
    fs::create_directory(path(dir));
  }
  write_tap(path("a/left.wav"), 16384);
  write_tap(path("b/room left.wav"), 16384);
  write_tap(path("c/left.wav"), 13107);
  const std::vector<std::string> grid = words("-s 1 --freqs 200:400:100 --presses -30:-28:2");
  auto shards_with = [&](const std::string& file, const std::string& prefix) {
    std::vector<std::string> args{"--left-ir", path(file)};
    args.insert(args.end(), grid.begin(), grid.end());
    return sweep_shards(args, 3, prefix);
  };
  const std::vector<std::string> a = shards_with("a/left.wav", "a");
  const std::vector<std::string> b = shards_with("b/room left.wav", "b");
  const std::vector<std::string> c = shards_with("c/left.wav", "c");
  std::string said;
  ASSERT_EQ(run({"merge", "--csv", path("ab.csv"), a[0], a[1], b[2]}, &said), 0) << said;
  ASSERT_EQ(run({"merge", "--csv", path("aa.csv"), a[0], a[1], a[2]}, &said), 0) << said;
  EXPECT_EQ(rows_of(slurp(path("ab.csv"))), rows_of(slurp(path("aa.csv"))));
  EXPECT_EQ(run({"merge", "--csv", path("ac.csv"), a[0], a[1], c[2]}, &said), 1) << said;
  EXPECT_NE(said.find("is not a shard of the sweep in '" + a[0] +
                      "': its left-ir differs (swept with other responses, whatever their files "
                      "are called):\n  " +
                      c[2] + ": # left-ir: 1 taps, FNV-1a 64 "),
            std::string::npos)
      << said;
  EXPECT_FALSE(fs::exists(path("ac.csv")));
}

// An unfinished shard is named with the command that finishes it, the room
// and the seconds it records included; run as given, it does, and the merge
// then gives the sweep itself.
TEST_F(MergeRefuses, AnUnfinishedShardNamesTheCommandThatFinishesIt) {
  std::vector<std::string> room_grid{"--anti-gain", "0.7", "--anti-delay", "3"};
  room_grid.insert(room_grid.end(), grid.begin(), grid.end());
  const std::vector<std::string> parts = sweep_shards(room_grid, 2, "room");
  std::string text = slurp(parts[1]);
  text.erase(text.rfind('\n', text.size() - 2) + 1);
  std::ofstream(parts[1]) << text;
  std::string said;
  ASSERT_EQ(run({"merge", parts[0], parts[1], "--csv", path("merged.csv")}, &said), 1) << said;
  const size_t at = said.find("\n  anc-room sweep ");
  ASSERT_NE(at, std::string::npos) << said;
  const std::string command = said.substr(at + 3, said.find('\n', at + 3) - at - 3);
  EXPECT_NE(command.find("-s 1 "), std::string::npos) << command;
  EXPECT_NE(command.find("--anti-gain 0.7 --anti-delay 3"), std::string::npos) << command;
  EXPECT_NE(command.find("--shard 1/2 --csv " + parts[1] + " --resume"), std::string::npos)
      << command;
  std::vector<std::string> finish = words(command);
  finish.erase(finish.begin()); // anc-room
  ASSERT_EQ(run(finish, &said), 0) << said;
  ASSERT_EQ(run({"merge", parts[0], parts[1], "--csv", path("merged.csv")}, &said), 0) << said;
  std::vector<std::string> whole{"sweep", "-j", "1", "--csv", path("whole.csv")};
  whole.insert(whole.end(), room_grid.begin(), room_grid.end());
  ASSERT_EQ(run(whole, &said), 0) << said;
  EXPECT_EQ(slurp(path("merged.csv")), slurp(path("whole.csv")));
}

// A shard resumes only as itself: another shard, or the same shard of another
// grid, is other cases.
TEST_F(MergeRefuses, AndResumeKeepsAShardToItsOwnCases) {
  std::vector<std::string> other_shard{"sweep", "--shard", "1/3", "--resume", "--csv", shards[0]};
  other_shard.insert(other_shard.end(), grid.begin(), grid.end());
  std::vector<std::string> other_grid{"sweep", "--shard", "0/3",          "--resume",
                                      "--csv", shards[0], "--directions", "normal"};
  other_grid.insert(other_grid.end(), grid.begin(), grid.end());
  for (const auto& resume : {other_shard, other_grid}) {
    std::string said;
    EXPECT_EQ(run(resume, &said), 1) << said;
    EXPECT_NE(said.find("is not a sweep of this room and these seconds (and this grid and shard)"),
              std::string::npos)
        << said;
  }
}

// A CSV that is another sweep's is refused by --resume with what resumes it:
// the options its '#' lines give where this sweep's differ, else another
// --csv or --force.
struct ResumeMismatch {
  const char* name;
  std::vector<std::string> made;    // after the grid, for the CSV
  std::vector<std::string> resumed; // after the grid, for --resume
  const char* remedy;               // the message's last line, without its "or give ..."
};

class ResumeMismatches : public Shards, public ::testing::WithParamInterface<ResumeMismatch> {};

TEST_P(ResumeMismatches, EndWithWhatResumesTheCsv) {
  const ResumeMismatch& m = GetParam();
  std::vector<std::string> sweep{"sweep",     "--freqs",   "100:200:100",
                                 "--presses", "-30:-30:1", "--directions",
                                 "normal",    "--csv",     path("s.csv")};
  std::vector<std::string> made = sweep;
  made.insert(made.end(), m.made.begin(), m.made.end());
  std::string said;
  ASSERT_EQ(run(made, &said), 0) << said;
  const std::string before = slurp(path("s.csv"));
  std::vector<std::string> resumed = sweep;
  resumed.insert(resumed.end(), m.resumed.begin(), m.resumed.end());
  resumed.push_back("--resume");
  EXPECT_EQ(run(resumed, &said), 1) << said;
  EXPECT_EQ(said.rfind("anc-room sweep: --resume: '" + path("s.csv") +
                           "' is not a sweep of this room and these seconds",
                       0),
            0u)
      << said;
  const std::string end =
      std::string("\n") + m.remedy + ", or give another --csv, or --force to replace it\n";
  ASSERT_GE(said.size(), end.size()) << said;
  EXPECT_EQ(said.substr(said.size() - end.size()), end) << said;
  EXPECT_EQ(slurp(path("s.csv")), before);
}

INSTANTIATE_TEST_SUITE_P(
    Resume, ResumeMismatches,
    ::testing::Values(
        ResumeMismatch{"Seconds", {"-s", "0.05"}, {"-s", "0.025"}, "resume it with -s 0.05"},
        ResumeMismatch{"Room",
                       {"-s", "0.05"},
                       {"-s", "0.05", "--anti-gain", "0.4"},
                       "resume it with --anti-gain 0.5"},
        // Every line that differs, not only the first the message shows.
        ResumeMismatch{"SecondsAndRoom",
                       {"-s", "0.05", "--noise-delay", "3"},
                       {"-s", "0.025"},
                       "resume it with -s 0.05 --noise-delay 3"},
        ResumeMismatch{"ShardNotGiven",
                       {"-s", "0.05", "--shard", "1/2"},
                       {"-s", "0.05"},
                       "resume it with --shard 1/2"},
        ResumeMismatch{"AnotherShard",
                       {"-s", "0.05", "--shard", "1/2"},
                       {"-s", "0.05", "--shard", "0/2"},
                       "resume it with --shard 1/2"},
        ResumeMismatch{"ShardOfAnotherGrid",
                       {"-s", "0.05", "--shard", "0/2"},
                       {"-s", "0.05", "--shard", "0/2", "--directions", "normal,reverse", "--freqs",
                        "100:300:100"},
                       "resume it with --freqs 100:200:100 --directions normal"},
        ResumeMismatch{"ShardOfAWholeSweep",
                       {"-s", "0.05"},
                       {"-s", "0.05", "--shard", "0/2"},
                       "resume it without --shard"}),
    [](const ::testing::TestParamInfo<ResumeMismatch>& info) { return info.param.name; });

// The longest '#' line a sweep writes, its grid's with every delay, is read
// back by merge and by --resume.
TEST_F(Shards, TheLongestGridLineIsReadBack) {
  std::string delays = "0";
  for (int d = 1; d <= 8000; ++d) {
    delays.push_back(',');
    delays.append(std::to_string(d));
  }
  const std::vector<std::string> sweep{
      "sweep",        "-s",     "0.025",    "--freqs", "200:200:50", "--presses",  "-30:-30:1",
      "--directions", "normal", "--delays", delays,    "--csv",      path("s.csv")};
  std::string said;
  ASSERT_EQ(run(sweep, &said), 0) << said;
  ASSERT_EQ(run({"merge", path("s.csv"), "--csv", path("merged.csv")}, &said), 0) << said;
  EXPECT_EQ(slurp(path("merged.csv")), slurp(path("s.csv")));
  std::vector<std::string> resume = sweep;
  resume.push_back("--resume");
  ASSERT_EQ(run(resume, &said), 0) << said;
  EXPECT_NE(said.find("(8001 already in"), std::string::npos) << said;
}

// A row that is not what the sweep writes is refused with its line, by
// --resume and by merge alike, and nothing is written.
struct LooseRow {
  const char* name;
  int field; // of the sweep's first row, replaced by `value`; -1: the whole row;
             // -2: every line ends in CR LF; -3: `value` after the last row
  std::string value;
  const char* why; // after `line`
  const char* line = "line 6 is not a row of a sweep: ";
};

class LooseRows : public Shards, public ::testing::WithParamInterface<LooseRow> {};

TEST_P(LooseRows, AreRefusedWithTheirLine) {
  const std::vector<std::string> grid = words("-s 0.025 --freqs 200:250:50 --presses -30:-30:1 "
                                              "--directions normal");
  std::vector<std::string> sweep{"sweep", "--csv", path("s.csv")};
  sweep.insert(sweep.end(), grid.begin(), grid.end());
  std::string said;
  ASSERT_EQ(run(sweep, &said), 0) << said;
  const std::string csv = slurp(path("s.csv"));
  const std::vector<std::string> rows = rows_of(csv);
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0], "200,-30,4.239115828e-06,normal,0,0,,,,,,,0,,,0");
  std::string loose = GetParam().value;
  if (GetParam().field >= 0) {
    std::vector<std::string> fields(1);
    for (char c : rows[0]) {
      if (c == ',') {
        fields.emplace_back();
      } else {
        fields.back().push_back(c);
      }
    }
    fields[static_cast<size_t>(GetParam().field)] = GetParam().value;
    loose = fields[0];
    for (size_t i = 1; i < fields.size(); ++i) {
      loose.push_back(',');
      loose.append(fields[i]);
    }
  }
  std::string text = csv.substr(0, csv.find(rows[0])) + loose + "\n" + rows[1] + "\n";
  if (GetParam().field == -2) {
    text.clear();
    for (char c : csv) {
      text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
  } else if (GetParam().field == -3) {
    text = csv + GetParam().value;
  }
  std::ofstream(path("s.csv"), std::ios::binary) << text;
  const std::string why = std::string(GetParam().line) + GetParam().why;

  sweep.push_back("--resume");
  EXPECT_EQ(run(sweep, &said), 1) << said;
  EXPECT_NE(said.find("--resume: '" + path("s.csv") + "': " + why), std::string::npos) << said;
  EXPECT_EQ(slurp(path("s.csv")), text);

  EXPECT_EQ(run({"merge", path("s.csv"), "--csv", path("merged.csv")}, &said), 1) << said;
  EXPECT_NE(said.find("merge: '" + path("s.csv") + "': " + why), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(path("merged.csv")));
}

INSTANTIATE_TEST_SUITE_P(
    Shards, LooseRows,
    ::testing::Values(
        LooseRow{"FrequencyWithJunk", 0, "200.9xyz",
                 "freq_hz '200.9xyz' is not a multiple of 50 from 50 to 3950"},
        LooseRow{"FrequencyWrittenOtherwise", 0, "0200",
                 "freq_hz '0200' is not a multiple of 50 from 50 to 3950"},
        LooseRow{"PressesWithJunk", 1, "-30abc",
                 "presses '-30abc' is not a whole number from -1000 to 1000"},
        // atoi's undefined behaviour
        LooseRow{"PressesBeyondAnInt", 1, "-99999999999",
                 "presses '-99999999999' is not a whole number from -1000 to 1000"},
        LooseRow{"StepSizeOfOtherPresses", 2, "0.0001",
                 "step_size '0.0001' is not the step size of -30 presses (4.239115828e-06)"},
        LooseRow{"DirectionOtherwise", 3, "Normal",
                 "direction 'Normal' is neither normal nor "
                 "reverse"},
        LooseRow{"DelayWithJunk", 4, "0junk",
                 "extra_delay '0junk' is not a whole number of samples from 0 to 8000"},
        LooseRow{"ValidNeitherWay", 5, "2", "valid '2' is neither 0 nor 1"},
        LooseRow{"ValidWithoutAFigure", 5, "1", "valid '1' is 1 in a case without cancellation_db"},
        LooseRow{"AFigureWithoutCancellation", 7, "3.0000",
                 "tone_cancellation_db '3.0000' is a figure of a case without cancellation_db"},
        LooseRow{"FigureWrittenOtherwise", 6, "1.5",
                 "cancellation_db '1.5' is not a figure as the sweep writes one (%.4f)"},
        // strtod's
        LooseRow{"InfiniteFigure", 6, "inf",
                 "cancellation_db 'inf' is not a figure as the sweep writes one (%.4f)"},
        LooseRow{"TimeBeforeTheStart", 8, "-1.000",
                 "time_to_20_s '-1.000' is not a time as the sweep writes one (%.3f s)"},
        LooseRow{"GuardEventsWithAnExponent", 12, "1e3",
                 "guard_events '1e3' is not a whole number from 0"},
        LooseRow{"CarriageReturnInAField", 14, "\r",
                 "tone_residual_dbfs '\\x0d' is not a figure as the sweep writes one"},
        LooseRow{"AFieldShort", -1, "200,-30,4.239115828e-06,normal,0,0,,,,,,,0,,0",
                 "it has 15 fields, not 16"},
        // What a CSV saved elsewhere holds, and a sweep never writes, is said plainly.
        LooseRow{"CarriageReturn", 15, "0\r", "ends in CR LF (a sweep writes LF)", "line 6 "},
        LooseRow{"EveryLineInCrLf", -2, "", "ends in CR LF (a sweep writes LF)", "line 1 "},
        LooseRow{"EmptyLine", -1, "", "is blank", "line 6 "},
        LooseRow{"BlankLinesAtTheEnd", -3, "\n\n", "is blank", "line 8 "}),
    [](const auto& info) { return std::string(info.param.name); });

// Every step size a sweep writes is its presses' as parse_row works it out.
TEST_F(Shards, EveryStepSizeIsReadBack) {
  const std::vector<std::string> sweep{"sweep",        "-s",         "0.025",
                                       "--freqs",      "200:200:50", "--presses",
                                       "-1000:1000:1", "--csv",      path("s.csv")};
  std::string said;
  ASSERT_EQ(run(sweep, &said), 0) << said;
  ASSERT_EQ(run({"merge", path("s.csv"), "--csv", path("merged.csv")}, &said), 0) << said;
  std::vector<std::string> resume = sweep;
  resume.push_back("--resume");
  ASSERT_EQ(run(resume, &said), 0) << said;
  EXPECT_NE(said.find("(4002 already in"), std::string::npos) << said;
}

// The sweep's figures for small grids, recorded before its cases were made
// faster (the background noise, clipping and guard events among them).
struct Recorded {
  const char* name;
  const char* grid;
  const char* csv;
};

class RecordedSweep : public Shards, public ::testing::WithParamInterface<Recorded> {};

TEST_P(RecordedSweep, GivesTheSameRows) {
  std::vector<std::string> args{"sweep", "--csv", path("now.csv")};
  const std::vector<std::string> grid = words(GetParam().grid);
  args.insert(args.end(), grid.begin(), grid.end());
  std::string said;
  ASSERT_EQ(run(args, &said), 0) << said;
  const std::vector<std::string> recorded =
      rows_of(slurp(fs::path(ANC_TEST_DATA) / GetParam().csv));
  const std::vector<std::string> now = rows_of(slurp(path("now.csv")));
  ASSERT_EQ(now.size(), recorded.size());
  for (size_t i = 0; i < now.size(); ++i) {
    EXPECT_EQ(now[i], recorded[i]) << "case " << i;
  }
}

// And --resume reads them back: every case is there, none to run.
TEST_P(RecordedSweep, IsReadBackByResume) {
  fs::copy_file(fs::path(ANC_TEST_DATA) / GetParam().csv, path("recorded.csv"));
  std::vector<std::string> args{"sweep", "--csv", path("recorded.csv"), "--resume"};
  const std::vector<std::string> grid = words(GetParam().grid);
  args.insert(args.end(), grid.begin(), grid.end());
  std::string said;
  ASSERT_EQ(run(args, &said), 0) << said;
  const size_t rows = rows_of(slurp(fs::path(ANC_TEST_DATA) / GetParam().csv)).size();
  EXPECT_NE(said.find(std::string("(") + std::to_string(rows) + " already in"), std::string::npos)
      << said;
  EXPECT_NE(said.find(", 0 to run)"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Shards, RecordedSweep,
    ::testing::Values(Recorded{"Background",
                               "--freqs 100:1000:300 --presses -30:-20:5 --delays 0,8 "
                               "--directions reverse -s 2 --background -50 --seed 7",
                               "sweep_background.csv"},
                      Recorded{"LoudClippedAndGuarded",
                               "--freqs 100:3900:400 --presses 0:10:5 --anti-gain 3 "
                               "--noise-gain 1.5 -s 3",
                               "sweep_loud.csv"},
                      Recorded{"DelaysLongerThanABlock",
                               "--freqs 100:3900:900 --presses -30:0:15 --noise-delay 250 "
                               "--anti-delay 7000 --delays 0,300 -s 3 --background -40",
                               "sweep_long_delays.csv"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
