#pragma once
// Watches for the next modal box of the program (message, question, input box) while the
// code under test runs it, notes where it stands (owner, flags, modality, title) and closes
// it. Also: a window made the active one, as a click on it would under a window manager.
#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace quenlith::testing_support {

struct TSeenBox {
  bool Seen = false;
  QString Title;
  QString ClassName;
  QPointer<QWidget> Owner; // the box's parent window
  bool StaysOnTop = false;
  bool Dialog = false; // a dialog window (transient for its owner)
  Qt::WindowModality Modality = Qt::NonModal;
};

// Starts watching; the result fills in once the box has shown (and has been closed with
// done(0)). Keep the result alive until the box ran.
inline std::shared_ptr<TSeenBox> WatchNextBox() {
  auto seen = std::make_shared<TSeenBox>();
  auto *timer = new QTimer;
  timer->setInterval(5);
  // A modal dialog open already is not the box.
  const QPointer<QWidget> before = QApplication::activeModalWidget();
  QObject::connect(timer, &QTimer::timeout, timer, [timer, seen, before] {
    auto *box = qobject_cast<QDialog *>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || box == before.data())
      return;
    timer->stop();
    timer->deleteLater();
    seen->Seen = true;
    seen->Title = box->windowTitle();
    seen->ClassName = QString::fromLatin1(box->metaObject()->className());
    seen->Owner = box->parentWidget();
    seen->StaysOnTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    seen->Dialog = box->windowType() == Qt::Dialog;
    seen->Modality = box->windowModality();
    box->done(0);
  });
  timer->start();
  return seen;
}

// The window becomes the application's active window (as a click on it makes it; the
// offscreen platform leaves a tool window's activation to its owner).
inline bool MakeActive(QWidget *window) {
  // Activations of windows shown before (pending in the queue) come first.
  for (int i = 0; i < 5 && QApplication::activeWindow() != window; ++i) {
    QTest::qWait(10);
    window->raise();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    QCoreApplication::processEvents();
  }
  return QApplication::activeWindow() == window;
}

} // namespace quenlith::testing_support
