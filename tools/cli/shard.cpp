/*
 * Deals a sweep's cases out to shards, and turns its options into recorded text that can be read
 * back and compared. describe_grid and describe_sweep_room write the text; apply_recorded_options,
 * recorded_options_changed, recorded_option and recorded_line_key read it through shell_words,
 * which undoes the quoting of shell_word. The two must therefore change together. A recorded word
 * counts as an option only if OPTION_TABLE lists it for the sweep command.
 */
#include "tools/cli/shard.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "sim/printable.h"
#include "tools/cli/tool.h"

// Writes `index` and `count` only on success. "3/8" gives 3 and 8; "8/8" fails because an index
// stops at N - 1, and "1/2/3" fails because parse_long refuses the "2/3" after the first slash.
bool parse_shard(const char* text, long* index, long* count) {
  const char* slash = std::strchr(text, '/');
  if (slash == nullptr) {
    return false;
  }
  long k = 0;
  long n = 0;
  if (!parse_long(std::string(text, slash).c_str(), &k) || !parse_long(slash + 1, &n) || n < 1 ||
      n > MAX_SHARDS || k < 0 || k >= n) {
    return false;
  }
  *index = k;
  *count = n;
  return true;
}

bool in_shard(const Options& o, size_t case_index) {
  // A count of 0 means the sweep is not sharded, and testing it first also keeps the modulo from
  // dividing by zero. With index 1 of 3, cases 1, 4 and 7 are taken.
  return o.sweep.shard_count == 0 || case_index % static_cast<size_t>(o.sweep.shard_count) ==
                                         static_cast<size_t>(o.sweep.shard_index);
}

std::string describe_grid(const Options& o) {
  // Large enough for the longest grid: six 64-bit numbers of at most 20 characters and 51
  // characters of fixed text make 171, plus the final NUL.
  char text[200];
  std::snprintf(text, sizeof(text), "--freqs %ld:%ld:%ld --presses %ld:%ld:%ld --directions %s",
                o.sweep.freqs.lo, o.sweep.freqs.hi, o.sweep.freqs.step, o.sweep.presses.lo,
                o.sweep.presses.hi, o.sweep.presses.step,
                o.sweep.normal && o.sweep.reverse ? "normal,reverse"
                : o.sweep.normal                  ? "normal"
                                                  : "reverse");
  std::string grid = text;
  for (size_t i = 0; i < o.sweep.delays.size(); ++i) {
    // Delays of 0 and 5 become " --delays 0,5"; an empty list leaves the option out.
    grid += (i == 0 ? " --delays " : ",") + std::to_string(o.sweep.delays[i]);
  }
  return grid;
}

namespace {

// The sweep's own entry of that name (another command's option may share it).
const OptionEntry* sweep_option(const std::string& name) {
  for (size_t i = 0; i < OPTION_COUNT; ++i) {
    std::stringstream commands(OPTION_TABLE[i].commands);
    // Whole words are compared, so a command whose name only contains "sweep" does not match. The
    // name test in the condition passes over other entries without splitting their commands.
    for (std::string command; name == OPTION_TABLE[i].name && commands >> command;) {
      if (command == "sweep") {
        return &OPTION_TABLE[i];
      }
    }
  }
  return nullptr;
}

// The words of a recorded line as the shell splits them: at blanks, a word in
// single quotes taken whole ('\'' a quote within it, as shell_word writes).
std::vector<std::string> shell_words(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    // Quoted, escaped and bare pieces that touch form one word: 'it'\''s' is the piece "it", an
    // escaped quote and the piece "s", giving it's. The word is stored even when empty, so ''
    // survives as a word.
    while (i < text.size() && text[i] != ' ') {
      if (text[i] == '\'') {
        const size_t end = text.find('\'', i + 1);
        // A quote that is never closed takes the rest of the text.
        word += text.substr(i + 1, (end == std::string::npos ? text.size() : end) - i - 1);
        i = end == std::string::npos ? text.size() : end + 1;
      } else if (text[i] == '\\' && i + 1 < text.size()) {
        word += text[i + 1];
        i += 2;
      } else {
        word += text[i++];
      }
    }
    words.push_back(word);
  }
  return words;
}

constexpr const char* ROOM_LINE = "# room: ";

} // namespace

// A path as the shell takes it back: as it is when it holds only safe
// characters, else in single quotes.
std::string shell_word(const std::string& path) {
  // An empty path is not plain: it must become '' or it would vanish when the line is split again.
  const bool plain =
      !path.empty() && path.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                              "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789_-./+,:@%=") == std::string::npos;
  if (plain) {
    return path;
  }
  std::string quoted = "'";
  for (char ch : path) {
    // A single quote cannot be escaped inside single quotes, so the quoted part is closed, an
    // escaped quote is added and a new part is opened.
    quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  }
  return quoted + "'";
}

// Options are applied one by one, so on false `o` already holds those that came before the refused
// one.
bool apply_recorded_options(const std::string& text, Options* o, std::string* why) {
  const std::vector<std::string> words = shell_words(text);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const OptionEntry* entry = word.rfind("--", 0) == 0 ? sweep_option(word.substr(2)) : nullptr;
    std::string value;
    const bool valued = entry != nullptr && entry->argument != nullptr;
    if (valued && i + 1 < words.size()) {
      value = words[++i];
    }
    // The null test must come first, as it guards the call through `entry`. An option at the end
    // of the text that lacks its value is refused here, as is one whose value is ''; a flag is
    // applied with "".
    if (entry == nullptr || (valued && value.empty()) || !entry->apply(value.c_str(), o)) {
      *why = word + (value.empty() ? "" : " " + value);
      return false;
    }
  }
  return true;
}

std::string describe_sweep_room(const Options& o) {
  // describe_room's noise path, then its anti-noise path, then the background.
  const std::string room = describe_room(o.room);
  // The cuts rely on describe_room's order of options. The anti-noise part starts after its
  // leading blank, which is added again when the parts are joined, while the background part keeps
  // its own.
  const size_t anti = room.find(" --anti-gain ");
  const size_t background = room.find(" --background ", anti);
  std::string noise_part = room.substr(0, anti);
  std::string anti_part = room.substr(
      anti + 1, background == std::string::npos ? std::string::npos : background - anti - 1);
  if (!o.left_ir.empty()) {
    noise_part = "--left-ir ";
    noise_part += shell_word(o.left_ir);
  }
  if (!o.right_ir.empty()) {
    anti_part = "--right-ir ";
    anti_part += shell_word(o.right_ir);
  }
  std::string out = noise_part;
  out += ' ';
  out += anti_part;
  if (background != std::string::npos) {
    out += room.substr(background);
  }
  return out;
}

uint64_t response_fingerprint(const RoomResponse& response) {
  uint64_t hash = 14695981039346656037ULL;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(response.taps);
  for (size_t i = 0; i < static_cast<size_t>(response.length) * sizeof(double); ++i) {
    // The XOR comes before the multiplication, as FNV-1a requires, and the product wraps modulo
    // 2^64. Raw bytes are hashed, so even 0.0 and -0.0 give different fingerprints.
    hash = (hash ^ bytes[i]) * 1099511628211ULL;
  }
  return hash;
}

std::string describe_responses(const Options& o) {
  std::string lines;
  char line[120];
  // The file option decides whether a side is listed, whatever response its path points to; null
  // marks a side without a file.
  const std::pair<const char*, const RoomResponse*> sides[] = {
      {"left-ir", o.left_ir.empty() ? nullptr : o.room.noise_path.response},
      {"right-ir", o.right_ir.empty() ? nullptr : o.room.anti_path.response}};
  for (const auto& [name, response] : sides) {
    if (response != nullptr) {
      std::snprintf(line, sizeof(line), "# %s: %d taps, FNV-1a 64 %016" PRIx64 "\n", name,
                    response->length, response_fingerprint(*response));
      lines += line;
    }
  }
  return lines;
}

bool is_response_line(const std::string& line) {
  // These prefixes must match the names and the format that describe_responses writes.
  return line.rfind("# left-ir: ", 0) == 0 || line.rfind("# right-ir: ", 0) == 0;
}

namespace {

// A recorded line's options in order, each with its value ("" for a flag).
std::vector<std::pair<std::string, std::string>> recorded_options(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> options;
  const std::vector<std::string> words = shell_words(text);
  for (size_t i = 0; i < words.size(); ++i) {
    const OptionEntry* entry =
        words[i].rfind("--", 0) == 0 ? sweep_option(words[i].substr(2)) : nullptr;
    // Pairs words as apply_recorded_options does: the word after a valued option is its value even
    // if it starts with "--". An unknown word gets "" and the next word is an entry of its own.
    const bool valued = entry != nullptr && entry->argument != nullptr && i + 1 < words.size();
    options.emplace_back(words[i], valued ? words[i + 1] : "");
    i += valued ? 1 : 0;
  }
  return options;
}

} // namespace

std::string recorded_options_changed(const std::string& own, const std::string& file) {
  const auto own_options = recorded_options(own);
  const auto file_options = recorded_options(file);
  // A null `value` asks only whether the option is there, with any value.
  auto has = [](const std::vector<std::pair<std::string, std::string>>& options,
                const std::string& name, const std::string* value) {
    for (const auto& [n, v] : options) {
      if (n == name && (value == nullptr || v == *value)) {
        return true;
      }
    }
    return false;
  };
  // Appended piece by piece: written as sums, GCC 12 at -O3 warns of an
  // overlap in them that cannot happen (-Wrestrict).
  std::string changed;
  for (const auto& [name, value] : file_options) {
    if (!has(own_options, name, &value)) {
      changed += changed.empty() ? "" : " ";
      changed += name;
      if (!value.empty()) {
        changed += ' ';
        changed += shell_word(value);
      }
    }
  }
  // The leading blank is needed only after earlier text. The second missing response is joined
  // with " and ", so that both read "without --left-ir and --right-ir".
  const char* without = changed.empty() ? "without " : " without ";
  for (const char* response : {"--left-ir", "--right-ir"}) {
    if (has(own_options, response, nullptr) && !has(file_options, response, nullptr)) {
      changed += without;
      changed += response;
      without = " and ";
    }
  }
  return changed;
}

bool recorded_option(const std::string& text, const std::string& name, std::string* value) {
  for (const auto& [n, v] : recorded_options(text)) {
    // The first entry of that name wins; `value` is left alone when there is none.
    if (n == name) {
      *value = v;
      return true;
    }
  }
  return false;
}

std::string recorded_line_key(const std::string& line) {
  if (line.rfind(ROOM_LINE, 0) != 0) {
    return line;
  }
  std::string key = ROOM_LINE;
  const std::vector<std::string> words = shell_words(line.substr(std::strlen(ROOM_LINE)));
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      key += ' ';
    }
    // Quoting each word anew makes lines that differ only in quoting or blanks give one key.
    // "--left-ir a.wav --right-ir b.wav" becomes "--left-ir --right-ir".
    key += shell_word(words[i]);
    if (words[i] == "--left-ir" || words[i] == "--right-ir") {
      ++i; // the file's name
    }
  }
  return key;
}

std::string sweep_room_title(const Options& o) {
  std::string title;
  // The quotes are escaped after printable_text has run, so that it does not see the backslashes
  // added here.
  for (char c : printable_text(describe_sweep_room(o))) {
    if (c == '"') {
      title += '\\';
    }
    title += c;
  }
  return title;
}
