// The run-free pieces of the registration step; see BatchRegistration.h.
#include "batch/BatchRegistration.h"

#include "core/Language.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/Slots.h"
#include "core/Statistics.h"

#include <algorithm>
#include <cmath>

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
  TQuantileLevels levels;
  RegionQuantiles(slot, BrightnessPlane(slot), 0, img.Width - 1, 0, img.Height - 1, 1.0f, 99.5f, levels);
  return levels.HighLevel - levels.LowLevel;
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

std::string LeftOutText(const std::string &fileName) {
  return "Ausgelassen, die Sternabstände passen nicht zum Referenzbild: " + fileName;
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

std::string CometPrompt() {
  return GetLangText(1189408, "Markieren Sie jetzt den Komet/Asteroid und klicken danach auf \"Ok, weiter\". "
                              "Direkte Markierung (+) wenn er zu lichtschwach ist.");
}

} // namespace quenlith
