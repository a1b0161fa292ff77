// The manual combining window (F10) and the display-scaled RGB window offscreen: the F10
// preparation with its lock, the preview with transparent surroundings, fields that do not
// parse while typed, the arrows, right and left drags, "Reset", "Ok" and "Abbruch"; the RGB
// window's channel buttons, preview and result; and the histogram window's re-render
// refreshing both previews.
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "display/HistogramView.h"
#include "stacking/ManualCombine.h"
#include "support/gui_mouse.h"
#include "support/main_window_fixture.h"
#include "support/slot_images.h"
#include "ui/frame/BusyState.h"
#include "ui/stacking/BlinkWindow.h"
#include "ui/stacking/CombineCommands.h"
#include "ui/stacking/ManualCombineWindow.h"
#include "ui/stacking/OtherCombineCommands.h"
#include "ui/stacking/RgbCombineWindow.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QPushButton>
#include <QToolButton>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

class CombineWindowsTest : public MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    InstallCombineCommands(*form);
    InstallOtherCombineCommands(*form);
    InstallManualCombineWindow(*form);
    InstallRgbCombineWindow(*form);
    form->resize(1200, 900);
    form->show();
    SetCombineImageChooser([this](int, int, const std::string &caption, bool) {
      asked.push_back(caption);
      if (answers.empty())
        return -1;
      const int a = answers.front();
      answers.erase(answers.begin());
      return a;
    });
  }
  void TearDown() override {
    for (int n : {27, 38})
      if (QWidget *w = ToolForm(n))
        w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    SetCombineImageChooser({});
    MainWindowFixture::TearDown();
  }
  void OpenImage(int slot, int w, int h, float salt) {
    Open(slot, "/bilder/kanal " + std::to_string(slot) + ".fits");
    MakeImage(slot, w, h, 1, [salt](int x, int y, int) { return salt + static_cast<float>((x * 3 + y * 5) % 40); });
    SlotUsed[static_cast<size_t>(slot)] = true;
    ResetDisplaySettings(slot, 255);
    for (auto &b : DisplaySettings[static_cast<size_t>(slot)].Channels) {
      b.Black = 0.0f;
      b.White = 100.0f;
      b.Gamma = 1.0f;
    }
    CreateBasicHeader(slot);
    RedrawImage(slot);
  }
  void Activate(int slot) {
    form->MdiArea()->setActiveSubWindow(SlotWindow(slot));
    Hooks().activeWindowSlot = [slot] { return slot; };
  }
  TForm27 *StartManual() {
    OpenImage(1, 60, 40, 10);
    OpenImage(2, 60, 40, 30);
    Activate(1);
    answers = {2};
    form->findChild<QAction *>(QStringLiteral("BildaddierenmitmanuellerVerschiebung1"))->trigger();
    QCoreApplication::processEvents();
    return ToolFormAs<TForm27>(27);
  }
  std::vector<std::string> asked;
  std::vector<int> answers;
};

} // namespace

TEST_F(CombineWindowsTest, F10LocksBothImagesAndShowsTheCentredPreview) {
  TForm27 *w = StartManual();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(asked, std::vector<std::string>{"Mit welchem Bild kombinieren:"});
  EXPECT_EQ(ManualFirstSlot, 1);
  EXPECT_EQ(ManualSecondSlot, 2);
  EXPECT_TRUE(OperationRunning); // the busy lock
  EXPECT_EQ(ManualScrollX, (w->width() - 60) / 2);
  const QImage &picture = w->Image1->Picture();
  ASSERT_FALSE(picture.isNull());
  EXPECT_EQ(picture.size(), w->PreviewSize());
  // Inside the first image no pixel is transparent, around it all are.
  const int x0 = ManualScrollX, y0 = -ManualScrollY;
  EXPECT_EQ(qAlpha(picture.pixel(x0 + 5, y0 + 5)), 255);
  if (x0 > 0) {
    EXPECT_EQ(qAlpha(picture.pixel(x0 - 1, std::max(y0, 0) + 1)), 0);
  }
  // "Abbruch" hides and releases everything.
  w->Button2->click();
  QCoreApplication::processEvents();
  EXPECT_FALSE(OperationRunning);
  EXPECT_EQ(ManualFirstSlot, -1);
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
  EXPECT_EQ(CountImages(), 2);
}

TEST_F(CombineWindowsTest, FieldsArrowsAndDragsSetTheShift) {
  TForm27 *w = StartManual();
  ASSERT_NE(w, nullptr);
  // A field typed halfway: no box, no preview change; the preview follows once it parses.
  const QImage before = w->Image1->Picture();
  w->Edit3->setText(QStringLiteral("-"));
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(w->Image1->Picture(), before);
  w->Edit3->setText(QStringLiteral("0,95"));
  for (int i = 0; i < 3; ++i)
    w->UpDown3->UpButton()->click();
  EXPECT_EQ(w->Edit3->text(), QStringLiteral("1.00"));
  w->Edit4->setText(QStringLiteral("-0.9"));
  w->UpDown4->DownButton()->click();
  w->UpDown4->DownButton()->click();
  EXPECT_EQ(w->Edit4->text(), QStringLiteral("-1.00"));
  // Weight arrows: 100 steps by 5, 2 by 1, 200 by 200 div 30.
  w->UpDown5->UpButton()->click();
  EXPECT_EQ(w->Edit5->text(), QStringLiteral("105"));
  w->Edit5->setText(QStringLiteral("2"));
  w->UpDown5->DownButton()->click();
  w->UpDown5->DownButton()->click();
  w->UpDown5->DownButton()->click();
  EXPECT_EQ(w->Edit5->text(), QStringLiteral("0"));
  w->Edit5->setText(QStringLiteral("200"));
  w->UpDown5->UpButton()->click();
  EXPECT_EQ(w->Edit5->text(), QStringLiteral("206"));
  w->UpDown1->UpButton()->click();
  EXPECT_EQ(w->Edit2->text(), QStringLiteral("1"));
  // Right drag 10 right, 5 down: Edit1 + 10, Edit2 - 5.
  Press(w->Image1, {20, 20}, Qt::RightButton);
  Release(w->Image1, {30, 25}, Qt::RightButton);
  EXPECT_EQ(w->Edit1->text(), QStringLiteral("10"));
  EXPECT_EQ(w->Edit2->text(), QStringLiteral("-4"));
  // Left drag scrolls; while it moves, the picture follows the cursor.
  const int sx = ManualScrollX, sy = ManualScrollY;
  Press(w->Image1, {20, 20});
  const QPoint home = w->Image1->pos();
  Move(w->Image1, {27, 23});
  EXPECT_EQ(w->Image1->pos(), home + QPoint(7, 3));
  w->Image1->move(home); // the release below is placed in the picture's first place
  Release(w->Image1, {27, 23});
  EXPECT_EQ(w->Image1->pos(), home);
  EXPECT_EQ(ManualScrollX, sx + 7);
  EXPECT_EQ(ManualScrollY, sy - 3);
  // "Reset": shift 0, weight 100, centred view.
  w->Button3->click();
  EXPECT_EQ(w->Edit1->text(), QStringLiteral("0"));
  EXPECT_EQ(w->Edit3->text(), QStringLiteral("0.0"));
  EXPECT_EQ(w->Edit5->text(), QStringLiteral("100"));
  EXPECT_EQ(ManualScrollX, sx);
  EXPECT_EQ(ManualScrollY, sy);
}

TEST_F(CombineWindowsTest, OkMakesTheResultWithItsHistoriesAndReleasesTheLock) {
  TForm27 *w = StartManual();
  ASSERT_NE(w, nullptr);
  w->Edit1->setText(QStringLiteral("2"));
  w->Edit5->setText(QStringLiteral("50"));
  w->Button1->click();
  QCoreApplication::processEvents();
  ASSERT_TRUE(IsUsedSlot(3));
  EXPECT_TRUE(SlotHasWindow[3]);
  std::string history;
  for (const std::string &card : SlotHeader[3])
    if (card.rfind("HISTORY", 0) == 0)
      history += card;
  EXPECT_NE(history.find("Bild addiert"), std::string::npos);
  EXPECT_NE(history.find("Gewichtung 2.Bild: 50"), std::string::npos);
  // x = 10: first (10, 5) + 0.5 x second (8, 5).
  EXPECT_NEAR(SlotImage[3].Planes[1][5 * 60 + 10],
              SlotImage[1].Planes[1][5 * 60 + 10] + 0.5f * SlotImage[2].Planes[1][5 * 60 + 8], 1e-3);
  EXPECT_FALSE(OperationRunning);
  EXPECT_EQ(ToolForm(27), nullptr);
}

TEST_F(CombineWindowsTest, RgbWindowChoosesChannelsPreviewsAndBuildsTheImage) {
  OpenImage(1, 40, 30, 10);
  OpenImage(2, 40, 30, 40);
  OpenImage(3, 40, 30, 70);
  form->findChild<QAction *>(QStringLiteral("N3swBilderzuRGBBildHistogrammskaliert1"))->trigger();
  QCoreApplication::processEvents();
  auto *w = ToolFormAs<TForm38>(38);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->Button1->isEnabled());
  answers = {1, 2, 3};
  for (int tag = 1; tag <= 3; ++tag)
    w->ChannelButtons[static_cast<size_t>(tag)]->click();
  EXPECT_EQ(asked, (std::vector<std::string>{"Welches Bild für den Rot-Kanal?", "Welches Bild für den Grün-Kanal?",
                                             "Welches Bild für den Blau-Kanal?"}));
  EXPECT_TRUE(w->Button1->isEnabled());
  EXPECT_EQ(w->ChannelButtons[2]->toolTip(), QStringLiteral("kanal 2.fits"));
  const QImage &p = w->Image1->Picture();
  ASSERT_EQ(p.size(), QSize(40, 30));
  // Red byte from image 1, green from 2, blue from 3 (levels 0..100 over 255 bytes).
  const QRgb c = p.pixel(0, 0);
  EXPECT_NEAR(qRed(c), 10 * 2.55, 1.5);
  EXPECT_NEAR(qGreen(c), 40 * 2.55, 1.5);
  EXPECT_NEAR(qBlue(c), 70 * 2.55, 1.5);
  // New display levels of a channel: the histogram's re-render refreshes the preview.
  for (auto &b : DisplaySettings[2].Channels)
    b.White = 200.0f;
  RefreshDependentViews(2);
  EXPECT_NEAR(qGreen(w->Image1->Picture().pixel(0, 0)), 40 * 255.0 / 200, 1.5);
  w->Button1->click();
  ASSERT_TRUE(IsUsedSlot(4));
  EXPECT_TRUE(SlotImage[4].IsColor);
  EXPECT_NE(SlotFileName[4].find("RGB_neu"), std::string::npos);
  EXPECT_TRUE(SlotHasWindow[4]);
  // A channel whose image closes falls back to open.
  FreeSlot(3);
  w->UpdatePreview();
  EXPECT_EQ(w->ChannelSlot[3], -1);
  EXPECT_FALSE(w->Button1->isEnabled());
}

TEST_F(CombineWindowsTest, HistogramRerenderRefreshesTheManualPreview) {
  TForm27 *w = StartManual();
  ASSERT_NE(w, nullptr);
  const QImage before = w->Image1->Picture();
  for (auto &b : DisplaySettings[1].Channels)
    b.White = 200.0f;
  RefreshDependentViews(1);
  EXPECT_NE(w->Image1->Picture(), before);
}
