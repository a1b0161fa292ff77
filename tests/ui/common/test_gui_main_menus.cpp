// "&Bearbeiten" and its submenus keep their fixed order whichever module adds its entry
// first, and a second request finds the menu made by the first.
#include "support/main_window_fixture.h"
#include "ui/base/LastFunctions.h"
#include "ui/common/MainMenus.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include <stdexcept>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

class MainMenusTest : public MainWindowFixture {};

// Separators are left out and ampersands stripped, so positions compare by visible name alone.
QStringList EntryCaptions(QMenu *menu) {
  QStringList captions;
  for (QAction *a : menu->actions())
    if (!a->isSeparator())
      captions << CaptionWithoutAmpersand(a->text());
  return captions;
}

// Gives -1 for a missing caption, which EXPECT_LT alone would accept as coming before everything.
int IndexOf(const QStringList &list, const char *caption) {
  return static_cast<int>(list.indexOf(QString::fromUtf8(caption)));
}

TEST_F(MainMenusTest, SubmenusTakeTheirFixedPlaceInAnyOrderOfCreation) {
  // The this-> is needed because the new local name already hides the fixture's member in its own
  // initialiser.
  TMainForm &form = *this->form;
  // Created in a different order from the one expected: if entries were simply appended, CCD would
  // come first instead of after Glätten.
  QMenu *ccd = EditSubmenu(form, QStringLiteral("&CCD"));
  QMenu *geometry = EditSubmenu(form, QStringLiteral("Bildgeometrie"));
  QMenu *smooth = EditSubmenu(form, QStringLiteral("G&lätten"));
  auto *border = new QAction(QStringLiteral("Rand hin&zufügen"), &form);
  InsertEditItem(form, border);
  auto *resize = new QAction(QStringLiteral("Bildgr&öße ändern"), &form);
  InsertEditItem(form, resize);

  EXPECT_EQ(EditSubmenu(form, QStringLiteral("&CCD")), ccd);
  // Asked for without the ampersand, yet it must find the menu made as "G&lätten".
  EXPECT_EQ(EditSubmenu(form, QStringLiteral("Glätten")), smooth);
  EXPECT_EQ(smooth->objectName(), QStringLiteral("Glaetten1"));

  const QStringList order = EntryCaptions(EditMenu(form));
  EXPECT_LT(IndexOf(order, "Rand hinzufügen"), IndexOf(order, "Bildgröße ändern"));
  EXPECT_LT(IndexOf(order, "Bildgröße ändern"), IndexOf(order, "Bildgeometrie"));
  EXPECT_LT(IndexOf(order, "Bildgeometrie"), IndexOf(order, "Glätten"));
  EXPECT_LT(IndexOf(order, "Glätten"), IndexOf(order, "CCD"));
  EXPECT_LT(IndexOf(order, "CCD"), IndexOf(order, "Weitere Funktionen"));
  // Closes the gap left by IndexOf: with the first caption at 0 or later, the rising chain above
  // proves that the others are present too.
  EXPECT_GE(IndexOf(order, "Rand hinzufügen"), 0);
  (void)geometry;
}

TEST_F(MainMenusTest, EditMenuFollowsTheFileMenu) {
  TMainForm &form = *this->form;
  QMenu *edit = EditMenu(form);
  const QList<QAction *> top = form.menuBar()->actions();
  // ASSERT, because top[0] and top[1] below would read past the end of a shorter list.
  ASSERT_GE(top.size(), 2);
  EXPECT_EQ(top[0]->menu(), form.FileMenu());
  EXPECT_EQ(top[1]->menu(), edit);
}

TEST_F(MainMenusTest, CommandsRunGuardedWithTheirShortcut) {
  TMainForm &form = *this->form;
  int runs = 0;
  QAction *a = AddMenuCommand(EditSubmenu(form, QStringLiteral("&Video")), "Probe1", QStringLiteral("Probe"),
                              [&runs] {
                                ++runs;
                                // Thrown after the count, so runs shows that the command was
                                // reached and messages that the exception was caught and reported.
                                throw std::runtime_error("refused");
                              },
                              QKeySequence(Qt::CTRL | Qt::Key_E));
  EXPECT_EQ(a->objectName(), QStringLiteral("Probe1"));
  EXPECT_EQ(a->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_E));
  a->trigger();
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(messages.size(), 1u); // the refusal is shown, not thrown through the event loop
}

} // namespace
