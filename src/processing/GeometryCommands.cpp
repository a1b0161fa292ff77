#include "processing/GeometryCommands.h"

#include "core/FitsHeader.h"
#include "core/Geometry.h"
#include "core/Interpolation.h"
#include "core/PlanePoison.h"
#include "core/RowOps.h"
#include "core/RowParallel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace quenlith {

namespace {

FIT &Img(int slot) {
  return SlotImage[static_cast<std::size_t>(slot)];
}

int RowGrain(int width) {
  return std::max(1, 16384 / std::max(width, 1));
}

// The sampler keeps positions left of or above the first pixel at that pixel; a shift
// reaches one pixel beyond it and no further.
inline bool InsideShift(float t, int size) {
  return t > -1.0f && t < static_cast<float>(size);
}

// The taps of every position t = i + shift along a line of count values: the same for
// every row (or column), so they are looked up once per pass. No taps: NoData.
struct TShiftTaps {
  std::vector<int> Start, Count;
  std::vector<float> Weights; // MaxLineTaps per position
  TShiftTaps(int count, float shift) : Start(static_cast<std::size_t>(count)), Count(Start.size()) {
    Weights.resize(Start.size() * MaxLineTaps);
    for (int i = 0; i < count; ++i) {
      const float t = static_cast<float>(i) + shift;
      const std::size_t k = static_cast<std::size_t>(i);
      Count[k] = InsideShift(t, count) ? LineTaps(count, t, Start[k], &Weights[k * MaxLineTaps]) : 0;
    }
  }
};

} // namespace

bool ShiftImage(int slot, double sx, double sy) {
  if (!HasProperPlanes(slot) || !std::isfinite(sx) || !std::isfinite(sy))
    return false;
  FIT &img = Img(slot);
  SetKernelSupport(InterpolationMethod);
  const int method = InterpolationMethod;
  const bool twoD = method == MethodNeuro || method == MethodNoHalo || (sx != 0.0 && sy != 0.0);
  if (!twoD && sx == 0.0 && sy == 0.0)
    return true;
  const int w = img.Width, h = img.Height;
  const std::size_t W = static_cast<std::size_t>(w);
  const std::size_t n = W * static_cast<std::size_t>(h);
  const float fx = static_cast<float>(sx), fy = static_cast<float>(sy);
  Plane scratch;
  for (int p = FirstWorkChannel(slot); p <= img.PlaneCount; NextWorkChannel(slot, p)) {
    Plane &plane = img.Planes[static_cast<std::size_t>(p)];
    const auto commit = [&] {
      plane.swap(scratch);
      plane.resize(n); // a longer plane keeps only what the image uses
    };
    if (twoD) {
      scratch.resize(n);
      PoisonReusedPlane(scratch); // after the first pass it holds an old plane
      TPixelSampler sampler;
      sampler.Bind(slot, p);
      ParallelRows(
          0, h,
          [&](int y0, int y1) {
            // Every row samples the same columns; the columns off the image, one run at
            // each end, give NoData.
            std::vector<float> xs(W), ys(W);
            int left = 0, right = w;
            for (int x = 0; x < w; ++x)
              xs[static_cast<std::size_t>(x)] = static_cast<float>(x) + fx;
            while (left < w && !InsideShift(xs[static_cast<std::size_t>(left)], w))
              ++left;
            while (right > left && !InsideShift(xs[static_cast<std::size_t>(right) - 1], w))
              --right;
            for (int y = y0; y < y1; ++y) {
              const float yy = static_cast<float>(y) + fy;
              std::fill(ys.begin(), ys.end(), yy);
              float *out = scratch.data() + static_cast<std::size_t>(y) * W;
              if (!InsideShift(yy, h)) {
                std::fill(out, out + W, NoData);
                continue;
              }
              sampler.SampleMany(xs.data() + left, ys.data() + left, static_cast<std::size_t>(right - left),
                                 out + left);
              std::fill(out, out + left, NoData);
              std::fill(out + right, out + W, NoData);
            }
          },
          RowGrain(w));
      commit();
      continue;
    }
    if (fx != 0.0f) {
      scratch.resize(n);
      PoisonReusedPlane(scratch); // after the first pass it holds an old plane
      const TShiftTaps taps(w, fx);
      ParallelRows(
          0, h,
          [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
              const float *line = plane.data() + static_cast<std::size_t>(y) * W;
              float *out = scratch.data() + static_cast<std::size_t>(y) * W;
              for (std::size_t x = 0; x < W; ++x)
                out[x] = taps.Count[x] == 0 ? NoData
                                            : WeightedLineMean(line + taps.Start[x], 1, &taps.Weights[x * MaxLineTaps],
                                                               taps.Count[x], LineWeightLimit);
            }
          },
          RowGrain(w));
      commit();
    }
    if (fy != 0.0f) {
      scratch.resize(n);
      PoisonReusedPlane(scratch); // after the first pass it holds an old plane
      const TShiftTaps taps(h, fy);
      ParallelRows(
          0, h,
          [&](int y0, int y1) {
            // Row by row: the taps are whole source rows, read in order.
            std::vector<double> sum(W), weight(W);
            for (int y = y0; y < y1; ++y) {
              const std::size_t j = static_cast<std::size_t>(y);
              float *out = scratch.data() + j * W;
              const int count = taps.Count[j];
              if (count == 0) {
                std::fill(out, out + W, NoData);
                continue;
              }
              std::fill(sum.begin(), sum.end(), 0.0);
              std::fill(weight.begin(), weight.end(), 0.0);
              for (int k = 0; k < count; ++k) {
                const float *row = plane.data() + static_cast<std::size_t>(taps.Start[j] + k) * W;
                const double wk = taps.Weights[j * MaxLineTaps + static_cast<std::size_t>(k)];
                for (std::size_t x = 0; x < W; ++x)
                  if (IsValid(row[x])) {
                    sum[x] += wk * row[x];
                    weight[x] += wk;
                  }
              }
              for (std::size_t x = 0; x < W; ++x)
                out[x] = weight[x] > 0.3f ? static_cast<float>(sum[x] / weight[x]) : NoData;
            }
          },
          RowGrain(w));
      commit();
    }
  }
  return true;
}

TBorderCounts EmptyBorderCounts(int slot) {
  TBorderCounts c;
  if (!HasProperPlanes(slot))
    return c;
  const FIT &img = Img(slot);
  const int w = img.Width, h = img.Height;
  const std::size_t W = static_cast<std::size_t>(w);
  const auto valid = [&](int x, int y) {
    for (int p = 1; p <= img.PlaneCount; ++p)
      if (IsValid(
              img.Planes[static_cast<std::size_t>(p)][static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)]))
        return true;
    return false;
  };
  const auto rowEmpty = [&](int y) {
    for (int x = 0; x < w; ++x)
      if (valid(x, y))
        return false;
    return true;
  };
  const auto columnEmpty = [&](int x) {
    for (int y = 0; y < h; ++y)
      if (valid(x, y))
        return false;
    return true;
  };
  while (c.Top < h / 2 && rowEmpty(c.Top))
    ++c.Top;
  while (c.Bottom < h / 2 && rowEmpty(h - 1 - c.Bottom))
    ++c.Bottom;
  while (c.Left < w / 2 && columnEmpty(c.Left))
    ++c.Left;
  while (c.Right < w / 2 && columnEmpty(w - 1 - c.Right))
    ++c.Right;
  return c;
}

void SwapCardValues(int slot, std::string_view key1, std::string_view key2) {
  const int i1 = FindHeaderKey(slot, key1);
  const int i2 = FindHeaderKey(slot, key2);
  if (i1 <= 0 || i2 <= 0)
    return;
  TFitsCardList &cards = SlotHeader[static_cast<std::size_t>(slot)];
  std::string &a = cards[static_cast<std::size_t>(i1)];
  std::string &b = cards[static_cast<std::size_t>(i2)];
  a.resize(std::max<std::size_t>(a.size(), 30), ' ');
  b.resize(std::max<std::size_t>(b.size(), 30), ' ');
  std::swap_ranges(a.begin() + 10, a.begin() + 30, b.begin() + 10);
}

bool RotateAndTrim(int srcSlot, int dstSlot, int method, int sizeMode, double angleDegrees) {
  if (!RotateImage(srcSlot, dstSlot, method, sizeMode, angleDegrees))
    return false;
  const TBorderCounts c = EmptyBorderCounts(dstSlot);
  if (c.Top + c.Bottom + c.Left + c.Right > 0) {
    const FIT &img = Img(dstSlot);
    CropToSlot(dstSlot, dstSlot, c.Left, c.Top, img.Width - c.Right - 1, img.Height - c.Bottom - 1);
  }
  return true;
}

double GuideLineAngle(double x0, double y0, double x1, double y1) {
  const double dx = x0 - x1, dy = y0 - y1;
  const double toDegrees = 180.0 / std::numbers::pi;
  double angle = std::fabs(dx) > std::fabs(dy) ? -SafeArcTan2(dy, dx) * toDegrees : SafeArcTan2(dx, dy) * toDegrees;
  if (angle > 90.0)
    angle -= 180.0;
  else if (angle < -90.0)
    angle += 180.0;
  return angle;
}

PerspectiveResult CorrectPerspective(int srcSlot, int dstSlot, const TLine &line1, const TLine &line2) {
  const double dx1 = line1.X0 - line1.X1, dy1 = line1.Y0 - line1.Y1;
  const double dx2 = line2.X0 - line2.X1, dy2 = line2.Y0 - line2.Y1;
  const bool vertical = std::fabs(dx1) < std::fabs(dy1) && std::fabs(dx2) < std::fabs(dy2);
  const bool horizontal = std::fabs(dy1) < std::fabs(dx1) && std::fabs(dy2) < std::fabs(dx2);
  if (!vertical && !horizontal)
    return PerspectiveResult::Unusable;
  if (!SameShapeSlots(srcSlot, dstSlot))
    return PerspectiveResult::Failed;
  FIT &dst = Img(dstSlot);
  const int w = dst.Width, h = dst.Height;
  // Along: the axis the lines run along (rows in the vertical case); across: the other.
  const int along = vertical ? h : w, across = vertical ? w : h;
  const auto a0 = [&](const TLine &l) { return vertical ? l.Y0 : l.X0; };
  const auto c0 = [&](const TLine &l) { return vertical ? l.X0 : l.Y0; };
  double e1 = vertical ? dx1 / dy1 : dy1 / dx1;
  const double e2 = vertical ? dx2 / dy2 : dy2 / dx2;
  const double l1Start = c0(line1) - a0(line1) * e1, l2Start = c0(line2) - a0(line2) * e2;
  const double l1End = e1 * (along - a0(line1)) + c0(line1), l2End = e2 * (along - a0(line2)) + c0(line2);
  const double o = l2Start - l1Start, t = l2End - l1End;
  const double m0 = l1Start + o / 2, mEnd = l1End + t / 2;
  if (vertical ? e1 == e2 : std::fabs(e1 - e2) < 1e-8)
    e1 += 1e-8;
  const double u = -o / (e2 - e1);
  const double v = u >= along / 2.0 ? 0.0 : along;
  const double wr = v == 0.0 ? o : t, mr = v == 0.0 ? m0 : mEnd;
  // Lines that coincide, or meet on the reference edge, leave no width to keep.
  if (!(std::fabs(wr) >= 1e-6) || !std::isfinite(u))
    return PerspectiveResult::Unusable;

  // Per position along the lines: its source position, and the scale and middle across.
  std::vector<double> srcAlong(static_cast<std::size_t>(along)), scale(srcAlong.size()), mid(srcAlong.size());
  std::vector<char> used(srcAlong.size(), 0);
  const double pole = 2 * v - u;
  for (int a = 0; a < along; ++a) {
    if (a == pole)
      continue;
    const double s = u - (v - u) * (v - u) / (a - pole);
    if (!(s > -0.5 && s < along))
      continue;
    const double lambda = s / along;
    const std::size_t i = static_cast<std::size_t>(a);
    srcAlong[i] = s;
    scale[i] = o / wr + lambda * (t / wr - o / wr);
    mid[i] = m0 + lambda * (mEnd - m0);
    used[i] = 1;
  }

  const bool colour = dst.PlaneCount == 3;
  TPixelSampler grey;
  TColourSampler rgb;
  if (colour)
    rgb.Bind(srcSlot);
  else
    grey.Bind(srcSlot, 1);
  const std::size_t W = static_cast<std::size_t>(w);
  ParallelRows(
      0, h,
      [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y)
          for (int x = 0; x < w; ++x) {
            const std::size_t index = static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x);
            const std::size_t a = static_cast<std::size_t>(vertical ? y : x);
            const int c = vertical ? x : y;
            double sc = 0;
            bool inside = used[a] != 0;
            if (inside) {
              sc = (c - mr) * scale[a] + mid[a];
              inside = sc >= 0 && sc < across;
            }
            if (!inside) {
              for (int p = 1; p <= dst.PlaneCount; ++p)
                dst.Planes[static_cast<std::size_t>(p)][index] = NoData;
              continue;
            }
            const float sxp = static_cast<float>(vertical ? sc : srcAlong[a]);
            const float syp = static_cast<float>(vertical ? srcAlong[a] : sc);
            if (colour) {
              float values[3];
              rgb.Sample(sxp, syp, values);
              for (int p = 0; p < 3; ++p)
                dst.Planes[static_cast<std::size_t>(p + 1)][index] = values[p];
            } else {
              dst.Planes[1][index] = grey.Sample(sxp, syp);
            }
          }
      },
      RowGrain(w));
  return PerspectiveResult::Done;
}

bool InterpolateField(int slot, int field) {
  if (!HasProperPlanes(slot) || (field != 1 && field != 2))
    return false;
  FIT &img = Img(slot);
  const int w = img.Width, h = img.Height;
  const std::size_t W = static_cast<std::size_t>(w);
  static constexpr int Offsets[4] = {-3, -1, 1, 3};
  static constexpr float Weights[4] = {-0.1f, 0.6f, 0.6f, -0.1f};
  // Field 1 rebuilds the odd rows from the even ones, field 2 the even rows; the rows read
  // are never written, so the rows may be done in any order.
  const int first = field == 1 ? 1 : 0;
  const int count = (h - first + 1) / 2;
  for (int p = 1; p <= img.PlaneCount; ++p) {
    float *data = img.Planes[static_cast<std::size_t>(p)].data();
    ParallelRows(
        0, count,
        [&](int r0, int r1) {
          for (int r = r0; r < r1; ++r) {
            const int y = first + 2 * r;
            for (int x = 0; x < w; ++x) {
              float sum = 0.0f, weight = 0.0f;
              for (int k = 0; k < 4; ++k) {
                const int yy = y + Offsets[k];
                if (yy < 0 || yy >= h)
                  continue;
                const float v = data[static_cast<std::size_t>(yy) * W + static_cast<std::size_t>(x)];
                if (IsValid(v)) {
                  sum += Weights[k] * v;
                  weight += Weights[k];
                }
              }
              if (weight > 0.1f)
                data[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)] = sum / weight;
            }
          }
        },
        RowGrain(w));
  }
  return true;
}

bool KeepFieldRows(int slot, int field) {
  if (!HasProperPlanes(slot) || (field != 1 && field != 2))
    return false;
  FIT &img = Img(slot);
  const int h2 = img.Height / 2;
  if (h2 < 1)
    return false;
  const std::size_t W = static_cast<std::size_t>(img.Width);
  for (int p = 1; p <= img.PlaneCount; ++p) {
    Plane &plane = img.Planes[static_cast<std::size_t>(p)];
    // Row j comes from row field - 1 + 2j, never before its new place.
    for (int j = 0; j < h2; ++j) {
      const float *from = plane.data() + static_cast<std::size_t>(field - 1 + 2 * j) * W;
      std::copy(from, from + W, plane.data() + static_cast<std::size_t>(j) * W);
    }
    plane.resize(W * static_cast<std::size_t>(h2));
    plane.shrink_to_fit();
  }
  img.Height = h2;
  return true;
}

std::string HalfFrameFileName(const std::string &sourceName, int field, std::string_view halfFrameText) {
  const std::size_t cut = sourceName.find_last_of("/\\");
  const std::string folder = cut == std::string::npos ? std::string() : sourceName.substr(0, cut + 1);
  const std::string name = cut == std::string::npos ? sourceName : sourceName.substr(cut + 1);
  return folder + std::string(halfFrameText) + std::to_string(field) + "_" + name;
}

namespace {

double CardValue(int slot, std::string_view key, bool &found) {
  const int i = FindHeaderKey(slot, key);
  found = i > 0;
  return found ? HeaderCardFloat(SlotHeader[static_cast<std::size_t>(slot)][static_cast<std::size_t>(i)], 0.0) : 0.0;
}

// Writes a float card; a missing one is made from the key's name alone (columns 1..8,
// "= " after them).
void SetFloatCard(int slot, std::string_view key, double value) {
  std::string_view name = key.substr(0, std::min<std::size_t>(key.size(), 8));
  while (!name.empty() && name.back() == ' ')
    name.remove_suffix(1);
  SetHeaderValue(slot, FindHeaderKey(slot, key) > 0 ? key : name, "", value, true, false, false);
}

// A 2 x 2 matrix of cards (CD or PC) after the quarter turn, with the world axes swapped:
// M'11 = -s M22, M'12 = s M21, M'21 = -s M12, M'22 = s M11 with s = 1 for CD; the PC
// matrix takes the CDELT swap and sign into account (s = -1 on the first row's sign).
void TurnMatrixCards(int slot, const char *const (&keys)[4], bool pc) {
  bool found[4];
  double m[4];
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    m[i] = CardValue(slot, keys[i], found[i]);
    any = any || found[i];
  }
  if (!any)
    return;
  double turned[4] = {-m[3], m[2], -m[1], m[0]};
  if (pc) {
    // CDELT1 becomes -CDELT2 and CDELT2 becomes CDELT1: the first row changes sign.
    turned[0] = -turned[0];
    turned[1] = -turned[1];
  }
  for (int i = 0; i < 4; ++i) {
    if (!found[i] && turned[i] == 0.0)
      continue;
    SetFloatCard(slot, keys[i], turned[i] == 0.0 ? 0.0 : turned[i]); // no -0
  }
}

void TurnHeaderCards(int slot, int newWidth) {
  // A lone rotation card: wcslib reads the one of the latitude axis, which the swap below
  // moves to the other index; both keys carry it afterwards.
  bool rota1 = false, rota2 = false;
  const double r1 = CardValue(slot, "CROTA1  =", rota1);
  const double r2 = CardValue(slot, "CROTA2  =", rota2);
  if (rota1 && rota2)
    SwapCardValues(slot, "CROTA1  =", "CROTA2  =");
  else if (rota1)
    SetFloatCard(slot, "CROTA2  =", r1);
  else if (rota2)
    SetFloatCard(slot, "CROTA1  =", r2);
  SwapCardValues(slot, "CRVAL1  =", "CRVAL2  =");
  SwapCardValues(slot, "CTYPE1  =", "CTYPE2  =");
  static const char *const Cd[4] = {"CD1_1   =", "CD1_2   =", "CD2_1   =", "CD2_2   ="};
  static const char *const Pc[4] = {"PC1_1   =", "PC1_2   =", "PC2_1   =", "PC2_2   ="};
  TurnMatrixCards(slot, Cd, false);
  TurnMatrixCards(slot, Pc, true);
  SwapCardValues(slot, "CDELT1  =", "CDELT2  =");
  NegateHeaderValue(slot, "CDELT1  =");
  SwapCardValues(slot, "CRPIX1  =", "CRPIX2  =");
  bool crpix = false;
  const double c1 = CardValue(slot, "CRPIX1  =", crpix);
  if (crpix)
    SetFloatCard(slot, "CRPIX1  =", newWidth - c1 + 1.0);
  HeaderWindowSlot = 0;
}

} // namespace

bool QuarterTurnRight(int slot) {
  if (!HasProperPlanes(slot))
    return false;
  FIT &img = Img(slot);
  const int w = img.Width, h = img.Height;
  const std::size_t W = static_cast<std::size_t>(w), H = static_cast<std::size_t>(h);
  // All new planes first: when memory runs out the image stays as it was.
  std::array<Plane, 4> turned;
  for (int p = 1; p <= img.PlaneCount; ++p) {
    ReservePlane(turned[static_cast<std::size_t>(p)], W * H);
    turned[static_cast<std::size_t>(p)].resize(W * H);
  }
  constexpr int Tile = 32;
  for (int p = 1; p <= img.PlaneCount; ++p) {
    const float *in = img.Planes[static_cast<std::size_t>(p)].data();
    float *out = turned[static_cast<std::size_t>(p)].data();
    // Output row Y is source column Y read upwards: tiles keep both sides in the cache.
    ParallelRows(
        0, w,
        [&](int y0, int y1) {
          for (int x0 = 0; x0 < h; x0 += Tile)
            for (int Y = y0; Y < y1; ++Y) {
              const int x1 = std::min(h, x0 + Tile);
              float *row = out + static_cast<std::size_t>(Y) * H;
              for (int X = x0; X < x1; ++X)
                row[X] = in[(H - 1 - static_cast<std::size_t>(X)) * W + static_cast<std::size_t>(Y)];
            }
        },
        Tile);
  }
  for (int p = 1; p <= img.PlaneCount; ++p)
    img.Planes[static_cast<std::size_t>(p)].swap(turned[static_cast<std::size_t>(p)]);
  img.Width = h;
  img.Height = w;
  UpdateNaxisCards(slot);
  TurnHeaderCards(slot, img.Width);
  return true;
}

} // namespace quenlith
