/*
 * Joins a second image (B) to a first one (A) in place, on a canvas enlarged to hold both.
 * MakeMosaic maps canvas positions into B, widens A with no-data margins, matches B's brightness
 * to A plane by plane over the shared area and then merges pixel by pixel. Where both have data,
 * the two distance maps give the weights, so each image fades out toward its own border. The order
 * counts: the margins move A's origin, so the transform is moved with them, and A's map is taken
 * before the merge fills the margins.
 */
#include "core/Interpolation.h"
#include "core/RowOps.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "measure/ImageTransfer.h"
#include "processing/Borders.h"

#include <algorithm>
#include <cmath>

namespace quenlith {

namespace {

// Start value and ceiling of the distances. Pixels 100 or more steps from a border weigh the same,
// and the values fit a byte.
constexpr std::uint8_t FarAway = 100;

// A value v of B maps to (v - MeanB) * Gain + MeanA. The defaults leave v unchanged, which is what
// a plane without shared pixels gets.
struct TMatch {
  double Gain = 1;
  double MeanB = 0;
  double MeanA = 0;
};

double Mean(const std::vector<float> &v) {
  double sum = 0;
  for (float x : v)
    sum += x;
  return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
}

// Gain of B against A from the pairs that stand out of the noise on both sides.
double EstimateGain(const std::vector<float> &a, const std::vector<float> &b, const TMatch &m, double noiseA,
                    double noiseB, double gain) {
  double sw = 0, swg = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double db = b[i] - m.MeanB, da = a[i] - m.MeanA;
    if (std::fabs(db) > noiseB && std::fabs(da) > noiseA) {
      // The smaller deviation is the weight, so pairs close to the noise count little. Deviations
      // (b 10, a 20) and (b 40, a 40) have the ratios 2 and 1 and give (10 * 2 + 40 * 1) / 50 =
      // 1.2.
      const double w = std::min(std::fabs(db), std::fabs(da));
      sw += w;
      swg += w * da / db;
    }
  }
  // When no pair exceeds both thresholds, the gain passed in is kept.
  return sw > 0 ? swg / sw : gain;
}

// Adds the clipped mean of the differences to term. An empty list or an unusable mean leaves term
// alone, so a failed estimate cannot spoil the match.
void ClippedShift(std::vector<float> &diff, double &term) {
  if (diff.empty())
    return;
  const float d = SigmaClippedMean(static_cast<int>(diff.size()), diff.data(), nullptr);
  if (IsValid(d) && std::isfinite(d))
    term += d;
}

} // namespace

// Gives each pixel its distance to the nearest pixel without data, counted in horizontal and
// vertical steps up to 100. With edgesAsOne the frame counts as a border too: a fully valid 5 x 5
// image gets 1 on the frame, 2 on the next ring and 3 in the centre.
std::vector<std::uint8_t> MosaicDistanceMap(const float *plane, int width, int height, bool edgesAsOne) {
  const std::size_t w = static_cast<std::size_t>(std::max(width, 0));
  const std::size_t h = static_cast<std::size_t>(std::max(height, 0));
  std::vector<std::uint8_t> d(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const bool edge = x == 0 || y == 0 || x + 1 == w || y + 1 == h;
      d[y * w + x] = !IsValid(plane[y * w + x]) ? 0 : (edge && edgesAsOne ? 1 : FarAway);
    }
  // Interior pixels only: min(100, 1 + the smallest of the four neighbours). Downwards, each
  // row takes its upper neighbours and then spreads both ways along itself; upwards the same
  // with the lower neighbours. That is exact for the city-block distance inside a rectangle.
  const auto relax = [&](std::size_t i, std::size_t n) {
    // The sum is formed as int, so a neighbour's value plus 1 cannot wrap in the byte type.
    if (d[i] > d[n] + 1)
      d[i] = static_cast<std::uint8_t>(d[n] + 1);
  };
  const auto sweepRow = [&](std::size_t y, bool fromAbove) {
    for (std::size_t x = 1; x + 1 < w; ++x) {
      const std::size_t i = y * w + x;
      relax(i, fromAbove ? i - w : i + w);
      relax(i, i - 1);
    }
    for (std::size_t x = w - 2; x >= 1; --x)
      relax(y * w + x, y * w + x + 1);
  };
  // Smaller images have no interior. The test also protects the downward loops, where the unsigned
  // w - 2 or h - 2 would wrap for a size of 1.
  if (w >= 3 && h >= 3) {
    for (std::size_t y = 1; y + 1 < h; ++y)
      sweepRow(y, true);
    for (std::size_t y = h - 2; y >= 1; --y)
      sweepRow(y, false);
  }
  return d;
}

// resultSlot holds A and receives the mosaic; a return of false before the border is added leaves
// it unchanged. A mono B serves all planes of a colour A, while a mono A takes only plane 1 of a
// colour B.
bool MakeMosaic(int resultSlot, int secondSlot, int transformType, TPointF p1A, TPointF p2A, TPointF p1B, TPointF p2B,
                bool adjustContrast) {
  if (!HasProperPlane(resultSlot, 1) || !HasProperPlane(secondSlot, 1) || resultSlot == secondSlot)
    return false;
  FIT &a = SlotImage[static_cast<std::size_t>(resultSlot)];
  const FIT &b = SlotImage[static_cast<std::size_t>(secondSlot)];
  const int planes = a.IsColor ? 3 : 1;
  for (int p = 1; p <= planes; ++p)
    if (!HasProperPlane(resultSlot, p) || (b.IsColor && !HasProperPlane(secondSlot, p)))
      return false;
  BusyCursor busy;
  const int type = std::clamp(transformType, 0, 2);
  const TTransferTransform t = TransferTransform(type, p1A, p2A, p1B, p2B);
  const int wA = a.Width, hA = a.Height, wB = b.Width, hB = b.Height;

  // Margins of A that make room for B.
  double left = 0, right = 0, top = 0, bottom = 0;
  if (type == 2) {
    // The transform leads from A to B, so B's corners are brought back with its inverse: divide by
    // the scale s and turn by the opposite angle. At scale 2 without rotation, with p1A.X 100 and
    // p1B.X 250, B's left edge falls at 100 - 250 / 2 = -25 and needs a left margin of 25.
    const double s = std::hypot(t.A, t.B), phi = std::atan2(t.B, t.A);
    const double c = std::cos(phi), sn = std::sin(phi);
    const double corners[4][2] = {{0, 0}, {wB - 1.0, 0}, {wB - 1.0, hB - 1.0}, {0, hB - 1.0}};
    for (const auto &corner : corners) {
      const double cx = corner[0] - p1B.X, cy = corner[1] - p1B.Y;
      const double x = p1A.X + (cx * c + cy * sn) / s, y = p1A.Y + (-cx * sn + cy * c) / s;
      left = std::max(left, std::nearbyint(-x));
      right = std::max(right, std::nearbyint(x - wA));
      top = std::max(top, std::nearbyint(-y));
      bottom = std::max(bottom, std::nearbyint(y - hA));
    }
  } else {
    // Without rotation B's column 0 lies at -Tx in A. For two images 100 wide and Tx 30 the left
    // margin is 30 and the right one 0.
    left = std::max(0.0, std::nearbyint(t.Tx));
    right = std::max(0.0, std::nearbyint((wB - wA) - t.Tx));
    top = std::max(0.0, std::nearbyint(t.Ty));
    bottom = std::max(0.0, std::nearbyint((hB - hA) - t.Ty));
  }
  // Tested while still double, because an infinite or huge margin, as from a scale near zero, has
  // no valid conversion to int.
  for (double m : {left, right, top, bottom})
    if (!(m >= 0 && m <= MaxBorderMargin))
      return false;
  const int L = static_cast<int>(left), R = static_cast<int>(right), T = static_cast<int>(top),
            D = static_cast<int>(bottom);
  // The transform on the canvas.
  const double tx = type == 2 ? p1B.X - t.A * (p1A.X + L) + t.B * (p1A.Y + T) : t.Tx - L;
  // Moves the origin by the margins so that an image point of A still meets the same point of B.
  // In the example of Tx 30 and L 30, canvas column 0 now shows B's column 0.
  const double ty = type == 2 ? p1B.Y - t.A * (p1A.Y + T) - t.B * (p1A.X + L) : t.Ty - T;
  if (!AddBorder(resultSlot, T, D, L, R, NoData))
    return false;
  SetKernelSupport(InterpolationMethod);
  // a refers to the slot itself, so these are the canvas sizes after AddBorder; wA and hA still
  // hold A's size before it.
  const int w = a.Width, h = a.Height;
  const auto sourceAt = [&](int x, int y, double &X, double &Y) {
    X = tx + t.A * x - t.B * y;
    Y = ty + t.B * x + t.A * y;
  };

  // The canvas frame is not a border for A: on a side without margin A keeps its weight, and only
  // pixels without data lower it. B's map does count its frame, so B fades in from its edges.
  const std::vector<std::uint8_t> distA = MosaicDistanceMap(a.Planes[1].data(), w, h, false);
  const std::vector<std::uint8_t> distB = MosaicDistanceMap(b.Planes[1].data(), wB, hB, true);

  // Brightness matching per plane over A's original area.
  TMatch match[3];
  for (int p = 1; p <= planes; ++p) {
    const int pb = b.IsColor ? p : 1;
    std::vector<float> va, vb;
    for (int y = 0; y < hA; ++y)
      for (int x = 0; x < wA; ++x) {
        // Loop coordinates are those of A before the border, hence the added T and L.
        const float av = a.Planes[static_cast<std::size_t>(p)][static_cast<std::size_t>(y + T) * w + (x + L)];
        if (!IsValid(av))
          continue;
        double X, Y;
        sourceAt(x + L, y + T, X, Y);
        if (!(X > 0 && X < wB - 1 && Y > 0 && Y < hB - 1))
          continue;
        const float bv = SamplePixel(secondSlot, pb, static_cast<float>(X), static_cast<float>(Y));
        if (!IsValid(bv))
          continue;
        va.push_back(av);
        vb.push_back(bv);
      }
    TMatch &m = match[p - 1];
    if (va.empty())
      continue;
    const double noiseA = adjustContrast ? 2.0 * PlaneNoise(resultSlot, p) : 0;
    const double noiseB = adjustContrast ? 2.0 * PlaneNoise(secondSlot, pb) : 0;
    m.MeanB = Mean(vb);
    m.MeanA = Mean(va);
    std::vector<float> diff(va.size());
    // Offset only: the gain stays 1 and MeanB is set so that the mapping reduces to v - shift. If
    // B lies 12 above A, the shift is 12 and each value of B is lowered by 12.
    if (!adjustContrast) {
      for (std::size_t i = 0; i < va.size(); ++i)
        diff[i] = vb[i] - va[i];
      double shift = 0;
      ClippedShift(diff, shift);
      m.MeanB = m.MeanA + shift;
    } else {
      m.Gain = EstimateGain(va, vb, m, noiseA, noiseB, m.Gain);
      for (std::size_t i = 0; i < va.size(); ++i)
        diff[i] = static_cast<float>((vb[i] - m.MeanB) * m.Gain + m.MeanA - va[i]);
      ClippedShift(diff, m.MeanB);
      m.Gain = EstimateGain(va, vb, m, noiseA, noiseB, m.Gain);
    }
  }

  // Merge over the whole canvas.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double X, Y;
      sourceAt(x, y, X, Y);
      // The small tolerance keeps positions that rounding has pushed just outside B's frame; the
      // nearest-pixel indices below are clamped for the same reason.
      if (!(X > -0.01 && X < wB - 0.99 && Y > -0.01 && Y < hB - 0.99))
        continue;
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
      const int bx = std::clamp(static_cast<int>(std::nearbyint(X)), 0, wB - 1);
      const int by = std::clamp(static_cast<int>(std::nearbyint(Y)), 0, hB - 1);
      const double dB =
          distB[static_cast<std::size_t>(by) * static_cast<std::size_t>(wB) + static_cast<std::size_t>(bx)];
      const double dA = distA[i];
      for (int p = 1; p <= planes; ++p) {
        const float v = SamplePixel(secondSlot, b.IsColor ? p : 1, static_cast<float>(X), static_cast<float>(Y));
        if (!IsValid(v))
          continue;
        const TMatch &m = match[p - 1];
        const double mapped = (v - m.MeanB) * m.Gain + m.MeanA;
        float &out = a.Planes[static_cast<std::size_t>(p)][i];
        // B stands alone where A has no data. Both maps come from plane 1, so both weights can be
        // 0 while another plane has values; B is taken then as well, which avoids 0 / 0. Otherwise
        // dB 30 with 200 and dA 10 with 100 give (6000 + 1000) / 40 = 175.
        if (!IsValid(out) || dA + dB == 0)
          out = static_cast<float>(mapped);
        else
          out = static_cast<float>((dB * mapped + dA * out) / (dB + dA));
      }
    }
    ProcessPendingEvents();
  }
  return true;
}

} // namespace quenlith
