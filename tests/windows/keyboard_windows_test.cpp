// The console keys over the C runtime, on a real console: key presses are put
// into the console's input queue as the console itself would, and the two key
// calls must see and read them as the main loop expects. Needs a console (under
// Wine: run on a terminal, see scripts/wine-run --console). Every press is
// followed by a sentinel key, so a key test that announced a key the read then
// skips shows as a wrong code instead of a read that waits for ever.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "console/keyboard.h"

namespace {

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct Key {
  const char* name;
  WORD virtual_key;
  WORD scan_code;
  char character;
  DWORD modifiers;
  std::vector<int> codes; // what console_read_key returns, in order
};

HANDLE console_input() {
  return CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

void put_event(HANDLE input, const Key& key, bool down) {
  INPUT_RECORD record{};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = down;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = key.virtual_key;
  record.Event.KeyEvent.wVirtualScanCode = key.scan_code;
  record.Event.KeyEvent.uChar.AsciiChar = key.character;
  record.Event.KeyEvent.dwControlKeyState = key.modifiers;
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputA(input, &record, 1, &written));
  ASSERT_EQ(written, 1u);
}

// A press as the console queues it: key down, then key up.
void press(HANDLE input, const Key& key) {
  put_event(input, key, true);
  put_event(input, key, false);
}

class ConsoleKeys : public ::testing::Test {
protected:
  void SetUp() override {
    input_ = console_input();
    if (input_ == INVALID_HANDLE_VALUE) {
      GTEST_FAIL() << "no console: run this on a console (scripts/wine-run --console)";
    }
    FlushConsoleInputBuffer(input_);
  }
  void TearDown() override {
    if (input_ != INVALID_HANDLE_VALUE) {
      FlushConsoleInputBuffer(input_);
      CloseHandle(input_);
    }
  }
  HANDLE input_ = INVALID_HANDLE_VALUE;
};

const Key ENTER{"Enter", VK_RETURN, 0x1c, '\r', 0, {13}};
const Key SPACE{"space", VK_SPACE, 0x39, ' ', 0, {32}};
const Key LOWER_Z{"z", 'Z', 0x2c, 'z', 0, {122}};
const Key UPPER_Z{"Z (shifted)", 'Z', 0x2c, 'Z', SHIFT_PRESSED, {90}};
const Key UP{"Up", VK_UP, 0x48, 0, ENHANCED_KEY, {224, 72}};
const Key DOWN{"Down", VK_DOWN, 0x50, 0, ENHANCED_KEY, {224, 80}};
const Key DELETE_KEY{"Delete", VK_DELETE, 0x53, 0, ENHANCED_KEY, {224, 83}};
const Key LEFT{"Left", VK_LEFT, 0x4b, 0, ENHANCED_KEY, {224, 75}};
const Key HOME{"Home", VK_HOME, 0x47, 0, ENHANCED_KEY, {224, 71}};
const Key PAGE_DOWN{"Page Down", VK_NEXT, 0x51, 0, ENHANCED_KEY, {224, 81}};
const Key INSERT{"Insert", VK_INSERT, 0x52, 0, ENHANCED_KEY, {224, 82}};
const Key KEYPAD_UP{"Up on the keypad", VK_UP, 0x48, 0, 0, {224, 72}};
// The sentinel that follows every press.
const Key LOWER_Q{"q", 'Q', 0x10, 'q', 0, {113}};
const Key SHIFT{"Shift", VK_SHIFT, 0x2a, 0, SHIFT_PRESSED, {}};

TEST_F(ConsoleKeys, NothingQueuedIsNotAKey) {
  EXPECT_FALSE(console_key_waiting());
  EXPECT_FALSE(console_key_waiting());
}

TEST_F(ConsoleKeys, EachKeyGivesItsCodesAndTheTestStaysTrueUntilTheLast) {
  for (const Key& key : {ENTER, SPACE, LOWER_Z, UPPER_Z, UP, DOWN, LEFT, HOME, PAGE_DOWN, INSERT,
                         DELETE_KEY, KEYPAD_UP}) {
    SCOPED_TRACE(key.name);
    press(input_, key);
    press(input_, LOWER_Q);
    for (int code : key.codes) {
      ASSERT_TRUE(console_key_waiting()); // also between the two codes of one key
      EXPECT_EQ(console_read_key(), code);
    }
    ASSERT_TRUE(console_key_waiting());
    EXPECT_EQ(console_read_key(), 113);
    EXPECT_FALSE(console_key_waiting());
  }
}

TEST_F(ConsoleKeys, ANavigationKeyAloneIsWaiting) {
  // Alone in the queue, with no ordinary key after it that would wake the test.
  press(input_, UP);
  EXPECT_TRUE(console_key_waiting());
  press(input_, LOWER_Q);
  EXPECT_EQ(console_read_key(), 224);
  EXPECT_EQ(console_read_key(), 72);
  EXPECT_EQ(console_read_key(), 113);
}

TEST_F(ConsoleKeys, FunctionKeys) {
  // A function key comes as 0 and its scan code from the Windows C runtime;
  // Wine's drops function keys altogether, and then the key test must not
  // announce them either, or the read would wait.
  const Key f1{"F1", VK_F1, 0x3b, 0, 0, {}};
  press(input_, f1);
  press(input_, LOWER_Q);
  std::vector<int> codes;
  while (console_key_waiting() && codes.size() < 4) {
    codes.push_back(console_read_key());
  }
  if (under_wine()) {
    EXPECT_EQ(codes, (std::vector<int>{113}));
  } else {
    EXPECT_EQ(codes, (std::vector<int>{0, 59, 113}));
  }
}

TEST_F(ConsoleKeys, TheKeyTestRemovesNothing) {
  press(input_, LOWER_Z);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(console_key_waiting());
  }
  EXPECT_EQ(console_read_key(), 122);
  EXPECT_FALSE(console_key_waiting());
}

TEST_F(ConsoleKeys, KeysArriveOneAtATimeInOrder) {
  press(input_, UP);
  press(input_, LOWER_Z);
  press(input_, ENTER);
  std::vector<int> codes;
  while (console_key_waiting()) {
    codes.push_back(console_read_key());
  }
  EXPECT_EQ(codes, (std::vector<int>{224, 72, 122, 13}));
}

TEST_F(ConsoleKeys, AKeyWithoutACodeIsNotWaiting) {
  press(input_, SHIFT);
  EXPECT_FALSE(console_key_waiting());
  put_event(input_, LOWER_Z, false); // a key released whose press was not seen
  EXPECT_FALSE(console_key_waiting());
}

} // namespace
