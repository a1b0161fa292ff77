#pragma once
// The engine's only way to the user. The shell installs these at start-up; tests install
// recorders or scripted answers. Until installed every hook is a harmless no-op (questions
// answer with their default). Hooks are called on the UI thread only.
#include <functional>
#include <string>

namespace quenlith {

enum class DialogKind { Information, Warning, Error, Confirmation };

// Answers of YesNoCancelBox and MessageDialog questions.
enum class DialogAnswer { Yes, No, Cancel, Ok };

// Buttons of a MessageDialog.
enum class DialogButtons { Ok, YesNo, YesNoCancel };

struct ShellHooks {
  // A message box; returns the button pressed.
  std::function<DialogAnswer(const std::string &text, DialogKind kind)> messageDialog;
  // A message box with the given buttons; returns the button pressed. While it is not
  // installed, questions go to the yesNoCancel box.
  std::function<DialogAnswer(const std::string &text, DialogKind kind, DialogButtons buttons)> messageQuestion;
  // The program's Yes/No/Cancel question box.
  std::function<DialogAnswer(const std::string &caption, const std::string &text)> yesNoCancel;
  // The program's input box: returns false when cancelled, else fills value.
  std::function<bool(const std::string &caption, const std::string &prompt, std::string &value)> inputBox;
  // Progress of a long operation on a slot: percent 0..100, plane 1..3 (0 = grey).
  std::function<void(int slot, int plane, int percent, const std::string &caption)> showChannelProgress;
  // Status-bar text (file-write percentages and the like).
  std::function<void(const std::string &text)> showStatus;
  // Processes pending UI events so that the interface stays usable during long loops.
  std::function<void()> processPendingEvents;
  // Waits about ms milliseconds while processing events.
  std::function<void(int ms)> waitProcessingMessages;
  std::function<void(int slot)> redrawImage;
  // The slot's window places its mark controls again from SlotMarks (after the engine moved
  // the rectangles onto the stars it found).
  std::function<void(int slot)> placeMarks;
  std::function<void()> refreshHistogramWindow;
  // Opens the image window of a slot that a command has just filled and draws it.
  std::function<void(int slot)> showImageWindow;
  // The first display zoom of a freshly loaded image (zoom preset or Autozoom); 100 when unset.
  std::function<int(int slot)> firstDisplayZoom;
  // Called after a slot's data was released.
  std::function<void(int slot)> onSlotFreed;
  // Asks the slot's image window to close; returns false when the window refuses
  // (an operation that uses the slot is running).
  std::function<bool(int slot)> closeSlotWindow;
  // The slot number of the main window's active image window, -1 when none.
  std::function<int()> activeWindowSlot;
  // Busy cursor: pushed around long operations, popped on every exit path.
  std::function<void()> pushBusyCursor;
  std::function<void()> popBusyCursor;
};

// The installed hooks. Replace members to install; ResetShellHooks() restores the no-ops.
ShellHooks &Hooks();
void ResetShellHooks();

// Convenience wrappers that tolerate missing hooks.
DialogAnswer MessageDialog(const std::string &text, DialogKind kind = DialogKind::Information);
// A question with buttons: the messageQuestion hook, else the yesNoCancel box (captioned
// "Warnung" or "Bestätigen" by the kind), else the default answer (Cancel, or No for Yes/No).
DialogAnswer MessageDialog(const std::string &text, DialogKind kind, DialogButtons buttons);
DialogAnswer YesNoCancelBox(const std::string &caption, const std::string &text);
bool InputBoxAnswer(const std::string &caption, const std::string &prompt, std::string &value);
void ShowChannelProgress(int slot, int plane, int percent, const std::string &caption);
void ShowStatusText(const std::string &text);
void ProcessPendingEvents();
void WaitProcessingMessages(int ms);
void RedrawImage(int slot);
void PlaceMarks(int slot);
void RefreshHistogramWindow();
void ShowImageWindow(int slot);

// Pushes the busy cursor for its lifetime.
class BusyCursor {
public:
  BusyCursor();
  ~BusyCursor();
  BusyCursor(const BusyCursor &) = delete;
  BusyCursor &operator=(const BusyCursor &) = delete;
};

} // namespace quenlith
