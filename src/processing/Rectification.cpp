/*
 * Remaps one image slot into another by working backwards: for every result pixel a source
 * position is computed, tested against the image bounds and sampled there. ApplyRectification
 * turns the text fields of RectifyDialog into one parameter set, prepares the gain table and the
 * samplers, and then has bands of rows computed in parallel by RectifyRow, which picks the mapping
 * by tab. Between bands it handles pending events, so an abort takes effect there. The remaining
 * functions work on the same text fields: they load and save them, step them, fit them to a disc,
 * or derive outlines from them.
 */
#include "processing/Rectification.h"

#include "core/Cpu.h"
#include "core/FileReplace.h"
#include "core/Interpolation.h"
#include "core/NumberText.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/StopFlags.h"
#include "measure/ReferencePoints.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

namespace quenlith {

TRectifyFields RectifyDialog;
double PlanetMapScale = 1.0;
// Starts as all zeros; ApplyRectification takes a zero last entry to mean that the table is not
// built yet.
std::array<float, LimbGainSteps + 1> LimbGainTable{};

// The curve stays flat near the centre and climbs steeply at the end: entry 5000 is 1 - 0.5^0.25,
// about 0.159, while the last entry is exactly 1. The table spares a pow call per pixel.
void BuildLimbGainTable() {
  for (int i = 0; i <= LimbGainSteps; ++i)
    LimbGainTable[static_cast<std::size_t>(i)] =
        static_cast<float>(1.0 - std::pow(1.0 - static_cast<double>(i) / LimbGainSteps, 0.25));
}

namespace {

// Slightly more than the exact pi / 2 (1.570796...), so an angle of exactly a quarter turn still
// passes the strict comparisons.
constexpr double HalfPi = 1.5708; // the range test of the angles, as the dialog always had it
constexpr double Pi = std::numbers::pi;

// The parameters of one computation, read from the fields once.
struct TRectifyParams {
  int Tab = RectifyTabKissen;
  double A = 0, B = 0, C = 0, D = 1;
  double Cx = 0, Cy = 0;
  double K = 1;                 // 1 / half diagonal
  double Xw = 1, Yf = 1, G = 1; // widths and the limb contrast
  double Tau = 0;               // horizon tilt
  // Disc radii in source pixels, and the factor of at most 1 that shrinks the planet map to fit
  // the picture.
  double Rx = 0, Ry = 0, Scale = 1;
  bool OnlyHorizontal = false;
};

// Besides the centre, only the active tab's fields are converted, so unreadable text on another
// tab does no harm. A failed conversion leaves by ConversionError, which ApplyRectification
// catches.
TRectifyParams ReadParams(int w, int h) {
  const TRectifyFields &f = RectifyDialog;
  TRectifyParams p;
  p.Tab = f.Tab;
  // Fractions refer to the pixel centres 0 to w - 1: 0.5 in a picture 101 pixels wide gives column
  // 50.
  p.Cx = StrToFloatAnySep(f.Edit[5]) * (w - 1);
  p.Cy = StrToFloatAnySep(f.Edit[6]) * (h - 1);
  switch (f.Tab) {
  case RectifyTabPlanet:
    p.Xw = StrToFloatAnySep(f.Edit[7]);
    p.Yf = StrToFloatAnySep(f.Edit[8]);
    p.G = StrToFloatAnySep(f.Edit[12]);
    break;
  case RectifyTabPanorama:
    p.Xw = StrToFloatAnySep(f.Edit[9]);
    p.Yf = StrToFloatAnySep(f.Edit[10]);
    // A field value of 0.5 means no tilt, and 0.25 gives pi / 4.
    p.Tau = (0.5 - StrToFloatAnySep(f.Edit[11])) * Pi;
    break;
  default:
    // Any unknown tab number becomes Kissen here. This matters because the default branch in
    // RectifyRow is the Panorama one.
    p.Tab = RectifyTabKissen;
    p.A = StrToFloatAnySep(f.Edit[1]);
    p.B = StrToFloatAnySep(f.Edit[2]);
    p.C = StrToFloatAnySep(f.Edit[3]);
    p.D = StrToFloatAnySep(f.Edit[4]);
    // Brings the corners of a centred picture to about radius 1: with 800 x 600 the half diagonal
    // is 500 pixels and K is 0.002.
    p.K = 1.0 / std::sqrt((w / 2.0) * (w / 2.0) + (h / 2.0) * (h / 2.0));
    p.OnlyHorizontal = f.OnlyHorizontal;
    break;
  }
  // The width is a fraction of the picture width and the Y factor scales the horizontal radius: w
  // = 1000, Xw = 0.8 and Yf = 0.9 give radii of 400 and 360 pixels. On the Kissen tab both factors
  // keep their default of 1.
  p.Rx = w * p.Xw / 2.0;
  p.Ry = p.Yf * p.Rx;
  p.Scale = 1.0;
  // At full scale the map is pi * Ry high and pi * Rx wide, and the tighter direction decides. For
  // 1000 x 800 pixels and both radii 400, the height allows 0.637 and the width 0.796, so 0.637
  // stays.
  if (h / (Pi * p.Ry) < p.Scale)
    p.Scale = h / (Pi * p.Ry);
  // The lower bound on Rx keeps a zero, negative or tiny radius out of the division.
  if (p.Rx > 0.125 && w / (Pi * p.Rx) < p.Scale)
    p.Scale = w / (Pi * p.Rx);
  return p;
}

// The upper bound lets positions run slightly past the last pixel centre: with w = 100, 99 and
// 99.05 are inside and 99.1 is not.
inline bool Inside(double xs, double ys, int w, int h) {
  // Written so that a NaN position is outside.
  return xs >= 0.0 && xs < w - 0.9 && ys >= 0.0 && ys < h - 0.9;
}

// The order of operations is part of the contract: the vector twin repeats it step by step, and
// regrouping the terms here alone could change the last bits.
inline double Polynomial(const TRectifyParams &p, double r) {
  return ((p.A * r + p.B) * r + p.C) * r * r + p.D * r;
}

// Source position of a result pixel (Kissen, two-dimensional, and Panorama); false when it
// has none.
bool KissenSource(const TRectifyParams &p, int x, int y, double &xs, double &ys) {
  const double dx = x - p.Cx, dy = y - p.Cy;
  const double r = std::sqrt(dx * dx + dy * dy) * p.K;
  // At the centre the quotient below would be 0 / 0, so the position is set directly.
  if (r == 0.0) {
    xs = p.Cx;
    ys = p.Cy;
  } else {
    // The offset keeps its direction and only its length changes. With C = 0.1, D = 0.9 and A = B
    // = 0, r = 0.5 maps to 0.475, so f is 0.95 and the source lies 5 % closer to the centre.
    const double f = Polynomial(p, r) / r;
    xs = p.Cx + dx * f;
    ys = p.Cy + dy * f;
  }
  // Every pixel gets a position here; whether it lies in the picture is for the caller to test
  // with Inside.
  return true;
}

bool PanoramaSource(const TRectifyParams &p, int w, int h, int x, int y, double &xs, double &ys) {
  // Both directions are divided by w - 1, so one pixel means the same angle step in each. The
  // value 1 stands for a quarter turn, and the middle row gives 0.
  double a = (2.0 * y - h + 1) / (w - 1);
  // A disc wider than the picture is only partly visible, so the angles shrink with it. With Xw =
  // 2 and no tilt, the right end of the middle row looks 45 degrees aside, which is half of Rx =
  // w, and so reaches the picture edge for a centred disc.
  if (p.Xw > 1)
    a /= p.Xw;
  // Shifts the rows against the tilt added below. In angle this is 0.62831 * pi / 2, about 0.987
  // times Tau, so in the middle column the two nearly cancel.
  a -= 0.62831 * p.Tau;
  double b = 2.0 * x / (w - 1) - 1.0;
  if (p.Xw > 1)
    b /= p.Xw;
  const double lambda = b * Pi / 2;
  const double ca = std::cos(a * Pi / 2);
  // X, Y and Z form a unit vector of the viewing direction, with Z along the optical axis.
  double X = std::sin(lambda) * ca, Y = std::sin(a * Pi / 2);
  const double Z = std::cos(lambda) * ca;
  if (p.Tau != 0.0) {
    // Turns the direction about the X axis: the angle in the Y-Z plane grows by Tau while its
    // length in that plane stays. Directions turned past a quarter turn lie behind the lens and
    // have no source. Z is not updated because nothing below reads it.
    const double L = std::atan2(Y, Z) + p.Tau;
    if (!(L >= -HalfPi && L <= HalfPi))
      return false;
    Y = std::sin(L) * std::sqrt(Z * Z + Y * Y);
  }
  const double q = std::sqrt(X * X + Y * Y);
  // q is the sine of the angle from the axis, and the factor makes the radius proportional to the
  // angle itself: q = 0.5 is 30 degrees, so the radius becomes 1/3. The bounds avoid a division by
  // zero and an asin argument above 1; at q = 1 the factor would be 1 anyway.
  if (q > 1e-12 && q < 1.0) {
    const double f = std::asin(q) * (2.0 / Pi) / q;
    X *= f;
    Y *= f;
  }
  xs = p.Cx + X * p.Rx;
  ys = p.Cy + Y * p.Ry;
  return true;
}

} // namespace

bool KissenRowPositionsPlain(const TKissenMap &m, int y, int w, int h, float *xs, float *ys) {
  TRectifyParams p;
  p.A = m.A;
  p.B = m.B;
  p.C = m.C;
  p.D = m.D;
  p.Cx = m.Cx;
  p.Cy = m.Cy;
  p.K = m.K;
  const float none = std::numeric_limits<float>::quiet_NaN();
  bool outside = false;
  for (int x = 0; x < w; ++x) {
    double sx = 0, sy = 0;
    KissenSource(p, x, y, sx, sy);
    // The test uses the double position, before rounding to float, so the mark does not depend on
    // that rounding.
    const bool in = Inside(sx, sy, w, h);
    xs[x] = in ? static_cast<float>(sx) : none;
    ys[x] = in ? static_cast<float>(sy) : none;
    outside = outside || !in;
  }
  return outside;
}

namespace {

// A two-dimensional Kissen row: the source positions of the whole row first (as
// KissenSource gives them; no number where the position is not inside), then the grey
// sampler in one pass over them, or the colour sampler (one weight set for the three
// planes) position by position. rowX and rowY hold a row each.
void KissenRowMapped(const TRectifyParams &p, FIT &dst, int np, const TPixelSampler &sampler,
                     const TColourSampler *colour, int y, float *rowX, float *rowY) {
  const int w = dst.Width, h = dst.Height;
  const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
  const TKissenMap map{p.A, p.B, p.C, p.D, p.Cx, p.Cy, p.K};
  const bool outside =
      UseSSE2 ? KissenRowPositionsSse(map, y, w, h, rowX, rowY) : KissenRowPositionsPlain(map, y, w, h, rowX, rowY);
  if (colour != nullptr) {
    float out[3];
    for (int x = 0; x < w; ++x) {
      if (std::isnan(rowX[x]))
        continue; // set below
      colour->Sample(rowX[x], rowY[x], out);
      for (int pl = 1; pl <= 3; ++pl)
        dst.Planes[static_cast<std::size_t>(pl)][row + static_cast<std::size_t>(x)] = out[pl - 1];
    }
  } else {
    // Marked positions pass through the sampler too; whatever it stores for them is replaced by
    // NoData below.
    sampler.SampleMany(rowX, rowY, static_cast<std::size_t>(w), dst.Planes[1].data() + row);
  }
  // Spares a second pass over the row when every position was inside.
  if (!outside)
    return;
  // A position inside is a finite number, so only the marks are no numbers.
  for (int x = 0; x < w; ++x)
    if (std::isnan(rowX[x]))
      for (int pl = 1; pl <= np; ++pl)
        dst.Planes[static_cast<std::size_t>(pl)][row + static_cast<std::size_t>(x)] = NoData;
}

// One result row. rowX and rowY (a row each, or null) are scratch for the grey Kissen rows.
void RectifyRow(const TRectifyParams &p, int srcSlot, const FIT &src, FIT &dst, const TColourSampler &colour,
                const std::array<TPixelSampler, 4> &planes, int y, float *rowX, float *rowY) {
  const int w = src.Width, h = src.Height, np = src.PlaneCount;
  const bool isColour = src.IsColor && np == 3;
  const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
  const auto setAll = [&](int x, float v) {
    for (int pl = 1; pl <= np; ++pl)
      dst.Planes[static_cast<std::size_t>(pl)][row + static_cast<std::size_t>(x)] = v;
  };
  const auto sample2D = [&](int x, double xs, double ys) {
    if (!Inside(xs, ys, w, h)) {
      setAll(x, NoData);
      return;
    }
    if (isColour) {
      float out[3];
      colour.Sample(static_cast<float>(xs), static_cast<float>(ys), out);
      for (int pl = 1; pl <= 3; ++pl)
        dst.Planes[static_cast<std::size_t>(pl)][row + static_cast<std::size_t>(x)] = out[pl - 1];
    } else {
      dst.Planes[1][row + static_cast<std::size_t>(x)] =
          planes[1].Sample(static_cast<float>(xs), static_cast<float>(ys));
    }
  };
  (void)srcSlot;
  switch (p.Tab) {
  case RectifyTabKissen:
    // Without scratch rows the same mapping runs pixel by pixel in the loop below.
    if (!p.OnlyHorizontal && rowX != nullptr) {
      KissenRowMapped(p, dst, np, planes[1], isColour ? &colour : nullptr, y, rowX, rowY);
      break;
    }
    for (int x = 0; x < w; ++x) {
      if (p.OnlyHorizontal) {
        // The radius counts the horizontal distance alone, so a column moves by the same amount in
        // every row and interpolation stays within the row.
        const double r = std::fabs(x - p.Cx) * p.K;
        const double xs = r == 0.0 ? p.Cx : p.Cx + (x - p.Cx) * Polynomial(p, r) / r;
        if (!Inside(xs, y, w, h)) {
          setAll(x, NoData);
          continue;
        }
        for (int pl = 1; pl <= np; ++pl)
          dst.Planes[static_cast<std::size_t>(pl)][row + static_cast<std::size_t>(x)] =
              SampleAlongLine(src.Planes[static_cast<std::size_t>(pl)].data() + row, w, 1, static_cast<float>(xs));
      } else {
        double xs = 0, ys = 0;
        KissenSource(p, x, y, xs, ys);
        sample2D(x, xs, ys);
      }
    }
    break;
  case RectifyTabPlanet: {
    // Latitude in radians, 0 in the middle row, with Scale * Ry pixels to the radian. For h = 800,
    // Ry = 400 and Scale = 0.6366 the top row comes to about -1.569, just inside the range.
    const double phi = (y - (h - 1) / 2.0) / (p.Scale * p.Ry);
    // A zero or negative width gives no finite latitude: the row has no source.
    if (!(std::fabs(phi) < HalfPi)) {
      for (int x = 0; x < w; ++x)
        setAll(x, NoData);
      break;
    }
    const double sinPhi = std::sin(phi), cosPhi = std::cos(phi);
    // The source row is the same for the whole result row, because the disc is seen as a sphere
    // from far away and its latitude lines are straight.
    const double ys = p.Cy + p.Ry * sinPhi;
    for (int x = 0; x < w; ++x) {
      const double lambda = (x - (w - 1) / 2.0) / (p.Scale * p.Rx);
      if (!(std::fabs(lambda) < HalfPi)) {
        setAll(x, NoData);
        continue;
      }
      // Position on a disc of radius 1: towards the poles the cosine pulls the meridians together.
      const double u = std::sin(lambda) * cosPhi;
      const double xs = p.Cx + p.Rx * u;
      if (!Inside(xs, ys, w, h)) {
        setAll(x, NoData);
        continue;
      }
      // Squared distance from the disc centre, 0 in the middle and 1 at the limb; it serves
      // directly as the table position, without a root.
      const double rho2 = u * u + sinPhi * sinPhi;
      // The gain runs from 1 at the centre to G at the limb. With rho2 = 0.5 and G = 1.5 the table
      // gives 0.159 and the gain is about 1.08.
      const double g =
          rho2 >= 1.0
              ? p.G
              : LimbGainTable[static_cast<std::size_t>(SafeRoundToInt(rho2 * LimbGainSteps, 0, LimbGainSteps))] *
                        (p.G - 1.0) +
                    1.0;
      for (int pl = 1; pl <= np; ++pl) {
        const float v = planes[static_cast<std::size_t>(pl)].Sample(static_cast<float>(xs), static_cast<float>(ys));
        // A sample below -1e9, or one that is no number, is stored as NoData instead of being
        // multiplied, since the gain would turn the mark into a different value.
        dst.Planes[static_cast<std::size_t>(pl)][row + static_cast<std::size_t>(x)] =
            v >= -1e9f ? static_cast<float>(v * g) : NoData;
      }
    }
    break;
  }
  default:
    for (int x = 0; x < w; ++x) {
      double xs = 0, ys = 0;
      if (!PanoramaSource(p, w, h, x, y, xs, ys)) {
        setAll(x, NoData);
        continue;
      }
      sample2D(x, xs, ys);
    }
    break;
  }
}

// Ties the busy state to a scope, so the cursor, the status text and the Computing flag are
// restored on every way out, including an abort or an exception.
struct ComputingScope {
  BusyCursor Cursor;
  ComputingScope() { RectifyDialog.Computing = true; }
  ~ComputingScope() {
    ShowStatusText(std::string());
    RectifyDialog.Computing = false;
  }
};

} // namespace

bool ApplyRectification(int srcSlot, int dstSlot) {
  // Source and destination must differ, because rows read source pixels that other rows would
  // already have overwritten.
  if (!IsUsedSlot(srcSlot) || !IsUsedSlot(dstSlot) || srcSlot == dstSlot)
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  const int w = src.Width, h = src.Height;
  // Negative sizes are raised to 0 first, as they would become huge numbers when converted to an
  // unsigned type.
  const std::size_t n = static_cast<std::size_t>(std::max(w, 0)) * static_cast<std::size_t>(std::max(h, 0));
  if (w <= 0 || h <= 0 || src.PlaneCount < 1 || src.PlaneCount > 3 || dst.Width != w || dst.Height != h ||
      dst.PlaneCount < src.PlaneCount)
    return false;
  for (int pl = 1; pl <= src.PlaneCount; ++pl)
    if (src.Planes[static_cast<std::size_t>(pl)].size() < n || dst.Planes[static_cast<std::size_t>(pl)].size() < n)
      return false;

  ComputingScope scope;
  // Clears a request left from an earlier run; it must happen before the first look at the flag in
  // the row loop.
  AbortRequested = false;
  TRectifyParams p;
  try {
    // Read once, before any events are handled, so edits made during the computation cannot mix
    // two settings in one result.
    p = ReadParams(w, h);
  } catch (const ConversionError &e) {
    MessageDialog(e.what(), DialogKind::Error);
    return false;
  }
  PlanetMapScale = p.Scale;
  // A built table ends in 1. It is filled here, before the workers start, so they only read it.
  if (LimbGainTable[LimbGainSteps] == 0.0f)
    BuildLimbGainTable();
  SetInterpolationMethod(InterpolationMethod);

  TColourSampler colour;
  std::array<TPixelSampler, 4> planes;
  if (src.IsColor && src.PlaneCount == 3)
    colour.Bind(srcSlot);
  // Planes count from 1, and entry 0 of the array stays unbound.
  for (int pl = 1; pl <= src.PlaneCount; ++pl)
    planes[static_cast<std::size_t>(pl)].Bind(srcSlot, pl);

  const auto rows = [&](int y0, int y1) {
    // Each call gets its own buffer, so workers do not share it: x positions in the first w
    // values, y positions in the rest. It may start unfilled because a row's positions are all
    // written before they are read.
    const auto scratch = std::make_unique_for_overwrite<float[]>(2 * static_cast<std::size_t>(w));
    for (int y = y0; y < y1; ++y)
      RectifyRow(p, srcSlot, src, dst, colour, planes, y, scratch.get(), scratch.get() + w);
  };
  // A few rows per worker between looks at the stop flag, so that a change in the dialog
  // cuts an obsolete computation short at once; enough of them that the workers rarely
  // wait for each other.
  const int step = std::max(16, 8 * ParallelWorkerCount());
  for (int y = 0; y < h; y += step) {
    ShowStatusText(std::to_string(static_cast<long long>(y) * 100 / h) + "%");
    ProcessPendingEvents();
    if (AbortRequested)
      return false;
    // The last band is cut at the picture's end: with h = 100 and a step of 64 the bands are 0 to
    // 64 and 64 to 100.
    ParallelRows(y, std::min(h, y + step), rows);
  }
  return true;
}

// Only the last extension is exchanged, so "moon.v2" becomes "moon.qnk"; a name without one gets
// it appended.
std::string QnkFileName(const std::string &fileName) {
  std::filesystem::path path(fileName);
  path.replace_extension(".qnk");
  return path.string();
}

bool LoadRectifySettings(const std::string &fileName) {
  const std::string name = QnkFileName(fileName);
  std::error_code ec;
  // With the error code argument a failing query counts as no file instead of throwing.
  if (!std::filesystem::is_regular_file(name, ec))
    return false;
  std::ifstream in(name, std::ios::binary);
  if (!in)
    return false;
  // Eight short lines are all the file holds; anything longer is not ours to read whole.
  std::vector<std::string> lines;
  std::string line;
  while (lines.size() < 8 && std::getline(in, line)) {
    if (line.size() > 4096)
      line.resize(4096);
    // The file is opened in binary mode, so the carriage returns written by SaveRectifySettings
    // are still there.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
  }
  TRectifyFields &f = RectifyDialog;
  // Held off until all fields are set, so that half-loaded settings do not start a preview.
  f.PreviewEnabled = false;
  const auto has = [&](std::size_t number) { return lines.size() >= number; };
  const auto at = [&](std::size_t number) { return lines[number - 1]; };

  // First pass: centre, tab and the tab's line 8.
  if (!has(5)) {
    f.Edit[5] = f.Edit[6] = "0.5";
    f.Tab = RectifyTabKissen;
  } else {
    // Texts are taken over unchecked; one that is no number shows up when ApplyRectification
    // converts it.
    f.Edit[5] = at(5);
    f.Edit[6] = has(6) ? at(6) : "0.5";
    if (!has(7)) {
      f.Tab = RectifyTabKissen;
    } else if (at(7) == "Kissen") {
      f.Tab = RectifyTabKissen;
      if (has(8))
        f.OnlyHorizontal = at(8) == "nurH";
      else
        f.Edit[11] = "0.5";
    } else if (at(7) == "Planet") {
      f.Tab = RectifyTabPlanet;
      f.Edit[12] = has(8) ? at(8) : "3.0";
    } else if (at(7) == "Panorama") {
      f.Tab = RectifyTabPanorama;
      f.Edit[11] = has(8) ? at(8) : "0.5";
    }
  }
  // Second pass: the tab's own values.
  const auto take = [&](int edit, std::size_t number) {
    if (has(number))
      f.Edit[static_cast<std::size_t>(edit)] = at(number);
  };
  if (f.Tab == RectifyTabKissen) {
    for (int i = 1; i <= 4; ++i)
      take(i, static_cast<std::size_t>(i));
    f.OnlyHorizontalVisible = true;
  } else {
    // Width and Y factor are neighbours in both groups: 7 and 8 for Planet, 9 and 10 for Panorama.
    const int first = f.Tab == RectifyTabPlanet ? 7 : 9;
    take(first, 1);
    take(first + 1, 2);
    f.OnlyHorizontalVisible = false;
  }
  // Events caused by the new texts are handled while the preview is still off; switching it on
  // first would let them trigger it.
  ProcessPendingEvents();
  f.PreviewEnabled = true;
  return true;
}

bool SaveRectifySettings(const std::string &fileName) {
  const TRectifyFields &f = RectifyDialog;
  std::array<std::string, 8> lines;
  switch (f.Tab) {
  case RectifyTabPlanet:
    lines = {f.Edit[7], f.Edit[8], " ", " ", f.Edit[5], f.Edit[6], "Planet", f.Edit[12]};
    break;
  case RectifyTabPanorama:
    lines = {f.Edit[9], f.Edit[10], " ", " ", f.Edit[5], f.Edit[6], "Panorama", f.Edit[11]};
    break;
  default:
    lines = {f.Edit[1], f.Edit[2], f.Edit[3], f.Edit[4],
             f.Edit[5], f.Edit[6], "Kissen",  f.OnlyHorizontal ? "nurH" : " "};
    break;
  }
  std::string text;
  for (const std::string &l : lines)
    text += l + "\r\n";
  TFileReplacer out(QnkFileName(fileName));
  if (!out.IsOpen())
    return false;
  return out.Commit(out.Write(text.data(), text.size()));
}

// Compares texts, not numbers: "0.000" or "0" in a field already counts as changed.
bool RectifyIdentityShowing() {
  const TRectifyFields &f = RectifyDialog;
  return f.Tab == RectifyTabKissen && f.Edit[1] == "0.00" && f.Edit[2] == "0.00" && f.Edit[3] == "0.00" &&
         f.Edit[4] == "1.00";
}

bool StepRectifyField(std::string &text, int tag, bool up, bool fine) {
  double v = 0.0;
  if (!TryStrToFloatAnySep(text, v) || !std::isfinite(v))
    return false;
  double step = tag == 9 ? 0.02 : (tag == 12 ? 0.1 : 0.01);
  // The four polynomial coefficients keep their full step; a fine step of tag 9 is 0.02 * 0.2 =
  // 0.004.
  if (tag > 4 && fine)
    step *= 0.2;
  v += up ? step : -step;
  // Repeated steps can leave a tiny remainder instead of 0. Writing it as "0.00" also restores the
  // text that RectifyIdentityShowing looks for in fields 1 to 3.
  text = std::fabs(v) < 1e-8 ? std::string("0.00") : FormatGeneral(v, 15);
  return true;
}

bool FitPlanetDisc(int srcSlot) {
  if (!IsUsedSlot(srcSlot))
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  if (src.Width <= 0 || src.Height <= 0)
    return false;
  // The region has to be set before the edge search, whose result is then read from the shared
  // DiscEdges.
  RegionWholeImage(srcSlot);
  FindDiscEdges(srcSlot, 15.0f);
  const TDiscEdges &e = DiscEdges;
  const double width = std::fabs(e.Right - e.Left), height = std::fabs(e.Bottom - e.Top);
  // Written in the positive and negated, so that a size that is no number is refused too.
  if (!(width > 10.0 && height > 10.0))
    return false;
  TRectifyFields &f = RectifyDialog;
  // Matches how ReadParams uses the fields: a disc of 600 x 570 pixels in a picture 1000 wide
  // gives "0.600" and "0.950".
  f.Edit[7] = FormatFixed(width / src.Width, 3);
  f.Edit[8] = FormatFixed(height / width, 3);
  f.Edit[5] = FormatFixed(std::fabs(e.CentreX) / src.Width, 3);
  f.Edit[6] = FormatFixed(std::fabs(e.CentreY) / src.Height, 3);
  return true;
}

bool RectifyOutline(double &centreX, double &centreY, double &radius, double &aspect) {
  const TRectifyFields &f = RectifyDialog;
  if (f.Tab == RectifyTabKissen)
    return false;
  const int first = f.Tab == RectifyTabPlanet ? 7 : 9;
  // The chain stops at the first field that fails, so after false some of the outputs may already
  // be set and must not be used.
  return TryStrToFloatAnySep(f.Edit[5], centreX) && TryStrToFloatAnySep(f.Edit[6], centreY) &&
         TryStrToFloatAnySep(f.Edit[static_cast<std::size_t>(first)], radius) &&
         TryStrToFloatAnySep(f.Edit[static_cast<std::size_t>(first + 1)], aspect) && std::isfinite(centreX) &&
         std::isfinite(centreY) && std::isfinite(radius) && std::isfinite(aspect);
}

TImageRect PlanetMapRect(int w, int h, double xWidth, double yFactor, double scale) {
  // 0.7854 is about pi / 4, so w * b is half the map width that RectifyRow produces, Scale * Rx *
  // pi / 2. With w = 1000, xWidth = 0.8 and scale = 0.6366 it is about 400 pixels.
  const double b = xWidth * 0.7854 * scale;
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
  constexpr int Big = 1 << 30;
  // The vertical extent also starts from w, because the vertical radius is the horizontal one
  // times yFactor.
  return {SafeRoundToInt(cx - w * b, -Big, Big), SafeRoundToInt(cy - w * b * yFactor, -Big, Big),
          SafeRoundToInt(cx + w * b, -Big, Big), SafeRoundToInt(cy + w * b * yFactor, -Big, Big)};
}

} // namespace quenlith
