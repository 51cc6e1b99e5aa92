// The console keys on Windows: the C runtime's _kbhit and _getch read the
// console's own keyboard, never redirected standard input, without echo and
// without line buffering. _getch gives Enter as 13 and a key without a
// character as two codes, 0 or 224 and then its scan code; _kbhit stays true
// between the two, so the main loop reads the second code on its next pass.
#include <conio.h>

#include "console/keyboard.h"

bool console_key_waiting() {
  return _kbhit() != 0;
}

int console_read_key() {
  return _getch();
}
