#include "tools/cli/shard.h"

#include <cstring>
#include <sstream>
#include <vector>

#include "tools/cli/tool.h"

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
  return o.sweep.shard_count == 0 || case_index % static_cast<size_t>(o.sweep.shard_count) ==
                                         static_cast<size_t>(o.sweep.shard_index);
}

std::string describe_grid(const Options& o) {
  char text[200];
  std::snprintf(text, sizeof(text), "--freqs %ld:%ld:%ld --presses %ld:%ld:%ld --directions %s",
                o.sweep.freqs.lo, o.sweep.freqs.hi, o.sweep.freqs.step, o.sweep.presses.lo,
                o.sweep.presses.hi, o.sweep.presses.step,
                o.sweep.normal && o.sweep.reverse ? "normal,reverse"
                : o.sweep.normal                  ? "normal"
                                                  : "reverse");
  std::string grid = text;
  for (size_t i = 0; i < o.sweep.delays.size(); ++i) {
    grid += (i == 0 ? " --delays " : ",") + std::to_string(o.sweep.delays[i]);
  }
  return grid;
}

namespace {

// The sweep's own entry of that name (another command's option may share it).
const OptionEntry* sweep_option(const std::string& name) {
  for (size_t i = 0; i < OPTION_COUNT; ++i) {
    std::stringstream commands(OPTION_TABLE[i].commands);
    for (std::string command; name == OPTION_TABLE[i].name && commands >> command;) {
      if (command == "sweep") {
        return &OPTION_TABLE[i];
      }
    }
  }
  return nullptr;
}

} // namespace

bool apply_recorded_options(const std::string& text, Options* o, std::string* why) {
  std::stringstream words(text);
  for (std::string word; words >> word;) {
    const OptionEntry* entry = word.rfind("--", 0) == 0 ? sweep_option(word.substr(2)) : nullptr;
    std::string value;
    if (entry == nullptr || (entry->argument != nullptr && !(words >> value)) ||
        !entry->apply(value.c_str(), o)) {
      *why = word + (value.empty() ? "" : " " + value);
      return false;
    }
  }
  return true;
}
