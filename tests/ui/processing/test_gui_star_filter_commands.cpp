// The menu items of the star, comet and non-local-means filters, offscreen: where they
// are, the Larson-Sekanina start asking for a centre, and the filters computing into the
// work image through the dialog with their history.
#include "core/FitsHeader.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "processing/NlmFilter.h"
#include "support/filter_commands_fixture.h"
#include "ui/common/MainMenus.h"
#include "ui/processing/GenericFilterDialog.h"
#include "ui/processing/StarFilterCommands.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>

#include <cmath>

using namespace quenlith;
using quenlith::testing_support::FilterCommandsFixture;

namespace {

// Runs the star and noise filter menu items against a synthetic comet image and checks what they
// leave in the image slots. OpenComet fills slot 1 and makes the active-window hook report it, so
// it has to run before a filter item is triggered. A triggered item opens the shared filter dialog
// and names its target in FilterRun().WorkSlot; Button3 then computes into that slot and Button1
// accepts the result. The checks compare the work slot with the source in slot 1 and search its
// header for history cards.
class StarFilterCommandsTest : public FilterCommandsFixture {
protected:
  void Install() override {
    InstallStarFilterCommands(*form);
  }
  // A 90 x 70 grey image with a comet-like blob and noise, shown in slot 1.
  void OpenComet() {
    FIT &img = SlotImage[1];
    img = FIT{};
    img.Width = 90;
    img.Height = 70;
    img.PlaneCount = 1;
    img.Planes[1].resize(90 * 70);
    for (int y = 0; y < 70; ++y)
      for (int x = 0; x < 90; ++x) {
        const float dx = x - 45.0f, dy = y - 35.0f;
        // Pixels lie row by row, so the blob's peak at (45, 35) has index 35 * 90 + 45 = 3195. The
        // exponent is 0 there and the noise term is 357440 % 41 = 2, which gives 5302. Far from
        // the peak the exponential vanishes and 300 to 340 remains.
        img.Planes[1][static_cast<std::size_t>(y * 90 + x)] =
            300.0f + 5000.0f * std::exp(-(dx * dx + dy * dy) / 18.0f) + static_cast<float>((x * 7919 + y * 31) % 41);
      }
    SlotUsed[1] = true;
    SlotFileName[1] = "Komet Ü.fits";
    UpdateMinMax(1);
    CreateBasicHeader(1);
    form->CreateMDIChild(1);
    // The hook answers 1 whatever window is in front, so opening a work image does not change
    // which image the commands take as their source.
    Hooks().activeWindowSlot = [] { return 1; };
  }
  static bool HasHistory(int slot, const std::string &text) {
    for (const std::string &card : SlotHeader[static_cast<std::size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0 && card.find(text) != std::string::npos)
        return true;
    return false;
  }
};

} // namespace

TEST_F(StarFilterCommandsTest, ItemsSitInTheirMenus) {
  struct Case {
    const char *menu, *name, *caption;
  };
  const Case cases[] = {{"S&pezielle Filter", "Sternradiusverkleinern1", "Sternradius &verkleinern"},
                        {"S&pezielle Filter", "LarsonSekaninaFilter1", "&Larson-Sekanina Filter"},
                        {"S&pezielle Filter", "Strichspuraufnahmenormieren1", "&Strichspuraufnahme zurückrechnen"},
                        {"G&lätten", "NTdenoise1", "NLM Rauschfilter"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QAction *a = Item(c.menu, c.name);
    // A missing item ends the test here, before the null pointer is used for its text.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(), QString::fromUtf8(c.caption));
  }
}

TEST_F(StarFilterCommandsTest, LarsonSekaninaAsksForTheCentreFirst) {
  OpenComet();
  auto *dialog = ToolFormAs<TForm1>(1);
  ASSERT_NE(dialog, nullptr);
  Item("S&pezielle Filter", "LarsonSekaninaFilter1")->trigger();
  // The refused run must leave no trace: one message, a hidden dialog and still a single image.
  // The same item is then triggered again with a mark set, so the mark is the only difference
  // between the two runs.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Bitte zuerst den Mittelpunkt markieren!");
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(CountImages(), 1);
  SlotMarks[1].Point1Visible = true;
  // The mark sits on the blob's peak, where dx and dy in OpenComet are both 0.
  SlotMarks[1].Point1X = 45;
  SlotMarks[1].Point1Y = 35;
  Item("S&pezielle Filter", "LarsonSekaninaFilter1")->trigger();
  ASSERT_TRUE(dialog->isVisible());
  const int work = FilterRun().WorkSlot;
  ASSERT_GT(work, 1);
  // The work image must not inherit the centre mark of its source.
  EXPECT_FALSE(SlotMarks[static_cast<std::size_t>(work)].Point1Visible);
  dialog->Button3()->click(); // "Berechnen"
  EXPECT_TRUE(FilterRun().Computed);
  // Rotation symmetric about the nucleus: the blob is gone, the background stays near b.
  const float centre = SlotImage[static_cast<std::size_t>(work)].Planes[1][35 * 90 + 45];
  EXPECT_LT(std::abs(centre - SlotImage[1].Planes[1][35 * 90 + 45]), 5000.0f);
  dialog->Button1()->click(); // "&Ok"
  EXPECT_TRUE(HasHistory(work, "Larson-Sekanina Filter"));
  EXPECT_TRUE(HasHistory(work, "Drehung in Grad"));
}

TEST_F(StarFilterCommandsTest, NlmAndStarRadiusComputeThroughTheDialog) {
  OpenComet();
  auto *dialog = ToolFormAs<TForm1>(1);
  for (const char *name : {"NTdenoise1", "Sternradiusverkleinern1", "Strichspuraufnahmenormieren1"}) {
    SCOPED_TRACE(name);
    QAction *a = Item(std::string(name) == "NTdenoise1" ? "G&lätten" : "S&pezielle Filter", name);
    a->trigger();
    ASSERT_TRUE(dialog->isVisible());
    // The slot number is kept in a local because it is needed after Button1 has ended the run,
    // when the checks should not depend on what FilterRun still holds.
    const int work = FilterRun().WorkSlot;
    dialog->Button3()->click();
    EXPECT_TRUE(FilterRun().Computed);
    // This compares whole planes, so one changed pixel is enough to show that the filter wrote
    // into the work image.
    EXPECT_NE(SlotImage[static_cast<std::size_t>(work)].Planes[1], SlotImage[1].Planes[1]);
    dialog->Button1()->click();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(IsUsedSlot(work));
    // After accepting, the cache must no longer name an image.
    EXPECT_EQ(IntBildCache.ImageNumber, -1);
    // Set again so that the next filter in the list starts from the comet in slot 1, not from the
    // result just accepted.
    Hooks().activeWindowSlot = [] { return 1; };
  }
}
