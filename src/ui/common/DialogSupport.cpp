/*
 * Places dialogs on the screen, waits for them and gives them texts from the language file.
 * Placement starts from the screen of the main window where there is one and works with frame
 * sizes, because moving a top-level window moves its frame. The wait runs short nested event
 * loops, so the application's other handlers run meanwhile and may destroy the window waited for.
 * The text functions report false when they have nothing to set, and the built-in text then stays.
 */
#include "ui/common/DialogSupport.h"

#include "core/Language.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/frame/MainForm.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <functional>

namespace quenlith {

void CentreOnScreen(QWidget *window) {
  if (!window)
    return;
  QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  // A 400 by 300 window on a free area of 1920 by 1040 at the origin goes to 959 - 199 = 760 and
  // 519 - 149 = 370.
  if (screen)
    window->move(screen->availableGeometry().center() - window->rect().center());
}

// The result is null if there is no screen at all, so callers must test it.
QScreen *MainWindowScreen(const QWidget *window) {
  if (const QWidget *main = MainForm())
    if (QScreen *screen = main->screen())
      return screen;
  if (window && window->screen())
    return window->screen();
  return QGuiApplication::primaryScreen();
}

int TitleBarWidth(const QWidget *window) {
  if (!window)
    return 0;
  return TitleBarWidthFor(WindowManagerTitle(window->windowTitle()), QGuiApplication::font());
}

// With content 300 and a free width of 1920, a title of 500 gives 500 and one of 2500 gives 1904.
// Content of 2000 stays 2000, since the content is not cut.
int WidthForTitle(const QWidget *window, int contentWidth) {
  int width = std::max(contentWidth, TitleBarWidth(window));
  // Never wider than the screen's free area (less the frame).
  if (const QScreen *screen = MainWindowScreen(window))
    width = std::min(width, std::max(contentWidth, screen->availableGeometry().width() - 16));
  return width;
}

void PlaceBeside(QWidget *window, const std::vector<const QWidget *> &others) {
  if (!window)
    return;
  const QScreen *screen = MainWindowScreen(window);
  if (!screen)
    return;
  constexpr int Edge = 16; // from the screen's edges
  constexpr int Gap = 8;   // between the windows
  const QRect area = screen->availableGeometry().adjusted(Edge, Edge, -Edge, -Edge);
  const QMargins frame = FrameMarginsOf(window, MainForm());
  const QSize outer = window->size().grownBy(frame);
  std::vector<QRect> taken;
  // Each obstacle is enlarged by the gap, so a place that merely avoids intersecting it keeps 8
  // pixels of distance.
  for (const QWidget *w : others)
    if (w && w != window && w->isVisible())
      taken.push_back(w->frameGeometry().marginsAdded(QMargins(Gap, Gap, Gap, Gap)));
  const auto freeAt = [&](const QRect &r) {
    if (!area.contains(r))
      return false;
    for (const QRect &t : taken)
      if (t.intersects(r))
        return false;
    return true;
  };
  // The top right corner is the fallback if the search finds no free place; there the window may
  // cover others. The + 1 is due to QRect, whose right edge is left + width - 1.
  QRect place(QPoint(area.right() - outer.width() + 1, area.top()), outer);
  // Each pass tries one row with its top at y, as long as the window's full height still fits into
  // the area.
  for (int y = area.top(); y + outer.height() - 1 <= area.bottom();) {
    // The right edges to try in this row: the screen's, then just left of each window.
    std::vector<int> rights{area.right()};
    int below = area.bottom() + 1;
    for (const QRect &t : taken)
      if (t.top() < y + outer.height() && t.bottom() >= y) {
        // This window overlaps the row in height: its left side offers a place, and the nearest
        // lower edge of such windows decides where the next row starts.
        rights.push_back(t.left() - 1);
        below = std::min(below, t.bottom() + 1);
      }
    // Descending order makes the rightmost free place win.
    std::sort(rights.begin(), rights.end(), std::greater<>());
    bool found = false;
    for (int right : rights) {
      const QRect r(QPoint(right - outer.width() + 1, y), outer);
      if (freeAt(r)) {
        place = r;
        found = true;
        break;
      }
    }
    if (found)
      break;
    // Nothing blocked this row, or the blocking windows reach the bottom, so a lower row would not
    // help.
    if (below > area.bottom())
      break;
    // The next row starts just below the obstacle that ends first: a bottom edge of 315 gives y =
    // 316. y + 1 guarantees progress, so the loop ends.
    y = std::max(below, y + 1);
  }
  // Whatever happens, the window stays on the screen.
  const QRect all = screen->availableGeometry();
  // std::clamp needs an upper bound not below the lower one. The inner std::max ensures that for a
  // window larger than the screen, which then sits at the left or top edge.
  place.moveLeft(std::clamp(place.left(), all.left(), std::max(all.left(), all.right() - outer.width() + 1)));
  place.moveTop(std::clamp(place.top(), all.top(), std::max(all.top(), all.bottom() - outer.height() + 1)));
  // A top-level window's position is that of its frame.
  window->move(place.topLeft());
}

void BringBackToFront(QWidget *window) {
  if (!window || !window->isVisible())
    return;
  QWidget *top = window->window();
  top->raise();
  top->activateWindow();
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
    // The quit is queued, so the window finishes handling the event first. If a close is refused,
    // WaitWhileVisible finds the window still visible and starts another step. With the loop as
    // context, the timer is dropped when the loop goes.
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
  // Remembered at the start, so that a main window not shown yet does not count as a closing
  // program.
  const bool mainShown = MainForm() && MainForm()->isVisible();
  while (w && w->isVisible()) {
    const bool mainGone = mainShown && (!MainForm() || !MainForm()->isVisible());
    if (!QCoreApplication::instance() || QCoreApplication::closingDown() || mainGone) {
      w->hide();
      break;
    }
    // Events are handled in steps of 100 ms; the step ends early when the window hides.
    QEventLoop loop;
    // Declared after the loop, so it is destroyed first and its reference to the loop stays valid.
    THideWatch watch(w, loop);
    // A destroyed window may send no hide event, so its end must quit the step too.
    QObject::connect(w, &QObject::destroyed, &loop, &QEventLoop::quit);
    QTimer::singleShot(100, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return !w.isNull();
}

// An empty text counts as missing, so a gap in the language file does not blank a caption.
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
