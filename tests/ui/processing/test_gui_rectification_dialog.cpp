// The field-distortion dialog "Bildfeld Entzerrung" and its menu item, offscreen.
#include "core/FitsHeader.h"
#include "processing/Rectification.h"
#include "support/main_window_fixture.h"
#include "ui/processing/GeometryMenu.h"
#include "ui/processing/RectificationDialog.h"

#include <QAction>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include <cmath>
#include <filesystem>
#include <fstream>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

// Shared setup for the distortion dialog. The tests open a disc image, trigger the menu item and
// then wait, because the dialog computes from a timer and finishes closing with a delay; source
// and result are compared through their slots.
class RectificationDialogTest : public MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    // The dialog's state is global. It is reset here and again in TearDown, so that no test starts
    // with the tab or values of another.
    RectifyDialog = TRectifyFields{};
    InstallGeometryCommands(*form);
    InstallRectificationCommand(*form);
    // The process number keeps test processes running at the same time out of each other's
    // directory.
    dir = std::filesystem::temp_directory_path() / ("rectify_gui_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // After a failed assertion the dialog may still be open. It is closed through its own button
    // handler, and the wait lets the closing finish before the state and the directory go.
    if (TForm19 *d = Dialog(); d && d->isVisible()) {
      d->Button2Click();
      QTest::qWait(300);
    }
    // The scripts capture local variables of a test by reference and must not outlive it.
    TForm19::FileDialogScript() = nullptr;
    RectifyDialog = TRectifyFields{};
    std::filesystem::remove_all(dir);
    MainWindowFixture::TearDown();
  }
  // A bright elliptic disc on a dark sky in slot, shown and active.
  TMDIChild *OpenDisc(int slot, int w, int h) {
    TMDIChild *window = Open(slot, "/a/mars.fits");
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img.Width = w;
    img.Height = h;
    // Size and pixels of the opened image are replaced, so the plane must have exactly w * h
    // elements; the minimum, maximum and header are renewed afterwards.
    img.Planes[1].assign(static_cast<size_t>(w) * static_cast<size_t>(h), 20.0f);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Both half axes depend on the width. For 120 x 90 the centre is at 54, 45 and the half
        // axes are 30 and 24, so the disc is wider than high.
        const double u = (x - 0.45 * w) / (0.25 * w), v = (y - 0.5 * h) / (0.2 * w);
        if (u * u + v * v <= 1.0)
          img.Planes[1][static_cast<size_t>(y) * w + x] = 500.0f + 3.0f * x;
      }
    UpdateMinMax(slot);
    CreateBasicHeader(slot);
    form->MdiArea()->setActiveSubWindow(window);
    return window;
  }
  // Can be null while the form does not exist, which TearDown allows for.
  static TForm19 *Dialog() { return ToolFormAs<TForm19>(19); }
  QAction *MenuItem() { return form->findChild<QAction *>(QStringLiteral("Kissenentzerrung1")); }
  // Joins the texts of the HISTORY cards without a separator. The first 8 characters, the keyword
  // and the column after it, are cut off.
  static std::string History(int slot) {
    std::string h;
    for (const std::string &card : SlotHeader[static_cast<size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0)
        h += card.substr(8);
    return h;
  }
  // Reads plane 1 row by row without a range check; x and y must lie inside the image.
  static float At(int slot, int x, int y) {
    const FIT &img = SlotImage[static_cast<size_t>(slot)];
    return img.Planes[1][static_cast<size_t>(y) * static_cast<size_t>(img.Width) + static_cast<size_t>(x)];
  }
  std::filesystem::path dir;
};

TEST_F(RectificationDialogTest, OpensOverACopyWithoutComputingTheIdentity) {
  OpenDisc(1, 80, 60);
  ASSERT_NE(MenuItem(), nullptr);
  EXPECT_EQ(MenuItem()->text(), QStringLiteral("Bildfeld &Entzerrung"));
  // A value no computation should leave behind. If it is still there after the dialog has opened,
  // nothing was computed; a change further down shows that the timer did its work.
  PlanetMapScale = -7.0;
  MenuItem()->trigger();
  QTest::qWait(100);
  TForm19 *d = Dialog();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->isVisible());
  EXPECT_EQ(d->windowTitle(), QStringLiteral("Bildfeld Entzerrung"));
  ASSERT_TRUE(SlotUsed[2]);
  EXPECT_EQ(d->SourceSlotOfDialog(), 1);
  EXPECT_EQ(d->ResultSlotOfDialog(), 2);
  EXPECT_TRUE(OperationRunning);
  EXPECT_EQ(PlanetMapScale, -7.0) << "the identity is not computed at show";
  EXPECT_EQ(d->PageControl1->tabText(0), QStringLiteral("Kissenentzerrung"));
  EXPECT_EQ(d->PageControl1->tabText(1), QStringLiteral("Planet"));
  EXPECT_EQ(d->PageControl1->tabText(2), QStringLiteral("Panorama"));
  EXPECT_EQ(d->CentreLabel->text(), QStringLiteral("Mitte:  X"));
  // isHidden asks for the widget's own hidden state. The two boxes swap roles on the planet tab,
  // where CheckBox2 is hidden and CheckBox3 is not.
  EXPECT_FALSE(d->CheckBox2->isHidden());
  EXPECT_TRUE(d->CheckBox3->isHidden());
  // A change recomputes after the timer: D = 1.1 empties the corners.
  d->Edits[4]->setText(QStringLiteral("1.10"));
  // The wait has to outlast the timer and the computation; a shorter one would read the pixels of
  // the plain copy.
  QTest::qWait(900);
  EXPECT_EQ(At(2, 0, 0), NoData);
  EXPECT_NE(PlanetMapScale, -7.0);
  // The up arrow of D steps by 0.01.
  d->UpButtons[4]->click();
  EXPECT_EQ(d->Edits[4]->text(), QStringLiteral("1.11"));
  // "&Ok": the result stays with the caption in its history; the lock is released.
  d->Button1->click();
  // Closing is not finished when click returns, so the lock and the slots are checked after a
  // wait.
  QTest::qWait(400);
  EXPECT_FALSE(d->isVisible());
  EXPECT_FALSE(OperationRunning);
  ASSERT_TRUE(SlotUsed[2]);
  EXPECT_NE(History(2).find("Bildfeld Entzerrung"), std::string::npos) << History(2);
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
}

TEST_F(RectificationDialogTest, AbbruchFreesTheResult) {
  OpenDisc(1, 40, 30);
  MenuItem()->trigger();
  QTest::qWait(50);
  ASSERT_TRUE(SlotUsed[2]);
  Dialog()->Button2->click();
  QTest::qWait(400);
  // Cancelling frees the result's slot but the form object stays, which is why Dialog() can still
  // be asked whether it is visible.
  EXPECT_FALSE(SlotUsed[2]);
  EXPECT_FALSE(Dialog()->isVisible());
  EXPECT_FALSE(OperationRunning);
  EXPECT_EQ(CountImages(), 1);
}

TEST_F(RectificationDialogTest, FirstSwitchToPlanetFitsTheDisc) {
  OpenDisc(1, 120, 90);
  MenuItem()->trigger();
  QTest::qWait(50);
  TForm19 *d = Dialog();
  d->PageControl1->setCurrentIndex(RectifyTabPlanet);
  EXPECT_NEAR(d->Edits[7]->text().toDouble(), 0.5, 0.03) << d->Edits[7]->text().toStdString();
  // The disc's centre lies at 54 of 120 pixels, which is 0.45 of the width. The fit works on real
  // pixels, hence the tolerance.
  EXPECT_NEAR(d->Edits[5]->text().toDouble(), 0.45, 0.02);
  EXPECT_TRUE(d->CheckBox2->isHidden());
  EXPECT_FALSE(d->CheckBox3->isHidden());
  // The map is computed after the timer: the disc centre keeps its brightness (gain 1).
  QTest::qWait(900);
  // In the source this pixel has 500 + 3 * 60 = 680 and the sky has 20, so a value above 400 can
  // come from the disc but not from the sky.
  EXPECT_GT(At(2, 60, 45), 400.0f);
  EXPECT_GT(PlanetMapScale, 0.0);
  // A second switch does not fit again.
  d->Edits[7]->setText(QStringLiteral("0.8"));
  d->PageControl1->setCurrentIndex(RectifyTabKissen);
  d->PageControl1->setCurrentIndex(RectifyTabPlanet);
  // The typed 0.8 differs from the fitted value, so a repeated fit would show here.
  EXPECT_EQ(d->Edits[7]->text(), QStringLiteral("0.8"));
}

TEST_F(RectificationDialogTest, NonNumberFieldGivesOneMessagePerComputation) {
  OpenDisc(1, 40, 30);
  MenuItem()->trigger();
  QTest::qWait(50);
  // Removes anything reported while the dialog was opening, so that the count below belongs to the
  // bad field alone.
  messages.clear();
  Dialog()->Edits[2]->setText(QStringLiteral("zwei"));
  // Longer than the 900 ms that are enough for one computation elsewhere, so a message repeated by
  // a further tick would have time to appear.
  QTest::qWait(1300);
  EXPECT_EQ(messages.size(), 1u);
  // The failed computation must not leave this flag set.
  EXPECT_FALSE(RectifyDialog.Computing);
  EXPECT_TRUE(Dialog()->isVisible());
}

TEST_F(RectificationDialogTest, SettingsFilesSaveAndLoad) {
  OpenDisc(1, 40, 30);
  MenuItem()->trigger();
  QTest::qWait(50);
  TForm19 *d = Dialog();
  d->PageControl1->setCurrentIndex(RectifyTabPanorama);
  d->Edits[9]->setText(QStringLiteral("1.25"));
  d->Edits[11]->setText(QStringLiteral("0.4"));
  const std::string file = (dir / "Rundblick Ä.qnk").string();
  // The script stands in for the user: it selects a name and returns true for accept. The name has
  // no ending, yet the file is expected with ".qnk", so saving has to add it.
  TForm19::FileDialogScript() = [&](QFileDialog &dialog) {
    dialog.selectFile(QString::fromStdString((dir / "Rundblick Ä").string()));
    return true;
  };
  d->SpeedButton2Click();
  ASSERT_TRUE(std::filesystem::exists(file));
  // Back to the first tab with other values, then load.
  d->PageControl1->setCurrentIndex(RectifyTabKissen);
  // Changes a saved value and the tab first; otherwise the checks after loading would pass without
  // anything being read.
  d->Edits[9]->setText(QStringLiteral("3"));
  TForm19::FileDialogScript() = [&](QFileDialog &dialog) {
    dialog.selectFile(QString::fromStdString(file));
    return true;
  };
  d->SpeedButton1Click();
  // Loading also switches to the tab stored in the file, and the check boxes follow the tab.
  EXPECT_EQ(d->PageControl1->currentIndex(), RectifyTabPanorama);
  EXPECT_EQ(d->Edits[9]->text(), QStringLiteral("1.25"));
  EXPECT_EQ(d->Edits[11]->text(), QStringLiteral("0.4"));
  EXPECT_TRUE(d->CheckBox2->isHidden());
  // A file that is gone: nothing happens.
  TForm19::FileDialogScript() = [&](QFileDialog &dialog) {
    dialog.selectFile(QString::fromStdString((dir / "fehlt.qnk").string()));
    return true;
  };
  d->Edits[9]->setText(QStringLiteral("2"));
  d->SpeedButton1Click();
  // The field was set to 2 just before, so keeping it shows that the attempt to load did not touch
  // the fields.
  EXPECT_EQ(d->Edits[9]->text(), QStringLiteral("2"));
}

TEST_F(RectificationDialogTest, EscRequestsTheStop) {
  OpenDisc(1, 40, 30);
  MenuItem()->trigger();
  QTest::qWait(50);
  AbortRequested = false;
  QTest::keyClick(Dialog(), Qt::Key_Escape);
  EXPECT_TRUE(AbortRequested);
  // The flag is global; left set, it would still ask for a stop in whatever runs next.
  AbortRequested = false;
}

} // namespace
