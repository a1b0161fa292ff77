#pragma once
// What lies beside a star and is no star: single-pixel hits (hot pixels, cosmic rays), hits of
// a few pixels and the tracks a cosmic ray draws at a slant, and the straight trails of
// satellites and aircraft. The point search, the star fit, the star-signal measure and the
// block correlation find them with the rules below and pass over them while they measure.
// The patches change a slot's pixels for a while: UI thread only.
#include "core/Plane.h"
#include "core/Slots.h"
#include "display/StarBox.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace quenlith {

// How far beyond the searched rectangle the star box may reach (cut around the brightest
// window, then moved onto the fitted centre): the reach in which hits and trails are judged
// around a point.
inline constexpr int StarBoxReach = 32;

// Whether pixel (x, y) of a w x h plane is a single-pixel hit (a cosmic ray or a hot pixel),
// which LocateStarPoint passes over while it searches: a lone peak far above the ring two
// steps out whose neighbours carry no star's wings. step is 1 for grey data and 2 for raw
// mosaic data (neighbours of the same colour). No star of 1.0 pixel FWHM or more on grey
// data, or of 2.0 pixels or more on raw mosaic data, is taken for a hit.
bool IsSinglePixelHit(const Plane &p, int w, int h, int x, int y, int step, float noise);
// The pixels (indices into the plane, ascending) of the rectangle (clamped into the plane)
// that LocateStarPoint and StarSignalAt pass over as hits: the single-pixel hits, on the sky
// and on a star (a pixel far above what the star's profile through its neighbours puts there,
// on the star's top or its slope, on grey data); the
// pixels of hits of more than one pixel, narrower across than any star (along one axis a
// pixel above both neighbours that carry less than three quarters of the wings of a star of
// the widths above), with the neighbours that stand out beside them; and on grey data the
// cosmic-ray tracks (long, narrow, even groups of pixels without a star's peak, or going on
// beyond a spike of their charge; also where they lie on a star's wing) with the pixels
// beside them. Sharp stars of those widths are no hit, however bright or faint; nor is the
// uneven top of a clipped star. A compact clump of three pixels at a slant looks like a
// star of 1.2-1.5 px and is not passed over.
std::vector<std::size_t> FindHitPixels(const Plane &p, int w, int h, int x0, int x1, int y0, int y1, int step,
                                       float noise);

// A straight trail (a satellite's or an aircraft's): the line Nx x + Ny y = Rho (unit normal,
// image pixel coordinates) and the Gaussian profile across it, Amp high above the sky and
// Sigma px wide.
struct TTrail {
  double Nx = 0, Ny = 1, Rho = 0, Amp = 0, Sigma = 1;
};
// The trail crossing the area x0..x1, y0..y1 (clamped into the plane) of grey data: joined
// pixels well above the noise along a straight line from one end of the area to the other,
// narrow, evenly bright along their length apart from what lies on them (a star, a hit), its
// profile fitted beside those. A star, a pair of stars, a double star, a star's wings or halo
// and a clipped top are no trail. False when there is none. noise <= 0: measured from the
// area's neighbour differences. The point search, the star-signal measure and the block
// correlation take such a trail out of the pixels they read (grey data only).
bool FindTrailAcross(const Plane &p, int w, int h, int x0, int x1, int y0, int y1, float noise, TTrail &trail);

// The trail found across the search area sx0..sx1, sy0..sy1 (FindTrailAcross) and the
// pixels of the rectangle x0..x1, y0..y1 (both clamped into the plane) with it taken out:
// Found false and no pixels when there is none.
struct TTrailCorrection {
  bool Found = false;
  TTrail Trail;
  std::vector<std::pair<std::size_t, float>> Pixels;
};
TTrailCorrection TrailCorrections(const Plane &p, int w, int h, int x0, int x1, int y0, int y1, int sx0, int sx1,
                                  int sy0, int sy1, float noise);

// Pixels of a plane changed for a while; they are put back when it ends, the last change
// first.
class TPlanePatch {
public:
  TPlanePatch() = default;
  void Set(Plane &p, std::size_t i, float v) {
    plane_ = &p;
    saved_.emplace_back(i, p[i]);
    p[i] = v;
  }
  ~TPlanePatch() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      (*plane_)[it->first] = it->second;
  }
  TPlanePatch(const TPlanePatch &) = delete;
  TPlanePatch &operator=(const TPlanePatch &) = delete;

private:
  Plane *plane_ = nullptr;
  std::vector<std::pair<std::size_t, float>> saved_;
};

// While it lives, the hits and tracks of a rectangle of a slot's plane (and of the reach of
// the star box around it) are replaced as FindHitPixels finds them (a single-pixel hit takes
// the median of its eight neighbours, one on a star what the star's profile through them puts
// there, the pixels of a wider hit or a track become no data), so that neither the
// brightest-window search nor the profile fit takes one for a star; on grey data a trail
// crossing that area is taken out first (TrailCorrections). The pixels are put back when it
// ends. Raw mosaic data is compared within its own colour (neighbours two apart)
// and is searched for no track and no trail.
class THitTrackTrailPatch {
public:
  THitTrackTrailPatch(int slot, int plane, int x0, int x1, int y0, int y1, float noise, bool rawMosaic);
  THitTrackTrailPatch(const THitTrackTrailPatch &) = delete;
  THitTrackTrailPatch &operator=(const THitTrackTrailPatch &) = delete;

private:
  TPlanePatch patch_;
};

// The hits of the area x0..x1, y0..y1 of a plane replaced in patch as the point search
// replaces them, judged against the noise of the area's own neighbour differences (step
// apart: raw mosaic data within its own colour).
void PassOverHits(Plane &p, int w, int h, int x0, int x1, int y0, int y1, int step, TPlanePatch &patch);

// The hits inside a star box (FindHitPixels within the star box's reach around it, judged
// against the noise of that area's neighbour differences step apart) passed over as the
// point search passes over them: in the fitted plane of the box a lone hit takes the median
// of its eight neighbours (one on a star what the star's profile puts there), a hit of more
// pixels becomes no data, so that neither the peak search nor the fit takes a hit for the
// star. The slot is not changed; on data already
// cleared nothing is found.
void PassOverBoxHits(int slot, TLockedpart &box, int step);

} // namespace quenlith
