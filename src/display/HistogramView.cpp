/*
 * Keeps the state of the histogram window in step with the display record of a slot: it maps
 * levels to plot pixels and back, places markers and handles, and turns drags, slider moves and
 * commands into new levels, gamma values and curve points. A marker drag runs BeginDrag, DragTo
 * for the moves, then EndDrag; in between, the mapping uses an axis frozen by BeginDrag. Edits go
 * to the block of the selected channel, and without separate settings that block is copied to the
 * other channels. RefreshDependentViews then redraws the image and calls the registered handlers.
 */
#include "display/HistogramView.h"

#include "core/Histogram.h"
#include "core/HistogramAxis.h"
#include "core/NumberText.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Undo.h"
#include "display/ApplyStretch.h"
#include "display/Render.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <new>
#include <vector>

namespace quenlith {

// -1 lies below the first image slot, so IsImageSlot rejects it.
int HistogramSlot = -1;
bool HistChanged = false;
int HistExtraWidth = 58;
bool HistWinStarting = false;

namespace {

struct TDependentView {
  int Id = 0;
  std::function<void(int)> Handler;
};
std::vector<TDependentView> g_dependentViews;
// Ids count up and are not handed out again after a removal, so an old id cannot remove a newer
// handler.
int g_nextDependentId = 1;

TDisplaySettings &Record(int slot) {
  return DisplaySettings[static_cast<std::size_t>(slot)];
}

bool IsImageSlot(int slot) {
  return slot >= 1 && slot <= SlotLimit && SlotUsed[static_cast<std::size_t>(slot)];
}

// The block being edited (0..2).
TChannelLevels &EditedBlock(int slot) {
  return Record(slot).Channels[static_cast<std::size_t>(SelectedDisplayChannel(slot) - 1)];
}

// Separate settings go (green becomes the common setting of a colour image).
void DropSeparateSettings(int slot) {
  if (Record(slot).SeparateChannel == 0)
    return;
  DropSeparateChannelSettings(slot);
  CopyDisplayChannelSettings(slot);
}

// Without separate settings every edit of block 0 holds for all planes.
void ShareCommonBlock(int slot) {
  // With a separate channel selected the copy is skipped, so the other two blocks keep their own
  // settings.
  if (Record(slot).SeparateChannel == 0)
    CopyDisplayChannelSettings(slot);
}

TAxisSpan ViewAxis(const THistogramView &v, int slot, int block) {
  // DragTo moves the levels and widens the range of the record. An axis read from the record would
  // therefore shift under the cursor at each move, so the limits saved by BeginDrag serve until
  // DragKind is 0 again. Dragging a curve point does not set DragKind and uses the live axis.
  if (v.DragKind <= 0)
    return HistogramAxisSpan(slot, block);
  const TDisplaySettings &ds = Record(slot);
  TAxisSpan a;
  a.Sqrt = ds.SqrtAxis;
  a.LevelsAsRange = ds.RangeFollowsLevels;
  a.RangeLow = v.FrozenRangeLow;
  a.Lo = ds.RangeFollowsLevels ? v.FrozenBlack : v.FrozenRangeLow;
  a.Hi = ds.RangeFollowsLevels ? v.FrozenWhite : v.FrozenRangeHigh;
  return a;
}

int CurveZoom(const THistogramView &v, int slot) {
  // Zoom applies to curve mode alone; the other modes map one to one whatever v.Zoom holds.
  return ModeOfGamma(EditedBlock(slot).Gamma) == THistMode::Curve ? std::clamp(v.Zoom, 1, 4) : 1;
}

bool IsMarkerDrag(int kind) {
  return kind == DragBlackMarker || kind == DragWhiteMarker || kind == DragBlackHandle || kind == DragWhiteHandle;
}

// Left of curve handle i (1..5) for the point's current X.
int PointHandleLeft(const THistogramView &v, int slot, int i, int z, int u) {
  const TChannelLevels &c = EditedBlock(slot);
  const float x = c.CurvePoints[static_cast<std::size_t>(i - 1)].X;
  // DragPointTo inverts this as (u + Left - 8) / z, so the offset 8 must match there. With z = 2,
  // x = 100 and u = 50 the left is 158, and (50 + 158 - 8) / 2 gives 100 again.
  return PlotPixel(z * LevelToX(v, slot, SelectedDisplayChannel(slot), x)) - u + 8;
}

} // namespace

THistMode ModeOfGamma(float gamma) {
  if (gamma < CurveModeLimit)
    return THistMode::Curve;
  // Gamma 0 and positive values up to 0.00001 count as Blend, and so does NaN, since both
  // comparisons fail for it.
  return gamma > 0.00001f ? THistMode::Gamma : THistMode::Blend;
}

// ---- Plot mapping ----

double LevelToX(const THistogramView &v, int slot, int block, double value) {
  if (slot < 1 || slot > SlotLimit)
    return 0.0;
  return AxisLevelToX(ViewAxis(v, slot, block), value, v.W);
}

double XToLevel(const THistogramView &v, int slot, int block, double x) {
  if (slot < 1 || slot > SlotLimit)
    return 0.0;
  return AxisXToLevel(ViewAxis(v, slot, block), x, v.W);
}

int PlotPixel(double x) {
  return SafeRoundToInt(x, -1000000, 1000000);
}

std::string FormatLevel(double value) {
  const double a = std::fabs(value);
  // The negated test sends infinite and NaN values to the general format as well.
  if (!(a < 1e7))
    return FormatGeneral(value, 5);
  const int decimals = a >= 1e6 ? 0 : (a >= 1e5 ? 1 : (a < 0.01 ? 3 : 2));
  std::string s = FormatFixed(value, decimals);
  // Zeros are cut only behind a decimal point, otherwise 1200000 would shrink to 12. So 12.50
  // becomes 12.5 and 3.00 becomes 3, while -0.0001 passes through -0.000 to -0 and is returned as
  // 0.
  if (s.find('.') != std::string::npos) {
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.')
      s.pop_back();
  }
  return s == "-0" ? "0" : s;
}

// Fits the histogram range to a full scale of maxValue while still covering the image data, and
// returns whether the histogram must be counted again.
bool ScaleRangeForBitDepth(int slot, double maxValue) {
  if (!IsImageSlot(slot))
    return false;
  TDisplaySettings &ds = Record(slot);
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const float oldLow = ds.RangeLow, oldHigh = ds.RangeHigh;
  const float top = static_cast<float>(maxValue);
  // Without negative data the range starts at 0. With negative data a start below the minimum is
  // raised to it, and the later test brings a positive start down to 0.
  if (!(img.MinValue < 0.0f))
    ds.RangeLow = 0.0f;
  else if (ds.RangeLow < img.MinValue)
    ds.RangeLow = img.MinValue;
  if (top >= img.MaxValue) {
    ds.RangeHigh = top;
  } else {
    // The data reach beyond the full scale here, so the upper end is held between top and the
    // image maximum. With top = 255 and a maximum of 1000, an end of 4000 becomes 1000 and an end
    // of 100 becomes 255.
    if (ds.RangeHigh > img.MaxValue)
      ds.RangeHigh = img.MaxValue;
    if (ds.RangeHigh < top)
      ds.RangeHigh = top;
  }
  if (ds.RangeLow > 0.0f)
    ds.RangeLow = 0.0f;
  // When the axis follows the levels, a recount is due even with an unchanged range, because the
  // caller has moved the levels.
  return ds.RangeLow != oldLow || ds.RangeHigh != oldHigh || ds.RangeFollowsLevels;
}

int FirstEditedBlock(int slot) {
  const int s = IsSlotNumber(slot) ? Record(slot).SeparateChannel : 0;
  // SeparateChannel 2 gives the loop 2..2 together with LastEditedBlock; 0 or a value out of range
  // gives 1..3.
  return s >= 1 && s <= 3 ? s : 1;
}

int LastEditedBlock(int slot) {
  const int s = IsSlotNumber(slot) ? Record(slot).SeparateChannel : 0;
  return s >= 1 && s <= 3 ? s : 3;
}

bool SeparateSettingsDiffer(int slot) {
  return IsImageSlot(slot) && Record(slot).SeparateChannel > 0 && !DisplayChannelsEqual(slot);
}

// ---- Slider ----

float GammaFromSlider(int pos, int length) {
  if (length <= 0)
    return 1.0f;
  // The scale is logarithmic with gamma 1 in the middle. For a length of 140, position 90 gives
  // 10^(1.4 * 20 / 140), about 1.58. The ends would give about 0.1995 and 5.01, which the clamp
  // trims to 0.2 and 5.
  const double g = std::pow(10.0, 1.4 * (pos - length / 2.0) / length);
  return static_cast<float>(std::clamp(g, 0.2, 5.0));
}

int SliderFromGamma(float gamma, int length) {
  if (!(gamma > 0.0f) || length <= 0)
    return std::max(length, 0) / 2;
  // This is the inverse of GammaFromSlider: gamma 1.585 at length 140 gives 20 + 70 = 90.
  const double pos = std::log10(static_cast<double>(gamma)) * length / 1.4 + length / 2.0;
  return SafeRoundToInt(pos, 0, length);
}

int ZoomShift(const THistogramView &v) {
  if (v.Zoom <= 1 || v.SliderLength <= 0)
    return 0;
  // The shift runs from 0 at the left stop to W * (zoom - 1) at the right stop, where the right
  // edge of the zoomed plot meets the right edge of the window. With W = 500, zoom 3 and the knob
  // in the middle it is 500.
  return PlotPixel(static_cast<double>(v.W) * v.SliderPos * (std::min(v.Zoom, 4) - 1) / v.SliderLength);
}

bool SetSliderPos(THistogramView &v, int slot, int pos) {
  pos = std::clamp(pos, 0, std::max(v.SliderLength, 0));
  const bool moved = pos != v.SliderPos;
  v.SliderPos = pos;
  if (!IsImageSlot(slot))
    return moved;
  TChannelLevels &c = EditedBlock(slot);
  // The mode decides what the knob means. For an image in Gamma or Blend mode the result is true
  // even if the knob did not move, because the value is written and shared again.
  switch (ModeOfGamma(c.Gamma)) {
  case THistMode::Gamma:
    c.Gamma = GammaFromSlider(pos, v.SliderLength);
    v.GammaShown = c.Gamma;
    break;
  case THistMode::Blend:
    // A knob at a quarter of the length stores -0.25. The result stays within -1..0, so the block
    // remains in Blend mode.
    c.Gamma = v.SliderLength > 0 ? -static_cast<float>(pos) / static_cast<float>(v.SliderLength) : 0.0f;
    break;
  case THistMode::Curve:
    return moved; // the knob only pans the zoomed view
  }
  ShareCommonBlock(slot);
  HistChanged = true;
  return true;
}

bool ClickSliderTrack(THistogramView &v, int slot, int x) {
  if (x == v.SliderPos)
    return false;
  // A click moves the knob a single step towards the cursor, not to it.
  return SetSliderPos(v, slot, v.SliderPos + (x > v.SliderPos ? 1 : -1));
}

bool ResetGammaAtKnob(THistogramView &v, int slot) {
  if (!IsImageSlot(slot))
    return false;
  TChannelLevels &c = EditedBlock(slot);
  if (ModeOfGamma(c.Gamma) != THistMode::Gamma || !(c.Gamma < 9.0f))
    return false;
  c.Gamma = 1.0f;
  v.GammaShown = 1.0f;
  // The middle of the track is where GammaFromSlider yields 1, so knob and value agree.
  v.SliderPos = v.SliderLength / 2;
  ShareCommonBlock(slot);
  return true;
}

// ---- Curve points ----

void RescaleCurvePoints(TChannelLevels &c, const std::array<float, 7> &frozenX, float black, float white) {
  const double s = frozenX[0];
  const double e = frozenX[6];
  const double scale = (static_cast<double>(white) - black) / (e - s);
  for (std::size_t i = 0; i < 5; ++i) {
    // Points laid out for an empty span have no relative places left: even spacing.
    const double x = e - s > 0.0 ? black + (frozenX[i + 1] - s) * scale : black + (i + 1) * (white - black) / 6.0;
    c.CurvePoints[i].X = static_cast<float>(x);
  }
  c.CurveStart.X = black;
  c.CurveEnd.X = white;
}

// ---- Markers and handles ----

TMarkerLayout PlaceLevelMarkers(THistogramView &v, int slot, int whiteLabelWidth, int blackLabelWidth,
                                int labelHeight) {
  TMarkerLayout m;
  if (!IsImageSlot(slot))
    return m;
  const TDisplaySettings &ds = Record(slot);
  const int block = SelectedDisplayChannel(slot);
  const TChannelLevels &c = EditedBlock(slot);
  const THistMode mode = ModeOfGamma(c.Gamma);
  // A marker being dragged keeps the position DragTo gave it; recomputing it from the level would
  // round it to a whole pixel. When the axis follows the levels, the markers stand at its ends, 0
  // and W.
  if (!v.DraggingBlack)
    v.BlackX = ds.RangeFollowsLevels ? 0.0f : static_cast<float>(PlotPixel(LevelToX(v, slot, block, c.Black)));
  if (!v.DraggingWhite)
    v.WhiteX = ds.RangeFollowsLevels ? static_cast<float>(v.W)
                                     : static_cast<float>(PlotPixel(LevelToX(v, slot, block, c.White)));
  const int z = CurveZoom(v, slot);
  const int u = mode == THistMode::Curve ? ZoomShift(v) : 0;
  const auto inPlot = [&v](int x) { return x >= 0 && x <= v.W; };

  if (mode == THistMode::Curve)
    for (int i = 1; i <= 5; ++i) {
      TShapePlace &p = m.Points[static_cast<std::size_t>(i - 1)];
      p.Left = PointHandleLeft(v, slot, i, z, u);
      // DragPointTo inverts this. With H = 200, PlotTop = 10 and Y = 0.5 the top is 108, and (210
      // - 108 - 2) / 200 gives 0.5 again.
      p.Top =
          v.H + v.PlotTop - PlotPixel(v.H * static_cast<double>(c.CurvePoints[static_cast<std::size_t>(i - 1)].Y)) - 2;
      // Taking off the offset of 8 tests the point's own plot position, not the edge of its
      // handle.
      p.Visible = inPlot(p.Left - 8);
    }
  const int bx = PlotPixel(static_cast<double>(z) * v.BlackX) - u;
  const int wx = PlotPixel(static_cast<double>(z) * v.WhiteX) - u;
  m.Black = {bx + 9, v.PlotTop, inPlot(bx)};
  m.White = {wx + 10, v.PlotTop, inPlot(wx)};
  m.BlackHandle = {m.Black.Left - 8, v.PlotTop + v.H - 4, m.Black.Visible};
  m.WhiteHandle = {m.White.Left + 1, v.PlotTop + v.H - 4, m.White.Visible};
  // In curve mode, panning can move a marker out of view, and its label goes with it unless that
  // marker is being dragged. The other modes always show both labels.
  const bool levelModes = mode != THistMode::Curve;
  m.BlackLabel = {std::max(10, m.Black.Left + 3), v.PlotTop + 2,
                  levelModes || v.DraggingBlack || m.BlackHandle.Visible};
  m.WhiteLabel = {std::min(m.White.Left - whiteLabelWidth - 2, v.W - whiteLabelWidth + 6), v.PlotTop + 2,
                  levelModes || v.DraggingWhite || m.WhiteHandle.Visible};
  // Points close together would write one value over the other: the white value then
  // goes one line lower.
  if (m.BlackLabel.Visible && m.WhiteLabel.Visible && blackLabelWidth > 0 &&
      m.WhiteLabel.Left < m.BlackLabel.Left + blackLabelWidth + 2)
    m.WhiteLabel.Top += labelHeight;
  return m;
}

bool FitPlotSize(THistogramView &v, int slot, int clientWidth, int clientHeight, int panelWidth, int bottomHeight) {
  const int oldW = v.W, oldH = v.H;
  if (clientWidth != v.W + panelWidth + 21)
    v.W = std::max(MinPlotWidth, clientWidth - panelWidth - 21);
  v.H = std::max(MinPlotHeight, clientHeight - bottomHeight - v.PlotTop - 8);
  // The gap is restored by moving the marker that has room: White to the right while it stands
  // clear of the right edge, otherwise Black to the left.
  if (v.WhiteX < v.W - 2) {
    if (v.WhiteX < v.BlackX + MarkerGap)
      v.WhiteX = v.BlackX + MarkerGap;
  } else if (v.BlackX > v.WhiteX - MarkerGap) {
    v.BlackX = v.WhiteX - MarkerGap;
  }
  // Markers are pulled back inside the plot only between drags, because a drag may carry them past
  // its edges to widen the range.
  if (IsImageSlot(slot) && v.DragKind == 0 && ModeOfGamma(EditedBlock(slot).Gamma) != THistMode::Curve) {
    v.WhiteX = std::min(v.WhiteX, static_cast<float>(v.W));
    v.BlackX = std::max(v.BlackX, 0.0f);
  }
  return v.W != oldW || v.H != oldH;
}

void SyncSliderToSlot(THistogramView &v, int slot) {
  if (!IsImageSlot(slot)) {
    v.SliderPos = v.SliderLength / 2;
    return;
  }
  const TChannelLevels &c = EditedBlock(slot);
  switch (ModeOfGamma(c.Gamma)) {
  case THistMode::Gamma:
    v.SliderPos = SliderFromGamma(c.Gamma, v.SliderLength);
    v.GammaShown = c.Gamma;
    break;
  case THistMode::Blend:
    // A weight of -0.25 on a track of 200 puts the knob at 50, the inverse of SetSliderPos.
    v.SliderPos = SafeRoundToInt(std::clamp(-static_cast<double>(c.Gamma), 0.0, 1.0) * v.SliderLength, 0,
                                 std::max(v.SliderLength, 0));
    break;
  case THistMode::Curve:
    // The knob holds the pan position here, which the record does not store, so it is only kept on
    // the track.
    v.SliderPos = std::clamp(v.SliderPos, 0, std::max(v.SliderLength, 0));
    break;
  }
}

std::string HistogramValueText(const THistogramView &v, int slot) {
  if (!IsImageSlot(slot))
    return {};
  const float g = EditedBlock(slot).Gamma;
  switch (ModeOfGamma(g)) {
  case THistMode::Gamma:
    // The floor matches EvaluateTransfer, which also treats a smaller gamma as 0.2.
    return FormatFixedDigits(g < 0.2f ? 0.2 : static_cast<double>(g), 3, 2);
  case THistMode::Blend:
    return std::to_string(SafeRoundToInt(std::clamp(-static_cast<double>(g), 0.0, 1.0) * 100.0, 0, 100)) + "%";
  case THistMode::Curve:
    break;
  }
  return std::to_string(std::clamp(v.Zoom, 1, 4));
}

// ---- Dragging ----

void BeginDrag(THistogramView &v, int slot, int kind, int cursorX, int cursorY) {
  if (!IsImageSlot(slot))
    return;
  const TDisplaySettings &ds = Record(slot);
  const TChannelLevels &c = EditedBlock(slot);
  // From here on ViewAxis reads the frozen limits, so they must all be filled before anything maps
  // a level again.
  v.DragKind = kind;
  v.DragStartX = cursorX;
  v.DragStartY = cursorY;
  v.StartBlackX = v.BlackX;
  v.StartWhiteX = v.WhiteX;
  v.StartSliderPos = v.SliderPos;
  v.FrozenBlack = c.Black;
  v.FrozenWhite = c.White;
  v.FrozenRangeLow = ds.RangeLow;
  v.FrozenRangeHigh = ds.RangeHigh;
  v.FrozenCurveX[0] = c.CurveStart.X;
  for (std::size_t i = 0; i < 5; ++i)
    v.FrozenCurveX[i + 1] = c.CurvePoints[i].X;
  v.FrozenCurveX[6] = c.CurveEnd.X;
}

bool DragTo(THistogramView &v, int slot, int cursorX, int cursorY) {
  (void)cursorY;
  if (!IsImageSlot(slot) || v.DragKind <= 0)
    return false;
  // Movement is measured from the start of the drag, not from the last event, so skipped or
  // repeated mouse events do no harm.
  const int dx = cursorX - v.DragStartX;
  if (v.DragKind == DragKnob)
    return SetSliderPos(v, slot, v.StartSliderPos + dx);
  if (!IsMarkerDrag(v.DragKind))
    return false;
  TDisplaySettings &ds = Record(slot);
  const int block = SelectedDisplayChannel(slot);
  TChannelLevels &c = EditedBlock(slot);
  const bool curve = ModeOfGamma(c.Gamma) == THistMode::Curve;
  // Cursor pixels become plot pixels: at zoom 2, a move of 10 shifts the marker by 5.
  const float step = static_cast<float>(dx) / static_cast<float>(CurveZoom(v, slot));
  if (v.DragKind == DragBlackMarker || v.DragKind == DragBlackHandle) {
    // Black stops MarkerGap short of White but has no lower limit at 0. Dragging it past the left
    // edge yields a level below the range, and RangeLow then follows; the range only widens here.
    v.BlackX = std::min(v.StartBlackX + step, v.WhiteX - MarkerGap);
    c.Black = static_cast<float>(XToLevel(v, slot, block, v.BlackX));
    ds.RangeLow = std::min(ds.RangeLow, c.Black);
    v.WhiteX = std::max(v.WhiteX, v.BlackX + MarkerGap);
    v.DraggingBlack = true;
  } else {
    v.WhiteX = std::max(v.StartWhiteX + step, v.BlackX + MarkerGap);
    c.White = static_cast<float>(XToLevel(v, slot, block, v.WhiteX));
    ds.RangeHigh = std::max(ds.RangeHigh, c.White);
    v.BlackX = std::min(v.BlackX, v.WhiteX - MarkerGap);
    v.DraggingWhite = true;
  }
  // This must come after the new levels are stored, as the points are spread over the new span.
  if (curve)
    RescaleCurvePoints(c, v.FrozenCurveX, c.Black, c.White);
  ShareCommonBlock(slot);
  HistChanged = true;
  return true;
}

bool EndDrag(THistogramView &v, int slot) {
  // The kind is read before it is cleared, since it decides whether to recount. Clearing it first
  // also puts the mapping back on the live axis before the histogram is counted. A knob or point
  // drag ends here too, but without a recount.
  const bool marker = IsMarkerDrag(v.DragKind);
  v.DragKind = 0;
  v.DraggedPoint = 0;
  v.DraggingBlack = false;
  v.DraggingWhite = false;
  if (marker && IsImageSlot(slot)) {
    ComputeHistogram(slot, false, false);
    HistChanged = true;
    v.BarsDirty = true;
  }
  return marker;
}

void BeginPointDrag(THistogramView &v, int slot, int point, int cursorX, int cursorY, int handleLeft, int handleTop) {
  if (!IsImageSlot(slot) || point < 1 || point > 5)
    return;
  v.DraggedPoint = point;
  v.DragStartX = cursorX;
  v.DragStartY = cursorY;
  v.StartHandleLeft = handleLeft;
  v.StartHandleTop = handleTop;
}

TShapePlace DragPointTo(THistogramView &v, int slot, int cursorX, int cursorY) {
  const int i = v.DraggedPoint;
  if (!IsImageSlot(slot) || i < 1 || i > 5)
    return {};
  const int z = CurveZoom(v, slot);
  const int u = ZoomShift(v);
  TShapePlace p;
  p.Visible = true;
  // The upper limit PlotTop - 2 corresponds to a Y of exactly 1.
  p.Top = std::clamp(v.StartHandleTop + cursorY - v.DragStartY, v.PlotTop - 2, v.PlotTop + v.H);
  // The limits keep the handle at least one pixel inside both markers, and the neighbour tests
  // below keep it one pixel from the next points. That preserves the ascending X order on which
  // the straight-line curve depends.
  int lower = PlotPixel(static_cast<double>(z) * v.BlackX) - u + 9;
  int upper = PlotPixel(static_cast<double>(z) * v.WhiteX) - u + 7;
  if (i > 1)
    lower = std::max(lower, PointHandleLeft(v, slot, i - 1, z, u) + 1);
  if (i < 5)
    upper = std::min(upper, PointHandleLeft(v, slot, i + 1, z, u) - 1);
  const int wanted = v.StartHandleLeft + cursorX - v.DragStartX;
  // Neighbours closer than two pixels leave no room: the point keeps its value.
  p.Left = lower <= upper ? std::clamp(wanted, lower, upper) : PointHandleLeft(v, slot, i, z, u);

  const int block = SelectedDisplayChannel(slot);
  TCurvePoint &cp = EditedBlock(slot).CurvePoints[static_cast<std::size_t>(i - 1)];
  // Without room X is left alone, so rounding to a pixel cannot alter it; Y still follows the
  // cursor.
  if (lower <= upper)
    cp.X = static_cast<float>(XToLevel(v, slot, block, static_cast<double>(u + p.Left - 8) / z));
  cp.Y = static_cast<float>(static_cast<double>(v.H + v.PlotTop - p.Top - 2) / v.H);
  ShareCommonBlock(slot);
  HistChanged = true;
  return p;
}

// ---- Buttons and modes ----

void CycleDisplayMode(THistogramView &v, int slot) {
  if (!IsImageSlot(slot))
    return;
  TDisplaySettings &ds = Record(slot);
  // Separate settings must go first: the switch edits block 0 alone, and the copy at the end
  // spreads it to all channels. The modes run Gamma, Blend, Curve and back to Gamma.
  DropSeparateSettings(slot);
  TChannelLevels &c = ds.Channels[0];
  switch (ModeOfGamma(c.Gamma)) {
  case THistMode::Gamma:
    // Weight 0 starts Blend mode as a straight line, with the knob at the left stop to match.
    c.Gamma = 0.0f;
    v.SliderPos = 0;
    break;
  case THistMode::Blend:
    c.Rounded = true;
    LayOutCurvePoints(slot, 1);
    c.Gamma = CurveModeGamma;
    v.Zoom = 1;
    v.SliderPos = v.SliderLength / 2;
    break;
  case THistMode::Curve:
    c.Gamma = 1.0f;
    // Left set, the flag would select the shifted power formula in Gamma mode.
    c.Rounded = false;
    v.SliderPos = v.SliderLength / 2;
    break;
  }
  CopyDisplayChannelSettings(slot);
  ds.Dirty = true;
}

void SetRounded(int slot, bool rounded) {
  if (!IsImageSlot(slot))
    return;
  for (int b = FirstEditedBlock(slot); b <= LastEditedBlock(slot); ++b)
    Record(slot).Channels[static_cast<std::size_t>(b - 1)].Rounded = rounded;
  Record(slot).Dirty = true;
}

void ToggleLumaOnly(int slot) {
  if (!IsImageSlot(slot))
    return;
  TDisplaySettings &ds = Record(slot);
  // Luma-only and separate channels exclude each other: this drops the separate settings, and
  // SelectSeparateChannel clears LumaOnly.
  DropSeparateSettings(slot);
  ds.LumaOnly = !ds.LumaOnly;
  ds.Dirty = true;
}

void SelectSeparateChannel(int slot, int channel) {
  if (!IsImageSlot(slot) || channel < 1 || channel > 3)
    return;
  TDisplaySettings &ds = Record(slot);
  ds.SeparateChannel = channel;
  ds.LumaOnly = false;
  ds.Dirty = true;
}

// ---- Pop-up commands ----

void ScaleLevelsToBitDepth(int slot, int tag) {
  if (!IsImageSlot(slot) || tag < 0 || tag > 2)
    return;
  // Tags 0, 1 and 2 stand for 8, 12 and 16 bits and give 255, 4095 and 65535.
  const double top = std::ldexp(1.0, 8 + 4 * tag) - 1.0;
  for (int b = FirstEditedBlock(slot); b <= LastEditedBlock(slot); ++b) {
    TChannelLevels &c = Record(slot).Channels[static_cast<std::size_t>(b - 1)];
    c.Black = 0.0f;
    c.White = static_cast<float>(top);
  }
  // The levels are set before this recount because they form the axis when RangeFollowsLevels is
  // on.
  if (ScaleRangeForBitDepth(slot, top))
    ComputeHistogram(slot, false, false);
}

void SetBlackToZero(int slot) {
  if (!IsImageSlot(slot))
    return;
  TDisplaySettings &ds = Record(slot);
  for (int b = FirstEditedBlock(slot); b <= LastEditedBlock(slot); ++b)
    ds.Channels[static_cast<std::size_t>(b - 1)].Black = 0.0f;
  // Decided before RangeLow is lowered; tested afterwards, the change would go unnoticed.
  const bool recount = ds.RangeLow > 0.0f || ds.RangeFollowsLevels;
  if (ds.RangeLow > 0.0f)
    ds.RangeLow = 0.0f;
  if (recount)
    ComputeHistogram(slot, false, false);
}

void AutoScaleLevels(int slot) {
  if (!IsImageSlot(slot))
    return;
  const TDisplaySettings &ds = Record(slot);
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  // The recount is skipped if the range already runs from the image minimum to its maximum and the
  // axis does not follow the levels.
  if (img.MinValue != ds.RangeLow || img.MaxValue != ds.RangeHigh || ds.RangeFollowsLevels)
    ComputeHistogram(slot, true, true);
  AutoLevels(slot, false);
}

int ApplyStretchToCopy() {
  const int source = ActiveSlot();
  const int target = FindFreeSlot();
  // No image or no free slot: no copy, and SourceSlot/ResultSlot (perhaps a live preview's)
  // are not ours to touch.
  if (!IsImageSlot(source) || target < 1)
    return -1;
  const int oldSource = SourceSlot, oldResult = ResultSlot;
  const auto restore = [&] {
    SourceSlot = oldSource;
    ResultSlot = oldResult;
  };
  bool made = false;
  try {
    // The free slot was looked up beforehand, so a copy that landed elsewhere counts as a failure.
    made = DuplicateActiveImage() && ResultSlot == target && IsUsedSlot(target);
  } catch (const std::bad_alloc &) {
    // A copy left without a window is released, so that a failed attempt does not keep the slot
    // occupied.
    if (IsUsedSlot(target) && !SlotHasWindow[static_cast<std::size_t>(target)])
      ReleaseSlot(target);
    restore();
    throw;
  }
  if (!made || !ApplyDisplayCurveToData(target, 65535.0)) {
    if (IsUsedSlot(target) && !SlotHasWindow[static_cast<std::size_t>(target)])
      ReleaseSlot(target);
    restore();
    return -1;
  }
  ComputeHistogram(target, false, false);
  ShowImageWindow(target);
  RefreshHistogramWindow();
  DropUndoFrames(target);
  restore();
  return target;
}

// ---- Views that show the slot ----

void RefreshDependentViews(int slot) {
  if (!IsImageSlot(slot))
    return;
  if (ToolSlot == slot)
    ToolBackupBitmap.Release();
  // Dirty and the shared block must be set before the redraw, which would otherwise work from the
  // old settings.
  Record(slot).Dirty = true;
  ShareCommonBlock(slot);
  RedrawImage(slot);
  // A handler may add or remove handlers: it runs over a copy.
  const std::vector<TDependentView> views = g_dependentViews;
  // A handler removed by an earlier one in this pass is still called, and one added during the
  // pass waits for the next.
  for (const TDependentView &v : views)
    if (v.Handler)
      v.Handler(slot);
}

int AddDependentViewsHandler(std::function<void(int slot)> handler) {
  const int id = g_nextDependentId++;
  g_dependentViews.push_back({id, std::move(handler)});
  return id;
}

void RemoveDependentViewsHandler(int id) {
  // An unknown or already removed id matches nothing and is ignored.
  std::erase_if(g_dependentViews, [id](const TDependentView &v) { return v.Id == id; });
}

// Tells whether a held arrow key should act on this tick. The first tick acts, ticks 2 to 7 are
// held back, and from the 8th on each one acts. Key 0 resets the count, so pressing the same key
// again acts at once.
bool ArrowKeyTick(THistogramView &v, int key) {
  if (key == 0) {
    v.ArrowRepeat = 0;
    v.LastArrowKey = 0;
    return false;
  }
  if (key != v.LastArrowKey) {
    v.LastArrowKey = key;
    v.ArrowRepeat = 1;
    return true;
  }
  v.ArrowRepeat = std::min(v.ArrowRepeat + 1, 8);
  return v.ArrowRepeat > 7;
}

} // namespace quenlith
