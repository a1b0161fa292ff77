#include "ui/frame/BusyState.h"

#include "core/Slots.h"
#include "core/StopFlags.h"
#include "ui/frame/MainForm.h"

#include <QApplication>
#include <QEventLoop>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <array>

namespace quenlith {

// ---- Screen cursor ----

int CursorStackDepth = 0;

namespace {
std::array<Qt::CursorShape, CursorStackSize> g_cursorStack{};
Qt::CursorShape g_screenCursor = Qt::ArrowCursor;
bool g_overrideSet = false;

void SetScreenCursor(Qt::CursorShape cursor) {
  g_screenCursor = cursor;
  if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
    return;
  if (cursor == Qt::ArrowCursor) {
    if (g_overrideSet)
      QApplication::restoreOverrideCursor();
    g_overrideSet = false;
  } else if (g_overrideSet) {
    QApplication::changeOverrideCursor(QCursor(cursor));
  } else {
    QApplication::setOverrideCursor(QCursor(cursor));
    g_overrideSet = true;
  }
}
} // namespace

void PushCursor(Qt::CursorShape cursor) {
  if (CursorStackDepth >= 0 && CursorStackDepth < CursorStackSize)
    g_cursorStack[static_cast<size_t>(CursorStackDepth)] = g_screenCursor;
  ++CursorStackDepth;
  SetScreenCursor(cursor);
}

void PopCursor() {
  --CursorStackDepth;
  if (CursorStackDepth < 0) {
    CursorStackDepth = 0;
    SetScreenCursor(Qt::ArrowCursor);
  } else if (CursorStackDepth < CursorStackSize) {
    SetScreenCursor(g_cursorStack[static_cast<size_t>(CursorStackDepth)]);
  }
}

Qt::CursorShape ScreenCursor() {
  return g_screenCursor;
}

// ---- Busy lock ----

bool BorderIconsReduced = false;

namespace {
QWidget *FindMdiWindowOfSlot(int slot) {
  TMainForm *main = MainForm();
  if (!main || !main->MdiArea())
    return nullptr;
  for (QMdiSubWindow *w : main->MdiArea()->subWindowList()) {
    bool ok = false;
    if (w->property("Tag").toInt(&ok) == slot && ok)
      return w;
  }
  return nullptr;
}

SlotWindowLookup &Lookup() {
  static SlotWindowLookup lookup = FindMdiWindowOfSlot;
  return lookup;
}

constexpr Qt::WindowFlags ButtonHints =
    Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint;

// Without CustomizeWindowHint a window shows the platform's full set of buttons.
Qt::WindowFlags ShownButtons(const QWidget *w) {
  const Qt::WindowFlags f = w->windowFlags();
  if (!(f & Qt::CustomizeWindowHint) && !(f & ButtonHints))
    return ButtonHints;
  return f & ButtonHints;
}

void SetButtons(QWidget *w, Qt::WindowFlags buttons) {
  Qt::WindowFlags f = w->windowFlags();
  f &= ~ButtonHints;
  f |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | buttons;
  if (f == w->windowFlags())
    return;
  // Changing the flags of a window hides it; it comes back where it was.
  const bool visible = w->isVisible();
  if (auto *sub = qobject_cast<QMdiSubWindow *>(w))
    sub->setWindowFlags(f);
  else
    w->setWindowFlags(f);
  if (visible)
    w->show();
  // An MDI subwindow keeps the title bar it painted until its geometry changes: the old
  // buttons stayed on screen while a click there reached the new ones (a click on the shown
  // close box of the active window maximised it). A resize there and back paints them anew.
  if (visible && qobject_cast<QMdiSubWindow *>(w) && !w->isMaximized() && !w->isMinimized()) {
    const QSize size = w->size();
    w->resize(size + QSize(1, 0));
    w->resize(size);
  }
  w->update();
}

constexpr Qt::WindowFlags FullButtons = ButtonHints;
constexpr Qt::WindowFlags MaximiseOnly = Qt::WindowMaximizeButtonHint;

// Every window whose buttons were taken and not yet given back, with the number of the
// taking (the guards compare it with their start) and whether the busy lock took them.
struct TTaken {
  QPointer<QWidget> Window;
  unsigned long long Serial = 0;
  bool ByLock = false;
};
unsigned long long g_serial = 0;
// The taking of the busy lock now on (0 when it is off).
unsigned long long g_lockSerial = 0;

QList<TTaken> &TakenWindows() {
  static QList<TTaken> windows;
  return windows;
}

void UpdateReducedFlag() {
  bool any = false;
  for (const TTaken &t : TakenWindows())
    any = any || (!t.ByLock && !t.Window.isNull());
  BorderIconsReduced = any;
}

void NoteTaken(QWidget *w, bool byLock) {
  QList<TTaken> &list = TakenWindows();
  list.removeIf([w](const TTaken &t) { return t.Window.isNull() || t.Window.data() == w; });
  list.append({w, ++g_serial, byLock});
  UpdateReducedFlag();
}

void NoteGivenBack(QWidget *w) {
  TakenWindows().removeIf([w](const TTaken &t) { return t.Window.isNull() || t.Window.data() == w; });
  UpdateReducedFlag();
}

bool IsReduced(QWidget *w) {
  for (const TTaken &t : TakenWindows())
    if (t.Window.data() == w && !t.ByLock)
      return true;
  return false;
}
} // namespace

void SetSlotWindowLookup(SlotWindowLookup lookup) {
  Lookup() = lookup ? std::move(lookup) : SlotWindowLookup(FindMdiWindowOfSlot);
}

QWidget *SlotWindowOf(int slot) {
  if (!IsSlotNumber(slot) || slot == 0)
    return nullptr;
  return Lookup()(slot);
}

bool HasOnlyMaximiseButton(const QWidget *window) {
  if (!window)
    return false;
  // Top-level windows keep their system menu hint whenever they have a button.
  const Qt::WindowFlags b = ShownButtons(window);
  return (b & Qt::WindowMaximizeButtonHint) && !(b & (Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint));
}

void SetBusyLock(bool on) {
  if (on) {
    OperationRunning = true;
    g_lockSerial = g_serial + 1;
    for (int slot : {SourceSlot, ResultSlot})
      if (QWidget *w = SlotWindowOf(slot)) {
        SetButtons(w, MaximiseOnly);
        NoteTaken(w, true);
      }
    g_serial = std::max(g_serial, g_lockSerial);
    OperationFinished = true;
    AbortRequested = false;
  } else {
    OperationRunning = false;
    OperationFinished = true;
    g_lockSerial = 0;
    // The windows the lock took, even when SourceSlot and ResultSlot name others by now,
    // and the windows the two slots have now.
    QList<QPointer<QWidget>> windows;
    for (const TTaken &t : TakenWindows())
      if (t.ByLock && !t.Window.isNull())
        windows.append(t.Window);
    for (int slot : {SourceSlot, ResultSlot})
      if (QWidget *w = SlotWindowOf(slot))
        windows.append(w);
    for (const QPointer<QWidget> &w : windows)
      if (w) {
        SetButtons(w, FullButtons);
        NoteGivenBack(w);
      }
  }
  // Menus and tool buttons follow the lock.
  if (MainFormHooks().enableMenuItems)
    MainFormHooks().enableMenuItems();
}

void ReduceBorderIcons(int slot) {
  QWidget *w = SlotWindowOf(slot);
  if (!w || !(ShownButtons(w) & Qt::WindowMinimizeButtonHint))
    return;
  SetButtons(w, MaximiseOnly);
  NoteTaken(w, false);
}

void RestoreBorderIcons(int slot) {
  // Each window remembers its own reduction, so that restoring one of two reduced windows
  // does not leave the other one without its buttons.
  QWidget *w = SlotWindowOf(slot);
  if (!w || !IsReduced(w))
    return;
  SetButtons(w, FullButtons);
  NoteGivenBack(w);
}

BorderButtonsGuard::BorderButtonsGuard(Take take) : start_(g_serial + 1) {
  if (take == Take::BusyLock)
    SetBusyLock(true);
}

BorderButtonsGuard::BorderButtonsGuard(int slot) : start_(g_serial + 1) {
  ReduceBorderIcons(slot);
}

BorderButtonsGuard::~BorderButtonsGuard() {
  // A destructor must not throw: a failure to give a button back is not worth a crash.
  try {
    Release();
  } catch (...) {
  }
}

void BorderButtonsGuard::Release() {
  if (released_)
    return;
  released_ = true;
  if (g_lockSerial >= start_)
    SetBusyLock(false);
  QList<QPointer<QWidget>> windows;
  for (const TTaken &t : TakenWindows())
    if (t.Serial >= start_ && !t.Window.isNull())
      windows.append(t.Window);
  for (const QPointer<QWidget> &w : windows)
    if (w) {
      SetButtons(w, FullButtons);
      NoteGivenBack(w);
    }
}

// ---- Waiting ----

void WaitProcessingMessagesQt(int ms) {
  if (!QCoreApplication::instance() || QCoreApplication::closingDown())
    return;
  if (ms <= 0) {
    QCoreApplication::processEvents();
    return;
  }
  // QCoreApplication::exit() ends every running event loop, this one included.
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

} // namespace quenlith
