// Windows kept on the screen's free area: frames moved onto it, frames larger than it
// shrunk down to it (never below their smallest size, then with the title bar in it), on
// the free areas of a 1280 x 800 and a 1920 x 1080 screen, with and without a panel.
#include "ui/base/InputBox.h"
#include "ui/base/QuestionBox.h"
#include "ui/base/ScreenFit.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

#include <QWidget>
#include <gtest/gtest.h>

#include <algorithm>

using namespace quenlith;

namespace {
struct Area {
  const char *name;
  QRect rect;
};
const Area Areas[] = {{"1280 x 800", QRect(0, 0, 1280, 800)},
                      {"1920 x 1080", QRect(0, 0, 1920, 1080)},
                      {"1280 x 800 below a panel", QRect(0, 28, 1280, 772)},
                      {"second monitor left of the first", QRect(-1920, 0, 1920, 1040)}};
} // namespace

TEST(FitFrameInArea, FramesComeOntoTheAreaWithTheirTitleBar) {
  for (const Area &a : Areas) {
    SCOPED_TRACE(a.name);
    const QRect r = a.rect;
    struct Case {
      const char *what;
      QRect frame;
      bool keepsSize;
    };
    const Case cases[] = {
        {"inside", QRect(r.left() + 40, r.top() + 30, 600, 400), true},
        {"first start's main window", QRect(r.left(), r.top(), 1202, 825), false},
        {"right and below the area", QRect(r.right() - 100, r.bottom() - 50, 400, 300), true},
        {"left of and above the area", QRect(r.left() - 500, r.top() - 300, 400, 300), true},
        {"far away", QRect(r.left() + 9000, r.top() + 9000, 282, 168), true},
        {"larger both ways", QRect(r.left() - 10, r.top() - 10, r.width() + 400, r.height() + 300), false},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const QRect fitted = FitFrameInArea(c.frame, r);
      EXPECT_TRUE(r.contains(fitted)) << fitted.x() << "," << fitted.y() << " " << fitted.width() << "x"
                                      << fitted.height();
      if (c.keepsSize) {
        EXPECT_EQ(fitted.size(), c.frame.size());
      }
      if (r.contains(c.frame)) {
        EXPECT_EQ(fitted, c.frame);
      }
      // Only as large as the area where it was larger.
      EXPECT_EQ(fitted.width(), std::min(c.frame.width(), r.width()));
      EXPECT_EQ(fitted.height(), std::min(c.frame.height(), r.height()));
    }
    // A frame that cannot be made small enough keeps its title bar's corner in the area.
    const QRect huge = FitFrameInArea(QRect(r.left() + 300, r.top() + 300, 500, 500), r, r.size() + QSize(200, 100));
    EXPECT_EQ(huge.topLeft(), r.topLeft());
    EXPECT_EQ(huge.size(), r.size() + QSize(200, 100));
  }
}

TEST(FitOnScreen, AWindowLargerThanItsScreenFitsTheFreeArea) {
  QWidget w;
  const QRect area = AvailableAreaFor(QRect(0, 0, 10, 10));
  ASSERT_TRUE(area.isValid());
  const QMargins m = ExpectedFrameMargins();
  w.move(area.right() - 50, area.bottom() - 40);
  w.resize(area.width() + 300, area.height() + 200);
  EXPECT_TRUE(FitOnScreen(&w));
  EXPECT_TRUE(area.contains(QRect(w.pos(), w.size().grownBy(m))));
  EXPECT_EQ(w.size(), area.size().shrunkBy(m));
  // Once it fits nothing changes.
  EXPECT_FALSE(FitOnScreen(&w));
}

// The program's own input and question boxes show long captions whole in the title bar
// (the window manager adds the program's name); the buttons stay in the middle.
TEST(TitleWidth, InputAndQuestionBoxesWidenForTheirCaptions) {
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Quenlith"));
  const int free = QGuiApplication::primaryScreen()->availableGeometry().width();
  for (const QString &caption : {QStringLiteral("Titel"), QStringLiteral("Wertebereich oben begrenzen"),
                                 QString::fromUtf8("Sollen Farbmanipulationen erfolgen? Überprüfung")}) {
    SCOPED_TRACE(caption.toStdString());
    TForm30 input;
    input.Prepare(caption, QStringLiteral("Wert:"), QStringLiteral("1"));
    TForm31 question;
    question.Prepare(caption, QStringLiteral("Frage"));
    for (QWidget *box : {static_cast<QWidget *>(&input), static_cast<QWidget *>(&question)}) {
      const int needed = TitleBarWidthFor(WindowManagerTitle(caption), QGuiApplication::font());
      EXPECT_GE(box->width(), std::min(needed, free - 16));
      EXPECT_LE(box->width(), std::max(free - 16, 369));
    }
    EXPECT_NEAR(input.Button1->geometry().right() + input.Button2->x(), input.width(), 3);
    EXPECT_NEAR(question.Button1->x() + question.Button3->geometry().right(), question.width(), 3);
    EXPECT_EQ(input.Edit1->width(), input.width() - 24);
  }
}
