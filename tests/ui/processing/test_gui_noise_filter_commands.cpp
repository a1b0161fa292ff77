// The menu items of the noise, median and bad-pixel filters, offscreen: where they are,
// the dialog computing the median into the work image with its history, and the bad-pixel
// commands making a cleaned copy.
#include "core/FitsHeader.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "support/filter_commands_fixture.h"
#include "ui/common/MainMenus.h"
#include "ui/processing/GenericFilterDialog.h"
#include "ui/processing/NoiseFilterCommands.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>

using namespace quenlith;
using quenlith::testing_support::FilterCommandsFixture;

namespace {

// Shared setup for the tests below. Install puts the commands on the fixture's form, OpenHotImage
// builds the source in slot 1, and HasHistory looks a text up in the header of the image that a
// command left behind.
class NoiseFilterCommandsTest : public FilterCommandsFixture {
protected:
  void Install() override {
    InstallNoiseFilterCommands(*form);
  }
  // A 24 x 16 grey image with two hot pixels in the left half, shown in slot 1.
  void OpenHotImage() {
    FIT &img = SlotImage[1];
    img = FIT{};
    img.Width = 24;
    img.Height = 16;
    img.PlaneCount = 1;
    img.Planes[1].assign(24 * 16, 100.0f);
    // The background varies between 100 and 104 (pixel 1: 7919 % 5 = 4, so 104). A repaired pixel
    // must therefore end far below the 200 that the tests use as their limit.
    for (std::size_t i = 0; i < img.Planes[1].size(); ++i)
      img.Planes[1][i] += static_cast<float>((i * 7919) % 5);
    // The index is row * width + column, so this is column 4 of row 5, element 124. The tests read
    // the same position again in the source and in the result.
    img.Planes[1][5 * 24 + 4] = 5000.0f;
    img.Planes[1][9 * 24 + 7] = 4000.0f;
    SlotUsed[1] = true;
    SlotFileName[1] = "heiße Pixel [1].fits";
    CreateBasicHeader(1);
    form->CreateMDIChild(1);
    // Reports slot 1 as the active window whatever else is open, so a command run after another
    // one still starts from the hot image and not from an earlier result.
    Hooks().activeWindowSlot = [] { return 1; };
  }
  // Looks at HISTORY cards alone, so a match in another header card does not count. A slot without
  // such a card gives false.
  static bool HasHistory(int slot, const std::string &text) {
    for (const std::string &card : SlotHeader[static_cast<std::size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0 && card.find(text) != std::string::npos)
        return true;
    return false;
  }
};

} // namespace

TEST_F(NoiseFilterCommandsTest, ItemsSitInTheirMenus) {
  struct Case {
    const char *menu, *name, *caption, *shortcut;
    bool visible;
  };
  const Case cases[] = {{"G&lätten", "MedianFilter1", "&Rauschfilter", "", true},
                        {"G&lätten", "Farbrauschenfiltern1", "F&arbrauschen filtern", "", true},
                        {"G&lätten", "MedianFilter2", "&Medianfilter", "", true},
                        {"G&lätten", "Strpixelausblenden1", "&Störpixel entfernen", "Ctrl+E", false},
                        {"G&lätten", "Strpixelentfernen1", "Störpixel &entfernen +", "", true},
                        {"&CCD", "Fehlpixelentfernen1", "Fehlpixel &glätten", "", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QAction *a = Item(c.menu, c.name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(), QString::fromUtf8(c.caption));
    // An empty text makes an empty key sequence, which equals that of an action without a
    // shortcut.
    EXPECT_EQ(a->shortcut(), QKeySequence(QString::fromLatin1(c.shortcut)));
    EXPECT_EQ(a->isVisible(), c.visible);
  }
}

TEST_F(NoiseFilterCommandsTest, BadPixelCommandsMakeACleanedCopy) {
  OpenHotImage();
  struct Case {
    const char *menu, *name, *history;
  };
  // The fragments leave out the umlauts, so one text can be searched both in the header card and
  // in the last-function caption, even if the two write them differently.
  const Case cases[] = {{"G&lätten", "Strpixelentfernen1", "rpixel entfernen +"},
                        {"G&lätten", "Strpixelausblenden1", "rpixel entfernen"},
                        {"&CCD", "Fehlpixelentfernen1", "Fehlpixel gl"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int before = CountImages();
    Item(c.menu, c.name)->trigger();
    ASSERT_EQ(CountImages(), before + 1);
    int result = -1;
    // Results of earlier rounds stay open, so the highest used slot is taken as the new copy. The
    // search stops above slot 1, which holds the source.
    for (int s = SlotLimit; s > 1 && result < 0; --s)
      if (SlotUsed[static_cast<std::size_t>(s)])
        result = s;
    ASSERT_GT(result, 1);
    EXPECT_TRUE(SlotHasWindow[static_cast<std::size_t>(result)]);
    EXPECT_LT(SlotImage[static_cast<std::size_t>(result)].Planes[1][5 * 24 + 4], 200.0f);
    // The source keeps its hot pixel: the command worked on the copy.
    EXPECT_EQ(SlotImage[1].Planes[1][5 * 24 + 4], 5000.0f);
    EXPECT_TRUE(HasHistory(result, c.history));
    EXPECT_EQ(LastFunctionCaption(0).toStdString().find(c.history) != std::string::npos, true);
    // Both global slot numbers must be back at -1, or the next round would start with the slots of
    // this one.
    EXPECT_EQ(SourceSlot, -1);
    EXPECT_EQ(ResultSlot, -1);
  }
}

TEST_F(NoiseFilterCommandsTest, MedianThroughTheDialogWritesItsHistory) {
  OpenHotImage();
  auto *dialog = ToolFormAs<TForm1>(1);
  ASSERT_NE(dialog, nullptr);
  Item("G&lätten", "MedianFilter2")->trigger();
  ASSERT_TRUE(dialog->isVisible());
  const int work = FilterRun().WorkSlot;
  ASSERT_GT(work, 1);
  // Opening the dialog creates the work image but computes nothing yet, so the hot pixel is still
  // at its full value.
  EXPECT_EQ(SlotImage[static_cast<std::size_t>(work)].Planes[1][5 * 24 + 4], 5000.0f);
  dialog->Button3()->click(); // "Berechnen"
  EXPECT_TRUE(FilterRun().Computed);
  EXPECT_LT(SlotImage[static_cast<std::size_t>(work)].Planes[1][5 * 24 + 4], 200.0f);
  dialog->Button1()->click(); // "&Ok"
  EXPECT_FALSE(dialog->isVisible());
  // After "&Ok" the work slot itself is the result; the history is read from the same slot number.
  EXPECT_TRUE(IsUsedSlot(work));
  EXPECT_TRUE(HasHistory(work, "Medianfilter"));
  EXPECT_TRUE(HasHistory(work, "Pixelanzahl"));
}
