// Title bar widths: the title as the window manager shows it (with the program's name) in
// the bold title fonts of the usual window managers, beside their icons and buttons.
#include "ui/common/DialogSupport.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <gtest/gtest.h>

using namespace quenlith;

// Checks the width reserved for a window title against an independent estimate: the bold title
// with the program's name, measured by font metrics, plus the space that icons and buttons take
// under several window managers. The second test checks how that width combines with the width of
// the content and the limit set by the screen. Both depend on the application's display name,
// which is global and therefore set at the start of each test.
TEST(TitleBarWidth, TheWholeTitleWithTheProgramsNameFitsTheUsualWindowManagers) {
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Quenlith"));
  EXPECT_EQ(WindowManagerTitle(QStringLiteral("Batch Status")), QStringLiteral("Batch Status \u2014 Quenlith"));
  EXPECT_EQ(WindowManagerTitle(QStringLiteral("Quenlith")), QStringLiteral("Quenlith"));
  EXPECT_EQ(WindowManagerTitle(QString()), QStringLiteral("Quenlith"));
  // Title font, the buttons (with their spacing) left and right of the title, a centred title.
  struct Manager {
    const char *name;
    double points;
    int left, right;
    bool centred;
  };
  const Manager managers[] = {{"Openbox", 8, 20, 3 * 20, false},
                              {"Xfce", 9, 24, 3 * 24, true},
                              {"KDE Breeze", 10, 28, 3 * 26, true},
                              {"GNOME", 11, 8, 40, true}};
  const QString titles[] = {QStringLiteral("Batch Status"), QStringLiteral("Sternkontrolle"),
                            QString::fromUtf8("Welches Bild für den Grün-Kanal?"),
                            QString::fromUtf8("Eigene RAW Formate erstellen")};
  for (const QString &title : titles) {
    QWidget w;
    w.setWindowTitle(title);
    const int width = TitleBarWidth(&w);
    for (const Manager &m : managers) {
      SCOPED_TRACE(title.toStdString() + " under " + m.name);
      QFont font = QGuiApplication::font();
      font.setBold(true);
      font.setPointSizeF(m.points);
      const int text = QFontMetrics(font).horizontalAdvance(title + QStringLiteral(" \u2014 Quenlith"));
      // A centred title must stay clear of the wider side on both sides. Xfce with 24 left and 72
      // right needs the text plus 144, while Openbox, not centred, needs the text plus 20 + 60 =
      // 80.
      const int needed = m.centred ? text + 2 * std::max(m.left, m.right) : text + m.left + m.right;
      EXPECT_GE(width, needed + 8) << "a margin beside the title";
    }
  }
}

TEST(WidthForTitle, WideEnoughForTheTitleButNotWiderThanTheScreen) {
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Quenlith"));
  QWidget w;
  w.setWindowTitle(QStringLiteral("Batch Status"));
  EXPECT_EQ(WidthForTitle(&w, 233), TitleBarWidth(&w));
  EXPECT_EQ(WidthForTitle(&w, 900), 900) << "content wider than the title";
  // A title of 400 wide letters exceeds the screen, so the screen's free width takes over as the
  // limit; the result still has to exceed the content's 233.
  w.setWindowTitle(QString(400, QLatin1Char('W')));
  const int free = QGuiApplication::primaryScreen()->availableGeometry().width();
  EXPECT_LE(WidthForTitle(&w, 233), free);
  EXPECT_GT(WidthForTitle(&w, 233), 233);
}
