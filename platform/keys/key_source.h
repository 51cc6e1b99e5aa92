// Where console_key_waiting and console_read_key (console/keyboard.h) take
// their keys from, on systems where the console keys are not the C runtime's:
// a key source, chosen at start-up from a small table. The terminal is the
// default; a tool may choose another of the table, or one of its own (anc-room
// serves a key script). The Windows program reads the console directly
// (platform/windows) and has none of this; anc-room.exe has a table of its own.
#pragma once

// A key source: the two console key operations, with their contract.
struct KeySource {
  const char* name;
  bool (*key_waiting)();
  int (*read_key)();
};

// The table, which each build defines, the default first; ends with a null
// entry. Where there is a terminal (key_sources_terminal.cpp): "terminal"
// (the controlling terminal, platform/terminal) and "none" (no key ever
// arrives; a read gives Enter).
extern const KeySource* const KEY_SOURCES[];
const KeySource* key_source_find(const char* name); // null if there is none

// The source the console key calls use from now on (null: the default).
// Call it before the main loop starts, from the program's thread.
void key_source_use(const KeySource* source);
const KeySource* key_source_current();

// Something the program's thread does on every key test, before the source
// is asked (anc prints what its device threads have to say). Null: nothing.
void key_source_on_poll(void (*poll)());
