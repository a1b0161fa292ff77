#pragma once
// Filters on the shapes of stars and comets: shrinking star images by a soft erosion whose
// radius follows a local star measure ("Sternradius verkleinern", also a batch step), the
// rotational-gradient filter for comet structures around a marked nucleus ("Larson
// Sekanina"), and turning a horizontal star-trail exposure back into point stars
// ("Strichspur zurückrechnen"). Whole-image loops run on every core; results are the same
// on any number of threads. NoData pixels take no part and stay NoData.
#include "core/Slots.h"

#include <array>
#include <functional>
#include <string>

namespace quenlith {

// Shrinks the stars of the source into the target over the processing region (the whole
// image while a batch runs, else the target window's first selection), on the worked-on
// planes. A pixel is only ever lowered. hide (0..100) blends from the star measure to the
// full radius. AbortRequested ends the work after the current rows (FilterParamsChanged is
// then set). False when the images do not fit. Source and target are different images.
bool ReduceStarRadius(int sourceSlot, int targetSlot, bool horizontalOnly, float radius, float lowerThreshold,
                      float hide);

// The background b(p) of planes 1..3 that the Larson-Sekanina filter puts outside samples
// at; set by the start command from the source image.
extern std::array<float, 4> LarsonBackground;

// The start of the Larson-Sekanina filter: Started (the dialog shows), NoMark (the active
// window shows neither a selection nor a point mark; the message was shown), or Nothing
// (no active image, no free slot).
enum class TLarsonStart { Nothing, NoMark, Started };
TLarsonStart StartLarsonSekanina(const std::string &menuCaption);

// The filter itself on the work image's worked-on planes over region: centre (cx, cy),
// radial shift rs, rotation angle (radians), with smoothing over the arcs; samples are
// bilinear whatever the program's interpolation method (restored afterwards). Rows run on
// every core; progress (may return false to stop) is told between row bands the fraction done.
struct TLarsonParams {
  float CentreX = 0;
  float CentreY = 0;
  float RadialShift = 0;
  double Angle = 0;
  bool Smooth = false;
};
bool ApplyLarsonSekanina(int sourceSlot, int workSlot, const TImageRect &region, const std::array<bool, 4> &planes,
                         const TLarsonParams &params, const std::function<bool(double)> &progress = {});

// Turns a horizontal trail exposure of the source back into point stars in the work
// image, over the work window's first selection and the worked-on planes; trailWidth
// is the trail length in pixels (1..), threshold scales the noise. Progress "Berechne...".
bool BackCalculateStarTrail(int sourceSlot, int workSlot, int trailWidth, float threshold);

// Registers the bodies of functions 8, 16 and 21 and of function 20 (non-local means)
// with the generic filter dialog.
void InstallStarAndNlmFilterBodies();

} // namespace quenlith
