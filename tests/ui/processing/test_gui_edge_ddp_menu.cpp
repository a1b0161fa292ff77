// The edge maps and the DDP dialog in the main window, offscreen: where the items are, the
// edge map in a new window, and the DDP dialog computing, keeping or dropping its result.
#include "core/FitsHeader.h"
#include "core/MenuState.h"
#include "core/Settings.h"
#include "processing/Ddp.h"
#include "processing/EdgeFilters.h"
#include "support/main_window_fixture.h"
#include "ui/common/MainMenus.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/DisplayToolLists.h"
#include "ui/processing/DdpDialog.h"
#include "ui/processing/EdgeDdpMenu.h"

#include <QAction>
#include <QButtonGroup>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>

#include <cmath>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

class EdgeDdpMenuTest : public MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    InstallEdgeAndDdpCommands(*form);
    form->resize(1200, 800);
    form->show();
  }
  void TearDown() override {
    if (auto *dialog = ToolFormAs<TForm16>(16); dialog && dialog->isVisible())
      dialog->Button3->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    AbortRequested = false;
    MainWindowFixture::TearDown();
  }
  QAction *Item(const char *name) {
    return EditSubmenu(*form, QStringLiteral("S&pezielle Filter"))->findChild<QAction *>(QString::fromLatin1(name));
  }
  // A 40 x 30 galaxy in slot 1, grey or colour, active.
  void OpenGalaxy(bool colour) {
    FIT &img = SlotImage[1];
    img = FIT{};
    img.Width = 40;
    img.Height = 30;
    img.PlaneCount = colour ? 3 : 1;
    img.IsColor = colour;
    for (int p = 1; p <= img.PlaneCount; ++p) {
      Plane &pl = img.Planes[static_cast<size_t>(p)];
      pl.resize(40 * 30);
      for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
          const float r2 = static_cast<float>((x - 20) * (x - 20) + (y - 15) * (y - 15));
          pl[static_cast<size_t>(y) * 40 + x] =
              200.0f * p + 8000.0f * std::exp(-r2 / 30.0f) + static_cast<float>((x * 7 + y * 3) % 11);
        }
    }
    SlotUsed[1] = true;
    SlotFileName[1] = "Galaxie m51 [ä].fits";
    CreateBasicHeader(1);
    UpdateMinMax(1);
    form->CreateMDIChild(1);
    Hooks().activeWindowSlot = [] { return 1; };
  }
  static bool HasHistory(int slot, const std::string &text) {
    for (const std::string &card : SlotHeader[static_cast<std::size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0 && card.find(text) != std::string::npos)
        return true;
    return false;
  }
  static int HistoryCount(int slot) {
    int n = 0;
    for (const std::string &card : SlotHeader[static_cast<std::size_t>(slot)])
      n += card.rfind("HISTORY", 0) == 0;
    return n;
  }
  // The dialog computes its first result right after it shows.
  TForm16 *StartDdpDialog() {
    Item("DDP1")->trigger();
    QCoreApplication::processEvents();
    return ToolFormAs<TForm16>(16);
  }
  static QToolButton *ColourButton(int n) { return MainToolBar()->Lists()->Button(n); }
};

} // namespace

TEST_F(EdgeDdpMenuTest, ItemsSitInTheSpecialFilterMenu) {
  struct Case {
    const char *Name, *Caption;
  };
  const Case cases[] = {{"SobelFunktion1", "S&obel-Funktion (Randerkennung)"},
                        {"CannesRanderkennung1", "&Cross Randerkennung"},
                        {"DDP1", "&DDP"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    QAction *a = Item(c.Name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(), QString::fromUtf8(c.Caption));
  }
}

TEST_F(EdgeDdpMenuTest, EdgeCommandsMakeANewWindowWithoutHistory) {
  for (const char *name : {"SobelFunktion1", "CannesRanderkennung1"}) {
    SCOPED_TRACE(name);
    ResetAllSlots();
    OpenGalaxy(true);
    const int before = HistoryCount(1);
    Item(name)->trigger();
    ASSERT_TRUE(SlotUsed[2]);
    EXPECT_TRUE(SlotHasWindow[2]);
    // The map of the source, as the engine routine gives it on a fresh copy.
    FIT copy = SlotImage[1];
    SlotImage[3] = copy;
    SlotUsed[3] = true;
    (std::string(name) == "SobelFunktion1" ? SobelEdges : CrossEdges)(1, 3);
    for (int p = 1; p <= 3; ++p)
      EXPECT_EQ(SlotImage[2].Planes[p], SlotImage[3].Planes[p]);
    EXPECT_EQ(HistoryCount(2), before);
    EXPECT_EQ(LastFunctionCaption(0), CaptionWithoutAmpersand(Item(name)->text()));
    EXPECT_EQ(SourceSlot, -1);
    EXPECT_EQ(ResultSlot, -1);
    // The range was reset to the map's own extremes.
    EXPECT_LT(SlotImage[2].MaxValue, 10000.0f);
  }
}

TEST_F(EdgeDdpMenuTest, DdpFollowsTheSlidersAndOkKeepsTheResultWithHistory) {
  OpenGalaxy(true);
  TForm16 *dialog = StartDdpDialog();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(dialog->isVisible());
  const int result = ResultSlot, helper = FilterHelperSlot;
  ASSERT_GT(result, 1);
  ASSERT_GT(helper, 1);
  EXPECT_TRUE(SlotHasWindow[result]);
  EXPECT_TRUE(OperationRunning);
  EXPECT_TRUE(ColourButtonsLocked);
  EXPECT_FALSE(ColourButton(2)->isEnabled());
  EXPECT_FALSE(ColourButton(3)->isEnabled());
  // A refresh of the buttons meanwhile keeps the colour-model button locked.
  UpdateColourSpaceButtons(1, 0);
  EXPECT_FALSE(ColourButton(2)->isEnabled());
  EXPECT_TRUE(dialog->RadioGroup1->button(3)->isEnabled());
  EXPECT_EQ(dialog->TrackBar1->value(), 25);
  EXPECT_EQ(dialog->TrackBar3->value(), 15);
  EXPECT_EQ(DdpBlurredRadius, 15);
  EXPECT_FALSE(dialog->Button1->isEnabled());
  const Plane first = SlotImage[result].Planes[1];
  EXPECT_NE(first, SlotImage[1].Planes[1]);

  // Gammawert: recomputed when the timer fires, from the cached blur.
  SlotImage[helper].Planes[3].assign(SlotImage[helper].Planes[3].size(), 555.0f);
  dialog->TrackBar1->setValue(50);
  EXPECT_EQ(SlotImage[result].Planes[1], first);
  dialog->Timer1Timer();
  EXPECT_EQ(DdpAppliedGamma, 50);
  EXPECT_NE(SlotImage[result].Planes[1], first);
  EXPECT_EQ(SlotImage[helper].Planes[3][0], 555.0f);
  // A mask choice recomputes at once, still without a blur.
  const Plane beforeMask = SlotImage[result].Planes[1];
  dialog->RadioGroup1->button(2)->click();
  EXPECT_NE(SlotImage[result].Planes[1], beforeMask);
  EXPECT_EQ(SlotImage[helper].Planes[3][0], 555.0f);

  // Radius: waits for "&Berechnen".
  const Plane beforeRadius = SlotImage[result].Planes[1];
  dialog->TrackBar3->setValue(22);
  EXPECT_EQ(dialog->Label8->text(), QStringLiteral("2.2"));
  EXPECT_TRUE(dialog->Button1->isEnabled());
  dialog->Timer1Timer();
  dialog->RadioGroup2->button(0)->click();
  EXPECT_EQ(SlotImage[result].Planes[1], beforeRadius);
  dialog->Button1->click();
  EXPECT_EQ(DdpBlurredRadius, 22);
  EXPECT_NE(SlotImage[helper].Planes[3][0], 555.0f);
  EXPECT_FALSE(dialog->Button1->isEnabled());
  EXPECT_EQ(dialog->Button1->text(), QStringLiteral("&Berechnen"));

  dialog->Button2->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(SlotUsed[result]);
  EXPECT_TRUE(HasHistory(result, "DDP"));
  EXPECT_FALSE(SlotUsed[helper]);
  EXPECT_EQ(FilterHelperSlot, -1);
  EXPECT_EQ(DdpLuminanceSlot, -1);
  EXPECT_FALSE(OperationRunning);
  EXPECT_FALSE(ColourButtonsLocked);
  EXPECT_TRUE(ColourButton(2)->isEnabled());
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
  EXPECT_EQ(GetFparam3Digits(DdpGammaDigits), 50);
  EXPECT_EQ(GetFparam3Digits(DdpRadiusDigits), 22);
  EXPECT_EQ(LastFunctionCaption(0), QStringLiteral("DDP"));
}

// The positions come back in the next dialog, also after the settings were written and read.
TEST_F(EdgeDdpMenuTest, PositionsSurviveARestart) {
  OpenGalaxy(false);
  TForm16 *dialog = StartDdpDialog();
  ASSERT_NE(dialog, nullptr);
  // A grey image: the mask groups take no part.
  EXPECT_FALSE(dialog->RadioGroup1->button(0)->isEnabled());
  dialog->TrackBar1->setValue(7);
  dialog->TrackBar3->setValue(30);
  dialog->Button3->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(FormCreated[16]);
  const std::string stored = Fparam3Text;
  ResetSettings();
  Fparam3Text = stored; // what the settings file carries over a restart
  dialog = StartDdpDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->TrackBar1->value(), 7);
  EXPECT_EQ(dialog->TrackBar3->value(), 30);
  EXPECT_EQ(dialog->Label8->text(), QStringLiteral("3"));
}

// "&Abbruch" or the close box while the blur pumps messages: the result and the blur stay
// until the computation has returned, then go; the source stays.
TEST_F(EdgeDdpMenuTest, CancelOrCloseDuringTheBlurWaitsForIt) {
  for (bool useClose : {false, true}) {
    SCOPED_TRACE(useClose ? "close box" : "Abbruch");
    ResetAllSlots();
    OpenGalaxy(true);
    EXPECT_FALSE(FormCreated[16]);
    TForm16 *dialog = StartDdpDialog();
    ASSERT_NE(dialog, nullptr);
    const int result = ResultSlot, helper = FilterHelperSlot;
    dialog->TrackBar3->setValue(dialog->TrackBar3->value() == 28 ? 20 : 28); // a new radius
    ASSERT_TRUE(dialog->Button1->isEnabled());
    QPointer<TForm16> watched(dialog);
    bool pressed = false, slotsHeldWhilePumping = true;
    Hooks().processPendingEvents = [&] {
      if (!pressed && watched && watched->Computing()) {
        pressed = true;
        useClose ? (void)watched->close() : watched->Button3->click();
        slotsHeldWhilePumping = SlotUsed[result] && SlotUsed[helper] && watched && watched->isVisible();
      }
    };
    dialog->Button1->click();
    Hooks().processPendingEvents = nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(slotsHeldWhilePumping);
    EXPECT_FALSE(SlotUsed[result]);
    EXPECT_FALSE(SlotUsed[helper]);
    EXPECT_TRUE(SlotUsed[1]);
    EXPECT_FALSE(watched && watched->isVisible());
    EXPECT_FALSE(OperationRunning);
    EXPECT_FALSE(ColourButtonsLocked);
    EXPECT_FALSE(AbortRequested.load());
  }
}

// "&Unterbrechen" during the blur keeps the dialog and the result; "&Berechnen" blurs again.
TEST_F(EdgeDdpMenuTest, InterruptKeepsTheResultAndAllowsANewBlur) {
  OpenGalaxy(true);
  TForm16 *dialog = StartDdpDialog();
  ASSERT_NE(dialog, nullptr);
  const int result = ResultSlot;
  const Plane before = SlotImage[result].Planes[2];
  dialog->TrackBar3->setValue(12);
  bool pressed = false;
  Hooks().processPendingEvents = [&] {
    if (!pressed && dialog->Computing()) {
      pressed = true;
      EXPECT_EQ(dialog->Button1->text(), QStringLiteral("&Unterbrechen"));
      dialog->Button1->click();
    }
  };
  dialog->Button1->click();
  Hooks().processPendingEvents = nullptr;
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(SlotImage[result].Planes[2], before);
  EXPECT_EQ(DdpBlurredRadius, 0);
  EXPECT_TRUE(dialog->Button1->isEnabled());
  EXPECT_EQ(dialog->Button1->text(), QStringLiteral("&Berechnen"));
  dialog->Button1->click();
  EXPECT_EQ(DdpBlurredRadius, 12);
  EXPECT_NE(SlotImage[result].Planes[2], before);
}

// Without a free slot for the blur the start ends quietly and frees its copy.
TEST_F(EdgeDdpMenuTest, NoFreeSlotForTheBlurStartsNothing) {
  OpenGalaxy(false);
  for (int s = 2; s < SlotLimit; ++s) {
    SlotImage[s] = SlotImage[1];
    SlotUsed[s] = true;
  }
  Item("DDP1")->trigger();
  EXPECT_FALSE(SlotUsed[SlotLimit]);
  EXPECT_FALSE(ToolForm(16) && ToolForm(16)->isVisible());
  EXPECT_FALSE(OperationRunning);
  EXPECT_EQ(ResultSlot, -1);
}
