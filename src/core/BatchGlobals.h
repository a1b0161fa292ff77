#pragma once
// State of the batch engine that the image store and the shell read.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quenlith {

struct TWindowPosition {
  int Left = 0;
  int Top = 0;
};

// True while a batch run is active; other parts then suppress dialogs and redraws.
extern bool BatchRunning;
// Stop the batch run after the current step.
extern bool BatchStop;
// Where the next image window of a batch run is placed.
extern TWindowPosition BatchWindowPosition;
// While set, new windows are not moved to BatchWindowPosition even during a batch run.
extern bool BatchPlacementFlag;
// Set for a run whose registration works on planetary or lunar discs: reference points
// are disc centres instead of star centres.
extern bool BatchPlanetMode;
// The text of the batch window's "Rand:" field (disc edge threshold in percent).
extern std::string BatchEdgePercentText;
// Set while a run adds its images to a target registered with reference marks: the dark
// subtraction then marks hot pixels as no-data for the stacking to fill.
extern bool BatchStacksWithMarks;

// ---- Marks of the image windows that the batch engine uses ----
// While set (the batch engine sets it for its run), a left drag on a picture adds an extra
// rectangle instead of the yellow or aqua selection.
extern bool MultiShapeMode;
// Set whenever a mark of an image window is drawn, moved or removed; the batch engine and
// the filter dialogs clear it when they have taken the marks into account.
extern bool MarkersChanged;
// The batch engine's order of the extra rectangles (indices into a window's rectangles).
extern std::vector<std::uint16_t> MultiShapeOrder;
// Per slot 0..50, one point, one flag (1 when created) and one located flag (0 when created)
// for each extra rectangle of the slot's window; the rectangles themselves, in image
// coordinates, are SlotMarks[slot].Extra. The window keeps the four lists of a slot equally
// long. The registration keeps the located star centre in the point (sub-pixel), the star
// radius 1..5 in the flag, and sets the located flag once it has found the star.
struct TShapePoint {
  float X = 0;
  float Y = 0;
  bool operator==(const TShapePoint &) const = default;
};
extern std::array<std::vector<TShapePoint>, 51> MultiShapePoints;
extern std::array<std::vector<int>, 51> MultiShapeFlags;
extern std::array<std::vector<std::uint8_t>, 51> MultiShapeLocated;

// ---- Windows of the stacking tools that the shell's commands prepare ----
// The master-frame window works as the multifocus stacker ("Multifokus") instead of
// making master darks and flats.
extern bool MultifocusMode;
// The blink window's eight positions: the slot shown at each (-1 none) and whether its
// snapshot is shown.
inline constexpr int BlinkPositionCount = 8;
extern std::array<int, BlinkPositionCount> BlinkSlots;
extern std::array<bool, BlinkPositionCount> BlinkShown;
// Clears every position; position 1 := activeSlot and, when exactly two image windows
// exist, position 2 := the other one.
void PrepareBlinkPositions(int activeSlot);

} // namespace quenlith
