// The console keyboard, one of the two groups of calls that cross to the
// platform. Each platform provides both; the build links one implementation.
//
// Contract:
// - console_key_waiting() never blocks and consumes nothing. It is true while a
//   key press with a code is queued, and while the second code of a two-code
//   key is still to be read.
// - console_read_key() waits for one key press and returns its code, with no
//   echo and no line buffering. Enter gives 13, space 32, letters as typed. A
//   key without a character (arrows, function keys) gives 0 or 224, and its
//   second code comes on the next read.
// - Both read the console's own keyboard, never redirected standard input.
#pragma once

bool console_key_waiting();
int console_read_key();
