// The files a command writes, handled the way careful Unix tools handle them.
//
// Every output is checked before the command starts, so that a long run never
// ends in "cannot write":
// - a new file: its folder must exist and be writable;
// - an existing regular file: it is replaced whole at the end (written beside
//   it, then renamed over it), keeping its mode; a read-only one is refused
//   unless --force is given;
// - a symbolic link: the file it points to is written, the link stays; a
//   link in a sticky folder anyone may write in (/tmp) is followed only where
//   it is the caller's or the folder owner's (the kernel's rule for such
//   links, applied whether or not fs.protected_symlinks is on);
// - a device, a pipe or a FIFO: opened at the check, written through at the
//   end, never renamed over;
// - "-" (where a command takes it), /dev/stdout, /dev/stderr, /dev/fd/N: that
//   descriptor, written through, whatever it points to;
// - a folder, a socket, or a file that is also an input or another output: refused.
//
// While a command runs, what it writes goes to a temporary file (beside the
// target, or in TMPDIR for what is written through), but for the sweep's
// CSV, which is written in place as its cases finish (output_open_rows:
// nothing written is lost whatever ends the sweep), by one sweep at a time
// (output_lock). What goes through is copied to its target when it is
// finished; the files are put in place only once every output of the command
// is written, so that a failure (a reader that went away, as a pipe into
// head, among them) puts none in place.
// SIGINT, SIGTERM and SIGHUP remove every temporary file before the process
// ends (one that the process was started with ignored, as under nohup, stays
// ignored), and so does every failure; a write error (a full disk, /dev/full,
// a closed pipe) is reported.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

struct OutputFile {
  enum Kind { UNUSED, TO_STDOUT, NEW_FILE, REPLACE_FILE, WRITE_THROUGH };
  std::string option; // how the command line names it: "--csv", "OUT"
  std::string given;  // the name as given
  std::string target; // the file written, symbolic links followed
  Kind kind = UNUSED;
  struct stat existing {}; // REPLACE_FILE, WRITE_THROUGH
  int fd = -1;             // the temporary file, while open
  int through = -1;        // TO_STDOUT, WRITE_THROUGH: the target, opened at the check
  int lock = -1;           // the sweep's CSV: holds its lock (output_lock) until the end
  std::string temp;

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile(); // discards what was not committed
  bool used() const {
    return kind != UNUSED;
  }
  // "--csv 'sweep.csv'"
  std::string name() const;
};

// Checks one output before the run. An empty `given` leaves it unused.
bool output_check(OutputFile* out, const char* option, const std::string& given, bool force,
                  bool allow_stdout, std::string* why);

// Refuses two outputs that name one file (character devices such as /dev/null
// excepted) and an output that is the file `input` (nullptr: no input).
bool outputs_distinct(const std::vector<const OutputFile*>& outputs, const struct stat* input,
                      std::string* why);

// Creates the temporary file; out->fd is open for writing (and seekable).
bool output_open(OutputFile* out, std::string* why);

// The sweep's CSV: rows appended as they come, so that whatever was written is
// in the file, whatever ends the process (SIGKILL, a power cut). Writes `text`
// first, then out->fd goes on at the end of the file:
// - a new file is made (exclusively) with `text`;
// - an existing file with `resume`: `text` is what it holds so far (up to its
//   last whole line); it is appended in place, after a cut last line is cut
//   off (anything more is refused), and where `text` differs from it (its '#'
//   lines brought up to date) it is first replaced whole by `text`;
// - an existing file without `resume` (--force): replaced by `text` now,
//   before anything is appended (written beside it and renamed over it, so
//   that the file is always either the old one whole or the new one);
// - a device, a pipe or standard output: written straight to it.
// output_close closes it; nothing is put in place, it is there already.
// A file is locked as output_lock locks it, the new one in place of the old:
// a file made here from the moment it is made, one replaced here before the
// new one takes its name.
bool output_open_rows(OutputFile* out, const std::string& text, bool resume, std::string* why);

// The sweep's CSV is written by one sweep at a time: an existing file is
// locked (flock, exclusive) from the check on, for as long as `out` lives, so
// that a second sweep on it is refused before it reads or writes anything.
// False when another process holds the lock, or the file cannot be opened.
// Nothing to lock (true) for anything but an existing file, and on a file
// system that keeps no such locks.
bool output_lock(OutputFile* out, std::string* why);

// Finishes what was written: a file's temporary file is synced and closed,
// ready to be put in place; what goes through to a device, a pipe or standard
// output is copied there now (a reader that went away fails here, with EPIPE).
// On failure the temporary file is gone.
bool output_close(OutputFile* out, std::string* why);

// Renames a closed file's temporary file over its target (nothing for what
// went through). Done for every output of a command only once all of them
// were written, so that a command that fails puts none in place. On failure
// the target is untouched and the temporary file is gone.
bool output_put_in_place(OutputFile* out, std::string* why);

// Removes the temporary file, if any.
void output_discard(OutputFile* out);

// The signals that came to a command that stops on them (outputs_catch_signals).
struct CaughtSignals {
  std::atomic<int> first{0}; // the first one's number; 0 while none came
  std::atomic<int> count{0};
  // A second one ends the process as by default (the temporary files, and a
  // folder made and still empty, removed): for a command whose first stop
  // waits on something that may not come, as a device's next block.
  bool second_ends = false;
};

// Signals: by default SIGINT, SIGTERM and SIGHUP remove the temporary files and
// end the process with the signal; one that was ignored when the process
// started (nohup) stays ignored. With `caught`, every one of them is only
// counted there: the command stops and keeps what it has, and decides itself
// what a second one does (the sweep keeps every finished case whatever comes).
// nullptr puts the default back.
void outputs_catch_signals(CaughtSignals* caught);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread; returns the mask
// before. Threads started while they are blocked never take them, so the
// handler always runs in the thread that started them.
#ifndef _WIN32 // no signal masks there (nor threads that take signals)
sigset_t block_signals();
#endif

// A folder of outputs (--save-ir DIR, for DIR/left.wav and DIR/right.wav),
// checked before any work as the files are:
// - one that is not there is made (its parent must be); output_folder_unmake
//   removes it again, and so does SIGINT, SIGTERM or SIGHUP ending the
//   process, only while it is still empty;
// - one that already holds any of `files` is refused unless `force`: what is
//   in it was measured or made before, and is not replaced behind the user's
//   back;
// - anything else by that name is refused.
// *why says which folder and why ("cannot make the folder 'a/b': its parent
// 'a' does not exist").
struct OutputFolder {
  std::string path;
  bool made = false; // by output_folder_make, and not yet removed
};
bool output_folder_make(OutputFolder* folder, const std::string& path,
                        const std::vector<std::string>& files, bool force, std::string* why);

// Removes the folder output_folder_make made, while it is empty; one that was
// there before, or that holds anything now, stays.
void output_folder_unmake(OutputFolder* folder);

// The program's own printf output (menus and status lines) goes to `log`
// (opened, or /dev/null when unused) from now on. Returns the FILE for the
// tool's own output: the original standard output. nullptr on failure.
FILE* divert_program_output(OutputFile* log, std::string* why);

// Flushes the program's output; false when writing it failed.
bool finish_program_output(std::string* why);
