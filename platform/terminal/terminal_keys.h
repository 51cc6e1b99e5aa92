// The console keys over the controlling terminal, for POSIX systems: the
// "terminal" key source (platform/keys/key_source.h), with the contract of
// console_key_waiting and console_read_key (console/keyboard.h).
//
// Where the keys come from
// - The controlling terminal, opened as /dev/tty on first use of either call.
//   Standard input is never read, so redirected input is ignored.
// - Without a controlling terminal (or when /dev/tty cannot be opened, or once
//   the terminal has hung up) console_key_waiting() is always false and
//   console_read_key() returns -1 at once instead of waiting for ever.
//
// Terminal modes while the program runs
// - Set on first use: no canonical input, no echo, carriage return not
//   translated (Enter gives 13, a line feed 10), no literal-next or discard
//   characters, and no XON/XOFF flow control, so Ctrl+S cannot freeze the
//   program's output. Output processing is left as it was, so text prints as
//   usual. Signal characters stay on: Ctrl+C ends the process at once, and so
//   does Ctrl+backslash.
// - The settings found at first use are put back on every way out: a normal
//   exit (atexit), and SIGINT, SIGTERM, SIGHUP and SIGQUIT. For a signal the
//   handler restores the terminal (tcsetattr, which is async-signal-safe), puts
//   back the action the signal had before and raises the signal again, so the
//   process ends as it would have; nothing else runs. A signal that was
//   ignored before stays ignored.
// - Ctrl+Z (SIGTSTP) puts the earlier settings back and stops the process, so
//   the shell has its terminal as it was; on continuing, the keys are read as
//   before (in the foreground: a background job leaves the terminal alone).
//
// Codes
// - A byte that starts no escape sequence is one key with that code (0..255):
//   letters as typed, space 32, Enter 13, Backspace as the terminal sends it.
// - Keys that the terminal sends as escape sequences come as two codes, 0 and
//   then the PC scan code: Up 72, Down 80, Left 75, Right 77, Home 71, End 79,
//   PgUp 73, PgDn 81, Ins 82, Del 83, F1..F10 59..68. Understood forms:
//   ESC [ A..D, ESC O A..D, ESC [ H / F, ESC O H / F, ESC [ n ~ (1 Home, 2 Ins,
//   3 Del, 4 End, 5 PgUp, 6 PgDn, 7 Home, 8 End, 11..15 F1..F5, 17..21 F6..F10),
//   ESC O P..S (F1..F4) and ESC [ [ A..E (F1..F5). Modifier parameters
//   (ESC [ 1 ; 5 A) are dropped: a modified key gives the plain key's codes.
//   console_key_waiting() stays true until the second code has been read.
// - A lone Esc gives 27. An ESC that nothing follows within ESCAPE_TIMEOUT_MS
//   (50 ms, counted from the last byte received) is taken as the Esc key; the
//   same holds for a sequence cut short (ESC [ then silence gives 27 and then
//   91). An ESC followed by a byte that starts no sequence gives 27 and then
//   that byte (Alt+x gives 27, 120). While an ESC waits for its timeout the key
//   test is false: it never blocks, it just answers true once the 50 ms have
//   passed. console_read_key() waits for the timeout itself.
// - A complete escape sequence of a key not listed above (F11, keypad keys in
//   application mode, focus reports) is dropped whole, so that its bytes can
//   never act as command keys.
#pragma once

constexpr int ESCAPE_TIMEOUT_MS = 50;

bool terminal_key_waiting();
int terminal_read_key();
