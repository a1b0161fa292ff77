#pragma once
// Mouse events of the GUI tests, sent straight to a widget: image windows overlap, and an
// event placed on the main window would reach the one on top.
#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include <vector>

namespace quenlith::testing_support {

inline void SendMouse(QWidget *w, QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons buttons) {
  QMouseEvent e(type, QPointF(p), QPointF(w->mapToGlobal(p)), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}
inline void Press(QWidget *w, QPoint p, Qt::MouseButton b = Qt::LeftButton) {
  SendMouse(w, QEvent::MouseButtonPress, p, b, b);
}
inline void Move(QWidget *w, QPoint p, Qt::MouseButtons buttons = Qt::LeftButton) {
  SendMouse(w, QEvent::MouseMove, p, Qt::NoButton, buttons);
}
inline void Release(QWidget *w, QPoint p, Qt::MouseButton b = Qt::LeftButton) {
  SendMouse(w, QEvent::MouseButtonRelease, p, b, Qt::NoButton);
}
inline void Click(QWidget *w, QPoint p, Qt::MouseButton b = Qt::LeftButton) {
  Press(w, p, b);
  Release(w, p, b);
}
// A left-button drag through the points, with a move at each after the first.
inline void DragThrough(QWidget *w, const std::vector<QPoint> &points) {
  Press(w, points.front());
  for (std::size_t i = 1; i < points.size(); ++i)
    Move(w, points[i]);
  Release(w, points.back());
}
inline void Drag(QWidget *w, QPoint from, QPoint to) {
  DragThrough(w, {from, (from + to) / 2, to});
}

} // namespace quenlith::testing_support
