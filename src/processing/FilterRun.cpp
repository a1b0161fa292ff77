/*
 * Runs a filter dialog from start to hide: a start routine duplicates the active image, FormShow
 * pins the source and work slots, the registered bodies fill the work slot, and OkClick or
 * CancelClick leads to FormHide, which puts the slot globals back before clearing them. Because
 * bodies pump messages, an event can arrive while one is still on the stack. FilterGeneration
 * makes older previews stale, AbortRequested stops either kind of run, and computeDepth_ tells
 * whether a computation still needs its slots. While it does, closing actions are parked in
 * pending_ and carried out when the last computation has returned. The settings of a run are
 * stored apart from the live controls, so the history describes the image and not later slider
 * moves.
 */
#include "processing/FilterRun.h"

#include "core/ColourModels.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "processing/FilterTable.h"
#include "processing/NlmFilter.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string_view>
#include <tuple>
#include <vector>

namespace quenlith {

// The captions double as state: ComputeClick compares the button's text, stripped of '&', with
// ComputeCaption to tell a start from an interruption. ComputeCaption must therefore hold no '&'
// and differ from InterruptCaption.
std::string ComputeCaption = "Berechnen";
std::string InterruptCaption = "Unterbrechen";
int FilterGeneration = 0;
bool FilterParamsChanged = false;

namespace {

// Built at first use, so a registration made during static initialisation finds the map already
// constructed.
std::map<int, TFilterBodies> &Bodies() {
  static std::map<int, TFilterBodies> bodies;
  return bodies;
}

std::vector<std::function<void()>> &HideCleanups() {
  static std::vector<std::function<void()>> cleanups;
  return cleanups;
}

// The steady clock keeps the pump interval and the band timing independent of changes to the
// system time.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string WithoutAmpersands(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '&'), s.end());
  return s;
}

// Functions for which PreviewFilterFunction goes straight on to the compute body while the helper
// slot is valid and "Berechnen" is disabled.
bool UsesBlurCache(int function) {
  return function == 3 || function == 5 || function == 6 || function == 8;
}

// Runs in order of registration and keeps the list, so the same cleanups run again at the next
// hide.
void RunHideCleanups() {
  for (const auto &cleanup : HideCleanups())
    if (cleanup)
      cleanup();
}

} // namespace

void TranslateComputeCaptions() {
  if (!LangActive)
    return;
  // The text key holds the section in the low byte and the entry in the next one: section 6, entry
  // 4 is 6 + 4 * 256 = 1030. An empty result leaves the present caption.
  if (std::string t = LookupLangText(6u | (4u << 8)); !t.empty())
    ComputeCaption = WithoutAmpersands(std::move(t));
  if (std::string t = LookupLangText(6u | (6u << 8)); !t.empty())
    InterruptCaption = WithoutAmpersands(std::move(t));
}

// A second registration for the same number replaces the first; a number that is no filter
// function is dropped silently.
void RegisterFilterBody(int function, TFilterBodies bodies) {
  if (IsFilterFunction(function))
    Bodies()[function] = std::move(bodies);
}

void ClearFilterBodies() {
  Bodies().clear();
  HideCleanups().clear();
}

// An entry whose two bodies are both empty counts as no body, so the start routines refuse it.
bool HasFilterBody(int function) {
  const auto it = Bodies().find(function);
  return it != Bodies().end() && (it->second.Preview || it->second.Compute);
}

void RegisterFilterHideCleanup(std::function<void()> cleanup) {
  HideCleanups().push_back(std::move(cleanup));
}

// ---- Context ----

TFilterContext::TFilterContext(TFilterRun &run, bool preview)
    : WorkSlot(run.WorkSlot), SourceSlot(run.DialogSourceSlot), Preview(preview), Function(run.CurrentFunction()),
      run_(run), generation_(FilterGeneration), lastPump_(NowMs()) {
  // The sizes at the start are what StillCurrent compares against later; for an unused slot they
  // stay 0.
  if (IsUsedSlot(WorkSlot)) {
    width_ = SlotImage[static_cast<size_t>(WorkSlot)].Width;
    height_ = SlotImage[static_cast<size_t>(WorkSlot)].Height;
  }
  if (IsUsedSlot(SourceSlot)) {
    srcWidth_ = SlotImage[static_cast<size_t>(SourceSlot)].Width;
    srcHeight_ = SlotImage[static_cast<size_t>(SourceSlot)].Height;
  }
}

float TFilterContext::Value(int slider) const {
  return GetTrackbarValue(Function, slider);
}
// Reads the live check boxes, not the stored CheckStates, so a click during a pump is visible to
// the running body. Boxes count from 1; another number gives false.
bool TFilterContext::Checked(int box) const {
  return box >= 1 && box <= 2 && run_.Checks[static_cast<size_t>(box - 1)];
}
int TFilterContext::RadioIndex() const {
  return run_.CurrentRadioIndex();
}

// Only a preview is ended by a newer generation; a computation goes on until AbortRequested is set
// or an image changes. The size comparison also catches a slot that was freed and filled with an
// image of other dimensions while messages were pumped.
bool TFilterContext::StillCurrent() const {
  if (Preview && FilterGeneration != generation_)
    return false;
  if (AbortRequested)
    return false;
  if (!IsUsedSlot(WorkSlot) || !IsUsedSlot(SourceSlot) || WorkSlot == 0 || SourceSlot == 0)
    return false;
  const FIT &w = SlotImage[static_cast<size_t>(WorkSlot)];
  const FIT &s = SlotImage[static_cast<size_t>(SourceSlot)];
  return w.Width == width_ && w.Height == height_ && s.Width == srcWidth_ && s.Height == srcHeight_;
}

bool TFilterContext::Pump() {
  const long long now = NowMs();
  if (now - lastPump_ >= PumpIntervalMs) {
    ProcessPendingEvents();
    // The time is read again after the events, so that a slow handler does not use up the next
    // interval and make the following call pump at once.
    lastPump_ = NowMs();
  }
  return StillCurrent();
}

// Only rows are limited to the region here; the callback gets no columns and must apply
// Region.Left and Region.Right itself where they matter. Rows of a worked-on plane outside the
// region are not touched. ParallelRows may call it for several parts of a band at once, so each
// call should write only its own rows.
bool TFilterContext::ForEachPlaneRows(const std::function<void(int plane, int first, int end)> &rows) {
  if (!StillCurrent())
    return false;
  const int planes = std::min(3, SlotImage[static_cast<size_t>(WorkSlot)].PlaneCount);
  for (int p = 1; p <= planes; ++p) {
    if (!StillCurrent())
      return false;
    if (!WorkedOn[static_cast<size_t>(p)]) {
      if (PlaneLength(SourceSlot, p) == PlaneLength(WorkSlot, p))
        CopyPlane(SourceSlot, p, WorkSlot, p);
      continue;
    }
    int y = std::max(0, Region.Top);
    // Region.Bottom is inclusive, end is not. Top 10 and Bottom 29 in an image of 100 rows give
    // rows 10 to 29: first a band of 8 (10..17), then, if that was quick, bandRows_ is 16 and the
    // remaining 12 rows form the last band. The grown size carries over to the next plane.
    const int end = std::min(height_, Region.Bottom + 1);
    while (y < end) {
      const int n = std::min(bandRows_, end - y);
      const long long t0 = NowMs();
      ParallelRows(y, y + n, [&](int first, int last) { rows(p, first, last); });
      y += n;
      // Bands grow until one takes a few milliseconds, so that the checks cost nothing
      // beside the rows while a pump still comes every 15 ms or so.
      if (NowMs() - t0 < 4 && bandRows_ < (1 << 20))
        bandRows_ *= 2;
      if (!Pump())
        return false;
    }
  }
  return StillCurrent();
}

// ---- Run frame ----

TFilterRun &FilterRun() {
  static TFilterRun run;
  return run;
}

// Falls back to function 1 for an invalid number, so the table lookups that use the result keep a
// usable index.
int TFilterRun::CurrentFunction() const {
  return IsFilterFunction(CurrentFilterFunction) ? CurrentFilterFunction : 1;
}

// An empty caption in the table marks a control the function does not have; the panel tests below
// follow the same rule.
bool TFilterRun::Slider2Shown() const {
  return !FunktionDefTable[CurrentFunction()].Trackbars[1].Caption.empty();
}
bool TFilterRun::Slider3Shown() const {
  return !FunktionDefTable[CurrentFunction()].Trackbars[2].Caption.empty();
}
bool TFilterRun::CheckPanelShown() const {
  return !FunktionDefTable[CurrentFunction()].CheckBoxes[0].Caption.empty();
}
bool TFilterRun::Check2Shown() const {
  return CheckPanelShown() && !FunktionDefTable[CurrentFunction()].CheckBoxes[1].Caption.empty();
}

// The check panel is tested first because the group of function 9 sits on it. Functions with
// neither that panel nor the line panel get Radio2Index, even when no radio group is shown.
int TFilterRun::CurrentRadioIndex() const {
  if (CheckPanelShown())
    return Radio1Index;
  if (LinePanelShown())
    return Radio3Index;
  return Radio2Index;
}

void TFilterRun::Changed() {
  if (View.onChange)
    View.onChange();
}

// Registered bodies and cleanups survive; ClearFilterBodies drops those.
void TFilterRun::Reset() {
  View = TFilterRunView{};
  *this = TFilterRun{};
  ComputeCaption = "Berechnen";
  InterruptCaption = "Unterbrechen";
  FilterGeneration = 0;
  FilterParamsChanged = false;
}

bool TFilterRun::StartFilterFunction(int function, const std::string &menuCaption) {
  // All refusals that need no image come before the duplication, so a rejected start leaves no
  // extra slot behind. Visible blocks a second start while the dialog is open.
  if (!IsFilterFunction(function) || !HasFilterBody(function) || Visible)
    return false;
  if (!DuplicateActiveImage())
    return false;
  ShowImageWindow(ResultSlot);
  CurrentFilterFunction = function;
  // The Larson-Sekanina work window starts without a selection: its centre mark stays on
  // the source.
  if (function != 2 && function != 16 && View.copyMarkers)
    View.copyMarkers(SourceSlot, ResultSlot);
  // Ten times the noise estimate, so 1.2 becomes 12. It is set before ShowDialog because showing
  // the dialog lays out the panels and may run the first preview.
  if (function == 4)
    NoisePreset = 10.0f * EstimatePlaneNoise(SourceSlot, BrightnessPlane(SourceSlot));
  ShowDialog(menuCaption);
  return true;
}

// Caption is stripped since OkClick writes it into the history, while addLastFunction receives the
// menu caption with its '&'.
void TFilterRun::ShowDialog(const std::string &menuCaption) {
  Caption = WithoutAmpersands(menuCaption);
  if (View.showDialog)
    View.showDialog();
  else
    FormShow();
  if (View.addLastFunction)
    View.addLastFunction(menuCaption);
}

bool TFilterRun::StartCielab(const std::string &menuCaption) {
  if (!HasFilterBody(19) || Visible)
    return false;
  if (!DuplicateActiveImageAsRgb())
    return false;
  ShowImageWindow(ResultSlot);
  CurrentFilterFunction = 19;
  ShowDialog(menuCaption);
  return true;
}

void TFilterRun::FormShow() {
  // Coming back from a minimised state is not a new start: going on would discard the computed
  // state, the check boxes and the valid helper slot.
  if (View.hiddenByMinimise && View.hiddenByMinimise())
    return;
  const int fn = CurrentFunction();
  // Read before the conversion below, because FormHide needs the former model to decide whether
  // function 12 has to turn both images back to RGB.
  SourceColourModel = IsUsedSlot(SourceSlot) ? SlotImage[static_cast<size_t>(SourceSlot)].ColorModel : 0;
  if (fn == 12) {
    RgbToYuv(SourceSlot);
    RgbToYuv(ResultSlot);
  }
  // The dialog keeps its own pair of slots; OkClick and FormHide write it back to the globals,
  // which may have been moved to other images meanwhile.
  WorkSlot = ResultSlot;
  DialogSourceSlot = SourceSlot;
  Computed = false;
  CloseWorkWindow = true;
  TranslateFilterCaptions();
  if (View.setBusyLock)
    View.setBusyLock(true);
  HelperSlotValid = false;
  const TFunktionDef &def = FunktionDefTable[static_cast<size_t>(fn)];
  // The table holds the check boxes between two uses of the dialog: they are loaded here and
  // stored again by FormHide.
  Checks = {def.CheckBoxes[0].Checked, def.CheckBoxes[1].Checked};
  Visible = true;
  Buttons.OkEnabled = true;
  Buttons.CancelEnabled = true;
  Buttons.ComputeText = ComputeCaption;
  Buttons.ComputeVisible = def.Manual;
  Buttons.ComputeEnabled = def.Manual;
  // A manual function has no result yet, so "&Ok" stays disabled until ComputeFilterFunction
  // enables it.
  if (def.Manual)
    Buttons.OkEnabled = false;
  if (View.layoutPanels)
    View.layoutPanels();
  Changed();
  if (fn == 15 && View.copyMarkers)
    View.copyMarkers(DialogSourceSlot, WorkSlot);
  if (!def.Manual)
    PreviewFilterFunction();
  // An input left from an earlier run belongs to another image, so it goes before a new one is
  // prepared.
  if (NLMInputSlot > 0)
    FreeSlot(NLMInputSlot);
  // The non-local-means filter compares patches of a copy whose no-data pixels are filled.
  if (fn == 20 && IsUsedSlot(DialogSourceSlot) && HasTransparentPixels(DialogSourceSlot))
    PrepareNLMInput(DialogSourceSlot);
}

void TFilterRun::HideDialog() {
  if (View.hideDialog)
    View.hideDialog();
  else
    FormHide();
}

// Among the buttons the latest request wins: "&Ok" followed by "&Abbruch" ends as a cancel.
void TFilterRun::RequestStop(Pending action) {
  AbortRequested = true;
  StopRequested = true;
  // Hiding outranks the buttons: the window has gone already.
  if (pending_ != Pending::Hide)
    pending_ = action;
}

void TFilterRun::RunPending() {
  const Pending action = pending_;
  // Cleared before the action runs, so that a request made while it runs is kept and the same
  // action is not repeated.
  pending_ = Pending::None;
  switch (action) {
  case Pending::Ok:
    OkClick();
    break;
  case Pending::Cancel:
    CloseWorkWindow = true;
    HideDialog();
    break;
  case Pending::Hide:
    FormHide();
    break;
  case Pending::None:
    break;
  }
}

void TFilterRun::FormHide() {
  if (View.hiddenByMinimise && View.hiddenByMinimise())
    return;
  // Lets a repeated hide pass without effect, since the first one cleared Visible and freed the
  // slots.
  if (!Visible && pending_ == Pending::None)
    return;
  if (computeDepth_ > 0) {
    // The computation still reads the slots that hiding frees: free them once it returned.
    RequestStop(Pending::Hide);
    return;
  }
  const int fn = CurrentFunction();
  // With the main window inactive the slots, the busy lock, the menus and the tool mode are left
  // alone; only the dialog's own state, the check boxes and the caches are wound up.
  const bool inactive = View.mainWindowInactive && View.mainWindowInactive();
  SourceSlot = DialogSourceSlot;
  ResultSlot = WorkSlot;
  if (!inactive) {
    if (View.setBusyLock)
      View.setBusyLock(false);
    if (NLMInputSlot > 0)
      FreeSlot(NLMInputSlot);
    if (fn == 20) {
      if (FilterHelperSlot > 0)
        FreeSlot(FilterHelperSlot);
      if (NLMHighPassSlot > 0)
        FreeSlot(NLMHighPassSlot);
    }
    if (View.updateMenuItems)
      View.updateMenuItems();
  }
  ResetIntBild();
  RunHideCleanups();
  TFunktionDef &def = FunktionDefTable[static_cast<size_t>(fn)];
  def.CheckBoxes[0].Checked = Checks[0];
  def.CheckBoxes[1].Checked = Checks[1];
  // Needed after "&Ok" and "&Abbruch" alike, because FormShow converted the source as well. It
  // must precede the freeing of the work slot below.
  if (!inactive && fn == 12 && SourceColourModel == 0) {
    YuvToRgb(DialogSourceSlot);
    YuvToRgb(WorkSlot);
  }
  SourceSlot = -1;
  ResultSlot = -1;
  Visible = false;
  if (!inactive) {
    // CloseWorkWindow is false only after OkClick, which is what keeps the work image open.
    if (CloseWorkWindow && WorkSlot > 0 && SlotHasWindow[static_cast<size_t>(WorkSlot)])
      FreeSlot(WorkSlot);
    if (fn == 17 && View.enableNNMenuItems)
      View.enableNNMenuItems();
    if (View.setToolMode)
      View.setToolMode(1);
  }
  Changed();
}

// Takes the settings the coming run uses. OkClick writes these copies, so a slider moved
// afterwards does not reach the history of the finished image.
void TFilterRun::StoreControls() {
  const int fn = CurrentFunction();
  for (int k = 0; k < 3; ++k)
    ValueTexts[static_cast<size_t>(k)] = GetTrackbarValueText(fn, k + 1);
  CheckStates = Checks;
  StoredRadioIndex = CurrentRadioIndex();
}

void TFilterRun::NoteRegionAndPlanes(TFilterContext &ctx) {
  // RegionToRect reads what RegionFromMarkers has just set, so the order matters.
  RegionFromMarkers(WorkSlot, 1, false);
  ctx.Region = RegionToRect();
  if (WorkSlot > 0 && SlotHasWindow[static_cast<size_t>(WorkSlot)]) {
    SelectionUsed = SlotMarks[static_cast<size_t>(WorkSlot)].Shape1Visible;
    Region = ctx.Region;
  }
  ctx.WorkedOn.fill(false);
  if (IsUsedSlot(WorkSlot)) {
    const FIT &w = SlotImage[static_cast<size_t>(WorkSlot)];
    // NextWorkChannel advances p itself; the loop has no other step.
    for (int p = FirstWorkChannel(WorkSlot); p <= 3 && p <= w.PlaneCount; NextWorkChannel(WorkSlot, p))
      ctx.WorkedOn[static_cast<size_t>(p)] = true;
    ctx.Yuv = w.IsColor && w.ColorModel == 1;
  }
}

void TFilterRun::PreviewFilterFunction() {
  const int fn = CurrentFunction();
  TFilterContext ctx(*this, true);
  // A stop left over from an earlier run would make StillCurrent false at the first check.
  AbortRequested = false;
  BusyCursor cursor;
  if (!IsUsedSlot(WorkSlot) || !IsUsedSlot(DialogSourceSlot))
    return;
  StoreControls();
  NoteRegionAndPlanes(ctx);
  const auto it = Bodies().find(fn);
  if (it != Bodies().end() && it->second.Preview)
    it->second.Preview(ctx);
  ProcessPendingEvents();
  // The pump above can run a timer tick that starts a newer preview or a cancel that frees the
  // slot; in both cases this older preview must not redraw.
  if (FilterGeneration == ctx.Generation() && IsUsedSlot(WorkSlot)) {
    ComputeHistogram(WorkSlot, false, true);
    RedrawImage(WorkSlot);
  }
  // Here only a slider that reuses the blurred copy was moved, so the result can be computed at
  // once without a press of "Berechnen".
  if (Buttons.ComputeVisible && !Buttons.ComputeEnabled && HelperSlotValid && UsesBlurCache(fn))
    ComputeFilterFunction();
  Computed = !AbortRequested;
}

namespace {
// A fingerprint of the work image's pixels: an interrupted computation that wrote nothing
// leaves it as it was.
std::size_t PixelFingerprint(int slot) {
  if (!IsUsedSlot(slot))
    return 0;
  std::size_t h = 0;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  for (int p = 1; p <= 3; ++p) {
    const Plane &plane = img.Planes[static_cast<std::size_t>(p)];
    const std::string_view bytes(reinterpret_cast<const char *>(plane.data()), plane.size() * sizeof(float));
    // The multiplication makes the order of the planes count, so swapped planes give another
    // value. std::hash is only comparable within one run of the program, which is enough for a
    // before and after test.
    h = h * 1000003u ^ std::hash<std::string_view>{}(bytes) ^ plane.size();
  }
  return h;
}
} // namespace

void TFilterRun::ComputeFilterFunction() {
  const int fn = CurrentFunction();
  TFilterContext ctx(*this, false);
  // What the work image was made with so far: an interruption that leaves the image as it
  // was must leave "&Ok" the history of that image, not of the settings that never ran.
  const auto madeWith = std::make_tuple(ValueTexts, CheckStates, StoredRadioIndex, SelectionUsed, Region, Computed);
  const std::size_t before = PixelFingerprint(WorkSlot);
  StoreControls();
  if (!IsUsedSlot(WorkSlot) || !IsUsedSlot(DialogSourceSlot) || WorkSlot == 0 || DialogSourceSlot == 0)
    return;
  // From here until the run ends, the event handlers see a run in progress: "&Ok" is ignored,
  // "&Abbruch" only asks for a stop, and timer ticks start no preview.
  OperationFinished = false;
  AbortRequested = false;
  FilterParamsChanged = false;
  if (Buttons.ComputeVisible) {
    Buttons.OkEnabled = false;
    Buttons.CancelEnabled = false;
  }
  Changed();
  NoteRegionAndPlanes(ctx);
  bool ran = true;
  // A depth apart from OperationFinished is needed because ComputeClick can set the latter to idle
  // while the body is still on the stack.
  ++computeDepth_;
  try {
    const auto it = Bodies().find(fn);
    if (it != Bodies().end() && it->second.Compute) {
      it->second.Compute(ctx);
    } else if (fn == 17) {
      // The neural filter arrives with the networks; until then nothing is computed.
      MessageDialog("Der NN-Filter ist in dieser Version nicht verfügbar.", DialogKind::Information);
      ran = false;
    }
  } catch (...) {
    // The depth falls before RunPending, or the parked action would only be parked again. The
    // dialog is made usable and the parked action served before the exception travels on.
    --computeDepth_;
    OperationFinished = true;
    Buttons.OkEnabled = Buttons.CancelEnabled = true;
    Buttons.ComputeText = ComputeCaption;
    Buttons.ComputeEnabled = true;
    Computed = false;
    Changed();
    if (computeDepth_ == 0)
      RunPending();
    throw;
  }
  --computeDepth_;
  if (FilterGeneration == ctx.Generation() && IsUsedSlot(WorkSlot))
    RedrawImage(WorkSlot);
  Buttons.OkEnabled = true;
  Buttons.CancelEnabled = true;
  OperationFinished = true;
  Buttons.ComputeText = ComputeCaption;
  // After a stop the button is always offered. Otherwise a parameter must have changed during the
  // run and the cached blur must not fit: with CachedRadius 5 and slider 1 at 7 it is enabled,
  // back at 5 it stays off.
  Buttons.ComputeEnabled = AbortRequested || (Buttons.ComputeVisible && FilterParamsChanged &&
                                              (!HelperSlotValid || GetTrackbarValue(fn, 1) != CachedRadius));
  if (AbortRequested)
    CachedRadius = -1.0f;
  Computed = ran && !ctx.NothingComputed && !AbortRequested;
  // If the stopped run did write pixels, the new settings stay stored with Computed false, and
  // OkClick then writes no history for the mixed image.
  if (AbortRequested && IsUsedSlot(WorkSlot) && PixelFingerprint(WorkSlot) == before)
    std::tie(ValueTexts, CheckStates, StoredRadioIndex, SelectionUsed, Region, Computed) = madeWith;
  Changed();
  if (computeDepth_ == 0 && pending_ != Pending::None)
    RunPending();
}

// Successive presses during one long run: the first starts it, the second requests the stop, and a
// third, while the stop is still unserved, frees the buttons. computeDepth_ stays above 0 then,
// which is why a further press cannot start a second run.
void TFilterRun::ComputeClick() {
  if (WithoutAmpersands(Buttons.ComputeText) == ComputeCaption) {
    if (computeDepth_ > 0) {
      // Forced idle with the computation still on the stack: a new one must not start
      // beneath it; the press only repeats the stop request.
      AbortRequested = true;
      StopRequested = true;
      return;
    }
    Buttons.ComputeText = InterruptCaption;
    Changed();
    ComputeFilterFunction();
    return;
  }
  if (AbortRequested) {
    // The stop was asked for and not yet served: back to idle at once, freeing nothing.
    Buttons.OkEnabled = true;
    Buttons.CancelEnabled = true;
    OperationFinished = true;
    Buttons.ComputeText = ComputeCaption;
  } else {
    AbortRequested = true;
    StopRequested = true;
  }
  Changed();
}

void TFilterRun::OkClick() {
  if (!OperationFinished)
    return;
  if (computeDepth_ > 0) {
    RequestStop(Pending::Ok);
    return;
  }
  SourceSlot = DialogSourceSlot;
  ResultSlot = WorkSlot;
  if (View.setBusyLock)
    View.setBusyLock(false);
  if (HelperSlotValid && FilterHelperSlot > 0)
    FreeSlot(FilterHelperSlot);
  // Without a completed result the image is kept but gets no history entries.
  if (Computed && IsUsedSlot(WorkSlot)) {
    const int fn = CurrentFunction();
    const TFunktionDef &def = FunktionDefTable[static_cast<size_t>(fn)];
    AddHistory(WorkSlot, Caption, 2);
    for (int k = 0; k < 3; ++k) {
      // Sliders the function does not show still have stored texts; they are left out.
      if ((k == 1 && !Slider2Shown()) || (k == 2 && !Slider3Shown()))
        continue;
      AddHistory(WorkSlot, def.Trackbars[static_cast<size_t>(k)].Caption + " " + ValueTexts[static_cast<size_t>(k)], 0);
    }
    if (CheckPanelShown()) {
      if (CheckStates[0])
        AddHistory(WorkSlot, def.CheckBoxes[0].Caption, 0);
      if (Check2Shown() && CheckStates[1])
        AddHistory(WorkSlot, def.CheckBoxes[1].Caption, 0);
      if (Radio1Shown())
        AddHistory(WorkSlot, Radio1Caption + " " + Radio1Items[static_cast<size_t>(std::clamp(StoredRadioIndex, 0, 1))],
                   0);
    }
    if (LinePanelShown())
      AddHistory(WorkSlot, Radio3Items[static_cast<size_t>(std::clamp(StoredRadioIndex, 0, 1))], 0);
    if (ColourPanelShown())
      AddHistory(WorkSlot, Radio2Caption + " " + Radio2Items[static_cast<size_t>(std::clamp(StoredRadioIndex, 0, 5))],
                 0);
    if (SelectionUsed)
      AddHistory(WorkSlot, FormatRectText(Region) + ".", 0);
    SlotHistoryBreak[static_cast<size_t>(WorkSlot)] = true;
  }
  if (IsUsedSlot(WorkSlot))
    ComputeHistogram(WorkSlot, false, true);
  RefreshHistogramWindow();
  // Must be set before HideDialog, because FormHide reads it to decide whether the work image is
  // freed.
  CloseWorkWindow = false;
  HideDialog();
  RefreshHistogramWindow();
}

void TFilterRun::CancelClick() {
  // Makes a preview that is on the stack stale, so it ends at its next check.
  ++FilterGeneration;
  // During a run the first "&Abbruch" only stops the computation and the dialog stays open; a
  // later one closes it.
  if (!OperationFinished) {
    AbortRequested = true;
    return;
  }
  if (computeDepth_ > 0) {
    RequestStop(Pending::Cancel);
    return;
  }
  CloseWorkWindow = true;
  HideDialog();
}

void TFilterRun::EscapePressed() {
  AbortRequested = true;
}

void TFilterRun::SliderMoved(int slider) {
  const int fn = CurrentFunction();
  if (OperationFinished) {
    if (slider == 1) {
      // Slider 1 back at the cached radius makes the blurred copy fit again, so "Berechnen" is
      // disabled and the other sliders work live.
      if (Buttons.ComputeVisible)
        Buttons.ComputeEnabled = !HelperSlotValid || GetTrackbarValue(fn, 1) != CachedRadius;
      else
        FilterParamsChanged = true;
    } else {
      // These sliders only mix an existing helper image anew. For function 3 with a valid copy,
      // moving slider 2 leaves "Berechnen" disabled, the timer restarts, and its tick previews and
      // computes without a press.
      const bool reblend = fn == 3 || fn == 5 || fn == 6 || (slider == 2 && fn == 19);
      if (!(Buttons.ComputeVisible && !Buttons.ComputeEnabled && HelperSlotValid && reblend))
        Buttons.ComputeEnabled = true;
    }
  } else {
    FilterParamsChanged = true;
  }
  Changed();
  // A new value of slider 1 waits for "Berechnen" when that button exists; every other move is
  // previewed after the delay.
  if ((slider != 1 || !Buttons.ComputeVisible) && View.restartTimer)
    View.restartTimer();
}

void TFilterRun::CheckClicked() {
  if (Buttons.ComputeVisible) {
    Buttons.ComputeEnabled = true;
    Changed();
  } else {
    PreviewFilterFunction();
  }
}

void TFilterRun::RadioClicked() {
  PreviewFilterFunction();
}

bool TFilterRun::TimerTick() {
  if (Buttons.ComputeVisible && Buttons.ComputeEnabled)
    return false;
  // Advanced before the test below, so a preview on the stack ends even when no new one starts.
  // During a computation the tick returns false and the timer keeps trying until the run has
  // finished.
  ++FilterGeneration;
  if (!OperationFinished)
    return false;
  if (View.stopTimer)
    View.stopTimer();
  PreviewFilterFunction();
  return true;
}

void TFilterRun::SelectionChanged() {
  if (!Visible)
    return;
  Buttons.ComputeEnabled = true;
  if (CurrentFunction() == 19 && View.restartTimer)
    View.restartTimer();
  if (!OperationFinished)
    FilterParamsChanged = true;
  else if (HelperSlotValid)
    CachedRadius = 0.0001f;
  Changed();
}

namespace {

// The image in slot converted to the given colour model; false when it already is in it.
bool ConvertToModel(int slot, int model) {
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  // A grey image is never converted, whatever its model field says.
  if (!img.IsColor || img.ColorModel == model)
    return false;
  if (model == 1)
    RgbToYuv(slot);
  else
    YuvToRgb(slot);
  return true;
}

} // namespace

void TFilterRun::ColourSpaceChanged(int slot, int mode) {
  if (!Visible || slot <= 0 || !IsUsedSlot(slot) || !SlotImage[static_cast<size_t>(slot)].IsColor)
    return;
  const int s = SourceSlot;
  const int r = ResultSlot;
  if (slot == s && r > 0 && IsUsedSlot(r)) {
    ConvertToModel(r, SlotImage[static_cast<size_t>(s)].ColorModel);
    DisplaySettings[static_cast<size_t>(r)].LayerSet = DisplaySettings[static_cast<size_t>(s)].LayerSet;
  } else if (slot == r) {
    // The dialog's pinned source comes first, since the global SourceSlot may point elsewhere by
    // now.
    const int e = DialogSourceSlot > 0 ? DialogSourceSlot : s;
    if (e > 0 && IsUsedSlot(e)) {
      if (ConvertToModel(e, SlotImage[static_cast<size_t>(r)].ColorModel)) {
        // The blurred copy was made from the source in its old model.
        const int fn = CurrentFunction();
        if ((fn == 3 || fn == 5 || fn == 9 || fn == 10) && FilterHelperSlot > 0)
          FreeSlot(FilterHelperSlot);
      }
      DisplaySettings[static_cast<size_t>(e)].LayerSet = DisplaySettings[static_cast<size_t>(r)].LayerSet;
    }
  }
  // The non-local-means cache follows a new colour model or layer choice of its image.
  const int cached = IntBildCache.ImageNumber;
  if (mode > 0 && CurrentFunction() == 20 && cached > 0 && IsUsedSlot(cached) &&
      (cached == slot || cached == s || cached == r || cached == DialogSourceSlot))
    FillIntBild(cached, NlmCacheLevels);
  if ((slot == s || slot == r) && mode > 0) {
    Buttons.ComputeEnabled = true;
    Changed();
  }
}

void TFilterRun::TranslateDialogTexts() {
  if (!LangActive)
    return;
  OkText = LookupLangText(6u | (1u << 8));
  CancelText = LookupLangText(6u | (5u << 8));
  // Same key layout with section 7 in the low byte: entry 20 gives 7 + 20 * 256 = 5127. Entries 21
  // to 26 are the six colours, in the order of Radio2Items.
  const auto s7 = [](int e) { return LookupLangText(7u | (static_cast<std::uint32_t>(e) << 8)); };
  Radio2Caption = s7(20);
  for (int i = 0; i < 6; ++i)
    Radio2Items[static_cast<size_t>(i)] = s7(21 + i);
  Radio1Caption = s7(27);
  Radio1Items = {s7(28), s7(29)};
  Radio3Items = {s7(31), s7(32)};
}

} // namespace quenlith
