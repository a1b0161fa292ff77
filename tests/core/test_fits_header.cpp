// Header cards: columns of composed cards, searches, insertion and deletion, history
// joins and breaks, two- and three-dimensional headers, observation times.
#include "core/FitsHeader.h"

#include "core/AsciiText.h"
#include "core/Slots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace quenlith;

namespace {

constexpr int S = 7; // the slot the tests work on

// Longer input is cut as well as shorter input padded, because resize sets the length to exactly
// 80. A card that comes out too long would therefore lose its tail here without any sign.
std::string Pad80(std::string s) {
  s.resize(80, ' ');
  return s;
}

// Key padded to 8, "= ", then the value right-aligned to end in column 30.
std::string FixedCard(const std::string &key, const std::string &value) {
  // The value may have at most 20 characters: the subtraction below is unsigned and would wrap for
  // a longer one. With "16" it gives 8 key columns, 2 for "= ", 18 blanks and 2 digits, so the
  // card ends in column 30. Callers that want 80 columns add Pad80.
  std::string card = key;
  card.resize(8, ' ');
  card += "= ";
  card += std::string(20 - value.size(), ' ') + value;
  return card;
}

// Returns a reference to the live list, so a test sees what the header functions did without
// fetching it again. References to single cards must not be kept across an insertion, which can
// reallocate the list.
TFitsCardList &H() {
  return SlotHeader[S];
}

// Replaces the whole list, spare entries included, and clears the break flag, so that neither
// cards nor a pending history break from an earlier case reach the next one.
void SetCards(std::vector<std::string> cards) {
  H() = std::move(cards);
  SlotHistoryBreak[S] = false;
}

// Accepts exactly 80 characters in the printable ASCII range 32 to 126. A byte of a UTF-8 sequence
// fails either way: it is negative where char is signed and above 126 where it is unsigned.
bool IsCleanCard(const std::string &card) {
  if (card.size() != 80)
    return false;
  for (char c : card)
    if (c < 32 || c > 126)
      return false;
  return true;
}

class FitsHeaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    // With an empty replacement list the expected conversions, such as u umlaut to "ue", have to
    // come from the built-in rules and not from entries another test has set.
    SetAsciiReplacements({});
    HeaderWindowVisible = false;
    // Any value but 0 would do. The history test needs to see the change to 0 that makes a visible
    // header window reload.
    HeaderWindowSlot = 5;
  }
  void TearDown() override { ResetAllSlots(); }
};

// ---------------------------------------------------------------- card columns

TEST_F(FitsHeaderTest, SetHeaderValueComposesCardColumns) {
  // The three flags choose the form of the card: numeric takes the value and ignores the text,
  // integer picks the right-aligned whole number over the exponent form, and raw writes the text
  // without quotes.
  struct Case {
    const char *name;
    const char *key;
    std::string text;
    double value;
    bool numeric, integer, raw;
    std::string expected;
  };
  // Longer than both limits tested below: 68 characters fit between the quotes (11 + 68 + 1 = 80
  // columns) and 70 fit after a ten-column raw prefix.
  const std::string longText(100, 'x');
  // In the quote pair case the text is one "a" and 40 quotes, which double to 80. After the "a"
  // there is room for 67 more columns, so 33 whole pairs fit and one column stays free; half a
  // pair would read back as the closing quote.
  const Case cases[] = {
      {"integer ends in column 30", "BITPIX", "", 16, true, true, false, Pad80(FixedCard("BITPIX", "16"))},
      {"negative integer", "NAXIS1", "", -42, true, true, false, Pad80(FixedCard("NAXIS1", "-42"))},
      {"integer rounds ties to even", "N", "", 2.5, true, true, false, Pad80(FixedCard("N", "2"))},
      {"integer rounds to nearest", "N", "", -3.6, true, true, false, Pad80(FixedCard("N", "-4"))},
      {"positive float blank in column 11", "BSCALE", "", 123.45678901234, true, false, false,
       Pad80("BSCALE  =  1.2345678901234E+02")},
      {"negative float sign in column 11", "BZERO", "", -0.5, true, false, false,
       Pad80("BZERO   = -5.0000000000000E-01")},
      {"zero", "BZERO", "", 0.0, true, false, false, Pad80("BZERO   =  0.0000000000000E+00")},
      {"negative zero has no sign", "BZERO", "", -0.0, true, false, false, Pad80("BZERO   =  0.0000000000000E+00")},
      {"three exponent digits", "BIG", "", 1e100, true, false, false, Pad80("BIG     =  1.0000000000000E+100")},
      {"small exponent", "SMALL", "", 2.5e-7, true, false, false, Pad80("SMALL   =  2.5000000000000E-07")},
      {"string quoted without padding", "OBJECT", "M 31", 0, false, false, false, Pad80("OBJECT  = 'M 31'")},
      {"empty string", "OBJECT", "", 0, false, false, false, Pad80("OBJECT  = ''")},
      {"quote doubled", "AUTHOR", "O'Brien", 0, false, false, false, Pad80("AUTHOR  = 'O''Brien'")},
      {"UTF-8 text made ASCII", "OBSERVER", "J\xC3\xBCrgen M\xC3\xBCller", 0, false, false, false,
       Pad80("OBSERVER= 'Juergen Mueller'")},
      {"long string cut to 68", "OBJECT", longText, 0, false, false, false, "OBJECT  = '" + std::string(68, 'x') + "'"},
      {"quote pair never split", "OBJECT", "a" + std::string(40, '\''), 0, false, false, false,
       Pad80("OBJECT  = 'a" + std::string(66, '\'') + "'")},
      {"raw text after the prefix", "TELESCOP", "   raw / text", 0, false, false, true,
       Pad80("TELESCOP=    raw / text")},
      {"raw long key alone is the prefix", "COMMENT QNHistPar", " Min", 0, false, false, true,
       Pad80("COMMENT QNHistPar Min")},
      {"raw text with control characters", "COMMENT", "a\tb\xC3\xA4", 0, false, false, true, Pad80("COMMENT = abae")},
      {"raw text cut to 80", "HISTORY", longText, 0, false, false, true, "HISTORY = " + std::string(70, 'x')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // None of these cards matches a tested key, so the call has to insert. END starts at index 5,
    // the new card takes that place and END moves to 6.
    SetCards({"SIMPLE  =                    T", "A", "B", "C", "D", "END", "", "", ""});
    SetHeaderValue(S, c.key, c.text, c.value, c.numeric, c.integer, c.raw);
    const int end = FindEndCard(S);
    // Stops the case here if the card was not inserted, since the checks below read fixed indices.
    ASSERT_EQ(end, 6);
    EXPECT_EQ(H()[5], c.expected);
    EXPECT_TRUE(IsCleanCard(H()[5]));
    EXPECT_EQ(H()[6], "END");
  }
}

// Rewriting keeps the first ten columns of the card as they stand and replaces the rest. For
// "BZERO =   3 / free format" the odd place of the equals sign survives, while the old value and
// its comment are gone.
TEST_F(FitsHeaderTest, SetHeaderValueRewritesExistingCardKeepingItsPrefix) {
  SetCards({"SIMPLE  =                    T", "BITPIX  =                   16", "BZERO =   3 / free format",
            "OBJECT  = 'old'", "END", "", "", ""});
  SetHeaderValue(S, "BZERO", "", 32768, true, false, false);
  EXPECT_EQ(H()[2], Pad80("BZERO =   " + std::string(" 3.2768000000000E+04")));
  SetHeaderValue(S, "OBJECT", "new", 0, false, false, false);
  EXPECT_EQ(H()[3], Pad80("OBJECT  = 'new'"));
  // Card 0 is found too.
  SetHeaderValue(S, "SIMPLE", "", 1, true, true, false);
  EXPECT_EQ(H()[0], Pad80(FixedCard("SIMPLE", "1")));
  // END is still at index 4, so the three calls rewrote cards in place and inserted nothing.
  EXPECT_EQ(FindEndCard(S), 4);
}

// The stale BZERO card behind END must not be taken for an existing one. The first two calls must
// change nothing, because a card cannot hold NAN or INFINITY as a number; the finite value then
// goes in before END.
TEST_F(FitsHeaderTest, SetHeaderValueIgnoresCardsAfterEndAndNonFiniteValues) {
  SetCards({"SIMPLE  =                    T", "END", "BZERO   = stale", "", "", "", ""});
  SetHeaderValue(S, "BZERO", "", NAN, true, false, false);
  SetHeaderValue(S, "BZERO", "", INFINITY, true, true, false);
  EXPECT_EQ(FindEndCard(S), 1);
  SetHeaderValue(S, "BZERO", "", 1.0, true, false, false);
  EXPECT_EQ(H()[1], Pad80("BZERO   =  1.0000000000000E+00"));
  EXPECT_EQ(H()[2], "END");
}

// An insertion grows the list when index END + 2 does not exist, and then to END + 8 entries,
// counted from END before the insertion. With END at 3 and a length of 5 the last index is 4,
// below 5, so the length becomes 11; a length of 6 is just enough and stays.
TEST_F(FitsHeaderTest, InsertionGrowsListToEndPlusEight) {
  struct Case {
    const char *name;
    size_t size; // list length, END at index 3
    size_t expectedSize;
  };
  const Case cases[] = {
      {"END is last entry", 4, 11},
      {"one spare entry", 5, 11},
      {"two spare entries: END + 2 = last index", 6, 6},
      {"many spare entries", 20, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Filling the list with text instead of blanks shows that END is found and moved correctly
    // even when the entry it moves into holds an old card.
    H().assign(c.size, "stale");
    H()[0] = "SIMPLE  =                    T";
    H()[1] = "A";
    H()[2] = "B";
    H()[3] = "END";
    InsertHeaderCard(S, "NEW     = 1");
    EXPECT_EQ(H().size(), c.expectedSize);
    EXPECT_EQ(H()[3], Pad80("NEW     = 1"));
    EXPECT_EQ(H()[4], "END");
    EXPECT_EQ(FindEndCard(S), 4);
  }
}

// Without an END card FindEndCard returns the list length, here 2. The insertion uses that as the
// place for the new card, writes END behind it and grows the list to 2 + 8 = 10 entries.
TEST_F(FitsHeaderTest, InsertWithoutEndCardAppendsOne) {
  SetCards({"SIMPLE  =                    T", "A"});
  EXPECT_EQ(FindEndCard(S), 2);
  InsertHeaderCard(S, "NEW");
  EXPECT_EQ(H().size(), 10u);
  EXPECT_EQ(H()[2], Pad80("NEW"));
  EXPECT_EQ(H()[3], "END");
  // Slot numbers outside the range have no result to check; the calls just have to return without
  // touching memory.
  InsertHeaderCard(-1, "x");
  InsertHeaderCard(51, "x");
}

// Deleting keeps the length of the list: later entries, END and spare ones too, move up by one and
// the last becomes empty. Indices -1 and 6 lie outside the six entries and change nothing; index 5
// is the last entry, already empty, with nothing to move up.
TEST_F(FitsHeaderTest, DeleteMovesLaterCardsUpAndEmptiesLast) {
  SetCards({"SIMPLE", "A", "B", "C", "END", "spare"});
  DeleteHeaderCard(S, 2);
  EXPECT_EQ(H(), (TFitsCardList{"SIMPLE", "A", "C", "END", "spare", ""}));
  DeleteHeaderCard(S, -1);
  DeleteHeaderCard(S, 6);
  EXPECT_EQ(H(), (TFitsCardList{"SIMPLE", "A", "C", "END", "spare", ""}));
  DeleteHeaderCard(S, 5);
  EXPECT_EQ(H(), (TFitsCardList{"SIMPLE", "A", "C", "END", "spare", ""}));
}

// ---------------------------------------------------------------- searches

TEST_F(FitsHeaderTest, SearchesCompareKeysExactlyAndStopAtEnd) {
  // The keys are compared as case-sensitive beginnings of a card. "DATE" therefore stops at
  // DATE-OBS in card 1, and the blank in "DATE " is what carries the search on to card 2. Callers
  // that need one particular card must pass the padding too.
  SetCards({"DATE    = 'card zero'", "DATE-OBS= '2005-03-14'", "DATE    = '14/03/05'", "ENDTIME = '22:10:05'",
            "OBJECT  = 'O''Brien' / name", FixedCard("EXPTIME", "30.5") + " / s", "HISTORY   no quotes / kept", "END",
            "STALE   = 'after end'"});
  struct Case {
    const char *key;
    int index;
    const char *value;
    const char *raw;
  };
  // FindHeaderKey passes over card 0 while GetHeaderValue reads it, which is why "DATE " gives
  // index 2 but the value "card zero". With the third argument true the quotes stay as written,
  // and the EXPTIME value ends at column 30, before its comment.
  const Case cases[] = {
      {"DATE ", 2, "card zero", "'card zero'"},
      {"DATE-OBS", 1, "2005-03-14", "'2005-03-14'"},
      {"DATE", 1, "card zero", "'card zero'"},
      {"ENDTIME", 3, "22:10:05", "'22:10:05'"},
      {"OBJECT", 4, "O'Brien", "'O''Brien' / name"},
      {"EXPTIME", 5, "30.5 / s", "30.5"},
      {"HISTORY", 6, "no quotes / kept", "no quotes / kept"},
      {"STALE", -1, "", ""},
      {"date", -1, "", ""},
      {"", -1, "", ""},
  };
  EXPECT_EQ(FindEndCard(S), 7);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(FindHeaderKey(S, c.key), c.index);
    EXPECT_EQ(GetHeaderValue(S, c.key), c.value);
    EXPECT_EQ(GetHeaderValue(S, c.key, true), c.raw);
  }
}

TEST_F(FitsHeaderTest, EndCardNeedsBlanksAfterEnd) {
  struct Case {
    std::string card;
    bool isEnd;
  };
  // Columns 4 to 8 decide: they must be blank or absent. So "END     x" still counts, as its x
  // stands in column 9, while ENDTIME and END-OBS are ordinary keys. Lower case does not count.
  const Case cases[] = {{"END", true},          {"END     ", true},  {Pad80("END"), true}, {"ENDTIME = 1", false},
                        {"END-OBS = 1", false}, {"END     x", true}, {"EN", false},        {"end", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.card);
    EXPECT_EQ(IsEndCard(c.card), c.isEnd);
  }
  SetCards({"END", "A"});
  EXPECT_EQ(FindEndCard(S), 2); // card 0 never counts
}

// A quoted value may reach column 79 with its closing quote in column 80, so 68 characters come
// back whole. Inside the quotes a doubled quote gives one, and where the closing quote is missing
// the text runs to the end of the card.
TEST_F(FitsHeaderTest, DequoteReadsStringValuesToColumn80) {
  const std::string longValue(68, 'v');
  EXPECT_EQ(DequoteHeaderValue("OBJECT  = '" + longValue + "'"), longValue);
  EXPECT_EQ(DequoteHeaderValue("OBJECT  = 'a''b'''"), "a'b'");
  EXPECT_EQ(DequoteHeaderValue("OBJECT  = 'unterminated"), "unterminated");
  EXPECT_EQ(DequoteHeaderValue("OBJECT  ="), "");
  EXPECT_EQ(DequoteHeaderValue(""), "");
  // Without quotes columns 11-70 come back whole.
  EXPECT_EQ(DequoteHeaderValue("X       = " + std::string(60, 'a') + "bbbb"), std::string(60, 'a'));
}

TEST_F(FitsHeaderTest, CardNumbersReadFixedAndFreeFormat) {
  struct Case {
    const char *card;
    int asInt;
    double asFloat; // fallback -7
  };
  // The integer reader does not round or cut: a value with a fraction or exponent form, or one
  // beyond int such as 4294967296, gives 0. The float reader also takes a decimal comma and a D
  // exponent, and returns the caller's fallback for text, an empty value, nan and inf.
  const Case cases[] = {
      {"NAXIS1  =                 6000", 6000, 6000},
      {"NAXIS1  =                 6000 / width", 6000, 6000},
      {"BZERO   = 32768 / free format", 32768, 32768},
      {"BSCALE  =  1.5000000000000E+00", 0, 1.5},
      {"BSCALE  = 1,5", 0, 1.5},
      {"BSCALE  = 2.5D-01", 0, 0.25},
      {"NAXIS1  =           4294967296", 0, 4294967296.0},
      {"BITPIX  =                  -32", -32, -32},
      {"NAXIS1  = 'text'", 0, -7},
      {"NAXIS1  =", 0, -7},
      {"NAXIS1  =                  nan", 0, -7},
      {"NAXIS1  =                  inf", 0, -7},
      {"X", 0, -7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.card);
    EXPECT_EQ(HeaderCardInt(c.card), c.asInt);
    EXPECT_EQ(HeaderCardFloat(c.card, -7), c.asFloat);
  }
  // The 64-bit reader reports failure through its result, so a caller can tell a real 0 from a bad
  // card. 4294967296 fits; the number with 23 digits does not and is refused.
  std::int64_t big = 0;
  EXPECT_TRUE(TryHeaderCardInt64("NAXIS1  =           4294967296", big));
  EXPECT_EQ(big, 4294967296LL);
  EXPECT_FALSE(TryHeaderCardInt64("NAXIS1  = 99999999999999999999999", big));
}

// ---------------------------------------------------------------- history

TEST_F(FitsHeaderTest, HistoryJoinsAndBreaks) {
  const std::string t72(72, 'a');
  struct Step {
    std::string text;
    // 0 leaves the card open for the next text. 1 and -1 still write this text in the normal way,
    // joining if it fits, but make the next one open a new card.
    int close;
  };
  struct Case {
    const char *name;
    std::vector<std::string> start; // empty: a basic header
    // Set just before the steps. When true, the first text opens a new card even if it would fit
    // on the last history card.
    bool breakFlag;
    std::vector<Step> steps;
    std::vector<std::string> expected; // the cards from index 5 up to and including END
  };
  // The key takes 8 columns and the 52 letters after it end in column 60. A join adds ", " and the
  // text, so 60 + 2 + 18 = 80 just fills the card and 19 letters would be one too many.
  const std::string h60 = "HISTORY " + std::string(60 - 8, 'h'); // text ends in column 60
  // The place of a new card depends on why it was opened. If the text did not fit, it goes right
  // behind the last history card, ahead of any COMMENT; after a break it goes in front of END.
  const Case cases[] = {
      {"first text opens a card, the next joins",
       {},
       true,
       {{"Gauss 2.0", 0}, {"Median", 0}},
       {Pad80("HISTORY Gauss 2.0, Median"), "END"}},
      {"close flag 1 joins but the next text opens a card",
       {},
       false,
       {{"A", 0}, {"B", 1}, {"C", 0}, {"D", 2}},
       {Pad80("HISTORY A, B"), Pad80("HISTORY C, D"), "END"}},
      {"close flag -1 acts like 1", {}, false, {{"A", -1}, {"B", 0}}, {Pad80("HISTORY A"), Pad80("HISTORY B"), "END"}},
      {"72 characters fill a new card to column 80", {}, true, {{t72, 0}}, {"HISTORY " + t72, "END"}},
      {"longer text cut to 72", {}, true, {{t72 + "bbbb", 0}}, {"HISTORY " + t72, "END"}},
      {"text made ASCII",
       {},
       true,
       {{"Gr\xC3\xB6\xC3\x9F"
         "e",
         0}},
       {Pad80("HISTORY Groesse"), "END"}},
      // Card text ends at column 60: 60 + 18 = 78 joins, 60 + 19 = 79 does not.
      {"joins at c + n = 78", {h60}, false, {{std::string(18, 'n'), 0}}, {h60 + ", " + std::string(18, 'n'), "END"}},
      {"new card at c + n = 79",
       {h60},
       false,
       {{std::string(19, 'n'), 0}},
       {h60, Pad80("HISTORY " + std::string(19, 'n')), "END"}},
      {"history followed by comments still receives text",
       {"HISTORY first", "COMMENT one"},
       false,
       {{"second", 0}},
       {Pad80("HISTORY first, second"), "COMMENT one", "END"}},
      {"new card goes right after the last history card",
       {"HISTORY first", "COMMENT one"},
       false,
       {{t72, 0}},
       {"HISTORY first", "HISTORY " + t72, "COMMENT one", "END"}},
      {"break flag puts the new card before END",
       {"HISTORY first", "COMMENT one"},
       true,
       {{"second", 0}},
       {"HISTORY first", "COMMENT one", Pad80("HISTORY second"), "END"}},
      {"blank history card counts as ending in column 8",
       {"HISTORY"},
       false,
       {{"x", 0}},
       {Pad80("HISTORY , x"), "END"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SlotImage[S].Width = 10;
    SlotImage[S].Height = 10;
    // A grey image gets five cards, indices 0 to 4, and END at 5. The cards of the case therefore
    // start at index 5, and the header left by the previous case is replaced.
    CreateBasicHeader(S);
    for (size_t i = 0; i < c.start.size(); ++i)
      InsertHeaderCard(S, c.start[i]);
    // Keep the cards exactly as given (InsertHeaderCard pads them).
    for (size_t i = 0; i < c.start.size(); ++i)
      H()[5 + i] = c.start[i];
    // Has to come after CreateBasicHeader, which raises the flag itself; set earlier, a false here
    // would be lost.
    SlotHistoryBreak[S] = c.breakFlag;
    for (const Step &st : c.steps)
      AddHistory(S, st.text, st.close);
    const int end = FindEndCard(S);
    // Counts the cards from index 5 up to END, with END included. A wrong count ends the test
    // before the loop can index past the list.
    ASSERT_EQ(static_cast<size_t>(end - 5 + 1), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_EQ(H()[5 + i], c.expected[i]) << "card " << 5 + i;
  }
}

// A list of five entries is refused even though it has an END card, and so are an empty list and a
// slot number of -1. AddHistory must not build a header where there is none.
TEST_F(FitsHeaderTest, HistoryNeedsMoreThanFiveEntries) {
  SetCards({"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "END"});
  AddHistory(S, "x", 0);
  EXPECT_EQ(H().size(), 5u);
  SetCards({});
  AddHistory(S, "x", 0);
  EXPECT_TRUE(H().empty());
  AddHistory(-1, "x", 0);
}

// Writing 0 to HeaderWindowSlot is the signal to reload. It is given only while the window is
// visible, so the first text leaves the 5 from SetUp and the second clears it.
TEST_F(FitsHeaderTest, HistoryMakesVisibleHeaderWindowReload) {
  CreateBasicHeader(S);
  AddHistory(S, "x", 0);
  EXPECT_EQ(HeaderWindowSlot, 5);
  HeaderWindowVisible = true;
  AddHistory(S, "y", 0);
  EXPECT_EQ(HeaderWindowSlot, 0);
}

TEST_F(FitsHeaderTest, HistoryGrowsAFullList) {
  CreateBasicHeader(S);
  // Cuts off the spare entries, leaving END at index 5 without room behind it. The history card
  // then goes through the same growth as any insertion: 5 + 8 = 13 entries.
  H().resize(6); // END is the last entry
  SlotHistoryBreak[S] = true;
  AddHistory(S, "x", 0);
  EXPECT_EQ(H().size(), 13u);
  EXPECT_EQ(H()[5], Pad80("HISTORY x"));
  EXPECT_EQ(H()[6], "END");
}

// ---------------------------------------------------------------- whole headers

const std::vector<std::string> Grey2D = {"SIMPLE  =                    T", "BITPIX  =                   16",
                                         "NAXIS   =                    2", FixedCard("NAXIS1", "640") + " ",
                                         FixedCard("NAXIS2", "480") + " ", "END"};

// Leaves out the spare entries, whose number is not part of the expected header. The list must
// contain an END card: without one FindEndCard returns the length and the range would reach past
// the end.
std::vector<std::string> UpToEnd() {
  const int end = FindEndCard(S);
  return std::vector<std::string>(H().begin(), H().begin() + end + 1);
}

TEST_F(FitsHeaderTest, BasicHeaderGreyAndColour) {
  struct Case {
    const char *name;
    bool color;
    int model;
    std::vector<std::string> expected;
  };
  // The colour headers are the grey one with an axis count of 3 and two more cards behind NAXIS2,
  // so NAXIS3 stands at index 5, CTYPE3 at 6 and END at 7. The YUV header differs from the RGB one
  // in card 6 alone.
  std::vector<std::string> rgb = Grey2D;
  rgb[2] = "NAXIS   =                    3";
  rgb.insert(rgb.begin() + 5, {"NAXIS3  =                    3", "CTYPE3  = 'RGB     '"});
  std::vector<std::string> yuv = rgb;
  yuv[6] = "CTYPE3  = 'YUV     '";
  const Case cases[] = {{"grey", false, 0, Grey2D}, {"RGB", true, 0, rgb}, {"YUV", true, 1, yuv}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SlotImage[S].Width = 640;
    SlotImage[S].Height = 480;
    SlotImage[S].IsColor = c.color;
    SlotImage[S].ColorModel = c.model;
    H().clear();
    SlotHistoryBreak[S] = false;
    CreateBasicHeader(S);
    EXPECT_GE(H().size(), 30u);
    EXPECT_EQ(UpToEnd(), c.expected);
    // A new header starts with the flag up, so the first history text opens a card of its own.
    EXPECT_TRUE(SlotHistoryBreak[S]);
    // Back to two dimensions gives the grey header; forth again the colour one.
    MakeHeader2D(S);
    EXPECT_EQ(UpToEnd(), Grey2D);
    // Grey images stop here because MakeHeader3D does not look at IsColor; it would add the two
    // colour cards to their header as well.
    if (c.color) {
      MakeHeader3D(S);
      EXPECT_EQ(UpToEnd(), c.expected);
      MakeHeader3D(S); // already three-dimensional: unchanged
      EXPECT_EQ(UpToEnd(), c.expected);
    }
  }
}

TEST_F(FitsHeaderTest, MakeHeader3DOnFullListAndShortLists) {
  SlotImage[S].Width = 640;
  SlotImage[S].Height = 480;
  SlotImage[S].IsColor = false;
  CreateBasicHeader(S);
  // With END at index 5 as the last entry, adding NAXIS3 and CTYPE3 has to enlarge the list twice
  // over before END can stand at 7.
  H().resize(6); // END last: the two new cards need room
  MakeHeader3D(S);
  EXPECT_EQ(FindEndCard(S), 7);
  EXPECT_EQ(H()[5], "NAXIS3  =                    3");
  SetCards({"SIMPLE", "NAXIS   =                    2", "NAXIS2", "END", ""});
  MakeHeader3D(S); // five entries: nothing
  EXPECT_EQ(H()[1], "NAXIS   =                    2");
  SetCards({"NAXIS3"});
  MakeHeader2D(S); // one entry: nothing
  EXPECT_EQ(H().size(), 1u);
}

// A rewritten axis count is set right-aligned to column 30. What followed the old value is kept if
// it begins with a slash, as " / axes" does, and dropped otherwise, as with "free format".
TEST_F(FitsHeaderTest, AxisCountRewriteKeepsOnlyProperComments) {
  SetCards({"SIMPLE  =                    T", "NAXIS   =                    2 / axes", "NAXIS1  =  5", "NAXIS2  =  5",
            "END", "", "", ""});
  SlotImage[S].ColorModel = 0;
  MakeHeader3D(S);
  EXPECT_EQ(H()[1], "NAXIS   =                    3 / axes");
  SetCards({"SIMPLE  =                    T", "NAXIS   = 3 free format", "NAXIS1  =  5", "NAXIS2  =  5", "NAXIS3  =  3",
            "CTYPE3  = 'RGB'", "OTHER", "END"});
  MakeHeader2D(S);
  EXPECT_EQ(H()[1], "NAXIS   =                    2");
  // Removing NAXIS3 and CTYPE3 moves OTHER from index 6 to 4 and END from 7 to 5. The list keeps
  // its eight entries, so the last two become empty.
  EXPECT_EQ(H()[4], "OTHER");
  EXPECT_EQ(H()[5], "END");
  EXPECT_EQ(H()[6], "");
  EXPECT_EQ(H()[7], "");
}

TEST_F(FitsHeaderTest, Ctype3AndNaxisCards) {
  SlotImage[S].Width = 12345;
  SlotImage[S].Height = 7;
  SlotImage[S].IsColor = true;
  SlotImage[S].ColorModel = 0;
  CreateBasicHeader(S);
  const std::string &n1 = H()[3];
  // The width is right-aligned to column 30: five digits take columns 26 to 30, the five before
  // them must be blank, and column 31 stays free.
  EXPECT_EQ(n1.substr(20, 5), "     ");
  EXPECT_EQ(n1.substr(25, 5), "12345");
  EXPECT_EQ(n1[30], ' ');
  SlotImage[S].ColorModel = 1;
  UpdateCtype3Card(S);
  EXPECT_EQ(H()[6], "CTYPE3  = 'YUV     '");
  // A header without the cards is left as it is.
  SetCards({"SIMPLE", "OTHER", "END"});
  UpdateNaxisCards(S);
  UpdateCtype3Card(S);
  EXPECT_EQ(H(), (TFitsCardList{"SIMPLE", "OTHER", "END"}));
  // Long cards keep their comment after column 31.
  SetCards({"SIMPLE", Pad80(FixedCard("NAXIS1", "1") + " / width"), "END"});
  // The header has no NAXIS2 card, so the width is the one size that can be written; the missing
  // card must not be added.
  SlotImage[S].Width = 99;
  UpdateNaxisCards(S);
  EXPECT_EQ(H()[1], Pad80(FixedCard("NAXIS1", "99") + " / width"));
}

// ---------------------------------------------------------------- fixed card forms

TEST_F(FitsHeaderTest, ReaderCardsHaveFixedFormsBeforeEnd) {
  SlotImage[S].Width = 2;
  SlotImage[S].Height = 2;
  CreateBasicHeader(S);
  InsertDateObsCard(S, 2005, 3, 4);
  InsertTimeObsCard(S, 2, 1, 9);
  InsertInstrumentCard(S, "Canon EOS 5D Mark II");
  InsertAuthorCard(S, "Ren\xC3\xA9 O'Hara \xC3\x84");
  InsertInstrumentCard(S, std::string(80, 'c'));
  // The seconds are first taken to the nearest millisecond, 58.9994 to 58.999, and the card then
  // drops the fraction. The expected time ends in 58, not 59.
  InsertDateTimeCards(S, EncodeDateTime(2024, 12, 31, 23, 59, 58.9994));
  const std::vector<std::string> expected = {Pad80("DATE-OBS= '2005-03-04'"),
                                             Pad80("TIME-OBS= '02:01:09'"),
                                             Pad80("INSTRUME= 'Canon EOS 5D Mark II'"),
                                             Pad80("AUTHOR  = 'Ren O''Hara Ae'"),
                                             "INSTRUME= '" + std::string(68, 'c') + "'",
                                             Pad80("DATE-OBS= '2024-12-31'"),
                                             Pad80("TIME-OBS= '23:59:58'"),
                                             "END"};
  ASSERT_EQ(FindEndCard(S), 12);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(H()[5 + i], expected[i]);
    // END is stored as three characters, not as a padded card, so the check for 80 columns leaves
    // it out.
    if (i + 1 < expected.size()) {
      EXPECT_TRUE(IsCleanCard(H()[5 + i]));
    }
  }
  // Reading back turns the doubled quote into one, but the change to ASCII is final: the dropped
  // accented letter does not return and the umlaut stays "Ae".
  EXPECT_EQ(GetHeaderValue(S, "AUTHOR"), "Ren O'Hara Ae");
}

// ---------------------------------------------------------------- dates and values

TEST_F(FitsHeaderTest, DateTimeNumbersCountDaysFrom1899_12_30) {
  EXPECT_EQ(EncodeDateTime(1899, 12, 30, 0, 0, 0), 0.0);
  EXPECT_EQ(EncodeDateTime(1900, 1, 1, 0, 0, 0), 2.0);
  EXPECT_EQ(EncodeDateTime(2000, 1, 1, 0, 0, 0), 36526.0);
  EXPECT_EQ(EncodeDateTime(2000, 1, 1, 12, 0, 0), 36526.5);
  EXPECT_EQ(EncodeDateTime(2000, 3, 1, 0, 0, 0) - EncodeDateTime(2000, 2, 28, 0, 0, 0), 2.0); // leap year
  // 1900 divides by 4 but is no leap year in the Gregorian calendar, so only one day lies between
  // 28 February and 1 March. 2000 is one, hence the 2 above.
  EXPECT_EQ(EncodeDateTime(1900, 3, 1, 0, 0, 0) - EncodeDateTime(1900, 2, 28, 0, 0, 0), 1.0);
  int y, mo, d, h, mi, s;
  ASSERT_TRUE(DecodeDateTime(EncodeDateTime(2005, 3, 14, 22, 10, 5), y, mo, d, h, mi, s));
  EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s}), std::vector<int>({2005, 3, 14, 22, 10, 5}));
  // Times are read to the nearest millisecond: 59.9999 s is the next day's midnight.
  ASSERT_TRUE(DecodeDateTime(EncodeDateTime(2024, 12, 31, 23, 59, 59.9999), y, mo, d, h, mi, s));
  EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s}), std::vector<int>({2025, 1, 1, 0, 0, 0}));
  // Numbers that give no calendar date are refused by the result: NAN, and a day count far beyond
  // the range the decoder accepts.
  EXPECT_FALSE(DecodeDateTime(NAN, y, mo, d, h, mi, s));
  EXPECT_FALSE(DecodeDateTime(1e12, y, mo, d, h, mi, s));
}

TEST_F(FitsHeaderTest, ObservationTimeFromCards) {
  struct Case {
    const char *name;
    std::vector<std::string> cards;
    // True when a DATE-OBS or TIME-OBS card is there, whether or not a date could be read. The
    // DATE and TIME pair gives false with a good date, and "yesterday" gives true with -1, so
    // callers must test both results.
    bool result;
    double expected; // -1 when no date converts
    const char *pattern;
  };
  const double march14 = EncodeDateTime(2005, 3, 14, 0, 0, 0);
  // 22:10:05 is 79805 seconds, about 0.9237 of a day, which is how the time is added to the whole
  // day number.
  const double t221005 = (22 * 3600 + 10 * 60 + 5) / 86400.0;
  // A fraction of a second counts in TIME-OBS but is cut off after a T and in the UT card. A year
  // of two digits switches the pattern to "dd.mm.yy"; 05 is read as 2005 and 99 as 1999.
  const Case cases[] = {
      {"ISO date with T time", {"DATE-OBS= '2005-03-14T22:10:05'"}, true, march14 + t221005, "dd.mm.yyyy"},
      {"fraction of seconds after T cut off",
       {"DATE-OBS= '2005-03-14T22:10:05.75'"},
       true,
       march14 + t221005,
       "dd.mm.yyyy"},
      {"TIME-OBS wins over T part",
       {"DATE-OBS= '2005-03-14T01:00:00'", "TIME-OBS= '22:10:05'"},
       true,
       march14 + t221005,
       "dd.mm.yyyy"},
      {"TIME-OBS with fraction",
       {"DATE-OBS= '2005-03-14'", "TIME-OBS= '22:10:05.5'"},
       true,
       march14 + t221005 + 0.5 / 86400,
       "dd.mm.yyyy"},
      {"UT card when TIME-OBS missing",
       {"DATE-OBS= '2005-03-14'", "UT      = '22:10:05.123'"},
       true,
       march14 + t221005,
       "dd.mm.yyyy"},
      {"date only", {"DATE-OBS= '2005-03-14'"}, true, march14, "dd.mm.yyyy"},
      {"DATE card with slashes and two-digit year",
       {"DATE    = '14/03/05'", "TIME    = '22:10:05'"},
       false,
       march14 + t221005,
       "dd.mm.yy"},
      {"two-digit ISO-like date", {"DATE-OBS= '05-03-14'"}, true, march14, "dd.mm.yy"},
      {"two-digit year of the last century",
       {"DATE-OBS= '14/03/99'"},
       true,
       EncodeDateTime(1999, 3, 14, 0, 0, 0),
       "dd.mm.yy"},
      {"bad time leaves the date", {"DATE-OBS= '2005-03-14'", "TIME-OBS= '25:61:00'"}, true, march14, "dd.mm.yyyy"},
      {"impossible date", {"DATE-OBS= '2005-02-30'"}, true, -1, "dd.mm.yyyy"},
      {"garbage date", {"DATE-OBS= 'yesterday'"}, true, -1, "dd.mm.yy"},
      {"short garbage with dash", {"DATE-OBS= '5-3'"}, true, -1, "dd.mm.yy"},
      {"time without date", {"TIME-OBS= '22:10:05'"}, true, -1, "dd.mm.yy"},
      {"no cards", {}, false, -1, "dd.mm.yy"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SlotImage[S].Width = 4;
    SlotImage[S].Height = 4;
    CreateBasicHeader(S);
    for (const std::string &card : c.cards)
      InsertHeaderCard(S, card);
    // A start value that no case expects, so a call that leaves the variable unset fails the
    // check.
    double dt = 123;
    EXPECT_EQ(GetObservationTime(S, dt), c.result);
    // The tolerance of 1e-9 days is about 86 microseconds. It absorbs rounding in the sums and
    // still tells a kept half second, 5.8e-6 days, from a lost one.
    EXPECT_NEAR(dt, c.expected, 1e-9);
    EXPECT_EQ(ShortDateFormat, c.pattern);
  }
  // GetObservationTime changes this shared pattern, and the last case leaves it at two digits.
  // SetUp does not set it, so it is put back by hand.
  ShortDateFormat = "dd.mm.yyyy";
}

TEST_F(FitsHeaderTest, CcdTemperature) {
  struct Case {
    std::string card;
    double expected;
  };
  // -999 stands for no temperature, be it a missing card, an empty value or text. The first case
  // has a decimal comma, which must read as -12.5.
  const Case cases[] = {{FixedCard("CCD-TEMP", "-12,5"), -12.5},
                        {"CCD-TEMP= -1.0000000000000E+01", -10.0},
                        {"CCD-TEMP= 'cold'", -999},
                        {"CCD-TEMP=", -999},
                        {"", -999}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.card);
    SetCards({"SIMPLE  =                    T", c.card, "END"});
    EXPECT_EQ(GetCcdTemperature(S), c.expected);
  }
}

TEST_F(FitsHeaderTest, ShortDateFollowsPattern) {
  // The pattern is a global setting, so the test sets it before each use and puts the four-digit
  // form back at the end.
  ShortDateFormat = "dd.mm.yyyy";
  EXPECT_EQ(FormatShortDate(2005, 3, 4), "04.03.2005");
  ShortDateFormat = "dd.mm.yy";
  EXPECT_EQ(FormatShortDate(2005, 3, 4), "04.03.05");
  ShortDateFormat = "dd.mm.yyyy";
}

TEST_F(FitsHeaderTest, CopyHeaderCopiesSpareEntriesToo) {
  SetCards({"SIMPLE", "END", "spare"});
  SlotHeader[8] = {"x"};
  CopyHeader(S, 8);
  EXPECT_EQ(SlotHeader[8], H());
  // A longer target keeps its length: the copied entries overwrite the first three and "d" stays
  // behind them. A shorter one, as above, grows to the length of the source.
  SlotHeader[8] = {"a", "b", "c", "d"};
  CopyHeader(S, 8);
  EXPECT_EQ(SlotHeader[8], (TFitsCardList{"SIMPLE", "END", "spare", "d"}));
  CopyHeader(S, 51);
  CopyHeader(-1, 8);
}

} // namespace
