#include "tools/sweep/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

int terminal_width(int fd) {
  winsize size{};
  return ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

} // namespace

void draw_progress(size_t done, size_t total, const std::string& state) {
  char text[128];
  std::snprintf(text, sizeof(text), " %zu/%zu cases, %s", done, total, state.c_str());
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
