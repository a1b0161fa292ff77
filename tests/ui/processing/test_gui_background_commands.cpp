// The background items offscreen: where they sit, "Hintergrund ebnen variabel" on a
// selection through its box, and the mask dialog: painting, computing, "&Ok", "&Abbrechen",
// the radius kept in "Fparam3", and closing while a computation runs.
#include "core/FitsHeader.h"
#include "core/Settings.h"
#include "processing/BackgroundFlatten.h"
#include "processing/BackgroundMask.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "support/main_window_fixture.h"
#include "ui/common/MainMenus.h"
#include "ui/processing/BackgroundCommands.h"
#include "ui/processing/BackgroundMaskDialog.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QSlider>

#include <cmath>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

// Runs the background commands on a synthetic sky in slot 1 and judges them by pixels, history
// cards and slot use. With a selection the menu item asks for a radius and flattens a copy at
// once; without one it opens the mask dialog, whose mouse and button handlers the tests call
// directly. The dialog owns a result slot until Ok keeps it or cancelling frees it. Its window is
// deleted later through the event queue, so tests deliver that deletion by hand before checking
// what is left.
class BackgroundCommandsTest : public MainWindowFixture {
protected:
  void SetUp() override {
    // The process-wide tables are reset before the window and its commands are set up, so that
    // nothing an earlier test registered or changed carries over.
    ResetFunktionDefTable();
    ClearFilterBodies();
    FilterRun().Reset();
    MainWindowFixture::SetUp();
    InstallBackgroundCommands(*form);
    form->resize(1200, 800);
    form->show();
    // The radius box offers this value as its preset, and a test expects to read 10 there.
    LastFlattenRadius = 10;
  }
  void TearDown() override {
    // A test that stopped early may leave the dialog open. Cancelling frees its result slot, and
    // the next step delivers the deletion of the form.
    if (auto *dialog = ToolFormAs<TForm12>(12))
      dialog->Button1Click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    FilterRun().Reset();
    ClearFilterBodies();
    ResetFunktionDefTable();
    AbortRequested = false;
    MainWindowFixture::TearDown();
  }
  // Searches only below the given submenu, so an item sitting in another menu comes back as null.
  QAction *Item(const char *submenu, const char *name) {
    return EditSubmenu(*form, QString::fromUtf8(submenu))->findChild<QAction *>(QString::fromLatin1(name));
  }
  // A 120 x 90 sky with a gradient and a nebula, shown in slot 1.
  void OpenSky() {
    FIT &img = SlotImage[1];
    img = FIT{};
    img.Width = 120;
    img.Height = 90;
    img.PlaneCount = 1;
    img.Planes[1].resize(120 * 90);
    // The sky rises by 3 per column and 2 per row, with a ripple of 0 to 6 and a nebula of height
    // 500 centred at (60, 45). For example (10, 10) is 1000 + 30 + 20 + 4 = 1054, and the centre
    // is 1000 + 180 + 90 + 3 + 500 = 1773.
    for (int y = 0; y < 90; ++y)
      for (int x = 0; x < 120; ++x)
        img.Planes[1][size_t(y * 120 + x)] = 1000.0f + 3.0f * x + 2.0f * y + static_cast<float>((x * 13 + y * 7) % 7) +
                                             500.0f * std::exp(-((x - 60) * (x - 60) + (y - 45) * (y - 45)) / 150.0f);
    SlotUsed[1] = true;
    SlotFileName[1] = "Nebel über Ölberg.fits";
    UpdateMinMax(1);
    CreateBasicHeader(1);
    form->CreateMDIChild(1);
    // Fixes slot 1 as the active one, so commands start from the sky whichever window has the
    // focus.
    Hooks().activeWindowSlot = [] { return 1; };
  }
  // Looks at each card by itself, so a text spread over two cards is not found.
  static bool HasHistory(int slot, const std::string &text) {
    for (const std::string &card : SlotHeader[static_cast<std::size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0 && card.find(text) != std::string::npos)
        return true;
    return false;
  }
  // Relies on the sky having no selection, as otherwise the item would ask for a radius instead.
  // Returns null when no dialog came up; the short wait lets the form process its first events
  // before tests read the preview size.
  TForm12 *OpenDialog() {
    OpenSky();
    Item("&Ebnen", "HintergrundebnenSterne21")->trigger();
    auto *dialog = ToolFormAs<TForm12>(12);
    if (dialog)
      QTest::qWait(20);
    return dialog;
  }
};

TEST_F(BackgroundCommandsTest, ItemsSitInTheirMenus) {
  struct Case {
    const char *menu, *name, *caption, *shortcut;
    bool visible;
  };
  const Case cases[] = {
      {"&Ebnen", "HintergrundebnenSterne21", "Hintergrund ebnen &variabel", "Ctrl+H", true},
      {"&Ebnen", "Hintergrundebnenauto1", "Hintergrund ebnen &Nebel", "", true},
      {"&Ebnen", "HintergrundebnenautoSterne1", "Hintergrund ebnen &Sterne", "", true},
      {"&Ebnen", "HintergrundGradientebnenautom1", "Hintergrund Gradient ebnen &automatisch", "", true},
      {"&Ebnen", "HintergrundGradientebnenautomatisch1", "Hintergrund ebnen nichtlinear automatisch", "", false},
      {"&Ebnen", "Sonnenoberflcheebnen1", "Sonnen&oberfläche ebnen", "", true},
      {"&Schärfen", "UnscharfeMaskierung1", "Unscharfe &Maskierung", "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QAction *a = Item(c.menu, c.name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(), QString::fromUtf8(c.caption));
    // An empty string gives an empty key sequence, so "" in the table demands that the item has no
    // shortcut.
    EXPECT_EQ(a->shortcut(), QKeySequence(QString::fromLatin1(c.shortcut)));
    // This is the action's own flag and does not depend on the menu being open.
    EXPECT_EQ(a->isVisible(), c.visible);
  }
}

TEST_F(BackgroundCommandsTest, SelectionAsksForTheRadiusAndFlattensACopy) {
  OpenSky();
  SlotMarks[1].Shape1Visible = true;
  SlotMarks[1].Shape1 = {20, 15, 99, 74};
  std::vector<std::string> prompts;
  std::string answer = "500";
  Hooks().inputBox = [&](const std::string &caption, const std::string &prompt, std::string &value) {
    // The preset is recorded before the answer overwrites it, since both travel in the same
    // string.
    prompts.push_back(caption + "|" + prompt + "|" + value);
    value = answer;
    return true;
  };
  Item("&Ebnen", "HintergrundebnenSterne21")->trigger();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0], "Hintergrund ebnen variabel|Bitte den Wirkradius in Pixel angeben:|10");
  // The answer 500 is limited to 200, and the history must name the limited value.
  EXPECT_EQ(LastFlattenRadius, 200);
  ASSERT_TRUE(SlotUsed[2]);
  EXPECT_TRUE(HasHistory(2, "Hintergrund ebnen variabel 200"));
  // Along the top edge of the selection the copy must equal the source exactly, so no step shows
  // there; the nebula centre inside must differ.
  for (int x = 20; x <= 99; ++x)
    EXPECT_EQ(GetPixelValue(2, 1, x, 15), GetPixelValue(1, 1, x, 15));
  EXPECT_NE(GetPixelValue(2, 1, 60, 45), GetPixelValue(1, 1, 60, 45));
  EXPECT_EQ(LastFunctionCaption(0), QStringLiteral("Hintergrund ebnen variabel"));
  EXPECT_EQ(SourceSlot, -1);
  // A cancelled box does nothing.
  Hooks().inputBox = [](const std::string &, const std::string &, std::string &) { return false; };
  Item("&Ebnen", "HintergrundebnenSterne21")->trigger();
  // The first run filled slot 2, so a copy made in spite of the cancelled box would turn up in
  // slot 3.
  EXPECT_FALSE(SlotUsed[3]);
}

// Without a selection: the copy in its window and the dialog; a painted outline round the
// nebula, "&Berechnen", then "&Ok" keeps the result with its two history texts.
TEST_F(BackgroundCommandsTest, MaskDialogPaintsComputesAndKeepsTheResult) {
  TForm12 *dialog = OpenDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->Source(), 1);
  EXPECT_EQ(dialog->Result(), 2);
  EXPECT_TRUE(SlotHasWindow[2]);
  const QPoint corner = dialog->Image5->rect().center();
  const int w = dialog->Image5->width(), h = dialog->Image5->height();
  // An outline around the image centre (the nebula), in preview coordinates.
  const QPoint pts[] = {{w * 35 / 100, h * 30 / 100},
                        {w * 65 / 100, h * 30 / 100},
                        {w * 65 / 100, h * 70 / 100},
                        {w * 35 / 100, h * 70 / 100},
                        {w * 35 / 100, h * 32 / 100}};
  dialog->Image5MouseDown(Qt::LeftButton, pts[0]);
  for (int i = 1; i < 5; ++i)
    dialog->Image5MouseMove(Qt::LeftButton, pts[i]);
  dialog->Image5MouseUp(Qt::LeftButton, pts[4]);
  // The stroke ends at 32 % of the height, just short of its start at 30 %, and never touches the
  // centre. The centre is painted only if releasing the button closes and fills the outline.
  EXPECT_EQ(dialog->Mask().At(60, 45), MaskPainted);
  (void)corner;
  dialog->TrackBar1->setValue(9);
  dialog->Button3Click();
  // The computation runs inside the click, so the dialog is idle again as soon as the call
  // returns.
  EXPECT_TRUE(dialog->Idle());
  EXPECT_EQ(dialog->ComputedRadius(), 9);
  EXPECT_EQ(dialog->Button3->text(), QStringLiteral("&Berechnen"));
  // The nebula kept its lift over the sky; the gradient is gone.
  EXPECT_GT(GetPixelValue(2, 1, 60, 45) - GetPixelValue(2, 1, 10, 10), 400.0f);
  // The two points lie equally far from the nebula. In the source they are 1054 and 1000 + 330 +
  // 160 + 2 = 1492, so 438 apart; at most 60 may remain after flattening.
  EXPECT_NEAR(GetPixelValue(2, 1, 10, 10), GetPixelValue(2, 1, 110, 80), 60.0f);
  // A guarded pointer turns null when the form is destroyed, which the plain pointer could not
  // show.
  QPointer<TForm12> alive(dialog);
  dialog->Button2Click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
  ASSERT_TRUE(SlotUsed[2]);
  EXPECT_TRUE(HasHistory(2, "Hintergrund ebnen variabel"));
  EXPECT_TRUE(HasHistory(2, "Ebnen Radius: 9"));
  EXPECT_EQ(GetFparam3Digits(BackgroundRadiusFparamPosition), 9);
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_FALSE(OperationRunning);
}

TEST_F(BackgroundCommandsTest, OkBeforeComputingKeepsAnUnchangedCopyCancelFreesIt) {
  TForm12 *dialog = OpenDialog();
  ASSERT_NE(dialog, nullptr);
  // In this dialog Button2 is Ok and Button1 cancels, the reverse of the wavelet dialog.
  dialog->Button2Click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(SlotUsed[2]);
  EXPECT_EQ(SlotImage[2].Planes[1], SlotImage[1].Planes[1]);
  EXPECT_FALSE(HasHistory(2, "Ebnen Radius"));

  Hooks().activeWindowSlot = [] { return 1; };
  Item("&Ebnen", "HintergrundebnenSterne21")->trigger();
  dialog = ToolFormAs<TForm12>(12);
  ASSERT_NE(dialog, nullptr);
  // Slot 2 still holds the copy kept above, so the dialog is asked which slot it took this time.
  const int result = dialog->Result();
  EXPECT_TRUE(SlotUsed[static_cast<size_t>(result)]);
  dialog->Button1Click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(SlotUsed[static_cast<size_t>(result)]);
}

TEST_F(BackgroundCommandsTest, RightClickErasesAndAllClearRemovesEverything) {
  TForm12 *dialog = OpenDialog();
  ASSERT_NE(dialog, nullptr);
  const int w = dialog->Image5->width(), h = dialog->Image5->height();
  dialog->Image5MouseDown(Qt::LeftButton, {w / 10, h / 10});
  for (QPoint p : {QPoint(w * 3 / 10, h / 10), QPoint(w * 3 / 10, h * 3 / 10), QPoint(w / 10, h * 3 / 10),
                   QPoint(w / 10, h / 10 + 2)})
    dialog->Image5MouseMove(Qt::LeftButton, p);
  dialog->Image5MouseUp(Qt::LeftButton, {});
  // The outline spans a fifth of the preview each way. If that shows the whole image it is about
  // 24 x 18 pixels, with some 84 on the border and 432 enclosed, so more than 100 means the area
  // was filled.
  EXPECT_GT(std::count(dialog->Mask().Bytes.begin(), dialog->Mask().Bytes.end(), MaskPainted), 100);
  // One right press inside the area removes it entirely, without a drag or release.
  dialog->Image5MouseDown(Qt::RightButton, {w / 5, h / 5});
  EXPECT_EQ(std::count(dialog->Mask().Bytes.begin(), dialog->Mask().Bytes.end(), MaskPainted), 0);
  // The bright-area slider marks the nebula 300 ms later; "Alle löschen" clears it.
  dialog->TrackBar2->setValue(10);
  QTest::qWait(450);
  // Areas found by the slider carry their own mark, distinct from painted ones; clearing must
  // remove both kinds.
  EXPECT_EQ(dialog->Mask().At(60, 45), MaskAuto);
  dialog->SpeedButton1Click();
  EXPECT_EQ(std::count(dialog->Mask().Bytes.begin(), dialog->Mask().Bytes.end(), MaskFree),
            static_cast<long>(dialog->Mask().Bytes.size()));
}

// Closing (or hiding) while a computation runs only asks it to stop: the window and the
// result stay until the computation has returned, then the result is freed.
TEST_F(BackgroundCommandsTest, ClosingWhileComputingFinishesAfterwards) {
  OpenSky();
  for (bool hide : {false, true}) {
    SCOPED_TRACE(hide ? "hide" : "close");
    Item("&Ebnen", "HintergrundebnenSterne21")->trigger();
    QTest::qWait(20);
    TForm12 *dialog = ToolFormAs<TForm12>(12);
    ASSERT_NE(dialog, nullptr);
    const int result = dialog->Result();
    QPointer<TForm12> alive(dialog);
    // The second flag starts as true and changes only in the hook, so it proves something only
    // together with the first.
    bool asked = false, resultDuringRun = true;
    // Called from within the running computation, which makes it the place to close the window
    // midway. The first flag limits this to one request, and calls with a negative percentage are
    // passed over.
    Hooks().showChannelProgress = [&](int, int, int percent, const std::string &) {
      if (asked || percent < 0 || !alive)
        return;
      asked = true;
      if (hide)
        alive->hide();
      else
        alive->close();
      // Tries to carry out a pending deletion in the middle of the run; form and result must both
      // survive it.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      resultDuringRun = SlotUsed[static_cast<size_t>(result)] && !alive.isNull();
    };
    dialog->Button3Click();
    // The hook refers to locals of this pass, so it is removed before they go out of scope.
    Hooks().showChannelProgress = nullptr;
    EXPECT_TRUE(asked);
    EXPECT_TRUE(resultDuringRun);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());
    EXPECT_FALSE(SlotUsed[static_cast<size_t>(result)]);
    EXPECT_FALSE(OperationRunning);
    // Cleared so that the pass with hiding does not start with a stop request left from the pass
    // with closing.
    AbortRequested = false;
  }
}

} // namespace
