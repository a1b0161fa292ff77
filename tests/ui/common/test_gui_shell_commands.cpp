// The main window's remaining commands, offscreen: the help menu, the items that open
// tool windows (shown once their windows are registered), "&Bilder blinken", the
// pixel-line command with its guide-line prompt, and "Timestamp laden".
#include "core/BatchGlobals.h"
#include "core/FitsHeader.h"
#include "core/GuideLines.h"
#include "display/ImageMarks.h"
#include "display/Render.h"
#include "support/main_window_fixture.h"
#include "ui/common/GuideLinePrompt.h"
#include "ui/common/OpenDialog.h"

#include <QAction>
#include <QLabel>
#include <QMdiArea>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>

#include <fstream>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

class ShellCommandsTest : public MainWindowFixture {
protected:
  // Numbers handed out by RegisterFake. TearDown walks this list, so a window registered in one
  // test cannot make a menu item visible in the next.
  std::vector<int> registered;
  // Registrations, hooks and tool globals outlive a single test, so each is put back here before
  // the base class takes the main window down. The hooks matter most: some of them capture the
  // fixture or locals of a test body, which are gone by the next test.
  void TearDown() override {
    for (int n : registered)
      RegisterToolForm(n, nullptr, false);
    ShellCommandHooks() = {};
    TPicOpenDialog::ScriptHook() = nullptr;
    GuideLineToolAvailable = false;
    ToolSlot = -1;
    ToolMode = 1;
    MainWindowFixture::TearDown();
  }
  // A plain window for a tool-window number.
  void RegisterFake(int number, bool stays = true) {
    registered.push_back(number);
    // The lambda runs only when the window is first opened, after this function has returned, so
    // it takes the number by value.
    RegisterToolForm(
        number,
        [number] {
          auto *w = new QWidget(nullptr, Qt::Tool);
          w->setWindowTitle(QStringLiteral("Fenster %1").arg(number));
          return w;
        },
        stays);
  }
  QAction *Item(const char *name) { return ShellCommands()->Item(QString::fromLatin1(name)); }
  // Separators are skipped but hidden items are kept. That is why "Timestamp laden" can appear in
  // the help menu's list although its item is not visible.
  QStringList Captions(const QMenu *menu) {
    QStringList list;
    for (const QAction *a : menu->actions())
      if (!a->isSeparator())
        list << a->text();
    return list;
  }
};

} // namespace

TEST_F(ShellCommandsTest, HelpMenuAndSettingsSitInTheMenuBar) {
  QStringList bar;
  for (const QAction *a : form->menuBar()->actions())
    if (a->isVisible())
      bar << a->text();
  // Only visible menus are collected, so the hidden "&Bearbeiten" is missing here although it
  // still holds position 1 in the bar.
  EXPECT_EQ(bar, (QStringList{"&Datei", "&Einstellungen", "&Fenster", "&Hilfe"}));
  EXPECT_EQ(Captions(ShellCommands()->HelpMenu()),
            (QStringList{"Zur Bild&addition", "Zur &Stapel Bearbeitung ", "&Tips", "&Kurzanleitung im Web", "Inf&o",
                         "Timestamp laden"}));
  EXPECT_FALSE(Item("Timestampladen1")->isVisible());
}

TEST_F(ShellCommandsTest, ToolWindowItemsAppearOnceTheirWindowsAreRegistered) {
  for (const char *name : {"StapelBearbeitung1", "Masterdarkflaterstellen1", "Multifokus1", "RAWFormaterstellen1",
                           "Bilderblinken1", "BildliniealsDiagrammanzeigen1"})
    EXPECT_FALSE(Item(name)->isVisible()) << name;
  // "&Bearbeiten" holds nothing visible yet and stays out of the menu bar.
  EXPECT_FALSE(form->menuBar()->actions().at(1)->isVisible());
  RegisterFake(7);
  RegisterFake(11);
  RegisterFake(24, false);
  RegisterFake(25, false);
  ShellCommands()->UpdateToolWindowItems();
  EXPECT_TRUE(Item("StapelBearbeitung1")->isVisible());
  EXPECT_TRUE(Item("Masterdarkflaterstellen1")->isVisible());
  // It opens the same window 11 as the masterdark item, so registration alone does not decide: it
  // also has to be unlocked.
  EXPECT_FALSE(Item("Multifokus1")->isVisible()); // a hidden test command
  EXPECT_TRUE(Item("RAWFormaterstellen1")->isVisible());
  EXPECT_TRUE(Item("Bilderblinken1")->isVisible());
  // Number 26 is the one window left unregistered, so its item stays hidden after the same update.
  EXPECT_FALSE(Item("BildliniealsDiagrammanzeigen1")->isVisible());
  EXPECT_TRUE(form->menuBar()->actions().at(1)->isVisible());
  EXPECT_EQ(Item("Masterdarkflaterstellen1")->shortcut(), QKeySequence(Qt::Key_F6));
  // In "&Datei" they stand before "Letzte Funktionen".
  const QStringList file = Captions(form->FileMenu());
  EXPECT_LT(file.indexOf("&RAW Format erstellen"), file.indexOf("Letzte Funktionen"));
  EXPECT_LT(file.indexOf("&Stapel Bearbeitung"), file.indexOf("&Masterdark/-flat erstellen"));
}

TEST_F(ShellCommandsTest, ToolWindowCommandsOpenTheirWindows) {
  RegisterFake(7);
  RegisterFake(11);
  RegisterFake(24, false);
  ShellCommands()->UpdateToolWindowItems();
  Item("StapelBearbeitung1")->trigger();
  ASSERT_NE(ToolForm(7), nullptr);
  EXPECT_TRUE(ToolForm(7)->isVisible());
  // Starts at true so that the false below can only come from the masterdark command. Both
  // commands share window 11 and differ in this flag.
  MultifocusMode = true;
  Item("Masterdarkflaterstellen1")->trigger();
  EXPECT_FALSE(MultifocusMode);
  EXPECT_TRUE(ToolForm(11)->isVisible());
  // Hidden again so that the next visibility check proves the second command shows an existing
  // window.
  ToolForm(11)->hide();
  // The item has not been unlocked here; trigger() reaches its handler even while the item is
  // hidden.
  Item("Multifokus1")->trigger();
  EXPECT_TRUE(MultifocusMode);
  EXPECT_TRUE(ToolForm(11)->isVisible());
  Item("RAWFormaterstellen1")->trigger();
  EXPECT_TRUE(ToolForm(24)->isVisible());
  for (int n : {7, 11, 24})
    ToolForm(n)->close();
}

TEST_F(ShellCommandsTest, UnlockShowsMultifocusOnceItsWindowExists) {
  // Unlocking comes before registering on purpose: neither step alone shows the item, and the
  // update after registration has to remember the unlock.
  UnlockTestMenuItems();
  EXPECT_FALSE(Item("Multifokus1")->isVisible());
  RegisterFake(11);
  ShellCommands()->UpdateToolWindowItems();
  EXPECT_TRUE(Item("Multifokus1")->isVisible());
}

TEST_F(ShellCommandsTest, BlinkNeedsTwoImagesAndPreparesItsPositions) {
  RegisterFake(25, false);
  ShellCommands()->UpdateToolWindowItems();
  Open(4, "/a/eins.fit");
  // With a single image the command stops before the window is created, hence the null check on
  // form 25.
  Item("Bilderblinken1")->trigger();
  EXPECT_EQ(ToolForm(25), nullptr);
  Open(6, "/a/zwei.fit");
  form->MdiArea()->setActiveSubWindow(SlotWindow(4));
  // A filler that is neither a used slot nor the end mark, so leftovers would show. With images in
  // slots 4 and 6 the list must become 4, 6, -1.
  BlinkSlots.fill(9);
  Item("Bilderblinken1")->trigger();
  ASSERT_NE(ToolForm(25), nullptr);
  EXPECT_TRUE(ToolForm(25)->isVisible());
  EXPECT_EQ(BlinkSlots[0], 4);
  EXPECT_EQ(BlinkSlots[1], 6);
  EXPECT_EQ(BlinkSlots[2], -1);
  EXPECT_EQ(LastFunctionCaption(0), QStringLiteral("Bilder blinken"));
  ToolForm(25)->close();
}

TEST_F(ShellCommandsTest, PixelLineWaitsForTheGuideLinePrompt) {
  RegisterFake(26, false);
  GuideLineToolAvailable = true;
  ShellCommands()->UpdateToolWindowItems();
  QAction *item = Item("BildliniealsDiagrammanzeigen1");
  ASSERT_TRUE(item->isVisible());
  Open(3, "/a/linie.fit");
  std::vector<int> profiles;
  ShellCommandHooks().showLineProfile = [&profiles](int slot) { profiles.push_back(slot); };
  // Differs from the 6 expected during the prompt and from the 1 set in TearDown, so finding 3
  // again afterwards proves the mode was restored.
  ToolMode = 3;
  int modeDuring = 0;
  QString label, caption;
  // Starts at true, so the later false must have been read from the prompt's button.
  bool okEnabled = true;
  // trigger() returns only after the prompt has been answered, so the answer is queued first and
  // runs inside the prompt's event loop. What it sees is copied into locals, because the prompt is
  // gone when the checks run.
  QTimer::singleShot(20, [&] {
    auto *prompt = ToolFormAs<TForm20>(20);
    ASSERT_NE(prompt, nullptr);
    modeDuring = ToolMode;
    label = prompt->Label1->text();
    caption = prompt->windowTitle();
    okEnabled = prompt->Button1->isEnabled();
    EXPECT_TRUE(GuideLinePromptOpen);
    EXPECT_TRUE(AwaitingFirstPoint);
    // The guide-line tool: a line drawn in slot 3.
    ToolSlot = 3;
    // Ok starts disabled, and click() on a disabled button does nothing; without this call the
    // prompt would stay open and trigger() would never return.
    EnableGuideLinePromptOk();
    prompt->Button1->click();
  });
  item->trigger();
  EXPECT_EQ(modeDuring, 6);
  EXPECT_EQ(label, QStringLiteral("Bitte eine Linie im Bild einzeichnen, dann Ok drücken."));
  EXPECT_EQ(caption, QStringLiteral("Pixellinie als Diagramm anzeigen"));
  EXPECT_FALSE(okEnabled);
  EXPECT_EQ(ToolMode, 3);
  EXPECT_FALSE(GuideLinePromptOpen);
  EXPECT_TRUE(GuideLinesConfirmed);
  EXPECT_EQ(profiles, (std::vector<int>{3}));
  EXPECT_EQ(LastFunctionCaption(0), QStringLiteral("Pixellinie als Diagramm anzeigen"));
  // The prompt goes through deferred deletion, which needs its events delivered explicitly while
  // no event loop is running.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(ToolForm(20), nullptr); // the prompt frees itself
  EXPECT_FALSE(FormCreated[20]);

  // Cancelled, or the line's image closed meanwhile: no profile.
  QTimer::singleShot(20, [] { ToolFormAs<TForm20>(20)->Button2->click(); });
  item->trigger();
  QTimer::singleShot(20, [this] {
    ToolSlot = 3;
    // ToolSlot still says 3 when Ok is clicked, but that slot no longer has an image, so the
    // command has to check again after the prompt.
    SlotWindow(3)->close();
    EnableGuideLinePromptOk();
    ToolFormAs<TForm20>(20)->Button1->click();
  });
  item->trigger();
  // Still the one entry from the confirmed run; neither the cancelled nor the closed case added a
  // second.
  EXPECT_EQ(profiles.size(), 1u);
}

TEST_F(ShellCommandsTest, TimestampsOfTheChosenFilesInOneMessage) {
  // Stands in for reading a camera file. It creates a header in both cases but adds date and time
  // only for the readable one, so "ohne.cr2" fails with a header already in its slot.
  ShellCommandHooks().identifyCameraFile = [](int slot, const std::string &name) {
    CreateBasicHeader(slot);
    if (name.find("ohne") != std::string::npos)
      return false;
    InsertDateObsCard(slot, 2022, 8, 12);
    InsertTimeObsCard(slot, 23, 59, 1);
    return true;
  };
  TPicOpenDialog::ScriptHook() = [this](TPicOpenDialog &d) {
    d.setDirectory(QString::fromStdString(folder.path.string()));
    // Several names go in as one string, each in quotes, because the first contains spaces.
    d.selectFile(QStringLiteral("\"Mond (1).cr2\" \"ohne.cr2\""));
    return true;
  };
  for (const char *name : {"Mond (1).cr2", "ohne.cr2"})
    std::ofstream(folder.path / name) << "x";
  Item("Timestampladen1")->trigger();
  ASSERT_EQ(messages.size(), 1u);
  // The file that fails adds nothing to the message. Single digits are padded: 2022, 8, 12 and 23,
  // 59, 1 become "2022-08-12 23:59:01".
  EXPECT_EQ(messages[0], (folder.path / "Mond (1).cr2").string() + " 2022-08-12 23:59:01");
  // The slot used for reading the headers must not be left behind as an open image.
  EXPECT_EQ(CountImages(), 0);
}
