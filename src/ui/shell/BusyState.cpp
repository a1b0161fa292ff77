/*
 * Keeps the screen cursor, the window buttons of the working images and the waiting loop
 * consistent while a long operation runs. Cursor changes form a stack, so each PushCursor needs
 * its PopCursor, and both go through one helper that mirrors the shape into Qt. Window changes
 * start from a slot number, which a replaceable lookup turns into a widget whose button flags are
 * then swapped. The busy lock and the single-window reduction share these helpers, but only the
 * reduction records its windows, and BorderIconsReduced follows that record.
 */
#include "ui/shell/BusyState.h"

#include "core/Slots.h"
#include "core/StopFlags.h"
#include "ui/shell/MainForm.h"

#include <QApplication>
#include <QEventLoop>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QTimer>

#include <array>

namespace quenlith {

// ---- Screen cursor ----

int CursorStackDepth = 0;

namespace {
std::array<Qt::CursorShape, CursorStackSize> g_cursorStack{};
Qt::CursorShape g_screenCursor = Qt::ArrowCursor;
bool g_overrideSet = false;

// Qt keeps an override stack of its own. g_overrideSet holds this code's share of it to one entry,
// changed in place and removed for the arrow. The shape is recorded even without a QApplication,
// so ScreenCursor still answers then.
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
  // The depth counts on past the array so that pushes and pops stay paired. With CursorStackSize
  // entries in use, one more push saves nothing; its pop leaves the cursor alone, and the pop
  // after that restores the last saved shape.
  ++CursorStackDepth;
  SetScreenCursor(cursor);
}

void PopCursor() {
  --CursorStackDepth;
  // A pop without a push resets the depth to 0 and shows the arrow, so the next push starts at a
  // valid index.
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
    // A window without a Tag property converts to 0 with ok false, so the flag keeps it from
    // passing as a match.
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

// Replaces only the four button bits and keeps the other flags. When nothing changes it returns
// early, which spares the window a hide and show.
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
}

constexpr Qt::WindowFlags FullButtons = ButtonHints;
constexpr Qt::WindowFlags MaximiseOnly = Qt::WindowMaximizeButtonHint;
// The windows ReduceBorderIcons reduced and not yet restored.
QList<QPointer<QWidget>> &ReducedWindows() {
  static QList<QPointer<QWidget>> windows;
  return windows;
}

void UpdateReducedFlag(QWidget *w, bool reduced) {
  QList<QPointer<QWidget>> &list = ReducedWindows();
  // The window is taken out before it may be appended, so it is listed once at most. Entries of
  // destroyed windows, whose QPointer is null, go at the same time and cannot hold
  // BorderIconsReduced at true.
  list.removeIf([w](const QPointer<QWidget> &p) { return p.isNull() || p.data() == w; });
  if (reduced)
    list.append(w);
  BorderIconsReduced = !list.isEmpty();
}

bool IsReduced(QWidget *w) {
  for (const QPointer<QWidget> &p : ReducedWindows())
    if (p.data() == w)
      return true;
  return false;
}
} // namespace

void SetSlotWindowLookup(SlotWindowLookup lookup) {
  Lookup() = lookup ? std::move(lookup) : SlotWindowLookup(FindMdiWindowOfSlot);
}

QWidget *SlotWindowOf(int slot) {
  // Slot 0 and numbers outside the range end here, so a replaced lookup is not asked about them.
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
    for (int slot : {SourceSlot, ResultSlot})
      if (QWidget *w = SlotWindowOf(slot))
        SetButtons(w, MaximiseOnly);
    OperationFinished = true;
    // A stop request left from an earlier operation would otherwise still be set when this one
    // starts.
    AbortRequested = false;
  } else {
    OperationRunning = false;
    OperationFinished = true;
    for (int slot : {SourceSlot, ResultSlot})
      if (QWidget *w = SlotWindowOf(slot)) {
        // Unlocking gives back the full set even to a window that ReduceBorderIcons had reduced,
        // so its record is dropped too.
        SetButtons(w, FullButtons);
        UpdateReducedFlag(w, false);
      }
  }
  // Menus and tool buttons follow the lock.
  if (MainFormHooks().enableMenuItems)
    MainFormHooks().enableMenuItems();
}

void ReduceBorderIcons(int slot) {
  QWidget *w = SlotWindowOf(slot);
  // The minimise button serves as the sign of a window not yet reduced. One already stripped by
  // SetBusyLock is therefore not recorded, and a later RestoreBorderIcons leaves its buttons to
  // the lock.
  if (!w || !(ShownButtons(w) & Qt::WindowMinimizeButtonHint))
    return;
  SetButtons(w, MaximiseOnly);
  UpdateReducedFlag(w, true);
}

void RestoreBorderIcons(int slot) {
  // Each window remembers its own reduction, so that restoring one of two reduced windows
  // does not leave the other one without its buttons.
  QWidget *w = SlotWindowOf(slot);
  if (!w || !IsReduced(w))
    return;
  SetButtons(w, FullButtons);
  UpdateReducedFlag(w, false);
}

// ---- Waiting ----

void WaitProcessingMessagesQt(int ms) {
  if (!QCoreApplication::instance() || QCoreApplication::closingDown())
    return;
  // Zero or less means one pass over the pending events without waiting.
  if (ms <= 0) {
    QCoreApplication::processEvents();
    return;
  }
  // QCoreApplication::exit() ends every running event loop, this one included.
  QEventLoop loop;
  // The loop is the timer's context object: if the loop ends early and is destroyed, the pending
  // shot is dropped with it.
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

} // namespace quenlith
