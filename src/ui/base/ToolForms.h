#pragma once
// The registry of tool windows. Each tool window has a number (TForm6 is 6); the module
// that owns a window registers a factory for its number once at start-up, and callers ask
// for the window with EnsureToolForm(number) before they use or show it. Windows that are
// not kept after closing are freed when closed and created again on the next use.
// Tool windows are shown with FadeInForm.
#include <QString>

#include <array>
#include <functional>

class QWidget;

namespace quenlith {

inline constexpr int ToolFormCount = 40; // numbers 0..39

// Tool window n exists.
extern std::array<bool, ToolFormCount> FormCreated;
// Window n (0 = the main window, 1..50) has not been shown since it was created.
extern std::array<bool, 51> FormFirstShow;

// Makes the window; nullptr or an exception means the window could not be made.
using ToolFormFactory = std::function<QWidget *()>;

// Registers the window of a number (replacing an earlier registration). A window that does
// not stay once created is freed when it is closed; one that stays is only hidden.
void RegisterToolForm(int number, ToolFormFactory factory, bool staysOnceCreated);
// True when the window exists or was created now. The window is named "Form" + number
// unless its factory named it, and its "Tag" property is the number. False, with the flags
// left clear, for a number nobody registered or when the factory fails.
bool EnsureToolForm(int number);
// True when a module registered a window for the number (commands that only open a tool
// window are shown once it is).
bool IsToolFormRegistered(int number);
// The window of a number; nullptr when it does not exist.
QWidget *ToolForm(int number);
template <class T> T *ToolFormAs(int number) {
  return qobject_cast<T *>(ToolForm(number));
}
// Releases the window of that object name (freed once its pending events are handled) and
// resets its two flags. False when no such window is open.
bool ReleaseToolForm(const QString &name);
// Start values: no tool window exists, every window is before its first show.
void ResetToolFormRegistry();
// True once per creation: at the first show of window number (which then translates
// itself and places itself); clears the flag.
bool ConsumeFirstShow(int number);

// Shows a hidden window fading in (opacity 20, 63, 127, 191, 255 of 255 in 15 ms steps,
// driven by a timer so the caller is not held up); a visible window only becomes opaque.
void FadeInForm(QWidget *window);

// The start of a tool window that works on a copy of the active image: a window already
// shown is only raised (nullptr); otherwise the window is made, the active image copied
// (SourceSlot, ResultSlot) and the copy's window shown. nullptr when either fails. The
// caller sets the window up, then FadeInForm and its last-functions entry.
QWidget *OpenToolFormOnCopy(int number);

} // namespace quenlith
