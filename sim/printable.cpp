#include "sim/printable.h"

#include <cstdio>

namespace {

bool continues(unsigned char b) {
  return (b & 0xc0) == 0x80;
}

// The length of the UTF-8 character of a printable code point at `at`, or 0
// where the bytes there are not one.
size_t character_length(const std::string& s, size_t at) {
  const unsigned char b = static_cast<unsigned char>(s[at]);
  if (b >= 0x20 && b < 0x7f) {
    return 1;
  }
  size_t length = 0;
  unsigned char low = 0x80; // the bounds of the second byte
  unsigned char high = 0xbf;
  if (b == 0xc2) {
    length = 2;
    low = 0xa0; // U+0080 to U+009F are the C1 controls
  } else if (b > 0xc2 && b <= 0xdf) {
    length = 2;
  } else if (b == 0xe0) {
    length = 3;
    low = 0xa0;
  } else if (b == 0xed) {
    length = 3;
    high = 0x9f; // no surrogates
  } else if (b >= 0xe1 && b <= 0xef) {
    length = 3;
  } else if (b == 0xf0) {
    length = 4;
    low = 0x90;
  } else if (b >= 0xf1 && b <= 0xf3) {
    length = 4;
  } else if (b == 0xf4) {
    length = 4;
    high = 0x8f;
  } else {
    return 0;
  }
  if (at + length > s.size()) {
    return 0;
  }
  const unsigned char second = static_cast<unsigned char>(s[at + 1]);
  if (second < low || second > high) {
    return 0;
  }
  for (size_t i = 2; i < length; ++i) {
    if (!continues(static_cast<unsigned char>(s[at + i]))) {
      return 0;
    }
  }
  return length;
}

} // namespace

std::string printable_text(const std::string& bytes, size_t most) {
  std::string shown;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t length = bytes[at] == '\\' ? 0 : character_length(bytes, at);
    const size_t taken = length == 0 ? 1 : length;
    if (at + taken > most) {
      break;
    }
    if (bytes[at] == '\\') {
      shown += "\\\\";
    } else if (length == 0) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(bytes[at]));
      shown += escaped;
    } else {
      shown.append(bytes, at, length);
    }
    at += taken;
  }
  if (at < bytes.size()) {
    shown += "...";
  }
  return shown;
}

size_t printable_width(const std::string& text) {
  size_t width = 0;
  for (char c : text) {
    width += continues(static_cast<unsigned char>(c)) ? 0 : 1;
  }
  return width;
}
