// The settings dialog's rules: every edit field's conversion and clamp, the radio groups'
// mappings and the JPEG quality short cut.
#include "core/Interpolation.h"
#include "core/Settings.h"
#include "core/SettingsRules.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quenlith;

namespace {
// Checks how texts typed into the settings dialog, list items and option tags turn into stored
// values and back. A table of texts drives the conversion on its own, with the previous value
// passed in, while other tests go through the global settings in force. Those tests begin with
// ResetSettings, because the globals keep whatever an earlier test left in them. The last test
// sends the settings through their text lines and the step that follows reading.
struct FieldCase {
  const char *Name;
  SettingsField Field;
  // Blanks around the number are accepted, and number fields also take a comma as decimal sign:
  // "1,5" reads as 1.5.
  const char *Text;
  // Chosen away from the expected result in the integer rows with unreadable text, so that keeping
  // it would fail: "abc" with 90 must give 1.
  double Previous;
  // A double holds every int exactly, so one column serves the integer fields and the number
  // fields.
  double Expected;
};

// Integer fields read a non-integer as 0 before the clamp; number fields keep the
// previous value for a text that is no finite number.
constexpr FieldCase FieldCases[] = {
    {"jpeg 0 gives 1", SettingsField::JpegQuality, "0", 90, 1},
    {"jpeg not a number gives 1", SettingsField::JpegQuality, "abc", 90, 1},
    {"jpeg empty gives 1", SettingsField::JpegQuality, "", 90, 1},
    {"jpeg with blanks", SettingsField::JpegQuality, " 42 ", 90, 42},
    {"jpeg 100", SettingsField::JpegQuality, "100", 90, 100},
    {"jpeg 101 gives 100", SettingsField::JpegQuality, "101", 90, 100},
    {"jpeg decimal is no integer", SettingsField::JpegQuality, "55.5", 90, 1},
    {"jpeg beyond int range", SettingsField::JpegQuality, "99999999999", 90, 1},
    {"png 12 gives 9", SettingsField::PngCompression, "12", 5, 9},
    {"png -3 gives 0", SettingsField::PngCompression, "-3", 5, 0},
    {"png letters give 0", SettingsField::PngCompression, "x", 5, 0},
    {"png 7", SettingsField::PngCompression, "7", 5, 7},
    {"black 70 gives 50", SettingsField::HistoMinPercent, "70", 0.2, 50},
    {"black 50 gives 50", SettingsField::HistoMinPercent, "50", 0.2, 50},
    {"black -1 gives 0", SettingsField::HistoMinPercent, "-1", 0.2, 0},
    {"black not a number keeps", SettingsField::HistoMinPercent, "abc", 0.2, 0.2},
    {"black comma decimal", SettingsField::HistoMinPercent, "1,5", 0.2, 1.5},
    {"black NaN keeps", SettingsField::HistoMinPercent, "nan", 0.2, 0.2},
    {"white 50 gives 51", SettingsField::HistoMaxPercent, "50", 99.95, 51},
    {"white 120 gives 100", SettingsField::HistoMaxPercent, "120", 99.95, 100},
    {"white 99.5", SettingsField::HistoMaxPercent, "99.5", 99.95, 99.5},
    {"white infinity keeps", SettingsField::HistoMaxPercent, "inf", 99.95, 99.95},
    {"network -1 gives 0", SettingsField::NetInitRandom, "-1", 0.5, 0},
    {"network 100 gives 99", SettingsField::NetInitRandom, "100", 0.5, 99},
    {"network empty keeps", SettingsField::NetInitRandom, "", 0.5, 0.5},
    {"fft sigma 0 gives 0.1", SettingsField::AutoFilterSigma, "0", 2, 0.1},
    {"fft sigma 16 gives 15.9", SettingsField::AutoFilterSigma, "16", 2, 15.9},
    {"fft sigma 2,5", SettingsField::AutoFilterSigma, "2,5", 2, 2.5},
    {"margin 100 gives 99", SettingsField::FFTOuterMargin, "100", 8, 99},
    {"margin -1 gives 0", SettingsField::FFTOuterMargin, "-1", 8, 0},
    {"margin decimal gives 0", SettingsField::FFTOuterMargin, "1.5", 8, 0},
    {"hot pixel 0.5 gives 1", SettingsField::HotPixelSigma, "0.5", 4, 1},
    {"hot pixel 20 gives 19", SettingsField::HotPixelSigma, "20", 4, 19},
    {"hot pixel not a number keeps", SettingsField::HotPixelSigma, "vier", 4, 4},
    {"hot pixel 2.5", SettingsField::HotPixelSigma, " 2.5 ", 4, 2.5},
};
} // namespace

TEST(SettingsRules, EveryFieldConvertsAndClamps) {
  for (const FieldCase &c : FieldCases) {
    SCOPED_TRACE(c.Name);
    // The comparison allows a few units in the last place, so limits such as 0.1 and 15.9 need not
    // come out of the conversion bit for bit.
    EXPECT_DOUBLE_EQ(SettingsFieldValue(c.Field, c.Text, c.Previous), c.Expected);
  }
}

// The steps build on each other, because the previous value here is the setting in force and not
// an argument.
TEST(SettingsRules, FieldTextsReachTheSettingsInForce) {
  ResetSettings();
  ApplySettingsFieldText(SettingsField::JpegQuality, "0");
  EXPECT_EQ(JpegQuality, 1);
  ApplySettingsFieldText(SettingsField::PngCompression, "8");
  EXPECT_EQ(PngCompression, 8);
  ApplySettingsFieldText(SettingsField::HistoMinPercent, "70");
  EXPECT_DOUBLE_EQ(HistoMinPercent, 50);
  // No number, so the 50 from the step before stays; falling back to the reset value would give
  // 0.2.
  ApplySettingsFieldText(SettingsField::HistoMinPercent, "kein Wert");
  EXPECT_DOUBLE_EQ(HistoMinPercent, 50);
  ApplySettingsFieldText(SettingsField::HistoMaxPercent, "99,9");
  EXPECT_DOUBLE_EQ(HistoMaxPercent, 99.9);
  ApplySettingsFieldText(SettingsField::NetInitRandom, "0.75");
  EXPECT_DOUBLE_EQ(NetInitRandom, 0.75);
  ApplySettingsFieldText(SettingsField::AutoFilterSigma, "3.3");
  EXPECT_DOUBLE_EQ(AutoFilterSigma, 3.3);
  ApplySettingsFieldText(SettingsField::FFTOuterMargin, "12");
  EXPECT_EQ(FFTOuterMargin, 12);
  ApplySettingsFieldText(SettingsField::HotPixelSigma, "7");
  EXPECT_DOUBLE_EQ(HotPixelSigma, 7);
  ResetSettings();
}

TEST(SettingsRules, FirstFillTextsKeepTheDesignTexts) {
  ResetSettings();
  EXPECT_EQ(SettingsFieldText(SettingsField::JpegQuality), "90");
  EXPECT_EQ(SettingsFieldText(SettingsField::HistoMinPercent), "0.2");
  EXPECT_EQ(SettingsFieldText(SettingsField::HistoMaxPercent), "99.95");
  EXPECT_EQ(SettingsFieldText(SettingsField::NetInitRandom), "0.5");
  EXPECT_EQ(SettingsFieldText(SettingsField::AutoFilterSigma), "2.0");
  EXPECT_EQ(SettingsFieldText(SettingsField::HotPixelSigma), "4.0");
  EXPECT_EQ(SettingsFieldText(SettingsField::FFTOuterMargin), "8");
  // Assigned directly, past conversion and clamp, so that only the formatting of the value is
  // tested from here on.
  NetInitRandom = 1.0;
  AutoFilterSigma = 3.5;
  HotPixelSigma = 2.0;
  EXPECT_EQ(SettingsFieldText(SettingsField::NetInitRandom), "1.0");
  EXPECT_EQ(SettingsFieldText(SettingsField::AutoFilterSigma), "3.5");
  // The reset value 4 shows as "4.0" above, but a whole value set later shows without a decimal.
  // NetInitRandom does show "1.0", so the two fields cannot share one format.
  EXPECT_EQ(SettingsFieldText(SettingsField::HotPixelSigma), "2");
  ResetSettings();
}

TEST(SettingsRules, InterpolationListHasNoItemForMethod3) {
  // The index is the position in the list and the value is the method number that gets stored.
  const int methodOfItem[] = {MethodLinear, MethodNeuro, MethodBicubic, MethodLanczos3, MethodNoHalo};
  for (int item = 0; item < 5; ++item) {
    EXPECT_EQ(MethodOfInterpolationItem(item), methodOfItem[item]) << "item " << item;
    EXPECT_EQ(InterpolationItemOfMethod(methodOfItem[item]), item) << "item " << item;
  }
  // A stored dSinc shows as "Lanczos3".
  EXPECT_EQ(InterpolationItemOfMethod(MethodDSinc), 3);
  // Numbers outside the known methods still select an item: -1 the first, 9 the last.
  EXPECT_EQ(InterpolationItemOfMethod(-1), 0);
  EXPECT_EQ(InterpolationItemOfMethod(9), 4);
}

TEST(SettingsRules, FitsFormatAndExtensionItems) {
  EXPECT_EQ(FitsFormatItem(-32), 0);
  EXPECT_EQ(FitsFormatItem(32), 1);
  EXPECT_EQ(FitsFormatItem(16), 2);
  // 8 and 16 share item 2, so a format cannot be recovered from its item in each case. The loop
  // below therefore goes from item to format and back to item.
  EXPECT_EQ(FitsFormatItem(8), 2);
  for (int item = 0; item < 3; ++item)
    EXPECT_EQ(FitsFormatItem(FitsFormatOfItem(item)), item);
  EXPECT_EQ(FitsExtensionItem(".fts"), 1);
  // The extension is compared with its case, and what is not exactly ".fts" here falls to item 0.
  EXPECT_EQ(FitsExtensionItem(".FTS"), 0);
  EXPECT_EQ(FitsExtensionItem(".fit"), 0);
  EXPECT_EQ(FitsExtensionOfItem(0), ".fit");
  EXPECT_EQ(FitsExtensionOfItem(1), ".fts");
}

// The answer follows the rule of the JPEG quality field: "abc" reads as 0 and is then raised to 1.
TEST(SettingsRules, JpegQualityShortCutAnswer) {
  EXPECT_EQ(JpegQualityFromAnswer("0"), 1);
  EXPECT_EQ(JpegQualityFromAnswer("-4"), 1);
  EXPECT_EQ(JpegQualityFromAnswer("abc"), 1);
  EXPECT_EQ(JpegQualityFromAnswer("250"), 100);
  EXPECT_EQ(JpegQualityFromAnswer(" 75 "), 75);
}

TEST(SettingsRules, OptionBytesByTag) {
  ResetSettings();
  // The return value is the index of the byte written. Tag 53 goes to 43 but tag 20 to 16, so no
  // fixed offset links the two.
  EXPECT_EQ(SetOptionByTag(53, 1), 43);
  EXPECT_EQ(OptionFlags[43], 1);
  EXPECT_EQ(SetOptionByTag(20, 4), 16);
  EXPECT_EQ(OptionFlags[16], 4);
  // A tag without an option gives -1, which callers must not use as an index.
  EXPECT_EQ(SetOptionByTag(-1, 1), -1);
  EXPECT_EQ(SetOptionByTag(60, 1), -1);
  ResetSettings();
}

TEST(SettingsRules, MemoryDisplayOptionIsNotKeptAcrossARestart) {
  ResetSettings();
  OptionFlags[43] = 1;
  const std::vector<std::string> written = BuildSettingsLines();
  // Without this reset the 1 set above would still be in the array, whatever the lines contain.
  ResetSettings();
  ApplySettingsLines(written);
  FinishSettingsAfterRead();
  // Holds whether the flag is left out of the lines or cleared after reading; the test does not
  // tell the two apart.
  EXPECT_EQ(OptionFlags[43], 0);
}
