// The run-free pieces of the registration step; see BatchRegistration.h.
#include "batch/BatchRegistration.h"
#include "batch/RegistrationVouch.h"

#include "core/Language.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/Slots.h"
#include "core/RowParallel.h"
#include "core/Statistics.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>

namespace quenlith {

namespace {

std::size_t S(int v) {
  return static_cast<std::size_t>(v);
}

bool ProperPlanes(int slot) {
  if (!IsUsedSlot(slot))
    return false;
  const FIT &img = SlotImage[S(slot)];
  const std::size_t n = S(img.Width) * S(img.Height);
  if (img.Width < 1 || img.Height < 1)
    return false;
  for (int p = 1; p <= (img.IsColor ? 3 : 1); ++p)
    if (img.Planes[S(p)].size() < n)
      return false;
  return true;
}

// The sky of a block of cells (per cell) from the ring of cells around it, the (n + 2) x (n + 2)
// cells given row by row with the block's n x n inside: the lower third of the means of the
// ring's cells facing each other across the block. Such a pair's mean is the block's sky under
// a sky gradient (the lower third of the single cells fell on the gradient's low side, and read
// a light under a sky 2.8 times as bright 8 % too bright); a star in a ring cell raises one pair.
// Pairs with a cell outside the area, or holding a pixel without data, are left out: NaN where
// fewer than two remain.
double RingSky(const std::vector<double> &block, int n, std::vector<double> &pairs) {
  pairs.clear();
  const int side = n + 2;
  for (int j = 0; j < side; ++j)
    for (int i = 0; i < side; ++i) {
      const int oi = side - 1 - i, oj = side - 1 - j; // the cell facing it
      const double a = block[S(j * side + i)], b = block[S(oj * side + oi)];
      if ((i == 0 || i == side - 1 || j == 0 || j == side - 1) && j * side + i < oj * side + oi && !std::isnan(a) &&
          !std::isnan(b))
        pairs.push_back(0.5 * (a + b));
    }
  if (pairs.size() < 2)
    return std::nan("");
  const auto low = pairs.begin() + static_cast<std::ptrdiff_t>(pairs.size() / 3);
  std::nth_element(pairs.begin(), low, pairs.end());
  return *low;
}

// The sum of the block's n x n cells inside the ring (NaN where one is).
double InnerSum(const std::vector<double> &block, int n) {
  double inner = 0;
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i)
      inner += block[S(j * (n + 2) + i)];
  return inner;
}

} // namespace

TQualityShare CountQuality(TQualitySums &sums, double q, double k, float &threshold) {
  TQualityShare share;
  if (!(q < QualityNotMeasured))
    return share;
  share.Root = q > 0 ? static_cast<float>(std::sqrt(q)) : 0.0f;
  share.Square = static_cast<float>(q);
  share.Count = 1;
  sums.SumRoot += share.Root;
  sums.SumSquare += share.Square;
  sums.Count += share.Count;
  if (sums.Count >= 3) {
    const double m = static_cast<double>(sums.SumRoot) / sums.Count;
    const double var = static_cast<double>(sums.SumSquare) / sums.Count - m * m + 0.0001;
    const double s = std::sqrt(std::max(0.0, var));
    const double t = m - k * s;
    threshold = static_cast<float>(t * t);
  }
  return share;
}

void UncountQuality(TQualitySums &sums, TQualityShare &share) {
  sums.SumRoot -= share.Root;
  sums.SumSquare -= share.Square;
  sums.Count -= share.Count;
  share = {};
}

TPointF CometOffsetFor(const TCometInputs &in, TPointF previous) {
  if (in.PerMinute && in.CurrentTime >= 0 && in.ReferenceTime >= 0) {
    const double minutes = (in.CurrentTime - in.ReferenceTime) * 1440.0;
    return {static_cast<float>(in.Drift.X * minutes), static_cast<float>(in.Drift.Y * minutes)};
  }
  if (in.CurrentSerial >= 0 && in.ReferenceSerial >= 0) {
    const double d = static_cast<double>(in.CurrentSerial) - in.ReferenceSerial;
    return {static_cast<float>(d * in.Drift.X), static_cast<float>(d * in.Drift.Y)};
  }
  if (in.ReferencePending)
    return previous;
  return {previous.X + in.Drift.X, previous.Y + in.Drift.Y};
}

bool HasCometOffset(TPointF offset) {
  return std::fabs(offset.X) > 1e-9 || std::fabs(offset.Y) > 1e-9;
}

bool BalanceBayerFrame(int slot, const DemosaicSettings &settings) {
  double bias = 0, rmul = 1, bmul = 1;
  if (!TryStrToFloatAnySep(settings.Bias, bias) || !TryStrToFloatAnySep(settings.RedMultiplier, rmul) ||
      !TryStrToFloatAnySep(settings.BlueMultiplier, bmul))
    return false;
  if (!ProperPlanes(slot))
    return false;
  FIT &img = SlotImage[S(slot)];
  const int rows = settings.FourRows ? 4 : 2;
  Plane &plane = img.Planes[1];
  for (int y = 0; y < img.Height; ++y) {
    float *row = plane.data() + S(y) * S(img.Width);
    for (int x = 0; x < img.Width; ++x) {
      if (!IsValid(row[x]))
        continue;
      double v = row[x] - bias;
      const int code = settings.Codes[S(y % rows)][S(x % 2)];
      if (code == 0)
        v *= rmul;
      else if (code == 2)
        v *= bmul;
      row[x] = static_cast<float>(v);
    }
  }
  return true;
}

bool CombinePixelwise(int targetSlot, int imageSlot, int mode) {
  if (!ProperPlanes(targetSlot) || !ProperPlanes(imageSlot))
    return false;
  FIT &t = SlotImage[S(targetSlot)];
  const FIT &im = SlotImage[S(imageSlot)];
  const int w = std::min(t.Width, im.Width);
  const int h = std::min(t.Height, im.Height);
  const int planes = im.IsColor ? 3 : 1;
  for (int p = 1; p <= planes; ++p) {
    const int tp = t.IsColor ? p : 1;
    if (!t.IsColor && p > 1)
      break;
    Plane &tpl = t.Planes[S(tp)];
    const Plane &ipl = im.Planes[S(p)];
    for (int y = 0; y < h; ++y) {
      float *tr = tpl.data() + S(y) * S(t.Width);
      const float *ir = ipl.data() + S(y) * S(im.Width);
      for (int x = 0; x < w; ++x) {
        const float v = ir[x];
        switch (mode) {
        case 0:
          if (IsValid(v))
            tr[x] = IsValid(tr[x]) ? tr[x] + v : v;
          break;
        case 1:
          // A target pixel without data takes the first valid value (Min would keep the
          // no-data value for ever).
          if (IsValid(v) && (v < tr[x] || !IsValid(tr[x])))
            tr[x] = v;
          break;
        default:
          if (v > tr[x])
            tr[x] = v;
          break;
        }
      }
    }
  }
  return true;
}

double BrightnessRange(int slot) {
  if (!ProperPlanes(slot))
    return 1.0;
  const FIT &img = SlotImage[S(slot)];
  return BrightnessRange(slot, TImageRect{0, 0, img.Width - 1, img.Height - 1});
}

double BrightnessRange(int slot, const TImageRect &area) {
  if (!ProperPlanes(slot))
    return 1.0;
  const FIT &img = SlotImage[S(slot)];
  TImageRect r{std::max(0, area.Left), std::max(0, area.Top), std::min(img.Width - 1, area.Right),
               std::min(img.Height - 1, area.Bottom)};
  if (r.Right < r.Left || r.Bottom < r.Top)
    r = {0, 0, img.Width - 1, img.Height - 1};
  TQuantileLevels levels;
  RegionQuantiles(slot, BrightnessPlane(slot), r.Left, r.Right, r.Top, r.Bottom, 1.0f, 99.5f, levels);
  return levels.HighLevel - levels.LowLevel;
}

double StarFluxLevel(int slot, const TImageRect &area) {
  if (!ProperPlanes(slot))
    return 0;
  const FIT &img = SlotImage[S(slot)];
  const int plane = BrightnessPlane(slot);
  if (plane < 1 || S(plane) >= img.Planes.size() || img.Planes[S(plane)].size() < S(img.Width) * S(img.Height))
    return 0;
  const TImageRect r{std::max(0, area.Left), std::max(0, area.Top), std::min(img.Width - 1, area.Right),
                     std::min(img.Height - 1, area.Bottom)};
  const int cw = (r.Right - r.Left + 1) / StarLevelCell, ch = (r.Bottom - r.Top + 1) / StarLevelCell;
  if (cw < 2 * StarLevelWindow + 2 || ch < 2 * StarLevelWindow + 2)
    return 0;
  // The cells' sums (NaN for a cell holding a pixel without data).
  const Plane &values = img.Planes[S(plane)];
  std::vector<double> cells(S(cw) * S(ch));
  ParallelRows(0, ch, [&](int first, int end) {
    std::vector<double> row(S(cw));
    for (int cy = first; cy < end; ++cy) {
      std::fill(row.begin(), row.end(), 0.0);
      for (int y = r.Top + cy * StarLevelCell; y < r.Top + (cy + 1) * StarLevelCell; ++y) {
        const float *v = values.data() + S(y) * S(img.Width) + S(r.Left);
        for (int cx = 0; cx < cw; ++cx) {
          double sum = 0;
          for (int x = cx * StarLevelCell; x < (cx + 1) * StarLevelCell; ++x)
            sum += IsValid(v[x]) && std::isfinite(v[x]) ? static_cast<double>(v[x]) : std::nan("");
          row[S(cx)] += sum;
        }
      }
      std::copy(row.begin(), row.end(), cells.begin() + static_cast<std::ptrdiff_t>(S(cy) * S(cw)));
    }
  });
  const auto cell = [&](int cx, int cy) {
    return cx < 0 || cy < 0 || cx >= cw || cy >= ch ? std::nan("") : cells[S(cy) * S(cw) + S(cx)];
  };
  // Each window of StarLevelWindow x StarLevelWindow cells over the sky of the ring of cells
  // around it (RingSky; along the area's edges the part of the ring inside it). The windows
  // overlap by all but a cell, so that one of them holds each star at least
  // (StarLevelWindow - 1) / 2 cells from its edges; the window at (wx, wy) starts at that cell.
  constexpr int n = StarLevelWindow;
  const int ww = cw - n + 1, wh = ch - n + 1;
  std::vector<double> flux(S(ww) * S(wh), std::nan(""));
  std::vector<double> skies(flux.size(), std::nan(""));
  ParallelRows(0, wh, [&](int first, int end) {
    std::vector<double> block, pairs;
    for (int wy = first; wy < end; ++wy)
      for (int wx = 0; wx < ww; ++wx) {
        block.clear();
        for (int j = -1; j <= n; ++j)
          for (int i = -1; i <= n; ++i)
            block.push_back(cell(wx + i, wy + j));
        const double sky = RingSky(block, n, pairs);
        const double inner = InnerSum(block, n);
        if (std::isnan(sky) || std::isnan(inner))
          continue;
        flux[S(wy) * S(ww) + S(wx)] = inner - n * n * sky;
        skies[S(wy) * S(ww) + S(wx)] = sky;
      }
  });
  // A star is found where its window holds more than any window beside it.
  struct TFound {
    double Flux;
    int Wx, Wy;
  };
  std::vector<TFound> found;
  for (int wy = 0; wy < wh; ++wy)
    for (int wx = 0; wx < ww; ++wx) {
      const double f = flux[S(wy) * S(ww) + S(wx)];
      if (!(f > 0))
        continue;
      bool peak = true;
      for (int j = -1; j <= 1 && peak; ++j)
        for (int i = -1; i <= 1 && peak; ++i) {
          const int x = wx + i, y = wy + j;
          if ((i == 0 && j == 0) || x < 0 || y < 0 || x >= ww || y >= wh)
            continue;
          const double g = flux[S(y) * S(ww) + S(x)];
          peak = !(g > f || (g == f && (j < 0 || (j == 0 && i < 0))));
        }
      if (peak)
        found.push_back({f, wx, wy});
    }
  // The windows' noise (most hold sky alone): a star counts where it stands well above it.
  std::vector<double> spread;
  for (const double f : flux)
    if (!std::isnan(f))
      spread.push_back(std::fabs(f));
  if (spread.empty())
    return 0;
  std::nth_element(spread.begin(), spread.begin() + static_cast<std::ptrdiff_t>(spread.size() / 2), spread.end());
  const double noise = 1.4826 * spread[spread.size() / 2];
  // The mean of the stars ranked first to fourfold: a star that moved out of the area, or one
  // that a hit brightened, changes it by its share alone.
  const double tiles = static_cast<double>(cw) * ch / (n * n); // windows side by side
  const std::size_t first = std::max<std::size_t>(4, static_cast<std::size_t>(StarLevelShare * tiles));
  const std::size_t last = 4 * first;
  if (found.size() < last)
    return 0;
  const auto brighter = [](const TFound &a, const TFound &b) { return a.Flux > b.Flux; };
  std::sort(found.begin(), found.end(), brighter);
  if (!(found[last - 1].Flux > StarLevelSignificance * noise))
    return 0;
  // A window's flux depends on where the cells cut the star and its neighbours, which differs
  // between two frames of a moved field, and a blurred star's wings reach past a window that
  // holds it half a cell from its edge: a light 2.5 times as blurred read 9 % low. So each star
  // is measured again in a box of a window's size centred on its light (a blur keeps a star's
  // centre of light, and the box's reach past it holds the wings; along the area's edges the
  // box stays inside it), over the sky of the ring of cells around the box. The boxes start
  // from the brightest windows, not only those that hold more than their neighbours: of two
  // stars two cells apart the window between them can hold more than the fainter one's own.
  std::vector<TFound> windows;
  for (int wy = 0; wy < wh; ++wy)
    for (int wx = 0; wx < ww; ++wx)
      if (flux[S(wy) * S(ww) + S(wx)] > 0)
        windows.push_back({flux[S(wy) * S(ww) + S(wx)], wx, wy});
  const std::size_t candidates = std::min(windows.size(), 10 * last);
  std::partial_sort(windows.begin(), windows.begin() + static_cast<std::ptrdiff_t>(candidates), windows.end(),
                    brighter);
  constexpr int half = n * StarLevelCell / 2;
  const auto pixel = [&](int x, int y) {
    const float v = values[S(y) * S(img.Width) + S(x)];
    return IsValid(v) && std::isfinite(v) ? static_cast<double>(v) : std::nan("");
  };
  // The box's centre that keeps it inside the area.
  const auto inside = [&](int x, int y) {
    return std::pair{std::clamp(x, r.Left + half, r.Right + 1 - half),
                     std::clamp(y, r.Top + half, r.Bottom + 1 - half)};
  };
  struct TStar {
    double Flux;
    int X, Y;
  };
  std::vector<TStar> stars;
  std::vector<double> block, pairs;
  for (std::size_t k = 0; k < candidates; ++k) {
    const TFound &f = windows[k];
    const double sky = skies[S(f.Wy) * S(ww) + S(f.Wx)] / (StarLevelCell * StarLevelCell);
    auto [x, y] = inside(r.Left + f.Wx * StarLevelCell + half, r.Top + f.Wy * StarLevelCell + half);
    // The box's centre follows the centre of light of what it holds until it settles.
    for (int step = 0; step < 8; ++step) {
      double sw = 0, sx = 0, sy = 0;
      for (int py = y - half; py < y + half; ++py)
        for (int px = x - half; px < x + half; ++px) {
          const double d = pixel(px, py) - sky;
          if (d > 0) {
            sw += d;
            sx += d * px;
            sy += d * py;
          }
        }
      if (!(sw > 0))
        break;
      const auto [nx, ny] =
          inside(static_cast<int>(std::lround(sx / sw + 0.5)), static_cast<int>(std::lround(sy / sw + 0.5)));
      if (nx == x && ny == y)
        break;
      x = nx;
      y = ny;
    }
    if (std::any_of(stars.begin(), stars.end(), [&](const TStar &s) { return s.X == x && s.Y == y; }))
      continue; // settled on a light measured already
    // The box and its ring as cells (outside the area, or holding a pixel without data: NaN).
    block.assign(S((n + 2) * (n + 2)), 0.0);
    const int x0 = x - half - StarLevelCell, y0 = y - half - StarLevelCell;
    for (int j = 0; j < n + 2; ++j)
      for (int i = 0; i < n + 2; ++i) {
        double &c = block[S(j * (n + 2) + i)];
        const int left = x0 + i * StarLevelCell, top = y0 + j * StarLevelCell;
        if (left < r.Left || top < r.Top || left + StarLevelCell - 1 > r.Right || top + StarLevelCell - 1 > r.Bottom) {
          c = std::nan("");
          continue;
        }
        for (int py = top; py < top + StarLevelCell; ++py)
          for (int px = left; px < left + StarLevelCell; ++px)
            c += pixel(px, py);
      }
    const double ringSky = RingSky(block, n, pairs);
    const double inner = InnerSum(block, n);
    if (!std::isnan(ringSky) && !std::isnan(inner))
      stars.push_back({inner - n * n * ringSky, x, y});
  }
  // Of boxes that overlap the one holding more counts alone: a star and a neighbour within a
  // box's width of it were one box or two depending on where the boxes started.
  std::sort(stars.begin(), stars.end(), [](const TStar &a, const TStar &b) { return a.Flux > b.Flux; });
  std::vector<TStar> apart;
  for (const TStar &s : stars)
    if (std::none_of(apart.begin(), apart.end(),
                     [&](const TStar &k) { return std::abs(s.X - k.X) < 2 * half && std::abs(s.Y - k.Y) < 2 * half; }))
      apart.push_back(s);
  if (apart.size() < last)
    return 0;
  double sum = 0;
  for (std::size_t k = first - 1; k < last; ++k)
    sum += apart[k].Flux;
  return sum / static_cast<double>(last - first + 1) / (n * n * StarLevelCell * StarLevelCell);
}

TImageRect CoveredAfterAdding(const TImageRect &covered, const TTransferTransform &t, int width, int height) {
  // How far the light's frame lies from the sum's at a corner of the sum: where the sum's
  // pixel reads the light, less the pixel.
  const auto away = [&](int x, int y) {
    if (t.WholePixel)
      return TPointF{static_cast<float>(t.ShiftX), static_cast<float>(t.ShiftY)};
    double px = t.Tx + t.A * x - t.B * y, py = t.Ty + t.B * x + t.A * y;
    if (t.UseWarpGrid) {
      const TWarpCell d = WarpDisplacement(x, y);
      px += d.Dx;
      py += d.Dy;
    }
    return TPointF{static_cast<float>(px - x), static_cast<float>(py - y)};
  };
  const int w = width - 1, h = height - 1;
  const TPointF tl = away(0, 0), tr = away(w, 0), bl = away(0, h), br = away(w, h);
  for (const TPointF &e : {tl, tr, bl, br})
    if (!(std::abs(e.X) < width && std::abs(e.Y) < height))
      return covered; // no frame in common (or no finite transform)
  const auto inward = [](double v) { return static_cast<int>(std::ceil(v)) + CoverMargin; };
  const auto outward = [](double v) { return static_cast<int>(std::floor(v)) - CoverMargin; };
  TImageRect r{std::max(covered.Left, inward(std::max(-tl.X, -bl.X))),
               std::max(covered.Top, inward(std::max(-tl.Y, -tr.Y))),
               std::min(covered.Right, outward(w - std::max(tr.X, br.X))),
               std::min(covered.Bottom, outward(h - std::max(bl.Y, br.Y)))};
  if (4 * (r.Right - r.Left + 1) < width || 4 * (r.Bottom - r.Top + 1) < height)
    return covered;
  return r;
}

std::string FirstFilePrompt(const TPromptInputs &in) {
  std::string text;
  if (in.MultiPoint)
    text = in.CrossCorrelation ? GetLangText(1517088, "Markieren Sie mindestens 3 Bereiche")
                               : GetLangText(1451552, "Markieren Sie mindestens 3 Sterne");
  else if (in.Planet)
    text = GetLangText(992800, "Markieren Sie den Planeten");
  else if (in.CrossCorrelation)
    text = in.MarkCount == 1 ? GetLangText(1058336, "Markieren Sie einen Bereich")
                             : GetLangText(1123872, "Markieren Sie 2 Bereiche");
  else
    text = in.MarkCount == 1 ? GetLangText(402976, "Markieren Sie einen Stern")
                             : GetLangText(468512, "Markieren Sie 2 Sterne");
  return text + GetLangText(534048, " und klicken danach auf \"Ok, weiter\"!");
}

std::string CheckPrompt(const TPromptInputs &in) {
  std::string text;
  if (in.MultiPoint || in.MarkCount == 2)
    text = in.CrossCorrelation || in.Planet ? GetLangText(599584, "Sind die richtigen Bereiche")
                                            : GetLangText(665120, "Sind die richtigen Sterne");
  else if (in.Planet)
    text = GetLangText(730656, "Ist der Planet richtig");
  else if (in.CrossCorrelation)
    text = GetLangText(796192, "Ist der richtige Bereich");
  else
    text = GetLangText(861728, "Ist der richtige Stern");
  return text +
         GetLangText(927264, " markiert? Wenn nein, dann bitte korrigieren und danach auf \"Ok, weiter\" klicken.");
}

bool StarCheckOkEnabled(int targetMarks, int imageMarks, int markCount, bool multiPoint) {
  if (multiPoint)
    return targetMarks > 2 && imageMarks == targetMarks;
  return targetMarks == markCount && imageMarks == markCount;
}

// ---- Two points against the reference ----

bool DistancesAgree(TPointF refA, TPointF refB, TPointF imageA, TPointF imageB) {
  const double reference = std::hypot(static_cast<double>(refB.X) - refA.X, static_cast<double>(refB.Y) - refA.Y);
  const double image = std::hypot(static_cast<double>(imageB.X) - imageA.X, static_cast<double>(imageB.Y) - imageA.Y);
  // NaN or infinite points never agree.
  return std::fabs(image - reference) <= DistanceToleranceMin + DistanceToleranceShare * reference;
}

namespace {

// The least-squares similarity on coordinates about both point sets' centroids:
// image - (Ix, Iy) = (A u - B v, B u + A v) with (u, v) = reference - (Rx, Ry); Spread is the
// sum of u^2 + v^2 (A = 1, B = 0 where it is 0).
struct TCentredSimilarity {
  double Rx = 0, Ry = 0, Ix = 0, Iy = 0, Spread = 0, A = 1, B = 0;
};

TCentredSimilarity FitCentredSimilarity(const std::vector<TPointF> &reference, const std::vector<TPointF> &image) {
  const std::size_t n = reference.size();
  TCentredSimilarity fit;
  for (std::size_t i = 0; i < n; ++i) {
    fit.Rx += reference[i].X;
    fit.Ry += reference[i].Y;
    fit.Ix += image[i].X;
    fit.Iy += image[i].Y;
  }
  const double count = static_cast<double>(n);
  fit.Rx /= count;
  fit.Ry /= count;
  fit.Ix /= count;
  fit.Iy /= count;
  double dot = 0, cross = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double u = reference[i].X - fit.Rx, v = reference[i].Y - fit.Ry;
    const double p = image[i].X - fit.Ix, q = image[i].Y - fit.Iy;
    fit.Spread += u * u + v * v;
    dot += u * p + v * q;
    cross += u * q - v * p;
  }
  if (fit.Spread > 0) {
    fit.A = dot / fit.Spread;
    fit.B = cross / fit.Spread;
  }
  return fit;
}

// Steps (1) and (2) of PointDistancesAgree: the pairs' distances and a similarity.
bool KeepsSimilarity(const std::vector<TPointF> &reference, const std::vector<TPointF> &image) {
  const std::size_t n = reference.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t disagree = 0;
    for (std::size_t j = 0; j < n; ++j)
      if (j != i && !DistancesAgree(reference[i], reference[j], image[i], image[j]))
        ++disagree;
    if (2 * disagree > n - 1)
      return false;
  }
  if (n < 3)
    return true; // two points fix a similarity: nothing is left to compare
  const TCentredSimilarity fit = FitCentredSimilarity(reference, image);
  if (!(fit.Spread > 1e-6))
    return true; // coincident marks: the pairs above were all there was to compare
  const double rx = fit.Rx, ry = fit.Ry, ix = fit.Ix, iy = fit.Iy, a = fit.A, b = fit.B, spread = fit.Spread;
  const double count = static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = reference[i].X - rx, v = reference[i].Y - ry;
    const double ex = image[i].X - ix - (a * u - b * v);
    const double ey = image[i].Y - iy - (b * u + a * v);
    const double freedom = 1 - 1 / count - (u * u + v * v) / spread;
    if (freedom < 1e-6)
      continue; // the fit passes through this point whatever it is
    // NaN never passes.
    if (!(ex * ex + ey * ey <= DistanceToleranceMin * DistanceToleranceMin * freedom))
      return false;
  }
  return true;
}

// The terms of the smooth field at (u, v): 1, u, v and, for the second order, u^2, u v, v^2.
int FieldTerms(double u, double v, int order, double *t) {
  t[0] = 1;
  t[1] = u;
  t[2] = v;
  if (order < 2)
    return 3;
  t[3] = u * u;
  t[4] = u * v;
  t[5] = v * v;
  return 6;
}

// Point i predicted from the others by a field of the given order: the miss and the
// prediction's leverage h; false when the others do not fix such a field.
bool PredictFromOthers(const std::vector<TPointF> &reference, const std::vector<TPointF> &image, std::size_t i,
                       int order, double &miss, double &leverage) {
  const std::size_t n = reference.size();
  // Coordinates about the others' centroid, in units of their largest distance from it,
  // so that the normal equations stay well scaled.
  double mx = 0, my = 0;
  for (std::size_t j = 0; j < n; ++j)
    if (j != i) {
      mx += reference[j].X;
      my += reference[j].Y;
    }
  mx /= static_cast<double>(n - 1);
  my /= static_cast<double>(n - 1);
  double reach = 0;
  for (std::size_t j = 0; j < n; ++j)
    if (j != i)
      reach = std::max(reach, std::hypot(reference[j].X - mx, reference[j].Y - my));
  if (!(reach > 1e-6) || !std::isfinite(reach))
    return false;
  double t[6];
  const int m = FieldTerms(0, 0, order, t);
  if (n - 1 <= S(m))
    return false; // no point to spare
  std::vector<double> normal(S(m * m), 0.0), bx(S(m), 0.0), by(S(m), 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    if (j == i)
      continue;
    FieldTerms((reference[j].X - mx) / reach, (reference[j].Y - my) / reach, order, t);
    for (int a = 0; a < m; ++a) {
      for (int b = 0; b < m; ++b)
        normal[S(a * m + b)] += t[a] * t[b];
      bx[S(a)] += t[a] * image[j].X;
      by[S(a)] += t[a] * image[j].Y;
    }
  }
  double at[6];
  FieldTerms((reference[i].X - mx) / reach, (reference[i].Y - my) / reach, order, at);
  // h = at' N^-1 at, from N z = at.
  std::vector<double> z(at, at + m), copy = normal;
  if (!SolveSmall(copy, z, m))
    return false;
  copy = normal;
  if (!SolveSmall(copy, bx, m))
    return false;
  copy = normal;
  if (!SolveSmall(copy, by, m))
    return false;
  double px = 0, py = 0;
  leverage = 0;
  for (int a = 0; a < m; ++a) {
    px += bx[S(a)] * at[a];
    py += by[S(a)] * at[a];
    leverage += z[S(a)] * at[a];
  }
  miss = std::hypot(px - image[i].X, py - image[i].Y);
  return std::isfinite(leverage) && leverage >= 0;
}

} // namespace

bool PointsFollowSmoothField(const std::vector<TPointF> &reference, const std::vector<TPointF> &image) {
  const std::size_t n = reference.size();
  if (image.size() != n)
    return false;
  for (std::size_t i = 0; i < n; ++i) {
    bool judged = false;
    for (int order = n >= S(SmoothFieldQuadraticPoints) ? 2 : 1; order >= 1 && !judged; --order) {
      double miss = 0, leverage = 0;
      if (!PredictFromOthers(reference, image, i, order, miss, leverage))
        continue;
      const double reach = std::sqrt(1 + leverage);
      if (reach > SmoothFieldLeverageLimit)
        continue;
      // NaN never passes.
      if (!(miss <= DistanceToleranceMin * reach))
        return false;
      judged = true;
    }
    if (!judged)
      return false; // no field of the others can vouch for this point
  }
  return true;
}

namespace {

// The largest miss of a point from the similarity fitted to all pairs (divided by
// sqrt(1 - h) as in KeepsSimilarity), and the largest distance of a reference point from the
// reference points' centroid.
void SimilarityMiss(const std::vector<TPointF> &reference, const std::vector<TPointF> &image, double &miss,
                    double &extent) {
  const std::size_t n = reference.size();
  const double count = static_cast<double>(n);
  const TCentredSimilarity fit = FitCentredSimilarity(reference, image);
  const double rx = fit.Rx, ry = fit.Ry, ix = fit.Ix, iy = fit.Iy, a = fit.A, b = fit.B, spread = fit.Spread;
  extent = 0;
  for (std::size_t i = 0; i < n; ++i)
    extent = std::max(extent, std::hypot(reference[i].X - rx, reference[i].Y - ry));
  miss = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double u = reference[i].X - rx, v = reference[i].Y - ry;
    // As in the similarity check: the miss over sqrt(1 - h), the spread of one point's error.
    const double freedom = spread > 0 ? 1 - 1 / count - (u * u + v * v) / spread : 0;
    if (freedom < 1e-6)
      continue;
    const double d =
        std::hypot(image[i].X - ix - (a * u - b * v), image[i].Y - iy - (b * u + a * v)) / std::sqrt(freedom);
    miss = std::isnan(d) ? d : std::max(miss, d);
    if (std::isnan(miss))
      return;
  }
}

} // namespace

bool DepartsAsSmoothFieldCould(const std::vector<TPointF> &reference, const std::vector<TPointF> &image) {
  if (reference.size() != image.size() || reference.size() < 3)
    return false;
  // A smooth field moves the points from a similarity by at most a small share of the
  // field's size: on a small field the similarity alone still judges.
  double miss = 0, extent = 0;
  SimilarityMiss(reference, image, miss, extent);
  return miss <= DistanceToleranceMin + SmoothFieldStrain * extent;
}

bool PointDistancesAgree(const std::vector<TPointF> &reference, const std::vector<TPointF> &image) {
  if (reference.size() != image.size())
    return false;
  if (KeepsSimilarity(reference, image))
    return true;
  if (reference.size() < S(SmoothFieldMinPoints))
    return false;
  return DepartsAsSmoothFieldCould(reference, image) && PointsFollowSmoothField(reference, image);
}

TStrayPoints FindStrayPoints(const std::vector<TPointF> &reference, const std::vector<TPointF> &image) {
  TStrayPoints out;
  const std::size_t n = reference.size();
  if (image.size() != n || n < 4)
    return out;
  const std::size_t mayStray = std::min(n / 4, n - 3);
  // What a smooth field may add across the points (a similarity through two of them
  // extrapolates the field's strain over their whole span).
  double rx = 0, ry = 0, extent = 0;
  for (const TPointF &p : reference) {
    rx += p.X / static_cast<double>(n);
    ry += p.Y / static_cast<double>(n);
  }
  for (const TPointF &p : reference)
    extent = std::max(extent, std::hypot(p.X - rx, p.Y - ry));
  const double limit = StrayPointLimit + 2 * SmoothFieldStrain * extent;
  std::vector<bool> kept(n, true);
  const auto fitOf = [&](std::size_t without) {
    std::vector<TPointF> r, b;
    for (std::size_t k = 0; k < n; ++k)
      if (kept[k] && k != without) {
        r.push_back(reference[k]);
        b.push_back(image[k]);
      }
    return FitCentredSimilarity(r, b);
  };
  const auto miss = [&](const TCentredSimilarity &f, std::size_t i) {
    const double u = reference[i].X - f.Rx, v = reference[i].Y - f.Ry;
    const double d = std::hypot(image[i].X - f.Ix - (f.A * u - f.B * v), image[i].Y - f.Iy - (f.B * u + f.A * v));
    return std::isnan(d) ? 1e30 : d; // NaN is worse than any miss
  };
  // The kept point that misses the similarity of the other kept points most, and by how much.
  const auto worstKept = [&](std::size_t &which) {
    double worst = -1;
    which = n;
    for (std::size_t k = 0; k < n; ++k)
      if (kept[k]) {
        const double d = miss(fitOf(k), k);
        if (d > worst) {
          worst = d;
          which = k;
        }
      }
    return worst;
  };
  std::size_t which = n;
  if (worstKept(which) <= limit)
    return out;
  // A point that left the others spoils their similarity too (two pulled at opposite corners
  // pass partly for a turn): the one or two points set aside are those without which the rest
  // agree best, tried in every combination (of up to 32 points); beyond that the point that
  // misses the rest most goes next.
  double best = 1e300;
  std::size_t first = n, second = n;
  const std::size_t combined = n <= 32 ? 2 : 1;
  for (std::size_t pairs = 0; pairs < combined && pairs < mayStray && best > limit; ++pairs)
    for (std::size_t i = 0; i < n; ++i) {
      kept[i] = false;
      for (std::size_t j = pairs ? i + 1 : n; j <= n; ++j) {
        if (j < n)
          kept[j] = false;
        const double w = worstKept(which);
        if (w < best) {
          best = w;
          first = i;
          second = j;
        }
        if (j < n)
          kept[j] = true;
      }
      kept[i] = true;
    }
  kept[first] = false;
  std::size_t setAside = 1;
  if (second < n) {
    kept[second] = false;
    ++setAside;
  }
  while (worstKept(which) > limit) {
    if (setAside >= mayStray)
      return out; // too many left the others: no majority to search by
    kept[which] = false;
    ++setAside;
  }
  const TCentredSimilarity fit = fitOf(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = reference[i].X - fit.Rx, v = reference[i].Y - fit.Ry;
    out.Predicted.push_back({static_cast<float>(fit.Ix + fit.A * u - fit.B * v),
                             static_cast<float>(fit.Iy + fit.B * u + fit.A * v)});
    if (!kept[i] && miss(fit, i) > limit)
      out.Stray.push_back(i);
  }
  if (out.Stray.empty())
    out.Predicted.clear();
  else
    out.Reach = limit;
  return out;
}

// ---- The found stars against the marked ones ----

TLeaveOutReason JudgeStarIdentity(const std::vector<TStarSignal> &reference, const std::vector<TStarSignal> &found) {
  if (reference.size() != found.size())
    return TLeaveOutReason::StarsDiffer;
  // Per point the log of the found star's flux and width over its marked star's, with the
  // relative error of that ratio.
  struct TRatio {
    double Flux, Width, Error;
  };
  std::vector<TRatio> ratios;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const TStarSignal &r = reference[i], &f = found[i];
    // A marked star whose top was clipped has no flux to compare with. A found star taken
    // for clipped is measured by its wings, which give its flux too; so is a star far out of
    // focus, whose flat top the clipped test cannot tell from a clipped one.
    if (!r.Found || !f.Found || r.Clipped || !(r.Flux > 0) || !(r.Fwhm > 0) || !(f.Fwhm > 0))
      continue;
    ratios.push_back(
        {std::log(f.Flux / r.Flux), std::log(f.Fwhm / r.Fwhm), std::hypot(r.RelativeError, f.RelativeError)});
  }
  if (ratios.size() == 1)
    return std::fabs(ratios[0].Width) <= std::log(SingleWidthTolerance) + 3 * std::sqrt(2.0) * ratios[0].Error
               ? TLeaveOutReason::None
               : TLeaveOutReason::StarsDiffer;
  // Each point against the median of the others: one wrong star stands out of the rest.
  for (std::size_t i = 0; i < ratios.size(); ++i) {
    std::vector<double> flux, width, error;
    for (std::size_t j = 0; j < ratios.size(); ++j)
      if (j != i) {
        flux.push_back(ratios[j].Flux);
        width.push_back(ratios[j].Width);
        error.push_back(ratios[j].Error);
      }
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      const std::size_t h = v.size() / 2;
      return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
    };
    const double spread = std::hypot(ratios[i].Error, median(error));
    // NaN never passes.
    if (!(std::fabs(ratios[i].Flux - median(flux)) <= std::log(FluxRatioTolerance) + 3 * spread) ||
        !(std::fabs(ratios[i].Width - median(width)) <= std::log(WidthRatioTolerance) + 3 * std::sqrt(2.0) * spread))
      return TLeaveOutReason::StarsDiffer;
  }
  return TLeaveOutReason::None;
}

TLeaveOutReason JudgeFoundStars(const std::vector<TStarSignal> &reference, const std::vector<TStarSignal> &found) {
  if (reference.size() != found.size())
    return TLeaveOutReason::StarsDiffer;
  for (const TStarSignal &f : found)
    if (!f.Found)
      return TLeaveOutReason::NotFound;
  for (const TStarSignal &f : found)
    if (!(PlacementMargin * f.PositionError <= PlacementLimit))
      return TLeaveOutReason::TooWeak;
  return JudgeStarIdentity(reference, found);
}

bool FieldStarsPresent(int seen, int present) {
  return seen < FieldCheckMinStars || 2 * present >= seen;
}

std::string LeftOutText(const std::string &fileName) {
  return LeftOutText(TLeaveOutReason::Distances, fileName);
}

namespace {

// What happened to a light left out for that reason, after "Ausgelassen, " (lower case) or
// as a sentence of its own.
std::string ReasonClause(TLeaveOutReason reason) {
  switch (reason) {
  case TLeaveOutReason::StarsDiffer:
    return "die Sterne passen nicht zu den markierten Sternen";
  case TLeaveOutReason::TooWeak:
    return "das Signal der Sterne ist zu schwach";
  case TLeaveOutReason::NotFound:
    return "die Sterne sind nicht mehr dort, wo sie im Bild davor waren (Feld verschoben oder gedreht)";
  default:
    return "die Sternabstände passen nicht zum Referenzbild";
  }
}

} // namespace

std::string LeftOutText(TLeaveOutReason reason, const std::string &fileName) {
  return "Ausgelassen, " + ReasonClause(reason) + ": " + fileName;
}

std::string LeaveOutSentence(TLeaveOutReason reason) {
  std::string text = ReasonClause(reason);
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text + ".";
}

// ---- The comet drift measured on two images ----

TPointF CometInFirstFrame(const TDriftPositions &p) {
  const TPointF c2 = p.Comet[1];
  if (p.StarMarks == 1) {
    // The telescope followed the stars imperfectly: take the star shift back out.
    return {c2.X + p.Stars1[0].X - p.Stars2[0].X, c2.Y + p.Stars1[0].Y - p.Stars2[0].Y};
  }
  if (p.StarMarks == 2) {
    const double ax = static_cast<double>(p.Stars1[1].X) - p.Stars1[0].X;
    const double ay = static_cast<double>(p.Stars1[1].Y) - p.Stars1[0].Y;
    const double bx = static_cast<double>(p.Stars2[1].X) - p.Stars2[0].X;
    const double by = static_cast<double>(p.Stars2[1].Y) - p.Stars2[0].Y;
    const double lb = std::hypot(bx, by);
    if (lb < 1e-9)
      return c2; // the two stars coincide: no rotation can be told
    const double turn = std::atan2(ay, ax) - std::atan2(by, bx);
    const double scale = std::hypot(ax, ay) / lb;
    const double dx = static_cast<double>(c2.X) - p.Stars2[0].X;
    const double dy = static_cast<double>(c2.Y) - p.Stars2[0].Y;
    const double c = std::cos(turn) * scale, s = std::sin(turn) * scale;
    return {static_cast<float>(p.Stars1[0].X + c * dx - s * dy), static_cast<float>(p.Stars1[0].Y + s * dx + c * dy)};
  }
  return c2;
}

TDriftResult ComputeCometDrift(const TDriftPositions &p, bool perMinute) {
  TDriftResult r;
  const TPointF c2 = CometInFirstFrame(p);
  const double mx = static_cast<double>(p.Comet[0].X) - c2.X;
  const double my = static_cast<double>(p.Comet[0].Y) - c2.Y;
  const bool timesKnown = p.Time[0] >= 0 && p.Time[1] >= 0;
  const bool serialsKnown = p.Serial[0] >= 0 && p.Serial[1] >= 0;
  const double minutes = timesKnown ? (p.Time[1] - p.Time[0]) * 1440.0 : 0.0;
  const int serials = serialsKnown ? p.Serial[1] - p.Serial[0] : 0;
  // The stored .qnb carries both pairs, and "nach Timestamp" switches between them: the
  // other pair follows from the minutes that passed per serial number between the two
  // images. Without usable times and numbers it cannot be told and is left at 0, which
  // the user sees when switching the box.
  const double minutesPerSerial = std::abs(minutes) >= 1e-10 && serials != 0 ? minutes / serials : 0.0;
  if (perMinute) {
    if (std::abs(minutes) < 1e-10) {
      r.Message = GetLangText(1320480, "Fehler, die Zeiten der Bilder scheinen gleich zu sein!");
      return r;
    }
    r.Drift.XPerMinute = mx / minutes;
    r.Drift.YPerMinute = my / minutes;
    r.Drift.XPerImage = r.Drift.XPerMinute * minutesPerSerial;
    r.Drift.YPerImage = r.Drift.YPerMinute * minutesPerSerial;
  } else {
    if (serials == 0) {
      r.Message = GetLangText(1386016, "Fehler, die Seriennummern der Bilder scheinen gleich zu sein!");
      return r;
    }
    r.Drift.XPerImage = mx / serials;
    r.Drift.YPerImage = my / serials;
    r.Drift.XPerMinute = minutesPerSerial != 0 ? r.Drift.XPerImage / minutesPerSerial : 0.0;
    r.Drift.YPerMinute = minutesPerSerial != 0 ? r.Drift.YPerImage / minutesPerSerial : 0.0;
  }
  r.Computed = true;
  return r;
}

std::string SparseFieldText(int stars, int needed) {
  return "Das Bild hat nur " + std::to_string(std::max(0, stars)) + (stars == 1 ? " Stern" : " Sterne") +
         " außerhalb der Markierungen, an denen sich die Ausrichtung messen lässt (nötig sind " + std::to_string(needed) +
         "): die Bilder werden ungemessen gestapelt und am Ende genannt.";
}

std::string UnmeasuredLightsText(const std::vector<std::string> &names) {
  std::string text = "Ungemessen gestapelt (zu wenige Sterne, um die Ausrichtung zu messen):";
  for (std::size_t i = 0; i < names.size(); ++i)
    text += (i ? ", " : " ") + names[i];
  return text;
}

std::string UnmeasuredCountText(int lights) {
  return (lights == 1 ? std::string("1 Bild") : std::to_string(lights) + " Bilder") +
         " ungemessen gestapelt (zu wenige Sterne, um die Ausrichtung zu messen).";
}

std::string CometPrompt() {
  return GetLangText(1189408, "Markieren Sie jetzt den Komet/Asteroid und klicken danach auf \"Ok, weiter\". "
                              "Direkte Markierung (+) wenn er zu lichtschwach ist.");
}

} // namespace quenlith
