// The console keys on Windows: the C runtime's _kbhit and _getch read the
// console's own keyboard, never redirected standard input, without echo and
// without line buffering. _getch gives Enter as 13 and a key without a
// character as two codes, 0 or 224 and then its scan code; _kbhit stays true
// between the two, so the main loop reads the second code on its next pass.
//
// One addition to _kbhit: some C runtimes (Wine's) report only key presses that
// carry a character, so an arrow or function key alone would wait unseen until
// the next ordinary key. The key test therefore also looks, without removing
// anything, for a pressed navigation key (arrows, Home, End, Page Up/Down,
// Insert, Delete) in the console's input. Every C runtime's _getch turns those
// into two codes, so the read that follows never blocks; on a runtime whose
// _kbhit already sees them the addition changes nothing. Function keys are left
// out on purpose: Wine's _getch drops them, and a key test that announced one
// would leave the read waiting for the next key.
#include <windows.h>

#include <conio.h>

#include "console/keyboard.h"

namespace {

constexpr DWORD PEEK_RECORDS = 32;

bool is_navigation_key(WORD virtual_key) {
  return (virtual_key >= VK_PRIOR && virtual_key <= VK_DOWN) || virtual_key == VK_INSERT ||
         virtual_key == VK_DELETE;
}

// The console's keyboard, whatever standard input is; opened once.
HANDLE console_input() {
  static HANDLE input =
      CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  return input;
}

bool navigation_key_queued() {
  const HANDLE input = console_input();
  if (input == INVALID_HANDLE_VALUE) {
    return false;
  }
  INPUT_RECORD records[PEEK_RECORDS];
  DWORD count = 0;
  if (!PeekConsoleInputA(input, records, PEEK_RECORDS, &count)) {
    return false;
  }
  for (DWORD i = 0; i < count; ++i) {
    const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
    if (records[i].EventType == KEY_EVENT && key.bKeyDown && key.uChar.AsciiChar == 0 &&
        is_navigation_key(key.wVirtualKeyCode)) {
      return true;
    }
  }
  return false;
}

} // namespace

bool console_key_waiting() {
  return _kbhit() != 0 || navigation_key_queued();
}

int console_read_key() {
  return _getch();
}
