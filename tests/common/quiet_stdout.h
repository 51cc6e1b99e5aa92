// Sends standard output to the null device for the life of the object: for
// tests that drive the console thousands of times, whose menus would flood the
// test log. Standard output is flushed on the way in and out, and fully
// buffered meanwhile (the C runtime on Windows treats the null device as a
// console and would write every line on its own, which is slow under Wine).
#pragma once

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

class QuietStdout {
public:
  QuietStdout() {
    std::fflush(stdout);
#if defined(_WIN32)
    saved_ = _dup(1);
    const char* null_device = "NUL";
#else
    saved_ = dup(1);
    const char* null_device = "/dev/null";
#endif
    if (saved_ >= 0 && std::freopen(null_device, "w", stdout) == nullptr) {
      restore();
      return;
    }
    std::setvbuf(stdout, buffer_, _IOFBF, sizeof(buffer_));
  }
  ~QuietStdout() {
    restore();
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

private:
  void restore() {
    if (saved_ < 0) {
      return;
    }
    std::fflush(stdout);
#if defined(_WIN32)
    _dup2(saved_, 1);
    _close(saved_);
#else
    dup2(saved_, 1);
    close(saved_);
#endif
    saved_ = -1;
  }

  int saved_ = -1;
  static inline char buffer_[1 << 16]; // stays stdout's buffer afterwards
};
