/*
 * Gives the commands their common steps: messages on standard error, strict number parsing, CPU
 * and memory limits, key scripts, outputs and the choice of wave backend. Outputs pass through
 * check_outputs before the run, finish_output after each is written and put_outputs_in_place at
 * the end, with false carrying a failure onward. devices_begin and devices_end bracket a run,
 * because the backend, devices and message prefix they set are state shared by the whole wave
 * layer.
 */
#include "tools/cli/tool.h"

#ifdef __linux__
#include <sched.h>
#endif
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifndef ANC_ROOM_SYSTEM_WAVE
#include "platform/wave/wave_core.h"
#endif
#include "sim/printable.h"
#include "tools/cli/plot.h"

// The formatted text is written as it is, so callers pass file names through printable_text first.
void report_error(const char* command, const char* format, ...) {
  std::fprintf(stderr, "anc-room %s: ", command);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

void report_warning(const char* command, const char* format, ...) {
  std::fprintf(stderr, "anc-room %s: warning: ", command);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

namespace {

// The digits from `at` on; their count.
size_t skip_digits(const char* text, size_t at) {
  size_t n = 0;
  // Stops at the final NUL at the latest, since that is not a digit, so the scan never leaves the
  // string.
  while (text[at + n] >= '0' && text[at + n] <= '9') {
    ++n;
  }
  return n;
}

// [+-]DIGITS, or with `real` also [+-]DIGITS[.DIGITS][e[+-]DIGITS] and
// [+-].DIGITS[...]: what people write as numbers. strtod and strtol also take
// blanks before the number, and strtod hexadecimal, "inf" and "nan".
bool plain_decimal(const char* text, bool real) {
  if (text == nullptr) {
    return false;
  }
  // Digits on both sides of the point are counted together: "5." and ".5" pass, while "." and "-"
  // have none and fail.
  size_t at = text[0] == '+' || text[0] == '-' ? 1 : 0;
  size_t digits = skip_digits(text, at);
  at += digits;
  if (real && text[at] == '.') {
    const size_t fraction = skip_digits(text, at + 1);
    digits += fraction;
    at += 1 + fraction;
  }
  if (digits == 0) {
    return false;
  }
  if (real && (text[at] == 'e' || text[at] == 'E')) {
    // Reading one character past the 'e' is within the string, as it is at worst the final NUL. In
    // "1e-3" `at` goes from 1 to 3, one exponent digit follows and the scan ends at the NUL; "1e"
    // fails for want of a digit.
    at += text[at + 1] == '+' || text[at + 1] == '-' ? 2 : 1;
    const size_t exponent = skip_digits(text, at);
    if (exponent == 0) {
      return false;
    }
    at += exponent;
  }
  return text[at] == '\0';
}

} // namespace

bool parse_double(const char* text, double* value) {
  if (!plain_decimal(text, true)) {
    return false;
  }
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // refuse a good number. 1e999 is refused here.
  errno = 0;
  const double parsed = std::strtod(text, nullptr);
  if (errno != 0 || !std::isfinite(parsed)) {
    return false;
  }
  // "-0" is 0, as it is for a whole number: never recorded or shown as -0.
  *value = parsed == 0.0 ? 0.0 : parsed;
  return true;
}

bool parse_long(const char* text, long* value) {
  if (!plain_decimal(text, false)) {
    return false;
  }
  // Cleared for the same reason as in parse_double: a number too large for a long is told only by
  // errno, as strtol then returns the nearest limit.
  errno = 0;
  const long parsed = std::strtol(text, nullptr, 10);
  if (errno != 0) {
    return false;
  }
  *value = parsed;
  return true;
}

std::string format_hms(double seconds) {
  // Rounds up, so a part of a second still shows as one: 3722.2 becomes 3723, shown as 1:02:03.
  // Zero, a negative number and NaN all fail the comparison and give 0:00:00.
  const long total = seconds > 0.0 ? static_cast<long>(std::ceil(seconds)) : 0;
  char text[32];
  std::snprintf(text, sizeof(text), "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  return text;
}

int usable_cpus() {
#ifdef __linux__
  // A set as large as the kernel's: sched_getaffinity refuses a smaller one
  // (EINVAL) on a machine of more CPUs than cpu_set_t holds.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) {
      break;
    }
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int got = sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    // errno is read before CPU_FREE can change it. Only EINVAL is worth another try with a set
    // twice as large; any other failure falls back to the machine's count.
    const bool larger = got != 0 && errno == EINVAL;
    CPU_FREE(set);
    if (count > 0) {
      return count;
    }
    if (!larger) {
      break;
    }
  }
#endif
  // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

double memory_available() {
  double available = -1.0;
  if (FILE* info = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    double kib = -1.0;
    // The loop's work is all in its condition: it ends at the first line that matches or at the
    // end of the file, where `kib` is still -1 and the amount stays unknown.
    while (std::fgets(line, sizeof(line), info) != nullptr &&
           std::sscanf(line, "MemAvailable: %lf kB", &kib) != 1) {
    }
    std::fclose(info);
    available = kib < 0.0 ? -1.0 : kib * 1024.0;
  }
#ifndef _WIN32 // no address-space limit there, nor /proc: unknown
  rlimit limit{};
  // RLIMIT_AS bounds the whole address space, so what is already mapped has to be taken off. A
  // limit of 4 GiB with 1 GiB mapped leaves 3 GiB, and the smaller of that and MemAvailable is
  // returned.
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    double used = 0.0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      long pages = 0;
      // The first field of statm is the process's total size in pages. If it cannot be read,
      // nothing counts as used and the whole limit is taken as left.
      used = std::fscanf(statm, "%ld", &pages) == 1
                 ? static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE))
                 : 0.0;
      std::fclose(statm);
    }
    const double left = std::max(0.0, static_cast<double>(limit.rlim_cur) - used);
    available = available < 0.0 ? left : std::min(available, left);
  }
#endif
  return available;
}

namespace {

// The whole of `file`, or false with errno set; `*too_long` when it holds more
// than `most` bytes, of which no more is read then.
bool read_text(const std::string& file, size_t most, std::string* text, bool* too_long) {
  FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) {
    return false;
  }
  struct stat st {};
  // Asks the open stream and not the name, so the answer is about the very file that is read. A
  // folder needs its own test, because fopen can open one for reading on Linux.
  const bool known = fstat(fileno(in), &st) == 0;
  if (known && S_ISDIR(st.st_mode)) {
    std::fclose(in);
    // Set after fclose, which may itself change errno; load_keys reads it to say that the file is
    // a folder.
    errno = EISDIR;
    return false;
  }
  text->clear();
  // A file says how long it is; a device or a pipe is read up to the bound,
  // into room taken once.
  const bool regular = known && S_ISREG(st.st_mode);
  if (regular && static_cast<uint64_t>(st.st_size) > most) {
    std::fclose(in);
    *too_long = true;
    return true;
  }
  text->reserve(regular ? static_cast<size_t>(st.st_size) + 1 : most + 1);
  char chunk[65536];
  size_t got = 0;
  // Takes up to one byte more than `most`, and that extra byte is what shows that the input is too
  // long. With a bound of 10 and 12 bytes waiting, 11 are kept and the loop ends. This also bounds
  // a regular file that grows while it is read.
  while (text->size() <= most && (got = std::fread(chunk, 1, sizeof(chunk), in)) > 0) {
    text->append(chunk, std::min(got, most + 1 - text->size()));
  }
  const bool failed = std::ferror(in) != 0;
  // Kept across fclose so that the caller sees the read's error.
  const int error = errno;
  std::fclose(in);
  *too_long = text->size() > most;
  errno = error;
  return !failed;
}

} // namespace

// The option is the script itself unless it starts with '@'. `status` is written only on failure:
// EXIT_FAILED when the file cannot be read, EXIT_USAGE when the script is too long or does not
// parse.
bool load_keys(const char* command, const std::string& option, uint64_t blocks,
               std::vector<KeyEvent>* keys, int* status) {
  std::string script = option;
  std::string source = "key script";
  if (!option.empty() && option[0] == '@') {
    const std::string file = option.substr(1);
    bool too_long = false;
    if (!read_text(file, KEY_SCRIPT_MOST_BYTES, &script, &too_long)) {
      report_error(command, "--keys: cannot read the key script '%s': %s",
                   printable_text(file).c_str(),
                   errno == EISDIR ? "it is a folder" : std::strerror(errno));
      *status = EXIT_FAILED;
      return false;
    }
    if (too_long) {
      // The shift by 20 turns bytes into MiB: 67108864 is shown as 64.
      report_error(command,
                   "--keys: the key script '%s' is longer than %zu MiB: no run takes a script "
                   "that long",
                   printable_text(file).c_str(), KEY_SCRIPT_MOST_BYTES >> 20);
      *status = EXIT_USAGE;
      return false;
    }
    source = "key script '" + file + "'";
  }
  KeyScriptError error;
  if (!parse_key_script(script, blocks, keys, &error)) {
    report_error(command, "%s: %s", printable_text(source).c_str(),
                 describe_key_script_error(script, error).c_str());
    *status = EXIT_USAGE;
    return false;
  }
  return true;
}

void end_keys_at(const char* command, std::vector<KeyEvent>* keys, uint64_t blocks) {
  size_t dropped = 0;
  // Looking only at the back is enough because the keys are in order of time. A key exactly at
  // `blocks` is kept and comes before the Enter added below.
  while (!keys->empty() && keys->back().block > blocks) {
    keys->pop_back();
    ++dropped;
  }
  if (dropped > 0) {
    report_warning(command, "%zu key(s) scripted after %.3f s ignored", dropped,
                   static_cast<double>(blocks) * BLOCK_LENGTH / SAMPLE_RATE);
  }
  keys->push_back(KeyEvent{blocks, 13});
}

// Stops at the first fault and reports it. The order goes from each output alone, to outputs
// against each other and the input, to outputs against the responses, and last to the plots.
bool check_outputs(const char* command, const std::vector<OutputRequest>& outputs, bool force,
                   const struct stat* input, const std::vector<ReadFile>& reads) {
  std::string why;
  std::vector<const OutputFile*> files;
  for (const OutputRequest& r : outputs) {
    if (!output_check(r.file, r.option, r.given, force, r.allow_stdout, &why)) {
      report_error(command, "%s '%s': %s", r.option, printable_text(r.given).c_str(),
                   printable_text(why).c_str());
      return false;
    }
    // A WAV file or a picture is never written to a terminal, where it would
    // only garble the screen (a CSV or a log is text, and may go there).
    const bool binary = std::strcmp(r.option, "OUT") == 0 ||
                        std::strncmp(r.option, "--wav", 5) == 0 ||
                        std::strcmp(r.option, "--plot") == 0;
    if (binary && r.file->through >= 0 && isatty(r.file->through) == 1) {
      report_error(command,
                   "%s '%s': will not write %s to a terminal; name a file, or redirect "
                   "standard output to a file or pipe it",
                   r.option, printable_text(r.given).c_str(),
                   std::strcmp(r.option, "--plot") == 0 ? "a picture" : "a WAV file");
      return false;
    }
    files.push_back(r.file);
  }
  if (!outputs_distinct(files, input, &why)) {
    report_error(command, "%s", printable_text(why).c_str());
    return false;
  }
  // A response is read before anything is written, but an output over it
  // would lose the room it holds, perhaps measured on real devices.
  for (const ReadFile& read : reads) {
    struct stat st {};
    // A response that has no name, cannot be found or is not a regular file is passed over, as
    // there is no file here that an output could replace.
    if (read.name.empty() || stat(read.name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    for (const OutputFile* f : files) {
      // Device and inode together identify a file whatever name leads to it, so hard and symbolic
      // links are caught too. A new file has no existing one to compare.
      if (f->used() && f->kind != OutputFile::NEW_FILE && f->existing.st_dev == st.st_dev &&
          f->existing.st_ino == st.st_ino) {
        report_error(command, "%s is the response %s '%s' reads; the output must be another file",
                     printable_text(f->name()).c_str(), read.option,
                     printable_text(read.name).c_str());
        return false;
      }
    }
  }
  for (const OutputRequest& r : outputs) {
    if (!r.file->used() || std::strcmp(r.option, "--plot") != 0) {
      continue;
    }
    const std::string& name = r.given;
    // More than four characters are required, so a bare ".png" is not a name.
    const bool named = name.size() > 4 && (name.compare(name.size() - 4, 4, ".png") == 0 ||
                                           name.compare(name.size() - 4, 4, ".svg") == 0);
    // Only a file that is created or replaced needs the ending; a plot to any other kind of output
    // may have any name.
    if (!named &&
        (r.file->kind == OutputFile::NEW_FILE || r.file->kind == OutputFile::REPLACE_FILE)) {
      report_error(command, "--plot '%s': the name must end in .png or .svg (the picture's format)",
                   printable_text(name).c_str());
      return false;
    }
    if (!gnuplot_check(name, &why)) {
      report_error(command, "--plot '%s': %s", printable_text(r.given).c_str(),
                   printable_text(why).c_str());
      return false;
    }
  }
  return true;
}

bool finish_output(const char* command, OutputFile* out, bool written, const std::string& why) {
  // An output that was not asked for counts as done, so callers need not test for it.
  if (!out->used()) {
    return true;
  }
  if (!written) {
    report_error(command, "%s: %s", printable_text(out->name()).c_str(),
                 printable_text(why).c_str());
    output_discard(out);
    return false;
  }
  return true;
}

bool put_outputs_in_place(const char* command, const std::vector<OutputFile*>& outputs, bool ok) {
  for (OutputFile* out : outputs) {
    std::string why;
    // `ok` may turn false inside the loop. If the second of three outputs cannot be put in place,
    // the first stays, the third is discarded and the result is false.
    if (!ok) {
      output_discard(out);
    } else if (!output_put_in_place(out, &why)) {
      report_error(command, "%s: %s", printable_text(out->name()).c_str(),
                   printable_text(why).c_str());
      ok = false;
    }
  }
  return ok;
}

bool report_written(const char* command, FILE* report) {
  // Cleared so that a failure which sets no errno is reported as EIO and not with the text of some
  // earlier error.
  errno = 0;
  if (std::fflush(report) != 0) {
    report_error(command, "cannot write standard output: %s",
                 std::strerror(errno != 0 ? errno : EIO));
    return false;
  }
  return true;
}

int finish_report(const char* command, FILE* report, bool ok) {
  errno = 0;
  // fclose comes first in the condition so that the report is closed even when `ok` is already
  // false. It also writes what is still buffered, so its result can be the first sign of a full
  // disk or a closed pipe. The stream must not be used afterwards.
  if (std::fclose(report) != 0 && ok) {
    report_error(command, "cannot write standard output: %s",
                 std::strerror(errno != 0 ? errno : EIO));
    ok = false;
  }
  return ok ? 0 : EXIT_FAILED;
}

#ifndef ANC_ROOM_SYSTEM_WAVE // the wave core's backends
const WaveBackend* device_backend(const std::string& name) {
  return wave_find_backend_in(WAVE_DEVICE_BACKENDS, name.c_str());
}

const WaveBackend* devices_backend(const char* command, const Options& o) {
  // A backend named by the user is looked up and returned as it is, null included, without the
  // automatic choice or its message.
  if (!o.devices.backend.empty()) {
    return device_backend(o.devices.backend);
  }
  const char* reason = nullptr;
  const WaveBackend* backend = wave_backend_for_devices(
      o.devices.capture.empty() ? nullptr : o.devices.capture.c_str(),
      o.devices.playback.empty() ? nullptr : o.devices.playback.c_str(), &reason);
  // `reason` stays null unless the choice has something to tell the user.
  if (reason != nullptr) {
    std::fprintf(stderr, "anc-room %s: %s; using PipeWire's own API (--backend alsa keeps ALSA)\n",
                 command, reason);
  }
  return backend;
}

const WaveBackend* devices_begin(const WaveBackend* backend, const char* prefix, const Options& o) {
  // Must be read before wave_use_backend replaces it, as devices_end needs it to put the earlier
  // backend back.
  const WaveBackend* before = wave_current_backend();
  wave_use_backend(backend);
  wave_set_message_prefix(prefix);
  wave_use_devices(o.devices.capture.empty() ? nullptr : o.devices.capture.c_str(),
                   o.devices.playback.empty() ? nullptr : o.devices.playback.c_str());
  return before;
}

// Only the backend returns to its earlier value; the devices and the prefix are reset to null, so
// one begin and end pair must not be placed inside another.
void devices_end(const WaveBackend* before) {
  wave_use_devices(nullptr, nullptr);
  wave_use_backend(before);
  wave_set_message_prefix(nullptr);
}
#endif
