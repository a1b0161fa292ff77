#pragma once
// The busy state of the user interface: the stack of screen cursors around long work, the
// busy lock that keeps the source and result windows of a running two-image tool from
// being closed or minimised, and the wait that keeps the interface alive meanwhile.
// The stop flags themselves are engine globals (core/StopFlags.h). UI thread only.
#include <Qt>

#include <functional>

class QWidget;

namespace quenlith {

// ---- Screen cursor ----
inline constexpr int CursorStackSize = 32;
// Pushes not yet popped; only the first 32 store a cursor, deeper ones only count.
extern int CursorStackDepth;
// Saves the screen cursor and shows cursor (the usual one is the hour glass).
void PushCursor(Qt::CursorShape cursor = Qt::WaitCursor);
// Restores the cursor saved by the matching push; a pop at depth 0 shows the default cursor.
void PopCursor();
// The cursor the program currently shows over all its windows.
Qt::CursorShape ScreenCursor();

// Pushes a cursor for its lifetime, so that the pop also runs when an exception passes.
class ScopedCursor {
public:
  explicit ScopedCursor(Qt::CursorShape cursor = Qt::WaitCursor) { PushCursor(cursor); }
  ~ScopedCursor() { PopCursor(); }
  ScopedCursor(const ScopedCursor &) = delete;
  ScopedCursor &operator=(const ScopedCursor &) = delete;
};

// ---- Busy lock ----
// How the busy lock finds the image window of a slot (nullptr when it has none). The
// default looks for a subwindow of the main window's MDI area whose "Tag" is the slot.
using SlotWindowLookup = std::function<QWidget *(int slot)>;
void SetSlotWindowLookup(SlotWindowLookup lookup);
QWidget *SlotWindowOf(int slot);

// A window's border buttons were reduced to the maximise button by ReduceBorderIcons.
extern bool BorderIconsReduced;
// On: OperationRunning, the windows of SourceSlot and ResultSlot keep only their maximise
// button, OperationFinished, AbortRequested cleared. Off: OperationRunning cleared,
// OperationFinished, both windows get back system menu, minimise, maximise and close.
void SetBusyLock(bool on);
// A single slot's window: only the maximise button (when it has a minimise button), and back.
void ReduceBorderIcons(int slot);
void RestoreBorderIcons(int slot);
// True when the window shows the maximise button alone (it must not be closed then).
bool HasOnlyMaximiseButton(const QWidget *window);

// Every road that takes an image window's buttons away holds one of these for as long as
// the buttons may be gone. When it ends (the normal end, a stop, a refused input, an error
// or an exception passing), every window whose buttons were taken since it began gets them
// back, and a busy lock taken since it began is released. Guards nest: an inner one gives
// back only what was taken in its own time.
class BorderButtonsGuard {
public:
  enum class Take {
    Nothing, // only watches: the command it surrounds takes the lock itself
    BusyLock // SetBusyLock(true) at once
  };
  explicit BorderButtonsGuard(Take take = Take::Nothing);
  // ReduceBorderIcons(slot) at once.
  explicit BorderButtonsGuard(int slot);
  ~BorderButtonsGuard();
  // Gives everything back now; the end of the guard then has nothing left to do.
  void Release();
  BorderButtonsGuard(const BorderButtonsGuard &) = delete;
  BorderButtonsGuard &operator=(const BorderButtonsGuard &) = delete;

private:
  unsigned long long start_ = 0;
  bool released_ = false;
};

// ---- Waiting ----
// Handles the application's events for about ms milliseconds (commands, timers and
// window events run meanwhile); ends early when the application quits.
void WaitProcessingMessagesQt(int ms);

} // namespace quenlith
