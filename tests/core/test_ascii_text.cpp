// Plain-ASCII texts for header cards: UTF-8 and 8-bit input, replacements, cutting.
#include "core/AsciiText.h"

#include <gtest/gtest.h>

using namespace quenlith;

namespace {

// One table row: the input as raw bytes and the text expected from both the copying and the
// in-place function.
struct Case {
  const char *name;
  std::string input;
  const char *expected;
};

// The replacement table outlives a single test. Installing an empty one brings the built-in pairs
// back, even after a failed test.
class AsciiTextTest : public ::testing::Test {
protected:
  void TearDown() override { SetAsciiReplacements({}); }
};

TEST_F(AsciiTextTest, BuiltInReplacementsAndDroppedCharacters) {
  // Some literals are split because a hex escape swallows the hex digits that follow it: "\x9F"
  // directly before an "e" would be read as one oversized escape.
  const Case cases[] = {
      {"plain ASCII unchanged", "Bild 1: x=3, 'q' ~", "Bild 1: x=3, 'q' ~"},
      {"UTF-8 umlauts",
       "Gr\xC3\xB6\xC3\x9F"
       "e \xC3\x84pfel \xC3\x9C"
       "ber",
       "Groesse Aepfel Ueber"},
      {"all seven pairs", "\xC3\x84\xC3\xA4\xC3\x96\xC3\xB6\xC3\x9C\xC3\xBC\xC3\x9F", "AeaeOeoeUeuess"},
      {"two unknown characters in a row both dropped",
       "a\xC3\xA9\xC3\xA8"
       "b",
       "ab"},
      // One replacement per character, however many bytes it takes.
      {"three-byte euro sign dropped whole", "5 \xE2\x82\xAC", "5 "},
      {"four-byte emoji dropped whole", "x\xF0\x9F\x98\x80y", "xy"},
      {"control characters dropped",
       "a\tb\nc\rd\x7F"
       "e",
       "abcde"},
      {"8-bit Windows-1252 umlaut",
       "Gr\xF6\xDF"
       "e",
       "Groesse"},
      {"8-bit Windows-1252 euro dropped", "5\x80", "5"},
      {"stray continuation byte read as 8-bit",
       "a\xA4"
       "b\xE4",
       "abae"},
      {"truncated UTF-8 sequence read as 8-bit", "x\xC3", "x"},
      {"empty", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MakeAsciiText(c.input), c.expected);
    // The in-place variant works on a copy, since the table is const, and must agree with
    // MakeAsciiText.
    std::string inPlace = c.input;
    ReplaceNonAsciiChars(inPlace);
    EXPECT_EQ(inPlace, c.expected);
  }
}

TEST_F(AsciiTextTest, ShortStringCutsAfterReplacement) {
  // Three umlauts are six bytes and become the six characters "aeaeae". The limit counts the
  // replaced text, so 5 leaves "aeaea" and may split a pair.
  EXPECT_EQ(MakeAsciiShortString("\xC3\xA4\xC3\xA4\xC3\xA4", 5), "aeaea");
  EXPECT_EQ(MakeAsciiShortString("abc", 80), "abc");
  // Zero and negative limits both give an empty text.
  EXPECT_EQ(MakeAsciiShortString("abc", 0), "");
  EXPECT_EQ(MakeAsciiShortString("abc", -3), "");
}

TEST_F(AsciiTextTest, InstalledTableReplacesBuiltInPairs) {
  // The last entry's replacement contains its own character again. It is filtered, not replaced a
  // second time, so "n" and "~" remain.
  SetAsciiReplacements({{U'\u00E9', "e"}, {U'\u00E4', "a"}, {U'\u00F1', "n\xC3\xB1~"}});
  EXPECT_EQ(MakeAsciiText("caf\xC3\xA9 B\xC3\xA4r"), "cafe Bar");
  // Built-in pairs are gone while a table is installed.
  EXPECT_EQ(MakeAsciiText("\xC3\xB6"), "");
  // A replacement never brings non-ASCII characters back.
  EXPECT_EQ(MakeAsciiText("\xC3\xB1"), "n~");
  SetAsciiReplacements({});
  EXPECT_EQ(MakeAsciiText("\xC3\xB6"), "oe");
}

TEST_F(AsciiTextTest, ResultIsAlwaysPrintableAscii) {
  std::string all;
  for (int b = 0; b < 256; ++b)
    all += static_cast<char>(b);
  // The second text puts a valid two-byte character before the run of all 256 byte values, so both
  // decoding branches are met.
  for (const std::string &s : {all, std::string("\xC3\xA4") + all}) {
    const std::string out = MakeAsciiText(s);
    // Where char is signed, bytes from 128 up are negative and fail the lower bound. The double
    // cast prints them as 128 to 255.
    for (char ch : out)
      EXPECT_TRUE(ch >= 32 && ch <= 126) << static_cast<int>(static_cast<unsigned char>(ch));
  }
}

} // namespace
