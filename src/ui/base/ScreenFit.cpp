// Keeping top-level windows on the screen.
#include "ui/base/ScreenFit.h"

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

} // namespace quenlith
