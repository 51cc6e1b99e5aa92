// Thousands of key codes, every value 0..255 many times over in a shuffled
// order, with the two-code keys (0 or 224, then a scan code) whole and cut in
// half, fed to the key handler with a block of audio processed between keys as
// the main loop does. Every code must be served in order: one five-string menu
// each, followed by exactly the status line that code gives in the state it met.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "canceller/canceller.h"
#include "console/console.h"

namespace {

const char MENU[] = "\n\n[z] Noise Freq Down, [x] Noise Freq Up\n"
                    "[n] Step-Size  Down, [m] Step-Size  Up\n"
                    "[j] ANC Update <=> Fix\n"
                    "[space] ANC on/off\n"
                    "[Enter] Stop\n\n";

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// What follows the menu for `code`, given the state before and after it.
std::string status_line(unsigned char code, const CancellerState& before,
                        const CancellerState& after) {
  switch (code) {
  case ' ':
    return after.anc_on ? format("ANC on (Step-Size = %.8f)\n", after.step_size) : "ANC off\n";
  case 'z':
    return format("Frequency = %5.0f[Hz]\n", after.noise_freq);
  case 'x':
    return format("Ferquency = %5.0f[Hz]\n", after.noise_freq);
  default:
    break;
  }
  if (!before.anc_on) {
    return "";
  }
  switch (code) {
  case 'm':
  case 'n':
    return format("Step-Size = %.8f\n", after.step_size);
  case 'j':
    return after.adapting ? "ANC is updating.\n" : "ANC is fixed.\n";
  case 'r':
    return after.step_size > 0.0 ? "normal\n" : (after.step_size < 0.0 ? "reverse\n" : "");
  default:
    return "";
  }
}

std::vector<unsigned char> flood_codes() {
  std::vector<unsigned char> codes;
  for (int round = 0; round < 20; ++round) {
    for (int code = 0; code < 256; ++code) {
      codes.push_back(static_cast<unsigned char>(code));
    }
  }
  std::mt19937 random(12345);
  std::shuffle(codes.begin(), codes.end(), random);
  // Two-code keys: arrows, Home, Del and F1 after 0 or 224, and some cut short
  // (the prefix with no second code) in between.
  const unsigned char pairs[][2] = {{0, 72}, {224, 75}, {0, 71}, {224, 83}, {0, 59}};
  std::vector<unsigned char> mixed;
  for (size_t i = 0; i < codes.size(); ++i) {
    mixed.push_back(codes[i]);
    if (i % 37 == 0) {
      const auto* pair = pairs[(i / 37) % 5];
      mixed.push_back(pair[0]);
      if ((i / 37) % 3 != 0) {
        mixed.push_back(pair[1]);
      }
    }
  }
  return mixed;
}

TEST(KeyFlood, EveryCodeServedInOrderWithBlocksBetween) {
  const std::vector<unsigned char> codes = flood_codes();
  ASSERT_GT(codes.size(), 5000u);

  CancellerState state;
  canceller_init(&state);
  CaptureBlock in{};
  PlaybackBlock out{};
  std::string expected;
  long blocks = 0;
  testing::internal::CaptureStdout();
  for (unsigned char code : codes) {
    // The microphone hears both speakers of the last block: the loop adapts.
    for (int k = 0; k < BLOCK_LENGTH; ++k) {
      in.samples[k] = static_cast<int16_t>((out.frames[k].left + out.frames[k].right) / 2);
    }
    canceller_process_block(&state, &in, &out);
    ++blocks;
    const CancellerState before = state;
    console_handle_key(&state, static_cast<char>(code));
    expected += MENU;
    expected += status_line(code, before, state);
  }
  const std::string text = testing::internal::GetCapturedStdout();

  size_t menus = 0;
  for (size_t at = text.find(MENU); at != std::string::npos; at = text.find(MENU, at + 1)) {
    ++menus;
  }
  EXPECT_EQ(menus, codes.size());
  // Compare piece by piece so that a failure names the first code served wrong.
  size_t at = 0;
  for (size_t i = 0; i < expected.size() && at < text.size(); i += 4096, at += 4096) {
    ASSERT_EQ(text.substr(at, 4096), expected.substr(i, 4096)) << "near byte " << at;
  }
  EXPECT_EQ(text.size(), expected.size());
  EXPECT_GE(state.noise_freq, 50.0);
  EXPECT_LE(state.noise_freq, 3950.0);
  std::printf("key flood: %zu codes, %zu menus, %ld blocks between them\n", codes.size(), menus,
              blocks);
}

} // namespace
