#pragma once
// The run frame of the generic filter dialog: everything the dialog does that is not a
// widget. It starts a function on a copy of the active image (the work image), previews
// live functions, computes the others, writes the history on "&Ok", closes the work image
// on "&Abbruch", and keeps the slots, colour models and busy lock right on show and hide.
// A filter registers its preview and compute bodies here; a function without a body is not
// offered (StartFilterFunction refuses it).
//
// Everything runs on the UI thread; previews and computations pump messages through the
// shell hooks, so buttons, timer ticks and window closes arrive inside them. After each
// pump a body must re-check TFilterContext::StillCurrent() before it touches pixels again
// and must fetch plane pointers anew. "&Ok", "&Abbruch" and hiding while a computation is
// on the stack only request the stop; what they free runs once the computation returned.
#include "core/Slots.h"

#include <array>
#include <functional>
#include <string>

namespace quenlith {

class TFilterRun;

// What a body sees of the run.
class TFilterContext {
public:
  TFilterContext(TFilterRun &run, bool preview);
  int WorkSlot = -1;
  int SourceSlot = -1;
  TImageRect Region;              // processing region (selection frame, else whole image)
  std::array<bool, 4> WorkedOn{}; // planes 1..3 in the worked-on set
  bool Yuv = false;               // the work image is a colour image in the YUV model
  bool Preview = false;           // a live preview (else a computation)
  int Function = 0;               // the function number
  bool NothingComputed = false;   // set by a body that could not compute (no history on "&Ok")
  float Value(int slider) const;  // GetTrackbarValue of the current function
  bool Checked(int box) const;    // check box 1 or 2 as the dialog shows it
  int RadioIndex() const;         // the function's radio group
  TFilterRun &Run() { return run_; }

  // The work may go on: neither a newer preview (generation) nor a stop request, and both
  // images still exist with the sizes they had at the start.
  bool StillCurrent() const;
  // Pumps messages when the last pump is at least PumpIntervalMs ago; then StillCurrent().
  bool Pump();
  // Walks planes 1..plane count of the work image: a plane outside the worked-on set is
  // copied from the source, a worked-on plane is handed to rows(plane, first, end) in row
  // bands of the region on every core, with the checks after every band. False when stopped.
  bool ForEachPlaneRows(const std::function<void(int plane, int first, int end)> &rows);

  static constexpr int PumpIntervalMs = 15;
  // FilterGeneration when the run began.
  int Generation() const { return generation_; }

private:
  TFilterRun &run_;
  int generation_ = 0;
  int width_ = 0, height_ = 0, srcWidth_ = 0, srcHeight_ = 0;
  long long lastPump_ = 0;
  int bandRows_ = 8;
};

using TFilterBody = std::function<void(TFilterContext &)>;
struct TFilterBodies {
  TFilterBody Preview; // live functions: run by PreviewFilterFunction
  TFilterBody Compute; // manual functions: run by ComputeFilterFunction
};
void RegisterFilterBody(int function, TFilterBodies bodies);
void ClearFilterBodies();
bool HasFilterBody(int function);
// Work released when the dialog hides (ResetIntBild of the non-local-means filter).
void RegisterFilterHideCleanup(std::function<void()> cleanup);

// The dialog's widgets as the frame wants them; the window mirrors these after onChange.
struct TFilterButtons {
  bool OkEnabled = true;
  bool CancelEnabled = true;
  bool ComputeVisible = false;
  bool ComputeEnabled = false;
  std::string ComputeText;
};

// What the dialog window does for the frame. Every member may stay empty (tests): showing
// and hiding then run FormShow and FormHide directly.
struct TFilterRunView {
  std::function<void()> onChange;     // button states or texts changed
  std::function<void()> layoutPanels; // FormShow: the panels of the current function
  std::function<void()> showDialog;   // show the window (which runs FormShow)
  std::function<void()> hideDialog;   // hide the window (which runs FormHide)
  std::function<void()> restartTimer; // the 200 ms preview delay, switched off and on
  std::function<void()> stopTimer;
  std::function<void(int src, int dst)> copyMarkers;
  std::function<void(bool on)> setBusyLock;
  std::function<void()> updateMenuItems;
  std::function<void(int mode)> setToolMode;
  std::function<void()> enableNNMenuItems;
  std::function<bool()> mainWindowInactive;
  std::function<bool()> hiddenByMinimise;
  std::function<void(const std::string &caption)> addLastFunction;
};

// Texts of "Berechnen" in its two states (the language file may replace them).
extern std::string ComputeCaption;
extern std::string InterruptCaption;
// Both from the language file (section 6, entries 4 and 6, without "&") when it has them.
void TranslateComputeCaptions();
// Cancellation token of previews: every timer tick and "&Abbruch" advance it.
extern int FilterGeneration;
// A parameter changed that the running computation has not reacted to.
extern bool FilterParamsChanged;

class TFilterRun {
public:
  TFilterRunView View;
  TFilterButtons Buttons;

  // Dialog state.
  int WorkSlot = -1;
  int DialogSourceSlot = -1;
  int SourceColourModel = 0;
  bool Computed = false;
  bool CloseWorkWindow = true;
  std::array<std::string, 3> ValueTexts;
  std::array<bool, 2> CheckStates{};
  int StoredRadioIndex = 0;
  bool SelectionUsed = false;
  TImageRect Region;
  float CachedRadius = -1.0f;
  float NoisePreset = 0.0f;
  std::string Caption; // the window's caption: the menu item's caption without "&"
  // Control states the window mirrors (check boxes and the three radio groups).
  std::array<bool, 2> Checks{};
  int Radio1Index = 0; // "Funktion" (function 9)
  int Radio2Index = 0; // "Farbe der Höfe" (function 18)
  int Radio3Index = 0; // "Absolut"/"Relativ" (function 15)
  bool Visible = false;
  // Texts of the buttons and radio groups (the language file may replace them).
  std::string OkText = "&Ok";
  std::string CancelText = "&Abbruch";
  std::string Radio1Caption = "Funktion";
  std::array<std::string, 2> Radio1Items{"Linear", "Quadrat."};
  std::string Radio2Caption = "Farbe der Höfe";
  std::array<std::string, 6> Radio2Items{"Rot", "Grün", "Blau", "Gelb", "Magenta", "Cyan"};
  std::array<std::string, 2> Radio3Items{"Absolut", "Relativ"};
  // At the window's first show with a language file: buttons and radio groups translated.
  void TranslateDialogTexts();

  // ---- Starting ----
  // The menu command of a function: copies the active image, shows it and the dialog.
  // False (nothing happens) without an active image, a free slot or a body.
  bool StartFilterFunction(int function, const std::string &menuCaption);
  // The CIELAB command (function 19): a YUV image becomes RGB first; no markers copied.
  bool StartCielab(const std::string &menuCaption);

  // ---- The window's events ----
  void FormShow();
  void FormHide();
  void OkClick();
  void CancelClick();
  void ComputeClick();
  void EscapePressed();
  void SliderMoved(int slider);
  void CheckClicked();
  void RadioClicked();
  // One tick of the 200 ms timer; returns true when the timer should be switched off.
  bool TimerTick();
  // Other windows: the selection of an image window changed.
  void SelectionChanged();
  // The colour model (mode 1) or the worked-on layers (mode 2) of slot changed through the
  // tool bar (mode 0: the buttons were only brought up to date). While the dialog shows, the
  // source and the work image follow each other: a change of the source is carried to the
  // work image and the other way round, and "&Berechnen" is enabled again.
  void ColourSpaceChanged(int slot, int mode);

  void PreviewFilterFunction();
  void ComputeFilterFunction();

  // The panels the dialog shows for the current function.
  bool Slider2Shown() const;
  bool Slider3Shown() const;
  bool CheckPanelShown() const;
  bool Radio1Shown() const { return CheckPanelShown() && CurrentFunction() == 9; }
  bool Check2Shown() const;
  bool ColourPanelShown() const { return CurrentFunction() == 18; }
  bool LinePanelShown() const { return CurrentFunction() == 15; }
  int CurrentRadioIndex() const;
  int CurrentFunction() const;
  // A computation is on the stack (also after a forced idle).
  bool Computing() const { return computeDepth_ > 0; }

  // Back to the state at program start (tests).
  void Reset();

private:
  enum class Pending { None, Ok, Cancel, Hide };
  void Changed();
  // The dialog shown for a started function, with the menu caption as its caption.
  void ShowDialog(const std::string &menuCaption);
  void StoreControls();
  void NoteRegionAndPlanes(TFilterContext &ctx);
  void RunPending();
  void HideDialog();
  void RequestStop(Pending action);
  int computeDepth_ = 0;
  Pending pending_ = Pending::None;
  friend class TFilterContext;
};

// The one run frame of the program's generic filter dialog.
TFilterRun &FilterRun();

} // namespace quenlith
