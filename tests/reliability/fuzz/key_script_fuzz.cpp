// Fuzz target over the key-script parser (sim/key_script.h), which
// reads --keys, given or from a file, and the message that quotes a fault.
//
// What must hold:
//   - a script that parses gives its keys in time order;
//   - a fault points into the script or just after its end, and its message
//     names that place and ends with a caret line;
//   - the parse is the same when run again (no state kept between scripts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/key_script.h"

namespace {

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string script(reinterpret_cast<const char*>(data), size);
  std::vector<KeyEvent> events;
  KeyScriptError error{};
  // An hour of blocks: the parser's budget of keys then stays far above what
  // an input of the fuzzer's sizes can press.
  const uint64_t blocks = block_at_seconds(3600.0);
  const bool parsed = parse_key_script(script, blocks, &events, &error);
  if (parsed) {
    for (size_t i = 1; i < events.size(); ++i) {
      check(events[i - 1].block <= events[i].block);
    }
  } else {
    check(error.position >= 1 && error.position <= script.size() + 1);
    check(!error.message.empty());
    const std::string said = describe_key_script_error(script, error);
    check(said.find(error.message) != std::string::npos);
    check(said.find('^') != std::string::npos);
  }
  std::vector<KeyEvent> again;
  KeyScriptError again_error{};
  check(parse_key_script(script, blocks, &again, &again_error) == parsed);
  check(again.size() == events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    check(again[i].block == events[i].block && again[i].key == events[i].key);
  }
  return 0;
}
