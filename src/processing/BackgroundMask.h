#pragma once
// The painted mask of the background dialog and its computation. The mask holds one byte
// per image pixel: 0 free, 1 painted, 250 the automatic bright-area mask (249 its one-pixel
// border while it is being built), 255 the stroke being drawn. Strokes, their closing into
// filled polygons, the erasing of a connected area, the automatic bright-area mask and the
// flattening that leaves the masked areas out of the background estimate all live here;
// the dialog only paints the overlay (MaskOverlay) over its preview.
#include "core/Slots.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quenlith {

inline constexpr std::uint8_t MaskFree = 0;
inline constexpr std::uint8_t MaskPainted = 1;
inline constexpr std::uint8_t MaskAutoBorder = 249;
inline constexpr std::uint8_t MaskAuto = 250;
inline constexpr std::uint8_t MaskStroke = 255;
// A stroke of fewer points is discarded when the button is released.
inline constexpr int MaskPolygonMinPoints = 6;
// Histogram bins of the bright-area levels above which the levels are spread linearly.
inline constexpr std::int64_t BrightMaskMaxBins = std::int64_t{1} << 24;
inline constexpr int BrightMaskLevelCount = 99; // slider positions 0..98

struct TMaskBitmap {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Bytes;
  void Reset(int width, int height); // all free
  bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < Width && y < Height; }
  std::uint8_t &At(int x, int y) {
    return Bytes[static_cast<std::size_t>(y) * static_cast<std::size_t>(Width) + static_cast<std::size_t>(x)];
  }
  std::uint8_t At(int x, int y) const {
    return Bytes[static_cast<std::size_t>(y) * static_cast<std::size_t>(Width) + static_cast<std::size_t>(x)];
  }
};

struct TMaskPoint {
  int X = 0;
  int Y = 0;
  bool operator==(const TMaskPoint &) const = default;
};

// The stroke being drawn: its points in image coordinates and the pointer's last position.
struct TMaskStroke {
  std::vector<TMaskPoint> Points;
  TMaskPoint Last;
  bool Active = false;
};

// Left button down at image point (x, y): a new stroke starts there.
void StartMaskStroke(TMaskStroke &stroke, int x, int y);
// A line of stroke pixels (255) from (x0, y0) to (x1, y1), both clamped into the bitmap,
// one pixel per step along the longer axis; nothing when both are the same pixel. The
// start is not stored again when it is the last stored point.
void DrawMaskLine(TMaskBitmap &mask, TMaskStroke &stroke, int x0, int y0, int x1, int y1);
// The pointer moved to (x, y) with the button held: the line from the last point, which
// becomes (x, y).
void ExtendMaskStroke(TMaskBitmap &mask, TMaskStroke &stroke, int x, int y);
// Button released: a stroke of six points or more becomes a filled polygon, closed from its
// last point, and turns into painted mask (1); a shorter one is discarded.
void CloseMaskStroke(TMaskBitmap &mask, TMaskStroke &stroke);
// Right click: the connected area of set bytes under (x, y) becomes free. False when the
// pixel is free or outside.
bool EraseMaskArea(TMaskBitmap &mask, int x, int y);
// "Alle löschen".
void ClearMask(TMaskBitmap &mask);

// The 99 thresholds of the slider "Helle Bereiche maskieren" for the slot's brightness
// plane: level 0 masks nothing, higher positions mask more of the brightest pixels. A plane
// without range gives max + 1 everywhere.
std::array<float, BrightMaskLevelCount> BrightMaskLevels(int slot);
// The automatic mask for threshold: old automatic marks go, pixels of the brightness plane
// above it that are free become 250, with a border of one pixel; painted areas stay.
void ApplyBrightMask(TMaskBitmap &mask, int slot, float threshold);

// The mask sampled (nearest pixel) at outWidth x outHeight for painting over the preview.
void MaskOverlay(const TMaskBitmap &mask, int outWidth, int outHeight, std::vector<std::uint8_t> &out);

// "&Berechnen": result := source minus its background estimated without the masked pixels
// (radius 1..50, fraction 0.35), holes filled from their neighbours, smoothed, plus the 35 %
// level of the source. Progress in the result's window. False after a stop (the result is
// then a copy of the source again) or when the images do not fit.
bool ComputeMaskedFlatten(int srcSlot, int resultSlot, const TMaskBitmap &mask, int radius, const std::string &caption);

} // namespace quenlith
