// Key scripts: keys at simulated times, for `run`, `process` and `sweep`.
//
//   SCRIPT := EVENT { SEP EVENT }        SEP: blanks, tabs, newlines or commas
//   EVENT  := TIME ":" KEY [ "*" COUNT ]
//   TIME   := seconds, a decimal number >= 0 ("5", "2.5", ".25")
//   KEY    := one printable character other than blank, ':', '*', ',' and '#'
//             | "space" | "enter" | "#" CODE (a decimal key code, 0 .. 255)
//   COUNT  := how many presses, 1 .. 100000
//
// Example: "0:n*29 5.0:r 10:space 12:enter". Times never go back. A key at time
// t is served before the block that starts at t (rounded up to the next block).
// A script presses at most key_script_most_keys(blocks) keys in all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct KeyEvent {
  uint64_t block; // served before this block is captured
  char key;
};

struct KeyScriptError {
  size_t position; // 1-based character of the script where the fault is
  std::string message;
};

// The most keys a script may press in a run of `blocks` blocks: as many as one
// COUNT gives (100000), and one more for each block. Every key is held until
// the run ends; no run needs more, and so a script cannot take more memory
// than the run's own record of its blocks.
uint64_t key_script_most_keys(uint64_t blocks);

// Parses `script` for a run of `blocks` blocks. On success returns true and
// fills `events` in order; on a fault (a script that presses more keys than
// key_script_most_keys(blocks) among them) returns false and fills `error`.
bool parse_key_script(const std::string& script, uint64_t blocks, std::vector<KeyEvent>* events,
                      KeyScriptError* error);

// Where the fault is and what is around it, for a message: "at character 9:
// MESSAGE" for a script of one line, "line 3, character 5: MESSAGE" for more,
// then the script's text around the fault on a line of its own and a caret
// under the fault on the next.
std::string describe_key_script_error(const std::string& script, const KeyScriptError& error);

// The block that starts at or next after `seconds`.
uint64_t block_at_seconds(double seconds);
