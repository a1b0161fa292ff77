// Windows-1252 <-> UTF-8.
#include "core/Encoding.h"

#include <gtest/gtest.h>

#include <string>

using namespace quenlith;

namespace {

TEST(Encoding, Cp1252ToUtf8) {
  struct Case {
    const char *name;
    std::string cp1252;
    std::string utf8;
  };
  const Case cases[] = {
      {"ascii", "Rot", "Rot"},
      {"umlauts", "Gr\xFCn \xC4\xD6\xDC\xDF", "Grün ÄÖÜß"},
      {"euro and quotes", "\x80 \x84x\x93", "€ „x“"},
      {"undefined byte keeps its control", "\x81", "\xC2\x81"},
      {"degree", "\xB0", "°"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each pair is checked in both directions. The byte 81 has no character in Windows-1252; it
    // becomes the control U+0081, so that it can be turned back.
    EXPECT_EQ(Cp1252ToUtf8(c.cp1252), c.utf8);
    EXPECT_EQ(Utf8ToCp1252(c.utf8), c.cp1252);
  }
}

TEST(Encoding, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  // Includes the zero byte, which must not end the text early.
  for (int b = 0; b < 256; ++b)
    all += static_cast<char>(b);
  const std::string utf8 = Cp1252ToUtf8(all);
  EXPECT_TRUE(IsValidUtf8(utf8));
  EXPECT_EQ(Utf8ToCp1252(utf8), all);
}

TEST(Encoding, UnmappableAndBrokenUtf8BecomeQuestionMarks) {
  EXPECT_EQ(Utf8ToCp1252("Ω"), "?");
  // The literal is split because the hex escape would otherwise take the b as a further digit.
  // Each byte that fits no valid sequence gives its own question mark.
  EXPECT_EQ(Utf8ToCp1252("a\xFF" "b"), "a?b");
  EXPECT_EQ(Utf8ToCp1252("\xE2\x82"), "??"); // truncated sequence
  EXPECT_EQ(Utf8ToCp1252("\xC0\xAF"), "??");  // overlong
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80")); // surrogate
  EXPECT_TRUE(IsValidUtf8("😀"));
}

} // namespace
