// Key scripts: what they mean, and where a malformed one goes wrong.
#include "sim/key_script.h"

#include "sim/printable.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr uint64_t RUN_BLOCKS = 1200; // 30 s

std::string render(const std::vector<KeyEvent>& events) {
  std::string text;
  for (const KeyEvent& e : events) {
    text += std::to_string(e.block) + ":" + std::to_string(static_cast<unsigned char>(e.key)) + " ";
  }
  return text;
}

struct GoodScript {
  const char* script;
  const char* events; // block:code, in order
};

class KeyScriptParses : public ::testing::TestWithParam<GoodScript> {};

TEST_P(KeyScriptParses, IntoKeysAtBlocks) {
  std::vector<KeyEvent> events;
  KeyScriptError error;
  ASSERT_TRUE(parse_key_script(GetParam().script, RUN_BLOCKS, &events, &error)) << error.message;
  EXPECT_EQ(render(events), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(
    KeyScript, KeyScriptParses,
    ::testing::Values(
        GoodScript{"", ""}, GoodScript{"  \n ", ""}, GoodScript{"0:n*3", "0:110 0:110 0:110 "},
        GoodScript{"0:n*2 5.0:r 10:space 12:enter", "0:110 0:110 200:114 400:32 480:13 "},
        GoodScript{"0.1:x,0.11:z",
                   "4:120 5:122 "}, // 0.11 s is inside block 4: served before block 5
        GoodScript{".025:Enter 1:SPACE*2", "1:13 40:32 40:32 "},
        GoodScript{"2:#0 2:#75", "80:0 80:75 "}, GoodScript{"3:m\t3:j", "120:109 120:106 "}));

struct BadScript {
  const char* script;
  size_t position;
  const char* message_part;
};

class KeyScriptRejects : public ::testing::TestWithParam<BadScript> {};

TEST_P(KeyScriptRejects, NamingThePosition) {
  std::vector<KeyEvent> events;
  KeyScriptError error;
  ASSERT_FALSE(parse_key_script(GetParam().script, RUN_BLOCKS, &events, &error));
  EXPECT_EQ(error.position, GetParam().position) << error.message;
  EXPECT_NE(error.message.find(GetParam().message_part), std::string::npos) << error.message;
}

INSTANTIATE_TEST_SUITE_P(
    KeyScript, KeyScriptRejects,
    ::testing::Values(BadScript{"n", 1, "time"}, BadScript{"0n", 2, "':'"},
                      BadScript{"0:n 5", 6, "':'"}, BadScript{"0:", 3, "key"},
                      BadScript{"0::", 3, "key"}, BadScript{"0:n*", 5, "count"},
                      BadScript{"0:n*0", 5, "count"}, BadScript{"0:n*999999", 5, "count"},
                      BadScript{"0:nm", 4, "blank"}, BadScript{"5:n 4:m", 5, "back"},
                      BadScript{"1:#300", 4, "code"}, BadScript{"-1:n", 1, "time"},
                      BadScript{"1:spacey", 4, "blank"}));

// A script presses at most 100000 keys and one for each block of the run; the
// one that would press more is refused before its keys are made.
struct KeyBudget {
  const char* name;
  std::string script;
  uint64_t blocks;
  size_t keys;     // when taken
  size_t position; // where refused; 0: taken
};

class KeyScriptBudget : public ::testing::TestWithParam<KeyBudget> {};

TEST_P(KeyScriptBudget, IsTheRunsBlocks) {
  const KeyBudget& c = GetParam();
  std::vector<KeyEvent> events;
  KeyScriptError error;
  const bool taken = parse_key_script(c.script, c.blocks, &events, &error);
  if (c.position == 0) {
    ASSERT_TRUE(taken) << error.message;
    EXPECT_EQ(events.size(), c.keys);
  } else {
    ASSERT_FALSE(taken) << events.size() << " keys taken";
    EXPECT_EQ(error.position, c.position) << error.message;
    EXPECT_NE(error.message.find("more keys than a run of"), std::string::npos) << error.message;
    EXPECT_LE(events.size(), key_script_most_keys(c.blocks));
  }
}

std::string repeated(const std::string& text, size_t times) {
  std::string all;
  for (size_t i = 0; i < times; ++i) {
    all += text;
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    KeyScript, KeyScriptBudget,
    ::testing::Values(KeyBudget{"OneWholeCountInNoBlocks", "0:n*100000", 0, 100000, 0},
                      KeyBudget{"UpToTheBound", "0:n*100000 0:m*40", 40, 100040, 0},
                      KeyBudget{"OneKeyOver", "0:n*100000 0:m*41", 40, 0, 12},
                      // 33 KB that would be 3 * 10^8 keys
                      KeyBudget{"ShortScriptOfManyKeys", repeated("0:n*100000 ", 3000), 1200, 0,
                                12},
                      KeyBudget{"EndlessRun", "1:n*60000 2:n*60000", UINT64_MAX, 120000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// What a message shows of an input's bytes: text as it is, anything a
// terminal would act on escaped.
struct Shown {
  const char* name;
  std::string bytes;
  size_t most;
  const char* shown;
};

class PrintableText : public ::testing::TestWithParam<Shown> {};

TEST_P(PrintableText, EscapesWhatATerminalWouldActOn) {
  EXPECT_EQ(printable_text(GetParam().bytes, GetParam().most), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Printable, PrintableText,
    ::testing::Values(Shown{"Text", "0:n*29 5:r", SIZE_MAX, "0:n*29 5:r"},
                      Shown{"ClearScreen", "\x1b[2J", SIZE_MAX, "\\x1b[2J"},
                      Shown{"WindowTitle", "\x1b]0;owned\a", SIZE_MAX, "\\x1b]0;owned\\x07"},
                      Shown{"NulInTheMiddle", std::string("a\0b", 3), SIZE_MAX, "a\\x00b"},
                      Shown{"TabAndNewLine", "a\tb\n", SIZE_MAX, "a\\x09b\\x0a"},
                      Shown{"Delete", "a\x7f", SIZE_MAX, "a\\x7f"},
                      Shown{"Backslash", "a\\x1b", SIZE_MAX, "a\\\\x1b"},
                      Shown{"Utf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", SIZE_MAX,
                            "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5"},
                      // CSI as one byte, and as the C1 control U+009B in UTF-8
                      Shown{"C1Controls",
                            "\x9b"
                            "2J \xc2\x9b"
                            "2J",
                            SIZE_MAX,
                            "\\x9b"
                            "2J \\xc2\\x9b"
                            "2J"},
                      Shown{"NotUtf8", "\xff\xc3(\xed\xa0\x80", SIZE_MAX,
                            "\\xff\\xc3(\\xed\\xa0\\x80"},
                      Shown{"CutUtf8AtTheEnd", "\xe2\x82", SIZE_MAX, "\\xe2\\x82"},
                      Shown{"AtMost", "abcdef", 3, "abc..."},
                      Shown{"AtMostWholeCharacters", "a\xc3\xa9", 2, "a..."},
                      Shown{"AllWithinAtMost", "abc", 3, "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
