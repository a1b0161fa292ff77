// The program's own controls, offscreen: the drop-down button's caption and pressed state
// (widths from the font), the list box's enter and leave signals, and the sorted list and
// its scroll width on a real list.
#include "ui/base/OwnControls.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QImage>
#include <QListWidget>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace quenlith;

namespace {

// A caption of at least minWidth pixels in the button's caption font (8 points).
QString CaptionOfWidth(const TqnDDButton &b, int minWidth) {
  // The widget's font gets the caption's point size, so widths are measured at FontSize() rather
  // than at whatever size b.font() carries.
  QFont f = b.font();
  f.setPointSize(b.FontSize());
  const QFontMetrics fm(f);
  QString text;
  // Whole groups are added, so the text may overshoot minWidth by part of a group; a minWidth of 0
  // or less gives an empty text.
  while (fm.horizontalAdvance(text) < minWidth)
    text += QStringLiteral("Mwa ");
  return text;
}

TEST(TqnDDButton, DefaultsAndCaptionCutToItsWidth) {
  TqnDDButton b;
  EXPECT_EQ(b.size(), QSize(100, 25));
  EXPECT_EQ(b.FontSize(), 8);
  EXPECT_TRUE(b.MarkShown());
  EXPECT_FALSE(b.Pressed());

  b.SetCaption(QStringLiteral("Kurz"));
  EXPECT_EQ(b.ShownCaption(), QStringLiteral("Kurz"));

  // 120 pixels exceed the whole 100-pixel button, so this caption has to be cut whatever font the
  // machine has.
  const QString wide = CaptionOfWidth(b, 120);
  b.SetCaption(wide);
  const QString shown = b.ShownCaption();
  // Ends the test on failure, since chopped(2) below needs at least two characters to take the
  // dots off.
  ASSERT_TRUE(shown.endsWith(QStringLiteral("..")));
  EXPECT_TRUE(wide.startsWith(shown.chopped(2)));
  EXPECT_LT(shown.size(), wide.size());
  // It paints without complaint, cut or not.
  QImage canvas(b.size(), QImage::Format_ARGB32);
  b.render(&canvas);
}

TEST(TqnDDButton, PressedWhileTheLeftButtonIsHeldOnlyWithTheMark) {
  TqnDDButton b;
  QSignalSpy clicks(&b, &TqnDDButton::clicked);
  // Press and release share a point inside the 100 x 25 button, because Qt counts a click only if
  // the release is still on it.
  QTest::mousePress(&b, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  EXPECT_TRUE(b.Pressed());
  QTest::mouseRelease(&b, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  EXPECT_FALSE(b.Pressed());
  EXPECT_EQ(clicks.count(), 1);

  QTest::mousePress(&b, Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
  EXPECT_FALSE(b.Pressed());
  QTest::mouseRelease(&b, Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
  EXPECT_EQ(clicks.count(), 1);

  // Without the mark the click still goes through, taking the running count from 1 to 2; just the
  // pressed state stays off.
  b.SetMarkShown(false);
  QTest::mousePress(&b, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  EXPECT_FALSE(b.Pressed());
  QTest::mouseRelease(&b, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  EXPECT_EQ(clicks.count(), 2);
}

TEST(TListBoxEx, ReportsTheMouseEnteringAndLeaving) {
  TListBoxEx list;
  QSignalSpy entered(&list, &TListBoxEx::mouseEnter);
  QSignalSpy left(&list, &TListBoxEx::mouseLeave);
  // sendEvent delivers before it returns, so the spies can be read without running an event loop.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&list, &enter);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&list, &leave);
  EXPECT_EQ(entered.count(), 1);
  EXPECT_EQ(left.count(), 1);
}

TEST(ListBoxRoutines, SortedInsertAndScrollWidth) {
  QListWidget list;
  list.addItems({QStringLiteral("ab"), QStringLiteral("abc"), QStringLiteral("abd")});
  EXPECT_EQ(InsertSortedListItem(&list, QStringLiteral("abb"), 0), 1);
  // "ABC" matches the "abc" already there once case is ignored, so -1 comes back and the list
  // keeps its four entries.
  EXPECT_EQ(InsertSortedListItem(&list, QStringLiteral("ABC"), 0), -1);
  QStringList texts;
  for (int i = 0; i < list.count(); ++i)
    texts << list.item(i)->text();
  EXPECT_EQ(texts, QStringList({"ab", "abb", "abc", "abd"}));

  const QString longest = QStringLiteral("ein sehr langer Eintrag mit Überbreite");
  // Sorts behind the entries at 0 to 3, hence index 4.
  EXPECT_EQ(InsertSortedListItem(&list, longest, 0), 4);
  const int expected = QFontMetrics(list.font()).horizontalAdvance(longest) + 4;
  EXPECT_EQ(list.property("ScrollWidth").toInt(), expected);
  // A list narrower than its widest text scrolls horizontally.
  list.resize(60, 150);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  EXPECT_GT(list.horizontalScrollBar()->maximum(), 0);
}

} // namespace
