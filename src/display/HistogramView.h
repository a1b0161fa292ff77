#pragma once
// The histogram window's engine: the state the window keeps (THistogramView), the mapping
// between display levels and plot columns, where markers and handles go, the drag rules
// of the level markers, the slider knob and the five curve handles, the slider's gamma
// and blend, the cycle of the display modes and the window's pop-up commands. The window
// (ui/display/HistogramWindow) hands in cursor positions and sizes and shows what these
// functions compute; nothing here knows a widget.
//
// Coordinates: plot x runs 0..W over the histogram; the paint box sits at x = 8 of the
// plot panel, whose shapes (markers, handles) are placed in panel coordinates. Every
// conversion of a plot position to a whole pixel clamps in floating point first, so empty
// ranges, NaN and huge levels never reach an integer conversion.
#include "core/DisplaySettings.h"

#include <array>
#include <functional>
#include <string>

namespace quenlith {

// ---- Globals of the window ----
extern int HistogramSlot;    // the slot shown, -1 none
extern bool HistChanged;     // the image and its dependents still need re-rendering
extern int HistExtraWidth;   // width of the button panel
extern bool HistWinStarting; // from the main window's creation until the first showing of a slot

inline constexpr int MinPlotWidth = 256;
inline constexpr int MaxPlotWidth = 500;
inline constexpr int MinPlotHeight = 75;
inline constexpr int MarkerGap = 3; // markers never come closer than this many pixels

// DragKind: the Tag of the shape being dragged.
inline constexpr int DragBlackMarker = 1;
inline constexpr int DragWhiteMarker = 2;
inline constexpr int DragKnob = 3;
inline constexpr int DragBlackHandle = 10;
inline constexpr int DragWhiteHandle = 11;

enum class THistMode { Gamma, Blend, Curve };
// Gamma above 0.00001: gamma; below -9: curve points; otherwise the equalisation blend.
THistMode ModeOfGamma(float gamma);

struct THistogramView {
  int W = 290; // plot width
  int H = 50;  // plot height
  int PlotTop = 14;
  int SliderLength = 178;
  int SliderPos = 89;
  int KnobOffset = 4;  // a third of the knob's width
  int Zoom = 1;        // horizontal zoom of the curve-point view, 1..4
  float BlackX = 0.0f; // plot x of the markers
  float WhiteX = 290.0f;
  float GammaShown = 1.0f;
  bool BarsDirty = true;
  bool DraggingBlack = false;
  bool DraggingWhite = false;
  int DeferredRepaint = 0; // ticks until the full repaint after a resize; -1 after a show
  int ArrowRepeat = 0;     // ticks the same arrow key has been down
  int LastArrowKey = 0;

  // The drag under way and what was frozen at its start.
  int DragKind = 0;     // 0 none, else a Drag* constant
  int DraggedPoint = 0; // 1..5 while a curve handle is dragged
  int DragStartX = 0;   // cursor at the start (any fixed origin)
  int DragStartY = 0;
  float StartBlackX = 0.0f;
  float StartWhiteX = 0.0f;
  int StartSliderPos = 0;
  int StartHandleLeft = 0;
  int StartHandleTop = 0;
  float FrozenBlack = 0.0f;
  float FrozenWhite = 1.0f;
  float FrozenRangeLow = 0.0f;
  float FrozenRangeHigh = 1.0f;
  std::array<float, 7> FrozenCurveX{}; // CurveStart, points 1..5, CurveEnd
};

// ---- Plot mapping ----
// Plot x of a value of block 1..3 on the slot's axis (the values frozen at the drag start
// while DragKind > 0); 0 for a slot outside 1..SlotLimit.
double LevelToX(const THistogramView &v, int slot, int block, double value);
// The value at plot x (held within -200..W + 200).
double XToLevel(const THistogramView &v, int slot, int block, double x);
// Round to nearest (ties to even) after clamping to +-1e6 in floating point; NaN gives 0.
int PlotPixel(double x);

// Texts of levels: |v| >= 1e7 five significant digits, >= 1e6 no decimals, >= 1e5 one,
// below 0.01 three, else two; trailing zeros are not written.
std::string FormatLevel(double value);

// The axis fitted to a full scale of maxValue (and to the data); true when a bound
// changed or the histogram follows the levels (the histogram then needs a recount).
bool ScaleRangeForBitDepth(int slot, double maxValue);

// The blocks 1..3 an edit changes: all three without separate settings, else the one
// being edited.
int FirstEditedBlock(int slot);
int LastEditedBlock(int slot);
// Separate channel settings that differ and would be lost by a common edit.
bool SeparateSettingsDiffer(int slot);

// ---- Slider ----
// g = 10^(1.4 * (pos - length / 2) / length), held within 0.2..5.
float GammaFromSlider(int pos, int length);
int SliderFromGamma(float gamma, int length);
// The horizontal shift u of the zoomed curve view.
int ZoomShift(const THistogramView &v);
// The knob at pos (held within 0..SliderLength): the gamma or blend of the edited block
// follow, the curve view pans. False when nothing changed.
bool SetSliderPos(THistogramView &v, int slot, int pos);
// A click on the track at slider position x: the knob one pixel towards it.
bool ClickSliderTrack(THistogramView &v, int slot, int x);
// Right click on the knob in gamma mode with 0 < g < 9: gamma 1, knob in the middle.
bool ResetGammaAtKnob(THistogramView &v, int slot);

// ---- Curve points ----
// The points of c moved linearly from the frozen start..end onto black..white.
void RescaleCurvePoints(TChannelLevels &c, const std::array<float, 7> &frozenX, float black, float white);

// ---- Markers and handles ----
struct TShapePlace {
  int Left = 0;
  int Top = 0;
  bool Visible = false;
};
struct TMarkerLayout {
  TShapePlace Black, White, BlackHandle, WhiteHandle;
  std::array<TShapePlace, 5> Points;
  TShapePlace BlackLabel, WhiteLabel; // value labels (the white one ends left of its marker)
};
// PlaceLevelMarkers: BlackX and WhiteX from the levels (not while dragged; with the levels
// as range 0 and W), and where every shape goes. When the two value labels (of the given
// widths) would overlap, the white one goes labelHeight pixels lower.
TMarkerLayout PlaceLevelMarkers(THistogramView &v, int slot, int whiteLabelWidth, int blackLabelWidth = 0,
                                int labelHeight = 0);
// W and H from the client size; markers kept apart. True when W or H changed.
bool FitPlotSize(THistogramView &v, int slot, int clientWidth, int clientHeight, int panelWidth, int bottomHeight);
// The slider and zoom as the slot's edited block shows them (ShowSlotSettings).
void SyncSliderToSlot(THistogramView &v, int slot);
// Gamma "1.00", blend "45%", curve mode the zoom factor; empty without an image.
std::string HistogramValueText(const THistogramView &v, int slot);

// ---- Dragging ----
// Mouse-down on a marker, handle or the knob: kind and cursor, marker and knob positions,
// the edited block's levels, the range and the curve X values are frozen.
void BeginDrag(THistogramView &v, int slot, int kind, int cursorX, int cursorY);
// One step of the drag to the cursor; true when the levels, gamma or view changed.
bool DragTo(THistogramView &v, int slot, int cursorX, int cursorY);
// Release: a marker drag recounts the histogram. Returns true when it was a marker drag.
bool EndDrag(THistogramView &v, int slot);
// A curve handle: mouse-down, then each step gives the handle's new place; the point
// follows it.
void BeginPointDrag(THistogramView &v, int slot, int point, int cursorX, int cursorY, int handleLeft, int handleTop);
TShapePlace DragPointTo(THistogramView &v, int slot, int cursorX, int cursorY);

// ---- Buttons and modes ----
// "&Gamma" -> "&Histo" -> "&Punkte" -> "&Gamma" for the edited block (separate settings
// are dropped first; the caller has asked when they differ).
void CycleDisplayMode(THistogramView &v, int slot);
// "o": the soft gamma or rounded curve of the edited blocks on or off.
void SetRounded(int slot, bool rounded);
// "Y": separate settings dropped, then the luminance-only flag toggled.
void ToggleLumaOnly(int slot);
// "R"/"G"/"B": block 1..3 edited on its own.
void SelectSeparateChannel(int slot, int channel);

// ---- Pop-up commands ----
// Black 0 and White 2^(8 + 4 * tag) - 1 (255, 4095, 65535) for the edited blocks.
void ScaleLevelsToBitDepth(int slot, int tag);
// "Schwarzwert auf 0 setzen".
void SetBlackToZero(int slot);
// "Automatisch skalieren".
void AutoScaleLevels(int slot);
// "Übertrage die Skalierung auf die Bildwerte!": a copy of the active image carries its
// display stretch in its data (full scale 65535) and gets its own window. Nothing when
// no copy can be made (no image, no free slot). Returns the copy's slot, -1 when none.
int ApplyStretchToCopy();

// ---- Views that show the slot ----
// Re-renders the slot's picture and everything that shows it (RefreshDependentViews).
void RefreshDependentViews(int slot);
// Where windows that show a slot beside its own window (manual combining, the blink
// positions) re-render themselves: each handler added runs, in the order added, after the
// slot's picture. The number returned removes the handler again.
int AddDependentViewsHandler(std::function<void(int slot)> handler);
void RemoveDependentViewsHandler(int id);

// Arrow keys that move the mouse pointer: true when this tick moves it (the first tick of
// a key, then every tick from the eighth on while the same key stays down). key 0: none.
bool ArrowKeyTick(THistogramView &v, int key);

} // namespace quenlith
