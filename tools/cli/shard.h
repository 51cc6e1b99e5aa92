// Sweeps spread over many machines. `sweep --shard K/N` runs the cases whose
// index in the grid's order is K modulo N: every case is in exactly one of
// the N shards, the shards differ by at most one case and each takes cases
// from the whole grid (so no shard gets only the slow or only the fast part),
// and the same grid always gives the same shards. `merge` joins the shards'
// CSVs into the sweep's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/cli/options.h"

// "K/N": K from 0 to N - 1, N from 1 to MAX_SHARDS.
constexpr long MAX_SHARDS = 1000000;
bool parse_shard(const char* text, long* index, long* count);

// A path as the shell takes it back: as it is when it holds only safe
// characters, else in single quotes.
std::string shell_word(const std::string& path);

// Whether the case at `case_index` in the grid's order is in the options' shard.
bool in_shard(const Options& o, size_t case_index);

// The options that make the grid, as the CSV records it
// ("--freqs 50:3950:50 --presses -40:10:2 --directions normal,reverse --delays 0").
std::string describe_grid(const Options& o);

// Applies options of the sweep recorded as text (describe_room, describe_grid) to `o`;
// false, with the option in `why`, when one is not an option or its value is
// outside its limits.
bool apply_recorded_options(const std::string& text, Options* o, std::string* why);

// The sweep's room as the options that make it again: describe_room's, with
// "--left-ir FILE" and "--right-ir FILE" (the files as given, quoted for the
// shell where they need it) in place of the paths' gain, delay and polarity.
std::string describe_sweep_room(const Options& o);

// A 64-bit FNV-1a of a response's taps: the bytes of its doubles, in order.
uint64_t response_fingerprint(const RoomResponse& response);

// The lines that tell each response by its taps, whatever its file is called:
// "# left-ir: 120 taps, FNV-1a 64 0123456789abcdef\n", one per response given.
std::string describe_responses(const Options& o);

// A '#' line as --resume and merge compare it: the room's line without the
// names of its response files (their taps lines tell them apart), so that a
// file moved or renamed is the same room and a file rewritten is not; any
// other line as it is.
std::string recorded_line_key(const std::string& line);

// The options of a recorded line's text (describe_sweep_room's, describe_grid's)
// that give `file`'s where `own` is this sweep's, as the shell takes them back:
// each option of `file` that `own` has not, or has with another value
// ("--anti-gain 0.5"), then "without --left-ir and --right-ir" for the
// responses `own` names that `file` has not. Empty where they are alike.
std::string recorded_options_changed(const std::string& own, const std::string& file);

// The value of option `name` ("--left-ir") in a recorded line's text; false
// where it has none.
bool recorded_option(const std::string& text, const std::string& name, std::string* value);

// Whether a line records a response's taps (describe_responses).
bool is_response_line(const std::string& line);

// describe_sweep_room as it goes inside a picture's title: in a double-quoted
// gnuplot string (to be drawn noenhanced), every byte a file's name may hold
// shown as printable_text shows it.
std::string sweep_room_title(const Options& o);
