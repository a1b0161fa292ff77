// The help window's texts: topics, paragraphs, their replacement from a language file,
// and the list of hidden test commands.
#include "core/HelpTexts.h"
#include "core/Language.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <algorithm>
#include <fstream>

using namespace quenlith;

namespace {
// Unused places of the fixed-size array are empty strings, so this gives the number of paragraphs
// that a topic really has.
int NonEmpty(const std::array<std::string, HelpParagraphCount> &paragraphs) {
  int n = 0;
  for (const std::string &p : paragraphs)
    n += p.empty() ? 0 : 1;
  return n;
}
} // namespace

TEST(HelpTexts, TopicsHoldTheirParagraphs) {
  // A loaded language file would replace the built-in German texts that the cases compare with.
  UnloadLanguageFile();
  struct Case {
    int Topic;
    int Filled;
    const char *First;
  } const cases[] = {
      {1, 5, "Zwei Bilder werden aufeinander abgebildet"},
      {2, 4, "Die Anfangsdatei ist die erste Datei der Serie."},
      {3, 5, "Im Gegensatz zu der rechteckigen Markierung"},
      {HelpContinuation, 3, "Wenn man nicht auf die Zieldatei aufaddiert"},
      {0, 5, "Zwei Bilder"}, // below 1 is topic 1
      {-7, 5, "Zwei Bilder"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Topic);
    const auto paragraphs = HelpParagraphs(c.Topic);
    EXPECT_EQ(NonEmpty(paragraphs), c.Filled);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the paragraph begins with this text.
    EXPECT_EQ(paragraphs[0].rfind(c.First, 0), 0u) << paragraphs[0];
  }
  EXPECT_EQ(HelpParagraphs(1)[4],
            " * Rechteckige Markierung: Je nach Einstellung im Hauptmenü wird der Helligkeitsschwerpunkt gesucht oder "
            "eine Kreuzkorrelation durchgeführt.");
  EXPECT_EQ(HelpTopicMenuCaption(2), "Zur &Stapel Bearbeitung ");
  EXPECT_EQ(HelpTopicMenuCaption(0), "Zur Bild&addition");
}

TEST(HelpTexts, MemoHasAnEmptyLineBeforeEachParagraph) {
  UnloadLanguageFile();
  const std::string memo = HelpMemoText(3);
  const auto paragraphs = HelpParagraphs(3);
  EXPECT_EQ(memo, "\n" + paragraphs[0] + "\n\n" + paragraphs[1] + "\n\n" + paragraphs[2] + "\n\n" + paragraphs[3] +
                      "\n\n" + paragraphs[4]);
  // Empty paragraphs still have their two lines: ten lines in all.
  const std::string more = HelpMemoText(HelpContinuation);
  // One line break before the first paragraph and two before each of the other four give 1 + 4 * 2
  // = 9, which separate ten lines. The count also requires that no paragraph contains a break of
  // its own.
  EXPECT_EQ(std::count(more.begin(), more.end(), '\n'), 9);
}

TEST(HelpTexts, LanguageFileReplacesTheParagraphsOfSection19) {
  testing_support::TempDir dir("quenlith_help_");
  const auto file = dir.path / "QNlang_Test.txt";
  // Sections must follow each other without a gap.
  std::string sections;
  for (int n = 1; n <= 18; ++n)
    sections += "[" + std::to_string(n) + "_\r\n";
  // The unnamed stream is closed at the end of this statement, so the file is complete before it
  // is loaded. Binary mode keeps each \r\n as written on every platform.
  std::ofstream(file, std::ios::binary)
      << "[0_V\r\n[1]4.4\r\n"
      << sections
      << "[19_Hilfe\r\n"
         "[3]Two images\r\n[4]Pixel format\r\n[6]Floating point\r\n[7]Rectangle\r\n"
         "[9]First file\r\n[10]Target\r\n[11]Each file\r\n[12]Addition\r\n[13]not a paragraph\r\n"
         "[14]Cross\r\n[15]PSF\r\ncontinued\r\n[16]Part\r\n[17]Mask\r\n[18]Save\r\n"
         "[20]Formats\r\n[22]Range\r\n";
  ASSERT_TRUE(LoadLanguageFile(file.string()));
  // Topic 1 takes entries 3 to 7, so index 0 is entry 3 and index 4 is entry 7. A gap must not
  // move later entries forward.
  const auto one = HelpParagraphs(1);
  EXPECT_EQ(one[0], "Two images");
  EXPECT_EQ(one[2], ""); // entry 5 is missing: an empty paragraph
  EXPECT_EQ(one[4], "Rectangle");
  const auto two = HelpParagraphs(2);
  EXPECT_EQ(two[3], "Addition");
  EXPECT_EQ(two[4], ""); // the fifth paragraph has no entry; entry 13 belongs to nothing
  // A line without a number in brackets continues the entry above it, and the line break between
  // them is kept.
  EXPECT_EQ(HelpParagraphs(3)[1], "PSF\r\ncontinued");
  const auto more = HelpParagraphs(HelpContinuation);
  EXPECT_EQ(more[0], "Formats");
  // Entry 21 is absent from the file, so the middle one of entries 20 to 22 is empty.
  EXPECT_EQ(more[1], "");
  EXPECT_EQ(more[2], "Range");
  UnloadLanguageFile();
  // Unloading must bring the built-in texts back; it also keeps the test file's texts away from
  // later tests.
  EXPECT_EQ(HelpParagraphs(1)[0].rfind("Zwei Bilder", 0), 0u);
}

TEST(HelpTexts, HiddenTestItemsAre38AndOneSeparator) {
  int items = 0, separators = 0;
  // An empty caption stands for the separator. The conditional selects one of the two counters,
  // and the increment then applies to that one.
  for (std::string_view c : HiddenTestItemCaptions)
    (c.empty() ? separators : items)++;
  EXPECT_EQ(items, 38);
  EXPECT_EQ(separators, 1);
  EXPECT_EQ(HiddenTestItemCaptions.front(), "&Störpixel entfernen");
  EXPECT_EQ(HiddenTestItemCaptions.back(), "sphere blur fft");
}
