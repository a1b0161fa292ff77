// The iterative sharpening items, offscreen: where they sit, "Iteratives &PSF-schärfen"
// taking the clicked star and computing with it, and the start without a star.
#include "core/FitsHeader.h"
#include "core/SyntheticStar.h"
#include "display/ImageMarks.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "processing/PsfSharpen.h"
#include "support/filter_commands_fixture.h"
#include "support/gui_mouse.h"
#include "ui/common/MainMenus.h"
#include "ui/display/ToolPanel.h"
#include "ui/processing/GenericFilterDialog.h"
#include "ui/processing/PsfSharpenCommands.h"

#include <QAction>
#include <QGroupBox>
#include <QMenu>
#include <QPushButton>

#include <cmath>

using namespace quenlith;
using quenlith::testing_support::FilterCommandsFixture;

namespace {

// Shared setup for the sharpening items. OpenStars gives a source with three equal stars, so the
// PSF can be taken from one star while the effect is measured on another.
class PsfSharpenCommandsTest : public FilterCommandsFixture {
protected:
  void Install() override {
    // The mouse tools are installed as well, because the star is marked by a simulated click on
    // the image and not by writing the mark into the slot.
    InstallMouseTools(*form);
    InstallPsfSharpenCommands(*form);
  }
  // Hides the inherited Item that takes a menu and a name; the tests here pass the name alone and
  // always search the sharpening menu. The result is null if the item is not there.
  QAction *Item(const char *name) {
    return EditSubmenu(*form, QStringLiteral("&Schärfen"))->findChild<QAction *>(QString::fromLatin1(name));
  }
  // A 64 x 64 field of three blurred stars on a sky of 200 in slot 1, shown at 100 %.
  TMDIChild *OpenStars() {
    FIT &img = SlotImage[1];
    img = FIT{};
    img.Width = img.Height = 64;
    img.PlaneCount = 1;
    // The plane starts at zero and the stars are added to it; the sky is added on top later, so it
    // lies under star and background pixels alike.
    img.Planes[1].assign(64 * 64, 0.0f);
    SlotUsed[1] = true;
    for (const auto &[x, y] : {std::pair{16, 16}, std::pair{44, 20}, std::pair{30, 46}})
      AddSyntheticStar(1, x, y, 2.2);
    // Adds 200 to 206 to each pixel (pixel 1: 7919 % 7 = 2, so 202). The += matters: an assignment
    // would wipe out the stars.
    for (std::size_t i = 0; i < img.Planes[1].size(); ++i)
      img.Planes[1][i] += 200.0f + static_cast<float>((i * 7919) % 7);
    // The pixels were written directly into the plane, so the minimum and maximum are brought up
    // to date before the window shows the image.
    UpdateMinMax(1);
    SlotFileName[1] = "Sterne mit Leerzeichen ü.fits";
    CreateBasicHeader(1);
    TMDIChild *w = form->CreateMDIChild(1);
    Hooks().activeWindowSlot = [] { return 1; };
    return w;
  }
  static bool HasHistory(int slot, const std::string &text) {
    for (const std::string &card : SlotHeader[static_cast<std::size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0 && card.find(text) != std::string::npos)
        return true;
    return false;
  }
};

} // namespace

TEST_F(PsfSharpenCommandsTest, ItemsSitInTheSharpenMenu) {
  QAction *psf = Item("IterativesPSFschrfennichtlinear1");
  ASSERT_NE(psf, nullptr);
  EXPECT_EQ(psf->text(), QString::fromUtf8("Iteratives &PSF-schärfen"));
  QAction *gauss = Item("IterativesPSFschrfen1");
  ASSERT_NE(gauss, nullptr);
  EXPECT_EQ(gauss->text(), QString::fromUtf8("&Iteratives Gauss-schärfen"));
  // The tag is the filter number: the Gauss test below finds the same 10 in CurrentFilterFunction
  // after the trigger.
  EXPECT_EQ(gauss->property("Tag").toInt(), 10);
}

TEST_F(PsfSharpenCommandsTest, ClickedStarBecomesThePsfAndTheDialogSharpensWithIt) {
  TMDIChild *w = OpenStars();
  // At 100 % the position in the widget is also the pixel in the image, so the click at 16, 16
  // marks the first star.
  testing_support::Click(w->Image1(), {16, 16});
  ASSERT_TRUE(SlotMarks[1].Point1Visible);
  ASSERT_EQ(SlotMarks[1].Point1X, 16);
  auto *dialog = ToolFormAs<TForm1>(1);
  ASSERT_NE(dialog, nullptr);
  const int images = CountImages();
  Item("IterativesPSFschrfennichtlinear1")->trigger();
  ASSERT_TRUE(dialog->isVisible());
  EXPECT_EQ(CountImages(), images + 1);
  EXPECT_EQ(CurrentFilterFunction, 9);
  // The tool mode is 2 while the dialog is open and must be 1 again after "&Ok", as checked at the
  // end.
  EXPECT_EQ(ToolMode, 2);
  EXPECT_TRUE(dialog->RadioGroup1()->isVisible());
  EXPECT_TRUE(messages.empty());
  EXPECT_NE(LastFunctionCaption(0).toStdString().find("PSF"), std::string::npos);
  const int work = FilterRun().WorkSlot;
  ASSERT_GT(work, 1);
  // Measured at the second star, not at the clicked one: the PSF taken from one star has to
  // sharpen the others too.
  const float peakBefore = GetPixelValue(work, 1, 44, 20);
  dialog->Button3()->click(); // "Berechnen"
  EXPECT_TRUE(FilterRun().Computed);
  EXPECT_GT(GetPixelValue(work, 1, 44, 20), peakBefore);
  // The source still has the old peak, which also shows that the work image began with the same
  // value as its source.
  EXPECT_EQ(GetPixelValue(1, 1, 44, 20), peakBefore);
  dialog->Button1()->click(); // "&Ok"
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_TRUE(IsUsedSlot(work));
  EXPECT_TRUE(HasHistory(work, "Iteratives PSF-sch"));
  // The test sets no number of iterations, so the 16 is what the dialog holds on opening.
  EXPECT_TRUE(HasHistory(work, "Iterationen 16"));
  EXPECT_EQ(ToolMode, 1);
}

TEST_F(PsfSharpenCommandsTest, WithoutAMarkTheMessageShowsAndTheWorkImageGoes) {
  OpenStars();
  auto *dialog = ToolFormAs<TForm1>(1);
  const int images = CountImages();
  // No star was clicked, so there is no mark to take the PSF from and the start has to fail.
  Item("IterativesPSFschrfennichtlinear1")->trigger();
  EXPECT_FALSE(dialog->isVisible());
  // The count is the same as before the trigger, so a failed start leaves no additional image
  // behind.
  EXPECT_EQ(CountImages(), images);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Die PSF konnte nicht bestimmt werden. Bitte die PSF markieren!");
  // The command is entered among the last functions although it did not get as far as the dialog.
  EXPECT_NE(LastFunctionCaption(0).toStdString().find("PSF"), std::string::npos);
}

TEST_F(PsfSharpenCommandsTest, GaussItemComputesIntoTheWorkImage) {
  OpenStars();
  auto *dialog = ToolFormAs<TForm1>(1);
  // This item needs no mark: OpenStars is enough, and the dialog opens without a click on a star.
  Item("IterativesPSFschrfen1")->trigger();
  ASSERT_TRUE(dialog->isVisible());
  EXPECT_EQ(CurrentFilterFunction, 10);
  const int work = FilterRun().WorkSlot;
  dialog->Button3()->click();
  EXPECT_TRUE(FilterRun().Computed);
  // The unchanged source serves as the reference for the peak of the third star, so no value has
  // to be saved before the computation.
  EXPECT_GT(GetPixelValue(work, 1, 30, 46), GetPixelValue(1, 1, 30, 46));
  dialog->Button1()->click();
  EXPECT_TRUE(HasHistory(work, "Iteratives Gauss"));
}
