#include "processing/PopupCommands.h"

#include "core/ColourModels.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Interpolation.h"
#include "core/Language.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "core/Undo.h"
#include "processing/PixelMath.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quenlith {

namespace {

FIT &Img(int slot) {
  return SlotImage[static_cast<std::size_t>(slot)];
}

// A used slot whose planes hold the whole image.
bool HasPlanes(int slot) {
  if (slot < 1 || slot > SlotLimit || !IsUsedSlot(slot))
    return false;
  const FIT &img = Img(slot);
  if (img.Width < 1 || img.Height < 1 || img.PlaneCount < 1 || img.PlaneCount > 3)
    return false;
  const std::size_t n = static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height);
  for (int p = 1; p <= img.PlaneCount; ++p)
    if (img.Planes[static_cast<std::size_t>(p)].size() < n)
      return false;
  return true;
}

bool Inside(int slot, int x, int y) {
  return x >= 0 && y >= 0 && x < Img(slot).Width && y < Img(slot).Height;
}

std::size_t Index(int slot, int x, int y) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(Img(slot).Width) + static_cast<std::size_t>(x);
}

// The standard refresh of an image changed in place.
void RefreshInPlace(int slot, bool dropUndo) {
  ComputeHistogram(slot, false, true);
  if (dropUndo)
    DropUndoFrames(slot);
  RefreshHistogramWindow();
  RedrawImage(slot);
}

// The end of a command on a copy: counted, written into the history, shown.
void FinishCopy(int copy, const std::string &history, int closeFlag) {
  ComputeHistogram(copy, false, true);
  AddHistory(copy, history, closeFlag);
  ShowImageWindow(copy);
  RefreshHistogramWindow();
}

const char *const ColourLetters[3] = {"R", "G", "B"};

// fn(planes' first values, plane count, pixel index) for every pixel, on all cores.
template <class Fn> void ForEachPixel(int slot, Fn fn) {
  FIT &img = Img(slot);
  const int planes = std::min(img.PlaneCount, 3);
  std::array<float *, 3> p{};
  for (int k = 0; k < planes; ++k)
    p[static_cast<std::size_t>(k)] = img.Planes[static_cast<std::size_t>(k + 1)].data();
  const std::size_t width = static_cast<std::size_t>(img.Width);
  ParallelRows(0, img.Height, [&](int y0, int y1) {
    for (std::size_t i = static_cast<std::size_t>(y0) * width; i < static_cast<std::size_t>(y1) * width; ++i)
      fn(p, planes, i);
  });
}

} // namespace

bool PixelValues(int slot, int x, int y, TPlaneValues &values) {
  if (!HasPlanes(slot) || !Inside(slot, x, y))
    return false;
  const FIT &img = Img(slot);
  const std::size_t i = Index(slot, x, y);
  for (int k = 0; k < 3; ++k)
    values[static_cast<std::size_t>(k)] = img.Planes[static_cast<std::size_t>(std::min(k + 1, img.PlaneCount))][i];
  return true;
}

bool NeighbourhoodValues(int slot, int x, int y, TPlaneValues &values) {
  if (!HasPlanes(slot) || !Inside(slot, x, y))
    return false;
  const FIT &img = Img(slot);
  const int x0 = std::max(x - NeighbourhoodHalf, 0), x1 = std::min(x + NeighbourhoodHalf, img.Width - 1);
  const int y0 = std::max(y - NeighbourhoodHalf, 0), y1 = std::min(y + NeighbourhoodHalf, img.Height - 1);
  for (int k = 0; k < 3; ++k) {
    const Plane &p = img.Planes[static_cast<std::size_t>(std::min(k + 1, img.PlaneCount))];
    double sum = 0.0;
    int count = 0;
    for (int yy = y0; yy <= y1; ++yy)
      for (int xx = x0; xx <= x1; ++xx) {
        const float v = p[Index(slot, xx, yy)];
        if (IsValid(v)) {
          sum += v;
          ++count;
        }
      }
    values[static_cast<std::size_t>(k)] = count > 0 ? static_cast<float>(sum / count) : 0.0f;
  }
  return true;
}

bool ConvertColourCommandToRgb(int slot) {
  if (!IsYuvImage(slot))
    return false;
  if (!YuvToRgb(slot))
    return false;
  RefreshInPlace(slot, false);
  return true;
}

int DuplicateForCommand() {
  if (!DuplicateActiveImage() || !IsUsedSlot(ResultSlot)) {
    SourceSlot = ResultSlot = -1;
    return -1;
  }
  return ResultSlot;
}

void EndCopyCommand() {
  SourceSlot = ResultSlot = -1;
}

// ---- Black point ----

std::string BlackPointHistory(const std::string &caption, const TPlaneValues &a, bool colour) {
  const std::string word = GetLangText(2333, "subtrahiert");
  std::string text = caption;
  if (!colour)
    return text + " " + FormatFixedDigits(a[0], 5, 3) + " " + word;
  for (int k = 0; k < 3; ++k)
    text += std::string(" ") + ColourLetters[k] + ": " + FormatFixedDigits(a[static_cast<std::size_t>(k)], 5, 3);
  return text + "  " + word;
}

bool TakeBlackPoint(int slot, const TPlaneValues &a, const std::string &caption) {
  if (!HasPlanes(slot))
    return false;
  const bool colour = Img(slot).IsColor && Img(slot).PlaneCount == 3;
  const TPlaneValues v = colour ? a : TPlaneValues{a[0], a[0], a[0]};
  RegionWholeImage(slot);
  AddValueInRect(slot, -v[0], -v[1], -v[2]);
  const float shift = colour ? 0.3f * v[0] + 0.59f * v[1] + 0.11f * v[2] : v[0];
  for (TChannelLevels &block : DisplaySettings[static_cast<std::size_t>(slot)].Channels) {
    block.Black -= shift;
    block.White -= shift;
    block.CurveStart.X -= shift;
    for (TCurvePoint &p : block.CurvePoints)
      p.X -= shift;
    block.CurveEnd.X -= shift;
  }
  DisplaySettings[static_cast<std::size_t>(slot)].Dirty = true;
  AddHistory(slot, BlackPointHistory(caption, v, colour), 1);
  RefreshInPlace(slot, true);
  return true;
}

// ---- White balance ----

std::array<double, 3> WhiteBalanceFactors(const TPlaneValues &rgb) {
  const double h = 0.3 * rgb[0] + 0.59 * rgb[1] + 0.11 * rgb[2];
  std::array<double, 3> f{};
  for (std::size_t k = 0; k < 3; ++k)
    f[k] = rgb[k] <= 1e-9f ? 1.0 : h / rgb[k];
  return f;
}

std::string WhiteBalanceHistory(const std::string &caption, const std::array<double, 3> &factors) {
  std::string word = GetLangText(33882625u, "multipliziert");
  word.erase(std::remove(word.begin(), word.end(), '&'), word.end());
  std::string text = caption;
  for (std::size_t k = 0; k < 3; ++k)
    text += std::string(" ") + ColourLetters[k] + ": " + FormatFixedDigits(factors[k], 5, 3);
  return text + "  " + word;
}

bool TakeWhitePoint(const TPlaneValues &rgb, const std::string &caption) {
  const int copy = DuplicateForCommand();
  if (copy < 0)
    return false;
  const std::array<double, 3> f = WhiteBalanceFactors(rgb);
  RegionWholeImage(copy);
  MultiplyValueInRect(copy, f[0], f[1], f[2]);
  FinishCopy(copy, WhiteBalanceHistory(caption, f), 1);
  EndCopyCommand();
  return true;
}

// ---- Grey point ----

std::array<double, 3> GreyPointExponents(const TPlaneValues &rgb, float lo, float hi) {
  const double span = std::max(static_cast<double>(hi) - lo, 0.001);
  std::array<double, 3> t{};
  for (std::size_t k = 0; k < 3; ++k)
    t[k] = std::clamp((rgb[k] - static_cast<double>(lo)) / span, 0.01, 0.99);
  const double c = std::clamp(0.3 * t[0] + 0.59 * t[1] + 0.11 * t[2], 0.05, 0.95);
  std::array<double, 3> e{};
  for (std::size_t k = 0; k < 3; ++k)
    e[k] = std::log(c) / std::log(t[k]);
  return e;
}

bool TakeGreyPoint(const TPlaneValues &rgb, const std::string &caption) {
  const int source = ActiveSlot();
  if (!HasPlanes(source))
    return false;
  const float lo = DisplayBlackPoint(source);
  const float hi = DisplayWhitePoint(source);
  const int copy = DuplicateForCommand();
  if (copy < 0)
    return false;
  const std::array<double, 3> e = GreyPointExponents(rgb, lo, hi);
  const double span = std::max(static_cast<double>(hi) - lo, 0.001);
  FIT &img = Img(copy);
  const std::size_t width = static_cast<std::size_t>(img.Width);
  for (int k = 1; k <= std::min(img.PlaneCount, 3); ++k) {
    float *p = img.Planes[static_cast<std::size_t>(k)].data();
    const double ek = e[static_cast<std::size_t>(k - 1)];
    ParallelRows(0, img.Height, [&](int y0, int y1) {
      for (std::size_t i = static_cast<std::size_t>(y0) * width; i < static_cast<std::size_t>(y1) * width; ++i)
        if (IsValid(p[i]) && p[i] > lo)
          p[i] = static_cast<float>(lo + span * std::pow((p[i] - static_cast<double>(lo)) / span, ek));
    });
  }
  FinishCopy(copy, caption, 0);
  EndCopyCommand();
  return true;
}

// ---- Transparency ----

bool MakeValueTransparent(int slot, int x, int y) {
  TPlaneValues v{};
  if (!PixelValues(slot, x, y, v) || !IsValid(v[0]))
    return false;
  ForEachPixel(slot, [&v](const std::array<float *, 3> &p, int planes, std::size_t i) {
    bool equal = true;
    for (int k = 0; k < planes && equal; ++k)
      equal = p[static_cast<std::size_t>(k)][i] == v[static_cast<std::size_t>(k)];
    if (equal)
      for (int k = 0; k < planes; ++k)
        p[static_cast<std::size_t>(k)][i] = NoData;
  });
  RefreshInPlace(slot, true);
  return true;
}

bool TransparencyToValue(int slot, const TPlaneValues &values, const std::string &caption) {
  if (!HasPlanes(slot))
    return false;
  ForEachPixel(slot, [&values](const std::array<float *, 3> &p, int planes, std::size_t i) {
    if (!IsValid(p[0][i]))
      for (int k = 0; k < planes; ++k)
        p[static_cast<std::size_t>(k)][i] = values[static_cast<std::size_t>(k)];
  });
  AddHistory(slot, caption, 0);
  RefreshInPlace(slot, true);
  return true;
}

bool FillNoDataFromNeighbours(int copySlot, const std::string &caption) {
  if (!HasPlanes(copySlot))
    return false;
  AbortRequested = false;
  // While the fill runs and pumps events, closing a window only asks it to stop: the
  // planes it writes stay where they are.
  struct Running {
    bool before = OperationFinished.load();
    Running() { OperationFinished = false; }
    ~Running() { OperationFinished = before; }
  } running;
  const bool ok = InterpolateMissingPixels(copySlot, copySlot, true, true);
  if (!HasPlanes(copySlot))
    return false;
  ComputeHistogram(copySlot, false, true);
  RedrawImage(copySlot);
  AddHistory(copySlot, caption, 0);
  RefreshHistogramWindow();
  return ok;
}

// ---- Mosaic-aware fill ----

int BayerFillPlane(float *plane, int width, int height, int passLimit) {
  if (!plane || width < 1 || height < 1)
    return 0;
  const std::size_t w = static_cast<std::size_t>(width);
  // The no-data pixels, found once on every core and listed in scan order.
  std::vector<std::uint32_t> holes = ParallelReduceRows(
      0, height, std::vector<std::uint32_t>{},
      [&](int y0, int y1, std::vector<std::uint32_t> &band) {
        for (std::size_t i = static_cast<std::size_t>(y0) * w; i < static_cast<std::size_t>(y1) * w; ++i)
          if (!IsValid(plane[i]))
            band.push_back(static_cast<std::uint32_t>(i));
      },
      [](std::vector<std::uint32_t> &all, const std::vector<std::uint32_t> &band) {
        all.insert(all.end(), band.begin(), band.end());
      },
      64);
  std::vector<float> fill(holes.size());
  int passes = 0;
  while (!holes.empty() && passes < passLimit) {
    ++passes;
    // Every new value comes from the plane as it stood before the pass.
    const int count = static_cast<int>(holes.size());
    ParallelRows(
        0, count,
        [&](int first, int end) {
          float around[9];
          for (int h = first; h < end; ++h) {
            const std::uint32_t i = holes[static_cast<std::size_t>(h)];
            const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
            int n = 0;
            for (int dy = -2; dy <= 2; dy += 2)
              for (int dx = -2; dx <= 2; dx += 2) {
                const int xx = x + dx, yy = y + dy;
                if (xx < 0 || yy < 0 || xx >= width || yy >= height)
                  continue;
                const float v = plane[static_cast<std::size_t>(yy) * w + static_cast<std::size_t>(xx)];
                if (IsValid(v))
                  around[n++] = v;
              }
            fill[static_cast<std::size_t>(h)] = n > 0 ? Quantile(n, around, 0.5f) : NoData;
          }
        },
        4096);
    std::size_t kept = 0;
    for (std::size_t h = 0; h < holes.size(); ++h) {
      if (IsValid(fill[h]))
        plane[holes[h]] = fill[h];
      else
        holes[kept++] = holes[h];
    }
    // A pass that filled nothing would be repeated unchanged to the limit.
    const bool stuck = kept == holes.size();
    holes.resize(kept);
    if (stuck)
      break;
  }
  return passes;
}

bool FillNoDataBayer(const std::string &caption) {
  const int copy = DuplicateForCommand();
  if (copy < 0)
    return false;
  FIT &img = Img(copy);
  for (int k = 1; k <= std::min(img.PlaneCount, 3); ++k)
    BayerFillPlane(img.Planes[static_cast<std::size_t>(k)].data(), img.Width, img.Height);
  ComputeHistogram(copy, false, true);
  AddHistory(copy, caption, 0);
  ShowImageWindow(copy);
  RefreshHistogramWindow();
  EndCopyCommand();
  return true;
}

// ---- A rectangle set to a value ----

bool SetRegionToValue(int slot, int x0, int y0, int x1, int y1, float value) {
  if (!HasPlanes(slot))
    return false;
  FIT &img = Img(slot);
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, img.Width - 1);
  y1 = std::min(y1, img.Height - 1);
  if (x0 > x1 || y0 > y1)
    return false;
  SaveUndoFrame(slot, x0, x1, y0, y1);
  const std::size_t w = static_cast<std::size_t>(img.Width);
  for (int k = 1; k <= img.PlaneCount; ++k) {
    Plane &p = img.Planes[static_cast<std::size_t>(k)];
    for (int y = y0; y <= y1; ++y)
      std::fill(p.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x0)),
                p.begin() +
                    static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x1) + 1),
                value);
  }
  ComputeHistogram(slot, true, true);
  RedrawImage(slot);
  RefreshHistogramWindow();
  return true;
}

} // namespace quenlith
