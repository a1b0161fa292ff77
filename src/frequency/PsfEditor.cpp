/*
 * Builds, mixes, edits and shows point-spread functions held in a fixed 64 x 64 float grid.
 * BuildPsfShape parses the field texts, samples one shape or two neighbouring ones through
 * MakeShapePsf and blends them; CombinePsfs then mixes two finished grids, ApplyPsfTool changes a
 * grid in place, and RenderPsf turns it into bytes by asking PsfDisplayToCell for the cell behind
 * each pixel. The position functions translate between slider steps and field texts in both
 * directions. The grids belong to the caller; shared state is touched only where a grid is read
 * from or stored to an image slot.
 */
#include "frequency/PsfEditor.h"

#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/NumberText.h"
#include "core/RowOps.h"
#include "core/Slots.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace quenlith {

namespace {

constexpr int G = PsfGridSize;

// Calls f(cell, u, v) for the 16 sub-samples of every cell, (u, v) the rotated and scaled
// offsets from the centre: the shape extends sqrt(q) R along theta and R / sqrt(q) across.
template <class F> void ForEachSubSample(TPsfGrid &grid, double radius, double ratio, double theta, F &&f) {
  // Radius and ratio must be above 0, since both end up in divisors; BuildPsfShape guarantees this
  // for its calls.
  const double c = std::cos(theta), s = std::sin(theta), sq = std::sqrt(ratio);
  const double along = 1.0 / (sq * radius), across = sq / radius;
  for (int y = 0; y < G; ++y)
    for (int x = 0; x < G; ++x) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 4; ++l) {
          // For x = 31 the four offsets are -0.375, -0.125, 0.125 and 0.375, so the samples lie
          // evenly around the middle of cell 31 and an unrotated shape comes out symmetric about
          // it.
          const double xs = x + l / 4.0 - 31.375, ys = y + k / 4.0 - 31.375;
          // The offset is rotated by theta first and scaled afterwards, so u = 1 lies sqrt(q) R
          // from the centre along theta and v = 1 lies R / sqrt(q) across it. The product of both
          // half axes stays R * R, whatever the ratio.
          sum += f((xs * c + ys * s) * along, (xs * s - ys * c) * across);
        }
      PsfCell(grid, x, y) = static_cast<float>(sum);
    }
}

} // namespace

void MakeGaussPsf(TPsfGrid &grid, double radius, double ratio, double thetaRad) {
  // The 16 sub-samples are summed, not averaged, so a wide Gauss approaches 16 * 11 = 176 in the
  // centre cell.
  ForEachSubSample(grid, radius, ratio, thetaRad,
                   [](double u, double v) { return 11.0 * static_cast<double>(ExpNegLookup(u * u + v * v)); });
}

void MakeDiscPsf(TPsfGrid &grid, double radius, double ratio, double thetaRad) {
  // A cell wholly inside the ellipse gets 16 * 16 = 256; one on the rim gets 16 for each
  // sub-sample inside, which gives the edge its soft steps.
  ForEachSubSample(grid, radius, ratio, thetaRad, [](double u, double v) { return u * u + v * v <= 1.0 ? 16.0 : 0.0; });
}

void MakeRingPsf(TPsfGrid &grid, double radius, double ratio, double thetaRad) {
  // About one pixel wide at radius R.
  const double ri = std::max(0.0, 1.0 - 0.5 / radius), ro = std::min(2.0, 1.0 + 0.5 / radius);
  // At R = 5 the limits are 0.9 and 1.1, a band from 4.5 to 5.5 pixels. Below R = 0.5 the inner
  // limit stays at 0 and the outer one at 2, so the band can neither turn negative inside nor grow
  // without bound.
  ForEachSubSample(grid, radius, ratio, thetaRad, [ri, ro](double u, double v) {
    const double r2 = u * u + v * v;
    return r2 > ri * ri && r2 < ro * ro ? 16.0 : 0.0;
  });
}

void MakeConePsf(TPsfGrid &grid, double radius, double ratio, double thetaRad) {
  // The cone reaches 0 at twice the radius.
  ForEachSubSample(grid, radius, ratio, thetaRad, [](double u, double v) {
    // rho is half the normalised distance, so it is 0.5 at the nominal radius, where a sub-sample
    // still counts 8 of its 16.
    const double rho = std::sqrt(u * u / 4.0 + v * v / 4.0);
    return rho < 1.0 ? 16.0 * (1.0 - rho) : 0.0;
  });
}

// Walks along the longer axis of the line in half-pixel steps and splits 127.5 per step between
// the two nearest cells of the other axis. Two steps normally fall on each major cell, so it
// collects 255 in total. Unlike the other shapes it adds to the grid, which is why the grid is
// cleared first.
void MakeLinePsf(TPsfGrid &grid, double radius, double ratio, double thetaRad) {
  grid.fill(0.0f);
  const double len = radius * std::sqrt(ratio);
  const double ex = len * std::cos(thetaRad), ey = len * std::sin(thetaRad);
  // Stepping along the longer component keeps the slope within -1..1, so consecutive steps leave
  // no gap on the minor axis.
  const bool alongX = std::fabs(ex) > std::fabs(ey);
  const double major = alongX ? ex : ey, minor = alongX ? ey : ex;
  const double extent = std::fabs(major);
  const double slope = major != 0.0 ? minor / major : 0.0;
  // Half-pixel steps; the clamp keeps every major cell (h + 63) div 2 inside 0..63.
  const int h0 = static_cast<int>(std::clamp(RoundHalfEven(-2.0 * extent), -63.0, 64.0));
  const int h1 = static_cast<int>(std::clamp(RoundHalfEven(2.0 * extent), -63.0, 64.0));
  for (int h = h0; h <= h1; ++h) {
    // h = -1 and h = 0 both land in cell 31, h = 1 and h = 2 in cell 32; the limits -63 and 64
    // give cells 0 and 63. The numerator is not negative, so the integer division rounds down.
    const int cell = (h + 63) / 2;
    const double m = h / 2.0 * slope + PsfGridCentre;
    // floor, not truncation: a minor position just below 0 still gives its share to cell 0.
    const double tm = std::floor(m), fm = m - tm;
    const int t = static_cast<int>(tm);
    // Swaps the two indices when y is the major axis, so the weighting below is written only once.
    auto put = [&](int minorCell, double value) {
      float &c = alongX ? PsfCell(grid, cell, minorCell) : PsfCell(grid, minorCell, cell);
      c = static_cast<float>(c + value);
    };
    // The two shares are tested separately, so a line leaving the grid loses only the part
    // outside. At m = -0.5, t is -1 and fm is 0.5: the first share is dropped and the second goes
    // to cell 0.
    if (t >= 0 && t <= 63)
      put(t, 127.5 * (1.0 - fm));
    if (t + 1 >= 0 && t < 63)
      put(t + 1, 127.5 * fm);
  }
}

// A value outside the enumeration leaves the grid as it was; BuildPsfShape checks the slider
// position before it casts.
void MakeShapePsf(PsfShape shape, TPsfGrid &grid, double radius, double ratio, double thetaRad) {
  switch (shape) {
  case PsfShape::Cone:
    MakeConePsf(grid, radius, ratio, thetaRad);
    break;
  case PsfShape::Gauss:
    MakeGaussPsf(grid, radius, ratio, thetaRad);
    break;
  case PsfShape::Disc:
    MakeDiscPsf(grid, radius, ratio, thetaRad);
    break;
  case PsfShape::Ring:
    MakeRingPsf(grid, radius, ratio, thetaRad);
    break;
  case PsfShape::Line:
    MakeLinePsf(grid, radius, ratio, thetaRad);
    break;
  }
}

bool BuildPsfShape(const TPsfShapeParams &params, TPsfGrid &out) {
  double r = 0, q = 0, degrees = 0;
  // Only the rotation needs its own test for a finite number, because the range test on R and q
  // already turns away infinities and NaN.
  if (!TryStrToFloatAnySep(params.Radius, r) || !TryStrToFloatAnySep(params.Ratio, q) ||
      !TryStrToFloatAnySep(params.Rotation, degrees) || !std::isfinite(degrees))
    return false;
  // Written as a negated conjunction so that a NaN, for which every comparison is false, is
  // refused too.
  if (!(r > PsfParamMin && r < PsfParamMax && q > PsfParamMin && q < PsfParamMax))
    return false;
  const int s = params.ShapePosition;
  if (s < 0 || s > PsfShapeMax)
    return false;
  const double theta = degrees * std::numbers::pi / 180.0;
  const int d = s / PsfShapeStep;
  TPsfGrid first{};
  MakeShapePsf(static_cast<PsfShape>(d), first, r, q, theta);
  // On an exact shape position no blend is needed. The early return is also required at 160, where
  // d is 4 and there is no shape d + 1 to blend with.
  if (s % PsfShapeStep == 0) {
    out = first;
    return true;
  }
  TPsfGrid second{};
  MakeShapePsf(static_cast<PsfShape>(d + 1), second, r, q, theta);
  // Position 50 gives d = 1 and t = 10 / 40 = 0.25, that is three quarters Gauss and one quarter
  // disc.
  const double t = (s % PsfShapeStep) / static_cast<double>(PsfShapeStep);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(t * second[i] + (1.0 - t) * first[i]);
  return true;
}

double RadiusFromPosition(int position) {
  const double p = position / 50.0;
  return p * p + 0.5;
}

std::string RadiusText(int position) {
  return FormatFixed(RadiusFromPosition(position), 2);
}

double RatioFromPosition(int position) {
  const double a = position - 32.0;
  const double d = 0.02 * a * a + 1.0;
  // Equal distances from 32 give reciprocal ratios: position 42 has a = 10 and yields 3, position
  // 22 yields 1/3. The slider ends 62 and 2 yield 19 and 1/19.
  return a > 0 ? d : 1.0 / d;
}

std::string RatioText(int position) {
  const double ratio = RatioFromPosition(position);
  return FormatFixed(ratio, ratio >= 10.0 ? 1 : 2);
}

std::string RotationText(int position) {
  return std::to_string(3 * position);
}

namespace {

// The nearest whole position of a real one, inside lo..hi.
int NearestPosition(double position, int lo, int hi) {
  // Both limits are tested before the cast, so an infinite or huge value cannot overflow the int;
  // the negated form also sends a NaN to lo.
  if (!(position > lo))
    return lo;
  if (!(position < hi))
    return hi;
  return static_cast<int>(std::nearbyint(position));
}

// The radial profile of one shape at rho = r / R on the shape's own scale (the peak of a
// cell of 16 sub-samples).
double ShapeProfile(PsfShape shape, double rho, double radius) {
  // The factors must stay in step with the Make functions, because PsfShapeFwhm weighs two
  // profiles against each other and a different peak would shift the half level of a blend.
  switch (shape) {
  case PsfShape::Cone:
    return rho < 2.0 ? 16.0 * 16.0 * (1.0 - rho / 2.0) : 0.0;
  case PsfShape::Gauss:
    return 11.0 * 16.0 * std::exp(-rho * rho);
  case PsfShape::Disc:
    return rho <= 1.0 ? 16.0 * 16.0 : 0.0;
  case PsfShape::Ring: {
    const double ri = std::max(0.0, 1.0 - 0.5 / radius), ro = std::min(2.0, 1.0 + 0.5 / radius);
    return rho > ri && rho < ro ? 16.0 * 16.0 : 0.0;
  }
  // A line has no radial profile, so it falls through to 0.
  case PsfShape::Line:
    break;
  }
  return 0.0;
}

} // namespace

// Inverts RadiusFromPosition: 1.5 gives 50 * sqrt(1.0) = 50. Radii below 0.5 have no root and are
// taken as 0.5, which ends at the lowest position instead of failing.
bool RadiusPositionOf(const std::string &text, int &position) {
  double r = 0;
  if (!TryStrToFloatAnySep(text, r) || !std::isfinite(r) || !(r > 0.0))
    return false;
  // R = (p / 50)^2 + 0.5
  position = NearestPosition(50.0 * std::sqrt(std::max(r - 0.5, 0.0)), RadiusPositionMin, RadiusPositionMax);
  return true;
}

bool RatioPositionOf(const std::string &text, int &position) {
  double q = 0;
  if (!TryStrToFloatAnySep(text, q) || !std::isfinite(q) || !(q > 0.0))
    return false;
  // d = 0.02 a^2 + 1 is the ratio above 1 and its inverse below.
  const double d = q >= 1.0 ? q : 1.0 / q;
  // Solves d = 0.02 a^2 + 1 for a; the sign is restored from the side of 1 on which q lies. q = 3
  // gives a = 10 and position 42.
  const double a = std::sqrt((d - 1.0) / 0.02);
  position = NearestPosition(32.0 + (q >= 1.0 ? a : -a), RatioPositionMin, RatioPositionMax);
  return true;
}

bool RotationPositionOf(const std::string &text, int &position) {
  double degrees = 0;
  if (!TryStrToFloatAnySep(text, degrees) || !std::isfinite(degrees))
    return false;
  // Angles are clamped, not wrapped: 45 degrees gives position 15, while 180 degrees ends at
  // position 30, which stands for 90.
  position = NearestPosition(degrees / 3.0, RotationPositionMin, RotationPositionMax);
  return true;
}

// Samples the blended radial profile, finds its peak, then searches inwards from the outside for
// half that peak. Works numerically because a blend has no simple closed form.
double PsfShapeFwhm(int shapePosition, double radius) {
  const double none = std::numeric_limits<double>::quiet_NaN();
  if (shapePosition < 0 || shapePosition > 3 * PsfShapeStep || !(radius > PsfParamMin && radius < PsfParamMax))
    return none;
  const auto first = static_cast<PsfShape>(shapePosition / PsfShapeStep);
  const double t = (shapePosition % PsfShapeStep) / static_cast<double>(PsfShapeStep);
  // On an exact position the second shape is set to the first, so position 120 does not reach for
  // the line.
  const auto second = t > 0.0 ? static_cast<PsfShape>(shapePosition / PsfShapeStep + 1) : first;
  const auto profile = [&](double rho) {
    return (1.0 - t) * ShapeProfile(first, rho, radius) + t * ShapeProfile(second, rho, radius);
  };
  // Every profile ends before rho = 2 (the Gauss is below 1e-3 of its peak at 2.7).
  constexpr int Steps = 40000;
  constexpr double Step = 4.0 / Steps;
  double peak = 0.0;
  // The whole range is searched because the ring has its maximum away from the centre.
  for (int i = 0; i <= Steps; ++i)
    peak = std::max(peak, profile(i * Step));
  if (!(peak > 0.0))
    return none;
  const double half = peak / 2.0;
  // Coming from outside, the first sample at or above half the peak marks the outer edge, so the
  // hole of a ring does not count.
  for (int i = Steps; i > 0; --i) {
    const double inner = profile((i - 1) * Step);
    if (inner < half)
      continue;
    // The outermost crossing of half the peak, between two samples.
    const double outer = profile(i * Step);
    // Interpolates linearly within the step. At the hard edge of a disc, inner is 256 and outer 0,
    // so f is 0.5 and the error stays at half a step of 0.0001.
    const double f = inner > outer ? (inner - half) / (inner - outer) : 0.0;
    return 2.0 * radius * ((i - 1) + std::min(f, 1.0)) * Step;
  }
  return none;
}

std::string PsfFwhmText(int shapePosition, const std::string &radiusText) {
  double r = 0;
  // The range of r is not tested here: PsfShapeFwhm answers NaN for an unusable radius, and that
  // becomes an empty text below.
  if (!TryStrToFloatAnySep(radiusText, r))
    return {};
  const double fwhm = PsfShapeFwhm(shapePosition, r);
  if (!std::isfinite(fwhm))
    return {};
  return "FWHM " + FormatFixed(fwhm, 2) + " Pixel";
}

void CombinePsfs(const TPsfGrid &psf1, const TPsfGrid &psf2, int mixPosition, PsfMix mode, TPsfGrid &out) {
  if (mixPosition <= 0) {
    out = psf1;
    return;
  }
  const double w = mixPosition / static_cast<double>(PsfMixMax);
  // Only Multiply fades out PSF 1; Add and Subtract keep it at full strength. The lower limit
  // stops the weight turning negative for a position above 140.
  const double c = std::max(1.0 - w, 0.0);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double a = psf1[i], b = psf2[i];
    double v;
    switch (mode) {
    case PsfMix::Multiply:
      // The constant is 1/255, so where PSF 2 is 255 the cell keeps the value of PSF 1 at any
      // strength from 0 to 140.
      v = c * a + w * a * b * 0.003921568627451;
      break;
    case PsfMix::Subtract:
      // The difference is not clamped, so the working PSF can hold negative cells.
      v = a - w * b;
      break;
    default:
      v = a + w * b;
      break;
    }
    out[i] = static_cast<float>(v);
  }
}

// cx and cy are written only when the pixel lies inside the picture, so a caller must look at the
// result first.
bool PsfDisplayToCell(int zoom, int scrollH, int scrollV, int px, int py, int &cx, int &cy) {
  if (px < 0 || py < 0 || px >= G || py >= G)
    return false;
  scrollH = std::clamp(scrollH, 0, 100);
  scrollV = std::clamp(scrollV, 0, 100);
  // At zoom 2 the picture covers 32 cells, so the first one may move by 32: scroll 100 with pixel
  // 63 gives 32 + 31 = 63, the last cell. Zoom 4 covers 16 cells and moves by 48 in the same way.
  if (zoom == 2) {
    cx = scrollH * 32 / 100 + px / 2;
    cy = scrollV * 32 / 100 + py / 2;
  } else if (zoom == 4) {
    cx = scrollH * 48 / 100 + px / 4;
    cy = scrollV * 48 / 100 + py / 4;
  } else {
    cx = px;
    cy = py;
  }
  return cx >= 0 && cy >= 0 && cx < G && cy < G;
}

void RenderPsf(const TPsfGrid &grid, int zoom, int scrollH, int scrollV, TPsfPicture &picture) {
  float lo = 255.0f, hi = 0.0f;
  for (float v : grid)
    if (IsValid(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  // The range is taken from the whole grid, so the levels do not change with scrolling or zooming.
  // The minimum of 1 avoids a division by zero for a flat grid and also covers one without valid
  // cells, where hi - lo is -255.
  const double scale = 255.0 / std::max(static_cast<double>(hi) - lo, 1.0);
  for (int py = 0; py < G; ++py)
    for (int px = 0; px < G; ++px) {
      int cx = 0, cy = 0;
      std::uint8_t level = 0;
      if (PsfDisplayToCell(zoom, scrollH, scrollV, px, py, cx, cy)) {
        const float v = grid[static_cast<std::size_t>(cy) * G + static_cast<std::size_t>(cx)];
        if (IsValid(v))
          level = static_cast<std::uint8_t>(SafeRoundToInt(scale * (v - lo), 0, 255));
      }
      picture[static_cast<std::size_t>(py) * G + static_cast<std::size_t>(px)] = level;
    }
}

int NextPsfZoom(int zoom) {
  return zoom == 1 ? 2 : zoom == 2 ? 4 : 1;
}

std::string PsfZoomCaption(int zoom) {
  return zoom == 2 ? " x2" : zoom == 4 ? " x4" : " x1";
}

int PsfToolRadius(int zoom) {
  return zoom == 2 ? 1 : zoom == 4 ? 0 : 3;
}

// Draw sets one cell and ignores the radius; the other two tools work on a round patch whose
// strength depends on the distance from its centre.
bool ApplyPsfTool(TPsfGrid &grid, PsfTool tool, int cx, int cy, int radius, bool clampAtZero) {
  if (cx < 0 || cy < 0 || cx >= G || cy >= G)
    return false;
  const int r = std::max(radius, 0);
  if (tool == PsfTool::Draw) {
    PsfCell(grid, cx, cy) = 255.0f;
    return true;
  }
  // Smoothing must read the values from before the stroke; otherwise cells already changed would
  // leak into their neighbours and the result would depend on the scan order.
  const TPsfGrid copy = grid;
  auto at = [&](int x, int y) { return static_cast<double>(copy[static_cast<std::size_t>(y) * G + x]); };
  for (int y = std::max(cy - r - 1, 0); y <= std::min(cy + r + 1, G - 1); ++y)
    for (int x = std::max(cx - r - 1, 0); x <= std::min(cx + r + 1, G - 1); ++x) {
      const double delta = std::hypot(x - cx, y - cy);
      // The comparison is strict, so radius 0 touches only the centre cell, its direct neighbours
      // being exactly 1 away.
      if (!(delta < r + 1.0))
        continue;
      float &cell = PsfCell(grid, x, y);
      if (tool == PsfTool::Smooth) {
        double sum = 0.0, weights = 0.0;
        for (int dj = -1; dj <= 1; ++dj)
          for (int di = -1; di <= 1; ++di) {
            const int nx = x + di, ny = y + dj;
            if (nx < 0 || ny < 0 || nx >= G || ny >= G)
              continue;
            // The weights are 1.7 for the cell itself, 0.7 for its four direct neighbours and
            // about 0.286 for the diagonal ones. Neighbours outside the grid are skipped, and
            // dividing by the weights actually used keeps the mean right at the border.
            const double wgt = 1.7 - std::sqrt(static_cast<double>(std::abs(di) + std::abs(dj)));
            sum += wgt * at(nx, ny);
            weights += wgt;
          }
        const double mean = sum / weights;
        // The two factors add up to r + 1. At the centre with r = 3 the cell keeps 0.5 / 4 of its
        // own value and takes 3.5 / 4 from the mean.
        cell = static_cast<float>(((delta + 0.5) * at(x, y) + mean * (r + 0.5 - delta)) / (r + 1.0));
      } else {
        // Cells beyond r + 0.5 would be raised by the formula: the tool only lowers.
        const double amount = std::max(r + 0.5 - delta, 0.0) * 15.0 / (r + 0.5);
        // With r = 3 the centre loses 15 and a cell 2 away loses 1.5 * 15 / 3.5, about 6.4.
        double v = cell - amount;
        if (clampAtZero && v < 0.0)
          v = 0.0;
        cell = static_cast<float>(v);
      }
    }
  return true;
}

bool InsertImageIntoPsf(int slot, bool autoScale, TPsfGrid &grid) {
  if (slot < 1 || !IsUsedSlot(slot))
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  // The length of the plane is checked against width times height because the loop below indexes
  // the raw pointer. Each refusal comes before the first write, so the grid is then unchanged.
  if (img.PlaneCount < 1 || img.Width < 1 || img.Height < 1 ||
      PlaneLength(slot, 1) < static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height))
    return false;
  UpdateMinMax(slot);
  const double max = SlotImage[static_cast<std::size_t>(slot)].MaxValue;
  const double s = max > 0 ? 255.0 / max : 1.0;
  // The border value is subtracted before scaling, while the scale still comes from the full
  // maximum. With maximum 1000 and border 200, the brightest pixel becomes 0.255 * 800 = 204, not
  // 255.
  const double b = autoScale ? BorderQuantile(slot, 1, 0.5f) : 0.0;
  // A width of 100 gives x0 = 18 and uses columns 18 to 81. A width of 32 gives -16, so the image
  // fills columns 16 to 47 and the rest becomes 0.
  const int x0 = (img.Width - G) / 2, y0 = (img.Height - G) / 2;
  const float *p = img.Planes[1].data();
  for (int y = 0; y < G; ++y)
    for (int x = 0; x < G; ++x) {
      const int ix = x0 + x, iy = y0 + y;
      float v = 0.0f;
      if (ix >= 0 && iy >= 0 && ix < img.Width && iy < img.Height) {
        const float pixel = p[static_cast<std::size_t>(iy) * img.Width + static_cast<std::size_t>(ix)];
        v = IsValid(pixel) ? static_cast<float>(s * (pixel - b)) : NoData;
      }
      PsfCell(grid, x, y) = v;
    }
  return true;
}

int MakeImageFromPsf(const TPsfGrid &grid) {
  const int slot = FindFreeSlot();
  if (slot <= 0)
    return -1;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  // Starts from an empty image so nothing from an earlier use of the slot remains.
  img = FIT{};
  img.Width = G;
  img.Height = G;
  img.PlaneCount = 1;
  // Copies the floats as they are, including negative and no-data cells; the 8-bit scaling belongs
  // to the display only.
  img.Planes[1].assign(grid.begin(), grid.end());
  SlotUsed[static_cast<std::size_t>(slot)] = true;
  ResetDisplaySettings(slot, 0);
  CreateBasicHeader(slot);
  // Has to be set before MakeDerivedFileName, which takes the slot's name as the pattern for the
  // numbered one.
  SlotFileName[static_cast<std::size_t>(slot)] = "PSF_0.fit";
  img.Derived = false;
  img.EditFlag = false;
  MakeDerivedFileName(slot, slot);
  return slot;
}

} // namespace quenlith
