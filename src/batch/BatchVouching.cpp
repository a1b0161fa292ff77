// The vouching for a later light's registration after its search, whatever the road (one
// or two marks, multipoint; brightness centroid or block correlation): the reference's
// field stars across the whole frame must stand where the light's registration puts them,
// the found points must be the marked stars, and the registration as a whole must place
// the frame precisely enough (RegistrationVouch.h has the judgement itself).
#include "batch/BatchControl.h"
#include "batch/BatchEngine.h"
#include "batch/Drizzle.h"
#include "batch/RegistrationVouch.h"
#include "batch/StackFiles.h"
#include "core/BatchGlobals.h"
#include "core/RowOps.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "measure/HitsAndTrails.h"
#include "measure/ImageTransfer.h"
#include "measure/ReferencePoints.h"
#include "measure/RegistrationTransforms.h"
#include "measure/StarFit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace quenlith {

namespace {

std::size_t S(int v) {
  return static_cast<std::size_t>(v);
}

// A reference field star fitted under this share of the frame's stars' median width is a hit
// (a hit of a few pixels fits about a pixel wide; a sharp star resampled keeps half the width).
constexpr double FieldHitWidthShare = 1.0 / 3;

// A field star of the reference as the vouching measures it: with the hits and trails around
// it passed over (StarSignalAt); on a raw colour mosaic with the hits in its box passed over
// within each colour (MeasureStarSignal), as a light's field stars are. The patch of the frame
// around it compares a raw pixel with neighbours of other colours: a star's brighter pixels
// stand out as hits do, and passing over them cuts the star's profile, its centre off by many
// times its error, the same for every light (the fits of the lights' misses read that as the
// field).
TStarSignal FieldStarSignal(int slot, float x, float y, float noise, bool mosaic) {
  return mosaic ? MeasureStarSignal(slot, x, y) : StarSignalAt(slot, x, y, noise);
}

// No light's field is scaled by more than this against the reference's (a focal reducer
// taken off between lights aside).
constexpr double MaxFieldScale = 2.0;

// A marked star (the reference's or where a light's point lies) as the vouching compares it
// with its partner: with the hits and trails around it passed over (StarSignalAt); on a raw
// colour mosaic its box levelled colour by colour (TLevelledMosaicFits), so that the brighter
// colours' sky under a faint mark is not read as its flux (a blurred light's read half again
// as bright, and its points were judged not to be on the marked stars).
TStarSignal MarkSignalAt(int slot, TPointF at, float noise, bool mosaic) {
  const TLevelledMosaicFits levelled(mosaic);
  return StarSignalAt(slot, at.X, at.Y, noise);
}

// A registration as a map from the reference onto the light: x' = Tx + A x - B y,
// y' = Ty + B x + A y, plus the warp grid where it is used.
struct TFieldMap {
  double Tx = 0, Ty = 0, A = 1, B = 0;
  bool Warp = false;
  TPointF operator()(TPointF p) const {
    double x = Tx + A * p.X - B * p.Y, y = Ty + B * p.X + A * p.Y;
    if (Warp) {
      const TWarpCell d = WarpDisplacement(static_cast<int>(std::lround(p.X)), static_cast<int>(std::lround(p.Y)));
      x += d.Dx;
      y += d.Dy;
    }
    return {static_cast<float>(x), static_cast<float>(y)};
  }
};

TFieldMap MapOfPoints(int marks, const TAlignmentPoints &p) {
  const TTransferTransform t = TransferTransform(std::min(marks, 2), p.P1A, p.P2A, p.P1B, p.P2B);
  if (t.WholePixel)
    return {static_cast<double>(t.ShiftX), static_cast<double>(t.ShiftY), 1, 0, false};
  return {t.Tx, t.Ty, t.A, t.B, false};
}

TFieldMap MapOfTransform(const TMarkTransform &t, bool warp) {
  return {t.OffsetX, t.OffsetY, t.A, t.B, warp};
}

// How far from where the field puts a reference field star (at) it is searched in the light:
// what the road allows at its distance from the nearest mark, or the widest window (whole px).
double FieldSearchReach(TMarkRoad road, TPointF at, const std::vector<TPointF> &marks, bool widest) {
  double nearest = marks.empty() ? 0.0 : 1e30;
  for (const TPointF &m : marks)
    nearest = std::min(nearest, std::hypot(static_cast<double>(at.X) - m.X, static_cast<double>(at.Y) - m.Y));
  return std::ceil(widest ? FieldWindowLimit : FieldAllowance(road, nearest));
}

// The field stars of the reference in the current light where map puts them, each searched
// within what the road allows at its distance from the nearest mark; their expected heights
// follow the marked stars' flux and width ratios.
std::vector<TFieldSample> SampleField(int slot, TMarkRoad road, const std::vector<TFieldStar> &field, const TFieldMap &map,
                                      const std::vector<TPointF> &marks, double flux, double widths,
                                      bool widest = false) {
  std::vector<TFieldSample> samples;
  for (const TFieldStar &s : field) {
    TFieldSample f;
    f.Reference = {s.X, s.Y};
    f.Predicted = map(f.Reference);
    f.Expected = s.Height * flux * widths * widths;
    const int radius = static_cast<int>(FieldSearchReach(road, f.Reference, marks, widest));
    f.Measured = LocateFieldStar(slot, f.Predicted.X, f.Predicted.Y, radius, f.Star);
    samples.push_back(f);
  }
  return samples;
}

// Scales the expected heights by the median ratio of the found heights to them.
void ScaleToFoundStars(std::vector<TFieldSample> &samples) {
  std::vector<double> ratios;
  for (const TFieldSample &f : samples)
    if (f.Measured && f.Star.Found && f.Expected > 0)
      ratios.push_back(f.Star.Height / f.Expected);
  const double scale = std::clamp(MedianOf(ratios, 1.0), 0.0, 1.5);
  for (TFieldSample &f : samples)
    f.Expected *= scale;
}

// How bright the light's field stars stand against the reference's: the median ratio of the
// heights found to the reference's (0 when none was found).
double FieldHeightRatio(const std::vector<TFieldSample> &samples, const std::vector<TFieldStar> &field) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < samples.size() && i < field.size(); ++i)
    if (samples[i].Measured && samples[i].Star.Found && field[i].Height > 0)
      ratios.push_back(samples[i].Star.Height / field[i].Height);
  return MedianOf(ratios, 0.0);
}

// Whether a straight trail (a satellite's, an aircraft's) crosses the light's star within the
// reach of its fit (three widths, at least 8 px): grey data only.
bool TrailOverStar(int slot, const TStarSignal &star, float noise) {
  if (BayerSpecial)
    return false;
  const FIT &img = SlotImage[S(slot)];
  const int reach = std::max(8, static_cast<int>(std::ceil(3 * star.Fwhm)));
  const int cx = static_cast<int>(std::lround(star.X)), cy = static_cast<int>(std::lround(star.Y));
  TTrail trail;
  return FindTrailAcross(img.Planes[S(BrightnessPlane(slot))], img.Width, img.Height, cx - reach, cx + reach,
                         cy - reach, cy + reach, noise, trail);
}

// Whether a straight trail crosses the window of a field star searched reach px about at
// (TrailOverStar's reach: at least 8 px).
bool TrailOverWindow(int slot, TPointF at, double reach, float noise) {
  TStarSignal window;
  window.X = at.X;
  window.Y = at.Y;
  window.Fwhm = std::max(reach, 0.0) / 3;
  return TrailOverStar(slot, window, noise);
}

// How far a mark's search reached around where the light before put it: half the largest of
// the reference's mark rectangles (0 where none is shown).
int MarkSearchReach(const TSlotMarks &marks) {
  int reach = 0;
  const auto take = [&](bool shown, const TImageRect &r) {
    if (shown)
      reach = std::max({reach, (r.Right - r.Left + 1) / 2, (r.Bottom - r.Top + 1) / 2});
  };
  take(marks.Shape1Visible, marks.Shape1);
  take(marks.Shape2Visible, marks.Shape2);
  for (const TImageRect &r : marks.Extra)
    take(true, r);
  return reach;
}

// The highest pixel within reach of (x, y) whose four direct neighbours carry a quarter of its
// height above the window's lowest pixel (no single hot or hit pixel); false where none.
bool BrightestPeakWithin(int slot, TPointF at, int reach, TPointF &peak) {
  const FIT &img = SlotImage[S(slot)];
  const Plane &p = img.Planes[S(BrightnessPlane(slot))];
  const int x0 = std::max(1, static_cast<int>(std::lround(at.X)) - reach);
  const int x1 = std::min(img.Width - 2, static_cast<int>(std::lround(at.X)) + reach);
  const int y0 = std::max(1, static_cast<int>(std::lround(at.Y)) - reach);
  const int y1 = std::min(img.Height - 2, static_cast<int>(std::lround(at.Y)) + reach);
  if (x0 > x1 || y0 > y1)
    return false;
  const auto v = [&](int x, int y) { return p[S(y) * S(img.Width) + S(x)]; };
  float low = std::numeric_limits<float>::infinity();
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x)
      if (IsValid(v(x, y)))
        low = std::min(low, v(x, y));
  float best = -std::numeric_limits<float>::infinity();
  bool found = false;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const float h = v(x, y) - low;
      if (!IsValid(v(x, y)) || !(v(x, y) > best))
        continue;
      const float around = v(x - 1, y) + v(x + 1, y) + v(x, y - 1) + v(x, y + 1) - 4 * low;
      if (!(around / 4 >= 0.25f * h))
        continue;
      best = v(x, y);
      peak = {static_cast<float>(x), static_cast<float>(y)};
      found = true;
    }
  return found;
}

// A field star found on the edge of the window it was searched in may peak beyond it: the
// window's brightest pixel is its flank, and the centre drawn from it lies inside, up to a
// pixel and more short of the star (a field turned 1.5 degrees, searched at a shift: stars 21
// px from where the shift puts them found 1.2-1.6 px off). Such a star shows that the field
// stands about there, not where it stands: the samples left once these are set aside.
std::vector<TFieldSample> StarsWithinWindows(std::vector<TFieldSample> samples, TMarkRoad road,
                                             const std::vector<TPointF> &marks, bool widest) {
  for (TFieldSample &f : samples) {
    if (!f.Measured || !f.Star.Found)
      continue;
    // (The window as LocateFieldStar searches it: whole pixels about the rounded place, at
    // most 20 px either way.)
    const double edge = std::clamp(FieldSearchReach(road, f.Reference, marks, widest), 0.0, 20.0) - 0.5;
    if (std::abs(f.Star.X - std::nearbyint(f.Predicted.X)) >= edge ||
        std::abs(f.Star.Y - std::nearbyint(f.Predicted.Y)) >= edge)
      f.Star.Found = false;
  }
  return samples;
}

// Whether the field judged at map (followed) puts every marked star within FieldInlierLimit
// of the point found for it: the field as judged, or the field fitted again to the stars
// found within their windows (StarsWithinWindows, FieldTurnMinStars or more of them present).
// A turned field fitted with stars found at their windows' edges, their centres drawn inward,
// bends away from the marks beyond them (a mark 400 px past the field's stars placed 2.3 px
// off its point, which its star stood on); without them it places the mark at its point. (The
// stars set aside may also have kept astray ones out of the fit: the field as judged still
// counts.)
bool FieldHoldsPoints(const TFieldVerdict &verdict, const std::vector<TFieldSample> &samples, TMarkRoad road,
                      bool widest, const TFieldMap &map, const std::vector<TPointF> &referencePoints,
                      const std::vector<TPointF> &imagePoints, int width, int height) {
  if (!verdict.Judged || !verdict.Follows)
    return false;
  const auto holds = [&](const TFieldVerdict &field) {
    for (std::size_t i = 0; i < referencePoints.size() && i < imagePoints.size(); ++i) {
      const TPointF at = map(referencePoints[i]), residual = MarkResidualAt(field, referencePoints[i]);
      if (!(std::hypot(imagePoints[i].X - at.X - residual.X, imagePoints[i].Y - at.Y - residual.Y) <= FieldInlierLimit))
        return false;
    }
    return true;
  };
  if (holds(verdict))
    return true;
  const TFieldVerdict inside = JudgeField(StarsWithinWindows(samples, road, referencePoints, widest), width, height);
  return inside.Present >= FieldTurnMinStars && holds(inside);
}

// Whether the field stands within the marks' search reach of where the light before put it,
// and a point stands off where that field puts its marked star: the point left its star (a
// trail or a hit inside the window drew it away), the field neither moved nor turned. The
// brightest reference field stars each give a shift (to the brightest peak within reach of
// where the light before put it), and the field is judged again there. Of the fields found
// so, the one the most stars stand in decides: a turned field leaves half its stars within
// their windows around more than one shift, each with its own fit, and only the shift the
// field turned about holds them all (a star a shift comes from may be a neighbour of its own).
inline constexpr std::size_t ReachStars = 5;
bool PointLeftFieldInReach(int slot, TMarkRoad road, const std::vector<TFieldStar> &field, const TFieldMap &before,
                           const std::vector<TPointF> &referencePoints, const std::vector<TPointF> &imagePoints,
                           int reach, int width, int height) {
  if (reach <= 0)
    return false;
  std::vector<TPointF> shifts;
  for (std::size_t k = 0; k < field.size() && k < ReachStars; ++k) {
    const TPointF from = before({field[k].X, field[k].Y});
    TPointF peak;
    if (!BrightestPeakWithin(slot, from, reach, peak))
      continue;
    const TPointF shift{peak.X - from.X, peak.Y - from.Y};
    if (std::none_of(shifts.begin(), shifts.end(), [&](TPointF o) {
          return std::hypot(o.X - shift.X, o.Y - shift.Y) <= FieldInlierLimit;
        }))
      shifts.push_back(shift);
  }
  int most = 0;
  bool left = false;
  for (const TPointF &shift : shifts) {
    TFieldMap moved = before;
    moved.Tx += shift.X;
    moved.Ty += shift.Y;
    std::vector<TFieldSample> samples = SampleField(slot, road, field, moved, referencePoints, 1.0, 1.0, true);
    ScaleToFoundStars(samples);
    const TFieldVerdict verdict = JudgeField(samples, width, height);
    if (!verdict.Judged || !verdict.Follows || verdict.Present <= most)
      continue;
    most = verdict.Present;
    left = !FieldHoldsPoints(verdict, samples, road, true, moved, referencePoints, imagePoints, width, height);
  }
  return left;
}

// The field's stars present where the field puts them, each fitted in the light (the star
// fit's centre and error) beside the reference's fit of it; a star that either fit does not
// find, or finds clipped, is left out, and so is one a trail crosses (the fit follows the
// trail's light a pixel or more along it). (Hits are not looked for around each: a star a
// ray moved is set aside by what its fit is used for.)
// The fit may run from a faint star to a brighter neighbour: it must stand where the other
// fits stand. Where the light's points lie several pixels off, each star is found at the edge
// of its window, its brightest pixels' centre pulled towards the window's centre (3.6 px off
// for a light 5.8 px off), and the field those centres follow lies short of where the fits
// stand, all of them alike. Each fit is therefore compared with the offset from that field
// that most fits share (within FieldInlierLimit of one another); where no two share one, with
// the field itself.
struct TFittedStar {
  std::size_t Sample = 0;
  TStarSignal Light;
};
std::vector<TFittedStar> FitPresentStars(int slot, const std::vector<TFieldSample> &samples,
                                         const std::vector<TStarSignal> &fits, const TFieldVerdict &field) {
  std::vector<TFittedStar> found;
  std::vector<TPointF> offsets; // each fit's centre beyond where the window's field puts it
  for (std::size_t i = 0; i < samples.size() && i < fits.size(); ++i) {
    const TFieldSample &f = samples[i];
    const TStarSignal &r = fits[i];
    if (!f.Measured || !f.Star.Found || !r.Found || r.Clipped)
      continue;
    const TPointF residual = FieldResidualAt(field, f.Reference);
    if (std::hypot(f.Star.X - f.Predicted.X - residual.X, f.Star.Y - f.Predicted.Y - residual.Y) > FieldInlierLimit)
      continue; // not present: another star, a hit
    const TStarSignal s = MeasureStarSignal(slot, f.Star.X, f.Star.Y);
    if (!s.Found || s.Clipped)
      continue;
    found.push_back({i, s});
    offsets.push_back({static_cast<float>(s.X - f.Predicted.X - residual.X),
                       static_cast<float>(s.Y - f.Predicted.Y - residual.Y)});
  }
  const auto apart = [](TPointF a, TPointF b) { return std::hypot(a.X - b.X, a.Y - b.Y); };
  TPointF shared{0, 0};
  std::size_t sharing = 1;
  for (const TPointF &o : offsets) {
    const std::size_t near = static_cast<std::size_t>(
        std::count_if(offsets.begin(), offsets.end(), [&](TPointF p) { return apart(o, p) <= FieldInlierLimit; }));
    if (near > sharing || (near == sharing && near > 1 && std::hypot(o.X, o.Y) < std::hypot(shared.X, shared.Y))) {
      shared = o;
      sharing = near;
    }
  }
  std::vector<TFittedStar> fitted;
  const float noise = SkyNoise(slot, BrightnessPlane(slot)) + 0.001f;
  for (std::size_t k = 0; k < found.size(); ++k)
    if (apart(offsets[k], shared) <= FieldInlierLimit && !TrailOverStar(slot, found[k].Light, noise))
      fitted.push_back(found[k]);
  return fitted;
}

// The largest residual of the field at the marks (MarkResidualAt).
double MarkMissOf(const TFieldVerdict &field, const std::vector<TPointF> &marks) {
  double miss = 0;
  for (const TPointF &a : marks) {
    const TPointF r = MarkResidualAt(field, a);
    miss = std::max(miss, std::hypot(static_cast<double>(r.X), static_cast<double>(r.Y)));
  }
  return miss;
}

// How far a field of few stars shows the marks off their stars, by the stars' fitted centres
// (FitPresentStars): a star's window gives the centre of its brightest pixels only, a pixel or
// two astray on a faint star, and the similarity through three such stars carries that several
// times over to a mark beyond them. Too few to tell one star pulled by a hit beside it from
// the others, each is left out in turn: a mark is off only where none of those fields puts it
// on its star. Fewer than FieldTurnMinStars stars fitted (a ray on one, another clipped)
// measure nothing of the marks (two fix a similarity that nothing checks: a reference centre
// half a pixel astray is carried twice as far to the mark): 0, and the light is judged by
// the rest (stacked unmeasured where nothing else measures it).
double FewStarsMarkMiss(int slot, const std::vector<TFieldSample> &samples, const std::vector<TStarSignal> &fits,
                        const TFieldVerdict &field, const TFieldMap &map, const std::vector<TPointF> &marks, int width,
                        int height) {
  std::vector<TFieldSample> fitted;
  for (const TFittedStar &star : FitPresentStars(slot, samples, fits, field)) {
    const TStarSignal &r = fits[star.Sample];
    TFieldSample f = samples[star.Sample];
    f.Reference = {static_cast<float>(r.X), static_cast<float>(r.Y)};
    f.Predicted = map(f.Reference);
    f.Star.X = static_cast<float>(star.Light.X);
    f.Star.Y = static_cast<float>(star.Light.Y);
    fitted.push_back(f);
  }
  const TFieldVerdict all = JudgeField(fitted, width, height);
  if (all.Present < FieldTurnMinStars)
    return 0;
  double miss = MarkMissOf(all, marks);
  for (std::size_t k = 0; fitted.size() >= 3 && k < fitted.size(); ++k) {
    std::vector<TFieldSample> others = fitted;
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(k));
    const TFieldVerdict without = JudgeField(others, width, height);
    if (without.Present >= 2)
      miss = std::min(miss, MarkMissOf(without, marks));
  }
  return miss;
}

// Whether a found point stands off its own star: beyond MarkMissLimit, by more than both
// centres' errors, from where the star's fit in the light puts it against where the
// reference's fit stands from its point (a, b: the registration's turn and scale). A faint
// star's fit centres a fraction of a pixel off its point, the same way in every light; a
// clipped top says little of its centre.
bool PointOffOwnStar(const std::vector<TStarSignal> &marked, const std::vector<TStarSignal> &found,
                     const std::vector<TPointF> &referencePoints, const std::vector<TPointF> &imagePoints, double a,
                     double b) {
  const std::size_t n = std::min({marked.size(), found.size(), referencePoints.size(), imagePoints.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const TStarSignal &r = marked[i], &f = found[i];
    if (!r.Found || !f.Found || r.Clipped || f.Clipped)
      continue;
    const double ox = r.X - referencePoints[i].X, oy = r.Y - referencePoints[i].Y;
    const double dx = f.X - imagePoints[i].X - (a * ox - b * oy);
    const double dy = f.Y - imagePoints[i].Y - (b * ox + a * oy);
    // NaN never passes.
    if (std::hypot(dx, dy) - FieldMissConfidence * std::hypot(r.PositionError, f.PositionError) > MarkMissLimit)
      return true;
  }
  return false;
}

// How far the field's stars show the light off: each star present where the field puts it
// is fitted in the light and compared with where map puts the reference's fitted centre
// (fluxRatio: the median of those fits' fluxes over the reference's, of the stars unclipped in
// both frames; 0 for none).
// One and two marks on a field too sparse for that, and multipoint where the reference's field
// is sparse (sparse): the marked stars (marked: the reference's fits, marks: the light's
// points) measure it with the field's stars (MeasureFewStarsMiss).
TFieldMiss FieldMissOf(int slot, TMarkRoad road, const std::vector<TFieldSample> &samples,
                       const std::vector<TStarSignal> &fits, const TFieldVerdict &field, const TFieldMap &map,
                       const std::vector<TPointF> &points, int width, int height,
                       const std::vector<TStarSignal> &marked = {}, const std::vector<TPointF> &marks = {},
                       double *fluxRatio = nullptr, bool sparse = false) {
  std::vector<TMissStar> stars;
  std::vector<double> ratios;
  for (const TFittedStar &star : FitPresentStars(slot, samples, fits, field)) {
    const TStarSignal &r = fits[star.Sample];
    const TStarSignal &s = star.Light;
    if (!r.Clipped && !s.Clipped && r.Flux > 0 && s.Flux > 0) // a clipped top holds no flux
      ratios.push_back(s.Flux / r.Flux);
    const TPointF reference{static_cast<float>(r.X), static_cast<float>(r.Y)};
    const TPointF predicted = map(reference);
    TMissStar m;
    m.Reference = reference;
    m.Dx = s.X - predicted.X;
    m.Dy = s.Y - predicted.Y;
    m.Error = std::hypot(r.PositionError, s.PositionError);
    if (road == TMarkRoad::Multipoint)
      m.Shares = WarpShares(points, reference);
    stars.push_back(std::move(m));
  }
  if (fluxRatio)
    *fluxRatio = MedianOf(ratios, 0.0);
  TFieldMiss miss =
      MeasureFieldMiss(road, stars, width, height, road == TMarkRoad::Multipoint ? points : std::vector<TPointF>{});
  if (!miss.TooFewStars || (road == TMarkRoad::Multipoint && !sparse))
    return miss;
  // Multipoint on a sparse field: every star against the points' similarity alone, the warp
  // (read where the measure reads the miss) taken from the field they show.
  TFieldMap similarity = map;
  similarity.Warp = false;
  std::vector<TPointF> warp;
  if (road == TMarkRoad::Multipoint) {
    for (TMissStar &m : stars) {
      const TPointF w = map(m.Reference), s = similarity(m.Reference);
      m.Dx += static_cast<double>(w.X) - s.X;
      m.Dy += static_cast<double>(w.Y) - s.Y;
      m.Shares.clear();
    }
    for (const TPointF &at : FewStarsMissPlaces(width, height)) {
      const TPointF w = map(at), s = similarity(at);
      warp.push_back({w.X - s.X, w.Y - s.Y});
    }
  }
  // Too few field stars: the marked stars measure the light too, each fitted in the light at
  // its point against where the registration puts the reference's fitted centre (multipoint:
  // the similarity, which does not hold them at their points). One and two marks take a marked
  // star clipped on the reference as well: its centre, fitted to its unclipped wings, is what
  // the registration holds at its point, and with the field's one other star it gives the
  // turn one mark misses (a frame of one bright clipped star and one field star, turned 0.2
  // degrees: 2.1 px off over its central 90 %, stacked unmeasured).
  for (std::size_t i = 0; i < marks.size() && i < marked.size() && i < points.size(); ++i) {
    const TStarSignal &r = marked[i];
    if (!r.Found || (r.Clipped && road == TMarkRoad::Multipoint))
      continue;
    const TStarSignal s = MeasureStarSignal(slot, marks[i].X, marks[i].Y);
    if (!s.Found || s.Clipped)
      continue;
    const TPointF predicted = similarity({static_cast<float>(r.X), static_cast<float>(r.Y)});
    TMissStar m;
    m.Reference = {static_cast<float>(r.X), static_cast<float>(r.Y)};
    m.Dx = s.X - predicted.X;
    m.Dy = s.Y - predicted.Y;
    m.Error = std::hypot(r.PositionError, s.PositionError);
    m.Marked = road != TMarkRoad::Multipoint;
    stars.push_back(std::move(m));
  }
  const TFieldMiss few = MeasureFewStarsMiss(road, stars, width, height, warp.empty() ? nullptr : &warp);
  return few.Measured ? few : miss;
}

// On a field too sparse to judge, a few stars seen but not all where a shift puts them (a light
// turned about one mark leaves a star far from it pixels off, one beside it in place): the
// marked stars stand where the points put them, and with them the few stars may follow a turn
// of the field. True where every star seen is present by the field through them all (field:
// that field), so that the few stars measure the light. A faint star's window gives the centre
// of its brightest pixels, a pixel or two astray of its star (2.5 px on a star 25 times the
// noise), which no turn follows: where the windows' centres follow none, the stars' fitted
// centres (fits: the reference's) are judged instead, and samples then holds them.
bool FewStarsFollowMarks(int slot, std::vector<TFieldSample> &samples, const std::vector<TStarSignal> &fits,
                         TMarkRoad road, const std::vector<TStarSignal> &marked, const std::vector<TStarSignal> &found,
                         const std::vector<TPointF> &referencePoints, const TFieldMap &map, int width, int height,
                         TFieldVerdict &field) {
  if (road == TMarkRoad::Multipoint)
    return false;
  const auto withMarks = [&](std::vector<TFieldSample> stars) {
    for (std::size_t i = 0; i < marked.size() && i < found.size() && i < referencePoints.size(); ++i) {
      if (!marked[i].Found || !found[i].Found)
        continue;
      TFieldSample m;
      m.Reference = referencePoints[i];
      m.Predicted = map(referencePoints[i]);
      m.Expected = 1;
      m.Measured = true;
      m.Star.Found = true;
      m.Star.X = m.Predicted.X; // the point is where the registration puts its mark
      m.Star.Y = m.Predicted.Y;
      m.Star.Height = 1;
      stars.push_back(m);
    }
    return JudgeField(stars, width, height);
  };
  const auto follows = [](const TFieldVerdict &f) { return f.TurnStars >= FieldTurnMinStars && f.Present == f.Seen; };
  const TFieldVerdict turned = withMarks(samples);
  if (follows(turned)) {
    field = turned;
    return true;
  }
  // (A star whose fit fails or is clipped keeps its window's centre.)
  std::vector<TFieldSample> fitted = samples;
  for (std::size_t i = 0; i < fitted.size() && i < fits.size(); ++i) {
    TFieldSample &f = fitted[i];
    const TStarSignal &r = fits[i];
    if (!f.Measured || !f.Star.Found || !r.Found || r.Clipped)
      continue;
    const TStarSignal s = MeasureStarSignal(slot, f.Star.X, f.Star.Y);
    if (!s.Found || s.Clipped)
      continue;
    f.Reference = {static_cast<float>(r.X), static_cast<float>(r.Y)};
    f.Predicted = map(f.Reference);
    f.Star.X = static_cast<float>(s.X);
    f.Star.Y = static_cast<float>(s.Y);
  }
  const TFieldVerdict byFits = withMarks(fitted);
  if (!follows(byFits))
    return false;
  field = byFits;
  samples = std::move(fitted);
  return true;
}

// Multipoint's warp grid where the field's stars are looked up (the cells around each star),
// not over the whole frame: the vouching reads it nowhere else, and the stacking builds the
// whole grid again. The cells are those of the whole grid, bit for bit.
void BuildWarpCellsAtFieldStars(int target, int work, const std::vector<TFieldStar> &field,
                               const std::vector<TStarSignal> &fits) {
  std::vector<TPointF> places;
  for (const TFieldStar &s : field)
    places.push_back({s.X, s.Y});
  for (const TStarSignal &f : fits)
    if (f.Found)
      places.push_back({static_cast<float>(f.X), static_cast<float>(f.Y)});
  BuildWarpCellsAt(target, work, places);
}

// Where the pairs nearest a place put it (each pair: a centre on the reference, the same
// star's centre in the light): the similarity through the NeighbourPairs pairs nearest it,
// and the root mean square of what that leaves of them. False with fewer than three.
constexpr std::size_t NeighbourPairs = 8;
bool PlacedByNeighbours(std::vector<std::pair<TPointF, TPointF>> pairs, TPointF at, TPointF &placed, double &scatter) {
  if (pairs.size() < 3)
    return false;
  const auto distance = [&](const std::pair<TPointF, TPointF> &p) {
    return std::hypot(static_cast<double>(p.first.X) - at.X, static_cast<double>(p.first.Y) - at.Y);
  };
  std::sort(pairs.begin(), pairs.end(), [&](const auto &p, const auto &q) { return distance(p) < distance(q); });
  pairs.resize(std::min(pairs.size(), NeighbourPairs));
  const double n = static_cast<double>(pairs.size());
  double ax = 0, ay = 0, bx = 0, by = 0;
  for (const auto &[a, b] : pairs) {
    ax += a.X / n;
    ay += a.Y / n;
    bx += b.X / n;
    by += b.Y / n;
  }
  // b - (bx, by) = s (a - (ax, ay)) with the complex s = re + i im, least squares.
  double re = 0, im = 0, spread = 0;
  for (const auto &[a, b] : pairs) {
    const double ux = a.X - ax, uy = a.Y - ay, vx = b.X - bx, vy = b.Y - by;
    re += ux * vx + uy * vy;
    im += ux * vy - uy * vx;
    spread += ux * ux + uy * uy;
  }
  if (!(spread > 0))
    return false;
  re /= spread;
  im /= spread;
  const auto map = [&](TPointF a) {
    const double ux = a.X - ax, uy = a.Y - ay;
    return TPointF{static_cast<float>(bx + re * ux - im * uy), static_cast<float>(by + im * ux + re * uy)};
  };
  double sum = 0;
  for (const auto &[a, b] : pairs) {
    const TPointF m = map(a);
    sum += std::pow(static_cast<double>(b.X) - m.X, 2) + std::pow(static_cast<double>(b.Y) - m.Y, 2);
  }
  scatter = std::sqrt(sum / n);
  placed = map(at);
  return std::isfinite(placed.X) && std::isfinite(placed.Y) && std::isfinite(scatter);
}

// Multipoint: whether a brightness or width that departs from the other points' (the
// identity check) is all that speaks against the points, while each departing point's star
// stands where its neighbours put the marked star: the field's stars present in the light
// and the other points' stars, by the similarity through those nearest it (not through the
// registration, whose warp follows a point onto a neighbour). Within half the star's width
// (less what that similarity leaves of its pairs) no other star stands apart from it: the
// point is on its marked star. (A large galaxy of the Hubble picture, 24 px wide beside two
// bright neighbours inside its fit's box, measured two thirds of its flux in a clear light
// dithered 30 px while its point lay within 0.08 px of it: the light was left out as "passen
// nicht".) The departing points are those without which the others agree; where no one
// point explains the departure, the identity check stands.
bool DepartingPointsOnTheirStars(const std::vector<TStarSignal> &marked, const std::vector<TStarSignal> &found,
                                 const std::vector<std::pair<TPointF, TPointF>> &fieldPairs) {
  if (marked.size() != found.size() || marked.size() < 3)
    return false;
  std::vector<char> departing(marked.size(), 0);
  for (std::size_t k = 0; k < marked.size(); ++k) {
    std::vector<TStarSignal> m = marked, f = found;
    m.erase(m.begin() + static_cast<std::ptrdiff_t>(k));
    f.erase(f.begin() + static_cast<std::ptrdiff_t>(k));
    departing[k] = JudgeStarIdentity(m, f) == TLeaveOutReason::None ? 1 : 0;
  }
  if (std::none_of(departing.begin(), departing.end(), [](char d) { return d != 0; }))
    return false;
  std::vector<std::pair<TPointF, TPointF>> pairs = fieldPairs;
  for (std::size_t j = 0; j < marked.size(); ++j)
    if (!departing[j] && marked[j].Found && found[j].Found)
      pairs.push_back({{static_cast<float>(marked[j].X), static_cast<float>(marked[j].Y)},
                       {static_cast<float>(found[j].X), static_cast<float>(found[j].Y)}});
  for (std::size_t k = 0; k < marked.size(); ++k) {
    if (!departing[k])
      continue;
    TPointF placed;
    double scatter = 0;
    if (!marked[k].Found || !found[k].Found ||
        !PlacedByNeighbours(pairs, {static_cast<float>(marked[k].X), static_cast<float>(marked[k].Y)}, placed, scatter))
      return false;
    const double off = std::hypot(found[k].X - placed.X, found[k].Y - placed.Y);
    const double width = std::min(marked[k].Fwhm, found[k].Fwhm);
    // NaN never passes.
    if (!(off + scatter <= width / 2))
      return false;
  }
  return true;
}

// Whether one of a sparse field's few stars seen (seen: how many) stands where map puts it:
// present in its window (JudgeField), or, where a hit beside it draws the window's brightest
// pixels off it, its star fit (the hits passed over) within the window, as bright as expected
// (FieldPresentShare of the reference's flux times expected).
bool FewStarsStand(int slot, TMarkRoad road, const std::vector<TFieldStar> &field, const std::vector<TStarSignal> &fits,
                   const TFieldMap &map, const std::vector<TPointF> &marks, double expected, bool widest, float noise,
                   int width, int height, int &seen) {
  const std::vector<TFieldSample> samples = SampleField(slot, road, field, map, marks, expected, 1.0, widest);
  const TFieldVerdict verdict = JudgeField(samples, width, height);
  seen = verdict.Seen;
  if (verdict.Present > 0)
    return true;
  for (std::size_t i = 0; i < samples.size() && i < fits.size(); ++i) {
    const TFieldSample &f = samples[i];
    if (!f.Measured || !(f.Expected >= FieldSeenNoise * f.Star.Noise) || !fits[i].Found || !(fits[i].Flux > 0))
      continue;
    const double reach = FieldSearchReach(road, f.Reference, marks, widest);
    const TStarSignal s = StarSignalAt(slot, f.Predicted.X, f.Predicted.Y, noise);
    if (s.Found && std::fabs(s.X - f.Predicted.X) <= reach && std::fabs(s.Y - f.Predicted.Y) <= reach &&
        s.Flux >= FieldPresentShare * expected * fits[i].Flux)
      return true;
  }
  return false;
}

// A sparse field's few stars (too few to judge the field) for a light its points pass:
// whether they stand where its registration puts them (FewStarsStand). Their expected
// heights follow the light's brightness as the marked stars measured it (brightness: the
// flux ratio times the squared width ratio), never above the reference's (a point on a
// brighter star than the marked one says nothing of the field's stars). None where one seen
// is there, or none is seen (too faint to tell: the light keeps what its points give it).
// Else, none of them there: StarsDiffer where one stands where the light before put the field
// (it stayed, the points left the marked stars), NotFound where none does either (the field
// moved or turned away: a meridian flip or a re-pointing whose point found another star).
TLeaveOutReason FewStarsAway(int slot, TMarkRoad road, const std::vector<TFieldStar> &field,
                             const std::vector<TStarSignal> &fits, const TFieldMap &map, const TFieldMap &before,
                             const std::vector<TPointF> &marks, double brightness, float noise, int width, int height) {
  const double expected = std::clamp(brightness, 0.0, 1.0);
  int seen = 0;
  if (FewStarsStand(slot, road, field, fits, map, marks, expected, false, noise, width, height, seen) || seen == 0)
    return TLeaveOutReason::None;
  return FewStarsStand(slot, road, field, fits, before, marks, expected, true, noise, width, height, seen)
             ? TLeaveOutReason::StarsDiffer
             : TLeaveOutReason::NotFound;
}

// One mark on a field too sparse to judge: whether the point lies on a bright field star and
// that field star's place, where the registration puts it, on the marked star (a meridian
// flip turns a frame of two bright stars about the point halfway between them, so that a
// shift that puts the marked star's point on the other star puts that star's place, 485 px
// away, about on the marked one: 7 px from it for a flip 0.8 degrees short of half a turn,
// 14 px for one 1.4 degrees short). Each of the two stars in the light (the point's, and the
// star fit within the widest window of the field star's place) stands nearer in brightness to
// the other's star on the reference than to its own, and their ratios to their own depart by
// more than two stars of one frame may (FluxRatioTolerance and three times their errors); thin
// cloud and seeing change both alike, and a trail beside a star brightens it alone. Only stars bright enough to place a light alone
// (PlacementMargin times both centres' errors within PlacementLimit: a faint star's flux
// carries its sky's and a trail's), neither clipped in the light, nor one a trail crosses. A
// marked star clipped on the reference gives less than its flux there: its ratio is the most
// the star's can be, and a field star brighter against it departs all the same.
bool PointAndFieldStarSwapped(int slot, TMarkRoad road, const std::vector<TStarSignal> &fits, const TFieldMap &map,
                              const std::vector<TPointF> &marks, const std::vector<TStarSignal> &marked,
                              const std::vector<TStarSignal> &found, float noise, bool mosaic) {
  const auto bright = [](const TStarSignal &a, const TStarSignal &b) {
    return PlacementMargin * std::hypot(a.PositionError, b.PositionError) <= PlacementLimit;
  };
  for (std::size_t k = 0; k < marked.size() && k < found.size(); ++k) {
    const TStarSignal &r = marked[k], &f = found[k];
    if (!r.Found || !f.Found || f.Clipped || !(r.Flux > 0) || !(f.Flux > 0) || !bright(r, f))
      continue;
    const double markRatio = std::log(f.Flux / r.Flux);
    for (const TStarSignal &fit : fits) {
      if (!fit.Found || fit.Clipped || !(fit.Flux > 0))
        continue;
      const TPointF reference{static_cast<float>(fit.X), static_cast<float>(fit.Y)};
      const TPointF at = map(reference);
      const TStarSignal s = FieldStarSignal(slot, at.X, at.Y, noise, mosaic);
      if (!s.Found || s.Clipped || !(s.Flux > 0) || !bright(fit, s) ||
          !(std::hypot(s.X - at.X, s.Y - at.Y) <= FieldSearchReach(road, reference, marks, true)) ||
          TrailOverStar(slot, s, noise))
        continue;
      const double fieldRatio = std::log(s.Flux / fit.Flux);
      const bool swapped = std::fabs(std::log(s.Flux / r.Flux)) < std::fabs(fieldRatio) &&
                           std::fabs(std::log(f.Flux / fit.Flux)) < std::fabs(markRatio);
      const double spread = std::sqrt(r.RelativeError * r.RelativeError + f.RelativeError * f.RelativeError +
                                      fit.RelativeError * fit.RelativeError + s.RelativeError * s.RelativeError);
      const double limit = std::log(FluxRatioTolerance) + 3 * spread;
      // NaN never passes.
      if (swapped && (fieldRatio - markRatio > limit || (!r.Clipped && markRatio - fieldRatio > limit)))
        return true;
    }
  }
  return false;
}

} // namespace

namespace {

// The frame's 2 x 2 blocks (bw across), each at its faintest pixel (NaN where one is not
// finite); empty for a free slot. A star's core fills its blocks; a hot pixel (a sensor leaves
// thousands, uncalibrated, 0.3 % of its pixels, all as bright in every light) or a cosmic ray
// is one pixel of its block.
std::vector<float> FaintestOfBlocks(int slot, int &bw) {
  bw = 0;
  if (!IsUsedSlot(slot))
    return {};
  const FIT &img = SlotImage[S(slot)];
  const int plane = BrightnessPlane(slot);
  if (plane < 1 || plane > 3 || img.Width < 2 || img.Height < 2)
    return {};
  const Plane &values = img.Planes[S(plane)];
  if (values.size() < S(img.Width) * S(img.Height))
    return {};
  bw = img.Width / 2;
  const int bh = img.Height / 2;
  std::vector<float> blocks(S(bw) * S(bh));
  ParallelRows(0, bh, [&](int first, int end) {
    for (int by = first; by < end; ++by) {
      const float *top = values.data() + S(2 * by) * S(img.Width);
      const float *bottom = top + S(img.Width);
      float *out = blocks.data() + S(by) * S(bw);
      for (int bx = 0; bx < bw; ++bx) {
        const float a = top[2 * bx], b = top[2 * bx + 1], c = bottom[2 * bx], d = bottom[2 * bx + 1];
        const bool finite = std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
        out[bx] = finite ? std::min(std::min(a, b), std::min(c, d)) : std::numeric_limits<float>::quiet_NaN();
      }
    }
  });
  return blocks;
}

// A frame's brightest star: the star fit at its brightest block (FaintestOfBlocks, so that hot
// pixels and rays do not decide it); not Found where no star is found there.
TStarSignal BrightestStar(int slot) {
  int bw = 0;
  const std::vector<float> blocks = FaintestOfBlocks(slot, bw);
  std::size_t at = blocks.size();
  for (std::size_t k = 0; k < blocks.size(); ++k)
    if (!std::isnan(blocks[k]) && (at == blocks.size() || blocks[k] > blocks[at]))
      at = k;
  if (at == blocks.size())
    return {};
  const float x = static_cast<float>(2 * (at % S(bw))) + 0.5f, y = static_cast<float>(2 * (at / S(bw))) + 0.5f;
  return StarSignalAt(slot, x, y, SkyNoise(slot, BrightnessPlane(slot)) + 0.001f);
}


} // namespace

// How bright a frame's stars stand: the 99.9th percentile above the median (the cores of its
// brighter stars over the sky) of the frame's 2 x 2 blocks, each at its faintest pixel
// (FaintestOfBlocks: hot pixels and cosmic rays do not decide the level); 0 for a free slot.
double FrameStarLevel(int slot) {
  int bw = 0;
  std::vector<float> blocks = FaintestOfBlocks(slot, bw);
  blocks.erase(std::remove_if(blocks.begin(), blocks.end(), [](float v) { return std::isnan(v); }), blocks.end());
  if (blocks.empty())
    return 0;
  const auto level = [&](double share) {
    const std::size_t k = std::min(blocks.size() - 1, static_cast<std::size_t>(share * static_cast<double>(blocks.size())));
    std::nth_element(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(k), blocks.end());
    return static_cast<double>(blocks[k]);
  };
  const double median = level(0.5), high = level(0.999);
  return std::max(0.0, high - median);
}

// Every road that places stars is vouched for; planet discs and the drift-measuring run
// register on something else.
bool TBatchEngine::JudgesStars() const {
  return !BatchPlanetMode && !DriftMeasureRun;
}

// The reference's marks: every multipoint mark, else the one or two marks of the star check;
// a cross marks a place, not a star the search looks for.
std::vector<TBatchEngine::TReferenceMark> TBatchEngine::ReferenceMarks() const {
  const int target = BatchTargetSlot;
  std::vector<TReferenceMark> marks;
  if (MultiShapeMode) {
    const auto &points = MultiShapePoints[S(target)];
    const std::size_t n = std::min(S(std::max(0, MultiMarkCount(target))), points.size());
    for (std::size_t i = 0; i < n; ++i)
      marks.push_back({{points[i].X, points[i].Y}, true});
    return marks;
  }
  const TSlotMarks &tm = SlotMarks[S(target)];
  for (int mark = 1; mark <= std::min(2, BatchMarkCount); ++mark) {
    const bool rect = mark == 1 ? tm.Shape1Visible && !tm.Point1Visible : tm.Shape2Visible && !tm.Point2Visible;
    marks.push_back({mark == 1 ? RegistrationPoints.P1A : RegistrationPoints.P2A, rect});
  }
  return marks;
}

TMarkRoad TBatchEngine::Road() const {
  return MultiShapeMode ? TMarkRoad::Multipoint : BatchMarkCount >= 2 ? TMarkRoad::TwoMarks : TMarkRoad::OneMark;
}

void TBatchEngine::MeasureReferenceStars() {
  ReferenceStars.clear();
  ReferenceField.clear();
  VouchedTransform = {};
  ReferenceBrightestFlux = 0;
  if (!JudgesStars())
    return;
  const int target = BatchTargetSlot;
  const float noise = SkyNoise(target, BrightnessPlane(target)) + 0.001f;
  std::vector<TFieldStar> marks;
  const bool mosaic = ShowsMosaicPattern(target, BrightnessPlane(target));
  for (const TReferenceMark &m : ReferenceMarks()) {
    ReferenceStars.push_back(m.Star ? MarkSignalAt(target, m.At, noise, mosaic) : TStarSignal{});
    marks.push_back({m.At.X, m.At.Y, 0});
  }
  ReferenceStarLevel = FrameStarLevel(target);
  // (A clipped top gives less than the star's flux: what a light's brightest star must reach.)
  const TStarSignal brightest = BrightestStar(target);
  ReferenceBrightestFlux = brightest.Found && brightest.Flux > 0 ? brightest.Flux : 0.0;
  ReferenceFieldStars(marks, noise, ReferenceField, ReferenceFieldFits);
  const auto measurable = std::count_if(ReferenceFieldFits.begin(), ReferenceFieldFits.end(),
                                        [](const TStarSignal &f) { return f.Found && !f.Clipped; });
  ReferenceSparse = measurable < FieldMissMinStars;
  ClearLightError = 0;
  if (ReferenceSparse) {
    int mark = 0, unmeasured = 0;
    const double error = ReferenceMarkError(mark, unmeasured);
    ClearLightError = std::isfinite(error) ? error : 0.0;
  }
}

// The reference's field stars away from marks, their centres as a light's stars are
// measured (so that the two compare), and their star fits (to measure how far a light's
// registration misses). A peak the star fit does not take for a star (a cosmic ray or a hot
// pixel of the reference alone, which a sparse field's empty cells offer as their brightest
// peaks) is no field star: no light shows it. Nor is a fit far narrower than the frame's stars
// (FieldHitWidthShare of the median width of the marked and field stars fitted unclipped): a
// cosmic ray of a few pixels in the reference alone, which the star fit takes for a star of
// about a pixel, is seen in no light and would count against every light's field.
void TBatchEngine::ReferenceFieldStars(const std::vector<TFieldStar> &marks, float noise, std::vector<TFieldStar> &field,
                                       std::vector<TStarSignal> &fits) const {
  const int target = BatchTargetSlot;
  const FIT &img = SlotImage[S(target)];
  field.clear();
  fits.clear();
  const bool mosaic = ShowsMosaicPattern(target, BrightnessPlane(target));
  std::vector<double> widths;
  const auto measured = [&widths](const TStarSignal &fit) {
    if (fit.Found && !fit.Clipped && fit.Fwhm > 0)
      widths.push_back(fit.Fwhm);
  };
  for (const TFieldStar &m : marks)
    measured(FieldStarSignal(target, m.X, m.Y, noise, mosaic));
  for (TFieldStar s : FindSpreadFieldStars(target, FieldGridColumns, FieldGridRows(img.Width, img.Height), marks)) {
    TFieldStarSample at;
    if (LocateFieldStar(target, s.X, s.Y, 1, at) && at.Found) {
      s.X = at.X;
      s.Y = at.Y;
    }
    const TStarSignal fit = FieldStarSignal(target, s.X, s.Y, noise, mosaic);
    if (!fit.Found)
      continue;
    measured(fit);
    field.push_back(s);
    fits.push_back(fit);
  }
  const double width = MedianOf(widths, 0.0);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < fits.size(); ++i) {
    if (!fits[i].Clipped && fits[i].Fwhm < FieldHitWidthShare * width)
      continue;
    field[kept] = field[i];
    fits[kept] = fits[i];
    ++kept;
  }
  field.resize(kept);
  fits.resize(kept);
}

// Whether none of the marked stars bright enough to place a light alone (PlacementMargin times
// both centres' errors within PlacementLimit) shows a star where the light before put it
// (before), two or more of them looked at: a star that stayed shows there however it was hit,
// blurred or clipped.
static bool MarksGoneFromBefore(int slot, const std::vector<TStarSignal> &marked,
                                const std::vector<TPointF> &referencePoints, const TFieldMap &before, float noise,
                                bool mosaic) {
  int looked = 0;
  for (std::size_t i = 0; i < marked.size() && i < referencePoints.size(); ++i) {
    const TStarSignal &r = marked[i];
    if (!r.Found || !(PlacementMargin * std::sqrt(2.0) * r.PositionError <= PlacementLimit))
      continue;
    if (MarkSignalAt(slot, before(referencePoints[i]), noise, mosaic).Found)
      return false;
    ++looked;
  }
  return looked >= 2;
}

TLeaveOutReason TBatchEngine::JudgeFoundPoints(const TAlignmentPoints &previous) {
  RoadDeparture = 0;
  PointOff = 0;
  FieldMiss = {};
  MeasuredMiss = {};
  FieldAstray = false;
  KeptByMeasure = false;
  const TMarkRoad road = Road();
  if (!JudgesStars() || ReferenceStars.empty()) {
    if (road != TMarkRoad::OneMark && !PointsAgreeWithReference())
      return TLeaveOutReason::Distances; // the points moved apart or together
    return TLeaveOutReason::None;
  }
  const int work = BatchWorkSlot;
  const int target = BatchTargetSlot;
  const FIT &img = SlotImage[S(target)];
  const float noise = SkyNoise(work, BrightnessPlane(work)) + 0.001f;
  // The marks: reference points, the light's points, the marked and the found stars.
  std::vector<TPointF> referencePoints, imagePoints;
  std::vector<TStarSignal> marked, found;
  if (road == TMarkRoad::Multipoint) {
    const auto &tp = MultiShapePoints[S(target)];
    const auto &ip = MultiShapePoints[S(work)];
    const std::size_t n = std::min({ReferenceStars.size(), tp.size(), S(MaxMarkPairs)});
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t j = MarkPairs[i];
      if (j >= ip.size())
        return TLeaveOutReason::Distances; // a mark without a partner is no registration
      referencePoints.push_back({tp[i].X, tp[i].Y});
      imagePoints.push_back({ip[j].X, ip[j].Y});
      marked.push_back(ReferenceStars[i]);
    }
  } else {
    for (std::size_t k = 0; k < ReferenceStars.size() && k < 2; ++k) {
      referencePoints.push_back(k == 0 ? RegistrationPoints.P1A : RegistrationPoints.P2A);
      imagePoints.push_back(k == 0 ? RegistrationPoints.P1B : RegistrationPoints.P2B);
      marked.push_back(ReferenceStars[k]);
    }
  }
  std::vector<double> fluxes, widths, errors;
  // The flux ratio of the marked star measured most precisely (the brightest, as a rule: a
  // point strayed from a faint star finds no better), and its relative error.
  double surest = 1.0, surestError = std::numeric_limits<double>::infinity();
  const bool mosaic = ShowsMosaicPattern(work, BrightnessPlane(work));
  for (std::size_t i = 0; i < marked.size(); ++i) {
    found.push_back(marked[i].Found ? MarkSignalAt(work, imagePoints[i], noise, mosaic) : TStarSignal{});
    const TStarSignal &r = marked[i], &f = found[i];
    // The registration ties the light's star to the reference's: both centres' errors count.
    errors.push_back(r.Found ? std::hypot(r.PositionError, f.PositionError) : 0.0);
    // A faint star's flux is too uncertain to scale the field's heights by.
    if (r.Found && f.Found && !r.Clipped && !f.Clipped && r.Flux > 0 && f.Flux > 0 && r.Fwhm > 0 && f.Fwhm > 0 &&
        std::hypot(r.RelativeError, f.RelativeError) <= FieldFluxError) {
      fluxes.push_back(f.Flux / r.Flux);
      widths.push_back(std::clamp(r.Fwhm / f.Fwhm, 0.2, 5.0));
      if (std::hypot(r.RelativeError, f.RelativeError) < surestError) {
        surestError = std::hypot(r.RelativeError, f.RelativeError);
        surest = fluxes.back();
      }
    }
  }
  if (fluxes.empty())
    for (std::size_t i = 0; i < marked.size(); ++i) {
      // A marked star clipped on the reference, not in the light: the reference's flux falls
      // short of the star's, so a light measured below FieldBrightLevel of it is dimmer still.
      const TStarSignal &r = marked[i], &f = found[i];
      if (r.Found && f.Found && r.Clipped && !f.Clipped && r.Flux > 0 && f.Flux > 0 &&
          std::hypot(r.RelativeError, f.RelativeError) <= FieldFluxError && f.Flux < FieldBrightLevel * r.Flux)
        surest = std::min(surest, f.Flux / r.Flux);
    }
  const double flux = MedianOf(fluxes, 1.0), width = MedianOf(widths, 1.0);

  TVouchInputs in;
  in.Road = road;
  in.FluxKnown = !fluxes.empty();
  TFieldMap map;
  if (road == TMarkRoad::Multipoint) {
    BuildWarpCellsAtFieldStars(target, work, ReferenceField, ReferenceFieldFits);
    if (ReferenceSparse) // (where the few stars' measure reads the miss)
      BuildWarpCellsAt(target, work, FewStarsMissPlaces(img.Width, img.Height));
    map = MapOfTransform(MarkTransform, true);
  } else {
    map = MapOfPoints(BatchMarkCount, RegistrationPoints);
  }
  std::vector<TFieldSample> samples = SampleField(work, road, ReferenceField, map, referencePoints, flux, width);
  in.Field = JudgeField(samples, img.Width, img.Height);
  if (ReferenceSparse && !in.FluxKnown && in.Field.Judged && !in.Field.Follows) {
    // No marked star gave the light's brightness (one clipped in the light alone: a sky lifted
    // under cloud takes its top to the clip), and the field's stars, expected as bright as the
    // reference's, stand too faint to count where the registration puts them: scaled to how
    // bright they are found there, they show whether the field follows.
    std::vector<TFieldSample> scaled = samples;
    ScaleToFoundStars(scaled);
    const TFieldVerdict field = JudgeField(scaled, img.Width, img.Height);
    if (field.Judged && field.Follows) {
      samples = std::move(scaled);
      in.Field = field;
    }
  }
  if (!in.Field.Judged && in.FluxKnown && flux < 1 / FoundStarsDimmer) {
    // The found points' brightness put every field star below sight. Under cloud the frame's
    // own stars are as dim as they; where the points lie on other, fainter stars (one mark
    // found by its centre after the light was re-pointed beyond the search window: a star
    // of 1/57 of the marked one's flux) they are not, and the frame's stars give the scale
    // (not the stars found where the points put the field: those may be any faint stars). A
    // blurred light's cores fall by the square of its focus (1.6x: 2.5x), within
    // FoundStarsDimmer.
    const double level = ReferenceStarLevel > 0 ? FrameStarLevel(work) / ReferenceStarLevel : 0.0;
    if (level > FoundStarsDimmer * flux && level > 1 / FoundStarsDimmer) {
      in.Field = JudgeField(SampleField(work, road, ReferenceField, map, referencePoints, level, 1.0), img.Width,
                            img.Height);
    }
  }
  if (!ReferenceSparse && !in.FluxKnown && in.Field.Judged && !in.Field.Follows && ReferenceStarLevel > 0) {
    // No marked star gave the light's brightness (a mark clipped on the reference: its fitted
    // flux does not scale the field), and the field's stars, expected as bright as the
    // reference's, stand too faint to count where the registration puts them. Under cloud the
    // frame's own stars are as dim as they: at the frame's star level they show whether the
    // field follows (a field moved or turned away does not follow at any level).
    const double level = FrameStarLevel(work) / ReferenceStarLevel;
    if (level > 0 && level < FieldBrightLevel) {
      std::vector<TFieldSample> dimmed = SampleField(work, road, ReferenceField, map, referencePoints, level, 1.0);
      const TFieldVerdict field = JudgeField(dimmed, img.Width, img.Height);
      if (field.Judged && field.Follows) {
        samples = std::move(dimmed);
        in.Field = field;
      }
    }
  }
  // Points no move, turn and scale of a field can carry the marks onto (both marks of a light
  // flipped by the meridian found on one star: the similarity through them shrinks the frame to
  // that star, where every field star it puts there stood "present") show no field at them.
  const double scale = std::hypot(map.A, map.B);
  if (in.Field.Judged && !(scale >= 1 / MaxFieldScale && scale <= MaxFieldScale))
    in.Field.Follows = false;
  const TFieldMap before =
      road == TMarkRoad::Multipoint ? MapOfTransform(VouchedTransform, false) : MapOfPoints(BatchMarkCount, previous);
  bool pointsOnBefore = false; // the field where the light before put it holds the marks at the points
  if (in.Field.Judged && !in.Field.Follows) {
    // Whether the field stayed about where it was (a dither or a drift of a few pixels)
    // or moved or turned away: searched in the widest windows.
    // The found points' brightness says nothing here (they may be on other stars): the
    // field's own stars give the scale.
    std::vector<TFieldSample> samples =
        SampleField(work, road, ReferenceField, before, referencePoints, 1.0, 1.0, true);
    ScaleToFoundStars(samples);
    in.FieldBefore = JudgeField(samples, img.Width, img.Height);
    pointsOnBefore = FieldHoldsPoints(in.FieldBefore, samples, road, true, before, referencePoints, imagePoints,
                                      img.Width, img.Height);
  }
  if (road != TMarkRoad::Multipoint && in.Field.Judged && in.Field.Follows) {
    // (Few stars: the similarity through their fitted centres, which follows a turned field.)
    in.MarkMiss = in.Field.Modelled ? MarkMissOf(in.Field, referencePoints)
                                    : FewStarsMarkMiss(work, samples, ReferenceFieldFits, in.Field, map,
                                                       referencePoints, img.Width, img.Height);
  }
  if (road != TMarkRoad::Multipoint && !(in.Field.Judged && in.Field.Follows))
    in.PointOffOwnStar = PointOffOwnStar(marked, found, referencePoints, imagePoints, map.A, map.B);
  in.Identity = JudgeStarIdentity(marked, found);
  for (std::size_t i = 0; i < marked.size(); ++i)
    if (marked[i].Found && !found[i].Found)
      in.PointsFound = false;
  in.Error = RegistrationError(road, referencePoints, errors, img.Width, img.Height);
  in.PointsAgree = road == TMarkRoad::OneMark || PointsAgreeWithReference();
  if (!in.PointsAgree && road == TMarkRoad::Multipoint && referencePoints.size() < S(SmoothFieldMinPoints) &&
      DepartsAsSmoothFieldCould(referencePoints, imagePoints)) {
    // Too few points to tell a smooth field from a jump: the field at the similarity alone
    // must depart from it at each point as the point does.
    const TFieldMap similarity = MapOfTransform(MarkTransform, false);
    // (searched as widely as two marks' similarity allows).
    const TFieldVerdict field = JudgeField(
        SampleField(work, TMarkRoad::TwoMarks, ReferenceField, similarity, referencePoints, flux, width), img.Width,
        img.Height);
    in.FieldExplainsPoints = field.Judged && field.Follows && field.Modelled;
    for (std::size_t i = 0; i < referencePoints.size() && in.FieldExplainsPoints; ++i) {
      const TPointF s = similarity(referencePoints[i]);
      const TPointF r = FieldResidualAt(field, referencePoints[i]);
      const double miss = std::hypot(static_cast<double>(imagePoints[i].X) - s.X - r.X,
                                     static_cast<double>(imagePoints[i].Y) - s.Y - r.Y);
      in.FieldExplainsPoints = miss <= DistanceToleranceMin;
    }
  }
  // How far the field's stars show the light off, where they stand where its registration
  // puts them.
  TFieldMiss miss;
  double fieldFlux = 0; // the median flux ratio of the field's stars fitted in the light
  // (A field too sparse to judge, every star seen present, by itself or with the marked stars
  // where the points put them: the few stars with the marked ones may still show the light off.)
  TFieldVerdict fewField = in.Field;
  bool fewAllPresent =
      !in.Field.Judged && in.Field.Seen > 0 &&
      (in.Field.Present == in.Field.Seen || FewStarsFollowMarks(work, samples, ReferenceFieldFits, road, marked, found,
                                                                referencePoints, map, img.Width, img.Height, fewField));
  if (!fewAllPresent && !in.Field.Judged && in.Field.Seen > in.Field.Present) {
    // A trail across a field star's window (a satellite's beside a faint star) puts the
    // window's brightest pixels on the trail, pixels from the star: that window says nothing
    // of where the star stands, and the others alone judge the few stars (and measure them).
    std::vector<TFieldSample> clear = samples;
    bool crossed = false;
    for (std::size_t i = 0; i < clear.size(); ++i) {
      TFieldSample &f = clear[i];
      const double width = i < ReferenceFieldFits.size() ? ReferenceFieldFits[i].Fwhm : 0.0;
      if (f.Measured && TrailOverWindow(work, f.Predicted,
                                        std::max(FieldSearchReach(road, f.Reference, referencePoints, false), 3 * width),
                                        noise)) {
        f.Measured = false;
        crossed = true;
      }
    }
    TFieldVerdict clearField = crossed ? JudgeField(clear, img.Width, img.Height) : in.Field;
    if (crossed && !clearField.Judged && clearField.Seen > 0 &&
        (clearField.Present == clearField.Seen ||
         FewStarsFollowMarks(work, clear, ReferenceFieldFits, road, marked, found, referencePoints, map, img.Width,
                             img.Height, clearField))) {
      fewAllPresent = true;
      fewField = clearField;
      samples = std::move(clear);
    }
  }
  if (((in.Field.Judged && in.Field.Follows) || fewAllPresent) && in.MarkMiss <= MarkMissLimit)
    miss = FieldMissOf(work, road, samples, ReferenceFieldFits, fewField, map, referencePoints, img.Width, img.Height,
                       marked, imagePoints, &fieldFlux, ReferenceSparse);
  if (miss.Measured && road == TMarkRoad::Multipoint)
    SeePointsByTheirStars(miss, marked, found, referencePoints, imagePoints, map.A, map.B, mosaic);
  in.Measured =
      miss.Measured && std::all_of(miss.PointSeen.begin(), miss.PointSeen.end(), [](char seen) { return seen != 0; });
  in.MeasuredWithin = in.Measured && miss.Miss <= PlacementLimit;
  // The marked stars bright enough to place a light alone, and whether each stands at its
  // point (not by a clipped found star's flux: a clipped top says little of the flux; a marked
  // star clipped on the reference gives less than its flux there, so a found star fainter than
  // that is fainter than the star: a point on a speck of the sky beside a flipped field's
  // bright star is not on it).
  for (std::size_t i = 0; i < marked.size(); ++i) {
    const TStarSignal &r = marked[i], &f = found[i];
    if (!r.Found || !(PlacementMargin * std::sqrt(2.0) * r.PositionError <= PlacementLimit))
      continue;
    const bool dimmer = !f.Clipped && r.Flux > 0 && f.Flux * FoundStarsDimmer < r.Flux;
    (!f.Found || dimmer ? in.BrightMarkLost : in.BrightMarkHeld) = true;
  }
  MeasuredMiss = miss;
  FieldAstray = in.Field.Judged && !in.Field.Follows;
  // (Their heights first; a light they measured whose stars stand lower, by their fluxes: a
  // blurred light's stars are as bright as the reference's and measure it as well.)
  in.FieldBright = FieldHeightRatio(samples, ReferenceField) >= FieldBrightLevel ||
                   (in.Measured && fieldFlux >= FieldBrightLevel);
  const bool keptByMeasure =
      in.Measured && in.FieldBright && !in.MeasuredWithin &&
      (PointsTooFaint(in) || (in.Identity != TLeaveOutReason::None && road != TMarkRoad::Multipoint));
  if (road == TMarkRoad::Multipoint && in.Identity != TLeaveOutReason::None && in.Field.Judged && in.Field.Follows) {
    std::vector<std::pair<TPointF, TPointF>> fieldPairs;
    for (const TFittedStar &star : FitPresentStars(work, samples, ReferenceFieldFits, in.Field)) {
      const TStarSignal &r = ReferenceFieldFits[star.Sample];
      fieldPairs.push_back({{static_cast<float>(r.X), static_cast<float>(r.Y)},
                            {static_cast<float>(star.Light.X), static_cast<float>(star.Light.Y)}});
    }
    if (DepartingPointsOnTheirStars(marked, found, fieldPairs))
      in.Identity = TLeaveOutReason::None;
  }
  TLeaveOutReason reason = JudgeRegistration(in);
  // The light's brightest star (a pass over the whole frame), found once where a sparse field needs it.
  std::optional<TStarSignal> brightestStar;
  const auto brightestOfLight = [&]() -> const TStarSignal & {
    if (!brightestStar)
      brightestStar = BrightestStar(work);
    return *brightestStar;
  };
  if ((reason == TLeaveOutReason::StarsDiffer || reason == TLeaveOutReason::Distances ||
       reason == TLeaveOutReason::NotFound) &&
      (surest < FieldBrightLevel || (ReferenceSparse && !in.FluxKnown)) && ReferenceStarLevel > 0) {
    // The marked star measured most precisely stands dimmer than on the reference: dimmed by
    // cloud where the frame's own stars are too (not where its point lies on a fainter star
    // of a bright frame). On a field too sparse for the frame's star level to tell (its top
    // pixels are the sky's noise), where the frame's brightest star is; there that star alone
    // shows a light dimmed whose points found no marked star to measure (a field flipped
    // under cloud: the points lie on the sky or on faint stars, the brightest star elsewhere).
    if (!ReferenceSparse) {
      in.FrameDim = FrameStarLevel(work) / ReferenceStarLevel < FieldBrightLevel;
    } else {
      // (A blur spreads a star's core, not its flux; a flip keeps it in the frame as bright as
      // it was. A brightest star clipped in the light is not dimmed.)
      const TStarSignal &brightest = brightestOfLight();
      in.FrameDim = ReferenceBrightestFlux > 0 && !(brightest.Found && brightest.Clipped) &&
                    !(brightest.Found && brightest.Flux >= FieldBrightLevel * ReferenceBrightestFlux);
    }
    if (in.FrameDim && reason == TLeaveOutReason::NotFound) {
      // Where the light before put the field, its stars as dim as the marked ones: a field
      // too dim to be seen there has not shown that it moved.
      const std::vector<TFieldSample> dim =
          SampleField(work, road, ReferenceField, before, referencePoints, surest, width, true);
      in.FieldBefore = JudgeField(dim, img.Width, img.Height);
      pointsOnBefore = FieldHoldsPoints(in.FieldBefore, dim, road, true, before, referencePoints, imagePoints,
                                        img.Width, img.Height);
    }
    reason = JudgeRegistration(in);
  }
  if (reason == TLeaveOutReason::StarsDiffer && !in.Field.Judged && in.Field.Seen >= 1 && in.Field.Present == 0 &&
      !in.FrameDim) {
    // Too few field stars to judge the field (one may be all the registration's frame
    // holds), and none of them where the registration puts them: the points left the marked
    // stars only where the field stands where the light before put it (a hit beside a mark);
    // two or more seen there and none of them there either, it moved or turned away (a
    // meridian flip, a re-pointing) and the points lie on other stars of it.
    std::vector<TFieldSample> stood = SampleField(work, road, ReferenceField, before, referencePoints, 1.0, 1.0, true);
    ScaleToFoundStars(stood);
    const TFieldVerdict earlier = JudgeField(stood, img.Width, img.Height);
    if (earlier.Seen >= 2 && earlier.Present == 0)
      reason = TLeaveOutReason::NotFound;
  }
  // On a field too sparse to judge, whether a bright marked star lost at its point (no star
  // there, or one FoundStarsDimmer times fainter, clipped or not: a ray's track) left the window
  // its point was searched in: the frame's brightest star, as bright as that marked star, stands
  // outside it (a meridian flip, a re-pointing; the point lies on whatever else the window held).
  const auto markLeftWindow = [&]() {
    if (road == TMarkRoad::Multipoint || !ReferenceSparse || in.Field.Judged || in.FrameDim)
      return false;
    const TStarSignal &brightest = brightestOfLight();
    const TSlotMarks &windows = SlotMarks[S(work)];
    for (std::size_t i = 0; i < marked.size() && i < 2 && brightest.Found && !brightest.Clipped; ++i) {
      const TStarSignal &r = marked[i];
      const bool shown = i == 0 ? windows.Shape1Visible : windows.Shape2Visible;
      const TImageRect &w = i == 0 ? windows.Shape1 : windows.Shape2;
      const TStarSignal &f = found[i];
      const bool lost = !f.Found || f.Flux * FoundStarsDimmer < r.Flux;
      if (!shown || !lost || !r.Found || r.Clipped || !(r.Flux > 0) ||
          !(brightest.Flux >= FieldBrightLevel * r.Flux && brightest.Flux * FieldBrightLevel <= r.Flux))
        continue;
      if (brightest.X < w.Left || brightest.X > w.Right || brightest.Y < w.Top || brightest.Y > w.Bottom)
        return true;
    }
    return false;
  };
  // The points off the marked stars: where such a star left its window, the field moved or
  // turned; inside it, something beside the star (a hit) drew the point off it.
  if (reason == TLeaveOutReason::StarsDiffer && markLeftWindow())
    reason = TLeaveOutReason::NotFound;
  WeakUntilBrightMark = false;
  const bool fieldAway = in.Field.Judged && !in.Field.Follows && !(in.FieldBefore.Judged && in.FieldBefore.Follows);
  if (reason == TLeaveOutReason::TooWeak && (in.BrightMarkLost || (fieldAway && !in.FluxKnown))) {
    // The frame's own stars tell a dim light from one whose stars are elsewhere: as bright as
    // the reference's, its field is not dim (a meridian flip, a bright mark's point on no star).
    const double level = ReferenceStarLevel > 0 ? FrameStarLevel(work) / ReferenceStarLevel : 0.0;
    in.FrameBright = level >= FieldBrightLevel;
    reason = JudgeRegistration(in);
    WeakUntilBrightMark = reason != TLeaveOutReason::TooWeak;
    // Neither where the registration nor where the light before put it, no star gave the
    // light's brightness: a field too dim to be seen, or one that moved or turned away.
    if (reason == TLeaveOutReason::TooWeak && in.FrameBright && fieldAway && !in.FluxKnown)
      reason = TLeaveOutReason::NotFound;
  }
  if (reason == TLeaveOutReason::TooWeak && markLeftWindow()) {
    // Too weak by the points alone, but the marked star stands as bright as it was outside its
    // window: the light is not dim (the frame's star level cannot tell on so sparse a field),
    // its field moved or turned away.
    reason = TLeaveOutReason::NotFound;
    WeakUntilBrightMark = true;
  }
  // Multipoint on so sparse a field takes most of its stars as marks, and the one or two left
  // cannot show alone that the field left: with the bright marked stars they show it. None of
  // them stands where the light before put it, at any brightness, while the light's brightest
  // star stands as bright as the reference's (no cloud hides them there): the field moved or
  // turned away, and the points lie on whatever their windows held (a re-pointing of 234 px
  // put them on faint stars, the sky and another marked star; after a meridian flip they lay
  // on faint stars and the sky). A hit, a trail or a blur beside a mark, or a mark clipped,
  // leaves its star where it stood.
  if (reason == TLeaveOutReason::StarsDiffer && road == TMarkRoad::Multipoint && ReferenceSparse &&
      !in.Field.Judged && in.Field.Present == 0 && !in.FrameDim && ReferenceBrightestFlux > 0 &&
      MarksGoneFromBefore(work, marked, referencePoints, before, noise, mosaic)) {
    const TStarSignal &brightest = brightestOfLight();
    std::vector<TFieldSample> stood = SampleField(work, road, ReferenceField, before, referencePoints, 1.0, 1.0, true);
    ScaleToFoundStars(stood);
    if (brightest.Found && (brightest.Clipped || brightest.Flux >= FieldBrightLevel * ReferenceBrightestFlux) &&
        JudgeField(stood, img.Width, img.Height).Present == 0)
      reason = TLeaveOutReason::NotFound;
  }
  // On a field too sparse for the frame's star level to tell (its top pixels are the sky's
  // noise, or a trail's), a light too weak by its points, a bright marked star lost at its
  // point, is dim only where its field still shows, fainter: a cloud leaves every star where it
  // stood (a marked star found at its point, or where the light before put it; a field star
  // where either registration puts it). Where none of them shows a star there at any
  // brightness, nothing of the field stands where it stood: it moved or turned away (a
  // re-pointing that took the field's stars out of the frame).
  const auto fieldNowhere = [&]() {
    if (road == TMarkRoad::Multipoint || !ReferenceSparse || in.Field.Judged || in.Field.Present > 0 ||
        in.FrameDim || !in.BrightMarkLost)
      return false;
    bool looked = false;
    for (std::size_t i = 0; i < marked.size(); ++i) {
      if (!marked[i].Found)
        continue;
      if (found[i].Found || MarkSignalAt(work, before(referencePoints[i]), noise, mosaic).Found)
        return false;
      looked = true;
    }
    if (!looked)
      return false;
    std::vector<TFieldSample> stood = SampleField(work, road, ReferenceField, before, referencePoints, 1.0, 1.0, true);
    // (A window a trail crosses shows the trail, not where its star stands.)
    for (std::size_t i = 0; i < stood.size(); ++i) {
      const double width = i < ReferenceFieldFits.size() ? ReferenceFieldFits[i].Fwhm : 0.0;
      if (stood[i].Measured &&
          TrailOverWindow(work, stood[i].Predicted,
                          std::max(FieldSearchReach(road, stood[i].Reference, referencePoints, false), 3 * width), noise))
        stood[i].Measured = false;
    }
    ScaleToFoundStars(stood);
    return JudgeField(stood, img.Width, img.Height).Present == 0;
  };
  if (reason == TLeaveOutReason::TooWeak && fieldNowhere()) {
    reason = TLeaveOutReason::NotFound;
    WeakUntilBrightMark = true;
  }
  if (reason == TLeaveOutReason::TooWeak && ReferenceSparse && in.PointsFound &&
      in.Identity == TLeaveOutReason::None && in.PointsAgree && in.MarkMiss <= MarkMissLimit &&
      !(in.Field.Judged && !in.Field.Follows) && in.Error <= ClearLightSlack * ClearLightError) {
    // Too few stars to measure the light within the limit, and its points placed as well as
    // the marks the user took (told when marking) allow a light as clear as the reference: it
    // is not lost for the marks' predicted error. Stacked with the miss its few stars measure
    // (a line says it), else unmeasured and named at the end.
    reason = TLeaveOutReason::None;
  }
  if (reason == TLeaveOutReason::None && ReferenceSparse && !in.Field.Judged && in.Field.Seen > 0 &&
      in.Field.Present == 0) {
    // Too few stars to judge the field, and none of them seen where the registration puts
    // them: the points, however precisely placed, do not carry the field (a meridian flip
    // whose point found a brighter star than the marked one).
    reason = FewStarsAway(work, road, ReferenceField, ReferenceFieldFits, map, before, referencePoints,
                          in.FluxKnown ? flux * width * width : 1.0, noise, img.Width, img.Height);
  }
  if ((reason == TLeaveOutReason::None || reason == TLeaveOutReason::StarsDiffer) && road == TMarkRoad::OneMark &&
      ReferenceSparse && !in.Field.Judged &&
      PointAndFieldStarSwapped(work, road, ReferenceFieldFits, map, referencePoints, marked, found, noise, mosaic)) {
    // Its point lies on a bright field star while the marked star stands where the
    // registration puts that star (a meridian flip whose point found the field's other bright
    // star, 0.77 of the marked one's flux, the marked star 1.3 times as bright as the field
    // star at its place): the point is not on the marked star, and the two stars measure
    // nothing of the light (their turn, 1.4 degrees short of the flip's, read 13 px where it
    // lay 834 px off). The marked star stands where the field's other star stood: the field
    // turned, whatever a hot pixel beside a star may seem to show where the light before put
    // the field (a flip 1.9 degrees short of half a turn was told its stars did not match).
    reason = TLeaveOutReason::NotFound;
  }
  // The field stands where the light before put it, not where the registration puts it, and
  // there it holds the marked stars at the points: the points are on their stars (no brightness
  // tells otherwise), and the field about them turned further than the road's search follows
  // (a field rotator: stars at the corners beyond their windows). Not on a dimmed light: there
  // the weak signal is what befell it.
  if (reason == TLeaveOutReason::StarsDiffer && !in.FrameDim && in.Identity == TLeaveOutReason::None &&
      in.Field.Judged && !in.Field.Follows && in.FieldBefore.Judged && in.FieldBefore.Follows && pointsOnBefore)
    reason = TLeaveOutReason::NotFound;
  // Neither where the registration nor where the light before put it, the field stands
  // within the marks' reach: not moved, a point drawn off its star (a trail over a faint mark).
  if (reason == TLeaveOutReason::NotFound && !in.FrameDim && in.Field.Judged && !in.Field.Follows &&
      !(in.FieldBefore.Judged && in.FieldBefore.Follows) &&
      PointLeftFieldInReach(work, road, ReferenceField, before, referencePoints, imagePoints,
                            MarkSearchReach(SlotMarks[S(target)]), img.Width, img.Height))
    reason = TLeaveOutReason::StarsDiffer;
  if (reason == TLeaveOutReason::None) {
    KeptByMeasure = keptByMeasure;
    if (in.Field.Modelled)
      RoadDeparture = in.Field.Departure;
    if (road == TMarkRoad::Multipoint)
      VouchedTransform = MarkTransform;
    PointOff = PointOffBeside(road, errors);
    PointOffError = PointOff > 0 ? errors[S(PointOff - 1)] : 0;
    FieldMiss = miss;
    // (A point no field star sees, whose bright star shows it off: the line gives that miss.)
    if (road == TMarkRoad::Multipoint && miss.Measured && !in.Measured)
      ShowPointsOffByTheirStars(FieldMiss, marked, found, referencePoints, imagePoints, map.A, map.B);
  }
  return reason;
}

// A light stacked although its field departs from what its road models: the line says by
// how much and which road follows such a field, and stays in the run's report.
// Likewise a light kept although a faint point may leave it more than PlacementLimit off
// beside that point.
void TBatchEngine::NoteRoadLimit() {
  if (BatchStop || SkipFile)
    return;
  std::vector<std::string> lines;
  const TMarkRoad road = Road();
  if (FieldAstray) {
    lines.push_back(FieldAstrayText(CurrentInputName)); // taken in the check against its warning
  } else if (JudgesStars() && !ReferenceStars.empty() && (!FieldMiss.Measured || FieldMiss.FigureUncertain)) {
    // (Stars too few to measure it, or to give its miss a figure.)
    UnmeasuredLights.push_back(CurrentInputName);
  }
  // A faint multipoint point: named where the field's stars show the light off (the point
  // is why; their miss is the figure); where no measured star sees it, their miss is still the
  // figure wherever they show the light off, the reading of the few stars beside it where
  // they read it, its expected error where nothing does.
  const bool pointSeen = FieldMiss.Measured && PointOff > 0 && S(PointOff) <= FieldMiss.PointSeen.size() &&
                         FieldMiss.PointSeen[S(PointOff - 1)];
  if (PointOff > 0 && !pointSeen) {
    std::string line = UnseenPointLine(road, FieldMiss, PointOff, PointOffError, CurrentInputName);
    if (!line.empty())
      lines.push_back(std::move(line));
    else if (!FieldAstray)
      UnmeasuredLights.push_back(CurrentInputName); // read too near the limit to tell
  } else if (FieldMiss.FigureUncertain) {
    // Shown off, but by no figure the stars can give: named at the end as not measured.
  } else if (PointOff > 0 && FieldMiss.Shown) {
    lines.push_back(PointOffMeasuredText(PointOff, FieldMiss.Miss, CurrentInputName));
  } else if (FieldMiss.Measured) {
    // The field's stars measured the light: a line only where they show it off, with the
    // miss they measure; naming the road that follows such a field where the miss is more
    // than the points' own (a departure the road could have followed is theirs). (The field
    // fitted through the rough places the stars were found at departs by more than they lie
    // off: on a raw colour frame three times as far.)
    if (FieldMiss.Shown) {
      if (FieldMiss.Unmodelled > RoadLimitReported)
        lines.push_back(RoadLimitText(road, FieldMiss.Miss, CurrentInputName));
      else
        lines.push_back(FieldMissText(FieldMiss.Miss, CurrentInputName));
    } else if (MissAtLimit(FieldMiss) && !FieldAstray) {
      // Neither shown off nor within the limit: not passed without a word (named at the end).
      UnmeasuredLights.push_back(CurrentInputName);
    }
  } else if (RoadDeparture > RoadLimitReported) {
    // Too few stars to measure it: what the found stars' field says.
    lines.push_back(RoadLimitText(road, RoadDeparture, CurrentInputName));
  }
  RoadDeparture = 0;
  PointOff = 0;
  FieldMiss = {};
  FieldAstray = false;
  for (const std::string &line : lines) {
    BatchStatus.SpareLine = line;
    BatchStatus.ReportLines.push_back(line);
    host_->StatusChanged();
  }
}

// The expected error of a registration built on the reference's marked stars as they are,
// for a light as clear as the reference (each point ties the light's star to the
// reference's: both centres' errors count, so each mark's error is its star's times the root
// of two; markErrors: those, per mark), and the mark that limits it most (1-based; 0 when
// none was measured). A marked star the star fit does not find has no error to tell:
// unmeasured names it (the first such), and the error is infinite.
double TBatchEngine::ReferenceMarkError(int &mark, int &unmeasured, std::vector<double> *markErrors) const {
  mark = 0;
  unmeasured = 0;
  if (markErrors)
    markErrors->clear();
  const int target = BatchTargetSlot;
  if (!JudgesStars() || !IsUsedSlot(target))
    return 0;
  const float noise = SkyNoise(target, BrightnessPlane(target)) + 0.001f;
  std::vector<TPointF> points;
  for (const TReferenceMark &m : ReferenceMarks()) {
    if (!m.Star)
      return 0; // a cross mark is placed by hand
    points.push_back(m.At);
  }
  std::vector<double> errors;
  double worst = -1;
  const bool mosaic = ShowsMosaicPattern(target, BrightnessPlane(target));
  for (std::size_t i = 0; i < points.size(); ++i) {
    const TStarSignal s = MarkSignalAt(target, points[i], noise, mosaic);
    if (!s.Found && unmeasured == 0)
      unmeasured = static_cast<int>(i) + 1;
    errors.push_back(s.Found ? std::hypot(s.PositionError, s.PositionError) : 1e9);
    if (errors.back() > worst) {
      worst = errors.back();
      mark = static_cast<int>(i) + 1;
    }
  }
  if (unmeasured > 0)
    return std::numeric_limits<double>::infinity();
  if (markErrors)
    *markErrors = errors;
  const FIT &img = SlotImage[S(target)];
  return RegistrationError(Road(), points, errors, img.Width, img.Height);
}

// The first file's marks are set: a mark that will cost the lights is named once, in the
// check, before any light is lost; "Ok, weiter" again takes it as it is. The marks are
// weighed by the rule that judges each light (JudgeFoundPoints) for a light as clear as the
// reference: each point ties the light's star to the reference's, so both centres' errors
// count. A registration too faint to place the frame within PlacementLimit places the lights
// beyond it: those its field's stars measure (as bright as the reference's) are stacked with
// the miss they measure, the others left out; a multipoint point too faint for the frame
// beside it (PointOffBeside), however well the other points average it away, names each
// light its field shows off. A mark that does neither is not named. True when the check is to be shown again.
bool TBatchEngine::AskAboutFaintMarks() {
  if (FaintMarkTold || DriftMeasureRun)
    return false;
  int mark = 0, unmeasured = 0;
  std::vector<double> lightErrors;
  double error = ReferenceMarkError(mark, unmeasured, &lightErrors);
  bool beside = false; // a multipoint point too faint for the frame beside it
  if (unmeasured == 0 && error > 0) {
    // (ReferenceMarkError is 0 for a cross mark, placed by hand, and where no star is judged.)
    if (const int point = PointOffBeside(Road(), lightErrors);
        point > 0 && PlacementMargin * error <= PlacementLimit) {
      mark = point;
      error = lightErrors[S(point - 1)]; // beyond PlacementLimit / PlacementMargin
      beside = true;
    }
  }
  const bool faint = !(PlacementMargin * error <= PlacementLimit);
  const int measurable = JudgesStars() ? MeasurableReferenceStars() : FieldMissMinStars;
  if (!faint && measurable >= FieldMissMinStars)
    return false;
  FaintMarkTold = true;
  if (!faint) {
    // Nothing to choose again: the run goes on, and the status window says it once.
    BatchStatus.SpareLine = SparseFieldText(measurable, FieldMissMinStars);
    host_->StatusChanged();
    return false;
  }
  const std::string faintPrompt = unmeasured > 0 ? UnmeasuredMarkPrompt(unmeasured) : FaintMarkPrompt(mark, error, beside);
  StarCheck.Prompt =
      measurable < FieldMissMinStars ? SparseFieldText(measurable, FieldMissMinStars) + " " + faintPrompt : faintPrompt;
  return true;
}

// The reference's field stars (away from the marks) that the star fit measures, unclipped:
// the stars by which the lights' registration is measured.
int TBatchEngine::MeasurableReferenceStars() const {
  const int target = BatchTargetSlot;
  if (!IsUsedSlot(target))
    return 0;
  const float noise = SkyNoise(target, BrightnessPlane(target)) + 0.001f;
  std::vector<TFieldStar> marks, field;
  for (const TReferenceMark &m : ReferenceMarks())
    marks.push_back({m.At.X, m.At.Y, 0});
  std::vector<TStarSignal> fits;
  ReferenceFieldStars(marks, noise, field, fits);
  int count = 0;
  for (const TStarSignal &fit : fits)
    count += fit.Found && !fit.Clipped ? 1 : 0;
  return count;
}

} // namespace quenlith
