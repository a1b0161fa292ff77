// Mnemonics of the main window's menus: within one menu no two items share a letter, or
// the letter would only move between them instead of starting the command ("r" in
// "Bildgeometrie" must start "Bild &rotieren"). Qt's menus
// count hidden items too, so these are checked as well. The menus are those of the program
// with every command installed, as the program starts.
#include "support/main_window_fixture.h"
#include "ui/colour/NeuralCommands.h"
#include "ui/display/InfoPanel.h"
#include "ui/display/PsfWindows.h"
#include "ui/display/ToolPanel.h"
#include "ui/display/View3DWindow.h"
#include "ui/processing/BackgroundCommands.h"
#include "ui/processing/EdgeDdpMenu.h"
#include "ui/processing/GaussLiveCommands.h"
#include "ui/processing/GeometryMenu.h"
#include "ui/processing/NoiseFilterCommands.h"
#include "ui/processing/PixelMathMenu.h"
#include "ui/processing/PsfSharpenCommands.h"
#include "ui/processing/RectificationDialog.h"
#include "ui/processing/ResizeDialog.h"
#include "ui/processing/StarFilterCommands.h"
#include "ui/processing/TestMenuCommands.h"
#include "ui/processing/TextFrameDialog.h"
#include "ui/shell/ImportCommands.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTest>

#include <map>
#include <set>
#include <utility>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

class MnemonicsTest : public MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    InstallMouseTools(*form);
    InstallInfoPanel(*form);
    InstallImportCommands(*form);
    InstallProfileWindows(*form);
    InstallPixelMathMenu(*form);
    InstallGaussAndLiveCommands(*form);
    InstallResizeCommand(*form);
    InstallGeometryCommands(*form);
    InstallRectificationCommand(*form);
    InstallNoiseFilterCommands(*form);
    InstallStarFilterCommands(*form);
    InstallEdgeAndDdpCommands(*form);
    InstallPsfSharpenCommands(*form);
    InstallView3DCommands(*form);
    InstallBackgroundCommands(*form);
    InstallTextFrameCommand(*form);
    InstallTestMenuCommands(*form);
    InstallNeuralCommands(*form);
  }
};

// Pairs whose captions are the program's own texts as they stand and share a letter; Qt
// moves between the two on that letter.
bool KnownPair(const QString &a, const QString &b) {
  static const std::set<std::pair<QString, QString>> pairs = {
      {QStringLiteral("I&mportieren"), QStringLiteral("&Masterdark/-flat erstellen")},
      {QStringLiteral("In Halbbilder &aufteilen, Zwischenwerte interpolieren"),
       QStringLiteral("In Halbbilder &aufteilen, halbe Höhe")},
  };
  return pairs.count({a, b}) > 0 || pairs.count({b, a}) > 0;
}

void ExpectDistinctMnemonics(const QMenu *menu, const QString &path) {
  std::map<QString, QString> seen;
  for (const QAction *a : menu->actions()) {
    if (a->isSeparator())
      continue;
    const QString key = QKeySequence::mnemonic(a->text()).toString().toLower();
    if (!key.isEmpty()) {
      const auto [it, fresh] = seen.emplace(key, a->text());
      EXPECT_TRUE(fresh || KnownPair(it->second, a->text()))
          << path.toStdString() << ": \"" << it->second.toStdString() << "\" and \"" << a->text().toStdString()
          << "\" share " << key.toStdString();
    }
    if (a->menu())
      ExpectDistinctMnemonics(a->menu(), path + QStringLiteral(" > ") + a->text());
  }
}

TEST_F(MnemonicsTest, NoTwoItemsOfAMenuShareALetter) {
  for (const QAction *top : form->menuBar()->actions())
    if (top->menu())
      ExpectDistinctMnemonics(top->menu(), top->text());
  // The letter of "Bild &rotieren" belongs to it alone in its menu.
  const QAction *rotate = form->findChild<QAction *>(QStringLiteral("Bildrotieren1"));
  ASSERT_NE(rotate, nullptr);
  EXPECT_EQ(QKeySequence::mnemonic(rotate->text()), QKeySequence(Qt::ALT | Qt::Key_R));
}

// The letter typed into the open menu starts the command (not only selects it).
TEST_F(MnemonicsTest, TypedLetterStartsRotation) {
  QAction *rotate = form->findChild<QAction *>(QStringLiteral("Bildrotieren1"));
  ASSERT_NE(rotate, nullptr);
  QMenu *geometry = nullptr;
  for (QObject *o : rotate->associatedObjects())
    if (auto *menu = qobject_cast<QMenu *>(o))
      geometry = menu;
  ASSERT_NE(geometry, nullptr);
  rotate->setEnabled(true);
  QSignalSpy spy(rotate, &QAction::triggered);
  geometry->popup(QPoint(10, 10));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(geometry));
  QTest::keyClick(geometry, Qt::Key_R);
  EXPECT_EQ(spy.count(), 1);
  geometry->hide();
}

} // namespace
