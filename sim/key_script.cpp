#include "sim/key_script.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/anc.h"
#include "sim/printable.h"

namespace {

constexpr long MAX_COUNT = 100000;
constexpr double MAX_SECONDS = 1.0e7;

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',';
}

struct Cursor {
  const std::string& text;
  size_t at;
  bool done() const {
    return at >= text.size();
  }
  char peek() const {
    return done() ? '\0' : text[at];
  }
};

bool fail(KeyScriptError* error, size_t at, const std::string& message) {
  error->position = at + 1;
  error->message = message;
  return false;
}

bool starts_with_word(const Cursor& c, const char* word) {
  size_t n = 0;
  while (word[n] != '\0') {
    if (c.at + n >= c.text.size() ||
        std::tolower(static_cast<unsigned char>(c.text[c.at + n])) != word[n]) {
      return false;
    }
    ++n;
  }
  const size_t end = c.at + n;
  return end >= c.text.size() || is_separator(c.text[end]) || c.text[end] == '*';
}

} // namespace

std::string describe_key_script_error(const std::string& script, const KeyScriptError& error) {
  constexpr size_t SIDE = 36; // characters shown on each side of the fault in a long line
  const size_t at = error.position == 0 ? 0 : std::min(error.position - 1, script.size());
  const size_t line_start = at == 0 ? 0 : script.rfind('\n', at - 1) + 1;
  size_t line_end = script.find('\n', at);
  line_end = line_end == std::string::npos ? script.size() : line_end;
  const bool one_line =
      script.find('\n') == std::string::npos || script.find('\n') == script.size() - 1;
  char place[64];
  if (one_line) {
    std::snprintf(place, sizeof(place), "at character %zu", error.position);
  } else {
    const size_t line =
        1 + static_cast<size_t>(std::count(script.begin(), script.begin() + at, '\n'));
    std::snprintf(place, sizeof(place), "line %zu, character %zu", line, at - line_start + 1);
  }
  size_t from = line_start;
  size_t to = line_end;
  std::string before;
  std::string after;
  if (at - from > SIDE) {
    from = at - SIDE;
    before = "...";
  }
  if (to - at > SIDE) {
    to = at + SIDE;
    after = "...";
  }
  // Blanks for tabs keep the caret under the fault; anything else that is no
  // text is shown escaped, and the caret moves with it.
  auto shown = [&](size_t begin, size_t end) {
    std::string text = script.substr(begin, end - begin);
    for (char& c : text) {
      c = c == '\t' || c == '\r' ? ' ' : c;
    }
    return printable_text(text);
  };
  const std::string up_to_fault = shown(from, at);
  return std::string(place) + ": " + error.message + "\n  " + before + up_to_fault + shown(at, to) +
         after + "\n  " + std::string(before.size() + printable_width(up_to_fault), ' ') + "^";
}

uint64_t block_at_seconds(double seconds) {
  // A hair below each block boundary still counts as that boundary, so that
  // decimal times such as 0.1 land on the block they name.
  const double blocks = seconds * SAMPLE_RATE / BLOCK_LENGTH;
  return static_cast<uint64_t>(std::ceil(blocks - 1e-9));
}

uint64_t key_script_most_keys(uint64_t blocks) {
  const uint64_t most = static_cast<uint64_t>(MAX_COUNT);
  return blocks > UINT64_MAX - most ? UINT64_MAX : most + blocks;
}

bool parse_key_script(const std::string& script, uint64_t blocks, std::vector<KeyEvent>* events,
                      KeyScriptError* error) {
  events->clear();
  const uint64_t most_keys = key_script_most_keys(blocks);
  Cursor c{script, 0};
  double last_time = 0.0;
  for (;;) {
    while (!c.done() && is_separator(c.peek())) {
      ++c.at;
    }
    if (c.done()) {
      return true;
    }

    // TIME
    const size_t time_at = c.at;
    size_t digits = 0;
    bool point = false;
    while (!c.done() &&
           (std::isdigit(static_cast<unsigned char>(c.peek())) || (c.peek() == '.' && !point))) {
      if (c.peek() == '.') {
        point = true;
      } else {
        ++digits;
      }
      ++c.at;
    }
    if (digits == 0) {
      return fail(error, time_at, "expected a time in seconds");
    }
    const double time = std::strtod(script.substr(time_at, c.at - time_at).c_str(), nullptr);
    if (time > MAX_SECONDS) {
      return fail(error, time_at, "the time is too large");
    }
    if (time < last_time) {
      return fail(error, time_at, "times must not go back");
    }
    last_time = time;
    if (c.peek() != ':') {
      return fail(error, c.at, "expected ':' after the time");
    }
    ++c.at;

    // KEY
    const size_t key_at = c.at;
    int key = -1;
    if (starts_with_word(c, "space")) {
      key = ' ';
      c.at += 5;
    } else if (starts_with_word(c, "enter")) {
      key = 13;
      c.at += 5;
    } else if (c.peek() == '#') {
      ++c.at;
      const size_t code_at = c.at;
      long code = 0;
      while (!c.done() && std::isdigit(static_cast<unsigned char>(c.peek())) && code <= 255) {
        code = code * 10 + (c.peek() - '0');
        ++c.at;
      }
      if (c.at == code_at || code > 255) {
        return fail(error, code_at, "expected a key code from 0 to 255 after '#'");
      }
      key = static_cast<int>(code);
    } else if (!c.done() && std::isgraph(static_cast<unsigned char>(c.peek())) && c.peek() != ':' &&
               c.peek() != '*' && c.peek() != ',') {
      key = static_cast<unsigned char>(c.peek());
      ++c.at;
    } else {
      return fail(error, key_at, "expected a key: a character, 'space', 'enter' or '#code'");
    }

    // [* COUNT]
    long count = 1;
    if (c.peek() == '*') {
      ++c.at;
      const size_t count_at = c.at;
      count = 0;
      while (!c.done() && std::isdigit(static_cast<unsigned char>(c.peek())) &&
             count <= MAX_COUNT) {
        count = count * 10 + (c.peek() - '0');
        ++c.at;
      }
      if (c.at == count_at || count < 1 || count > MAX_COUNT) {
        return fail(error, count_at, "expected a count from 1 to 100000 after '*'");
      }
    }
    if (!c.done() && !is_separator(c.peek())) {
      return fail(error, c.at, "expected a blank or ',' between keys");
    }
    // Checked before the keys are made: a short script can press very many.
    if (events->size() + static_cast<uint64_t>(count) > most_keys) {
      char text[200];
      std::snprintf(text, sizeof(text),
                    "more keys than a run of %.10g s takes: at most %llu (100000, and one for "
                    "each of its %llu blocks)",
                    static_cast<double>(blocks) * BLOCK_LENGTH / SAMPLE_RATE,
                    static_cast<unsigned long long>(most_keys),
                    static_cast<unsigned long long>(blocks));
      return fail(error, time_at, text);
    }
    const uint64_t block = block_at_seconds(time);
    for (long i = 0; i < count; ++i) {
      events->push_back(KeyEvent{block, static_cast<char>(key)});
    }
  }
}
