/*
 * Sharpens an image by repeated small corrections, either with the measured profile of a star
 * (function 9) or with a Gaussian (function 10). StartPsfSharpen copies the active image, measures
 * a star into StarBox and derives PsfSharpenBox from it; ComputePsfSharpen re-blurs the copy with
 * the first box and spreads the residual back with the second. ComputeIterativeGaussSharpen takes
 * its estimate from SeparableGaussOnPlane instead, which also serves ApplySeparableGauss. Both
 * runs start again from the source slot's planes and take their levels from it. They pump messages
 * while working, so StillCurrent is asked again before slots are used further.
 */
#include "processing/PsfSharpen.h"

#include "core/Cpu.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "display/ChannelProgress.h"
#include "measure/ReferencePoints.h"
#include "measure/StarFit.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "processing/GaussFilters.h"
#include "processing/SeparableGaussKernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace quenlith {

// The back-projection profile of function 9, filled by StartPsfSharpen from StarBox. StarBox
// itself stays as measured and serves as the blur kernel, so the two boxes must not be swapped.
TLockedpart PsfSharpenBox;
// Chooses the row kernels of both sharpening runs: below 0 follows UseSSE, 1 forces the SSE ones,
// any other value the plain ones. ApplySeparableGauss does not look at it and goes by UseSSE
// alone.
int SharpenKernelPath = -1;

namespace {

// Column and row of the star's centre in a star box, counted from 0; tap offsets are taken
// relative to it, so box column 18 is the offset +3.
constexpr int BoxCentre = 15;
// The option byte "PSF skalieren": the border background is taken off a picked-up PSF.
constexpr int OptionScalePsf = 18;

std::size_t Index(int x, int y, int width) {
  // Both factors are widened before the multiplication: 50000 x 50000 pixels would already
  // overflow a 32-bit int.
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

std::string WithoutAmpersands(std::string s) {
  // In a menu caption & marks the shortcut letter, which has no place in a progress text. Every &
  // goes, so a doubled one disappears as well.
  s.erase(std::remove(s.begin(), s.end(), '&'), s.end());
  return s;
}

// The plane of a box that stands for plane q of an image: q itself for a box of several
// planes, else 1.
int BoxPlane(const TLockedpart &box, int q) {
  // With two planes q = 3 falls back to plane 2, and with one plane every q gives 1, so the result
  // can be used for At and PlaneMax without a further check.
  return box.PlaneCount > 1 ? std::clamp(q, 1, std::min(box.PlaneCount, 3)) : 1;
}

// Gaussian weights exp(-(d / width)^2), 0 where d / width > 100, and the first d with a
// weight below 0.01 (255 when there is none: a very wide kernel).
template <class T> int GaussWeights(double width, std::array<T, 256> &w) {
  // Width 3 gives the reach 7: exp(-(6/3)^2) = 0.018 is still above 0.01, exp(-(7/3)^2) = 0.004 is
  // not. The reach never exceeds 255, the last index of the table, so a distance limited by it is
  // a valid index. The caller makes sure that the width is above 0.
  int reach = -1;
  for (int d = 0; d < 256; ++d) {
    const double q = d / width;
    w[static_cast<std::size_t>(d)] = q > 100.0 ? T(0) : static_cast<T>(std::exp(-q * q));
    if (reach < 0 && w[static_cast<std::size_t>(d)] < T(0.01))
      reach = d;
  }
  return reach < 0 ? 255 : reach;
}

} // namespace

// ---- Star box helpers ----

void SmoothStarBox(TLockedpart &box, float width, float percent) {
  // Written as a negation so that NaN is turned away too; the box then stays untouched.
  if (!(width > 0.0f) || !std::isfinite(width))
    return;
  // The share of the smoothed value in the result: 20 percent gives b = 0.2, so that a cell keeps
  // 0.8 of its own value.
  const double b = std::clamp(static_cast<double>(percent) / 100.0, 0.0, 1.0);
  std::array<double, 256> w{};
  const int reach = GaussWeights(static_cast<double>(width), w);
  constexpr int N = StarBoxSize;
  for (int p = 1; p <= std::min(box.PlaneCount, 3); ++p) {
    // The vertical pass goes to a separate array, since the box must stay unsmoothed until every
    // column has been read. Only then may the second loop overwrite the cells.
    std::array<float, N * N> temp{};
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x) {
        double s = 0, ws = 0;
        for (int yy = std::max(0, y - reach); yy <= std::min(N - 1, y + reach); ++yy) {
          const float v = box.At(p, x, yy);
          if (IsValid(v)) {
            const double wt = w[static_cast<std::size_t>(std::abs(yy - y))];
            s += wt * v;
            ws += wt;
          }
        }
        // Dividing by the weights really used keeps the level right at the box edge and beside
        // no-data cells. A no-data cell can get a value here, which helps its neighbours in the
        // horizontal pass; the cell itself stays no-data there.
        temp[static_cast<std::size_t>(y * N + x)] = ws > 0 ? static_cast<float>(s / ws) : NoData;
      }
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x) {
        float &cell = box.At(p, x, y);
        if (!IsValid(cell))
          continue;
        double s = 0, ws = 0;
        for (int xx = std::max(0, x - reach); xx <= std::min(N - 1, x + reach); ++xx) {
          const float v = temp[static_cast<std::size_t>(y * N + xx)];
          if (IsValid(v)) {
            const double wt = w[static_cast<std::size_t>(std::abs(xx - x))];
            s += wt * v;
            ws += wt;
          }
        }
        if (ws > 0)
          cell = static_cast<float>(b * (s / ws) + (1.0 - b) * cell);
      }
  }
  // The cells have changed, so the box's extremes are taken anew: SharpenPsfBox scales by PlaneMax
  // and PsfExtent measures against Min and Max.
  StarBoxMinMax(box);
}

// Finds the rectangle around the centre that holds every cell stronger than 2 percent of the box's
// largest absolute value. Each side is searched from outside inwards and stops at the first strong
// column or row; the planes are joined by taking the outermost side. A box without strong cells
// gives the centre cell alone, so the result is never empty.
TImageRect PsfExtent(const TLockedpart &box) {
  const double a = std::max(std::fabs(static_cast<double>(box.Min)), std::fabs(static_cast<double>(box.Max)));
  const double e = 0.02 * a;
  TImageRect r{BoxCentre, BoxCentre, BoxCentre, BoxCentre};
  // At a display size other than 32 only the cells 8 to 22 count, which is the centre 15 with 7
  // cells on either side.
  const int s0 = box.DisplaySize == 32 ? 0 : 8;
  const int s1 = box.DisplaySize == 32 ? StarBoxSize - 1 : 22;
  const auto strong = [&](int p, int x, int y) {
    const float v = box.At(p, x, y);
    return IsValid(v) && std::fabs(static_cast<double>(v)) > e;
  };
  const auto column = [&](int p, int x) {
    for (int y = s0; y <= s1; ++y)
      if (strong(p, x, y))
        return true;
    return false;
  };
  const auto row = [&](int p, int y) {
    for (int x = s0; x <= s1; ++x)
      if (strong(p, x, y))
        return true;
    return false;
  };
  for (int p = 1; p <= std::min(box.PlaneCount, 3); ++p) {
    for (int x = s0; x <= BoxCentre - 1; ++x)
      if (column(p, x)) {
        r.Left = std::min(r.Left, x);
        break;
      }
    for (int x = s1; x >= BoxCentre + 1; --x)
      if (column(p, x)) {
        r.Right = std::max(r.Right, x);
        break;
      }
    for (int y = s0; y <= BoxCentre - 1; ++y)
      if (row(p, y)) {
        r.Top = std::min(r.Top, y);
        break;
      }
    for (int y = s1; y >= BoxCentre + 1; --y)
      if (row(p, y)) {
        r.Bottom = std::max(r.Bottom, y);
        break;
      }
  }
  return r;
}

// Narrows the profile: each cell is divided by its plane's maximum and raised to the fourth power
// with its sign kept. The peak becomes 1, half the peak 0.0625 and minus half the peak -0.0625.
// ComputePsfSharpen relies on this scale with its fixed limits 0.2 and 0.04.
void SharpenPsfBox(TLockedpart &box) {
  for (int p = 1; p <= std::min(box.PlaneCount, 3); ++p) {
    const double m = box.PlaneMax[static_cast<std::size_t>(p)];
    // A plane with hardly any signal, or a negative maximum, gets a fixed factor instead of a
    // division by a value near 0.
    const double c = m <= 1e-5 ? 10000.0 : 1.0 / m;
    for (float &v : box.Pixels[static_cast<std::size_t>(p - 1)]) {
      if (!IsValid(v))
        continue;
      const double t = c * v;
      const double t4 = t * t * t * t;
      v = static_cast<float>(v > 0.0f ? t4 : -t4);
    }
  }
  StarBoxMinMax(box);
}

// ---- Direct separable Gaussian ----

TSeparableGaussKernel SeparableGaussKernel(float radius) {
  TSeparableGaussKernel k;
  // The width goes in unchecked; ApplySeparableGauss turns away a radius that is not above 0, and
  // function 10 raises its radius to at least 0.1.
  k.Reach = GaussWeights(static_cast<double>(radius), k.Weights);
  return k;
}

int SeparableGaussFirstColumn(const TSeparableGaussPlane &p) {
  return detail::FirstColumn(p);
}
int SeparableGaussLastColumn(const TSeparableGaussPlane &p) {
  return detail::LastColumn(p);
}

// Filters the rows first to end - 1 down the columns into Temp. Nothing but Src is read, so rows
// can be done in any order and by several threads.
void SeparableGaussVerticalPlain(const TSeparableGaussPlane &p, int first, int end) {
  const int c0 = detail::FirstColumn(p), c1 = detail::LastColumn(p), reach = p.Kernel->Reach;
  for (int y = first; y < end; ++y) {
    // The reach is cut at the image's edges, not at the region's: rows above Y0 and below Y1 still
    // take part. In row 2 with the reach 7 the offsets begin at -2.
    const int j0 = -std::min(reach, y), j1 = std::min(reach, p.Height - 1 - y);
    float *out = detail::TempRow(p, y);
    for (int x = c0; x <= c1; ++x)
      out[x] = detail::VerticalPixelPlain(p, x, y, j0, j1);
  }
}

// Second half of the filter: turns rows of Temp into the target. The vertical pass must have
// finished these rows of Temp before, and only the columns X0 to X1 of the target are written.
void SeparableGaussHorizontalPlain(const TSeparableGaussPlane &p, int first, int end) {
  for (int y = first; y < end; ++y) {
    float *out = p.Dst + detail::At(p, 0, y);
    for (int x = p.X0; x <= p.X1; ++x)
      out[x] = detail::HorizontalPixelPlain(p, x, y);
  }
}

// Runs both passes over the region X0..X1, Y0..Y1 (inclusive). False comes back for missing
// buffers, a region outside the image, a stop request or a progress function that returns false;
// after a stop the rows already finished stay in Dst. Temp has to be given even where the banded
// path below makes no use of it.
bool SeparableGaussOnPlane(const TSeparableGaussPlane &p, bool useSse, const TGaussProgress &progress) {
  if (!p.Src || !p.Temp || !p.Dst || !p.Kernel || p.Width < 1 || p.Height < 1)
    return false;
  if (p.X0 < 0 || p.Y0 < 0 || p.X1 >= p.Width || p.Y1 >= p.Height || p.X0 > p.X1 || p.Y0 > p.Y1)
    return false;
  const int count = p.Y1 - p.Y0 + 1;
  // Rows in chunks: between chunks the progress shows and the stop request is read.
  const int chunk = std::max(64, count / 16);
  const auto pass = [&](auto rows, int percentFrom) {
    for (int a = p.Y0; a <= p.Y1; a += chunk) {
      const int e = std::min(p.Y1 + 1, a + chunk);
      if (!ParallelRows(
              a, e, [&](int f, int l) { rows(p, f, l); }, 4, &AbortRequested))
        return false;
      // Each pass covers half of the scale: the vertical one ends at 50, the horizontal one at
      // 100.
      if (progress && !progress(percentFrom + 50 * (e - p.Y0) / count))
        return false;
      if (AbortRequested)
        return false;
    }
    return true;
  };
  const auto vertical = useSse ? SeparableGaussVerticalSse : SeparableGaussVerticalPlain;
  const auto horizontal = useSse ? SeparableGaussHorizontalSse : SeparableGaussHorizontalPlain;
  // The && keeps the order: the horizontal pass starts only when the vertical one has finished all
  // rows, and not at all after a stop.
  if (p.Dst == p.Src)
    return pass(vertical, 0) && pass(horizontal, 50);
  // With a target apart from the source, a few rows at a time are filtered vertically into
  // a buffer of the thread and from there horizontally, while the buffer is in the cache (a
  // pixel's result does not depend on when its row is done; Temp is left alone). In place,
  // the vertical pass must have read every source row before the horizontal one overwrites
  // it.
  constexpr int rows = 32;
  for (int a = p.Y0; a <= p.Y1; a += chunk) {
    const int e = std::min(p.Y1 + 1, a + chunk);
    const auto band = [&](int f, int l) {
      // Kept per thread and only ever enlarged, so that it is not allocated again for each band.
      // Old contents do no harm, as the vertical pass fills the rows before the horizontal one
      // reads them.
      thread_local std::vector<float> buffer;
      const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(p.Width);
      if (buffer.size() < n)
        buffer.resize(n);
      TSeparableGaussPlane q = p;
      q.Temp = buffer.data();
      for (int y = f; y < l; y += rows) {
        // Tells the kernels which image row the buffer begins with: for y = 64 the image row 64
        // lies in the buffer's first row. Without it the writes would land far behind the 32 rows
        // held here.
        q.TempTop = y;
        vertical(q, y, std::min(l, y + rows));
        horizontal(q, y, std::min(l, y + rows));
      }
    };
    if (!ParallelRows(a, e, band, 16, &AbortRequested))
      return false;
    if (progress && !progress(100 * (e - p.Y0) / count))
      return false;
    if (AbortRequested)
      return false;
  }
  return true;
}

// Blurs the planes that BlurFrame names from one slot into another, or in place when both are the
// same. False for an unusable radius, a frame that BlurFrame refuses, or a stopped run; in the
// last case planes and rows already done stay blurred.
bool ApplySeparableGauss(int srcSlot, int dstSlot, int channel, int left, int right, int top, int bottom, float radius,
                         bool showProgress, int progressSlot, const std::string &text) {
  if (!(radius > 0.0f) || !std::isfinite(radius))
    return false;
  const std::optional<TBlurFrame> frame = BlurFrame(srcSlot, dstSlot, channel, left, right, top, bottom);
  if (!frame)
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  const int width = frame->Width, height = frame->Height;
  // From here on the frame's limits replace the caller's, as SeparableGaussOnPlane refuses a
  // region that reaches beyond the image.
  left = frame->Left;
  right = frame->Right;
  top = frame->Top;
  bottom = frame->Bottom;
  const std::size_t length = frame->Length;
  const TSeparableGaussKernel kernel = SeparableGaussKernel(radius);
  const int firstPlane = frame->FirstPlane, lastPlane = frame->LastPlane;
  std::unique_ptr<float[]> temp;
  const std::string caption = "Gauss" + text;
  bool complete = true;
  for (int plane = firstPlane; plane <= lastPlane && complete; ++plane) {
    const Plane &s = src.Planes[static_cast<std::size_t>(plane)];
    // A plane shorter than the frame's length is left out, since the filter would read past its
    // end.
    if (s.size() < length)
      continue;
    Plane &d = dst.Planes[static_cast<std::size_t>(plane)];
    if (d.size() != s.size())
      d.resize(s.size(), 0.0f); // a pixel outside the selection stays 0
    // Allocated at the first plane that needs it and shared by all the following ones; the
    // contents need no clearing because the vertical pass writes before anything is read.
    if (!temp)
      temp.reset(new float[length]);
    TSeparableGaussPlane p;
    p.Src = s.data();
    p.Temp = temp.get();
    p.Dst = d.data();
    p.Width = width;
    p.Height = height;
    p.X0 = left;
    p.X1 = right;
    p.Y0 = top;
    p.Y1 = bottom;
    p.Kernel = &kernel;
    TGaussProgress progress;
    // Without a display the function stays empty and SeparableGaussOnPlane skips it. It returns
    // true in any case, so a run is stopped through AbortRequested and not through the progress.
    if (showProgress)
      progress = [&](int percent) {
        ShowChannelProgress(progressSlot, progressSlot, plane, static_cast<float>(percent), false, false, true, false,
                            caption);
        return true;
      };
    complete = SeparableGaussOnPlane(p, UseSSE, progress);
  }
  if (showProgress)
    HideChannelProgress(progressSlot);
  return complete;
}

// ---- The PSF pick-up and the start of function 9 ----

bool TakePsfFromMarkedStar(int slot, const TPsfImageChooser &choose) {
  // Fills the global StarBox from the mark in the slot. Point 1 goes before frame 1; an image
  // without either leads to the chooser, which may name another slot. Once a mark was found its
  // measurement decides, and a failed one does not lead to a further question. False is returned
  // after a message to the user.
  bool found = false;
  std::vector<int> asked;
  while (!found && slot >= 1) {
    bool marked = false;
    int x = 0, y = 0;
    if (IsUsedSlot(slot) && SlotHasWindow[static_cast<std::size_t>(slot)]) {
      const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
      const TSlotMarks &m = SlotMarks[static_cast<std::size_t>(slot)];
      if (m.Point1Visible) {
        x = m.Point1X;
        y = m.Point1Y;
        marked = true;
      } else if (m.Shape1Visible && img.Width > 0 && img.Height > 0) {
        // The corners may be stored in either order and may lie outside the image, so they are
        // sorted and clipped before the search uses them as limits.
        const int x0 = std::clamp(std::min(m.Shape1.Left, m.Shape1.Right), 0, img.Width - 1);
        const int x1 = std::clamp(std::max(m.Shape1.Left, m.Shape1.Right), 0, img.Width - 1);
        const int y0 = std::clamp(std::min(m.Shape1.Top, m.Shape1.Bottom), 0, img.Height - 1);
        const int y1 = std::clamp(std::max(m.Shape1.Top, m.Shape1.Bottom), 0, img.Height - 1);
        // The start point of the search: the frame's centre.
        LocatedPointX = 0.5f * static_cast<float>(x0 + x1);
        LocatedPointY = 0.5f * static_cast<float>(y0 + y1);
        // Walk-out on three-pixel sums (no profile fit here: MeasureStar fits afterwards).
        LocateStarPoint(slot, x0, x1, y0, y1, -1.0f, true, 1);
        // LocateStarPoint works on the globals LocatedPointX and LocatedPointY: they carry the
        // start point in and the found position out, so they are read only after the call.
        x = SafeRoundToInt(LocatedPointX, x0, x1);
        y = SafeRoundToInt(LocatedPointY, y0, y1);
        marked = true;
      }
    }
    if (marked) {
      found = MeasureStar(slot, x, y, 0, StarBox, false, true, false);
      break;
    }
    // No mark here: another image, unless the question is refused or offers an image that
    // was looked at already (two unmarked images would otherwise hand the question back
    // and forth for ever).
    asked.push_back(slot);
    if (!choose)
      break;
    const int next = choose(slot, GetLangText(15369, "Von welchem Bild soll die PSF genommen werden?"));
    // A slot below 1 is the refusal. With images 1 and 2 both unmarked, the answers 2 and then 1
    // end the loop here, as 1 has been asked already.
    if (next < 1 || std::find(asked.begin(), asked.end(), next) != asked.end())
      break;
    slot = next;
  }
  // Takes the background off, so that the profile's border lies near 0 and adds nothing to the
  // kernel. Each plane has its own background; with ColorModel 1 only the first plane is shifted,
  // and a box of fewer than three planes uses the value of plane 1 throughout.
  if (found && OptionFlags[OptionScalePsf] != 0) {
    const float b1 = StarBoxBackground(StarBox, 1, 0.5f);
    if (StarBox.PlaneCount < 3)
      OffsetStarBox(StarBox, -b1, -b1, -b1);
    else if (StarBox.ColorModel == 1)
      OffsetStarBox(StarBox, -b1, 0.0f, 0.0f);
    else
      OffsetStarBox(StarBox, -b1, -StarBoxBackground(StarBox, 2, 0.5f), -StarBoxBackground(StarBox, 3, 0.5f));
  }
  if (!found)
    MessageDialog(GetLangText(15625, "Die PSF konnte nicht bestimmt werden. Bitte die PSF markieren!"));
  return found;
}

// Prepares function 9 and opens its dialog; the pixels are worked on later by ComputePsfSharpen.
// Nothing happens while a filter dialog is visible or function 9 has no body. Every exit after the
// copy was made without the dialog frees that copy and sets SourceSlot and ResultSlot back to -1.
TPsfStart StartPsfSharpen(const std::string &menuCaption, const TPsfImageChooser &choose) {
  TFilterRun &run = FilterRun();
  if (run.Visible || !HasFilterBody(9))
    return TPsfStart::NoImage;
  if (!DuplicateActiveImage())
    return TPsfStart::NoImage;
  // Held in locals because the pick-up may ask the user and messages are handled meanwhile; the
  // globals are set again from them afterwards.
  const int work = ResultSlot;
  const int source = SourceSlot;
  ShowImageWindow(work);
  ProcessPendingEvents();
  if (!TakePsfFromMarkedStar(source, choose)) {
    FreeSlot(work);
    SourceSlot = -1;
    ResultSlot = -1;
    return TPsfStart::NoPsf;
  }
  // The question may have waited while windows closed.
  if (!IsUsedSlot(work) || !IsUsedSlot(source)) {
    if (IsUsedSlot(work))
      FreeSlot(work);
    SourceSlot = -1;
    ResultSlot = -1;
    return TPsfStart::NoImage;
  }
  SourceSlot = source;
  ResultSlot = work;
  // The copy is taken before smoothing, which leaves StarBox as the measured profile. Smoothing
  // has to come before SharpenPsfBox: the fourth power would otherwise strengthen single noisy
  // cells and scale by an unsmoothed peak.
  PsfSharpenBox = StarBox;
  // Clears a stop request left from before, which would end the first computation at once.
  AbortRequested = false;
  SmoothStarBox(PsfSharpenBox, 3.0f, 20.0f);
  SharpenPsfBox(PsfSharpenBox);
  if (run.View.setToolMode)
    run.View.setToolMode(2);
  CurrentFilterFunction = 9;
  run.Caption = WithoutAmpersands(menuCaption);
  if (run.View.showDialog)
    run.View.showDialog();
  else
    run.FormShow();
  return TPsfStart::DialogShown;
}

// ---- Levels ----

TSharpenLevels PsfSharpenLevels(int sourceSlot, float strength, bool blackThreshold) {
  // Derives the thresholds of function 9 from the source's noise and dark level. Strength 2 with
  // the noise 8 gives n = 8 / 4 = 2, G = 4, H = 6 and K = 3 / 300 = 0.01. An unused slot gives the
  // default levels.
  TSharpenLevels v;
  if (!IsUsedSlot(sourceSlot))
    return v;
  const FIT &src = SlotImage[static_cast<std::size_t>(sourceSlot)];
  const int p = BrightnessPlane(sourceSlot);
  const double noise = PlaneNoise(sourceSlot, p);
  double s = strength;
  double n;
  if (s > 1.0) {
    // Divides by the square of the strength as entered; the cap of 1.3 comes afterwards. Beyond
    // 1.3 a higher strength therefore no longer enlarges the step factor but still lowers the
    // noise limits.
    n = noise / (s * s);
    s = std::min(s, 1.3);
  } else {
    s = std::max(s, 0.1);
    n = noise / s;
  }
  double g = 2.0 * n, h = 3.0 * n;
  double L = static_cast<double>(PlaneDarkLevel(sourceSlot, p)) + n;
  // Without the threshold the black level is pushed far below the dark level, by an eighth of the
  // value range and 20 h, so that dark pixels are sharpened as well.
  if (!blackThreshold)
    L -= (static_cast<double>(src.MaxValue) - src.MinValue) / 8.0 + 20.0 * h;
  v.Black = L - h / 7.0;
  // The floors matter for a noise of 0: H then still gives a positive A in ComputePsfSharpen,
  // which divides by it.
  g = std::max(g, 0.001);
  h = std::max(h, 0.001);
  v.Strength = s;
  // K is the slope of the fade-in: the weight reaches 1 at the distance 1 / K, with H = 6 at 100
  // above black.
  v.Noise = n;
  v.G = g;
  v.H = h;
  v.Bright = v.Black + g;
  v.K = 3.0 / std::max(50.0 * h, 0.01);
  return v;
}

TSharpenLevels GaussSharpenLevels(int sourceSlot, float strength, bool blackThreshold) {
  // The counterpart for function 10. Here the strength is a percentage, and G is 3 n and H is 2 n.
  // Strength 150 with the noise 9 gives n = 9 / 2.25 = 4, G = 12, H = 8, Black = dark level + 6,
  // Bright = dark level + 14 and K = 3 / 600 = 0.005.
  TSharpenLevels v;
  if (!IsUsedSlot(sourceSlot))
    return v;
  const FIT &src = SlotImage[static_cast<std::size_t>(sourceSlot)];
  const int p = BrightnessPlane(sourceSlot);
  double n = PlaneNoise(sourceSlot, p);
  double f = static_cast<double>(strength) / 100.0;
  if (f > 1.0) {
    n /= f * f;
    f = std::min(f, 1.3);
  } else {
    f = std::max(f, 0.1);
    n /= f;
  }
  const double g = std::max(3.0 * n, 0.001), h = std::max(2.0 * n, 0.001);
  double L = static_cast<double>(PlaneDarkLevel(sourceSlot, p)) + h;
  if (!blackThreshold)
    L -= (static_cast<double>(src.MaxValue) - src.MinValue) * 0.125;
  v.Strength = f;
  v.Noise = n;
  v.G = g;
  v.H = h;
  v.Black = L - n / 2.0;
  v.Bright = v.Black + h;
  v.K = 3.0 / std::max(50.0 * g, 0.001);
  return v;
}

// ---- Function 9 ----

namespace {

// One cell of a star profile that is strong enough to count. Listing these once per plane spares
// the row loops the test of every box cell for every pixel.
struct TTap {
  int I = 0, J = 0; // column and row offset from the profile's centre
  float K = 0.0f;
};

// Runs rows [y0, y1] through body(first, end) on every core in chunks; between chunks the
// progress shows (which pumps messages) and the run is checked. False when stopped.
template <class Body>
bool RunRowsWithProgress(TFilterContext &ctx, int y0, int y1, int percentFrom, int plane, const std::string &caption,
                         Body &&body) {
  const int count = y1 - y0 + 1;
  const int chunk = std::max(16, count / 16);
  for (int a = y0; a <= y1; a += chunk) {
    const int e = std::min(y1 + 1, a + chunk);
    // Calls body from several threads at once, each with its own rows. The body fetches its slot
    // pointers itself, so that none is kept over the message handling between two chunks.
    if (!ParallelRows(a, e, body, 1, &AbortRequested))
      return false;
    ShowChannelProgress(ctx.WorkSlot, ctx.WorkSlot, plane, static_cast<float>(percentFrom + 50 * (e - y0) / count),
                        false, false, true, false, caption);
    if (!ctx.StillCurrent())
      return false;
  }
  return true;
}

// Star levels of one plane: 2 where the source reaches t, else 0; then three rounds that
// raise a pixel whose level and four direct neighbours' levels all exceed L (1, 2, 3).
std::vector<std::uint8_t> StarLevels(const float *source, int width, int height, float t) {
  // The result says how deep a pixel lies inside a bright area. In a bright 3 x 3 block the centre
  // gets 3 and the other eight keep 2; the values 4 and 5 need larger areas. Pixels on the image's
  // border are never raised.
  const std::size_t length = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> level(length), previous;
  ParallelRows(0, height, [&](int first, int end) {
    for (std::size_t i = Index(0, first, width), e = Index(0, end, width); i < e; ++i)
      level[i] = source[i] >= t ? 2 : 0;
  });
  for (int L = 1; L <= 3; ++L) {
    // Each round reads a copy, so a pixel raised in this round cannot raise its neighbour in the
    // same one, whatever the order of the threads.
    previous = level;
    ParallelRows(1, std::max(1, height - 1), [&](int first, int end) {
      for (int y = first; y < end; ++y)
        for (int x = 1; x + 1 < width; ++x) {
          const std::size_t i = Index(x, y, width);
          if (previous[i] > L && previous[i - 1] > L && previous[i + 1] > L &&
              previous[i - static_cast<std::size_t>(width)] > L && previous[i + static_cast<std::size_t>(width)] > L)
            level[i] = static_cast<std::uint8_t>(previous[i] + 1);
        }
    });
  }
  return level;
}

} // namespace

void ComputePsfSharpen(TFilterContext &ctx) {
  if (!ctx.StillCurrent())
    return;
  const int srcSlot = ctx.SourceSlot, workSlot = ctx.WorkSlot;
  {
    const FIT &work = SlotImage[static_cast<std::size_t>(workSlot)];
    // Every run begins with the source's pixels. Without this a second run with other settings
    // would sharpen the result of the first.
    for (int p = 1; p <= std::min(work.PlaneCount, 3); ++p)
      if (PlaneLength(srcSlot, p) == PlaneLength(workSlot, p))
        CopyPlane(srcSlot, p, workSlot, p);
  }
  // The helper image belongs to function 10; it is given back here, as function 9 works with its
  // own buffers.
  if (HelperSlotValid) {
    if (FilterHelperSlot > 0)
      FreeSlot(FilterHelperSlot);
    HelperSlotValid = false;
  }
  FilterParamsChanged = false;
  const bool linear = ctx.RadioIndex() == 0;
  const TSharpenLevels lv = PsfSharpenLevels(srcSlot, ctx.Value(1), ctx.Checked(1));
  const bool surround = ctx.Checked(2);
  // l and T are the black and bright level: the correction fades in above l, and T is the floor
  // for pixels that are darkened from above it.
  const double s = lv.Strength, l = lv.Black, T = lv.Bright, g = lv.G, k = lv.K;
  const float lf = static_cast<float>(l);

  // A(p) and B(p) of the sharpened profile.
  std::array<double, 4> A{1, 1, 1, 1}, B{0.1, 0.1, 0.1, 0.1};
  for (int p = 1; p <= std::min(PsfSharpenBox.PlaneCount, 3); ++p) {
    double strong = 0, wide = 0;
    for (const float v : PsfSharpenBox.Pixels[static_cast<std::size_t>(p - 1)]) {
      if (!IsValid(v))
        continue;
      const double a = std::fabs(static_cast<double>(v));
      if (a > 0.2)
        strong += a;
      if (a > 0.04)
        wide += a;
    }
    // A softens the step in part 3, B is the least weight part 2 asks for. A sum of 8 above 0.2
    // with H = 6 gives A = 6 / sqrt(16) = 1.5; a sum of 10 above 0.04 gives B = 2. A stays above 0
    // in either case.
    A[static_cast<std::size_t>(p)] = strong > 0 ? lv.H / std::sqrt(2.0 * strong) : 1.0;
    B[static_cast<std::size_t>(p)] = std::max(0.2 * wide, 0.1);
  }

  const FIT &srcImage = SlotImage[static_cast<std::size_t>(srcSlot)];
  const int width = srcImage.Width, height = srcImage.Height;
  const std::size_t length = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // Clipped to the image, both ends inclusive. The sums below leave out taps that fall outside
  // this region, so pixels beyond it have no influence.
  const TImageRect region{std::max(ctx.Region.Left, 0), std::max(ctx.Region.Top, 0),
                          std::min(ctx.Region.Right, width - 1), std::min(ctx.Region.Bottom, height - 1)};
  const int X0 = region.Left, X1 = region.Right, Y0 = region.Top, Y1 = region.Bottom;

  // Star levels of every worked-on plane.
  const int planes = std::min(SlotImage[static_cast<std::size_t>(workSlot)].PlaneCount, 3);
  std::array<std::vector<std::uint8_t>, 4> levels;
  for (int q = 1; q <= planes; ++q) {
    // A plane passed over here keeps an empty level list, by which the iteration loop skips it
    // too.
    if (!ctx.WorkedOn[static_cast<std::size_t>(q)] || PlaneLength(srcSlot, q) != length)
      continue;
    TQuantileLevels ql;
    RegionQuantiles(srcSlot, q, 0, width - 1, 0, height - 1, 98.5f, 98.5f, ql);
    const double range = static_cast<double>(srcImage.MaxValue) - srcImage.MinValue;
    double t = ql.LowLevel - 0.01 * range;
    const double pmax = srcImage.PlaneMax[static_cast<std::size_t>(q)];
    const double pmin = srcImage.PlaneMin[static_cast<std::size_t>(q)];
    // The threshold lies at most 2 percent of the plane's range below its maximum: with values
    // from 0 to 10000 and a quantile level of 9000 the first rule gives 8900 and this one raises
    // it to 9800.
    t = std::max(t, pmax - 0.02 * (pmax - pmin));
    levels[static_cast<std::size_t>(q)] =
        StarLevels(srcImage.Planes[static_cast<std::size_t>(q)].data(), width, height, static_cast<float>(t));
  }

  // E: the re-blurred estimate; F: the level, then the correction.
  std::vector<float> E(length, NoData), F(length, lf);
  // Clamped before the conversion to int, which would be undefined for huge values. In the usual
  // rounding mode a half goes to the even number, so 2.5 gives 2 iterations.
  const double rounded = std::nearbyint(std::clamp(static_cast<double>(ctx.Value(2)), 0.0, 100000.0));
  const int iterations = static_cast<int>(rounded);
  const std::string caption = FilterRun().Caption;
  const int regionWidth = X1 - X0 + 1;
  const bool sse = SharpenKernelPath < 0 ? UseSSE : SharpenKernelPath == 1;
  for (int it = 1; it <= iterations && !AbortRequested; ++it) {
    if (X1 - X0 + 1 < 3 || Y1 - Y0 + 1 < 3)
      continue;
    const std::string progressText = caption + "  I: " + std::to_string(it);
    bool stopped = false;
    for (int q = 1; q <= planes && !stopped; ++q) {
      if (!ctx.WorkedOn[static_cast<std::size_t>(q)] || levels[static_cast<std::size_t>(q)].empty())
        continue;
      if (!ctx.StillCurrent()) {
        stopped = true;
        break;
      }
      // The kernel: StarBox as it is now (measuring another star changes it).
      const int P = BoxPlane(StarBox, q);
      const TImageRect support = PsfExtent(StarBox);
      const float kmax = StarBox.PlaneMax[static_cast<std::size_t>(P)];
      // Cells below 1/75 of the peak are left out of the blur: with a peak of 1.5 the limit is
      // 0.02. The 0.1 keeps the limit above 0 for a very weak profile.
      const double cut = std::max(std::fabs(static_cast<double>(kmax)), 0.1) / 75.0;
      std::vector<TTap> blurTaps, backTaps;
      for (int j = support.Top - BoxCentre; j <= support.Bottom - BoxCentre; ++j)
        for (int i = support.Left - BoxCentre; i <= support.Right - BoxCentre; ++i) {
          const float kv = StarBox.At(P, BoxCentre + i, BoxCentre + j);
          if (IsValid(kv) && std::fabs(static_cast<double>(kv)) > cut)
            blurTaps.push_back({i, j, kv});
          // The sharpened profile is read only within the extent of StarBox, and with its own
          // limit of 0.04, the one that B was summed with.
          const int PQ = BoxPlane(PsfSharpenBox, q);
          const float qv = PsfSharpenBox.At(PQ, BoxCentre + i, BoxCentre + j);
          if (IsValid(qv) && std::fabs(qv) > 0.04f)
            backTaps.push_back({i, j, qv});
        }
      // Part 1 makes an estimate only where the summed weight exceeds a tenth of the profile's
      // peak; near the region's edge many taps drop out and the quotient would become unreliable.
      const double sLimit = 0.1 * static_cast<double>(kmax);
      const double A_ = A[static_cast<std::size_t>(BoxPlane(PsfSharpenBox, q))];
      const double B_ = B[static_cast<std::size_t>(BoxPlane(PsfSharpenBox, q))];
      const std::uint8_t *level = levels[static_cast<std::size_t>(q)].data();

      // 1. Re-blur the work image with the star's profile.
      const auto reblur = [&](int first, int end) {
        const float *w = SlotImage[static_cast<std::size_t>(workSlot)].Planes[static_cast<std::size_t>(q)].data();
        thread_local std::vector<float> acc;
        acc.resize(3 * static_cast<std::size_t>(regionWidth));
        float *S = acc.data(), *W = S + regionWidth, *m = W + regionWidth;
        for (int y = first; y < end; ++y) {
          // S and W lie one behind the other, so one call clears both. The buffer outlives the row
          // and the call, and must be cleared for each row.
          std::fill(S, S + 2 * regionWidth, 0.0f);
          std::fill(m, m + regionWidth, MaxFloatValue);
          for (const TTap &tap : blurTaps) {
            // The blur reads at y - J and x - I, part 2 reads at y + J and x + I. This mirrored
            // access sends the residual back to the pixels it came from; with equal signs a
            // lopsided star would shift the correction.
            const int yy = y - tap.J;
            if (yy < Y0 || yy > Y1)
              continue;
            // x - i inside the region.
            const int xa = std::max(X0, X0 + tap.I), xb = std::min(X1, X1 + tap.I);
            const float *row = w + Index(0, yy, width) - tap.I;
            const int n = xb - xa + 1;
            if (n <= 0)
              continue;
            float *s0 = S + (xa - X0), *w0 = W + (xa - X0), *m0 = m + (xa - X0);
            if (linear)
              (sse ? detail::ReblurLinearSse : detail::ReblurLinearPlain)(row + xa, n, tap.K, s0, w0, m0);
            else
              (sse ? detail::ReblurQuadraticSse : detail::ReblurQuadraticPlain)(
                  row + xa, n, tap.K > 0.0f ? tap.K * tap.K : -tap.K * tap.K, lf, s0, w0, m0);
          }
          const float *centre = w + Index(0, y, width);
          for (int x = X0; x <= X1; ++x) {
            const std::size_t i = Index(x, y, width);
            const double sx = S[x - X0];
            if (IsValid(centre[x]) && (sx > sLimit || sx < -sLimit)) {
              const double r = static_cast<double>(W[x - X0]) / sx;
              // In the quadratic mode the mean belongs to squares around the level l, so the root
              // is taken and its sign kept: r = 400 gives l + 20, r = -400 gives l - 20.
              E[i] = static_cast<float>(linear ? r : (r >= 0 ? l + std::sqrt(r) : l - std::sqrt(-r)));
              F[i] = static_cast<float>(2.0 * g + m[x - X0]);
            } else {
              // No estimate here, so part 2 finds no residual at this pixel; F = l makes it take
              // the branch without the surround limit.
              E[i] = NoData;
              F[i] = lf;
            }
          }
        }
      };
      if (!RunRowsWithProgress(ctx, Y0, Y1, 0, q, progressText, reblur)) {
        stopped = true;
        break;
      }

      // 2. Back-projection of the residual with the sharpened profile.
      const auto backProject = [&](int first, int end) {
        const float *u = SlotImage[static_cast<std::size_t>(srcSlot)].Planes[static_cast<std::size_t>(q)].data();
        const float *w = SlotImage[static_cast<std::size_t>(workSlot)].Planes[static_cast<std::size_t>(q)].data();
        thread_local std::vector<float> acc;
        acc.resize(4 * static_cast<std::size_t>(regionWidth));
        float *Sq = acc.data(), *Wq = Sq + regionWidth, *Ss = Wq + regionWidth, *Ws = Ss + regionWidth;
        for (int y = first; y < end; ++y) {
          std::fill(Sq, Sq + 4 * regionWidth, 0.0f);
          for (const TTap &tap : backTaps) {
            const int yy = y + tap.J;
            if (yy < Y0 || yy > Y1)
              continue;
            // x + i inside the region.
            const int xa = std::max(X0, X0 - tap.I), xb = std::min(X1, X1 - tap.I);
            const std::size_t base = Index(0, yy, width) + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(tap.I));
            const int n = xb - xa + 1;
            if (n <= 0)
              continue;
            const int o = xa - X0;
            (sse ? detail::BackProjectSse : detail::BackProjectPlain)(u + base + xa, E.data() + base + xa,
                                                                      level + base + xa, n, tap.K, std::fabs(tap.K),
                                                                      Sq + o, Wq + o, Ss + o, Ws + o);
          }
          for (int x = X0; x <= X1; ++x) {
            const std::size_t i = Index(x, y, width);
            double sq = Sq[x - X0], wq = Wq[x - X0];
            const double ss = Ss[x - X0];
            // The second pair of sums joins in only where the first has too little weight. If both
            // together stay below B, the correction becomes no-data and part 3 leaves the pixel as
            // it is.
            if (sq < B_ && ss > 0) {
              sq += ss;
              wq += static_cast<double>(Ws[x - X0]) * ss;
            }
            if (sq >= B_) {
              const double c0 = wq / sq;
              const double wv = w[i], fv = F[i];
              double corr;
              if (surround && fv > l) {
                const double t = std::fabs(wv - fv);
                const double f = std::min(1.0, t * k);
                // Near the level F the correction fades out, and it may darken by no more than the
                // distance to it. With t = 50, k = 0.01, s = 1 and c0 = -300 the product is -150
                // and is held at -50.
                corr = std::max(c0 * s * f, -t);
              } else {
                // Fades in above black: 40 above l with k = 0.01 gives the weight 0.4. At or below
                // black the 1 keeps a weight of k instead of a negative one that would turn the
                // correction round.
                const double f = std::min(1.0, std::max(wv - l, 1.0) * k);
                corr = c0 * s * f;
              }
              F[i] = static_cast<float>(corr);
            } else {
              F[i] = NoData;
            }
          }
        }
      };
      if (!RunRowsWithProgress(ctx, Y0, Y1, 50, q, progressText, backProject)) {
        stopped = true;
        break;
      }

      // 3. The soft-limited step.
      ParallelRows(Y0, Y1 + 1, [&](int first, int end) {
        float *w = SlotImage[static_cast<std::size_t>(workSlot)].Planes[static_cast<std::size_t>(q)].data();
        for (int y = first; y < end; ++y)
          for (int x = X0; x <= X1; ++x) {
            const std::size_t i = Index(x, y, width);
            const float corr = F[i];
            if (!IsValid(corr) || !IsValid(w[i]))
              continue;
            const double J = static_cast<double>(corr) * s;
            // Keeps the sign of J and damps small steps far more than large ones: with A = 1, J =
            // 3 gives 2.25, J = -3 gives -2.25 and J = 0.1 only 0.009. J = 0 gives 0, as A is
            // above 0.
            const double o = J > 0 ? J * J / (J + A_) : J * J / (J - A_);
            const double wv = w[i];
            // A pixel above T is not pulled through it in one step but stops at T. A pixel below T
            // is only raised, so the dark background is not deepened by a negative correction.
            if (wv > T && wv + o < T)
              w[i] = static_cast<float>(T);
            else if (wv >= T)
              w[i] = static_cast<float>(wv + o);
            else if (o > 0)
              w[i] = static_cast<float>(wv + o);
          }
      });
    }
    if (stopped)
      break;
    RedrawImage(workSlot);
    ProcessPendingEvents();
    if (!ctx.StillCurrent())
      break;
  }
  // The slot may have been freed while messages were handled, hence the test before its progress
  // display is removed.
  if (IsUsedSlot(workSlot))
    HideChannelProgress(workSlot);
}

// ---- Function 10 ----

void ComputeIterativeGaussSharpen(TFilterContext &ctx) {
  // Adds the difference between the source and a blur of the work image back to the work image,
  // again and again. The blur goes into a helper slot that is kept after the run and used again by
  // the next one; ComputePsfSharpen frees it. Without a helper slot NothingComputed is set.
  if (!ctx.StillCurrent())
    return;
  const int srcSlot = ctx.SourceSlot, workSlot = ctx.WorkSlot;
  {
    const FIT &work = SlotImage[static_cast<std::size_t>(workSlot)];
    for (int p = 1; p <= std::min(work.PlaneCount, 3); ++p)
      if (PlaneLength(srcSlot, p) == PlaneLength(workSlot, p))
        CopyPlane(srcSlot, p, workSlot, p);
  }
  if (!HelperSlotValid || !IsUsedSlot(FilterHelperSlot)) {
    HelperSlotValid = false;
    int slot = FilterHelperSlot;
    // A slot number left over from an earlier run that now holds a window's image is not ours.
    if (slot < 1 || (IsUsedSlot(slot) && SlotHasWindow[static_cast<std::size_t>(slot)]) || slot == workSlot ||
        slot == srcSlot)
      slot = FindFreeSlot();
    if (slot < 1) {
      ctx.NothingComputed = true;
      return;
    }
    FilterHelperSlot = slot;
    // The copy gives the helper the planes of the work image; the blur writes straight into them,
    // and their length is checked before each use.
    if (!CopySlot(workSlot, slot)) {
      ctx.NothingComputed = true;
      return;
    }
    HelperSlotValid = true;
  }
  FilterParamsChanged = false;
  // The floor keeps the kernel width and the division g / radius below away from 0.
  const float radius = std::max(ctx.Value(1), 0.1f);
  const TSharpenLevels lv = GaussSharpenLevels(srcSlot, ctx.Value(3), ctx.Checked(1));
  const double l = lv.Black, T = lv.Bright, g = lv.G, k = lv.K;
  const FIT &srcImage = SlotImage[static_cast<std::size_t>(srcSlot)];
  const int bp = BrightnessPlane(srcSlot);
  // Above this level a negative correction is dropped: with values from 0 to 10000 that is above
  // 9700.
  const double bright =
      static_cast<double>(srcImage.MaxValue) -
      0.03 * (static_cast<double>(srcImage.MaxValue) - srcImage.PlaneMin[static_cast<std::size_t>(bp)]);
  // The softening constant of step 4. With g = 12 and the radius 3 it is 4; a larger radius lowers
  // it and so damps small corrections less.
  const double c = g / radius;
  const int width = srcImage.Width, height = srcImage.Height;
  const std::size_t length = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const int X0 = std::max(ctx.Region.Left, 0), X1 = std::min(ctx.Region.Right, width - 1);
  const int Y0 = std::max(ctx.Region.Top, 0), Y1 = std::min(ctx.Region.Bottom, height - 1);
  const bool regionUsable = X1 - X0 + 1 >= 3 && Y1 - Y0 + 1 >= 3;
  const TSeparableGaussKernel blurKernel = SeparableGaussKernel(radius);
  const TSeparableGaussKernel correctionKernel = SeparableGaussKernel(radius / 2.0f);
  // The correction image: NoData wherever no correction was computed, so that its blur
  // near the region's edge takes in corrections only.
  std::vector<float> correction;
  std::unique_ptr<float[]> temp;
  if (regionUsable) {
    correction.assign(length, NoData);
    temp.reset(new float[length]);
  }
  // Compared as a fraction, not rounded: 2.5 gives the passes 0, 1 and 2, so three. Function 9
  // rounds its count instead.
  const double iterations = ctx.Value(2);
  const bool sse = SharpenKernelPath < 0 ? UseSSE : SharpenKernelPath == 1;
  const int planes = std::min(SlotImage[static_cast<std::size_t>(workSlot)].PlaneCount, 3);
  for (int it = 0; static_cast<double>(it) < iterations && !AbortRequested; ++it) {
    const double f = std::min(static_cast<double>(ctx.Value(3)) / 100.0, 1.4);
    if (regionUsable) {
      const std::string progressText = " I:" + std::to_string(it + 1);
      bool stopped = false;
      for (int q = 1; q <= planes && !stopped; ++q) {
        if (!ctx.WorkedOn[static_cast<std::size_t>(q)])
          continue;
        // Progress and redraw handle messages, so slots may have been freed or changed since the
        // last plane. The lengths are compared before any raw pointer is taken.
        if (!ctx.StillCurrent() || !IsUsedSlot(FilterHelperSlot) || PlaneLength(FilterHelperSlot, q) != length ||
            PlaneLength(srcSlot, q) != length || PlaneLength(workSlot, q) != length) {
          stopped = true;
          break;
        }
        const TGaussProgress progress = [&](int percent) {
          ShowChannelProgress(workSlot, workSlot, q, static_cast<float>(percent), false, false, true, false,
                              "Gauss" + progressText);
          // Returning false ends the blur between two chunks, so a run that is no longer current
          // stops without waiting for the whole plane.
          return ctx.StillCurrent();
        };
        const auto plane = [](int slot, int q_) {
          return SlotImage[static_cast<std::size_t>(slot)].Planes[static_cast<std::size_t>(q_)].data();
        };
        // 1. The blurred estimate of the work image.
        TSeparableGaussPlane blur;
        blur.Src = plane(workSlot, q);
        blur.Temp = temp.get();
        blur.Dst = plane(FilterHelperSlot, q);
        blur.Width = width;
        blur.Height = height;
        blur.X0 = X0;
        blur.X1 = X1;
        blur.Y0 = Y0;
        blur.Y1 = Y1;
        blur.Kernel = &blurKernel;
        if (!SeparableGaussOnPlane(blur, sse, progress)) {
          stopped = true;
          break;
        }
        // 2. The correction: source minus estimate, never darkening the brightest parts.
        {
          const float *s = plane(srcSlot, q), *a = plane(FilterHelperSlot, q);
          float *C = correction.data();
          ParallelRows(Y0, Y1 + 1, [&](int first, int end) {
            for (int y = first; y < end; ++y)
              for (std::size_t i = Index(X0, y, width), e = Index(X1, y, width); i <= e; ++i) {
                if (!IsValid(a[i]) || !IsValid(s[i])) {
                  C[i] = NoData;
                  continue;
                }
                // f is applied here and once more in step 4, so the entered strength acts on J
                // twice: at 50 percent a difference of 100 becomes 50 and then J = 25.
                double cv = (static_cast<double>(s[i]) - a[i]) * f;
                if (s[i] > bright && cv < 0)
                  cv = 0;
                C[i] = static_cast<float>(cv);
              }
          });
        }
        // 3. The correction smoothed with half the radius.
        TSeparableGaussPlane smooth = blur;
        // Source and target are the same buffer, so SeparableGaussOnPlane takes its in-place path
        // and uses the full-size Temp set in blur. This is why temp holds a whole plane.
        smooth.Src = correction.data();
        smooth.Dst = correction.data();
        smooth.Kernel = &correctionKernel;
        if (!SeparableGaussOnPlane(smooth, sse, progress)) {
          stopped = true;
          break;
        }
        // 4. The soft-limited step, faded in above the black level.
        {
          const float *s = plane(srcSlot, q), *a = plane(FilterHelperSlot, q);
          float *w = plane(workSlot, q);
          const float *C = correction.data();
          ParallelRows(Y0, Y1 + 1, [&](int first, int end) {
            for (int y = first; y < end; ++y)
              for (std::size_t i = Index(X0, y, width), e = Index(X1, y, width); i <= e; ++i) {
                if (!IsValid(C[i]) || !IsValid(w[i]))
                  continue;
                const double wv = w[i];
                double cv = C[i], I = 0;
                if (wv > l) {
                  // A pixel darker than its blurred surroundings is changed less: with l = 100, a
                  // = 300 and w = 150 the share is 50 / 200 = 0.25. The floor g avoids a division
                  // by 0 where the estimate lies at black.
                  const double t = std::max(std::fabs(static_cast<double>(a[i]) - l), g);
                  I = std::min(1.0, (wv - l) / t);
                } else {
                  // At or below black the step becomes 0 and the pixel keeps its value.
                  cv = 0;
                }
                const double J = cv * f;
                const double F = std::clamp((static_cast<double>(s[i]) - l) * k, 0.0, 1.0);
                // Between 0 and 1, growing with the size of J: with c = 4, J = 12 gives 0.75, so
                // that without further fading the step is 9. J = 0 gives 0, as c is above 0.
                const double G = J > 0 ? J / (J + c) : J / (J - c);
                const double o = J * I * G * F;
                // As in function 9, a pixel above T is lowered to T at most in one step.
                w[i] = static_cast<float>(wv > T && wv + o < T ? T : wv + o);
              }
          });
        }
      }
      if (stopped)
        break;
    }
    RedrawImage(workSlot);
    ProcessPendingEvents();
    if (!ctx.StillCurrent())
      break;
  }
  if (IsUsedSlot(workSlot))
    HideChannelProgress(workSlot);
}

// Makes functions 9 and 10 known to the filter dialog's table. StartPsfSharpen asks
// HasFilterBody(9) and returns NoImage as long as no body is registered, so this has to run first.
void InstallPsfSharpenBodies() {
  RegisterFilterBody(9, {nullptr, ComputePsfSharpen});
  RegisterFilterBody(10, {nullptr, ComputeIterativeGaussSharpen});
}

} // namespace quenlith
