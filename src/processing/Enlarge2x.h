#pragma once
// x2 enlargements: edge-directed triangulation and its Nedi refinement.
//
// Both take a source slot and a destination slot that is a copy of the source (same size
// and planes); the destination is enlarged in place to 2W x 2H and source pixel (x, y)
// lands on (2x, 2y). Midpoints take the mean of their two neighbours (or the valid one),
// cell centres interpolate along the diagonal the grey image shows as an edge; NoData
// is written where no valid value can be formed. The triangulation pumps messages after
// each band of source rows and stops, returning false, when AbortRequested is set (the
// caller frees the destination). False, with nothing changed, when the slots do not fit
// or a side would reach 32768. Nedi re-estimates the cell centres and edge midpoints
// from the image's own patterns at twice the spacing; it keeps an 8-pixel frame (9 at the
// far edges) as the triangulation left it.
#include <cstdint>
#include <vector>

namespace quenlith {

bool Enlarge2xTri(int srcSlot, int dstSlot);
bool Enlarge2xNedi(int srcSlot, int dstSlot);

// The cell classes of the triangulation for a W x H grey plane with threshold t, after
// the majority smoothing: 0 interpolates along TL-BR, 2 along TR-BL, 1 takes the mean of
// the four corners. One entry per source pixel (the last column repeats the one before,
// the last row is 0); images below 2 x 2 are class 1 throughout.
std::vector<std::uint8_t> TriangulationClasses(const float *grey, int w, int h, float t);

} // namespace quenlith
