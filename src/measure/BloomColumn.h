#pragma once
// Bloom columns. A CCD without anti-blooming runs the charge that a saturated star collects
// beyond the full well along its column, up and down, filling pixel after pixel to the full
// well; only the last pixel at each end of the run is filled in part. On the image the star's
// clipped core grows a clipped line, one to a few pixels wide, often far longer than the
// star. It is no hit, no cosmic-ray track and no trail, and neither the clipped line nor its
// partly filled ends show the star's profile: the star is placed by what remains, its
// unclipped wings around the core and beside the line. The rule finds such a line along the
// columns or, for a turned sensor, along the rows. Raw mosaic data is not read.
#include "core/Statistics.h"

#include <cstddef>
#include <vector>

namespace quenlith {

// A clipped area is a bloom when, along one axis, it is at least BloomMinRun pixels longer at
// each end than its widest part (the star's core) is wide, that part at least
// BloomMinCoreWidth wide; when the light across it (within BloomSideReach pixels beside the
// widest part) stands BloomCoreExcess times higher at the star than it typically does along
// the line (a clipped trail is even); and when it stands ClippedTopMinHeight times the noise
// above the area's median. Pixels count as clipped within ClippedTopSpread of the height
// below the area's BloomTopRank-th brightest pixel (a few outliers above the clip level, a
// flat's uneven clipped top, are passed over); beyond each end of every line of it
// BloomEndPixels pixels carry the run's last charge.
inline constexpr int BloomMinRun = 3;
inline constexpr int BloomMinCoreWidth = 2;
inline constexpr int BloomSideReach = 4;
inline constexpr double BloomCoreExcess = 1.15;
inline constexpr int BloomTopRank = 5;
inline constexpr int BloomEndPixels = 2;

struct TBloomColumn {
  bool Vertical = true;            // along the columns (x fixed), else along the rows
  double CoreX = 0, CoreY = 0;     // the middle of the clipped core (view coordinates)
  int CoreWidth = 0;               // clipped pixels across the line there
  int Length = 0;                  // clipped pixels along it, within the area
  double Level = 0;                // the value from which pixels count as clipped
  std::vector<std::size_t> Pixels; // view indices (y * Stride + x), ascending: the clipped
                                   // pixels and the partly filled ones beyond each end
};

// The bloom columns of the area x0..x1, y0..y1 (clamped into the view). noise <= 0: measured
// from the area's neighbour differences. None when the area holds no clipped line.
std::vector<TBloomColumn> FindBloomColumns(const TPlaneView &view, int x0, int x1, int y0, int y1, float noise);

// The pixels of all bloom columns of the area (FindBloomColumns), as a mask of the area
// (clamped into the view; the bounds are returned clamped): entry (y - y0) * (x1 - x0 + 1) +
// (x - x0) is BloomMaskPixel on a bloom pixel, BloomMaskBeside within grow pixels (every
// way) of one, else 0. Empty when there is none.
inline constexpr char BloomMaskPixel = 2;
inline constexpr char BloomMaskBeside = 1;
std::vector<char> BloomMask(const TPlaneView &view, int &x0, int &x1, int &y0, int &y1, float noise, int grow);

// The levels of an area the bloom search judges by: the median of its valid pixels and the
// BloomTopRank-th highest of them. A search that reads the area's median anyway hands them
// on (AreaLevels of the valid pixels, which it reorders) rather than have them selected
// again.
struct TAreaLevels {
  bool Valid = false; // at least 16 valid pixels
  double Sky = 0, Top = 0;
};
TAreaLevels AreaLevels(std::vector<float> &values);
std::vector<char> BloomMask(const TPlaneView &view, int &x0, int &x1, int &y0, int &y1, float noise, int grow,
                            const TAreaLevels &levels);

// Where the point search starts on a bloomed star: when (x, y) lies on a bloom column of the
// area (FindBloomColumns), it is moved to the middle of that column's core (rounded), for on
// the column every window is clipped alike and the star lies at its widest part. False, x and
// y unchanged, otherwise.
bool MoveToBloomCore(const TPlaneView &view, int x0, int x1, int y0, int y1, float noise, int &x, int &y);

} // namespace quenlith
