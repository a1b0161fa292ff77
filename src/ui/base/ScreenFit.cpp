// Keeping top-level windows on the screen.
#include "ui/base/ScreenFit.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace quenlith {

QRect FitFrameInArea(const QRect &frame, const QRect &area, const QSize &minimum) {
  if (!area.isValid())
    return frame;
  QRect r = frame;
  r.setWidth(std::max(std::min(r.width(), area.width()), minimum.width()));
  r.setHeight(std::max(std::min(r.height(), area.height()), minimum.height()));
  // Right and bottom first, so that a frame larger than the area keeps its title bar in it.
  if (r.right() > area.right())
    r.moveRight(area.right());
  if (r.bottom() > area.bottom())
    r.moveBottom(area.bottom());
  if (r.left() < area.left())
    r.moveLeft(area.left());
  if (r.top() < area.top())
    r.moveTop(area.top());
  return r;
}

QMargins ExpectedFrameMargins() {
  // Title bars of the usual window managers are 20 to 37 pixels tall at 96 dpi; borders
  // are 0 to 4 pixels wide.
  return {4, 37, 4, 4};
}

namespace {
QMargins MeasuredMargins(const QWidget *w) {
  const QRect f = w->frameGeometry(), g = w->geometry();
  return {g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom()};
}
} // namespace

QMargins FrameMarginsOf(const QWidget *window, const QWidget *mainWindow) {
  if (window && window->isVisible() && window->frameGeometry() != window->geometry())
    return MeasuredMargins(window);
  if (mainWindow && mainWindow != window && mainWindow->isVisible() &&
      mainWindow->frameGeometry() != mainWindow->geometry())
    return MeasuredMargins(mainWindow);
  return ExpectedFrameMargins();
}

QRect AvailableAreaFor(const QRect &rect) {
  QScreen *best = nullptr;
  qint64 bestArea = 0;
  for (QScreen *screen : QGuiApplication::screens()) {
    const QRect common = screen->geometry().intersected(rect);
    const qint64 a = common.isValid() ? static_cast<qint64>(common.width()) * common.height() : 0;
    if (a > bestArea) {
      bestArea = a;
      best = screen;
    }
  }
  if (!best)
    best = QGuiApplication::primaryScreen();
  return best ? best->availableGeometry() : QRect();
}

bool FitOnScreen(QWidget *window, const QWidget *mainWindow) {
  if (!window || !window->isWindow())
    return false;
  const QMargins m = FrameMarginsOf(window, mainWindow);
  // pos() is the frame's corner, also before the first showing (where move() put it).
  const QRect frame(window->pos(), window->size().grownBy(m));
  const QSize minimum = window->minimumSize().grownBy(m);
  const QRect fitted = FitFrameInArea(frame, AvailableAreaFor(frame), minimum);
  if (fitted == frame)
    return false;
  // move() places the frame's corner; resize() sets the client size.
  if (fitted.size() != frame.size())
    window->resize(fitted.size().shrunkBy(m));
  window->move(fitted.topLeft());
  return true;
}

QString WindowManagerTitle(const QString &title) {
  // Qt hands the window manager the title followed by the program's name, unless the title
  // already ends with it.
  const QString program = QGuiApplication::applicationDisplayName();
  if (program.isEmpty() || title.endsWith(program))
    return title.isEmpty() ? program : title;
  return title.isEmpty() ? program : title + QStringLiteral(" \u2014 ") + program;
}

int TitleBarWidthFor(const QString &shownTitle, const QFont &font) {
  // The usual window managers' title bars at 96 dpi: the bold title font's size, the room
  // left and right of the title (icon, buttons, padding), and whether the title is centred
  // (then both sides take the wider one's room). The widest need counts, and a margin.
  struct TBar {
    double Points;
    int Left, Right;
    bool Centred;
  };
  static constexpr TBar Bars[] = {
      {8, 24, 3 * 22 + 8, false}, // Openbox: icon, title, iconify, maximise, close
      {9, 28, 3 * 26, true},      // Xfce
      {10, 32, 3 * 28, true},     // KDE Breeze: menu button; minimise, maximise, close
      {11, 16, 48, true},         // GNOME: the close button alone
  };
  constexpr int Margin = 16;
  int widest = 0;
  for (const TBar &bar : Bars) {
    QFont bold = font;
    bold.setBold(true);
    bold.setPointSizeF(bar.Points);
    const int text = QFontMetrics(bold).horizontalAdvance(shownTitle);
    widest = std::max(widest, bar.Centred ? text + 2 * std::max(bar.Left, bar.Right) : text + bar.Left + bar.Right);
  }
  return widest + Margin;
}

int TitleWidthWithin(const QWidget *window, int contentWidth) {
  if (!window)
    return contentWidth;
  int width =
      std::max(contentWidth, TitleBarWidthFor(WindowManagerTitle(window->windowTitle()), QGuiApplication::font()));
  if (const QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen())
    width = std::min(width, std::max(contentWidth, screen->availableGeometry().width() - 16));
  return width;
}

int WrappedTextWidth(const QString &text, const QFont &font, int minWidth, int preferredWidth, int maxWidth) {
  const QFontMetrics metrics(font);
  int longestLine = 0, longestWord = 0;
  for (const QString &line : text.split(QLatin1Char('\n'))) {
    longestLine = std::max(longestLine, metrics.horizontalAdvance(line));
    for (const QString &word : line.split(QLatin1Char(' '), Qt::SkipEmptyParts))
      longestWord = std::max(longestWord, metrics.horizontalAdvance(word));
  }
  // A few pixels of room: the label's own layout rounds differently.
  const int wanted = std::max(std::min(longestLine, preferredWidth), longestWord) + 4;
  return std::max(minWidth, std::min(wanted, maxWidth));
}

int WrappedTextHeight(const QString &text, const QFont &font, int width) {
  return QFontMetrics(font)
      .boundingRect(QRect(0, 0, std::max(1, width), 1 << 20), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text)
      .height();
}

} // namespace quenlith
