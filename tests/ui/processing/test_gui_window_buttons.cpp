// The commands that take image windows' buttons away while they compute (the busy lock of
// a two-image command) give them back on every way out: the normal end, an interruption
// (Esc or a close request while computing) and a failure (an exception passing).
#include "core/FitsHeader.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "support/main_window_fixture.h"
#include "ui/common/MainMenus.h"
#include "ui/frame/BusyState.h"
#include "ui/processing/BackgroundCommands.h"
#include "ui/processing/GeometryMenu.h"

#include <QAction>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>

#include <cmath>
#include <functional>
#include <stdexcept>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

enum class Exit { Normal, Interrupted, Failing };

class WindowButtonsTest : public MainWindowFixture {
protected:
  void SetUp() override {
    ResetFunktionDefTable();
    ClearFilterBodies();
    FilterRun().Reset();
    MainWindowFixture::SetUp();
    InstallBackgroundCommands(*form);
    InstallGeometryCommands(*form);
    form->resize(1000, 700);
    form->show();
  }
  void TearDown() override {
    FilterRun().Reset();
    ClearFilterBodies();
    ResetFunktionDefTable();
    AbortRequested = false;
    MainWindowFixture::TearDown();
  }
  // A 160 x 120 sky with a gradient and a soft nebula in slot 1, shown and active.
  void OpenSky() {
    FIT &img = SlotImage[1];
    img = FIT{};
    img.Width = 160;
    img.Height = 120;
    img.PlaneCount = 1;
    img.Planes[1].resize(160 * 120);
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 160; ++x)
        img.Planes[1][static_cast<std::size_t>(y * 160 + x)] =
            1000.0f + 3.0f * x + 2.0f * y + static_cast<float>((x * 13 + y * 7) % 7) +
            500.0f * std::exp(-((x - 80) * (x - 80) + (y - 60) * (y - 60)) / 200.0f);
    SlotUsed[1] = true;
    SlotFileName[1] = "Nebel [1].fits";
    UpdateMinMax(1);
    CreateBasicHeader(1);
    TMDIChild *w = form->CreateMDIChild(1);
    form->MdiArea()->setActiveSubWindow(w);
    Hooks().activeWindowSlot = [] { return 1; };
  }
  QAction *Item(const char *submenu, const char *name) {
    QMenu *menu = submenu ? EditSubmenu(*form, QString::fromUtf8(submenu)) : nullptr;
    return menu ? menu->findChild<QAction *>(QString::fromLatin1(name))
                : form->findChild<QAction *>(QString::fromLatin1(name));
  }
  // Image windows that show the maximise button alone.
  int ReducedWindows() const {
    int n = 0;
    for (QMdiSubWindow *w : form->MdiArea()->subWindowList())
      n += HasOnlyMaximiseButton(w) ? 1 : 0;
    return n;
  }
};

// Every command through its three ways out. While it computes, its windows must show the
// maximise button alone (else the case proves nothing); afterwards no window may.
TEST_F(WindowButtonsTest, EveryWayOutGivesTheButtonsBack) {
  struct Case {
    const char *name;
    const char *submenu;
    const char *item;
  };
  const Case cases[] = {
      {"Hintergrund ebnen Nebel", "&Ebnen", "Hintergrundebnenauto1"},
      {"Hintergrund ebnen Sterne", "&Ebnen", "HintergrundebnenautoSterne1"},
      {"Bildgröße x2 hi-f tri", nullptr, "Bildgrex2smart31"},
      {"Bildgröße x2 hi-f sinc", nullptr, "Bildgrex2hiffine1"},
  };
  Hooks().inputBox = [](const std::string &, const std::string &, std::string &value) {
    value = "3";
    return true;
  };
  for (const Case &c : cases)
    for (const Exit exit : {Exit::Normal, Exit::Interrupted, Exit::Failing}) {
      SCOPED_TRACE(std::string(c.name) + (exit == Exit::Normal        ? ", normal end"
                                          : exit == Exit::Interrupted ? ", interrupted"
                                                                      : ", failing"));
      for (QMdiSubWindow *w : form->MdiArea()->subWindowList())
        w->close();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      ResetAllSlots();
      messages.clear();
      OpenSky();
      QAction *item = Item(c.submenu, c.item);
      ASSERT_NE(item, nullptr);
      int busyCalls = 0;
      const auto step = [&] {
        if (ReducedWindows() == 0)
          return;
        ++busyCalls;
        if (exit == Exit::Interrupted)
          AbortRequested = true;
        if (exit == Exit::Failing)
          throw std::runtime_error("Testfehler");
      };
      const auto pump = Hooks().processPendingEvents;
      const auto progress = Hooks().showChannelProgress;
      const auto status = Hooks().showStatus;
      Hooks().processPendingEvents = [&] {
        step();
        if (pump)
          pump();
      };
      Hooks().showChannelProgress = [&](int slot, int plane, int percent, const std::string &caption) {
        step();
        if (progress)
          progress(slot, plane, percent, caption);
      };
      Hooks().showStatus = [&](const std::string &text) {
        step();
        if (status)
          status(text);
      };
      item->trigger();
      Hooks().processPendingEvents = pump;
      Hooks().showChannelProgress = progress;
      Hooks().showStatus = status;
      EXPECT_GT(busyCalls, 0) << "the command never showed its busy windows";
      EXPECT_EQ(ReducedWindows(), 0);
      EXPECT_FALSE(OperationRunning);
      EXPECT_FALSE(BorderIconsReduced);
      if (exit == Exit::Failing) {
        EXPECT_EQ(messages, std::vector<std::string>{"Testfehler"});
      }
      AbortRequested = false;
    }
}

// The lock gives back the windows it took even when the command's slots were changed while
// it ran (another command's end resets them); a guard that only watches releases a lock
// taken in its time, and nested guards give back only their own.
TEST_F(WindowButtonsTest, GuardsGiveBackWhatWasTakenInTheirTime) {
  OpenSky();
  TMDIChild *second = Open(2, "/b/zweites.fits");
  SourceSlot = 1;
  ResultSlot = 2;
  {
    const BorderButtonsGuard watch;
    SetBusyLock(true);
    EXPECT_EQ(ReducedWindows(), 2);
    SourceSlot = ResultSlot = -1;
  }
  EXPECT_EQ(ReducedWindows(), 0);
  EXPECT_FALSE(OperationRunning);

  {
    BorderButtonsGuard outer(2);
    EXPECT_TRUE(HasOnlyMaximiseButton(second));
    {
      const BorderButtonsGuard inner(1);
      EXPECT_EQ(ReducedWindows(), 2);
    }
    EXPECT_EQ(ReducedWindows(), 1);
    EXPECT_TRUE(HasOnlyMaximiseButton(second));
    EXPECT_TRUE(BorderIconsReduced);
    outer.Release();
    EXPECT_EQ(ReducedWindows(), 0);
    EXPECT_FALSE(BorderIconsReduced);
  }
  // A lock taken before a guard began is not the guard's to release.
  SourceSlot = 1;
  ResultSlot = 2;
  SetBusyLock(true);
  { const BorderButtonsGuard later; }
  EXPECT_TRUE(OperationRunning);
  EXPECT_EQ(ReducedWindows(), 2);
  SetBusyLock(false);
  EXPECT_EQ(ReducedWindows(), 0);
  SourceSlot = ResultSlot = -1;
}

// A close box the user can press during a computation asks the work to stop, and the window
// closes once nothing runs. A window in the busy look shows no close box: a close that reaches it
// anyway (a key, a command) only asks the stop and minimises it.
TEST_F(WindowButtonsTest, AShownCloseBoxClosesOnceTheWorkHasStopped) {
  struct Case {
    const char *name;
    bool operationsImage;
    bool busyLook;
    bool abortAsked;
    bool closesWhenIdle;
  };
  constexpr Case cases[] = {
      {"the operation's image with a close box", true, false, true, true},
      {"another image during a computation", false, false, true, true},
      {"the operation's image in the busy look", true, true, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (QMdiSubWindow *w : form->MdiArea()->subWindowList())
      w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ResetAllSlots();
    QPointer<TMDIChild> window = Open(1, "/a/eins.fits");
    Open(2, "/a/zwei.fits");
    SourceSlot = c.operationsImage ? 1 : 2;
    ResultSlot = 2;
    OperationRunning = true;
    OperationFinished = false;
    AbortRequested = false;
    if (c.busyLook)
      ReduceBorderIcons(1);
    ASSERT_EQ(HasOnlyMaximiseButton(window), c.busyLook);
    window->close();
    QTest::qWait(150);
    ASSERT_FALSE(window.isNull()) << "nothing closes while the work runs";
    EXPECT_EQ(AbortRequested, c.abortAsked);
    EXPECT_EQ(window->isMinimized(), c.busyLook);
    // The work ends (stopped or not).
    OperationRunning = false;
    OperationFinished = true;
    RestoreBorderIcons(1);
    QTest::qWait(250);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window.isNull(), c.closesWhenIdle);
    EXPECT_EQ(SlotUsed[1], !c.closesWhenIdle);
    SourceSlot = ResultSlot = -1;
    AbortRequested = false;
  }
}

} // namespace
