// The program's single thread. It owns the rings and the canceller for the
// whole run and polls, without sleeping, the capture slot at the cursor and the
// keyboard: at most one block and one key per pass, so key commands change the
// canceller only between blocks and nothing needs a lock.
#include "app/run_program.h"

#include "audio/rings.h"
#include "canceller/canceller.h"
#include "console/console.h"
#include "console/keyboard.h"

int run_program() {
  // Both live for the whole run; static so that the 48 KB of slot memory and the
  // canceller's histories sit in fixed storage rather than on the stack.
  static StreamRings rings;
  static CancellerState canceller;
  char key = 0;

  rings_open(&rings);
  rings_prime(&rings);
  rings_start(&rings);
  canceller_init(&canceller);
  console_show_menu();

  for (;;) {
    if (capture_slot_ready(&rings)) {
      canceller_process_block(&canceller, rings_capture_block(&rings),
                              rings_playback_block(&rings));
      rings_recycle(&rings);
    }
    if (console_key_waiting()) {
      key = static_cast<char>(console_read_key());
      console_handle_key(&canceller, key);
      if (key == KEY_ENTER) {
        break;
      }
    }
  }

  rings_shutdown(&rings);
  return 0;
}
