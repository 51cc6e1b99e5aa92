// The program's single thread. It owns the rings and the canceller for the
// whole run and polls, without sleeping, the slot pair at the cursor and the
// keyboard: at most one block and one key per pass, so key commands change the
// canceller only between blocks and nothing needs a lock.
//
// Standard output is fully buffered and flushed after the start menu and after
// each key: the text is the same, in the same order, but each burst reaches the
// console in one write. On a console where every write is slow (Wine's takes
// several milliseconds per write, and a key prints eight lines), a key then
// keeps the loop from the blocks for a few milliseconds instead of tens.
#include "app/run_program.h"

#include <cstdio>

#include "audio/rings.h"
#include "canceller/canceller.h"
#include "console/console.h"
#include "console/keyboard.h"

namespace {

// Holds the longest burst (the start menu, or a key's menu and status line, are
// under 300 bytes) several times over, so each flush is one write.
char output_buffer[4096];

void buffer_standard_output() {
  std::fflush(stdout);
  std::setvbuf(stdout, output_buffer, _IOFBF, sizeof(output_buffer));
}

} // namespace

int run_program() {
  return run_program_with(canceller_process_block);
}

int run_program_with(BlockProcessor process) {
  // Both live for the whole run; static so that the 48 KB of slot memory and the
  // canceller's histories sit in fixed storage rather than on the stack.
  static StreamRings rings;
  static CancellerState canceller;
  char key = 0;

  buffer_standard_output();
  rings_open(&rings);
  rings_prime(&rings);
  rings_start(&rings);
  canceller_init(&canceller);
  console_show_menu();
  std::fflush(stdout);

  for (;;) {
    // A block is taken once it is captured and its playback partner is free: a
    // partner still queued would refuse the write, and the block would be lost.
    // Until then the keys are served as usual.
    if (capture_slot_ready(&rings) && !playback_slot_queued(&rings)) {
      process(&canceller, rings_capture_block(&rings), rings_playback_block(&rings));
      rings_recycle(&rings);
    }
    if (console_key_waiting()) {
      key = static_cast<char>(console_read_key());
      console_handle_key(&canceller, key);
      std::fflush(stdout);
      if (key == KEY_ENTER) {
        break;
      }
    }
  }

  rings_shutdown(&rings);
  return 0;
}
