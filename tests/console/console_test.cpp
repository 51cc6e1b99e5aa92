// The console: what each sequence of key codes does to the four settings, and
// exactly what it prints. Each key first prints the five-line menu, then its
// own status line, if any.
#include "console/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

const std::string REPEATED_MENU = "\n\n[z] Noise Freq Down, [x] Noise Freq Up\n"
                                  "[n] Step-Size  Down, [m] Step-Size  Up\n"
                                  "[j] ANC Update <=> Fix\n"
                                  "[space] ANC on/off\n"
                                  "[Enter] Stop\n\n";

const std::string START_MENU = "\n[z] Noise Freq Down, [x] Noise Freq Up\n"
                               "[n] Step-Size  Down, [m] Step-Size  Up\n"
                               "[j] ANC Update <=> Fix\n"
                               "[r] Update Direction normal/reverse\n"
                               "[space] ANC on/off\n"
                               "[Enter] Stop\n\n";

void begin_capture() {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
}

std::string end_capture() {
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::string type_keys(CancellerState* state, const std::vector<int>& keys) {
  begin_capture();
  for (int key : keys) {
    console_handle_key(state, static_cast<char>(key));
  }
  return end_capture();
}

// Each case starts from the start settings, apart from the two starting values.
struct KeyCase {
  const char* name;
  std::vector<int> keys;
  std::vector<std::string> printed; // after the menu, one entry per key
  double noise_freq = 200.0;
  double step_size = 0.0001;
  bool anc_on = true;
  bool adapting = true;
  double start_freq = 200.0;
  double start_step = 0.0001;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

const double UP = (0.0001 * 10.0) / 9.0;
const double DOWN = 0.0001 * 0.9;

const KeyCase KEY_CASES[] = {
    {.name = "FreqUp", .keys = {'x'}, .printed = {"Ferquency =   250[Hz]\n"}, .noise_freq = 250.0},
    {.name = "FreqDown",
     .keys = {'z'},
     .printed = {"Frequency =   150[Hz]\n"},
     .noise_freq = 150.0},
    {.name = "FreqDownToTheBottomAndStay",
     .keys = {'z', 'z', 'z', 'z'},
     .printed = {"Frequency =   150[Hz]\n", "Frequency =   100[Hz]\n", "Frequency =    50[Hz]\n",
                 "Frequency =    50[Hz]\n"},
     .noise_freq = 50.0},
    {.name = "FreqUpToTheTopAndStay",
     .keys = {'x', 'x'},
     .printed = {"Ferquency =  3950[Hz]\n", "Ferquency =  3950[Hz]\n"},
     .noise_freq = 3950.0,
     .start_freq = 3900.0},
    {.name = "StepUp", .keys = {'m'}, .printed = {"Step-Size = 0.00011111\n"}, .step_size = UP},
    {.name = "StepDown", .keys = {'n'}, .printed = {"Step-Size = 0.00009000\n"}, .step_size = DOWN},
    {.name = "AncOff", .keys = {' '}, .printed = {"ANC off\n"}, .anc_on = false},
    {.name = "AncOffAndOn",
     .keys = {' ', ' '},
     .printed = {"ANC off\n", "ANC on (Step-Size = 0.00010000)\n"}},
    {.name = "Reverse", .keys = {'r'}, .printed = {"reverse\n"}, .step_size = -0.0001},
    {.name = "ReverseAndNormal", .keys = {'r', 'r'}, .printed = {"reverse\n", "normal\n"}},
    {.name = "ReverseThenAncOffAndOn",
     .keys = {'r', ' ', ' '},
     .printed = {"reverse\n", "ANC off\n", "ANC on (Step-Size = -0.00010000)\n"},
     .step_size = -0.0001},
    {.name = "Fix", .keys = {'j'}, .printed = {"ANC is fixed.\n"}, .adapting = false},
    {.name = "FixAndUpdate",
     .keys = {'j', 'j'},
     .printed = {"ANC is fixed.\n", "ANC is updating.\n"}},
    {.name = "AncOffLocksStepSize",
     .keys = {' ', 'm'},
     .printed = {"ANC off\n", ""},
     .anc_on = false},
    {.name = "AncOffLocksEveryGatedKey",
     .keys = {' ', 'm', 'n', 'j', 'r'},
     .printed = {"ANC off\n", "", "", "", ""},
     .anc_on = false},
    {.name = "FixedStaysFixedWhileAncOff",
     .keys = {'j', ' ', 'j'},
     .printed = {"ANC is fixed.\n", "ANC off\n", ""},
     .anc_on = false,
     .adapting = false},
    {.name = "FreqKeysWorkWhileAncOff",
     .keys = {' ', 'x'},
     .printed = {"ANC off\n", "Ferquency =   250[Hz]\n"},
     .noise_freq = 250.0,
     .anc_on = false},
    {.name = "UpperCaseDoesNothing",
     .keys = {'Z', 'X', 'M', 'N', 'J', 'R'},
     .printed = {"", "", "", "", "", ""}},
    {.name = "EnterOnlyShowsTheMenu", .keys = {13}, .printed = {""}},
    {.name = "TwoCodeKeyWithCommandSecond",
     .keys = {0, 'x'},
     .printed = {"", "Ferquency =   250[Hz]\n"},
     .noise_freq = 250.0},
    {.name = "TwoCodeKeyArrowUp", .keys = {0, 72}, .printed = {"", ""}},
    {.name = "ExtendedTwoCodeKeyWithCommandSecond",
     .keys = {224, 'm'},
     .printed = {"", "Step-Size = 0.00011111\n"},
     .step_size = UP},
    {.name = "ReverseOfZeroPrintsNothing",
     .keys = {'r'},
     .printed = {""},
     .step_size = 0.0,
     .start_step = 0.0},
};

class ConsoleKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(ConsoleKeys, ChangesSettingsAndPrintsExactly) {
  const KeyCase& c = GetParam();
  ASSERT_EQ(c.keys.size(), c.printed.size());
  CancellerState state;
  canceller_init(&state);
  state.noise_freq = c.start_freq;
  state.step_size = c.start_step;

  const std::string output = type_keys(&state, c.keys);

  std::string expected;
  for (const std::string& line : c.printed) {
    expected += REPEATED_MENU + line;
  }
  EXPECT_EQ(output, expected);
  EXPECT_EQ(state.noise_freq, c.noise_freq);
  EXPECT_EQ(state.step_size, c.step_size);
  EXPECT_EQ(state.anc_on, c.anc_on);
  EXPECT_EQ(state.adapting, c.adapting);
}

INSTANTIATE_TEST_SUITE_P(Sequences, ConsoleKeys, testing::ValuesIn(KEY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The tools count step sizes in presses from the start value
// (step_size_after_presses): each count must give what that many n or m keys
// give the console, bit for bit, far past where rounding would drift apart.
class ConsolePresses : public testing::TestWithParam<int> {};

TEST_P(ConsolePresses, AreTheKeysBitForBit) {
  const int presses = GetParam();
  CancellerState state;
  canceller_init(&state);
  std::vector<int> keys(static_cast<size_t>(std::abs(presses)), presses < 0 ? 'n' : 'm');
  type_keys(&state, keys);
  const double counted = step_size_after_presses(CANCELLER_START_STEP_SIZE, presses);
  EXPECT_EQ(std::memcmp(&counted, &state.step_size, sizeof(double)), 0)
      << std::hexfloat << counted << " counted, " << state.step_size << " typed";
}

INSTANTIATE_TEST_SUITE_P(Counts, ConsolePresses, testing::Values(-1000, -29, -1, 0, 1, 7, 1000));

TEST(ConsoleMenu, StartMenuIsTheSixStrings) {
  begin_capture();
  console_show_menu();
  EXPECT_EQ(end_capture(), START_MENU);
}

// Every 8-bit code shows the menu first; a code that is no command shows
// nothing else and leaves the settings alone, even with ANC off.
TEST(ConsoleMenu, EveryCodeStartsWithTheMenu) {
  const std::string commands = " zxmnjr";
  for (bool anc_on : {true, false}) {
    for (int key = 0; key < 256; ++key) {
      CancellerState state;
      canceller_init(&state);
      state.anc_on = anc_on;
      const std::string output = type_keys(&state, {key});
      ASSERT_EQ(output.substr(0, REPEATED_MENU.size()), REPEATED_MENU) << "code " << key;
      if (commands.find(static_cast<char>(key)) != std::string::npos) {
        continue;
      }
      EXPECT_EQ(output, REPEATED_MENU) << "code " << key;
      EXPECT_EQ(state.noise_freq, 200.0) << "code " << key;
      EXPECT_EQ(state.step_size, 0.0001) << "code " << key;
      EXPECT_EQ(state.anc_on, anc_on) << "code " << key;
      EXPECT_TRUE(state.adapting) << "code " << key;
    }
  }
}

} // namespace
