// anc-room process: a recorded microphone file through the canceller, open loop.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "canceller/canceller.h"
#include "console/console.h"
#include "sim/key_script.h"
#include "sim/printable.h"
#include "sim/room_model.h"
#include "tools/cli/tool.h"
#include "tools/report/wav_header.h"

namespace {

constexpr const char* NAME = "process";

std::string describe_format(const SF_INFO& info) {
  const int major = info.format & SF_FORMAT_TYPEMASK;
  const int minor = info.format & SF_FORMAT_SUBMASK;
  SF_FORMAT_INFO major_info{major, nullptr, nullptr};
  SF_FORMAT_INFO minor_info{minor, nullptr, nullptr};
  sf_command(nullptr, SFC_GET_FORMAT_INFO, &major_info, sizeof(major_info));
  sf_command(nullptr, SFC_GET_FORMAT_INFO, &minor_info, sizeof(minor_info));
  char text[256];
  std::snprintf(text, sizeof(text), "%d channel%s, %d Hz, %s (%s)", info.channels,
                info.channels == 1 ? "" : "s", info.samplerate,
                minor_info.name != nullptr ? minor_info.name : "unknown encoding",
                major_info.name != nullptr ? major_info.name : "unknown container");
  return text;
}

// IN when it is no regular file (a pipe, standard input from one): a thread
// passes its bytes on to a pipe of the tool's, which libsndfile reads as it
// would read IN, and keeps the bytes that the header's checks read: those up
// to the samples and those after them. So a stream is checked as a file is,
// once it has ended.
struct StreamRelay {
  int from = -1;
  int pipe_out = -1; // libsndfile's end
  int pipe_in = -1;  // the thread's
  std::mutex lock;   // over what follows
  WavStream stream;
  int error = 0; // the errno of a failed read
  std::thread thread;
};

void relay_stream(StreamRelay* r) {
  std::vector<unsigned char> buffer(1 << 16);
  for (bool passing = true; passing;) {
    const ssize_t got = read(r->from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      std::lock_guard<std::mutex> hold(r->lock);
      r->stream.ended = got == 0;
      r->error = got < 0 ? errno : 0;
      break;
    }
    {
      std::lock_guard<std::mutex> hold(r->lock);
      wav_stream_keep(&r->stream, buffer.data(), static_cast<size_t>(got));
    }
    for (ssize_t done = 0; passing && done < got;) {
      const ssize_t put = write(r->pipe_in, buffer.data() + done, static_cast<size_t>(got - done));
      // A closed other end (EPIPE): the tool wants no more of IN.
      passing = put >= 0 || errno == EINTR;
      done += put > 0 ? put : 0;
    }
  }
  close(r->pipe_in);
}

// Starts the relay from `fd`; null (with errno) when it cannot. Its thread
// takes none of the signals the outputs clean up after (output.h), nor
// SIGPIPE, which its write into a closed pipe would raise.
StreamRelay* start_relay(int fd) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return nullptr;
  }
  StreamRelay* r = new StreamRelay;
  r->from = fd;
  r->pipe_out = ends[0];
  r->pipe_in = ends[1];
  sigset_t quiet, before;
  sigemptyset(&quiet);
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    sigaddset(&quiet, signo);
  }
  pthread_sigmask(SIG_BLOCK, &quiet, &before);
  r->thread = std::thread(relay_stream, r);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return r;
}

// A relay whose stream is not read to its end: its thread may wait on IN for
// as long as the tool runs, so it is left to the tool's exit (and its end of
// the pipe closed, which ends the thread at its next write).
void abandon_relay(StreamRelay* r) {
  // Still reachable at exit: a static vector would be destroyed before.
  static std::vector<StreamRelay*>* const abandoned = new std::vector<StreamRelay*>;
  close(r->pipe_out);
  r->thread.detach();
  abandoned->push_back(r);
}

struct FileBytes {
  int fd;
  off_t base; // where the file starts in fd
};

bool file_read_at(const void* source, long long at, unsigned char* bytes, size_t n) {
  const FileBytes& f = *static_cast<const FileBytes*>(source);
  return at >= 0 && pread(f.fd, bytes, n, f.base + at) == static_cast<ssize_t>(n);
}

struct Input {
  std::string name;
  int fd = -1; // IN, opened (standard input for '-')
  bool own_fd = false;
  StreamRelay* relay = nullptr; // where IN is no regular file
  SNDFILE* file = nullptr;
  SF_INFO info{};
  // IN's chunks, known before the samples are read for a regular file and
  // after its end for a stream.
  WavLayout layout;
  long long size = -1; // IN's bytes (-1: not known)
  // What the header says and what is there, in bytes of samples (-1: unknown).
  long long declared_bytes = -1;
  long long present_bytes = -1;
  ~Input() {
    if (file != nullptr) {
      sf_close(file);
    }
    if (relay != nullptr) {
      abandon_relay(relay);
    }
    if (own_fd) {
      close(fd);
    }
  }
};

// The file behind IN, before anything of it is read. A folder is called one
// (libsndfile would say "Format not recognised").
bool identify_input(const std::string& name, struct stat* st) {
  const int status = name == "-" ? fstat(STDIN_FILENO, st) : stat(name.c_str(), st);
  if (status != 0 || S_ISDIR(st->st_mode)) {
    report_error(NAME, "cannot read '%s': %s", printable_text(name).c_str(),
                 std::strerror(status != 0 ? errno : EISDIR));
    return false;
  }
  return true;
}

// The header's length of the samples, and how much of it is there where that
// is known. A file other than WAV has the length libsndfile gives.
void count_samples(Input* in) {
  const WavLayout& layout = in->layout;
  if (layout.data_at >= 0 && layout.data_size_unknown) {
    // The samples are what the file holds after the data chunk's header.
    in->declared_bytes = in->size >= 0 ? std::max(0LL, in->size - layout.data_at) : -1;
    in->present_bytes = in->declared_bytes;
  } else if (layout.data_at >= 0) {
    in->declared_bytes = layout.data_size;
    if (in->size >= 0) {
      in->present_bytes = std::max(
          0LL, std::min(static_cast<long long>(layout.data_size), in->size - layout.data_at));
    }
  } else if (in->info.frames > 0 && in->info.frames < SF_COUNT_MAX / 4) {
    in->declared_bytes = static_cast<long long>(in->info.frames) * 2;
  }
}

// The first of the header's faults that make IN unreadable, as the refusal.
bool refuse_fatal_faults(const Input& in) {
  for (const WavFault& fault : wav_layout_faults(in.layout)) {
    if (fault.fatal) {
      report_error(NAME, "cannot read '%s': %s", printable_text(in.name).c_str(),
                   fault.text.c_str());
      return true;
    }
  }
  return false;
}

bool open_input(Input* in, const std::string& name) {
  in->name = name;
  const bool from_stdin = name == "-";
  in->fd = from_stdin ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
  in->own_fd = !from_stdin && in->fd >= 0;
  struct stat st {};
  if (in->fd < 0 || fstat(in->fd, &st) != 0) {
    report_error(NAME, "cannot read '%s': %s", printable_text(name).c_str(), std::strerror(errno));
    return false;
  }
  int read_from = in->fd;
  if (S_ISREG(st.st_mode)) {
    // Standard input may stand past the file's start: the file is read from there.
    const off_t at = from_stdin ? lseek(in->fd, 0, SEEK_CUR) : 0;
    const FileBytes bytes{in->fd, at > 0 ? at : 0};
    in->size = static_cast<long long>(st.st_size) - bytes.base;
    in->layout = read_wav_layout({file_read_at, &bytes, in->size});
    if (refuse_fatal_faults(*in)) {
      return false;
    }
  } else {
    in->relay = start_relay(in->fd);
    if (in->relay == nullptr) {
      report_error(NAME, "cannot read '%s': %s", printable_text(name).c_str(),
                   std::strerror(errno));
      return false;
    }
    read_from = in->relay->pipe_out;
  }
  in->file = sf_open_fd(read_from, SFM_READ, &in->info, SF_FALSE);
  if (in->relay != nullptr) {
    // Whatever libsndfile read of the header, the relay has looked at.
    std::lock_guard<std::mutex> hold(in->relay->lock);
    in->layout = read_wav_layout(wav_stream_bytes(in->relay->stream));
  }
  if (in->file == nullptr) {
    if (!refuse_fatal_faults(*in)) {
      report_error(NAME, "cannot read '%s': %s", printable_text(name).c_str(),
                   sf_strerror(nullptr));
    }
    return false;
  }
  const bool wanted = in->info.channels == 1 && in->info.samplerate == SAMPLE_RATE &&
                      (in->info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
  if (!wanted) {
    report_error(NAME, "'%s': expected mono 16-bit PCM at 8000 Hz, found %s",
                 printable_text(name).c_str(), describe_format(in->info).c_str());
    return false;
  }
  if (in->info.frames <= 0) {
    report_error(NAME, "'%s': the file holds no samples", printable_text(name).c_str());
    return false;
  }
  count_samples(in);
  return true;
}

// After the samples: a stream is read to its end (by the relay, what
// libsndfile leaves of it drained here), for what follows the samples and
// IN's length. False (reported) when reading IN failed.
bool finish_input(Input* in, bool stopped) {
  StreamRelay* r = in->relay;
  if (r == nullptr || stopped) {
    return true;
  }
  std::vector<unsigned char> rest(1 << 16);
  for (;;) {
    const ssize_t got = read(r->pipe_out, rest.data(), rest.size());
    if (got == 0 || (got < 0 && errno != EINTR)) {
      break;
    }
  }
  r->thread.join();
  in->relay = nullptr;
  close(r->pipe_out);
  const int error = r->error;
  if (r->stream.ended) {
    in->layout = read_wav_layout(wav_stream_bytes(r->stream));
    in->size = r->stream.total;
    count_samples(in);
  }
  delete r;
  if (error != 0) {
    report_error(NAME, "'%s': read failed: %s", printable_text(in->name).c_str(),
                 std::strerror(error));
    return false;
  }
  return true;
}

// The blocks the input holds, as far as libsndfile knows before reading it;
// where it does not (a pipe), the most a WAV file's samples fill.
uint64_t input_blocks(const Input& in) {
  constexpr sf_count_t WAV_MOST_FRAMES = sf_count_t{1} << 31; // 4 GiB of 16-bit samples
  const sf_count_t frames =
      in.info.frames > 0 && in.info.frames < WAV_MOST_FRAMES ? in.info.frames : WAV_MOST_FRAMES;
  return static_cast<uint64_t>((frames + BLOCK_LENGTH - 1) / BLOCK_LENGTH);
}

struct Processed {
  uint64_t blocks = 0;
  long long samples_read = 0;
  int padded = 0; // samples of silence after the last partial block
  uint64_t guard_events = 0;
  size_t keys_left = 0;
  bool stopped = false; // by Enter in the script
};

// Block by block: the keys due, then the canceller, then the output.
bool process_blocks(Input* in, const std::vector<KeyEvent>& keys, SNDFILE* out,
                    const std::string& out_name, Processed* done) {
  static CancellerState canceller;
  canceller_init(&canceller);
  GuardDetector guard;
  guard_detector_init(&guard);
  size_t next_key = 0;
  for (;; ++done->blocks) {
    while (next_key < keys.size() && keys[next_key].block <= done->blocks) {
      const char key = keys[next_key++].key;
      console_handle_key(&canceller, key);
      if (key == KEY_ENTER) {
        done->stopped = true;
        return true;
      }
    }
    CaptureBlock mic;
    std::memset(&mic, 0, sizeof(mic));
    const sf_count_t got = sf_readf_short(in->file, mic.samples, BLOCK_LENGTH);
    if (got <= 0) {
      if (sf_error(in->file) != SF_ERR_NO_ERROR) {
        report_error(NAME, "'%s': read failed: %s", printable_text(in->name).c_str(),
                     sf_strerror(in->file));
        return false;
      }
      done->keys_left = keys.size() - next_key;
      return true;
    }
    done->samples_read += got;
    PlaybackBlock played;
    canceller_process_block(&canceller, &mic, &played);
    done->guard_events += static_cast<uint64_t>(guard_detector_feed(&guard, &played));
    if (sf_writef_short(out, &played.frames[0].left, BLOCK_LENGTH) != BLOCK_LENGTH) {
      report_error(NAME, "OUT '%s': write failed: %s", printable_text(out_name).c_str(),
                   sf_strerror(out));
      return false;
    }
    if (got < BLOCK_LENGTH) {
      done->padded = BLOCK_LENGTH - static_cast<int>(got);
      ++done->blocks;
      done->keys_left = keys.size() - next_key;
      return true;
    }
  }
}

const char* plural(long long n) {
  return n == 1 ? "" : "s";
}

void warn_about_input(const Input& in, const Processed& done) {
  for (const WavFault& fault : wav_layout_faults(in.layout)) {
    // A stream's fault that a file is refused for is found after its samples
    // (a second data chunk).
    report_warning(NAME, "'%s': %s%s", printable_text(in.name).c_str(), fault.text.c_str(),
                   fault.fatal ? "; the first one's samples were processed" : "");
  }
  if (!done.stopped && in.declared_bytes > 0) {
    const long long present = in.present_bytes >= 0 ? in.present_bytes : done.samples_read * 2;
    if (present < in.declared_bytes) {
      const long long missing = in.declared_bytes / 2 - present / 2;
      report_warning(NAME,
                     "'%s' ends before its header says: %lld of %lld samples are there (%.3f of "
                     "%.3f s), %lld sample%s (%.3f s) %s missing%s",
                     printable_text(in.name).c_str(), present / 2, in.declared_bytes / 2,
                     static_cast<double>(present / 2) / SAMPLE_RATE,
                     static_cast<double>(in.declared_bytes / 2) / SAMPLE_RATE, missing,
                     plural(missing), static_cast<double>(missing) / SAMPLE_RATE,
                     missing == 1 ? "is" : "are",
                     present % 2 != 0 ? "; the last sample is cut in half (1 of its 2 bytes)" : "");
    }
  }
  const long long uncounted = in.layout.uncounted_bytes;
  if (!done.stopped && uncounted > 0) {
    const long long counted = done.samples_read;
    const long long extra = uncounted / 2;
    if (extra == 0) {
      report_warning(NAME,
                     "'%s' holds more than its header says: a last byte (half a sample) after "
                     "its %lld sample%s (%.3f s) is ignored",
                     printable_text(in.name).c_str(), counted, plural(counted),
                     static_cast<double>(counted) / SAMPLE_RATE);
    } else {
      report_warning(NAME,
                     "'%s' holds more than its header says: %lld sample%s (%.3f s) after its "
                     "%lld (%.3f s) %s ignored%s",
                     printable_text(in.name).c_str(), extra, plural(extra),
                     static_cast<double>(extra) / SAMPLE_RATE, counted,
                     static_cast<double>(counted) / SAMPLE_RATE,
                     extra == 1 && uncounted % 2 == 0 ? "is" : "are",
                     uncounted % 2 != 0 ? ", and a last byte (half a sample)" : "");
    }
  }
  if (done.padded > 0) {
    report_warning(NAME,
                   "'%s' ends in a partial block of %d sample%s; padded with %d sample%s of "
                   "silence to a full block",
                   printable_text(in.name).c_str(), BLOCK_LENGTH - done.padded,
                   plural(BLOCK_LENGTH - done.padded), done.padded, plural(done.padded));
  }
  if (done.keys_left > 0) {
    report_warning(NAME, "%zu key(s) scripted after the end ignored", done.keys_left);
  }
}

int process_command(const Options& o) {
  const std::string& in_name = o.operands[0];
  const std::string& out_name = o.operands[1];
  if (out_name.empty()) {
    report_error(NAME, "OUT takes a file name, not ''");
    return EXIT_USAGE;
  }
  struct stat in_stat {};
  if (!identify_input(in_name, &in_stat)) {
    return EXIT_FAILED;
  }
  OutputFile out, log;
  if (!check_outputs(NAME, {{&out, "OUT", out_name, true}, {&log, "--log", o.process.log, false}},
                     o.process.force, &in_stat)) {
    return EXIT_FAILED;
  }
  // With the output on standard output (as '-' or by any other name), the
  // tool's own line goes to standard error.
  struct stat stdout_stat {};
  const bool out_is_stdout =
      out.kind == OutputFile::TO_STDOUT ||
      (out.kind == OutputFile::WRITE_THROUGH && fstat(STDOUT_FILENO, &stdout_stat) == 0 &&
       stdout_stat.st_dev == out.existing.st_dev && stdout_stat.st_ino == out.existing.st_ino);
  Input in;
  if (!open_input(&in, in_name)) {
    return EXIT_FAILED;
  }
  // The script is read once the input's length is known: it bounds the keys.
  std::vector<KeyEvent> keys;
  int status = 0;
  if (!load_keys(NAME, o.process.keys, input_blocks(in), &keys, &status)) {
    return status;
  }
  std::string why;
  FILE* report = divert_program_output(&log, &why);
  if (report == nullptr || !output_open(&out, &why)) {
    report_error(NAME, "%s: %s",
                 report == nullptr ? printable_text(log.name()).c_str()
                                   : printable_text(out.name()).c_str(),
                 printable_text(why).c_str());
    return EXIT_FAILED;
  }
  SF_INFO info{};
  info.samplerate = SAMPLE_RATE;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* wav = sf_open_fd(out.fd, SFM_WRITE, &info, SF_FALSE);
  if (wav == nullptr) {
    report_error(NAME, "%s: %s", printable_text(out.name()).c_str(), sf_strerror(nullptr));
    return EXIT_FAILED;
  }
  Processed done;
  bool ok = process_blocks(&in, keys, wav, out_name, &done);
  ok = ok && finish_input(&in, done.stopped);
  if (sf_close(wav) != 0 && ok) {
    report_error(NAME, "%s: write failed: could not finish the file",
                 printable_text(out.name()).c_str());
    ok = false;
  }
  ok = ok && finish_output(NAME, &out, output_close(&out, &why), why);
  const bool program_written = finish_program_output(&why);
  ok = ok && finish_output(NAME, &log, program_written && output_close(&log, &why), why);
  if (!put_outputs_in_place(NAME, {&out, &log}, ok)) {
    std::fclose(report);
    return EXIT_FAILED;
  }
  warn_about_input(in, done);
  FILE* line_to = out_is_stdout ? stderr : report;
  std::fprintf(line_to, "processed %llu block%s (%.3f s) into '%s'; guard events: %llu\n",
               static_cast<unsigned long long>(done.blocks), done.blocks == 1 ? "" : "s",
               static_cast<double>(done.blocks) * BLOCK_LENGTH / SAMPLE_RATE,
               printable_text(out_name).c_str(),
               static_cast<unsigned long long>(done.guard_events));
  if (std::fclose(report) != 0) {
    report_error(NAME, "cannot write standard output: %s", std::strerror(errno));
    return EXIT_FAILED;
  }
  return 0;
}

} // namespace

extern const Command PROCESS_COMMAND = {
    NAME,
    "IN.wav OUT.wav",
    2,
    "a recorded microphone file through the canceller, open loop",
    "Feeds a recorded microphone (mono, 16-bit PCM, 8000 Hz) to the canceller block\n"
    "by block (200 samples, 25 ms), open loop, and writes the playback blocks it makes\n"
    "as a stereo 16-bit 8000 Hz WAV file: the tone on the left, the anti-noise on the\n"
    "right, one output block per input block. IN '-' reads standard input, OUT '-'\n"
    "writes standard output (never a terminal: redirect it or pipe it). Keys (the\n"
    "syntax below) are served between blocks, at times of the recording; Enter ends\n"
    "the output there.\n",
    "A trailing partial block is padded with silence to a full block, with a warning;\n"
    "a file whose samples end before its header says is processed as far as it goes,\n"
    "with a warning saying how much is missing; samples after those the header counts\n"
    "(not a chunk of their own) are ignored, with a warning saying how many. A WAV\n"
    "header's fields that disagree with its samples (the RIFF size, the block align,\n"
    "the byte rate, the valid bits, an odd data size) are read past with a warning;\n"
    "a sample rate of 0, no format chunk before the samples or two data chunks are\n"
    "refused (through a pipe the second data chunk comes after the samples: a\n"
    "warning). Standard input from a pipe is checked as a file is.\n"
    "\n"
    "IN and OUT must be different files: the same file is refused before anything is\n"
    "read. OUT is written beside its name and renamed over it at the end, so it is\n"
    "never left half written, and an existing OUT keeps its mode.\n"
    "\n" KEY_SCRIPT_NOTES "\n" OUTPUT_NOTES
    "Exit status: 0 done, 1 bad or unreadable input, an output that cannot be\n"
    "written, or OUT on standard output that is a terminal, 2 bad command line or\n"
    "key script.\n",
    process_command};
