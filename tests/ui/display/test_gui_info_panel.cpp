// The info panel in a real main window, offscreen: the read-out while the mouse moves over
// a star field, the keys L, M and Esc, the clearing over the free area, and the faults of
// old (M over a closed window, an update that a newer one overtakes).
#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "display/InfoPanel.h"
#include "display/MouseTools.h"
#include "display/StarBox.h"
#include "display/ZoomLayout.h"
#include "support/gui_mouse.h"
#include "support/program_folder.h"
#include "ui/common/MainToolBar.h"
#include "ui/display/InfoPanel.h"
#include "ui/display/ToolPanel.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/shell/ShellHooksQt.h"

#include <QApplication>
#include <QLabel>
#include <QMdiArea>
#include <QPointer>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <cmath>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

// A round star: centre X, Y in pixels, A the height of its peak above the background, S the radius
// where it has fallen to 1/e of that peak. S is not the standard deviation, because OpenField
// divides the squared distance by S * S without a factor of 2.
struct FieldStar {
  double X, Y, A, S;
};
// Two stars of known width on a background of 1000 with a little fixed-pattern noise.
const FieldStar Stars[] = {{40.3, 35.6, 3000, 2.2}, {70.7, 50.2, 600, 2.2}};

// The profile exp(-r²/s²) drops to one half at r = s * sqrt(ln 2), and the full width is twice
// that. For s = 2.2 this gives about 3.66 pixels, the width the measurements are held against.
double Fwhm(double s) {
  return 2.0 * std::sqrt(std::log(2.0)) * s;
}

// Runs each test in a real main window with the mouse tools, info panel and tool bar installed.
// The locked star, the comparison star, the tool mode and the image slots are globals that outlive
// a test, so they are put back on both sides or in TearDown.
class InfoPanelGuiTest : public ::testing::Test {
protected:
  ProgramFolder folder;
  QPointer<TMainForm> form;

  void SetUp() override {
    ResetShellHooks();
    InstallQtShellHooks();
    // Assigned after the Qt hooks are installed, so this answer is the one in force and a message
    // cannot hold up the test waiting for a click.
    Hooks().messageDialog = [](const std::string &, DialogKind) { return DialogAnswer::Ok; };
    form = new TMainForm;
    InstallMouseTools(*form);
    InstallInfoPanel(*form);
    InstallMainToolBar(*form);
    form->resize(1200, 800);
    form->show();
    ZoomCode = 1; // fixed 100 %
    StarBox = TLockedpart{};
    ComparisonStar = TLockedpart{};
    SetToolMode(ToolInfo);
  }
  void TearDown() override {
    SetToolMode(ToolInfo);
    // The window goes while the hooks and slots still exist, and pending events are handled before
    // those are reset.
    delete form.data();
    QApplication::processEvents();
    ResetShellHooks();
    ResetAllSlots();
    StarBox = TLockedpart{};
    ComparisonStar = TLockedpart{};
    ZoomCode = 0;
  }
  // Fills a slot with the star field and opens its window. Planes count from 1 and all get the
  // same pixels, so a measurement should not depend on the plane chosen. The result is checked
  // with EXPECT because ASSERT cannot be used in a function that returns a value.
  TMDIChild *OpenField(int slot, int planes = 1) {
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img = FIT{};
    img.Width = 100;
    img.Height = 80;
    img.PlaneCount = planes;
    img.IsColor = planes == 3;
    for (int p = 1; p <= planes; ++p) {
      auto &plane = img.Planes[static_cast<size_t>(p)];
      plane.resize(100 * 80);
      for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 100; ++x) {
          // The pattern adds 0 to 10 and is the same on every run. At (10, 10) it is 200 % 11 = 2,
          // so the background there is 1002.
          double v = 1000 + (x * 7 + y * 13) % 11;
          for (const FieldStar &s : Stars)
            v += s.A * std::exp(-((x - s.X) * (x - s.X) + (y - s.Y) * (y - s.Y)) / (s.S * s.S));
          plane[static_cast<size_t>(x + 100 * y)] = static_cast<float>(v);
        }
    }
    SlotUsed[static_cast<size_t>(slot)] = true;
    SlotFileName[static_cast<size_t>(slot)] = folder.File("Feld " + std::to_string(slot) + " (ä).fts");
    UpdateMinMax(slot);
    ComputeHistogram(slot, true, false);
    AutoLevels(slot, false);
    TMDIChild *w = form->CreateMDIChild(slot);
    EXPECT_NE(w, nullptr);
    RedrawImage(slot);
    return w;
  }
  static TInfoPanel *Panel() { return InfoPanelWidget(); }
  // Takes coordinates of the image widget. The tests pass image pixels, which relies on the fixed
  // 100 % zoom from SetUp.
  static void Hover(TMDIChild *w, int x, int y) { Move(w->Image1(), QPoint(x, y), Qt::NoButton); }
  static void Key(TMDIChild *w, Qt::Key key) { QTest::keyClick(w, key); }
};

TEST_F(InfoPanelGuiTest, MovesOverBackgroundAndStarShowTheReadOut) {
  TMDIChild *w = OpenField(1);
  TInfoPanel *p = Panel();
  ASSERT_NE(p, nullptr);
  Hover(w, 10, 10);
  EXPECT_TRUE(p->Label4->isVisible());
  // The background lies between 1000 and 1010, so the prefix holds whichever pixels the read-out
  // uses.
  EXPECT_TRUE(p->Label4->text().startsWith(QStringLiteral("DC: 10")));
  EXPECT_TRUE(p->Image1->isVisible());
  EXPECT_EQ(p->Label1->text(), QStringLiteral("<L> to lock "));
  EXPECT_EQ(p->Label2->text(), QStringLiteral("X"));
  EXPECT_TRUE(p->Image3->isVisible());
  EXPECT_FALSE(p->Label6->isVisible());
  Hover(w, 40, 36);
  // Pixel (40, 36) is 0.5 pixels from the first star's centre: 1000 + 3000 * exp(-0.25 / 4.84) is
  // about 3849, the brightest value in the field.
  EXPECT_TRUE(p->Label7->text().startsWith(QStringLiteral("max: 38")));
  EXPECT_EQ(CursorSlot, 1);

  // Over the main window's free area the panel clears.
  Move(form->MdiArea()->viewport(), QPoint(5, 700), Qt::NoButton);
  EXPECT_FALSE(p->Image1->isVisible());
  EXPECT_FALSE(p->Label4->isVisible());
  EXPECT_EQ(CursorSlot, -1);
}

TEST_F(InfoPanelGuiTest, KeysLockCompareAndRelease) {
  TMDIChild *w = OpenField(1);
  TInfoPanel *p = Panel();
  // M (or its lower-case code 109) without a locked star does nothing.
  Hover(w, 41, 35);
  Key(w, Qt::Key_M);
  EXPECT_FALSE(ComparisonStar.Measured);
  // The hook reports the key as handled even though there is no locked star to compare with.
  EXPECT_TRUE(ImageWindowHooks().keyPressed(109));
  EXPECT_FALSE(ComparisonStar.Measured);

  Key(w, Qt::Key_L);
  ASSERT_TRUE(StarBox.Measured);
  // The centroid is relative to the corner of the measuring box, so both are added to get the
  // position in the image.
  EXPECT_NEAR(StarBox.BoxX + StarBox.CentroidX, Stars[0].X, 0.1);
  EXPECT_NEAR(StarBox.BoxY + StarBox.CentroidY, Stars[0].Y, 0.1);
  EXPECT_NEAR(StarBox.FwhmA, Fwhm(Stars[0].S), 0.05 * Fwhm(Stars[0].S));
  EXPECT_EQ(StarBox.DisplaySize, 16);
  EXPECT_EQ(p->Label2->text(), QStringLiteral("Locked PSF "));
  EXPECT_TRUE(p->Label6->isVisible());
  EXPECT_EQ(p->Label6->text(), QStringLiteral("fwhmA: ") + QString::fromStdString(FixedText(StarBox.FwhmA, 4, 2)));
  EXPECT_TRUE(p->Label17->text().startsWith(QStringLiteral("X: 40.")));
  // The button names the size a click leads to: "x2" at display size 16, "x1" once it is 32.
  EXPECT_EQ(p->SpeedButtonLI2->text(), QStringLiteral("x2"));
  EXPECT_TRUE(p->SpeedButtonLI2->isVisible());
  EXPECT_FALSE(p->SpeedButtonLI1->isVisible()); // one plane
  EXPECT_TRUE(StarViewDoubled);

  // The second star: the relative magnitude and the distance of the centres.
  Hover(w, 70, 50);
  EXPECT_EQ(p->Label1->text(), QStringLiteral("<M> rel Mag "));
  Key(w, Qt::Key_M);
  ASSERT_TRUE(ComparisonStar.Measured);
  const double rel = -2.5 * std::log10(ComparisonStar.Flux / StarBox.Flux);
  // Both stars have the same S, so their fluxes are in the ratio of their peaks: -2.5 * log10(0.2)
  // is about 1.75 magnitudes.
  EXPECT_NEAR(rel, -2.5 * std::log10(600.0 / 3000.0), 0.05);
  EXPECT_EQ(p->Label1->text(), QStringLiteral("rMag: ") + QString::fromStdString(FixedText(rel, 4, 2)));
  // The centres are 30.4 and 14.6 pixels apart in x and y, which makes about 33.7.
  EXPECT_TRUE(p->Label20->text().startsWith(QStringLiteral("Abstand: 33.")));
  // The comparison stays for five read-outs, then the locked star's values return.
  for (int i = 0; i < 5; ++i)
    Hover(w, 60 + i, 20);
  EXPECT_EQ(ComparisonStar.HoldCount, 0);
  EXPECT_TRUE(p->Label20->text().startsWith(QStringLiteral("Flux: ")));

  // "x2" toggles the view of the locked star.
  p->SpeedButtonLI2->click();
  EXPECT_EQ(StarBox.DisplaySize, 32);
  EXPECT_EQ(p->SpeedButtonLI2->text(), QStringLiteral("x1"));

  // Esc releases the star and clears the panel.
  Key(w, Qt::Key_Escape);
  EXPECT_FALSE(StarBox.Measured);
  EXPECT_TRUE(AbortRequested);
  EXPECT_FALSE(p->Image1->isVisible());
  // Esc also raises the abort request. TearDown does not clear these flags, so they are lowered
  // here before the test goes on.
  AbortRequested = StopRequested = false;

  // L away from any image releases a star too.
  Hover(w, 41, 35);
  Key(w, Qt::Key_L);
  ASSERT_TRUE(StarBox.Measured);
  CursorSlot = -1;
  Key(w, Qt::Key_L);
  EXPECT_FALSE(StarBox.Measured);
}

TEST_F(InfoPanelGuiTest, EscapeInTheMainWindowReleasesTheStar) {
  TMDIChild *w = OpenField(1);
  Hover(w, 41, 35);
  Key(w, Qt::Key_L);
  ASSERT_TRUE(StarBox.Measured);
  // The key goes to the main window itself, not to the image window as in the test before.
  QTest::keyClick(form.data(), Qt::Key_Escape);
  EXPECT_FALSE(StarBox.Measured);
  AbortRequested = StopRequested = false;
}

TEST_F(InfoPanelGuiTest, ColourImageMeasuresGreenAndStepsThroughThePlanes) {
  TMDIChild *w = OpenField(2, 3);
  TInfoPanel *p = Panel();
  Hover(w, 41, 35);
  EXPECT_TRUE(p->Label4->text().startsWith(QStringLiteral("DCg: ")));
  Key(w, Qt::Key_L);
  ASSERT_TRUE(StarBox.Measured);
  EXPECT_EQ(StarBox.MeasurePlane, 2);
  EXPECT_TRUE(p->SpeedButtonLI1->isVisible());
  EXPECT_EQ(p->SpeedButtonLI1->text(), QStringLiteral("Grün"));
  // Each click moves to the next plane and measures the star again: 2 to 3, then round to 1.
  p->SpeedButtonLI1->click();
  EXPECT_EQ(StarBox.MeasurePlane, 3);
  EXPECT_EQ(p->SpeedButtonLI1->text(), QStringLiteral("Blau"));
  EXPECT_NEAR(StarBox.FwhmA, Fwhm(Stars[0].S), 0.05 * Fwhm(Stars[0].S));
  p->SpeedButtonLI1->click();
  EXPECT_EQ(StarBox.MeasurePlane, 1);
}

TEST_F(InfoPanelGuiTest, CompareKeyAfterTheWindowUnderTheMouseClosed) {
  TMDIChild *first = OpenField(1);
  TMDIChild *second = OpenField(2);
  Hover(first, 41, 35);
  Key(first, Qt::Key_L);
  ASSERT_TRUE(StarBox.Measured);
  // The locked star is in the first image while the mouse is over the second, so closing the
  // second must clear the cursor slot but keep the lock.
  Hover(second, 70, 50);
  ASSERT_EQ(CursorSlot, 2);
  second->close();
  QApplication::processEvents();
  EXPECT_EQ(CursorSlot, -1);
  // Even a stale cursor slot is checked before its planes are read.
  CursorSlot = 2;
  ASSERT_TRUE(ImageWindowHooks().keyPressed);
  EXPECT_TRUE(ImageWindowHooks().keyPressed(77));
  EXPECT_FALSE(ComparisonStar.Measured);
  EXPECT_TRUE(StarBox.Measured);
}

TEST_F(InfoPanelGuiTest, NoReadOutInCopyStampModeAndAnOverTakenUpdateStops) {
  TMDIChild *w = OpenField(1);
  TInfoPanel *p = Panel();
  SetToolMode(ToolCopyStamp);
  // The counter moves with each update request, so an unchanged value shows that the hover started
  // none.
  const int before = InfoPanelRequest;
  Hover(w, 41, 35);
  EXPECT_EQ(InfoPanelRequest, before);
  SetToolMode(ToolInfo);

  Hover(w, 10, 10);
  // Marker texts: a label still reading "old" afterwards was not written by the update.
  p->Label2->setText(QStringLiteral("old"));
  p->Label1->setText(QStringLiteral("old"));
  // A newer mouse move arrives while the update pumps events.
  bool once = true;
  Hooks().processPendingEvents = [&] {
    // Only the first pump starts a newer request, which makes the running update out of date
    // exactly once.
    if (once) {
      once = false;
      BeginInfoPanelUpdate();
    }
  };
  p->UpdateInfoPanel(1, 41, 35);
  // Pixel (41, 35) itself is only about 3522; the maximum comes from its surroundings, which
  // include the peak of about 3849 at (40, 36).
  EXPECT_TRUE(p->Label7->text().startsWith(QStringLiteral("max: 38"))); // drawn before the pump
  EXPECT_EQ(p->Label1->text(), QStringLiteral("old"));                  // not after it
  EXPECT_EQ(p->Label2->text(), QStringLiteral("old"));
}

} // namespace
