// Text from an input (a key script, a CSV, an option's value) as a message
// quotes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// `bytes` as a terminal may show them: every control byte (below 0x20, 0x7f,
// and the C1 controls U+0080 to U+009F) and every byte that is not part of
// UTF-8 text written as \xHH, and the backslash as \\, so that nothing an input
// holds moves the cursor, clears the screen, retitles the window or cuts the
// message short (as a NUL did). At most `most` of its bytes are shown, then
// "...".
std::string printable_text(const std::string& bytes, size_t most = SIZE_MAX);

// The columns `text` takes on a terminal, one for each character: for a
// printable_text, the bytes that do not continue a UTF-8 character.
size_t printable_width(const std::string& text);
