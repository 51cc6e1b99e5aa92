// anc-room as its users run it: the executable, its files and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "canceller/canceller.h"
#include "console/console.h"
#include "tests/tools/tool_runner.h"

namespace fs = std::filesystem;

namespace {

using Tool = ToolTest;
using Result = ToolResult;

// Reads the figure that follows `label` in a summary. A missing label gives NAN, which fails every
// comparison the tests make, so a renamed or absent line cannot pass unnoticed. "not reached"
// gives -1, a value no real time can have, so a test can ask for it by name or shut it out with a
// lower bound of 0.
double summary_value(const std::string& out, const std::string& label) {
  const size_t at = out.find(label);
  if (at == std::string::npos) {
    return NAN;
  }
  const std::string rest = out.substr(at + label.size());
  // rfind with position 0 looks at the start of the text alone, so this asks whether the value
  // begins with "not reached" and not whether those words stand somewhere further down the
  // summary.
  if (rest.rfind("not reached", 0) == 0) {
    return -1.0;
  }
  // strtod stops at the first character that is not part of a number: "5.725 s" gives 5.725. Text
  // without a number at its start, such as "invalid: the microphone clipped", gives 0.
  return std::strtod(rest.c_str(), nullptr);
}

// The script "0:n*29" presses n 29 times at time 0, before any sound is processed, so the whole
// run has the lower step size.
TEST_F(Tool, RunWithALowerStepSizeReaches40DbWithin30SecondsAt200Hz) {
  const Result r = run({"run", "--seconds", "30", "--keys", "0:n*29", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(summary_value(r.out, "cancellation reached, broadband: "), 40.0) << r.out;
  const double time_to_40 = summary_value(r.out, "time to 40 dB, broadband: ");
  // The lower bound matters as much as the upper one: "not reached" reads as -1, which would
  // satisfy the limit of 30 s by itself.
  EXPECT_GT(time_to_40, 0.0) << r.out;
  EXPECT_LE(time_to_40, 30.0) << r.out;
  EXPECT_EQ(summary_value(r.out, "guard events: "), 0.0) << r.out;
}

// Runs the same inverted room twice, with r as the one difference. In the normal direction the
// guard has to act and 40 dB stays out of reach; in reverse the same step size gets there within
// the 30 s.
TEST_F(Tool, AnInvertedAntiNoisePathNeedsReverseToCancel) {
  const Result normal =
      run({"run", "--seconds", "30", "--keys", "0:n*29", "--anti-invert", "--quiet"});
  ASSERT_EQ(normal.status, 0) << normal.err;
  EXPECT_LT(summary_value(normal.out, "cancellation reached, broadband: "), 40.0) << normal.out;
  // -1 is what summary_value gives for "not reached". A missing line would give NAN and fail here,
  // so this also proves that the summary has the line.
  EXPECT_EQ(summary_value(normal.out, "time to 40 dB, broadband: "), -1.0) << normal.out;
  EXPECT_GT(summary_value(normal.out, "guard events: "), 0.0) << normal.out;

  const Result reverse =
      run({"run", "--seconds", "30", "--keys", "0:n*29 0:r", "--anti-invert", "--quiet"});
  ASSERT_EQ(reverse.status, 0) << reverse.err;
  EXPECT_GE(summary_value(reverse.out, "cancellation reached, broadband: "), 40.0) << reverse.out;
  const double time_to_40 = summary_value(reverse.out, "time to 40 dB, broadband: ");
  EXPECT_GT(time_to_40, 0.0) << reverse.out;
  EXPECT_LE(time_to_40, 30.0) << reverse.out;
}

// Enter at 3.5 s ends the run long before its 10 s. A block is 200 samples at 8000 Hz, or 25 ms,
// so 3.5 s is 140 blocks. The last row covers half a second and is labelled 3.50, and a row for
// 4.00 must not appear.
TEST_F(Tool, RunPrintsOneRowPerSecondAndStopsAtTheScriptsEnter) {
  const Result r = run(
      {"run", "--seconds", "10", "--keys", "0:n*29 2:x 3.5:enter", "--log", path("program.log")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("simulated: 3.500 s (140 blocks)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   1.00 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   3.50 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("   4.00 "), std::string::npos) << r.out;
  // The x at 2 s moves the tone up one step of 50 Hz, from the 200 Hz it starts at to 250 Hz, and
  // the table has to show it.
  EXPECT_NE(r.out.find("  250 Hz"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[Enter] Stop"), std::string::npos) << "menus are kept out of the table";
  // What the console prints goes to the log and not to the table. The texts looked for are the
  // program's own output, letter for letter, so their spelling here has to follow what it prints.
  const std::string log = slurp(path("program.log"));
  EXPECT_NE(log.find("[r] Update Direction normal/reverse"), std::string::npos);
  EXPECT_NE(log.find("Ferquency =   250[Hz]"), std::string::npos);
}

// A last row that ends on an odd block gives its end whole.
TEST_F(Tool, RunGivesALastRowOnAnOddBlockItsWholeEnd) {
  // 2.025 s is 81 blocks of 25 ms. The row for the 80th block ends on a whole second and reads
  // 2.00; the last one, after one block more, needs a third decimal, since 2.02 or 2.03 would be
  // wrong.
  const Result odd = run({"run", "--seconds", "2.025"});
  ASSERT_EQ(odd.status, 0) << odd.err;
  EXPECT_NE(odd.out.find("\n  2.025 "), std::string::npos) << odd.out;
  EXPECT_NE(odd.out.find("\n   2.00 "), std::string::npos) << odd.out;
}

// The second in which the tone first arrives, with nothing cancelled yet, is
// computed a hair below 0 dB: it reads 0.00, never -0.00.
TEST_F(Tool, RunReadsNoCancellationAsZeroNotMinusZero) {
  const Result r = run({"run", "--seconds", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The row is matched with its column spacing, so a change to the table's widths or decimals
  // shows up here as well as a change in the figures.
  EXPECT_NE(r.out.find("   2.00    -10.97    -10.97    -10.97      0.00     0.00"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("-0.00"), std::string::npos) << r.out;
}

// The same in the CSVs: with no anti-noise nothing is cancelled, and every
// block and every case reads 0.0000.
TEST_F(Tool, CsvsReadNoCancellationAsZeroNotMinusZero) {
  // With an anti-noise gain of 0 the second speaker adds nothing at the microphone, so the
  // cancellation is 0 throughout and its sign depends on rounding alone.
  const Result run_result = run({"run", "-s", "3", "--anti-gain", "0", "--csv", path("run.csv")});
  ASSERT_EQ(run_result.status, 0) << run_result.err;
  const std::string levels = slurp(path("run.csv"));
  // This must hold before the next check means anything: slurp gives an empty text for a file that
  // is not there, and an empty text holds no "-0.0000" either.
  EXPECT_NE(levels.find(",0.0000,"), std::string::npos) << levels;
  EXPECT_EQ(levels.find("-0.0000"), std::string::npos) << levels;
  const Result swept = run({"sweep", "-s", "2", "--freqs", "50:400:50", "--presses", "0:2:2",
                            "--anti-gain", "0", "--csv", path("sweep.csv")});
  ASSERT_EQ(swept.status, 0) << swept.err;
  const std::string cases = slurp(path("sweep.csv"));
  EXPECT_NE(cases.find(",0.0000,"), std::string::npos) << cases;
  EXPECT_EQ(cases.find("-0.0000"), std::string::npos) << cases;
}

// One run writes every kind of file, and all of them must agree on its length: 3 s is 120 blocks
// of 200 samples.
TEST_F(Tool, RunWritesItsFiles) {
  const Result r = run({"run", "--seconds", "3", "--keys", "0:n*29", "--quiet", "--csv",
                        path("levels.csv"), "--wav-mic", path("mic.wav"), "--wav-speakers",
                        path("speakers.wav"), "--plot", path("plot.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream csv(path("levels.csv"));
  std::string line;
  int lines = 0;
  while (std::getline(csv, line)) {
    ++lines;
  }
  // One line of column names and then one line per block.
  EXPECT_EQ(lines, 1 + 120);
  for (const auto& [name, channels] : {std::pair{"mic.wav", 1}, std::pair{"speakers.wav", 2}}) {
    // libsndfile wants the format field to be 0 when a file is opened for reading, hence the empty
    // initializer.
    SF_INFO info{};
    SNDFILE* file = sf_open(path(name).c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(info.channels, channels);
    EXPECT_EQ(info.samplerate, 8000);
    // A frame is one sample of each channel, so the mono and the stereo file have the same count,
    // 24000.
    EXPECT_EQ(info.frames, 120 * 200);
    sf_close(file);
  }
  std::ifstream png(path("plot.png"), std::ios::binary);
  char magic[8] = {};
  png.read(magic, 8);
  // Compares the whole 8-byte PNG signature with memcmp, because the bytes are not a terminated
  // string. The hexadecimal escape ends before the P, which is not a hexadecimal digit.
  EXPECT_EQ(std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8), 0);
}

// Splits a line at its commas, keeping empty fields, so that a column's index stays the same in
// every row. There is no quoting: a comma inside a field would split it.
std::vector<std::string> split_csv(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream cells(line);
  for (std::string cell; std::getline(cells, cell, ',');) {
    fields.push_back(cell);
  }
  // getline reports no field after a final comma: "a,b," yields "a" and "b" only. The empty last
  // one is added here, so that the count of fields is right for a row whose last column is empty.
  if (!line.empty() && line.back() == ',') {
    fields.push_back("");
  }
  return fields;
}

// The rows of a sweep's CSV (after its '#' lines and its column names).
std::vector<std::string> sweep_rows(const std::string& csv) {
  std::stringstream lines(csv);
  std::vector<std::string> rows;
  bool columns_seen = false;
  for (std::string line; std::getline(lines, line);) {
    // Lines that begin with '#' are skipped wherever they stand; the first line that does not is
    // taken as the column names, and what follows is data.
    if (line.rfind("#", 0) == 0) {
      continue;
    }
    if (!columns_seen) {
      columns_seen = true;
      continue;
    }
    rows.push_back(line);
  }
  return rows;
}

// The last line's one-second cancellation in a run's CSV.
std::string last_cancellation(const std::string& csv) {
  std::stringstream lines(csv);
  std::string line;
  std::string last;
  // Keeps overwriting `last` until the file ends. The newline at the end of the file does not
  // produce an extra empty line, so what remains is the run's last block.
  while (std::getline(lines, line)) {
    last = line;
  }
  // block,end_s,tone_rms,mic_rms,tone_dbfs,residual_dbfs,block_db,cancellation_1s_db,...
  const std::vector<std::string> fields = split_csv(last);
  // Field 7 is cancellation_1s_db. A line with another number of columns gives an empty text
  // instead of an index past the end or a figure from the wrong column.
  return fields.size() == 11 ? fields[7] : "";
}

// Sweeps a small grid, then repeats each of its cases as a single run with the keys a user would
// press, and compares the two CSV figures. The grid has 2 tones, 2 step sizes, 2 directions (both
// are swept when none is named) and 2 delays: 16 cases.
TEST_F(Tool, SweepGivesTheSameCancellationAsRunForEachCase) {
  const Result sweep =
      run({"sweep", "--seconds", "6", "--freqs", "150:300:150", "--presses", "-29:-27:2",
           "--delays", "0,3", "--anti-gain", "0.6", "--csv", path("sweep.csv")});
  ASSERT_EQ(sweep.status, 0) << sweep.err;
  const std::string csv = slurp(path("sweep.csv"));
  EXPECT_EQ(csv.rfind("# anc-room ", 0), 0u) << csv;
  EXPECT_NE(csv.find("\n# seconds per case: 6\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n# room: --noise-gain 0.5 --noise-delay 0 --anti-gain 0.6"),
            std::string::npos)
      << csv;
  EXPECT_NE(sweep.err.find("16 cases of 6 s, about 0:00:0"), std::string::npos) << sweep.err;
  EXPECT_EQ(sweep.err.find('\033'), std::string::npos) << "no escapes into a file";
  int cases = 0;
  for (const std::string& line : sweep_rows(csv)) {
    const std::vector<std::string> f = split_csv(line);
    // Must stop the test on a mismatch, because the fields are read by index below.
    ASSERT_EQ(f.size(), 16u) << line;
    // freq_hz,presses,step_size,direction,extra_delay,valid,cancellation_db,...
    const int freq = std::stoi(f[0]);
    const int presses = std::stoi(f[1]);
    // Turns the row's tone into key presses from the starting 200 Hz in steps of 50 Hz: one z
    // gives 150 Hz, two x give 300 Hz. Other tones in --freqs would need this line changed too.
    std::string keys = freq < 200 ? "0:z" : "0:x*2";
    // A negative count of presses in the sweep stands for that many n: -29 becomes "0:n*29".
    keys += " 0:n*" + std::to_string(-presses);
    if (f[3] == "reverse") {
      keys += " 0:r";
    }
    // The room has no delay of its own on the anti-noise path here, so the sweep's extra delay of
    // 0 or 3 samples can be given to run directly as --anti-delay.
    const Result single = run({"run", "--seconds", "6", "--keys", keys, "--quiet", "--anti-gain",
                               "0.6", "--anti-delay", f[4], "--csv", path("run.csv")});
    ASSERT_EQ(single.status, 0) << single.err;
    // Compares the printed texts and not numbers within a tolerance: sweep and run have to give
    // the same decimals for the same case.
    EXPECT_EQ(last_cancellation(slurp(path("run.csv"))), f[6]) << line;
    ++cases;
  }
  // Without this count a sweep that wrote no rows would pass, since the loop would have nothing to
  // compare.
  EXPECT_EQ(cases, 2 * 2 * 2 * 2);
}

// A mono 16-bit 8000 Hz recording: a tone with a little noise.
void write_recording(const std::string& path, int frames) {
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr);
  std::vector<short> samples(frames);
  // A fixed seed makes each recording of a given length identical from run to run, so results can
  // be compared sample by sample.
  uint32_t noise = 12345;
  for (int i = 0; i < frames; ++i) {
    // The unsigned product wraps at 2^32, which is well defined. The top 10 bits, 0 to 1023, less
    // 512 give a noise of -512 to 511; with the tone's peak of 12000 the sum stays below 12512,
    // well inside 16 bits.
    noise = noise * 1103515245u + 12345u;
    samples[i] = static_cast<short>(12000 * std::sin(2 * M_PI * 200 * i / 8000.0) +
                                    static_cast<int>(noise >> 22) - 512);
  }
  ASSERT_EQ(sf_writef_short(file, samples.data(), frames), frames);
  sf_close(file);
}

// Reads a whole file as interleaved 16-bit samples and fills `info` with its format. A file that
// cannot be opened gives an empty vector.
std::vector<short> read_all(const std::string& path, SF_INFO* info) {
  *info = SF_INFO{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, info);
  if (file == nullptr) {
    return {};
  }
  // The read below counts frames, while the buffer holds single samples, so its size is frames
  // times channels.
  std::vector<short> samples(info->frames * info->channels);
  sf_readf_short(file, samples.data(), info->frames);
  sf_close(file);
  return samples;
}

// Feeds the same recording and keys to the executable and, in this process, straight to the
// canceller, and expects the same output sample for sample. 2475 input samples make 12 full blocks
// and one of 75 samples, so 13 blocks come out.
TEST_F(Tool, ProcessGivesWhatTheCancellerGivesForTheSameBlocksAndKeys) {
  const int frames = 200 * 12 + 75; // a partial block at the end
  write_recording(path("mic.wav"), frames);
  const Result r =
      run({"process", path("mic.wav"), path("out.wav"), "--keys", "0:m*40 0.1:r 0.2:x 0.25:j"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("partial block of 75 samples"), std::string::npos) << r.err;

  SF_INFO in_info;
  std::vector<short> in = read_all(path("mic.wav"), &in_info);
  // Grows the 2475 samples read to 2600 with zeros, so that the last copy of a whole block below
  // stays inside the vector.
  in.resize(200 * 13, 0); // padded with silence, as the tool says
  SF_INFO out_info;
  const std::vector<short> out = read_all(path("out.wav"), &out_info);
  ASSERT_EQ(out_info.channels, 2);
  ASSERT_EQ(out_info.samplerate, 8000);
  // Two channels of 13 blocks of 200 samples, 5200 in all.
  ASSERT_EQ(out.size(), 2u * 200 * 13);

  static CancellerState state;
  canceller_init(&state);
  // The key script again, with times turned into block numbers at 25 ms a block: 0.1 s is block 4,
  // 0.2 s block 8 and 0.25 s block 10. Change it together with the --keys text above.
  const struct {
    int block;
    char key;
    int count;
  } keys[] = {{0, 'm', 40}, {4, 'r', 1}, {8, 'x', 1}, {10, 'j', 1}};
  std::vector<short> expected;
  for (int b = 0; b < 13; ++b) {
    for (const auto& k : keys) {
      // The block number is part of the loop's condition, so a key meant for another block is
      // pressed zero times. Keys are applied before their block is processed; doing it afterwards
      // would shift their effect by one block and the outputs would differ.
      for (int i = 0; k.block == b && i < k.count; ++i) {
        console_handle_key(&state, k.key);
      }
    }
    CaptureBlock block;
    std::memcpy(block.samples, &in[b * 200], sizeof(block.samples));
    PlaybackBlock played;
    canceller_process_block(&state, &block, &played);
    // Left, then right: the order in which a stereo WAV file interleaves its channels, so that the
    // two vectors can be compared as they are.
    for (const PlaybackFrame& frame : played.frames) {
      expected.push_back(frame.left);
      expected.push_back(frame.right);
    }
  }
  EXPECT_EQ(out, expected);
  // One newline means one line. Four kinds of key were pressed, so this also shows that the
  // console's menus do not get mixed into standard output.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "only the summary: " << r.out;
}

// One input that process must refuse. Status 1 is for a file that cannot be used, status 2 for a
// mistake on the command line.
struct BadInput {
  const char* name;
  const char* make; // how the input is made (see below)
  // nullptr leaves --keys out altogether.
  const char* keys;
  int status;
  const char* error; // found in the message on standard error
};

class ProcessRejects : public Tool, public ::testing::WithParamInterface<BadInput> {};

// Builds the input that the case names, runs process on it and checks three things: the status,
// the message, and that no trace of an output remains.
TEST_P(ProcessRejects, BadInputWithItsErrorAndNoOutputLeft) {
  const BadInput& c = GetParam();
  const std::string in = path("in.wav");
  const std::string make = c.make;
  // A usable recording, so that the fault in the case's key script is the only reason to fail.
  if (make == "good") {
    write_recording(in, 400);
  } else if (make == "text") {
    std::ofstream(in) << "not a sound file\n";
  } else if (make == "directory") {
    // Every remaining name except "missing" is a file that libsndfile writes. It starts as the
    // accepted format, and each case then changes one property, so the refusal can only be about
    // that one.
    fs::create_directory(in);
  } else if (make != "missing") {
    // sox-free fixtures: libsndfile writes each format
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    if (make == "stereo") {
      info.channels = 2;
    } else if (make == "44100") {
      info.samplerate = 44100;
    } else if (make == "24bit") {
      info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    } else if (make == "float") {
      info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    }
    SNDFILE* file = sf_open(in.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    // Opening and closing without a write leaves a file with a valid header and no samples.
    if (make != "empty") {
      // The write counts 400 frames, so the stereo case needs 800 samples. libsndfile converts the
      // shorts to 24 bit or float where the file's format asks for it.
      std::vector<short> samples(400 * info.channels, 100);
      sf_writef_short(file, samples.data(), 400);
    }
    sf_close(file);
  }
  std::vector<std::string> args{"process", in, path("out.wav")};
  if (c.keys != nullptr) {
    args.push_back("--keys");
    args.push_back(c.keys);
  }
  const Result r = run(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(path("out.wav")));
  // The output's temporary file has the output's name followed by more characters, so any entry
  // that starts with "out.wav" counts as left behind.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().rfind("out.wav", 0), std::string::npos)
        << "left behind: " << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tool, ProcessRejects,
    ::testing::Values(
        BadInput{"Missing", "missing", nullptr, 1, "No such file"},
        BadInput{"NotASoundFile", "text", nullptr, 1, "cannot read"},
        BadInput{"Directory", "directory", nullptr, 1, "in.wav': Is a directory\n"},
        BadInput{"Stereo", "stereo", nullptr, 1, "found 2 channels, 8000 Hz"},
        BadInput{"WrongRate", "44100", nullptr, 1, "found 1 channel, 44100 Hz"},
        BadInput{"TwentyFourBit", "24bit", nullptr, 1, "24 bit"},
        BadInput{"Float", "float", nullptr, 1, "expected mono 16-bit PCM at 8000 Hz, found"},
        BadInput{"Empty", "empty", nullptr, 1, "holds no samples"},
        BadInput{"MalformedKeys", "good", "0:n 1.5:", 2, "key script: at character 9"}),
    [](const auto& info) { return std::string(info.param.name); });

// in.wav is not created. Status 2 with this message therefore shows that the missing second name
// is noticed before the first file is looked for.
TEST_F(Tool, ProcessNeedsTwoFiles) {
  const Result r = run({"process", path("in.wav")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("anc-room process: expected IN.wav OUT.wav"), std::string::npos) << r.err;
}

// An impulse response as a WAV, written by libsndfile: `frames` samples of
// `value` (full scale 1) at the given rate, channels and sample format.
void write_response(const std::string& path, int frames, double value, int rate = 8000,
                    int channels = 1, int subtype = SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  std::vector<double> samples(static_cast<size_t>(frames) * channels, value);
  sf_writef_double(file, samples.data(), frames);
  sf_close(file);
}

// A response of the given taps as a WAV of 16-bit or float samples at 8000 Hz.
void write_taps(const std::string& path, const std::vector<double>& taps,
                int subtype = SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  sf_writef_double(file, taps.data(), static_cast<sf_count_t>(taps.size()));
  sf_close(file);
}

// The tone heard through a response is lined up by the response's lag: a
// tap 450 samples late (more than two blocks) gives, tone change and all, the
// report and the narrowband figures per block of --noise-delay 450.
TEST_F(Tool, RunLinesTheToneUpByTheResponsesLag) {
  std::vector<double> taps(451, 0.0);
  taps[450] = 0.5;
  write_taps(path("late.wav"), taps);
  const std::vector<std::string> base{"run", "--seconds", "12", "--keys", "0:n*29 8:x"};
  auto with = [&](const std::vector<std::string>& extra, const std::string& csv) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--csv", path(csv)});
    return run(args);
  };
  const Result delayed = with({"--noise-delay", "450"}, "delayed.csv");
  ASSERT_EQ(delayed.status, 0) << delayed.err;
  const Result response = with({"--left-ir", path("late.wav")}, "response.csv");
  ASSERT_EQ(response.status, 0) << response.err;
  EXPECT_EQ(response.out, delayed.out);
  EXPECT_EQ(slurp(path("response.csv")), slurp(path("delayed.csv")));
}

// A response of one tap at the default delay and gain (0 and 0.5) gives the
// report the default room gives, 16-bit or float, on either path or both.
TEST_F(Tool, RunWithAOneTapResponseGivesTheDefaultRoomsReport) {
  write_response(path("tap16.wav"), 1, 0.5);
  write_response(path("tapf.wav"), 1, 0.5, 8000, 1, SF_FORMAT_FLOAT);
  const std::vector<std::string> base{"run", "--seconds", "4", "--keys", "0:n*29"};
  const Result plain = run(base);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::vector<std::vector<std::string>> with{
      {"--left-ir", path("tap16.wav")},
      {"--right-ir", path("tapf.wav")},
      {"--left-ir", path("tapf.wav"), "--right-ir", path("tap16.wav")}};
  for (const auto& extra : with) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.out) << extra[0];
  }
}

// An output is never one of the responses the command reads: a room
// measured on real devices would be lost. Each is refused before anything
// runs, and the responses stay as they were.
struct OverResponse {
  const char* name;
  std::vector<std::string> args; // "DIR/" starts a path in the test's folder
  const char* output;            // the output named in the message
};

class OutputOverAResponse : public Tool, public ::testing::WithParamInterface<OverResponse> {};

TEST_P(OutputOverAResponse, IsRefusedAndTheResponseKept) {
  fs::create_directory(path("room"));
  write_response(path("room/left.wav"), 1, 0.5);
  write_response(path("room/right.wav"), 1, 0.5);
  const std::string left = slurp(path("room/left.wav"));
  const std::string right = slurp(path("room/right.wav"));
  std::vector<std::string> args = GetParam().args;
  args.insert(args.begin() + 1,
              {"--left-ir", "DIR/room/left.wav", "--right-ir", "DIR/room/right.wav", "--force"});
  const Result r = run(in_dir(args));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(std::string(GetParam().output) + " '" + path("room/")), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("is the response --"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(path("room/left.wav")), left);
  EXPECT_EQ(slurp(path("room/right.wav")), right);
}

INSTANTIATE_TEST_SUITE_P(
    Tool, OutputOverAResponse,
    ::testing::Values(
        OverResponse{"RunRecording",
                     {"run", "-q", "-s", "2", "--wav-mic", "DIR/room/left.wav"},
                     "--wav-mic"},
        OverResponse{"RunCsv", {"run", "-q", "-s", "2", "--csv", "DIR/room/right.wav"}, "--csv"},
        OverResponse{"SweepCsv",
                     {"sweep", "-s", "1", "--freqs", "200:200:50", "--presses", "0:0:1", "--csv",
                      "DIR/room/right.wav"},
                     "--csv"},
        OverResponse{"PredictCsv", {"predict", "-s", "1", "--csv", "DIR/room/left.wav"}, "--csv"},
        OverResponse{"ProbeRecording", {"probe", "-s", "1", "--wav", "DIR/room/left.wav"}, "--wav"},
        OverResponse{
            "ProbeSavingIntoItsRoom", {"probe", "-s", "1", "--save-ir", "DIR/room"}, "--save-ir"}),
    [](const auto& info) { return std::string(info.param.name); });

// room-ir's two responses: 8000 Hz mono float, of the length asked for, with
// the phases its report gives, and taken by run as the room's two paths.
TEST_F(Tool, RoomIrWritesTheResponsesItReportsForRunToTake) {
  const Result made = run({"room-ir", "--size", "4,3,2.5", "--absorption", "0.4", "--left-speaker",
                           "1.2,1,0.9", "--right-speaker", "2.6,1.4,1.1", "--mic", "1.9,2.1,1.2",
                           "-n", "3000", "--save-ir", path("")});
  ASSERT_EQ(made.status, 0) << made.err;
  const char* const files[] = {"left.wav", "right.wav"};
  std::vector<std::vector<double>> taps;
  for (const char* name : files) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path(name).c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(info.samplerate, 8000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    ASSERT_EQ(info.frames, 3000);
    taps.emplace_back(3000);
    sf_readf_double(file, taps.back().data(), 3000);
    sf_close(file);
  }
  const int tones[] = {200, 450, 550, 700};
  for (int tone : tones) {
    char label[16];
    std::snprintf(label, sizeof(label), "\n%4d Hz", tone);
    const size_t at = made.out.find(label);
    ASSERT_NE(at, std::string::npos) << made.out;
    double gain[2], phase[2];
    ASSERT_EQ(std::sscanf(made.out.c_str() + at, " %*d Hz %lf %lf deg %lf %lf deg", &gain[0],
                          &phase[0], &gain[1], &phase[1]),
              4)
        << made.out;
    for (int side = 0; side < 2; ++side) {
      double re = 0.0, im = 0.0;
      for (size_t k = 0; k < taps[side].size(); ++k) {
        re += taps[side][k] * std::cos(2.0 * M_PI * tone * k / 8000.0);
        im -= taps[side][k] * std::sin(2.0 * M_PI * tone * k / 8000.0);
      }
      EXPECT_NEAR(std::hypot(re, im), gain[side], 1e-4) << tone << " Hz, " << files[side];
      EXPECT_NEAR(std::atan2(im, re) * 180.0 / M_PI, phase[side], 0.05)
          << tone << " Hz, " << files[side];
    }
  }
  const Result r =
      run({"run", "-q", "-s", "2", "--left-ir", path("left.wav"), "--right-ir", path("right.wav")});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A first room made as it comes is one the probe can measure: at the
// default sensitivity its reverberant field does not clip the recording.
TEST_F(Tool, RoomIrsDefaultRoomIsProbedWithoutClipping) {
  ASSERT_EQ(run({"room-ir", "--save-ir", path("")}).status, 0);
  const Result r =
      run({"probe", "-s", "1", "--left-ir", path("left.wav"), "--right-ir", path("right.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("clipped"), std::string::npos) << r.out;
}

// Its outputs are checked before any work: a folder that holds a response
// already is refused without --force (a read-only one too), and with it
// both are replaced together.
TEST_F(Tool, RoomIrReplacesAResponseOnlyWithForce) {
  std::ofstream(path("left.wav")) << "kept\n";
  fs::permissions(path("left.wav"), fs::perms::owner_read);
  const Result refused = run({"room-ir", "--save-ir", path("")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("anc-room room-ir: --save-ir: the folder '" + path("") +
                             "' holds left.wav already: another folder keeps them, --force "
                             "replaces them"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(slurp(path("left.wav")), "kept\n");
  EXPECT_FALSE(fs::exists(path("right.wav")));
  const Result forced = run({"room-ir", "--save-ir", path(""), "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(slurp(path("left.wav")), "kept\n");
  EXPECT_TRUE(fs::exists(path("right.wav")));
}

// Its folder is made as the probe's is, and removed again when the responses
// are not written into it; one that was there before stays.
TEST_F(Tool, RoomIrMakesItsFolderAndRemovesItWhenItFails) {
  const Result made = run({"room-ir", "--save-ir", path("new/")});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(fs::exists(path("new/left.wav")));
  EXPECT_TRUE(fs::exists(path("new/right.wav")));
  // A room the simulation refuses fails after the folder is made.
  const std::vector<std::string> refused_room{"room-ir", "--absorption", "0",    "--gain",
                                              "10",      "-n",           "8000", "--save-ir"};
  std::vector<std::string> args = refused_room;
  args.push_back(path("gone"));
  const Result failed = run(args);
  EXPECT_EQ(failed.status, 2);
  EXPECT_NE(failed.err.find("which the room refuses"), std::string::npos) << failed.err;
  EXPECT_FALSE(fs::exists(path("gone")));
  fs::create_directory(path("there"));
  args.back() = path("there");
  EXPECT_EQ(run(args).status, 2);
  EXPECT_TRUE(fs::is_directory(path("there")));
}

// A sweep through one-tap responses writes the rows of the equal gain and
// delay room; --resume goes on with a response whose file was moved or renamed
// and refuses one whose taps changed, whatever its name.
TEST_F(Tool, ASweepWithResponsesIsToldByTheirTaps) {
  fs::create_directory(path("moved"));
  write_response(path("left.wav"), 1, 0.5);
  write_response(path("moved/left.wav"), 1, 0.5);
  std::vector<double> delayed(5, 0.0);
  delayed[4] = 0.75; // exact as a float
  write_taps(path("right.wav"), delayed, SF_FORMAT_FLOAT);
  const std::vector<std::string> grid{"sweep",     "-s",           "3",
                                      "--freqs",   "200:400:100",  "--presses",
                                      "-30:-26:2", "--directions", "normal"};
  auto with = [&](std::vector<std::string> extra, const std::string& csv) {
    std::vector<std::string> args = grid;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--csv");
    args.push_back(path(csv));
    return run(args);
  };
  const Result plain = with({"--anti-gain", "0.75", "--anti-delay", "4"}, "plain.csv");
  ASSERT_EQ(plain.status, 0) << plain.err;
  const Result ir =
      with({"--left-ir", path("left.wav"), "--right-ir", path("right.wav")}, "ir.csv");
  ASSERT_EQ(ir.status, 0) << ir.err;
  const auto rows = [](const std::string& csv) { return csv.substr(csv.find("\nfreq_hz,")); };
  const std::string ir_csv = slurp(path("ir.csv"));
  EXPECT_EQ(rows(ir_csv), rows(slurp(path("plain.csv"))));
  EXPECT_NE(ir_csv.find("\n# room: --left-ir " + path("left.wav") + " --right-ir " +
                        path("right.wav") +
                        "\n# left-ir: 1 taps, FNV-1a 64 aae7e93229e886a8\n# right-ir: 5 taps, "
                        "FNV-1a 64 "),
            std::string::npos)
      << ir_csv;

  // The room of gains and delays is not the room of responses: its options
  // resume it, without the responses.
  const Result plain_with_responses = with(
      {"--left-ir", path("left.wav"), "--right-ir", path("right.wav"), "--resume"}, "plain.csv");
  EXPECT_EQ(plain_with_responses.status, 1);
  EXPECT_NE(plain_with_responses.err.find(
                "\nresume it with --noise-gain 0.5 --noise-delay 0 --anti-gain 0.75 --anti-delay 4 "
                "without --left-ir and --right-ir, or give another --csv, or --force to replace "
                "it\n"),
            std::string::npos)
      << plain_with_responses.err;

  // Half the cases done, then resumed with the file moved: the same room.
  std::string half = ir_csv.substr(0, ir_csv.rfind('\n', ir_csv.size() - 2) + 1);
  std::ofstream(path("ir.csv"), std::ios::trunc) << half;
  const Result moved = with(
      {"--left-ir", path("moved/left.wav"), "--right-ir", path("right.wav"), "--resume"}, "ir.csv");
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(rows(slurp(path("ir.csv"))), rows(ir_csv));

  // The same name, other taps: refused, saying why.
  write_response(path("moved/left.wav"), 1, 0.4);
  std::ofstream(path("ir.csv"), std::ios::trunc) << half;
  const Result other = with(
      {"--left-ir", path("moved/left.wav"), "--right-ir", path("right.wav"), "--resume"}, "ir.csv");
  EXPECT_EQ(other.status, 1) << other.err;
  EXPECT_NE(other.err.find("anc-room sweep: --resume: '" + path("ir.csv") +
                           "' was made with other responses than this sweep's, whatever their "
                           "files are called now; where this sweep has\n  # left-ir: 1 taps, "
                           "FNV-1a 64 "),
            std::string::npos)
      << other.err;
  EXPECT_NE(other.err.find("it has\n  # left-ir: 1 taps, FNV-1a 64 aae7e93229e886a8"),
            std::string::npos)
      << other.err;
  EXPECT_EQ(slurp(path("ir.csv")), half);
  // The file the CSV names may still hold its taps; where it is the one given,
  // only another --csv or --force is left.
  const std::string otherwise = "give another --csv, or --force to replace it\n";
  EXPECT_NE(other.err.find("\nresume it with --left-ir " + path("left.wav") +
                           " (if that file still holds the response it was made with), or " +
                           otherwise),
            std::string::npos)
      << other.err;
  write_response(path("left.wav"), 1, 0.4);
  const Result rewritten =
      with({"--left-ir", path("left.wav"), "--right-ir", path("right.wav"), "--resume"}, "ir.csv");
  EXPECT_EQ(rewritten.status, 1) << rewritten.err;
  EXPECT_NE(rewritten.err.find("' was made with other responses than this sweep's"),
            std::string::npos)
      << rewritten.err;
  ASSERT_GE(rewritten.err.size(), otherwise.size() + 1);
  EXPECT_EQ(rewritten.err.substr(rewritten.err.size() - otherwise.size() - 1), "\n" + otherwise)
      << rewritten.err;
}

struct BadResponse {
  const char* name;
  const char* make;              // how the file is made (see below)
  std::vector<std::string> args; // after the command and --left-ir FILE
  const char* command;
  const char* error; // the whole of standard error's first line, FILE for the path
  int status = 1;    // 1: the file is refused; 2: the command line is wrong
};

class ResponseRefused : public Tool, public ::testing::WithParamInterface<BadResponse> {};

TEST_P(ResponseRefused, WithAMessageNamingTheFile) {
  const BadResponse& c = GetParam();
  const std::string file = path("room ir.wav");
  const std::string make = c.make;
  if (make == "good") {
    write_response(file, 100, 0.01);
  } else if (make == "stereo") {
    write_response(file, 100, 0.01, 8000, 2);
  } else if (make == "44100") {
    write_response(file, 100, 0.01, 44100);
  } else if (make == "24bit") {
    write_response(file, 100, 0.01, 8000, 1, SF_FORMAT_PCM_24);
  } else if (make == "long") {
    write_response(file, 8002, 0.01);
  } else if (make == "empty") {
    write_response(file, 0, 0.0);
  } else if (make == "loud") {
    write_response(file, 8001, 0.99, 8000, 1, SF_FORMAT_FLOAT);
  } else if (make == "nan") {
    write_response(file, 10, NAN, 8000, 1, SF_FORMAT_FLOAT);
  } else if (make == "text") {
    std::ofstream(file) << "not a sound file\n";
  } else if (make == "folder") {
    fs::create_directory(file);
  }
  std::vector<std::string> args{c.command, "--left-ir", file};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Result r = run(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  std::string expected = c.error;
  const size_t at = expected.find("FILE");
  if (at != std::string::npos) {
    expected.replace(at, 4, file);
  }
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), expected) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Tool, ResponseRefused,
    ::testing::Values(
        BadResponse{"Stereo",
                    "stereo",
                    {},
                    "run",
                    "anc-room run: --left-ir: 'FILE': expected one channel, found 2"},
        BadResponse{"OtherRate",
                    "44100",
                    {},
                    "sweep",
                    "anc-room sweep: --left-ir: 'FILE': expected 8000 Hz, found 44100 Hz: "
                    "resample it to 8000 Hz"},
        BadResponse{"TwentyFourBit",
                    "24bit",
                    {},
                    "run",
                    "anc-room run: --left-ir: 'FILE': expected 16-bit PCM or float samples, found "
                    "24-bit PCM: convert it (sox IN -b 16 OUT)"},
        BadResponse{"LongerThanASecond",
                    "long",
                    {},
                    "live",
                    "anc-room live: --left-ir: 'FILE': longer than one second: 8002 samples, "
                    "at most 8001"},
        BadResponse{"Empty",
                    "empty",
                    {},
                    "run",
                    "anc-room run: --left-ir: 'FILE': the file holds no samples"},
        BadResponse{"NotFinite",
                    "nan",
                    {},
                    "run",
                    "anc-room run: --left-ir: 'FILE': a sample is not finite"},
        BadResponse{"TooLoud",
                    "loud",
                    {},
                    "probe",
                    "anc-room probe: an impulse response's taps must add up to at most 1000 in "
                    "magnitude",
                    2},
        BadResponse{"NotAudio",
                    "text",
                    {},
                    "run",
                    "anc-room run: --left-ir: cannot read 'FILE': not a WAV file that can be "
                    "read (Format not recognised.)"},
        BadResponse{"Folder",
                    "folder",
                    {},
                    "run",
                    "anc-room run: --left-ir: cannot read 'FILE': it is a folder"},
        BadResponse{"Missing",
                    "missing",
                    {},
                    "run",
                    "anc-room run: --left-ir: cannot read 'FILE': No such file or directory"},
        BadResponse{"BesideTheGain",
                    "good",
                    {"--noise-gain", "0.3"},
                    "run",
                    "anc-room run: --left-ir replaces --noise-gain, --noise-delay and "
                    "--noise-invert: give one or the other",
                    2},
        BadResponse{"BesideThePolarity",
                    "good",
                    {"--noise-invert"},
                    "sweep",
                    "anc-room sweep: --left-ir replaces --noise-gain, --noise-delay and "
                    "--noise-invert: give one or the other",
                    2},
        BadResponse{"WithRealDevices",
                    "good",
                    {"--capture", "default"},
                    "live",
                    "anc-room live: the room options describe the virtual room; with --capture "
                    "and --playback the loop is the real devices'",
                    2}),
    [](const auto& info) { return std::string(info.param.name); });

struct CommandLine {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* text; // in standard output for status 0, else in standard error
};

class ToolCommandLine : public Tool, public ::testing::WithParamInterface<CommandLine> {};

// Help and version texts are looked for in standard output and complaints in standard error, so a
// message that goes to the wrong stream fails the test.
TEST_P(ToolCommandLine, AnswersAsDocumented) {
  const Result r = run(GetParam().args);
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_NE((GetParam().status == 0 ? r.out : r.err).find(GetParam().text), std::string::npos)
      << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Tool, ToolCommandLine,
    ::testing::Values(
        CommandLine{"Help", {"--help"}, 0, "Usage: anc-room COMMAND"},
        CommandLine{"LiveHelp", {"live", "--help"}, 0, "Usage: anc-room live"},
        CommandLine{"RunHelp", {"run", "--help"}, 0, "Key script:"},
        CommandLine{"ProcessHelp", {"process", "--help"}, 0, "Usage: anc-room process"},
        CommandLine{"SweepHelp", {"sweep", "--help"}, 0, "--presses"},
        CommandLine{"ShortHelp", {"merge", "-h"}, 0, "Usage: anc-room merge CSV..."},
        CommandLine{"NoCommand", {}, 2, "Usage: anc-room"},
        CommandLine{"UnknownCommand", {"fly"}, 2, "unknown command 'fly'"},
        CommandLine{"UnknownOption", {"run", "--bogus"}, 2, "Try 'anc-room run --help'"},
        CommandLine{"BadSeconds", {"run", "--seconds", "ten"}, 2, "--seconds"},
        CommandLine{"BadScript", {"run", "--keys", "0:n*"}, 2, "at character 5"},
        CommandLine{"DelayTooLong", {"run", "--anti-delay", "9000"}, 2, "delay"},
        CommandLine{"BadGrid", {"sweep", "--freqs", "60:100:50"}, 2, "multiples of 50"},
        CommandLine{"LiveWithoutTerminal", {"live"}, 1, "needs a terminal"},
        CommandLine{"Version", {"--version"}, 0, "anc-room "},
        CommandLine{"ZeroSeconds",
                    {"run", "-s", "0"},
                    2,
                    "anc-room run: --seconds takes a decimal number of seconds from 0.025 (one "
                    "block) to 36000, not '0'"},
        // Numbers are plain decimals: no hexadecimal, inf, nan or leading blanks
        // (which strtod and strtol would take).
        CommandLine{"HexadecimalGain",
                    {"run", "--noise-gain", "0x10"},
                    2,
                    "anc-room run: --noise-gain takes a decimal number from 0 to 1000, not '0x10'"},
        CommandLine{"HexadecimalFloatLevel",
                    {"run", "--background", "-0x1p3"},
                    2,
                    "--background takes a decimal level in dBFS from -200 to 0, e.g. -60, not "
                    "'-0x1p3'"},
        CommandLine{"InfiniteGain", {"sweep", "--anti-gain", "inf"}, 2, "not 'inf'"},
        CommandLine{"NanSeconds", {"predict", "-s", "nan"}, 2, "--seconds takes a decimal number"},
        CommandLine{"BlankBeforeAWholeNumber", {"run", "--seed", " 7"}, 2, "--seed takes a whole"},
        CommandLine{"HexadecimalShard", {"sweep", "--shard", "0x1/2"}, 2, "not '0x1/2'"},
        CommandLine{"SignAndExponent", {"run", "-q", "-s", "+2.5e-2"}, 0, "(1 block)"},
        // -0 is 0: taken where 0 is, and read as 0, not -0; refused where 0 is.
        CommandLine{"MinusZeroGain",
                    {"predict", "--freq", "200", "--noise-gain", "-0", "--noise-delay", "-0"},
                    0,
                    "after it is played, at gain 0.000\n"},
        CommandLine{"MinusZeroJobs",
                    {"predict", "--freq", "200", "--jobs", "-0"},
                    2,
                    "anc-room predict: --jobs takes a whole number from 1 to 1024, not '-0'"},
        // A duration shorter than one block (25 ms) runs nothing, like 0.
        CommandLine{"SecondsUnderOneBlock",
                    {"run", "-s", "1e-300"},
                    2,
                    "anc-room run: --seconds takes a decimal number of seconds from 0.025 (one "
                    "block) to 36000, not '1e-300'"},
        CommandLine{"UnknownBackend",
                    {"probe", "--backend", "jack"},
                    2,
                    "anc-room probe: --backend takes a backend of this build: alsa"},
        CommandLine{"TestBackendIsNotOffered", {"live", "--backend", "room"}, 2, "not 'room'"},
        CommandLine{"HorizonUnderOneBlock", {"predict", "-s", "0.024"}, 2, "not '0.024'"},
        CommandLine{"MapUnderOneBlock", {"predict", "--map-seconds", ".01"}, 2, "not '.01'"},
        // Step sizes show their value however far from the start value, and
        // a horizon under a second is not "0 s".
        CommandLine{"PredictedStepSizeAboveEightDecimals",
                    {"predict", "--freq", "1000", "--delay", "16000", "-p", "1000", "-s", "3600"},
                    0,
                    "at 1000 x m (5.72e+41) normal:"},
        CommandLine{"PredictedStepSizeBelowEightDecimals",
                    {"predict", "--freq", "200", "-p", "-1000"},
                    0,
                    "at 1000 x n (1.75e-50) normal:"},
        CommandLine{"PredictedStepSizeOfEightDecimals",
                    {"predict", "--freq", "200", "-p", "-29"},
                    0,
                    "at 29 x n (0.00000471) normal:"},
        CommandLine{"PredictedUnderASecond",
                    {"predict", "--freq", "200", "-p", "-29", "-s", "0.025"},
                    0,
                    "0.0 dB after 0.025 s\n"},
        CommandLine{"AnotherCommandsOption",
                    {"process", "--seconds", "3", "a.wav", "b.wav"},
                    2,
                    "anc-room process: --seconds is not an option of process (it is one of run, "
                    "sweep, predict, probe)"},
        CommandLine{"AnotherCommandsShortOption",
                    {"live", "-f"},
                    2,
                    "anc-room live: -f (--force) is not an option of live (it is one of run, "
                    "process, merge, predict, probe, sweep, room-ir)"},
        CommandLine{"AnotherCommandsOptionOfTwoMeanings",
                    {"live", "--force"},
                    2,
                    "anc-room live: --force is not an option of live (it is one of run, process, "
                    "merge, predict, probe, sweep, room-ir)"},
        CommandLine{"MissingValue", {"sweep", "--jobs"}, 2, "anc-room sweep: --jobs needs a value"},
        CommandLine{"BadDirection",
                    {"sweep", "--directions", "up"},
                    2,
                    "--directions takes normal, reverse or normal,reverse, not 'up'"},
        CommandLine{"SweepOverAnHour",
                    {"sweep", "--seconds", "36000", "--jobs", "1"},
                    2,
                    "more than an hour: --yes runs it"},
        CommandLine{"ResumeWithoutCsv", {"sweep", "--resume"}, 2, "--resume needs --csv FILE"},
        CommandLine{"ShardOutsideItsGrid",
                    {"sweep", "--shard", "3/3"},
                    2,
                    "--shard takes K/N, N a whole number from 1 to 1000000 and K from 0 to N-1, "
                    "not '3/3'"},
        CommandLine{"MergeHelp", {"merge", "--help"}, 0, "Usage: anc-room merge CSV..."},
        CommandLine{"MergeWithoutShards", {"merge"}, 2, "anc-room merge: expected CSV..."},
        CommandLine{"MergeWithNothingToWrite",
                    {"merge", "s0.csv", "s1.csv"},
                    2,
                    "anc-room merge: nothing to write: give --csv FILE, --plot FILE or both"},
        CommandLine{"PlotOfAnotherFormat",
                    {"run", "--plot", "p.pdf"},
                    1,
                    "the name must end in .png or .svg"},
        CommandLine{"KeyFileMissing",
                    {"run", "--keys", "@/nonexistent/keys"},
                    1,
                    "cannot read the key script '/nonexistent/keys'"},
        CommandLine{"RoomIrHelp", {"room-ir", "--help"}, 0, "Usage: anc-room room-ir [OPTION]"},
        CommandLine{"MicrophoneOutsideTheRoom",
                    {"room-ir", "--size", "4,3,2.5", "--mic", "2,3.5,1"},
                    2,
                    "anc-room room-ir: --mic 2,3.5,1 is not inside the room (--size 4,3,2.5)"},
        CommandLine{"SpeakerOnAWall",
                    {"room-ir", "--left-speaker", "0,1.5,1.2"},
                    2,
                    "anc-room room-ir: --left-speaker 0,1.5,1.2 is not inside the room (--size "
                    "5,4,2.5)"},
        CommandLine{"PositionOfTwoNumbers",
                    {"room-ir", "--right-speaker", "1,2"},
                    2,
                    "anc-room room-ir: --right-speaker takes X,Y,Z, three decimal numbers of "
                    "metres from 0 to 1000, not '1,2'"},
        CommandLine{"PositionWithAWord", {"room-ir", "--mic", "1,two,1"}, 2, "not '1,two,1'"},
        CommandLine{
            "PositionWithATrailingComma", {"room-ir", "--mic", "1,2,1,"}, 2, "not '1,2,1,'"},
        CommandLine{"RoomOfNoWidth",
                    {"room-ir", "--size", "0,4,2.5"},
                    2,
                    "anc-room room-ir: --size 0,4,2.5: each of the room's sizes must be above 0"},
        CommandLine{"AbsorptionAboveOne",
                    {"room-ir", "--absorption", "1.5"},
                    2,
                    "anc-room room-ir: --absorption takes a decimal number from 0 to 1, not '1.5'"},
        CommandLine{"FloorAbsorptionBelowZero",
                    {"room-ir", "--floor-absorption", "-0.1"},
                    2,
                    "--floor-absorption takes a decimal number from 0 to 1, not '-0.1'"},
        CommandLine{"SpeakerTooNearTheMicrophone",
                    {"room-ir", "--right-speaker", "2.5,1.8,1.2"},
                    2,
                    "anc-room room-ir: --right-speaker 2.5,1.8,1.2: nearer to the microphone "
                    "than 34.3 cm (8 samples)"},
        CommandLine{"RoomTooSmallForItsLength",
                    {"room-ir", "--size", "0.5,0.5,0.5", "--left-speaker", "0.05,0.05,0.05",
                     "--right-speaker", "0.45,0.05,0.05", "--mic", "0.45,0.45,0.45", "-n", "8001"},
                    2,
                    "the room is too small for a response this long"},
        CommandLine{"LongerThanASecond", {"room-ir", "-n", "8002"}, 2, "not '8002'"},
        CommandLine{"EmptySaveIr",
                    {"room-ir", "--save-ir", ""},
                    2,
                    "anc-room room-ir: --save-ir takes a folder's name, not ''"},
        CommandLine{"SaveIrIntoAMissingFolder",
                    {"room-ir", "--save-ir", "/nonexistent/room"},
                    1,
                    "anc-room room-ir: --save-ir: cannot make the folder '/nonexistent/room': "
                    "its parent '/nonexistent' does not exist"}),
    [](const auto& info) { return std::string(info.param.name); });
;

// Each limit a message states is the one --help states.
TEST_F(Tool, LimitsInHelpAgreeWithTheMessages) {
  const struct {
    const char* command;
    const char* option;
    const char* bad;
  } cases[] = {
      {"run", "--seconds", "0"},         {"sweep", "--seconds", "-1"},
      {"run", "--noise-gain", "1001"},   {"live", "--anti-gain", "x"},
      {"run", "--anti-delay", "8001"},   {"sweep", "--jobs", "0"},
      {"run", "--background", "3"},      {"run", "--seed", "-2"},
      {"sweep", "--freqs", "60:100:50"}, {"sweep", "--presses", "-2000:0:1"},
      {"sweep", "--delays", "0,9000"},   {"predict", "--seconds", "0.01"},
      {"predict", "--map-seconds", "0"}, {"run", "--noise-gain", "0x10"},
  };
  for (const auto& c : cases) {
    // Each value must be bad in itself, since it is the only option given and status 2 is
    // expected.
    const Result bad = run({c.command, c.option, c.bad});
    ASSERT_EQ(bad.status, 2) << c.option;
    const std::string marker = std::string(c.option) + " takes ";
    const size_t from = bad.err.find(marker);
    const size_t to = bad.err.find(", not '");
    ASSERT_NE(from, std::string::npos) << bad.err;
    ASSERT_NE(to, std::string::npos) << bad.err;
    // Cuts out what stands between "takes" and ", not '": from "--seconds takes a decimal number
    // of seconds from 0.025 (one block) to 36000, not '0'" it keeps "a decimal number of seconds
    // from 0.025 (one block) to 36000".
    const std::string limits = bad.err.substr(from + marker.size(), to - from - marker.size());
    std::string help;
    std::stringstream words(run({c.command, "--help"}).out);
    // Joins the help's words with single blanks. The help wraps and indents its lines, so a limit
    // that runs over a line break would otherwise not be found.
    for (std::string word; words >> word;) {
      help += word + " ";
    }
    EXPECT_NE(help.find(limits), std::string::npos) << c.command << " --help lacks: " << limits;
  }
}

TEST_F(Tool, KeyScriptFaultsAreQuotedWithACaret) {
  const Result r = run({"run", "--keys", "0:n*29 5:?? 7:r"});
  EXPECT_EQ(r.status, 2);
  // The first '?' is read as the key, so the fault is the second one, the 11th character. The
  // caret has the two blanks of indent and 10 more before it.
  EXPECT_EQ(r.err, "anc-room run: key script: at character 11: expected a blank or ',' between "
                   "keys\n  0:n*29 5:?? 7:r\n            ^\n");
  // The temporary stream is closed at the end of this statement, so the whole text is in the file
  // before the tool reads it.
  std::ofstream(path("keys.txt")) << "0:n*29\n1:x\n2:r 3:*\n";
  const Result file = run({"run", "--keys", "@" + path("keys.txt")});
  EXPECT_EQ(file.status, 2);
  EXPECT_NE(
      file.err.find("key script '" + path("keys.txt") + "': line 3, character 7: expected a key"),
      std::string::npos)
      << file.err;
  // In a file, characters are counted within the line: in "2:r 3:*" the '*' is the 7th, so the
  // caret follows 2 blanks of indent and 6 more.
  EXPECT_NE(file.err.find("\n  2:r 3:*\n        ^\n"), std::string::npos) << file.err;
}

// Far longer than a command line takes (the file's bound is 64 MiB).
TEST_F(Tool, AKeyScriptFromAFileMayBeLong) {
  std::ofstream script(path("keys.txt"));
  script << "0:n*29";
  for (int i = 0; i < 40000; ++i) {
    script << " 29:j"; // an even number of toggles: updating again
  }
  script.close();
  ASSERT_GT(fs::file_size(path("keys.txt")), 195000u);
  const Result r = run({"run", "-q", "--keys", "@" + path("keys.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(summary_value(r.out, "cancellation reached, broadband: "), 40.0) << r.out;
}

// Inputs made to exhaust memory, each read with the tool's address space
// limited (prlimit): every one is refused with a message and exit status 1 or
// 2, never ended by std::bad_alloc or the OOM killer. The sanitizers reserve
// terabytes of address space for their shadow: there the limit is the
// resident memory instead.
struct Hostile {
  const char* name;
  void (*make)(ToolTest* t);     // the files it reads, in the test's folder
  std::vector<std::string> args; // "DIR/" starts a path in the test's folder
  int status;
  const char* message; // in standard error
};

class HostileInput : public Tool, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileInput, IsRefusedWithinBoundedMemory) {
  GetParam().make(this);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  launcher = "env ASAN_OPTIONS=hard_rss_limit_mb=1024 ";
#else
  launcher = "prlimit --as=" + std::to_string(512 << 20) + " ";
#endif
  const Result r = run(in_dir(GetParam().args));
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_LT(r.err.size(), 2000u) << "the input is not echoed whole";
}

void no_files(ToolTest*) {}

// A file past the size limit (ulimit -f): the write fails with EFBIG, which
// ends the command as a full disk does, with one line and exit 1, rather than
// SIGXFSZ ending it silently with its temporary file left. A sweep's CSV is
// in place from the start: it keeps what was written, for --resume.
struct SizeLimited {
  const char* name;
  std::vector<std::string> args; // "DIR/" starts a path in the test's folder
  std::vector<std::string> kept; // the files left in the folder, besides in.wav
};

class OutputPastTheSizeLimit : public Tool, public ::testing::WithParamInterface<SizeLimited> {};

TEST_P(OutputPastTheSizeLimit, EndsTheCommandWithOneLineAndNoTemporaryFile) {
  write_recording(path("in.wav"), 8000 * 20);
  launcher = "prlimit --fsize=" + std::to_string(64 << 10) + " ";
  const Result r = run(in_dir(GetParam().args));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != "in.wav") {
      left.push_back(entry.path().filename().string());
    }
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, GetParam().kept) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Tool, OutputPastTheSizeLimit,
    ::testing::Values(
        SizeLimited{"RunRecording", {"run", "-q", "-s", "60", "--wav-mic", "DIR/mic.wav"}, {}},
        SizeLimited{"Process", {"process", "DIR/in.wav", "DIR/out.wav"}, {}},
        SizeLimited{"Sweep",
                    {"sweep", "-s", "0.025", "-j", "1", "--freqs", "50:3950:50", "--presses",
                     "-1000:1000:40", "--directions", "normal", "--csv", "DIR/s.csv"},
                    {"s.csv"}}),
    [](const auto& info) { return std::string(info.param.name); });

void write_file(ToolTest* t, const std::string& name, const std::string& bytes) {
  std::ofstream(t->path(name), std::ios::binary) << bytes;
}

// One case's sweep, for --resume and merge to read.
const std::vector<std::string> ONE_CASE{"sweep",      "-s",        "0.025",     "--freqs",
                                        "200:200:50", "--presses", "-30:-30:1", "--directions",
                                        "normal",     "--csv"};

void one_case_sweep(ToolTest* t) {
  std::vector<std::string> args = ONE_CASE;
  args.push_back(t->path("s.csv"));
  ASSERT_EQ(t->run(args).status, 0);
}

// 33 KB that would be 3 * 10^8 keys.
void many_keys(ToolTest* t) {
  std::ofstream script(t->path("many.keys"));
  for (int i = 0; i < 3000; ++i) {
    script << "0:n*100000 ";
  }
}

void many_keys_and_a_recording(ToolTest* t) {
  many_keys(t);
  write_recording(t->path("in.wav"), 400);
}

// "0,1,...,8000"
std::string every_delay() {
  std::string list = "0";
  for (int d = 1; d <= 8000; ++d) {
    list.push_back(',');
    list.append(std::to_string(d));
  }
  return list;
}

// 2.5 * 10^9 cases: every step size and delay the options allow.
const char* const LARGEST_GRID = "--freqs 50:3950:50 --presses -1000:1000:1 --directions "
                                 "normal,reverse --delays ";

// The one case's CSV, and after it a line of 300 MB (a hole in the file, read
// as NULs).
void one_long_line(ToolTest* t) {
  one_case_sweep(t);
  fs::resize_file(t->path("s.csv"), fs::file_size(t->path("s.csv")) + (300u << 20));
  std::ofstream(t->path("s.csv"), std::ios::app) << "\n";
}

// A '#' line of 300 MB.
void one_long_head_line(ToolTest* t) {
  write_file(t, "s.csv", "# anc-room 0.1.0 sweep\n# ");
  fs::resize_file(t->path("s.csv"), 300u << 20);
}

// A sweep's CSV whose '#' lines record the largest grid, and no row.
void largest_recorded_grid(ToolTest* t) {
  std::ofstream(t->path("grid.csv"))
      << "# anc-room 0.1.0 sweep\n# seconds per case: 0.025\n# room: --noise-gain 0.5 "
         "--noise-delay 0 --anti-gain 0.5 --anti-delay 0\n# grid: "
      << LARGEST_GRID << every_delay() << "\nfreq_hz,presses,step_size,direction,extra_delay,valid,"
      << "cancellation_db,tone_cancellation_db,time_to_20_s,time_to_40_s,tone_time_to_20_s,"
      << "tone_time_to_40_s,guard_events,residual_dbfs,tone_residual_dbfs,clipped_samples\n";
}

INSTANTIATE_TEST_SUITE_P(
    Tool, HostileInput,
    ::testing::Values(
        Hostile{"ShortScriptOfManyKeys",
                many_keys,
                {"run", "-q", "--keys", "@DIR/many.keys"},
                2,
                "at character 12: more keys than a run of 30 s takes: at most 101200"},
        Hostile{"ManyKeysForARecording",
                many_keys_and_a_recording,
                {"process", "DIR/in.wav", "DIR/out.wav", "--keys", "@DIR/many.keys"},
                2,
                "more keys than a run of 0.05 s takes: at most 100002"},
        // Refused by its size, unread.
        Hostile{"LongKeyFile",
                [](ToolTest* t) {
                  std::ofstream(t->path("long.keys")) << "0:n ";
                  fs::resize_file(t->path("long.keys"), 100u << 20);
                },
                {"run", "-q", "--keys", "@DIR/long.keys"},
                2,
                "long.keys' is longer than 64 MiB"},
        Hostile{"EndlessKeyScript",
                no_files,
                {"run", "-q", "--keys", "@/dev/zero"},
                2,
                "the key script '/dev/zero' is longer than 64 MiB"},
        Hostile{"RandomKeyScript",
                no_files,
                {"run", "-q", "--keys", "@/dev/urandom"},
                2,
                "the key script '/dev/urandom' is longer than 64 MiB"},
        Hostile{"LargestGrid",
                no_files,
                {"sweep", "-s", "0.025", "--presses", "-1000:1000:1", "--delays", every_delay()},
                2,
                "the sweep's 2529580158 cases of 0.025 s take about"},
        // --yes runs a sweep of any length, but not one whose cases do not fit.
        Hostile{"LargestGridWithYes",
                no_files,
                {"sweep", "--yes", "-s", "0.025", "--presses", "-1000:1000:1", "--delays",
                 every_delay()},
                2,
                "the sweep's 2529580158 cases of 0.025 s take about"},
        Hostile{"ResumedCsvOfALongLine",
                one_long_line,
                {"sweep", "-s", "0.025", "--freqs", "200:200:50", "--presses", "-30:-30:1",
                 "--directions", "normal", "--csv", "DIR/s.csv", "--resume"},
                1,
                "s.csv': line 7 is longer than any row of a sweep (512 bytes): \\x00\\x00"},
        Hostile{"MergedCsvOfALongLine",
                one_long_line,
                {"merge", "DIR/s.csv", "--csv", "DIR/m.csv"},
                1,
                "s.csv': line 7 is longer than any row of a sweep (512 bytes): \\x00\\x00"},
        Hostile{"MergedCsvOfALongHeadLine",
                one_long_head_line,
                {"merge", "DIR/s.csv", "--csv", "DIR/m.csv"},
                1,
                "s.csv': line 2 is longer than any line of a sweep's CSV (40261 bytes): "
                "# \\x00\\x00"},
        Hostile{"EndlessShard",
                no_files,
                {"merge", "/dev/zero", "--csv", "DIR/m.csv"},
                1,
                "'/dev/zero' is not a sweep's CSV"},
        Hostile{"LargestGridRecordedForMerge",
                largest_recorded_grid,
                {"merge", "DIR/grid.csv", "--csv", "DIR/m.csv"},
                1,
                "grid.csv' records a grid of 2529580158 cases, which take about"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes from an input that a terminal would act on (escape sequences, a NUL
// that cut the message short) are shown escaped wherever a message quotes it.
struct Untrusted {
  const char* name;
  void (*make)(ToolTest* t);     // the files it reads, in the test's folder
  std::vector<std::string> args; // "DIR/" starts a path in the test's folder
  int status;
  std::string shown; // in standard error
};

class UntrustedBytes : public Tool, public ::testing::WithParamInterface<Untrusted> {};

TEST_P(UntrustedBytes, AreShownEscaped) {
  GetParam().make(this);
  const Result r = run(in_dir(GetParam().args));
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_NE(r.err.find(GetParam().shown), std::string::npos) << r.err;
  for (char c : r.err) {
    const unsigned char b = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (b >= 0x20 && b != 0x7f && b != 0x9b)) << "a raw byte " << int(b);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tool, UntrustedBytes,
    ::testing::Values(
        Untrusted{"KeyFileClearingTheScreen",
                  [](ToolTest* t) { write_file(t, "k", "0:n 1:\x1b[2J"); },
                  {"run", "--keys", "@DIR/k"},
                  2,
                  "expected a key: a character, 'space', 'enter' or '#code'\n"
                  "  0:n 1:\\x1b[2J\n        ^\n"},
        Untrusted{"KeyScriptRetitlingTheWindow",
                  no_files,
                  {"run", "--keys", "0:n\x1b]0;owned\a"},
                  2,
                  "at character 4: expected a blank or ',' between keys\n"
                  "  0:n\\x1b]0;owned\\x07\n     ^\n"},
        Untrusted{"KeyFileWithANul",
                  [](ToolTest* t) { write_file(t, "k", std::string("0:n 5:\0 7:r", 11)); },
                  {"run", "--keys", "@DIR/k"},
                  2,
                  "  0:n 5:\\x00 7:r\n        ^\n"},
        Untrusted{"ResumedRow",
                  [](ToolTest* t) {
                    one_case_sweep(t);
                    write_file(t, "s.csv",
                               slurp(t->path("s.csv")) +
                                   std::string("\x1b[2J,binary\0bytes\x9b\n", 19));
                  },
                  {"sweep", "-s", "0.025", "--freqs", "200:250:50", "--presses", "-30:-30:1",
                   "--directions", "normal", "--csv", "DIR/s.csv", "--resume"},
                  1,
                  "\\x1b[2J,binary\\x00bytes\\x9b"},
        Untrusted{"MergedShardLine",
                  [](ToolTest* t) {
                    one_case_sweep(t);
                    const std::string csv = slurp(t->path("s.csv"));
                    const size_t grid = csv.find("# grid:");
                    write_file(t, "s.csv",
                               csv.substr(0, grid) + "# shard: \x1b]0;x\a\n" + csv.substr(grid));
                  },
                  {"merge", "DIR/s.csv", "--csv", "DIR/m.csv"},
                  1,
                  "'# shard: \\x1b]0;x\\x07' is not a shard K/N"},
        Untrusted{"OptionValue",
                  no_files,
                  {"run", "--noise-gain", "\x1b[2J"},
                  2,
                  "--noise-gain takes a decimal number from 0 to 1000, not '\\x1b[2J'"},
        // File names, wherever a message quotes one.
        Untrusted{"ProcessInputName",
                  no_files,
                  {"process", "DIR/\x1b[31mred\a.wav", "DIR/out.wav"},
                  1,
                  "/\\x1b[31mred\\x07.wav': No such file or directory"},
        Untrusted{"ProcessOutputFolder",
                  [](ToolTest* t) { write_recording(t->path("good.wav"), 400); },
                  {"process", "DIR/good.wav", "DIR/\x1b]0;title\a/x.wav"},
                  1,
                  "/\\x1b]0;title\\x07/x.wav': the folder '"},
        Untrusted{"RunCsvName",
                  no_files,
                  {"run", "-s", "1", "--csv", "/nonexist/\x1b[2Jx.csv"},
                  1,
                  "--csv '/nonexist/\\x1b[2Jx.csv': the folder '/nonexist' does not exist"},
        Untrusted{"SweepCsvThatExists",
                  [](ToolTest* t) { write_file(t, "\x1b[2Js.csv", ""); },
                  {"sweep", "-s", "0.025", "--freqs", "200:200:50", "--presses", "-30:-30:1",
                   "--directions", "normal", "--csv", "DIR/\x1b[2Js.csv"},
                  1,
                  "/\\x1b[2Js.csv' exists: --resume goes on with its cases"},
        Untrusted{"MergedShardName",
                  no_files,
                  {"merge", "DIR/\x1b[2Jnone.csv", "--csv", "DIR/m.csv"},
                  1,
                  "/\\x1b[2Jnone.csv': No such file or directory"},
        Untrusted{"KeyFileName",
                  no_files,
                  {"run", "--keys", "@DIR/\x1b[2Jnofile"},
                  1,
                  "/\\x1b[2Jnofile': No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// A run and what its summary may claim. Each case gives a range for one figure and a text for each
// stream.
struct Figures {
  const char* name;
  std::vector<std::string> args;
  const char* label; // a summary line's label ...
  double lo;         // ... and the range its figure must be in
  double hi;
  const char* out_text; // in the summary too (or "")
  const char* err_text; // in standard error (or "")
};

class RunFigures : public Tool, public ::testing::WithParamInterface<Figures> {};

TEST_P(RunFigures, AreOnlyClaimedWhereTheyHold) {
  std::vector<std::string> args{"run", "--keys", "0:n*29"};
  // The case's options come after the common step size of 29 presses, so each row lists only what
  // makes it special.
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const Result r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const double value = summary_value(r.out, GetParam().label);
  EXPECT_GE(value, GetParam().lo) << r.out;
  EXPECT_LE(value, GetParam().hi) << r.out;
  // An empty text is found at position 0, so a case that leaves out_text or err_text as "" passes
  // this check whatever was printed.
  EXPECT_NE(r.out.find(GetParam().out_text), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(GetParam().err_text), std::string::npos) << r.err;
}

// A range of -1 to -1 demands "not reached". With the tone at -10.97 dBFS and a background of -20,
// broadband can improve by about 9 dB, hence 8 to 10, while the tone's own figure reaches 30 or
// more. In the clipping case 1.000 to 30.000 s is 29 s, or 1160 of the run's 1200 blocks.
INSTANTIATE_TEST_SUITE_P(
    Tool, RunFigures,
    ::testing::Values(
        // The residual is the background itself: broadband shows little, the tone's own
        // level shows the cancellation.
        Figures{"BackgroundHidesTheToneBroadband",
                {"-q", "--background", "-20"},
                "cancellation reached, broadband: ",
                8.0,
                10.0,
                "residual, broadband (all the microphone hears): -20.0",
                ""},
        Figures{"TheTonesOwnCancellationUnderBackground",
                {"-q", "--background", "-20"},
                "cancellation reached, tone: ",
                30.0,
                60.0,
                "time to 40 dB, broadband: not reached",
                ""},
        Figures{"ClippingMakesTheFiguresInvalid",
                {"-q", "--noise-gain", "1000"},
                "time to 20 dB, broadband: ",
                -1.0,
                -1.0,
                "cancellation reached, broadband: invalid: the microphone clipped",
                "anc-room run: warning: the microphone clipped from 1.000 s to 30.000 s (29.000 s; "
                "1160 of 1200 blocks"},
        Figures{"ClippingAtAModestGain",
                {"-q", "--noise-gain", "5"},
                "time to 40 dB, tone: ",
                -1.0,
                -1.0,
                "cancellation reached, tone: invalid",
                "the microphone clipped from 1.000 s"},
        Figures{"FullConvergenceIsALowerBound",
                {"-q"},
                "cancellation reached, tone: ",
                90.0,
                90.2,
                "narrowband; the tone is below what one second can tell from the rest, so the "
                "cancellation is at least this",
                ""},
        // The first second is the playback ring priming: silence, no figure.
        Figures{"NoFigureForThePrimingSecond",
                {"-s", "3"},
                "guard events: ",
                0.0,
                0.0,
                "\n   1.00         -   -101.10         -         -        -  ",
                ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A frequency key during the run: a time reached names the tone it belongs to,
// and the stretch that tone was heard over (the loop is a second long, so a key
// at T is heard from T + 1 s).
struct ToneChange {
  const char* name;
  const char* seconds;
  const char* keys;
  std::vector<std::string> lines; // in the summary, whole
};

class RunToneChange : public Tool, public ::testing::WithParamInterface<ToneChange> {};

TEST_P(RunToneChange, TimesNameTheirTone) {
  const Result r = run({"run", "-q", "--seconds", GetParam().seconds, "--keys", GetParam().keys});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& line : GetParam().lines) {
    EXPECT_NE(r.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tool, RunToneChange,
    ::testing::Values(
        // Both reached by the 100 Hz tone, before the change.
        ToneChange{"ReachedBeforeTheChange",
                   "20",
                   "0:n*29 0:z*2 12:x*2",
                   {"time to 40 dB, broadband: 7.500 s (the 100 Hz tone, heard from 1.000 s to "
                    "13.000 s)",
                    "time to 40 dB, tone: 7.450 s (the 100 Hz tone, heard from 1.000 s to "
                    "13.000 s)"}},
        // 20 dB by the first tone, 40 dB only by the second.
        ToneChange{"EachByItsTone",
                   "20",
                   "0:n*29 0:z*2 6:x*2",
                   {"time to 20 dB, broadband: 5.575 s (the 100 Hz tone, heard from 1.000 s to "
                    "7.000 s)",
                    "time to 40 dB, broadband: 14.425 s (the 200 Hz tone, heard from 7.000 s to "
                    "20.000 s)",
                    "time to 40 dB, tone: 14.375 s (the 200 Hz tone, heard from 7.000 s to "
                    "20.000 s)"}},
        // Not reached by either tone: nothing to name.
        ToneChange{"NotReached",
                   "12",
                   "0:n*29 0:z*2 6:x*2",
                   {"time to 40 dB, broadband: not reached", "time to 40 dB, tone: not reached",
                    "time to 20 dB, tone: 5.525 s (the 100 Hz tone, heard from 1.000 s to 7.000 "
                    "s)"}},
        // One tone throughout: the times as they always were.
        ToneChange{"NoChange",
                   "20",
                   "0:n*29 0:z*2",
                   {"time to 40 dB, broadband: 7.500 s", "time to 40 dB, tone: 7.450 s"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What becomes of an output that already exists, or is special.
struct OutputCase {
  const char* name;
  const char* make; // what stands at OUT before the run (see below)
  bool force;       // --force
  bool needs_root;  // mknod
  int status;
  const char* error; // in standard error (or "")
  const char* after; // what stands at OUT after it (see below)
};

class ProcessOutput : public Tool, public ::testing::WithParamInterface<OutputCase> {};

// A plain 16-bit WAV header takes 44 bytes, so a longer file has something after it; the two marks
// are at bytes 0 and 8.
bool is_wav(const std::string& bytes) {
  return bytes.size() > 44 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WAVE") == 0;
}

// Sets or clears a file's immutable flag (chattr +i; root only): false where
// the file system keeps none.
bool set_immutable(const std::string& file, bool on) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // The current flags are read first and written back with one bit changed, since the call
    // replaces the whole set and would otherwise clear the others.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  if (fd >= 0) {
    close(fd);
  }
  return done;
}

// Puts something at OUT, runs process, and checks the status, the message, what now stands at OUT
// and what else is in the folder. `make` chooses the first step and `after` the checks at the end;
// the input must keep its bytes in every case.
TEST_P(ProcessOutput, IsWrittenTheWayCarefulToolsDo) {
  const OutputCase& c = GetParam();
  if (c.needs_root && geteuid() != 0) {
    GTEST_SKIP() << "mknod needs root";
  }
  const std::string in = path("in.wav");
  write_recording(in, 2000);
  const std::string original = slurp(in);
  std::string out = path("out.wav");
  const std::string make = c.make;
  if (make == "input") {
    out = in;
  } else if (make == "link-to-input") {
    // The link's text is relative, so it resolves inside the link's own folder.
    fs::create_symlink("in.wav", out);
  } else if (make == "link") {
    std::ofstream(path("target.wav")) << "old";
    fs::create_symlink("target.wav", out);
  } else if (make == "dangling-link") {
    fs::create_symlink("target.wav", out);
  } else if (make == "read-only" || make == "private") {
    std::ofstream(out) << "old";
    // Root may write to a file whatever its mode. When the tests run as root, these cases
    // therefore pass only if the tool looks at the mode itself.
    chmod(out.c_str(), make == "read-only" ? 0444 : 0600);
  } else if (make == "immutable") {
    std::ofstream(out) << "old";
    chmod(out.c_str(), 0444);
    if (!set_immutable(out, true)) {
      GTEST_SKIP() << "this file system keeps no immutable flag";
    }
  } else if (make == "null") {
    // A node of its own in the test's folder, with the numbers Linux gives /dev/null; the one for
    // "full" below has those of /dev/full, where each write fails for lack of space. If the tool
    // replaced a device by a file, the system's own node would not be touched.
    ASSERT_EQ(mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  } else if (make == "full") {
    ASSERT_EQ(mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  } else if (make == "folder") {
    fs::create_directory(out);
  } else if (make == "no-folder") {
    out = path("missing/out.wav");
  } else if (make == "stdout" || make == "stdout on a terminal") {
    out = "-";
  } else if (make == "/dev/stdout" || make == "/dev/stdout on a terminal") {
    out = "/dev/stdout";
  }
  // Standard output on a terminal: the slave of a pseudo-terminal, whose master
  // gets whatever reaches it.
  int master = -1;
  int slave = -1;
  std::string terminal;
  if (make.find("on a terminal") != std::string::npos) {
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The slave's path goes to ToolTest::run as the place for standard output. In the other cases
    // the text stays empty and run captures the output in a file as usual.
    terminal = ttyname(slave);
  }
  std::vector<std::string> args{"process", in, out};
  if (c.force) {
    args.push_back("--force");
  }
  const Result r = run(args, "/dev/null", terminal);
  if (make == "immutable") {
    set_immutable(out, false); // the fixture removes its folder
  }
  std::string on_terminal;
  if (master >= 0) {
    // The slave is still open in this process, so a read with nothing waiting would block for
    // good. Without blocking it returns -1 once the terminal is drained, and the loop ends.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof(buffer))) > 0;) {
      on_terminal.append(buffer, static_cast<size_t>(n));
    }
    close(slave);
    close(master);
  }
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  EXPECT_EQ(slurp(in), original) << "the input is never touched";

  const std::string after = c.after;
  struct stat st {};
  // lstat does not follow links, so a link is seen as a link. `st` starts as zeros, so its type
  // matches none of the checks when nothing stands at that path.
  lstat(path("out.wav").c_str(), &st);
  if (after == "wav") {
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(is_wav(slurp(path("out.wav"))));
  } else if (after == "wav, mode kept") {
    EXPECT_TRUE(is_wav(slurp(path("out.wav"))));
    // The file is written anew, yet it must come out with the mode its predecessor had.
    EXPECT_EQ(st.st_mode & 07777, make == "read-only" ? 0444u : 0600u);
  } else if (after == "untouched") {
    EXPECT_EQ(slurp(path("out.wav")), "old");
    EXPECT_EQ(st.st_mode & 07777, 0444u);
  } else if (after == "link to wav") {
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    EXPECT_TRUE(is_wav(slurp(path("target.wav"))));
  } else if (after == "device") {
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "a device is written through, never replaced";
  } else if (after == "wav on stdout") {
    EXPECT_TRUE(is_wav(r.out));
    // 2000 samples are 10 blocks of 200. The summary has to go to standard error here, as standard
    // output carries the WAV file.
    EXPECT_NE(r.err.find("processed 10 blocks"), std::string::npos) << r.err;
  } else if (after == "folder") {
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  } else if (after == "nothing on the terminal") {
    EXPECT_EQ(on_terminal, "");
  }
  // ToolTest::run has already removed its two capture files, so only names that the test itself
  // made, or the output, may be here. The search goes into folders too.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "in.wav" || name == "out.wav" || name == "target.wav")
        << "left behind: " << entry.path();
  }
}

// The pairs show how far --force reaches: it replaces a read-only file, but neither an immutable
// one nor a terminal. Links are followed both when OUT is compared with the input and when it is
// written. An empty `after` leaves only the general checks.
INSTANTIATE_TEST_SUITE_P(
    Tool, ProcessOutput,
    ::testing::Values(
        OutputCase{"SameFileAsInput", "input", false, false, 1, "is the input file", ""},
        OutputCase{"LinkToTheInput", "link-to-input", false, false, 1, "is the input file", ""},
        OutputCase{"LinkTargetIsWritten", "link", false, false, 0, "", "link to wav"},
        OutputCase{"DanglingLinkTargetIsCreated", "dangling-link", false, false, 0, "",
                   "link to wav"},
        OutputCase{"ReadOnlyIsRefused", "read-only", false, false, 1,
                   "it is read-only (--force replaces it)", "untouched"},
        OutputCase{"ReadOnlyWithForce", "read-only", true, false, 0, "", "wav, mode kept"},
        OutputCase{"ImmutableIsRefusedEvenWithForce", "immutable", true, true, 1,
                   "it is immutable (lsattr shows it; not even --force replaces it)", "untouched"},
        OutputCase{"ModeIsKept", "private", false, false, 0, "", "wav, mode kept"},
        OutputCase{"NullDeviceIsWrittenThrough", "null", false, true, 0, "", "device"},
        OutputCase{"FullDeviceFails", "full", false, true, 1,
                   "write failed: No space left on device", "device"},
        OutputCase{"Folder", "folder", false, false, 1, "it is a folder", "folder"},
        OutputCase{"MissingFolder", "no-folder", false, false, 1, "does not exist", ""},
        OutputCase{"StandardOutput", "stdout", false, false, 0, "", "wav on stdout"},
        OutputCase{"DevStdoutIsThatDescriptor", "/dev/stdout", false, false, 0, "",
                   "wav on stdout"},
        OutputCase{"NotToATerminal", "stdout on a terminal", false, false, 1,
                   "anc-room process: OUT '-': will not write a WAV file to a terminal; name a "
                   "file, or redirect standard output to a file or pipe it\n",
                   "nothing on the terminal"},
        OutputCase{"NotToATerminalByName", "/dev/stdout on a terminal", true, false, 1,
                   "OUT '/dev/stdout': will not write a WAV file to a terminal",
                   "nothing on the terminal"}),
    [](const auto& info) { return std::string(info.param.name); });

// Another user's file, in a folder anyone may write in, is refused before
// the run even with --force: its replacement would belong to the one who ran
// the tool (only root keeps the owner). Run as nobody, set up by root.
TEST_F(Tool, AnotherUsersFileIsNeverReplaced) {
  if (geteuid() != 0 || std::system("command -v runuser >/dev/null") != 0) {
    GTEST_SKIP() << "needs root and runuser, to run the tool as another user";
  }
  // mkdtemp makes the folder for its owner alone. Opened to everyone, it lets the other user reach
  // the input and create files, so a refusal cannot come from the folder's permissions.
  chmod(dir.c_str(), 0777);
  const std::string in = path("in.wav");
  write_recording(in, 2000);
  const std::string out = path("theirs.wav");
  std::ofstream(out) << "old";
  chmod(out.c_str(), 0444);
  // The command is built here and not by ToolTest::run because runuser has to stand in front of
  // the tool. The shell that opens the error file still runs as root.
  const std::string command = "runuser -u nobody -- " + shell_quote(ANC_ROOM_TOOL) + " process " +
                              shell_quote(in) + " " + shell_quote(out) + " --force >/dev/null 2>" +
                              shell_quote(path("err"));
  const int raw = std::system(command.c_str());
  const std::string err = slurp(path("err"));
  EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1) << err;
  EXPECT_NE(err.find("OUT '" + out +
                     "': it belongs to user 'root': replacing it would make it yours (not even "
                     "--force replaces it)"),
            std::string::npos)
      << err;
  EXPECT_EQ(slurp(out), "old");
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // Contents and owner are both checked: a replacement with the same text would show only in the
  // owner.
  EXPECT_EQ(st.st_uid, 0u);
}

// A link in a sticky folder anyone may write in (/tmp) is followed only for
// its owner or the folder's, as the kernel's fs.protected_symlinks has it, and
// whether or not that is on: else root's output would go wherever another user
// pointed it. Set up by root; the other user is nobody (65534).
struct LinkCase {
  const char* name;
  mode_t folder_mode;
  bool folder_theirs; // the folder belongs to the other user
  bool link_theirs;   // the link in it belongs to the other user
  bool through_own;   // reached through a link of the caller's, outside the folder
  bool to_device;     // the link points to /dev/null (written through) instead of a file
  bool followed;
};

class LinkRule : public Tool, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkRule, IsTheKernels) {
  const LinkCase& c = GetParam();
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to give a link to another user";
  }
  constexpr uid_t OTHER = 65534;
  const std::string target = path("target.csv");
  std::ofstream(target) << "old";
  const std::string shared = path("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), c.folder_mode), 0);
  ASSERT_EQ(chown(shared.c_str(), c.folder_theirs ? OTHER : 0, 0), 0);
  const std::string link = shared + "/x.csv";
  ASSERT_EQ(symlink(c.to_device ? "/dev/null" : target.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), c.link_theirs ? OTHER : 0, 0), 0);
  std::string given = link;
  if (c.through_own) {
    given = path("mine.csv");
    ASSERT_EQ(symlink(link.c_str(), given.c_str()), 0);
  }
  const Result r = run({"run", "-q", "-s", "1", "--csv", given});
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
  if (c.followed) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(target).rfind(c.to_device ? "old" : "block,", 0), 0u);
    return;
  }
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string named = c.through_own ? "'" + link + "'" : "it";
  EXPECT_NE(r.err.find("--csv '" + given + "': " + named + " is a symbolic link of user"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" in '" + shared + "', a sticky folder anyone may write in"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(r.out, "") << "refused before the run";
}

INSTANTIATE_TEST_SUITE_P(
    Tool, LinkRule,
    ::testing::Values(
        LinkCase{"AnotherUsersInStickyFolder", 01777, false, true, false, false, false},
        LinkCase{"AnotherUsersToADevice", 01777, false, true, false, true, false},
        LinkCase{"ReachedThroughOwnLink", 01777, false, true, true, false, false},
        LinkCase{"OwnInStickyFolder", 01777, false, false, false, false, true},
        LinkCase{"OwnToADevice", 01777, false, false, false, true, true},
        LinkCase{"TheFolderOwnersInIt", 01777, true, true, false, false, true},
        LinkCase{"AnotherUsersInFolderWithoutStickyBit", 0777, false, true, false, false, true},
        LinkCase{"AnotherUsersInStickyFolderOnlyItsOwnerWrites", 01755, false, true, false, false,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// Every command's WAV files and pictures: refused on a terminal before
// anything runs, and nothing reaches the screen.
TEST_F(Tool, BinaryOutputsAreNeverWrittenToATerminal) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"run", "-q", "-s", "1", "--wav-mic", "/dev/stdout"},
       "--wav-mic '/dev/stdout': will not write a WAV file to a terminal"},
      {{"run", "-q", "-s", "1", "--wav-speakers", "/dev/stdout"},
       "--wav-speakers '/dev/stdout': will not write a WAV file to a terminal"},
      {{"probe", "--wav", "/dev/stdout"},
       "--wav '/dev/stdout': will not write a WAV file to a terminal"},
      {{"predict", "--plot", "/dev/stdout"},
       "--plot '/dev/stdout': will not write a picture to a terminal"},
  };
  for (const auto& [args, error] : cases) {
    int master = -1;
    int slave = -1;
    // A new terminal for each case, so that whatever arrives on the master can only come from that
    // case's command.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const Result r = run(args, "/dev/null", ttyname(slave));
    // As the slave is still open, a read on an empty master would wait for ever; this way it fails
    // and ends the loop.
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string on_terminal;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof(buffer))) > 0;) {
      on_terminal.append(buffer, static_cast<size_t>(n));
    }
    close(slave);
    close(master);
    EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
    EXPECT_EQ(on_terminal, "") << args[0];
  }
}

TEST_F(Tool, ProcessWritesThroughAPipe) {
  write_recording(path("in.wav"), 2000);
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  std::string received;
  // A FIFO's two ends wait for each other when opened, so the reader must be in its own thread
  // before the tool starts. Its slurp returns when the tool closes the writing end.
  std::thread reader([&] { received = slurp(path("pipe")); });
  const Result r = run({"process", path("in.wav"), path("pipe")});
  // `received` is written by the thread and may be read only after the join.
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_wav(received));
  struct stat st {};
  ASSERT_EQ(lstat(path("pipe").c_str(), &st), 0);
  // The tool usually writes a temporary file and puts it in OUT's place; done here, that would
  // have turned the pipe into a regular file.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// `process` of `bytes` as IN: a file named on the command line ("file"), the
// same file on standard input ("stdin"), or standard input from a pipe
// ("pipe"), which the tool cannot read ahead.
Result process_bytes(ToolTest* t, const std::string& bytes, const std::string& via) {
  if (via != "pipe") {
    std::ofstream(t->path("in.wav"), std::ios::binary) << bytes;
    return via == "stdin" ? t->run({"process", "-", t->path("out.wav")}, t->path("in.wav"))
                          : t->run({"process", t->path("in.wav"), t->path("out.wav")});
  }
  const std::string fifo = t->path("in.pipe");
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    // A tool that stops reading closes the pipe: EPIPE here, not SIGPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    for (size_t done = 0; fd >= 0 && done < bytes.size();) {
      const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
      if (put <= 0) {
        break;
      }
      done += static_cast<size_t>(put);
    }
    close(fd);
  });
  const Result r = t->run({"process", "-", t->path("out.wav")}, fifo);
  writer.join();
  fs::remove(fifo);
  return r;
}

// A reader that goes away (a pipe into head): the command ends with one line
// and exit status 1, removes its temporary files (in TMPDIR too) and puts no
// file in place. The pipe is open on descriptor `fd` (1: standard output;
// 3: the output named /dev/fd/3), its reading end closed before the start.
struct ClosedReader {
  const char* name;
  std::vector<std::string> args; // DIR: the test's folder
  int fd;                        // -1: standard output closed, as by ">&-"
  const char* line;              // the one line on standard error
};

class ClosedReaders : public Tool, public ::testing::WithParamInterface<ClosedReader> {};

TEST_P(ClosedReaders, EndTheCommandWithOneLineAndNoFile) {
  const ClosedReader& c = GetParam();
  write_recording(path("in.wav"), 2000);
  if (c.args[0] == "merge") {
    ASSERT_EQ(run({"sweep", "-s", "1", "--freqs", "200:300:50", "--presses", "-29:-29:1",
                   "--directions", "normal", "--shard", "0/1", "--csv", path("s0.csv")})
                  .status,
              0);
  }
  fs::create_directory(dir / "tmp");
  std::vector<std::string> before;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    before.push_back(entry.path().string());
  }
  const std::vector<std::string> args = in_dir(c.args);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[0]);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL); // as a shell leaves it
    setenv("TMPDIR", path("tmp").c_str(), 1);
    const int input = open("/dev/null", O_RDONLY);
    const int output = open("/dev/null", O_WRONLY);
    const int error = open(path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(input, 0);
    dup2(output, 1);
    dup2(error, 2);
    if (c.fd < 0) {
      close(1);
    } else {
      dup2(pipe_fds[1], c.fd);
    }
    std::vector<char*> argv{const_cast<char*>(ANC_ROOM_TOOL)};
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(ANC_ROOM_TOOL, argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::string err = slurp(path("err"));
  fs::remove(path("err"));
  // The sweep says what it starts first.
  if (err.rfind("anc-room sweep: 3 cases", 0) == 0) {
    err.erase(0, err.find('\n') + 1);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": " << err;
  EXPECT_EQ(err, std::string(c.line) + "\n");
  std::vector<std::string> after;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    after.push_back(entry.path().string());
  }
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before) << "a file left behind or put in place";
}

const std::vector<std::string> SMALL_SWEEP{"sweep",     "-s",           "1",
                                           "--freqs",   "200:300:50",   "--presses",
                                           "-29:-29:1", "--directions", "normal"};

std::vector<std::string> sweep_with(std::vector<std::string> outputs) {
  outputs.insert(outputs.begin(), SMALL_SWEEP.begin(), SMALL_SWEEP.end());
  return outputs;
}

INSTANTIATE_TEST_SUITE_P(
    Tool, ClosedReaders,
    ::testing::Values(
        ClosedReader{"ProcessToStandardOutput",
                     {"process", "DIR/in.wav", "-", "--log", "DIR/log"},
                     1,
                     "anc-room process: OUT '-': write failed: Broken pipe"},
        ClosedReader{"ProcessToADescriptor",
                     {"process", "DIR/in.wav", "/dev/fd/3", "--log", "DIR/log"},
                     3,
                     "anc-room process: OUT '/dev/fd/3': write failed: Broken pipe"},
        ClosedReader{
            "ProcessLog",
            {"process", "DIR/in.wav", "DIR/out.wav", "--log", "/dev/fd/3", "--keys", "0:m"},
            3,
            "anc-room process: --log '/dev/fd/3': write failed: Broken pipe"},
        ClosedReader{"RunReport",
                     {"run", "-s", "2", "--log", "DIR/log"},
                     1,
                     "anc-room run: cannot write standard output: Broken pipe"},
        ClosedReader{"RunLog",
                     {"run", "-q", "-s", "2", "--log", "/dev/fd/3", "--csv", "DIR/x.csv"},
                     3,
                     "anc-room run: --log '/dev/fd/3': write failed: Broken pipe"},
        ClosedReader{"RunCsv",
                     {"run", "-q", "-s", "2", "--csv", "/dev/fd/3", "--log", "DIR/log"},
                     3,
                     "anc-room run: --csv '/dev/fd/3': write failed: Broken pipe"},
        ClosedReader{"RunWav",
                     {"run", "-q", "-s", "2", "--wav-mic", "/dev/fd/3", "--csv", "DIR/x.csv"},
                     3,
                     "anc-room run: --wav-mic '/dev/fd/3': write failed: Broken pipe"},
        ClosedReader{"RunPlot",
                     {"run", "-q", "-s", "2", "--plot", "/dev/fd/3", "--wav-mic", "DIR/m.wav"},
                     3,
                     "anc-room run: --plot '/dev/fd/3': write failed: Broken pipe"},
        ClosedReader{"SweepReport", sweep_with({"--plot", "DIR/s.png"}), 1,
                     "anc-room sweep: cannot write standard output: Broken pipe"},
        ClosedReader{"SweepCsv", sweep_with({"--csv", "/dev/fd/3", "--plot", "DIR/s.png"}), 3,
                     "anc-room sweep: --csv '/dev/fd/3': write failed: Broken pipe"},
        ClosedReader{"SweepPlot", sweep_with({"--plot", "/dev/fd/3"}), 3,
                     "anc-room sweep: --plot '/dev/fd/3': write failed: Broken pipe"},
        ClosedReader{"MergeCsv",
                     {"merge", "DIR/s0.csv", "--csv", "/dev/fd/3", "--plot", "DIR/m.png"},
                     3,
                     "anc-room merge: --csv '/dev/fd/3': write failed: Broken pipe"},
        ClosedReader{"PredictReport",
                     {"predict", "--freq", "200", "--csv", "DIR/p.csv"},
                     1,
                     "anc-room predict: cannot write standard output: Broken pipe"},
        ClosedReader{"PredictCsv",
                     {"predict", "--freq", "200", "--csv", "/dev/fd/3", "--plot", "DIR/p.png"},
                     3,
                     "anc-room predict: --csv '/dev/fd/3': write failed: Broken pipe"},
        ClosedReader{"ProbeWav",
                     {"probe", "--wav", "/dev/fd/3", "--log", "DIR/log"},
                     3,
                     "anc-room probe: --wav '/dev/fd/3': write failed: Broken pipe"},
        // Standard output closed: the first file opened would take its
        // descriptor; refused before any is.
        ClosedReader{"RunWithoutStandardOutput",
                     {"run", "-s", "2", "-q", "--csv", "DIR/fd1.csv"},
                     -1,
                     "anc-room run: standard output is closed: give it a file, /dev/null or a "
                     "pipe"},
        ClosedReader{"ProcessWithoutStandardOutput",
                     {"process", "DIR/in.wav", "DIR/fd3.wav"},
                     -1,
                     "anc-room process: standard output is closed: give it a file, /dev/null or "
                     "a pipe"},
        ClosedReader{"SweepWithoutStandardOutput", sweep_with({"--csv", "DIR/s.csv"}), -1,
                     "anc-room sweep: standard output is closed: give it a file, /dev/null or a "
                     "pipe"},
        ClosedReader{"MergeWithoutStandardOutput",
                     {"merge", "DIR/s0.csv", "--csv", "DIR/m.csv"},
                     -1,
                     "anc-room merge: standard output is closed: give it a file, /dev/null or a "
                     "pipe"},
        ClosedReader{"HelpWithoutStandardOutput",
                     {"--help"},
                     -1,
                     "anc-room: standard output is closed: give it a file, /dev/null or a pipe"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file whose header and data disagree: the header's samples are processed,
// as far as they go, with a warning.
struct HeaderLength {
  const char* name;
  size_t bytes;         // of the 8000-sample file kept (0: all of it)
  const char* appended; // after it, and the RIFF size (see below)
  const char* via;      // how IN is given (process_bytes)
  int blocks;           // processed
  const char* warning;  // nullptr: none
};

class ProcessHeaderLength : public Tool, public ::testing::WithParamInterface<HeaderLength> {};

TEST_P(ProcessHeaderLength, IsProcessedWithAWarningWhereTheyDisagree) {
  const HeaderLength& c = GetParam();
  write_recording(path("full.wav"), 8000);
  const std::string whole = slurp(path("full.wav"));
  std::string bytes = whole.substr(0, c.bytes > 0 ? c.bytes : whole.size());
  const std::string appended = c.appended;
  if (appended.rfind("samples", 0) == 0) {
    bytes += whole.substr(44, 2000); // 1000 samples the data chunk does not count
  }
  if (appended.rfind("samples and a byte", 0) == 0) {
    bytes += whole.substr(44, 1);
  } else if (appended == "chunk") {
    bytes += std::string("LIST\4\0\0\0INFO", 12); // a chunk of its own, no samples
  }
  // The RIFF size as the file is: a writer's that counted what it wrote.
  if (appended == "chunk" || appended.find("RIFF of the file") != std::string::npos) {
    const uint32_t riff = static_cast<uint32_t>(bytes.size() - 8);
    std::memcpy(&bytes[4], &riff, 4);
  }
  const Result r = process_bytes(this, bytes, c.via);
  EXPECT_EQ(r.status, 0) << r.err;
  // The samples' warning is the one: the RIFF size is the header's or the file's.
  EXPECT_EQ(r.err.find("RIFF size"), std::string::npos) << r.err;
  if (c.warning != nullptr) {
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  }
  EXPECT_NE(r.out.find("processed " + std::to_string(c.blocks) + " blocks"), std::string::npos)
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Tool, ProcessHeaderLength,
    ::testing::Values(
        HeaderLength{"DataEndsEarly", 10000, "", "file", 25,
                     "ends before its header says: 4978 of 8000 samples are there (0.622 of "
                     "1.000 s), 3022 samples (0.378 s) are missing"},
        HeaderLength{"DataEndsEarlyInARiffOfTheFile", 10000, "RIFF of the file", "file", 25,
                     "ends before its header says: 4978 of 8000 samples are there"},
        HeaderLength{"CutInAFrame", 10001, "", "file", 25,
                     "3022 samples (0.378 s) are missing; the last sample is cut in half"},
        HeaderLength{"CutInAFrameThroughAPipe", 10001, "", "pipe", 25,
                     "'-' ends before its header says: 4978 of 8000 samples are there (0.622 of "
                     "1.000 s), 3022 samples (0.378 s) are missing; the last sample is cut in "
                     "half"},
        HeaderLength{"FromStandardInput", 10000, "", "stdin", 25,
                     "'-' ends before its header says: 4978 of 8000 samples are there"},
        HeaderLength{"SamplesBeyondTheHeader", 0, "samples", "file", 40,
                     "in.wav' holds more than its header says: 1000 samples (0.125 s) after "
                     "its 8000 (1.000 s) are ignored\n"},
        HeaderLength{"SamplesBeyondTheHeaderInARiffOfTheFile", 0, "samples, RIFF of the file",
                     "file", 40,
                     "in.wav' holds more than its header says: 1000 samples (0.125 s) after "
                     "its 8000 (1.000 s) are ignored\n"},
        HeaderLength{"SamplesBeyondTheHeaderAndAByte", 0, "samples and a byte", "file", 40,
                     "1000 samples (0.125 s) after its 8000 (1.000 s) are ignored, and a last "
                     "byte (half a sample)\n"},
        HeaderLength{"SamplesBeyondTheHeaderOnStandardInput", 0, "samples", "stdin", 40,
                     "'-' holds more than its header says: 1000 samples (0.125 s) after its "
                     "8000 (1.000 s) are ignored\n"},
        HeaderLength{"SamplesBeyondTheHeaderThroughAPipe", 0, "samples and a byte", "pipe", 40,
                     "'-' holds more than its header says: 1000 samples (0.125 s) after its "
                     "8000 (1.000 s) are ignored, and a last byte (half a sample)\n"},
        HeaderLength{"AChunkAfterTheSamplesIsNoSamples", 0, "chunk", "file", 40, nullptr},
        HeaderLength{"AChunkAfterTheSamplesThroughAPipe", 0, "chunk", "pipe", 40, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Header fields that disagree with the samples or with each other, made byte
// by byte into a mono 16-bit 8000 Hz file of 800 samples: each is read with a
// warning, or refused, in the tool's own words, from a file and a pipe alike.
struct HeaderField {
  const char* name;
  uint32_t riff_size; // RIGHT (in every field): as the rest of the file has it
  uint32_t sample_rate;
  uint32_t byte_rate;
  uint16_t block_align;  // RIGHT16: as the rest of the file has it
  uint16_t valid_bits;   // 0: a plain PCM format chunk, else an extensible one
  uint32_t data_size;    // of the 1600 bytes of samples (then a pad byte where odd)
  bool second_data;      // the samples again, in a data chunk of their own
  bool refused;          // exit status 1, "cannot read 'IN': TEXT"; else 0, "'IN': TEXT"
  const char* text;      // how the message starts; nullptr: no warning at all
  const char* pipe_text; // through a pipe, where it differs (read before it is known)
  // The chunks before the samples, where they are not one format chunk:
  // "short format" (14 bytes), "two formats", "empty chunks" (200000 of
  // them) or "unpadded chunk" (an odd one without its pad byte).
  std::string chunks = "";
};

constexpr uint32_t RIGHT = 0xFFFFFFFE;
constexpr uint16_t RIGHT16 = 0xFFFE;

std::string le(uint32_t value, int bytes) {
  std::string text;
  for (int i = 0; i < bytes; ++i) {
    text.push_back(static_cast<char>(value >> (8 * i)));
  }
  return text;
}

std::string header_field_wav(const HeaderField& c) {
  const uint32_t rate = c.sample_rate == RIGHT ? 8000 : c.sample_rate;
  std::string format = le(c.valid_bits != 0 ? 0xFFFE : 1, 2) + le(1, 2) + le(rate, 4) +
                       le(c.byte_rate == RIGHT ? rate * 2 : c.byte_rate, 4) +
                       le(c.block_align == RIGHT16 ? 2 : c.block_align, 2) + le(16, 2);
  if (c.valid_bits != 0) { // cbSize, valid bits, channel mask, KSDATAFORMAT_SUBTYPE_PCM
    format += le(22, 2) + le(c.valid_bits, 2) + le(4, 4) +
              std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
  }
  std::string samples;
  for (int i = 0; i < 800; ++i) {
    samples += le(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 0.157))), 2);
  }
  const uint32_t data_size = c.data_size == RIGHT ? 1600 : c.data_size;
  std::string data = "data" + le(data_size, 4) + samples.substr(0, data_size);
  // (A size not known when it was written has no pad byte.)
  data += data_size % 2 != 0 && data_size != 0xFFFFFFFF ? std::string(1, '\0') : "";
  if (c.chunks == "short format") {
    format.resize(14);
  }
  std::string chunks = "fmt " + le(static_cast<uint32_t>(format.size()), 4) + format;
  if (c.chunks == "two formats") {
    chunks += chunks;
  } else if (c.chunks == "empty chunks") {
    for (int i = 0; i < 200000; ++i) {
      chunks += "JUNK" + le(0, 4);
    }
  } else if (c.chunks == "unpadded chunk") {
    chunks += "LIST" + le(5, 4) + "abcde";
  }
  std::string body = "WAVE" + chunks + data;
  body += c.second_data ? "data" + le(1600, 4) + samples : "";
  return "RIFF" + le(c.riff_size == RIGHT ? static_cast<uint32_t>(body.size()) : c.riff_size, 4) +
         body;
}

class ProcessHeaderField : public Tool, public ::testing::WithParamInterface<HeaderField> {};

TEST_P(ProcessHeaderField, IsWarnedAboutOrRefusedInTheToolsWords) {
  const HeaderField& c = GetParam();
  const std::string bytes = header_field_wav(c);
  for (const std::string via : {"file", "pipe"}) {
    SCOPED_TRACE(via);
    const Result r = process_bytes(this, bytes, via);
    const std::string in = via == "file" ? path("in.wav") : "-";
    const char* text = via == "pipe" && c.pipe_text != nullptr ? c.pipe_text : c.text;
    const bool refused = c.refused && !(via == "pipe" && c.pipe_text != nullptr);
    if (refused) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "anc-room process: cannot read '" + in + "': " + text + "\n");
      EXPECT_FALSE(fs::exists(path("out.wav")));
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("processed 4 blocks"), std::string::npos) << r.out;
    if (text == nullptr) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.rfind("anc-room process: warning: '" + in + "': " + text, 0), 0u) << r.err;
      EXPECT_EQ(r.err.find("warning", 1), r.err.find("warning")) << "one warning: " << r.err;
    }
    fs::remove(path("out.wav"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tool, ProcessHeaderField,
    ::testing::Values(
        HeaderField{"AsItShouldBe", RIGHT, RIGHT, RIGHT, RIGHT16, 0, RIGHT, false, false, nullptr,
                    nullptr},
        HeaderField{"RiffSizeZero", 0, RIGHT, RIGHT, RIGHT16, 0, RIGHT, false, false,
                    "its RIFF size is 0 bytes where its chunks take 1636; they are read as they "
                    "are",
                    nullptr},
        HeaderField{"RiffSizeTwenty", 20, RIGHT, RIGHT, RIGHT16, 0, RIGHT, false, false,
                    "its RIFF size is 20 bytes where its chunks take 1636", nullptr},
        HeaderField{"RiffSizeAllOnes", 0xFFFFFFFF, RIGHT, RIGHT, RIGHT16, 0, RIGHT, false, false,
                    "its RIFF size is 4294967295 bytes where its chunks take 1636", nullptr},
        HeaderField{"BlockAlignSeven", RIGHT, RIGHT, RIGHT, 7, 0, RIGHT, false, false,
                    "its header gives a block align of 7 bytes where mono 16-bit samples take 2; "
                    "read as 2\n",
                    nullptr},
        HeaderField{"ByteRateOne", RIGHT, RIGHT, 1, RIGHT16, 0, RIGHT, false, false,
                    "its header gives a byte rate of 1 byte a second where mono 16-bit samples "
                    "at 8000 Hz take 16000; read at 8000 Hz\n",
                    nullptr},
        HeaderField{"TwelveValidBitsOfSixteen", RIGHT, RIGHT, RIGHT, RIGHT16, 12, RIGHT, false,
                    false,
                    "its header gives 12 valid bits in each 16-bit sample; read as 16-bit "
                    "samples\n",
                    nullptr},
        HeaderField{"AllSixteenBitsValid", RIGHT, RIGHT, RIGHT, RIGHT16, 16, RIGHT, false, false,
                    nullptr, nullptr},
        HeaderField{"OddDataSize", RIGHT, RIGHT, RIGHT, RIGHT16, 0, 1599, false, false,
                    "its data chunk holds 1599 bytes, an odd number: the last sample is cut in "
                    "half (1 of its 2 bytes) and ignored\n",
                    nullptr},
        // As a writer that streams leaves it: neither size known.
        HeaderField{"DataSizeUnknown", 0xFFFFFFFF, RIGHT, RIGHT, RIGHT16, 0, 0xFFFFFFFF, false,
                    false, "the data size is unknown (0xFFFFFFFF): read to the end of the file\n",
                    nullptr},
        HeaderField{"SampleRateZero", RIGHT, 0, 0, RIGHT16, 0, RIGHT, false, true,
                    "its header gives a sample rate of 0 Hz", nullptr},
        HeaderField{"TwoDataChunks", RIGHT, RIGHT, RIGHT, RIGHT16, 0, RIGHT, true, true,
                    "it holds two data chunks (their samples at bytes 44 and 1652): which one is "
                    "the recording is not known",
                    "it holds two data chunks (their samples at bytes 44 and 1652): which one is "
                    "the recording is not known; the first one's samples were processed\n"},
        // What libsndfile calls "No 'data' chunk marker".
        HeaderField{"AShortFormatChunk", RIGHT, RIGHT, RIGHT, RIGHT16, 0, RIGHT, false, true,
                    "its format chunk ('fmt ') holds 14 bytes, too short for a format (16 bytes "
                    "at least)",
                    nullptr, "short format"},
        HeaderField{"TwoFormatChunks", RIGHT, RIGHT, RIGHT, RIGHT16, 0, RIGHT, false, true,
                    "it holds two format chunks ('fmt ', at bytes 12 and 36): which one "
                    "describes its samples is not known",
                    nullptr, "two formats"},
        HeaderField{"ChunksWithoutEnd", RIGHT, RIGHT, RIGHT, RIGHT16, 0, RIGHT, false, true,
                    "it holds more than 4096 chunks before its samples (a recorder writes a "
                    "few): it is not read on",
                    nullptr, "empty chunks"},
        HeaderField{"AnOddChunkWithoutItsPadByte", RIGHT, RIGHT, RIGHT, RIGHT16, 0, RIGHT, false,
                    true,
                    "its chunk 'LIST' (at byte 36) holds 5 bytes, an odd number, and the pad "
                    "byte that follows such a chunk is missing: the chunks after it are not "
                    "where they should be",
                    nullptr, "unpadded chunk"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every output is checked before the run: a 10-hour run fails at once, before
// it prints anything.
struct RunOutput {
  const char* name;
  std::vector<std::string> args; // DIR stands for the test's folder
  int status;
  const char* error;
  bool ran; // the run took place (its summary printed)
};

class RunOutputs : public Tool, public ::testing::WithParamInterface<RunOutput> {};

// The cases that must fail early ask for 36000 s, and the missing summary proves that the
// simulation did not start. Those that fail while writing have `ran` set: their outputs pass the
// check beforehand and the error comes after the run.
TEST_P(RunOutputs, AreCheckedBeforeAndWrittenAfter) {
  std::vector<std::string> args{"run", "-q"};
  for (std::string arg : GetParam().args) {
    const size_t at = arg.find("DIR");
    // Only the first DIR in an argument is replaced, so each argument can hold one path.
    if (at != std::string::npos) {
      arg.replace(at, 3, dir.string());
    }
    args.push_back(arg);
  }
  // Made for every case, though only those that name ro.csv use it; it also has to pass the check
  // for leftovers below.
  std::ofstream(path("ro.csv")) << "old";
  chmod(path("ro.csv").c_str(), 0444);
  const Result r = run(args);
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_NE(r.err.find(GetParam().error), std::string::npos) << r.err;
  // A failed run says one line and a good one nothing, so a second error following from the first
  // would be noticed.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), GetParam().error[0] == '\0' ? 0 : 1)
      << "one line: " << r.err;
  EXPECT_EQ(r.out.find("simulated:") != std::string::npos, GetParam().ran) << r.out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Temporary files add a second dot, as in "x.csv.something", and the outputs here have one at
    // most. For a name without a dot the first find gives npos, npos + 1 wraps to 0, and the
    // second search again finds nothing.
    EXPECT_EQ(name.find('.', name.find('.') + 1), std::string::npos)
        << "a temporary file left behind: " << name;
  }
}

// "x.wav" and "./x.wav" are one file under two spellings, so comparing the texts would not be
// enough. /dev/null may be named twice, because nothing written there can overwrite the other
// output.
INSTANTIATE_TEST_SUITE_P(
    Tool, RunOutputs,
    ::testing::Values(
        RunOutput{"MissingFolder",
                  {"-s", "36000", "--csv", "DIR/none/x.csv"},
                  1,
                  "/none/x.csv': the folder '",
                  false},
        RunOutput{"SameFileTwice",
                  {"-s", "36000", "--wav-mic", "DIR/x.wav", "--wav-speakers", "DIR/./x.wav"},
                  1,
                  "--wav-mic and --wav-speakers name the same file",
                  false},
        RunOutput{"LogAndCsvTheSame",
                  {"-s", "36000", "--log", "DIR/x", "--csv", "DIR/x"},
                  1,
                  "--log and --csv name the same file",
                  false},
        RunOutput{"ReadOnly", {"-s", "36000", "--csv", "DIR/ro.csv"}, 1, "it is read-only", false},
        RunOutput{"FullCsv",
                  {"-s", "2", "--csv", "/dev/full"},
                  1,
                  "anc-room run: --csv '/dev/full': write failed: No space left on device",
                  true},
        RunOutput{"FullPlot",
                  {"-s", "2", "--plot", "/dev/full"},
                  1,
                  "anc-room run: --plot '/dev/full': write failed: No space left on device",
                  true},
        RunOutput{"FullLog",
                  {"-s", "2", "--log", "/dev/full"},
                  1,
                  "anc-room run: --log '/dev/full': write failed: No space left on device",
                  true},
        RunOutput{"FullWav",
                  {"-s", "2", "--wav-speakers", "/dev/full"},
                  1,
                  "--wav-speakers '/dev/full': write failed",
                  true},
        RunOutput{"ReadOnlyWithForce", {"-s", "2", "--csv", "DIR/ro.csv", "--force"}, 0, "", true},
        RunOutput{
            "NullTwice", {"-s", "2", "--csv", "/dev/null", "--log", "/dev/null"}, 0, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty output name (--csv "$OUT" with OUT unset) is refused before any
// work, as a bad option value is: the result would otherwise be lost without
// a word. The other outputs given beside it are not written either.
struct EmptyOutput {
  const char* name;
  std::vector<std::string> args; // DIR stands for the test's folder
  const char* error;
};

class EmptyOutputs : public Tool, public ::testing::WithParamInterface<EmptyOutput> {};

TEST_P(EmptyOutputs, AreRefusedBeforeAnyWork) {
  write_recording(path("in.wav"), 8000);
  std::vector<std::string> args;
  for (std::string arg : GetParam().args) {
    const size_t at = arg.find("DIR");
    if (at != std::string::npos) {
      arg.replace(at, 3, dir.string());
    }
    args.push_back(arg);
  }
  const Result r = run(args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::string(GetParam().error) + "\n");
  EXPECT_EQ(r.out, "");
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"in.wav"});
}

INSTANTIATE_TEST_SUITE_P(
    Tool, EmptyOutputs,
    ::testing::Values(EmptyOutput{"RunCsv",
                                  {"run", "-q", "-s", "1", "--csv", "", "--log", "DIR/log"},
                                  "anc-room run: --csv takes a file name, not ''"},
                      EmptyOutput{"RunPlot",
                                  {"run", "-q", "-s", "1", "--csv", "DIR/x.csv", "--plot", ""},
                                  "anc-room run: --plot takes a file name, not ''"},
                      EmptyOutput{"RunWavMic",
                                  {"run", "-q", "-s", "1", "--wav-mic", ""},
                                  "anc-room run: --wav-mic takes a file name, not ''"},
                      EmptyOutput{"RunWavSpeakers",
                                  {"run", "-q", "-s", "1", "--wav-speakers="},
                                  "anc-room run: --wav-speakers takes a file name, not ''"},
                      EmptyOutput{"RunLog",
                                  {"run", "-q", "-s", "1", "--log", ""},
                                  "anc-room run: --log takes a file name, not ''"},
                      EmptyOutput{"ProcessOut",
                                  {"process", "DIR/in.wav", "", "--log", "DIR/log"},
                                  "anc-room process: OUT takes a file name, not ''"},
                      EmptyOutput{"ProcessLog",
                                  {"process", "DIR/in.wav", "DIR/out.wav", "--log", ""},
                                  "anc-room process: --log takes a file name, not ''"},
                      EmptyOutput{"SweepCsv",
                                  {"sweep", "-s", "1", "--freqs", "200:200:50", "--csv", ""},
                                  "anc-room sweep: --csv takes a file name, not ''"},
                      EmptyOutput{"SweepPlot",
                                  {"sweep", "-s", "1", "--freqs", "200:200:50", "--csv",
                                   "DIR/s.csv", "--plot", ""},
                                  "anc-room sweep: --plot takes a file name, not ''"},
                      EmptyOutput{"MergeCsv",
                                  {"merge", "DIR/a.csv", "DIR/b.csv", "--csv", ""},
                                  "anc-room merge: --csv takes a file name, not ''"},
                      EmptyOutput{"MergePlot",
                                  {"merge", "DIR/a.csv", "--plot", ""},
                                  "anc-room merge: --plot takes a file name, not ''"},
                      EmptyOutput{"PredictCsv",
                                  {"predict", "--freq", "100", "--csv", ""},
                                  "anc-room predict: --csv takes a file name, not ''"},
                      EmptyOutput{"PredictPlot",
                                  {"predict", "--freq", "100", "--csv", "DIR/p.csv", "--plot", ""},
                                  "anc-room predict: --plot takes a file name, not ''"},
                      EmptyOutput{"ProbeWav",
                                  {"probe", "--wav", "", "--log", "DIR/log"},
                                  "anc-room probe: --wav takes a file name, not ''"},
                      EmptyOutput{"ProbeLog",
                                  {"probe", "--log", ""},
                                  "anc-room probe: --log takes a file name, not ''"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tool, PlotsAreTheFormatTheirNameSays) {
  const Result r = run({"run", "-q", "-s", "3", "--keys", "0:n*29", "--plot", path("p.svg")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(slurp(path("p.svg")).find("<svg"), std::string::npos);
  const Result sweep = run({"sweep", "-s", "3", "--freqs", "200:200:50", "--presses", "-29:-29:1",
                            "--directions", "normal", "--plot", path("one.png")});
  ASSERT_EQ(sweep.status, 0) << sweep.err;
  // Position 1 skips the first byte of the PNG signature, which is not a letter.
  EXPECT_EQ(slurp(path("one.png")).compare(1, 3, "PNG"), 0) << "a one-case grid draws";
}

// A stand-in gnuplot that keeps the scripts it is given in DIR/script (and
// draws "x"): what a plot draws, as data.
void keep_plot_scripts(ToolTest* test) {
  fs::create_directory(test->dir / "bin");
  std::ofstream(test->dir / "bin" / "gnuplot")
      << "#!/bin/sh\ncat >>" << shell_quote(test->path("script")) << "\nprintf x\n";
  fs::permissions(test->dir / "bin" / "gnuplot", fs::perms::owner_all);
  test->launcher = "env PATH=" + shell_quote((test->dir / "bin").string()) + ":/usr/bin:/bin ";
}

// The lines of the data block `name` ("$levels") in a gnuplot script.
std::vector<std::string> data_block(const std::string& script, const std::string& name) {
  std::vector<std::string> rows;
  const std::string opening = name + " << EOD\n";
  const size_t from = script.find(opening);
  if (from == std::string::npos) {
    return rows;
  }
  std::stringstream lines(script.substr(from + opening.size()));
  for (std::string line; std::getline(lines, line) && line != "EOD";) {
    rows.push_back(line);
  }
  return rows;
}

// The convergence plot draws every level over the same trailing second: the
// tone's own level (narrowband) is a part of all that the microphone hears
// (broadband), and is never drawn above it, the seconds of converging
// included.
TEST_F(Tool, ConvergencePlotDrawsTheToneWithinTheMicrophone) {
  keep_plot_scripts(this);
  const Result r = run({"run", "-q", "-s", "10", "--keys", "0:n*29", "--plot", path("p.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> rows = data_block(slurp(path("script")), "$levels");
  ASSERT_EQ(rows.size(), 400u);
  int compared = 0;
  double most = 0.0;
  for (const std::string& row : rows) {
    // time, tone alone, microphone, at the tone, cancellation broadband, tone
    const std::vector<std::string> f = split_csv(row);
    ASSERT_EQ(f.size(), 6u) << row;
    if (f[3] == "NaN") {
      continue;
    }
    ++compared;
    EXPECT_LE(std::stod(f[3]), std::stod(f[2]) + 0.002) << row;
    most = std::max(most, std::stod(f[4]));
  }
  EXPECT_GT(compared, 200);
  EXPECT_GE(most, 20.0) << "the run converges within the plot";
}

// The heat map names its rows as --presses counts them, as the theory map
// does: -k is k presses of n, k is k presses of m; each with its step size.
TEST_F(Tool, HeatMapNamesItsRowsAsPressesCountThem) {
  keep_plot_scripts(this);
  const Result r = run({"sweep", "-s", "0.025", "--freqs", "200:200:50", "--presses", "-2:2:2",
                        "--directions", "normal", "--plot", path("s.svg")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string script = slurp(path("script"));
  EXPECT_NE(script.find("set ytics ('-2  8.1e-05' -2, '0  0.0001' 0, '2  0.00012' 2)\n"),
            std::string::npos)
      << script;
}

// The sweep's heat map and the theory map grey the cells under 20 dB, and
// say so in the same words: a sweep's grey cell never reached 20 dB, so its
// last second is under it too, while a theory cell may have reached 20 dB
// and fallen back by the end.
TEST_F(Tool, BothMapsNameTheirGreyCellsAlike) {
  keep_plot_scripts(this);
  const Result swept = run({"sweep", "-s", "0.025", "--freqs", "200:200:50", "--presses", "-2:2:2",
                            "--directions", "normal", "--plot", path("s.svg")});
  ASSERT_EQ(swept.status, 0) << swept.err;
  const std::string heat_map = slurp(path("script"));
  fs::remove(path("script"));
  const Result predicted = run(
      {"predict", "--presses-map", "-2:2:2", "--map-seconds", "0.025", "--plot", path("map.svg")});
  ASSERT_EQ(predicted.status, 0) << predicted.err;
  const std::string theory_map = slurp(path("script"));
  for (const std::string& script : {heat_map, theory_map}) {
    EXPECT_NE(script.find("fc rgb '#b8b8b8' title 'under 20 dB'"), std::string::npos) << script;
    EXPECT_EQ(script.find("never reached"), std::string::npos) << script;
  }
}

// A finished sweep's CSV is never put aside for another run's, which an
// interrupt would leave with only its finished cases: an existing CSV needs
// --resume or --force.
TEST_F(Tool, AnExistingSweepCsvNeedsResumeOrForce) {
  const std::vector<std::string> sweep{"sweep",      "-s",        "2",          "--freqs",
                                       "200:250:50", "--presses", "-29:-29:1",  "--directions",
                                       "normal",     "--csv",     path("s.csv")};
  ASSERT_EQ(run(sweep).status, 0);
  const std::string finished = slurp(path("s.csv"));
  std::vector<std::string> longer = sweep;
  // Element 2 is the value of -s. With other seconds the new sweep would have different contents,
  // so an unwanted replacement could not go unnoticed.
  longer[2] = "3";
  const Result refused = run(longer);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("exists: --resume goes on with its cases, --force replaces it"),
            std::string::npos)
      << refused.err;
  // The refusal must come before anything is written, so the first sweep's bytes are all still
  // there.
  EXPECT_EQ(slurp(path("s.csv")), finished);
  longer.push_back("--force");
  ASSERT_EQ(run(longer).status, 0);
  EXPECT_NE(slurp(path("s.csv")), finished);
}

// One sweep at a time writes a CSV: a second one on a CSV that a sweep holds
// (here the test, holding its lock as a sweep does) is refused before it
// reads or writes anything, whatever it was to do with the file; the same
// command goes on once the file is free.
TEST_F(Tool, ASecondSweepOnACsvInUseIsRefused) {
  const std::string csv = path("s.csv");
  const std::vector<std::string> sweep{"sweep",      "-s",        "1",         "--freqs",
                                       "200:250:50", "--presses", "-29:-29:1", "--directions",
                                       "normal",     "--csv",     csv};
  std::vector<std::string> half = sweep;
  half[4] = "200:200:50";
  ASSERT_EQ(run(half).status, 0);
  const std::string before = slurp(csv);
  struct stat made {};
  ASSERT_EQ(stat(csv.c_str(), &made), 0);
  const int holder = open(csv.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  const std::string refused = "anc-room sweep: --csv '" + csv +
                              "': another sweep is writing it: wait for it to end, or give "
                              "another --csv\n";
  for (const char* flag : {"--resume", "--force", ""}) {
    std::vector<std::string> args = sweep;
    if (flag[0] != '\0') {
      args.push_back(flag);
    }
    const Result r = run(args);
    EXPECT_EQ(r.status, 1) << flag;
    EXPECT_EQ(r.err, refused) << flag;
    EXPECT_EQ(slurp(csv), before) << flag;
    struct stat now {};
    ASSERT_EQ(stat(csv.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, made.st_ino) << flag << ": replaced";
  }
  close(holder);
  std::vector<std::string> resume = sweep;
  resume.push_back("--resume");
  const Result r = run(resume);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sweep_rows(slurp(csv)).size(), 2u);
}

// gnuplot's faults, each in one line: a stand-in gnuplot (or none) on PATH.
struct GnuplotFault {
  const char* name;
  const char* script; // the stand-in's; nullptr: no gnuplot
  fs::perms mode;
  bool system_path; // /usr/bin and /bin on PATH after the stand-in's folder
  const char* why;  // after "--plot 'p.png': "
};

class GnuplotFaults : public Tool, public ::testing::WithParamInterface<GnuplotFault> {};

TEST_P(GnuplotFaults, AreOneLineInTheToolsWords) {
  const GnuplotFault& c = GetParam();
  fs::create_directory(dir / "bin");
  if (c.script != nullptr) {
    std::ofstream(dir / "bin" / "gnuplot") << c.script;
    fs::permissions(dir / "bin" / "gnuplot", c.mode);
  }
  const std::string tool = ANC_ROOM_TOOL;
  const std::string command =
      "PATH=" + shell_quote((dir / "bin").string() + (c.system_path ? ":/usr/bin:/bin" : "")) +
      " " + shell_quote(tool) + " run -q -s 2 --plot " + shell_quote(path("p.png")) +
      " >/dev/null 2>" + shell_quote(path("err"));
  const int raw = std::system(command.c_str());
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_EQ(slurp(path("err")), "anc-room run: --plot '" + path("p.png") + "': " + c.why + "\n");
  EXPECT_FALSE(fs::exists(path("p.png")));
}

INSTANTIATE_TEST_SUITE_P(
    Tool, GnuplotFaults,
    ::testing::Values(
        // It answers the check, and fails on the plot as gnuplot does.
        GnuplotFault{"ItsOwnError",
                     "#!/bin/sh\nif grep -q '^plot'; then\n"
                     "  printf '         plot $levels using 1:2\\n                ^\\n' >&2\n"
                     "  echo '\"-\", line 12: undefined variable: levels' >&2\n  exit 1\nfi\n",
                     fs::perms::owner_all, true,
                     "gnuplot failed: undefined variable: levels (line 12 of its script)"},
        // Installed, and its loader cannot map its libraries (ulimit -v).
        GnuplotFault{"FailedToStart",
                     "#!/bin/sh\necho 'gnuplot: error while loading shared libraries: "
                     "libcairo.so.2: failed to map segment from shared object' >&2\nexit 127\n",
                     fs::perms::owner_all, false,
                     "gnuplot failed to start (exit status 127): gnuplot: error while loading "
                     "shared libraries: libcairo.so.2: failed to map segment from shared object"},
        GnuplotFault{"NotInstalled", nullptr, fs::perms::none, false,
                     "gnuplot is not installed (the plots need it; on Debian: apt-get install "
                     "gnuplot-nox)"},
        GnuplotFault{"NotExecutable", "#!/bin/sh\nexit 0\n", fs::perms::owner_read, false,
                     "cannot run gnuplot: Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs anc-room with `args` in the background, with the signal `ignored` (if
// any) ignored as nohup or a script's background job leaves it; returns its pid.
pid_t start_tool(const std::vector<std::string>& args, const std::string& in,
                 const std::string& err, int ignored = 0) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (ignored != 0) {
      signal(ignored, SIG_IGN);
    }
    const int input = in.empty() ? open("/dev/null", O_RDONLY) : open(in.c_str(), O_RDONLY);
    const int error = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int output = open("/dev/null", O_WRONLY);
    dup2(input, 0);
    dup2(output, 1);
    dup2(error, 2);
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

// The end of a wait for a run in the background: the watchdog's limit of every
// run (tool_runner.h), which the sanitizer builds raise, since their cases run
// tens of times slower there, and slower still on a loaded machine.
std::chrono::steady_clock::time_point wait_deadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(ANC_TOOL_TIME_LIMIT);
}

// Waits (up to the run's time limit) for a file in `folder` whose name starts
// with `prefix` and is longer than it: a temporary file.
bool wait_for_temp(const fs::path& folder, const std::string& prefix, size_t min_lines = 0) {
  for (const auto deadline = wait_deadline(); std::chrono::steady_clock::now() < deadline;) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > prefix.size() && name.rfind(prefix, 0) == 0) {
        const std::string text = slurp(entry.path());
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= min_lines) {
          return true;
        }
      }
    }
    usleep(10000);
  }
  return false;
}

// The signals a process ignores (SigIgn) or catches (SigCgt), from /proc.
bool signal_in(pid_t pid, const std::string& field, int signo) {
  std::stringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      const unsigned long long mask = std::strtoull(line.c_str() + field.size() + 1, nullptr, 16);
      return (mask >> (signo - 1) & 1) != 0;
    }
  }
  return false;
}

// The rows of a sweep's CSV that are whole lines (a killed sweep may have cut
// its last one).
std::vector<std::string> whole_rows(std::string csv) {
  csv.erase(csv.rfind('\n') + 1);
  return sweep_rows(csv);
}

// Waits (up to the run's time limit) until the file holds `text` and at least
// `rows` whole rows.
bool wait_for_rows(const std::string& file, size_t rows, const std::string& text = "") {
  for (const auto deadline = wait_deadline(); std::chrono::steady_clock::now() < deadline;) {
    const std::string now = slurp(file);
    if (now.find(text) != std::string::npos && whole_rows(now).size() >= rows) {
      return true;
    }
    usleep(10000);
  }
  return false;
}

struct Interruption {
  const char* name;
  int signo;
  bool process; // process (reading a pipe that never ends) or run (an hour-long run)
  int ignored;  // ignored from the start, and sent before `signo` (0: none)
};

class Interrupted : public Tool, public ::testing::WithParamInterface<Interruption> {};

TEST_P(Interrupted, LeavesNoTemporaryFile) {
  std::vector<std::string> args;
  std::string in;
  int feeder = -1;
  if (GetParam().process) {
    // A recording that keeps coming: process waits in the middle of it.
    write_recording(path("rec.wav"), 8000);
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    in = path("pipe");
    args = {"process", "-", path("out.wav")};
  } else {
    args = {"run", "-q", "-s", "3600", "--log", path("out.log")};
  }
  const pid_t pid = start_tool(args, in, path("err"), GetParam().ignored);
  if (GetParam().process) {
    feeder = open(path("pipe").c_str(), O_WRONLY);
    const std::string wav = slurp(path("rec.wav"));
    ASSERT_EQ(write(feeder, wav.data(), wav.size() / 2), static_cast<ssize_t>(wav.size() / 2));
  }
  ASSERT_TRUE(wait_for_temp(dir, GetParam().process ? "out.wav." : "out.log."));
  // The handlers are in before the first temporary file: the ignored one is
  // not among them, and is thrown away when it comes.
  EXPECT_TRUE(signal_in(pid, "SigCgt", GetParam().signo));
  if (GetParam().ignored != 0) {
    EXPECT_TRUE(signal_in(pid, "SigIgn", GetParam().ignored));
    kill(pid, GetParam().ignored);
  }
  kill(pid, GetParam().signo);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (feeder >= 0) {
    close(feeder);
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().signo) << status;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "rec.wav" || name == "pipe" || name == "err") << "left behind: " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Tool, Interrupted,
                         ::testing::Values(Interruption{"ProcessSigint", SIGINT, true, 0},
                                           Interruption{"ProcessSigterm", SIGTERM, true, 0},
                                           Interruption{"ProcessSighup", SIGHUP, true, 0},
                                           Interruption{"ProcessUnderNohup", SIGTERM, true, SIGHUP},
                                           Interruption{"RunSigint", SIGINT, false, 0},
                                           Interruption{"RunSigterm", SIGTERM, false, 0},
                                           Interruption{"RunUnderNohup", SIGINT, false, SIGHUP},
                                           Interruption{"RunInAScriptsBackground", SIGTERM, false,
                                                        SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tool, AnInterruptedSweepKeepsItsFinishedCasesAndResumes) {
  const std::vector<std::string> grid{"sweep",     "-s",      "20",          "-j",
                                      "1",         "--freqs", "50:3950:100", "--presses",
                                      "-40:-33:1", "--csv",   path("s.csv")};
  const pid_t pid = start_tool(grid, "", path("err"));
  ASSERT_TRUE(wait_for_rows(path("s.csv"), 4));
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  const std::string err = slurp(path("err"));
  const std::vector<std::string> kept = sweep_rows(slurp(path("s.csv")));
  const std::string said = "interrupted: " + std::to_string(kept.size()) + " of 640 cases " +
                           "finished, kept in '" + path("s.csv") + "'";
  EXPECT_NE(err.find(said), std::string::npos) << err;
  ASSERT_GT(kept.size(), 3u);
  ASSERT_LT(kept.size(), 640u);

  // A killed sweep may leave half a line: --resume drops it and goes on.
  std::ofstream(path("s.csv"), std::ios::app) << "50,-3";
  std::vector<std::string> resume = grid;
  resume.erase(resume.begin() + 3, resume.begin() + 5);
  resume.push_back("--resume");
  const Result r = run(resume);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("640 cases of 20 s (" + std::to_string(kept.size()) + " already in"),
            std::string::npos)
      << r.err;
  const std::vector<std::string> rows = sweep_rows(slurp(path("s.csv")));
  ASSERT_EQ(rows.size(), 640u);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(rows[i], kept[i]) << "the finished cases are kept as they were";
  }
  std::vector<std::string> keys;
  for (const std::string& row : rows) {
    const std::vector<std::string> f = split_csv(row);
    keys.push_back(f[0] + "," + f[1] + "," + f[3] + "," + f[4]);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end()) << "each case once";

  // Another room's CSV is not resumed.
  std::vector<std::string> other = resume;
  other.push_back("--anti-gain");
  other.push_back("0.4");
  const Result refused = run(other);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("is not a sweep of this room and these seconds; where this sweep has\n"
                             "  # room: --noise-gain 0.5 --noise-delay 0 --anti-gain 0.4 "
                             "--anti-delay 0\nit has\n  # room: --noise-gain 0.5 --noise-delay 0 "
                             "--anti-gain 0.5 --anti-delay 0\nresume it with --anti-gain 0.5, or "
                             "give another --csv, or --force to replace it\n"),
            std::string::npos)
      << refused.err;
}

// A sweep holds its CSV from start to end, the new file that --force puts in
// place of the old one included: a second sweep started while it runs is
// refused, and the CSV holds each case once.
TEST_F(Tool, ASweepHoldsTheCsvItReplacedWithForce) {
  const std::string csv = path("s.csv");
  // A sweep of hours, interrupted once its first row is in: --yes, or on a
  // slow machine (a sanitizer's build beside other tests on two cores) its
  // estimate passes an hour and it refuses to start.
  std::vector<std::string> grid{"sweep",       "-s",        "200",       "-j",    "1", "--freqs",
                                "50:3950:100", "--presses", "-40:-33:1", "--csv", csv, "--yes"};
  std::vector<std::string> old = grid;
  old[2] = "1";
  old[6] = "50:50:50";
  old[8] = "-40:-40:1";
  ASSERT_EQ(run(old).status, 0);
  std::vector<std::string> replacing = grid;
  replacing.push_back("--force");
  const pid_t pid = start_tool(replacing, "", path("err"));
  ASSERT_TRUE(wait_for_rows(csv, 1, "# seconds per case: 200\n")) << slurp(path("err"));
  std::vector<std::string> second = grid;
  second.push_back("--resume");
  const Result r = run(second);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("': another sweep is writing it"), std::string::npos) << r.err;
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  std::vector<std::string> rows = sweep_rows(slurp(csv));
  EXPECT_FALSE(rows.empty());
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(std::unique(rows.begin(), rows.end()), rows.end()) << "a case written twice";
}

// --resume on a CSV that is not there starts the sweep, as a first run of a
// script that always gives it does, but says so: the name may be mistyped.
TEST_F(Tool, ASweepResumedFromNoCsvSaysItStartsOver) {
  const std::vector<std::string> sweep{"sweep",       "-s",        "0.025",          "--freqs",
                                       "100:200:100", "--presses", "-30:-30:1",      "--directions",
                                       "normal",      "--csv",     path("none.csv"), "--resume"};
  const std::string note = "anc-room sweep: warning: --resume: '" + path("none.csv") +
                           "' does not exist: the sweep starts with its first case\n";
  const Result first = run(sweep);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err.rfind(note, 0), 0u) << "before the sweep starts:\n" << first.err;
  EXPECT_EQ(sweep_rows(slurp(path("none.csv"))).size(), 2u);
  const Result again = run(sweep);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("does not exist"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("(2 already in"), std::string::npos) << again.err;
}

// The sweep's default --jobs is the CPUs the process may run on (taskset, a
// batch system's share), not every CPU of the machine. The CPUs given are
// taken from this test's own.
TEST_F(Tool, ASweepRunsOnTheCpusItMayUse) {
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &own)) {
      cpus.push_back(cpu);
    }
  }
  const std::vector<std::string> sweep{"sweep",     "-s",           "0.025",
                                       "--freqs",   "50:400:50",    "--presses",
                                       "-30:-30:1", "--directions", "normal"};
  for (size_t allowed : {size_t{1}, size_t{2}}) {
    if (allowed > cpus.size()) {
      continue;
    }
    std::string list;
    for (size_t i = 0; i < allowed; ++i) {
      list += (i == 0 ? "" : ",") + std::to_string(cpus[i]);
    }
    launcher = "taskset -c " + list + " ";
    const Result r = run(sweep);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string threads =
        " on " + std::to_string(allowed) + (allowed == 1 ? " thread" : " threads");
    EXPECT_NE(r.err.find(threads + "\n"), std::string::npos) << list << ":\n" << r.err;
    EXPECT_NE(r.out.find(threads + "; "), std::string::npos) << list << ":\n" << r.out;
  }
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// Whether the child `pid`, not waited for yet, has ended.
bool ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits until `file` holds `text`; false when the child `pid` ended first.
bool wait_for_text(pid_t pid, const std::string& file, const std::string& text) {
  for (;;) {
    const bool gone = ended(pid);
    if (slurp(file).find(text) != std::string::npos) {
      return true;
    }
    if (gone) {
      return false;
    }
    usleep(10000);
  }
}

// The simulated seconds that make a sweep's case take about `wall` seconds in
// this build, here and now (a sanitizer's build is tens of times slower): from
// the sweep's own report of one case.
std::string case_seconds(ToolTest* test, double wall) {
  const ToolResult r = test->run({"sweep", "-s", "400", "--freqs", "100:100:100", "--presses",
                                  "-30:-30:1", "--directions", "normal"});
  const size_t at = r.out.find(" simulated s in ");
  const double took = at == std::string::npos ? 0.0 : std::strtod(r.out.c_str() + at + 16, nullptr);
  const double seconds = took > 0.0 ? 400.0 * wall / took : 1500.0;
  return std::to_string(std::lround(std::clamp(seconds, 100.0, 4000.0)));
}

// A sweep stopped by signals, or killed: every case it finished is in its CSV,
// whole and once, and --resume goes on from them to the whole grid.
// The signals come in order, each after the sweep said it stops on the one
// before: a time window that its running cases hold open (each takes about
// 0.3 s). Where the sweep ended first, the signals left are not sent; the
// cases it finished are checked all the same.
struct SweepStop {
  const char* name;
  std::vector<int> signals;
  int ignored;            // ignored from the start (0: none)
  bool force;             // --force over a finished sweep of other seconds
  int status;             // the exit status; -1: killed (SIGKILL)
  const char* stopped_by; // the signal the sweep says it stops on (nullptr: none)
};

class SweepStopped : public Tool, public ::testing::WithParamInterface<SweepStop> {};

TEST_P(SweepStopped, KeepsEveryFinishedCaseForResume) {
  const SweepStop& c = GetParam();
  const std::string csv = path("s.csv");
  // Eight cases, two at a time.
  const std::string seconds = case_seconds(this, 0.3);
  const std::vector<std::string> grid{"sweep",       "-s",        seconds,     "--freqs",
                                      "100:400:100", "--presses", "-30:-29:1", "--directions",
                                      "normal",      "--csv",     csv};
  std::vector<std::string> args = grid;
  args.insert(args.end(), {"-j", "2"});
  if (c.force) {
    std::vector<std::string> old = grid;
    old[2] = "1";
    ASSERT_EQ(run(old).status, 0);
    args.push_back("--force");
  }
  const pid_t pid = start_tool(args, "", path("err"), c.ignored);
  const std::string started = "# seconds per case: " + seconds + "\n";
  while (!ended(pid) && !wait_for_rows(csv, 1, started)) {
    // until its first case is written, or it ended
  }
  const size_t seen = whole_rows(slurp(csv)).size();
  bool stopping = false;
  bool in_time = true; // every signal was sent before the sweep ended
  for (int signo : c.signals) {
    in_time =
        in_time && !ended(pid) &&
        (!stopping || wait_for_text(pid, path("err"), ": stopping once the running cases finish"));
    if (in_time) {
      kill(pid, signo);
      stopping = stopping || signo != c.ignored;
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string err = slurp(path("err"));
  if (!in_time) {
    std::cout << "the sweep ended before all its signals were sent\n";
  } else if (c.status < 0) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << ": " << err;
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status << ": " << err;
  }
  const size_t stops = count_of(err, ": stopping once");
  if (!in_time) {
    EXPECT_LE(stops, 1u) << err;
  } else if (c.stopped_by != nullptr) {
    EXPECT_NE(err.find(std::string("anc-room sweep: ") + c.stopped_by + ": stopping once"),
              std::string::npos)
        << err;
    EXPECT_EQ(stops, 1u) << err;
  } else {
    EXPECT_EQ(stops, 0u) << err;
  }
  const std::vector<std::string> kept = whole_rows(slurp(csv));
  EXPECT_GE(kept.size(), seen) << "a row written is never taken back";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 130) {
    EXPECT_NE(err.find("interrupted: " + std::to_string(kept.size()) +
                       " of 8 cases finished, kept in '" + csv + "'"),
              std::string::npos)
        << err;
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "s.csv" || name == "err") << "left behind: " << name;
  }

  std::vector<std::string> resume = grid;
  resume.push_back("--resume");
  const Result r = run(resume);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.err.find("8 cases of " + seconds + " s (" + std::to_string(kept.size()) + " already in"),
      std::string::npos)
      << r.err;
  const std::vector<std::string> rows = sweep_rows(slurp(csv));
  ASSERT_EQ(rows.size(), 8u);
  std::vector<std::string> keys;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i < kept.size()) {
      EXPECT_EQ(rows[i], kept[i]) << "the finished cases are kept as they were";
    }
    const std::vector<std::string> f = split_csv(rows[i]);
    ASSERT_EQ(f.size(), 16u) << rows[i];
    keys.push_back(f[0] + "," + f[1]);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end()) << "each case once";
}

INSTANTIATE_TEST_SUITE_P(
    Tool, SweepStopped,
    ::testing::Values(
        SweepStop{"Int", {SIGINT}, 0, false, 130, "SIGINT"},
        SweepStop{"IntInt", {SIGINT, SIGINT}, 0, false, 130, "SIGINT"},
        SweepStop{"IntTerm", {SIGINT, SIGTERM}, 0, false, 130, "SIGINT"},
        SweepStop{"HupIntTerm", {SIGHUP, SIGINT, SIGTERM}, 0, false, 130, "SIGHUP"},
        SweepStop{"TermKill", {SIGTERM, SIGKILL}, 0, false, -1, "SIGTERM"},
        SweepStop{"Kill", {SIGKILL}, 0, false, -1, nullptr},
        SweepStop{"KillAfterForce", {SIGKILL}, 0, true, -1, nullptr},
        SweepStop{"HupUnderNohup", {SIGHUP, SIGTERM}, SIGHUP, false, 130, "SIGTERM"},
        SweepStop{"IntInAScriptsBackground", {SIGINT, SIGTERM}, SIGINT, false, 130, "SIGTERM"}),
    [](const auto& info) { return std::string(info.param.name); });

// On a terminal the sweep draws a progress bar. Stopped by a signal, the
// bar's last line says so, with the cases finished, not a time left of
// nothing.
TEST_F(Tool, AnInterruptedSweepsBarSaysSo) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::string seen;
  auto read_terminal = [&]() {
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof(buffer))) > 0;) {
      seen.append(buffer, static_cast<size_t>(n));
    }
  };
  // Eight cases of about half a second, two at a time: the bar comes after
  // a second. The estimate of a case's time comes from one short run, which
  // on a machine busy with other tests can be off by several times: where the
  // sweep ended before its bar, it runs again with cases twice as long.
  const std::string csv = path("s.csv");
  long seconds = std::stol(case_seconds(this, 0.5));
  pid_t pid = -1;
  bool drawn = false;
  for (int attempt = 0; attempt < 4 && !drawn; ++attempt, seconds *= 2) {
    if (pid > 0) {
      ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
      std::remove(csv.c_str());
      seen.clear();
    }
    pid = start_tool({"sweep", "-s", std::to_string(seconds), "--freqs", "100:400:100", "--presses",
                      "-30:-29:1", "--directions", "normal", "-j", "2", "--csv", csv},
                     "", ttyname(slave));
    while (!ended(pid) && seen.find(" left") == std::string::npos) {
      read_terminal();
      usleep(10000);
    }
    drawn = seen.find(" left") != std::string::npos;
  }
  kill(pid, SIGINT);
  while (!ended(pid)) {
    read_terminal();
    usleep(10000);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  read_terminal();
  close(slave);
  close(master);
  ASSERT_TRUE(drawn) << "the sweep ended before its bar was drawn: " << seen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << ": " << seen;
  const size_t said = seen.find("anc-room sweep: interrupted: ");
  ASSERT_NE(said, std::string::npos) << seen;
  std::string last = seen.substr(0, said);
  last = last.substr(last.rfind("\033[K") + 3);
  while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) {
    last.pop_back();
  }
  const std::string finished = std::to_string(whole_rows(slurp(csv)).size());
  const std::string ending = " " + finished + "/8 cases, interrupted";
  ASSERT_GE(last.size(), ending.size()) << last;
  EXPECT_EQ(last.substr(last.size() - ending.size()), ending) << last;
  EXPECT_EQ(last.front(), '[') << "the bar itself is drawn: " << last;
}

// --resume makes the file one sweep of the grid it is given: it refuses a
// file with a case outside that grid, or a case twice, and leaves it as it was.
TEST_F(Tool, ResumeRefusesCasesOutsideItsGridOrGivenTwice) {
  const std::vector<std::string> grid{"sweep",       "-s",        "1",          "--freqs",
                                      "100:500:100", "--presses", "-30:-28:2",  "--directions",
                                      "normal",      "--csv",     path("s.csv")};
  ASSERT_EQ(run(grid).status, 0);
  const std::string finished = slurp(path("s.csv"));
  std::vector<std::string> smaller = grid;
  // The file's first row is at 100 Hz, which the narrower range of 200 to 300 Hz leaves out, so
  // resuming must stop at row 1.
  smaller[4] = "200:300:100";
  smaller.push_back("--resume");
  const Result outside = run(smaller);
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.err.find("row 1 (100 Hz, -30 presses, normal, extra delay 0) is not a case of "
                             "this grid"),
            std::string::npos)
      << outside.err;
  EXPECT_EQ(slurp(path("s.csv")), finished);

  const std::vector<std::string> rows = sweep_rows(finished);
  // The finished file has 10 rows, so the repeated third one, 300 Hz at -30 presses, becomes row
  // 11.
  std::ofstream(path("s.csv"), std::ios::app) << rows[2] << "\n";
  std::vector<std::string> larger = grid;
  // The wider grid contains every row in the file, which leaves the repeated case as the only
  // reason to refuse.
  larger[4] = "100:700:100";
  larger.push_back("--resume");
  const Result twice = run(larger);
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("row 11 (300 Hz, -30 presses, normal, extra delay 0) is given twice"),
            std::string::npos)
      << twice.err;
}

// A delay given twice is swept once, as a direction is: each case once in the
// CSV, and the grid line as if given once.
TEST_F(Tool, RepeatedDelaysAndDirectionsAreSweptOnce) {
  const Result r =
      run({"sweep", "-s", "1", "--freqs", "100:200:100", "--presses", "-30:-30:1", "--directions",
           "normal,normal", "--delays", "0,4,0,4", "--csv", path("s.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string csv = slurp(path("s.csv"));
  // 2 tones, 1 step size, 1 direction and the 2 different delays; counting the repeats would give
  // 16 rows.
  EXPECT_EQ(sweep_rows(csv).size(), 4u) << csv;
  EXPECT_NE(csv.find("--directions normal --delays 0,4\n"), std::string::npos) << csv;
}

// A case runs whole blocks: the CSV records the seconds as run, so that the
// same run asked for in other words resumes it.
TEST_F(Tool, SweepRecordsTheSecondsAsRun) {
  const Result r = run({"sweep", "-s", "1.01", "--freqs", "100:200:100", "--presses", "-30:-30:1",
                        "--csv", path("s.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  // 1.01 s is 40.4 blocks of 25 ms, which becomes 41 blocks, or 1.025 s.
  EXPECT_NE(slurp(path("s.csv")).find("# seconds per case: 1.025\n"), std::string::npos);
  const Result resumed = run({"sweep", "-s", "1.025", "--freqs", "100:300:100", "--presses",
                              "-30:-30:1", "--csv", path("s.csv"), "--resume"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  // 3 tones in both directions. The resumed sweep adds only the two cases at 300 Hz, and it is
  // accepted because the recorded seconds equal the ones asked for.
  EXPECT_EQ(sweep_rows(slurp(path("s.csv"))).size(), 6u);
}

// In this room the normal direction is the one that converges, so a reverse sweep reaches neither
// 20 nor 40 dB. The two times must then be empty fields, not 0 or -1, which someone reading the
// CSV could take for figures.
TEST_F(Tool, SweepLeavesNotReachedEmpty) {
  const Result r = run({"sweep", "-s", "3", "--freqs", "200:200:50", "--presses", "-29:-29:1",
                        "--directions", "reverse", "--csv", path("s.csv")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> rows = sweep_rows(slurp(path("s.csv")));
  ASSERT_EQ(rows.size(), 1u);
  const std::vector<std::string> f = split_csv(rows[0]);
  ASSERT_EQ(f.size(), 16u) << rows[0];
  EXPECT_EQ(f[8], "") << "time to 20 dB not reached: " << rows[0];
  EXPECT_EQ(f[9], "") << rows[0];
  // An empty time alone could also come from a case whose figures are void; the flag shows that
  // this one was measured properly and simply did not get there.
  EXPECT_EQ(f[5], "1") << "valid: nothing clipped";
}

// A grid's STEP may be anything up to the largest long: a STEP longer than
// HI-LO visits LO alone, and no grid steps past HI into other values (the
// tones wrapped to negative ones and the sweep crashed; presses wrapped round
// to -1000). Each grid is swept, merged, and drawn as predict's map rows.
struct HostileStep {
  const char* name;
  const char* freqs;
  const char* presses;
  std::vector<int> freq_values;
  std::vector<int> press_values;
};

class HostileSteps : public Tool, public ::testing::WithParamInterface<HostileStep> {};

// The presses of the cells in a heat map's script (its '$reached' and
// '$missed' data blocks).
std::vector<int> map_rows(const std::string& script) {
  std::vector<int> rows;
  std::stringstream lines(script);
  bool cells = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "$reached << EOD" || line == "$missed << EOD") {
      cells = true;
    } else if (line == "EOD") {
      cells = false;
    } else if (cells) {
      int freq = 0;
      int presses = 0;
      std::stringstream(line) >> freq >> presses;
      if (std::find(rows.begin(), rows.end(), presses) == rows.end()) {
        rows.push_back(presses);
      }
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST_P(HostileSteps, VisitOnlyTheGridsValues) {
  const HostileStep& g = GetParam();
  std::vector<std::string> expected;
  for (int p : g.press_values) {
    for (int f : g.freq_values) {
      expected.push_back(std::to_string(f) + "," + std::to_string(p));
    }
  }
  auto cases_of = [](const std::string& csv) {
    std::vector<std::string> cases;
    for (const std::string& row : sweep_rows(csv)) {
      const std::vector<std::string> f = split_csv(row);
      cases.push_back(f.size() > 1 ? f[0] + "," + f[1] : row);
    }
    return cases;
  };
  // A stand-in gnuplot keeps the plots' scripts: the heat map's and the
  // theory map's cells.
  fs::create_directory(dir / "bin");
  std::ofstream(dir / "bin" / "gnuplot")
      << "#!/bin/sh\ncat >>" << shell_quote(path("script")) << "\nprintf x\n";
  fs::permissions(dir / "bin" / "gnuplot", fs::perms::owner_all);
  launcher = "env PATH=" + shell_quote((dir / "bin").string()) + ":/usr/bin:/bin ";
  const Result swept =
      run({"sweep", "-j", "1", "-s", "0.025", "--freqs", g.freqs, "--presses", g.presses,
           "--directions", "normal", "--csv", path("s.csv"), "--plot", path("s.svg"), "--theory"});
  ASSERT_EQ(swept.status, 0) << swept.err;
  const std::string announced = "anc-room sweep: " + std::to_string(expected.size()) +
                                (expected.size() == 1 ? " case of" : " cases of");
  EXPECT_NE(swept.err.find(announced), std::string::npos) << swept.err;
  const std::string csv = slurp(path("s.csv"));
  EXPECT_EQ(cases_of(csv), expected) << csv;
  // The grid is recorded as given.
  EXPECT_NE(csv.find(std::string("# grid: --freqs ") + g.freqs + " --presses " + g.presses + " "),
            std::string::npos)
      << csv;

  const Result merged =
      run({"merge", path("s.csv"), "--csv", path("m.csv"), "--plot", path("m.svg")});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(cases_of(slurp(path("m.csv"))), expected);
  // The sweep's and merge's heat maps.
  EXPECT_EQ(map_rows(slurp(path("script"))), g.press_values);
  fs::remove(path("script"));

  const Result predicted = run(
      {"predict", "--presses-map", g.presses, "--map-seconds", "0.025", "--plot", path("map.svg")});
  ASSERT_EQ(predicted.status, 0) << predicted.err;
  EXPECT_EQ(map_rows(slurp(path("script"))), g.press_values);
}

// 9223372036854775807 is the largest long, and 9223372036854775800 the
// largest multiple of 50 in it.
INSTANTIATE_TEST_SUITE_P(
    Tool, HostileSteps,
    ::testing::Values(
        HostileStep{"PastTheHighestTone", "3950:3950:9223372036854775800", "0:0:1", {3950}, {0}},
        HostileStep{"PastHiFromBelowIt", "3900:3950:9223372036854775800", "0:0:1", {3900}, {0}},
        HostileStep{"PastTheLowestTone", "50:50:9223372036854775800", "0:0:1", {50}, {0}},
        HostileStep{
            "PastTheMostPresses", "200:200:50", "999:1000:9223372036854775807", {200}, {999}},
        HostileStep{
            "FromTheFewestPresses", "200:200:50", "-1000:1000:9223372036854775807", {200}, {-1000}},
        // A STEP of HI-LO exactly: LO and HI.
        HostileStep{
            "OfTheWholeRange", "50:3950:3900", "-1000:1000:2000", {50, 3950}, {-1000, 1000}},
        HostileStep{"Ordinary", "50:250:100", "-30:-26:2", {50, 150, 250}, {-30, -28, -26}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
