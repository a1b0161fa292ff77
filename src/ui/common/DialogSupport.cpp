#include "ui/common/DialogSupport.h"

#include "core/Language.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/frame/MainForm.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

namespace quenlith {

void CentreOnScreen(QWidget *window) {
  if (!window)
    return;
  QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (screen)
    window->move(screen->availableGeometry().center() - window->rect().center());
}

namespace {
// Ends a wait as soon as its window hides or goes.
class THideWatch : public QObject {
public:
  THideWatch(QWidget *window, QEventLoop &loop) : window_(window), loop_(loop) { window->installEventFilter(this); }
  ~THideWatch() override {
    if (window_)
      window_->removeEventFilter(this);
  }

protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (watched == window_ && (event->type() == QEvent::Hide || event->type() == QEvent::Close))
      QTimer::singleShot(0, &loop_, &QEventLoop::quit);
    return false;
  }

private:
  QPointer<QWidget> window_;
  QEventLoop &loop_;
};
} // namespace

bool WaitWhileVisible(QWidget *window) {
  QPointer<QWidget> w(window);
  const bool mainShown = MainForm() && MainForm()->isVisible();
  while (w && w->isVisible()) {
    const bool mainGone = mainShown && (!MainForm() || !MainForm()->isVisible());
    if (!QCoreApplication::instance() || QCoreApplication::closingDown() || mainGone) {
      w->hide();
      break;
    }
    // Events are handled in steps of 100 ms; the step ends early when the window hides.
    QEventLoop loop;
    THideWatch watch(w, loop);
    QObject::connect(w, &QObject::destroyed, &loop, &QEventLoop::quit);
    QTimer::singleShot(100, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return !w.isNull();
}

bool SetCaptionFromLanguage(QWidget *widget, std::uint32_t id, bool plain) {
  if (!widget || !LangActive)
    return false;
  const std::string text = LookupLangText(id);
  if (text.empty())
    return false;
  QString caption = DisplayText(text);
  if (plain)
    caption = CaptionWithoutAmpersand(caption);
  return SetPlainCaption(widget, caption);
}

bool SetTitleFromLanguage(QWidget *window, std::uint32_t id) {
  if (!window || !LangActive)
    return false;
  const std::string text = LookupLangText(id);
  if (text.empty())
    return false;
  window->setWindowTitle(CaptionWithoutAmpersand(DisplayText(text)));
  return true;
}

} // namespace quenlith
