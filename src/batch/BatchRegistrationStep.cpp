// The registration and stacking steps of the batch engine: "Zur Zieldatei addieren" (10)
// accumulates the registered image into the target, "An Zieldatei anpassen" (14) resamples
// it onto the target's geometry. The reference marks of the first file are set in the star
// check; later files are searched around the previous image point, checked when the match
// looks poor, or taken from a loaded shift list. The run's shift list is recorded here.
#include "batch/BatchControl.h"
#include "batch/BatchEngine.h"
#include "batch/BatchSeries.h"
#include "batch/BatchSteps.h"
#include "batch/Drizzle.h"
#include "batch/ShiftLists.h"
#include "batch/StackFiles.h"
#include "colour/DemosaicSettings.h"
#include "core/BatchGlobals.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "measure/ImageTransfer.h"
#include "measure/RegistrationTransforms.h"
#include "measure/StarFit.h"
#include "processing/GeometryCommands.h"
#include "stacking/CombineImages.h"

#include <algorithm>
#include <cmath>

namespace quenlith {

namespace {

std::size_t S(int v) {
  return static_cast<std::size_t>(v);
}

bool CrossCorrelation() {
  return ShiftMethodChoice == 1;
}

// A multipoint light's points and what was fitted through them, kept while they are placed
// again, and put back where the new points are not taken.
struct TPlacedPoints {
  explicit TPlacedPoints(int slot)
      : Slot(slot), Points(MultiShapePoints[S(slot)]), Transform(MarkTransform), Centroid(RefCentroid),
        Quality(ShiftQuality) {}
  void Restore() const {
    MultiShapePoints[S(Slot)] = Points;
    MarkTransform = Transform;
    RefCentroid = Centroid;
    ShiftQuality = Quality;
  }
  int Slot;
  std::vector<TShapePoint> Points;
  TMarkTransform Transform;
  TPointF Centroid;
  double Quality;
};

// Multipoint: the points' own misses (the first reading) put the frame's corners past
// PlacementLimit, and the same fit reads the points moved by them within it out to the corners
// (the miss over the frame's central FieldMissArea carried outwards, with its error), on as
// many stars, while the fit the stars follow best keeps them within it by its error. Where a
// point no star sees stays where it was, the largest miss after the move is read beside it,
// with that point's own wide error, which the move cannot lower: comparing the two largest
// misses by both errors (ReadNearer) then kept the first points.
bool ReadWithinToCorners(const TFieldMiss &second, const TFieldMiss &first) {
  if (first.Reading != 0)
    return false;
  const TFieldMiss::TReading &a = first.Readings[0];
  const TFieldMiss::TReading &b = second.Readings[0];
  const auto toCorners = [](const TFieldMiss::TReading &r) {
    return r.Miss / FieldMissArea + FieldMissConfidence * r.Error;
  };
  return a.Measured && b.Measured && b.Stars >= a.Stars && toCorners(a) > PlacementLimit &&
         toCorners(b) <= PlacementLimit && second.Measured && !second.Shown &&
         second.Miss + FieldMissConfidence * second.Error <= PlacementLimit;
}

TPointF Plus(TPointF a, TPointF b) {
  return {a.X + b.X, a.Y + b.Y};
}
TPointF Minus(TPointF a, TPointF b) {
  return {a.X - b.X, a.Y - b.Y};
}

// Half sizes of the window the automatic search looks in around the previous image point:
// the target's first rectangle mark, or a star-sized window around a cross mark.
void SearchHalfSizes(int targetSlot, int mark, int &hx, int &hy) {
  const TSlotMarks &m = SlotMarks[S(targetSlot)];
  const bool rect = mark == 1 ? m.Shape1Visible : m.Shape2Visible;
  const TImageRect &r = mark == 1 ? m.Shape1 : m.Shape2;
  if (rect) {
    hx = std::max(2, (r.Right - r.Left + 1) / 2);
    hy = std::max(2, (r.Bottom - r.Top + 1) / 2);
  } else {
    hx = hy = 4 * std::max(2, mark == 1 ? StarSearchRadius1 : StarSearchRadius2);
  }
}

// The centre LocateStarPoint finds within radius of at (the window clamped into the slot's
// image); false when at is no finite place or the window lies outside the image.
bool StarCentreNear(int slot, TPointF at, int radius, float noise, bool rawMosaic, int starRadius, TPointF &centre) {
  if (!std::isfinite(at.X) || !std::isfinite(at.Y))
    return false;
  const FIT &f = SlotImage[S(slot)];
  const int cx = static_cast<int>(std::lround(at.X)), cy = static_cast<int>(std::lround(at.Y));
  const int x0 = std::max(0, cx - radius), x1 = std::min(f.Width - 1, cx + radius);
  const int y0 = std::max(0, cy - radius), y1 = std::min(f.Height - 1, cy + radius);
  if (x1 < x0 || y1 < y0)
    return false;
  LocateStarPoint(slot, x0, x1, y0, y1, noise, rawMosaic, starRadius);
  centre = {LocatedPointX, LocatedPointY};
  return true;
}

} // namespace

bool TBatchEngine::StarCheckOkAllowed() const {
  if (CometPromptActive)
    return MarkCount(BatchWorkSlot) == 1;
  return StarCheckOkEnabled(MarkCount(BatchTargetSlot), MarkCount(BatchWorkSlot), BatchMarkCount, MultiShapeMode);
}

void TBatchEngine::CollectCcdTemperature(int slot) {
  const double t = GetCcdTemperature(slot);
  if (t > -300) {
    CcdTempSum += t;
    ++CcdTempCount;
  }
}

void TBatchEngine::CreateSampleWeights() {
  if (StackFunction > 2 || !InitWeights || !IsUsedSlot(BatchTargetSlot))
    return;
  try {
    WeightsActive = StartRunningWeights(BatchTargetSlot);
  } catch (const std::bad_alloc &) {
    StopRunningWeights();
    WeightsActive = false;
  }
  InitWeights = false;
}

void TBatchEngine::RunRegistration(int code) {
  if (FindFreeSlot() < 1) {
    // Said, not only stopped: the run would otherwise end with "Abbruch!" and no reason.
    host_->Message(GetLangText(8969, "Es sind zu viele Bilder geöffnet"));
    BatchStop = true;
    return;
  }
  const int work = BatchWorkSlot;
  const int target = BatchTargetSlot;
  if (!IsUsedSlot(work) || !IsUsedSlot(target))
    return;
  const bool first = work == target;

  // The levels of the block correlation, where every light stacked into the target covers it
  // (a running sum's edges hold fewer lights): its stars' flux (StarFluxLevel), else, on a field
  // too sparse for it, the frames' brightness ranges. A running sum ("Add") keeps the ranges:
  // with its stars' true flux ratio the lights found against it (its noise a smaller share of
  // its stars than a light's) drifted up to 0.12 px off, where the ranges kept them within 0.07.
  // A sum spreads no wider than the frames added into it together (SumRanges): where its range
  // says more, its top quantile lies on what each frame brings at its own place on the sky, not
  // on the stars they share. Hot pixels the master dark does not know (0.3 % of a light's
  // pixels) stand still on the sensor and so, resampled, at another place of the sum for every
  // light: two lights' sum took them over its 99.5 % level, its range 3.3 times a light's (the
  // stars twice), and the lights searched against it at a third of their level were matched
  // too poorly to tell a star from a hot pixel's neighbourhood; two clear lights of ten lost
  // points 16-48 px off their stars.
  if (ReferencePending) {
    SumCovered = {0, 0, SlotImage[S(target)].Width - 1, SlotImage[S(target)].Height - 1};
    SumRanges = CrossCorrelation() && StackFunction == 0 && !BayerSpecial ? BrightnessRange(target, SumCovered) : 0.0;
    SearchedRange = 0;
  }
  if (CrossCorrelation() && (BatchMarkCount > 0 || DriftMeasureRun)) {
    const bool sum = StackFunction == 0 && !first;
    const double targetLevel = sum ? 0.0 : StarFluxLevel(target, SumCovered);
    const double workLevel = targetLevel > 0 ? StarFluxLevel(work, SumCovered) : 0.0;
    if (targetLevel > 0 && workLevel > 0) {
      LevelRanges[0] = targetLevel;
      LevelRanges[1] = workLevel;
    } else {
      LevelRanges[0] = std::max(1e-6, BrightnessRange(target, SumCovered));
      LevelRanges[1] = BrightnessRange(work, SumCovered);
      if (sum && SumRanges > 0)
        LevelRanges[0] = std::max(1e-6, std::min(LevelRanges[0], SumRanges));
    }
    // (A light "An Zieldatei anpassen" resampled has its hot pixels spread: it keeps the range
    // its search measured.)
    if (!matchedOntoTarget_ || first)
      SearchedRange = LevelRanges[1];
  } else {
    LevelRanges[0] = 1;
    LevelRanges[1] = -1;
  }
  // The comet's drift since the reference file.
  TCometInputs comet;
  comet.PerMinute = DriftPerMinute;
  comet.Drift = DriftPerMinute
                    ? TPointF{static_cast<float>(CometDrift.XPerMinute), static_cast<float>(CometDrift.YPerMinute)}
                    : TPointF{static_cast<float>(CometDrift.XPerImage), static_cast<float>(CometDrift.YPerImage)};
  comet.CurrentTime = CurrentTime;
  comet.ReferenceTime = ReferenceTime;
  comet.CurrentSerial = CurrentSerial;
  comet.ReferenceSerial = ReferenceSerial;
  comet.ReferencePending = ReferencePending;
  // A run that measures the drift registers on the stars alone.
  CometOffset = DriftMeasureRun ? TPointF{0, 0} : CometOffsetFor(comet, CometOffset);

  if (BatchMarkCount < 1 && DriftMeasureRun) {
    // No star marks: the comet is measured in the image's own frame.
    MeasureCometPosition();
    ReferencePending = false;
    return;
  }
  if (BatchMarkCount < 1) {
    if (code == StepAddToTarget)
      StackWithoutMarks();
    ReferencePending = false;
    // A collecting function gathers the names of the rest at the end of the first file.
    if (StackFunction < 3)
      RecordShiftList();
    return;
  }

  // The copy the first file goes on in after "An Zieldatei anpassen" is the reference: the
  // target holds it already, and it is neither searched, nor stacked again, nor recorded.
  if (referenceCopy_) {
    ReferencePending = false;
    return;
  }
  if (matchedOntoTarget_ && !first && !InShiftList && !ReferencePending && !DriftMeasureRun &&
      SlotHasWindow[S(work)]) {
    RegisterMatchedFile(code);
    return;
  }

  ShiftQuality = QualityReset;
  if (BayerSpecial && !InShiftList)
    BalanceBayerFrame(work, CurrentDemosaicSettings());
  // Without a window and outside the shift list the image is not registered.
  if (!SlotHasWindow[S(work)] && !InShiftList)
    return;

  FileQuality = {};
  if (ReferencePending) {
    ReferenceStars.clear();
    ReferenceField.clear();
    FaintMarkTold = false;
  }
  bool searched = false; // the later file's points were searched around the previous ones
  // The check names a reason to leave the light out (the user may take it all the same), and
  // the points the light's search started from.
  bool warned = false;
  TAlignmentPoints before = RegistrationPoints;
  if (ReferencePending) {
    if (InShiftList) {
      CheckThisFile = false;
    } else {
      QualitySums = {};
      StarCheck.Prompt = FirstFilePrompt({MultiShapeMode, BatchPlanetMode, CrossCorrelation(), BatchMarkCount});
      StarCheck.NoMoreChecks = false;
      CheckThisFile = true;
    }
  } else if (!InShiftList) {
    // The light's noise, measured for its search, serves its vouching too.
    const TSkyNoiseMemo lightNoise;
    const TAlignmentPoints previous = RegistrationPoints;
    before = previous;
    AutomaticSearch();
    if (DriftMeasureRun)
      CheckThisFile = true; // the stars of both images are confirmed
    if (!CheckThisFile && !MultiShapeMode) {
      // The points the file is registered with, searched again around the ones just found.
      SearchAroundPrevious();
      searched = true;
    }
    const bool poorMatch = CheckThisFile && QualityCheckActive && ShiftQuality < QualityThreshold;
    TLeaveOutReason reason = DriftMeasureRun ? TLeaveOutReason::None : JudgeFoundPoints(previous);
    const TFieldMiss judged = MeasuredMiss; // how far the field's stars show the points as first found
    if (searched)
      reason = SearchWholeWindows(previous, reason);
    else
      reason = SearchStrayPoints(previous, reason);
    if (!searched) {
      reason = PlaceMeasuredOffByStarCentres(previous, reason, judged);
      reason = PlaceByPointMisses(previous, reason);
    }
    StarCheck.Prompt =
        CheckPromptFor(reason, poorMatch, {MultiShapeMode, BatchPlanetMode, CrossCorrelation(), BatchMarkCount});
    if (reason != TLeaveOutReason::None && !CheckThisFile) {
      // A point is not on its marked star, or not placed precisely enough. The check
      // shows the file (its prompt names the reason) when the user asked to hear of
      // problems; otherwise it is left out, and the next file is searched where the stars
      // were last found.
      if (QualityCheckActive) {
        CheckThisFile = true;
      } else {
        RegistrationPoints = previous;
        LeaveOutFile(reason);
        return;
      }
    }
    warned = reason != TLeaveOutReason::None && CheckThisFile;
  }

  if (CheckThisFile || (ReferencePending && !InShiftList)) {
    RunStarCheck();
    if (BatchStop || SkipFile) {
      UncountQuality(QualitySums, FileQuality);
      ReferencePending = false;
      return;
    }
    if (ReferencePending || MarksMoved)
      MeasureReferenceStars(); // the marks later files' stars are compared with
    if (warned && !DriftMeasureRun) {
      // Taken against the check's warning: the field's stars still measure where the light
      // lies, and its line says it.
      ++TakenAgainstWarning;
      JudgeFoundPoints(before);
      FieldMiss = MeasuredMiss;
    }
    if (DriftMeasureRun) {
      // Nothing is stacked, resampled or recorded: the stars and the comet are measured.
      StoreDriftStars(ReferencePending);
      MeasureCometPosition();
      ReferencePending = false;
      return;
    }
    if (!FileQuality.Count)
      FileQuality = CountQuality(QualitySums, ShiftQuality, QualityK, QualityThreshold);
    if (code == StepAddToTarget)
      CollectCcdTemperature(work);
    ApplyRegistered(code, first);
    if (warned)
      NoteRoadLimit();
  } else {
    RegisterWithoutCheck(code, first, searched);
    NoteRoadLimit();
  }
  ReferencePending = false;
  if (!BatchStop && !SkipFile)
    RecordShiftList();
}

// The slot's histogram and automatic display levels after its data changed, and its picture.
void TBatchEngine::ShowNewLevels(int slot) {
  ComputeHistogram(slot, true, true);
  AutoLevels(slot, false);
  host_->Redraw(slot);
}

// ---- Step 10 without marks ----

void TBatchEngine::StackWithoutMarks() {
  if (StackFunction > 2)
    return;
  const int work = BatchWorkSlot;
  const int target = BatchTargetSlot;
  CollectCcdTemperature(work);
  if (work == target)
    return;
  if (ShiftListLoaded || HasCometOffset(CometOffset)) {
    TPointF a1{0, 0}, b1{0, 0};
    if (InShiftList && ShiftListPos >= 0 && S(ShiftListPos) < ShiftRecords.size()) {
      const TShiftRecord &r = ShiftRecords[S(ShiftListPos)];
      a1 = {r.RefX1, r.RefY1};
      b1 = {r.ImageX1, r.ImageY1};
    }
    a1 = Plus(a1, CometOffset);
    CombineImagesShifted(target, work, target, 1, a1, {100, 100}, b1, {100, 100}, StackFunction);
  } else {
    CombinePixelwise(target, work, StackFunction);
  }
  ShowNewLevels(target);
}

// ---- Automatic registration of a later file ----

void TBatchEngine::AutomaticSearch() {
  const int work = BatchWorkSlot;
  const int target = BatchTargetSlot;
  if (DriftMeasureRun)
    RestoreDriftReferenceMarks();
  if (host_->ScrollAreaEnabled(work))
    host_->CopyMarkers(target, work);
  else
    host_->SetScrollAreaEnabled(work, true);
  const float ratio = static_cast<float>(LevelRanges[1] / LevelRanges[0]);
  if (MultiShapeMode) {
    MatchMultipointMarks(target, work, BayerSpecial, ratio);
  } else {
    // Rectangles of the image window centred on the previous image points.
    TSlotMarks &m = SlotMarks[S(work)];
    for (int mark = 1; mark <= std::min(2, BatchMarkCount); ++mark) {
      const bool pointShown = mark == 1 ? SlotMarks[S(target)].Point1Visible : SlotMarks[S(target)].Point2Visible;
      if (pointShown)
        continue;
      int hx = 0, hy = 0;
      SearchHalfSizes(target, mark, hx, hy);
      const TPointF p = mark == 1 ? RegistrationPoints.P1B : RegistrationPoints.P2B;
      const int cx = static_cast<int>(std::lround(p.X)), cy = static_cast<int>(std::lround(p.Y));
      TImageRect &r = mark == 1 ? m.Shape1 : m.Shape2;
      r = {cx - hx, cy - hy, cx + hx, cy + hy};
      (mark == 1 ? m.Shape1Visible : m.Shape2Visible) = true;
    }
    TAlignmentPoints found = RegistrationPoints;
    FindAlignmentPoints(target, work, BayerSpecial, ratio, found);
    if (found.Count >= 1) {
      RegistrationPoints.P1B = found.P1B;
      RegistrationPoints.P2B = found.P2B;
    }
  }
  MarksMoved = false;
  const double q = ShiftQuality;
  if (q < QualityThreshold && QualityCheckActive)
    CheckThisFile = true;
  else if (q < QualityNotMeasured)
    FileQuality = CountQuality(QualitySums, q, QualityK, QualityThreshold);
  StarCheck.Prompt = CheckPrompt({MultiShapeMode, BatchPlanetMode, CrossCorrelation(), BatchMarkCount});
}

// The block correlation looks at most 40 px from the previous point (its search range),
// the star's centre in the whole search window (75 px either side of it on the default
// marks). After a light left out the previous point is two lights back, and a night's drift
// of 20-40 px per light puts the star beyond the correlation's reach: it locks onto another
// star and the field, not where those points put it, reads as moved; or, where the field is
// still where the previous light's points put it, the point lies on no star and reads as too
// weak. Where the correlation's points do not find the field, or find no star, the marked
// stars are searched in the whole windows around the previous points and placed by
// correlation around what was found; the light is taken when those points pass. What pulled
// the correlation off the star the first time may pull it off again (on "Add" the target is
// the growing sum, which keeps the hits of every light added: around a star found within
// 0.4 px the correlation went 40 px astray, to the edge of its reach, light after light);
// then each mark is placed by its star's centre against the target star's centre found the
// same way (PlaceByStarCentres). Points too weak are searched again also where a bright
// marked star missing at its point in a light as bright as the reference named another
// reason. Where neither passes, the light is judged as first found, but for a field that
// moved: where a search again found it, its reason is that search's. A light kept only by
// what its field's stars measure (KeptByMeasure: the stars showing it off) is searched
// again as well, and the search's points are taken where they pass and the stars show them
// nearer; else the first points stand, as the stars measured them. Points judged off their
// marked stars are searched again too (a clear light dithered 11 px: the correlation stopped
// 15 px from its star, where the field's stars stood where the light before put them; a light
// re-pointed beyond the window: it stopped at the edge of its reach, 3 px short of the star),
// in the whole windows around the previous points and, where that fails, around the points
// the correlation reached; where neither passes, the points stay off their stars. Points not
// found, or off their stars, are last searched in the whole windows around the reference's
// points (dithers of 30-60 px around the reference put two lights in turn up to 120 px apart,
// beyond the windows' 75 px around the previous points: a clear light was left out as moved,
// and every later one searched from the light before it, as far off, with it).
TLeaveOutReason TBatchEngine::SearchWholeWindows(const TAlignmentPoints &previous, TLeaveOutReason reason) {
  const bool weak = reason == TLeaveOutReason::TooWeak || WeakUntilBrightMark;
  const bool measured = reason == TLeaveOutReason::None && KeptByMeasure;
  const bool strayed = reason == TLeaveOutReason::StarsDiffer;
  if (!CrossCorrelation())
    return SearchAroundReference(previous, reason);
  if ((reason != TLeaveOutReason::NotFound && !weak && !measured && !strayed) || MultiShapeMode || CheckThisFile)
    return reason;
  const TAlignmentPoints first = RegistrationPoints;
  const double quality = ShiftQuality;
  const double firstMiss = MeasuredMiss.Miss;
  // A search again that finds the field where its points put it says what befell the light
  // better than the first points, which lost the field: the field did not move.
  TLeaveOutReason found = reason;
  const auto judge = [&] {
    const TLeaveOutReason again = JudgeFoundPoints(previous);
    if (again != TLeaveOutReason::None && MeasuredMiss.Measured)
      found = again;
    return again == TLeaveOutReason::None && (!measured || !KeptByMeasure || MeasuredMiss.Miss < firstMiss);
  };
  const auto searchFrom = [&](const TAlignmentPoints &start) {
    RegistrationPoints = start;
    SearchAroundPrevious(false);
    const TAlignmentPoints centres = RegistrationPoints;
    SearchAroundPrevious(true);
    if (judge())
      return true;
    RegistrationPoints = centres;
    return PlaceByStarCentres() && judge();
  };
  if (searchFrom(previous) || (strayed && searchFrom(first)))
    return TLeaveOutReason::None;
  if (reason == TLeaveOutReason::NotFound || strayed) {
    // Dithered lights lie around the reference's pointing: where the previous light lay at
    // one side of it and this one lies at the other, the marked star is beyond the windows
    // around the previous points, within those around the reference's own points.
    TAlignmentPoints atReference = previous;
    atReference.P1B = previous.P1A;
    atReference.P2B = previous.P2A;
    const auto apart = [](TPointF a, TPointF b) { return std::hypot(a.X - b.X, a.Y - b.Y) > 1; };
    const bool elsewhere =
        apart(atReference.P1B, previous.P1B) || (BatchMarkCount == 2 && apart(atReference.P2B, previous.P2B));
    const TLeaveOutReason kept = found; // a search from elsewhere does not tell what befell the light
    if (elsewhere && searchFrom(atReference))
      return TLeaveOutReason::None;
    found = kept;
  }
  RegistrationPoints = first;
  ShiftQuality = quality;
  if (measured)
    return JudgeFoundPoints(previous); // the first points, as the field's stars measured them
  return reason == TLeaveOutReason::NotFound ? found : reason;
}

// By brightness centroid the marked stars were already looked for in the whole windows around
// the previous points, and the centres found searched again around themselves. A light after
// one re-pointed 94 px was searched in the windows around that light's points, 100 px from
// where its marked star lay again: the brightest star in the window was another one, and the
// clear lights that followed were left out one after another as moved, each searched from the
// same re-pointed light. Where the points do not find the field, or find other stars than the
// marked ones, the marked stars are searched in the whole windows around the reference's own
// points, the same way; the light is taken when those points pass. A search from elsewhere
// does not tell what befell the light: where it fails, the first reason stands.
TLeaveOutReason TBatchEngine::SearchAroundReference(const TAlignmentPoints &previous, TLeaveOutReason reason) {
  if ((reason != TLeaveOutReason::NotFound && reason != TLeaveOutReason::StarsDiffer) || MultiShapeMode ||
      CheckThisFile)
    return reason;
  TAlignmentPoints atReference = previous;
  atReference.P1B = previous.P1A;
  atReference.P2B = previous.P2A;
  const auto apart = [](TPointF a, TPointF b) { return std::hypot(a.X - b.X, a.Y - b.Y) > 1; };
  if (!apart(atReference.P1B, previous.P1B) && !(BatchMarkCount == 2 && apart(atReference.P2B, previous.P2B)))
    return reason;
  const TAlignmentPoints first = RegistrationPoints;
  const double quality = ShiftQuality;
  RegistrationPoints = atReference;
  SearchAroundPrevious(false);
  SearchAroundPrevious(false);
  if (JudgeFoundPoints(previous) == TLeaveOutReason::None)
    return TLeaveOutReason::None;
  RegistrationPoints = first;
  ShiftQuality = quality;
  JudgeFoundPoints(previous); // the first points, as the field's stars measured them
  return reason;
}

// The centre of the star nearest a place within radius, where a star's signal stands there.
bool TBatchEngine::StarCentreWithSignal(int slot, TPointF at, int radius, float noise, TPointF &centre) {
  return StarCentreNear(slot, at, radius, noise, BayerSpecial, 2, centre) &&
         StarSignalAt(slot, centre.X, centre.Y, noise).Found;
}

// The transform through the first n paired points of the light once they are placed again:
// their centroid and the fit of turn and shift to the target's points.
void TBatchEngine::FitPlacedPoints(int target, int work, std::size_t n) {
  const auto &ip = MultiShapePoints[S(work)];
  double sx = 0, sy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sx += ip[MarkPairs[i]].X;
    sy += ip[MarkPairs[i]].Y;
  }
  RefCentroid = TPointF{static_cast<float>(sx / static_cast<double>(n)), static_cast<float>(sy / static_cast<double>(n))};
  FitMarkRotation(target, work, static_cast<int>(n), false);
}

// Where mark i's block of the target (its rectangle, centred on its star at reference) matches
// the light around where the kept points put the star (predicted): the point in the light that
// corresponds to reference. False where the match found no star there (too poor a match, or
// one at the edge of its reach). ShiftQuality is left as it was.
static bool StrayPointByBlock(int target, int work, bool bayer, std::size_t i, TPointF reference, TPointF predicted,
                              TPointF &point) {
  constexpr double FoundStarQuality = 2.0; // a match no deeper than this below its neighbours found no star
  const auto &rects = SlotMarks[S(target)].Extra;
  if (i >= rects.size())
    return false;
  const TImageRect &r = rects[i];
  const double ox = (r.Left + r.Right) / 2.0 - reference.X, oy = (r.Top + r.Bottom) / 2.0 - reference.Y;
  const double mx = std::nearbyint(predicted.X - reference.X), my = std::nearbyint(predicted.Y - reference.Y);
  if (!(std::abs(mx) < 1e6 && std::abs(my) < 1e6))
    return false;
  const TImageRect there{r.Left + static_cast<int>(mx), r.Top + static_cast<int>(my), r.Right + static_cast<int>(mx),
                         r.Bottom + static_cast<int>(my)};
  const int mark = -static_cast<int>(i) - 1;
  const double kept = ShiftQuality;
  float ratio = 0;
  TPointF found;
  double quality = 0;
  MeasureMarkShift(target, work, mark, there, bayer, ratio, -1.0f, found, quality);
  const bool atEdge = MarkShiftAtReachEdge(target, work, mark, there, found);
  ShiftQuality = kept;
  if (!(quality >= FoundStarQuality) || atEdge || !std::isfinite(found.X) || !std::isfinite(found.Y))
    return false;
  point = {static_cast<float>(found.X - ox), static_cast<float>(found.Y - oy)};
  return true;
}

// Multipoint by block correlation: one point's block may be pulled off its star while the
// others hold (a cosmic-ray track of three clipped pixels 44 px from a marked star, inside its
// 150 px block, outweighs the star's own mismatch: the block moved 32 px, to the edge of its
// search, until the track fell out of it), and the light was left out as "zu schwach" for a
// point on no star. Points that left the others (FindStrayPoints) are searched again where the
// kept points put their stars, by the star's centre within the reach of a smooth field, and
// placed by that centre's offset from the reference star's centre found the same way. Not
// by the correlation once more: what pulled the block is still in it, and a bright hit
// multiplies the reference's noise where it lies, which moved the correlation's point 0.14
// px even within 5 px of the star. The light is taken when the new points pass every check.
// Otherwise its reason says what befell it: a star not found where the others put it is
// lost in the noise ("zu schwach"), unless the field itself was not where the points put it
// (a meridian flip leaves the kept points on other stars as well); a point that had jumped
// onto another star, or new points that still fail, say so ("passen nicht", or the
// judgement's reason), unless the new points put the field off as well or fail by their
// distances alone after the first were shown off their stars: then the first reason stands.
// Multipoint by brightness centroid: a point's rectangle may hold a brighter object than its
// star once the light is dithered (a clear light dithered 16 px on the Hubble picture: the star
// centre was found on a galaxy 31 px away inside the rectangle, and the fit through four points
// put the light 71 px off at the corner; it was left out as moved or as "passen nicht"). Its
// star is found again where the kept points put it, and placed there by its mark's block
// (StrayPointByBlock): the marked object may be a large clipped one whose fitted centre moves
// a pixel or more from one light to the next. Where that does not pass, the light keeps the
// reason its points were first judged by (the centroid's point was measured on what its
// rectangle holds, not pulled there).
TLeaveOutReason TBatchEngine::SearchStrayPoints(const TAlignmentPoints &previous, TLeaveOutReason reason) {
  if (reason == TLeaveOutReason::None || !MultiShapeMode || CheckThisFile || !JudgesStars() || ReferenceStars.empty())
    return reason;
  const int work = BatchWorkSlot;
  const int target = BatchTargetSlot;
  auto &tp = MultiShapePoints[S(target)];
  auto &ip = MultiShapePoints[S(work)];
  const std::size_t n = std::min({S(std::max(0, MultiMarkCount(target))), tp.size(), ReferenceStars.size(),
                                  S(MaxMarkPairs)});
  std::vector<TPointF> reference, image;
  std::vector<bool> taken(ip.size(), false);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = MarkPairs[i];
    if (j >= ip.size() || taken[j])
      return reason; // no one-to-one pairing to mend
    taken[j] = true;
    reference.push_back({tp[i].X, tp[i].Y});
    image.push_back({ip[j].X, ip[j].Y});
  }
  const TStrayPoints stray = FindStrayPoints(reference, image);
  if (stray.Stray.empty())
    return reason;
  // The centre of the star nearest a place (within what a smooth field may add to where the
  // kept points put it), and whether a star stands there.
  const int radius = static_cast<int>(std::ceil(stray.Reach));
  const auto centreNear = [&](int slot, TPointF at, TPointF &centre) {
    return StarCentreWithSignal(slot, at, radius, SkyNoise(slot, BrightnessPlane(slot)) + 0.001f, centre);
  };
  const std::vector<TShapePoint> first = ip;
  const TMarkTransform firstTransform = MarkTransform;
  const TPointF firstCentroid = RefCentroid;
  const double quality = ShiftQuality;
  const float noise = SkyNoise(work, BrightnessPlane(work)) + 0.001f;
  bool lost = false, jumped = false;
  for (const std::size_t i : stray.Stray) {
    jumped = jumped || (ReferenceStars[i].Found && StarSignalAt(work, image[i].X, image[i].Y, noise).Found);
    TPointF centreA, centreB;
    if (!centreNear(target, reference[i], centreA) || !centreNear(work, stray.Predicted[i], centreB)) {
      lost = true;
      continue;
    }
    TPointF placed;
    if (CrossCorrelation() ||
        !StrayPointByBlock(target, work, BayerSpecial, i, reference[i], stray.Predicted[i], placed))
      placed = {centreB.X + reference[i].X - centreA.X, centreB.Y + reference[i].Y - centreA.Y};
    ip[MarkPairs[i]] = TShapePoint{placed.X, placed.Y};
  }
  ShiftQuality = quality;
  TLeaveOutReason again = reason;
  if (!lost) {
    FitPlacedPoints(target, work, n);
    again = JudgeFoundPoints(previous);
    if (again == TLeaveOutReason::None) {
      // The next light is searched around these points.
      MoveRectanglesOntoStars(work, MultiMarkCount(work));
      return again;
    }
  }
  ip = first;
  MarkTransform = firstTransform;
  RefCentroid = firstCentroid;
  ShiftQuality = quality;
  if (!lost)
    BuildWarpGrid(target, work, 0, SlotImage[S(target)].Height - 1); // of the points the light keeps
  if (!CrossCorrelation())
    return reason; // the centroid's points, as first found and judged
  if (lost) // a marked star is not where the other points put it, unless the field left them all
    return reason == TLeaveOutReason::NotFound ? reason : TLeaveOutReason::TooWeak;
  // The field not where the new points put it either: what the first points showed stands (a
  // field that moved or turned away leaves every point on whatever its window held, a star
  // among them). Nor do new points that fail by their distances alone undo first points shown
  // off their stars while the field stood where they put it (or within the marks' reach): a
  // trail across several blocks pulls more points than the one that left the others. Nor do
  // they undo a first point on no star: on "Add" the target is the growing sum, whose faint
  // marked star carries what a light added beside it (a hit 4 px from it moved its centre 3.7
  // px), and the new point placed by that centre missed the light's star by as much.
  if (again == TLeaveOutReason::NotFound ||
      ((reason == TLeaveOutReason::StarsDiffer || reason == TLeaveOutReason::TooWeak) &&
       again == TLeaveOutReason::Distances))
    return reason;
  return jumped ? TLeaveOutReason::StarsDiffer : again;
}

// Multipoint by block correlation: a light whose field's stars show it off beyond
// PlacementLimit had its points placed off their stars together (a blurred light 44 px from
// the reference, beyond the correlation's reach of 40 px: every block stopped at the edge of
// its reach, 2.6-5.9 px from its star, and the light was stacked that far off; on "Add" the
// sum then carried its smear into the later lights' correlation). Against the reference
// itself some blocks found their stars and the rest stopped at the edge, so the points'
// distances disagreed and the light was left out although its stars stood where the field's
// stars showed them. Each point is searched again by its star's centre within that miss of
// where it lies, and placed by that centre's offset from the reference star's centre found
// the same way, as SearchStrayPoints places a stray one. The new points are taken where they
// pass and the field's stars show them nearer; else the first points stand, as the stars
// measured them, with the reason they were first given (judged: the first points' miss, for a
// light that has a reason).
// A light kept is placed again too where its stars leave it at the limit (a blurred light
// measured 0.1015 +- 0.0057 px, 0.11 px off, was stacked without a line), and where they were
// too few where its points put them to measure it at all, while the field they were found on
// departs from the points beyond what is reported (every block of a blurred light stopped 5.5
// px off, the light was stacked unmeasured, and the next one on "Add" 0.11 px off).
TLeaveOutReason TBatchEngine::PlaceMeasuredOffByStarCentres(const TAlignmentPoints &previous, TLeaveOutReason reason,
                                                            const TFieldMiss &judged) {
  constexpr double OffStarMiss = 1.0; // px: points that far beside their stars are not on them
  const TFieldMiss &off = reason == TLeaveOutReason::None ? MeasuredMiss : judged;
  const bool kept = reason == TLeaveOutReason::None;
  const bool departs = kept && !off.Measured && RoadDeparture > RoadLimitReported;
  const bool shownOff = off.Measured && off.Shown && off.Miss > PlacementLimit;
  const bool atLimit = kept && off.Measured && off.Miss + FieldMissConfidence * off.Error > PlacementLimit;
  if (!MultiShapeMode || !CrossCorrelation() || CheckThisFile || !JudgesStars() || ReferenceStars.empty() ||
      !(shownOff || atLimit || departs))
    return reason;
  const int work = BatchWorkSlot;
  const int target = BatchTargetSlot;
  auto &tp = MultiShapePoints[S(target)];
  auto &ip = MultiShapePoints[S(work)];
  const std::size_t n = std::min({S(std::max(0, MultiMarkCount(target))), tp.size(), ReferenceStars.size(),
                                  S(MaxMarkPairs)});
  const TFieldMiss firstMeasure = off;
  const double firstMiss = departs ? RoadDeparture : off.Miss;
  const TPlacedPoints firstPlaced(work);
  const std::vector<TShapePoint> &first = firstPlaced.Points;
  const double quality = ShiftQuality;
  const int radius = static_cast<int>(std::ceil(std::min(firstMiss, 4 * StrayPointLimit) + FieldSearchRadius));
  const float noiseA = SkyNoise(target, BrightnessPlane(target)) + 0.001f;
  const float noiseB = SkyNoise(work, BrightnessPlane(work)) + 0.001f;
  bool placed = n >= 3;
  std::vector<bool> taken(ip.size(), false);
  for (std::size_t i = 0; i < n && placed; ++i) {
    const std::size_t j = MarkPairs[i];
    placed = j < ip.size() && !taken[j];
    if (!placed)
      break;
    taken[j] = true;
    const TPointF a{tp[i].X, tp[i].Y};
    TPointF centreA, centreB;
    placed = StarCentreWithSignal(target, a, radius, noiseA, centreA) &&
             StarCentreWithSignal(work, TPointF{first[j].X, first[j].Y}, radius, noiseB, centreB);
    if (placed)
      ip[j] = TShapePoint{centreB.X + a.X - centreA.X, centreB.Y + a.Y - centreA.Y};
  }
  if (placed) {
    FitPlacedPoints(target, work, n);
    ShiftQuality = quality;
    // Taken where the stars tell clearly how far off they lie: beyond the limit (a line says it)
    // or within it by their error. A light they leave at the limit keeps the first points and
    // their line (a light 0.105 px off was measured within the limit, and stacked without one),
    // unless the first points were not on their stars at all (a pixel or more beside them):
    // then the sum would carry their smear; or unless the fit that measured the first points
    // reads the new ones nearer by both errors (ReadNearer): the choice rests on what the same
    // stars show of each (a blurred light measured 0.108 +- 0.006 px on its first points,
    // 0.116 px off, and 0.081 +- 0.006 on the new ones by that fit, 0.087 px off, kept the
    // first points for the other fit's 0.100 +- 0.009; one 0.47 +- 0.014 px, 0.43 off, and
    // 0.10 +- 0.014 kept them too, the new points 0.02 px off).
    const bool passed = JudgeFoundPoints(previous) == TLeaveOutReason::None && MeasuredMiss.Measured;
    const bool clear = MeasuredMiss.Shown ||
                       MeasuredMiss.Miss + FieldMissConfidence * MeasuredMiss.Error <= PlacementLimit ||
                       firstMiss >= OffStarMiss || ReadNearer(MeasuredMiss, firstMeasure);
    if (passed && MeasuredMiss.Miss < firstMiss && clear) {
      MoveRectanglesOntoStars(work, MultiMarkCount(work)); // the next light is searched around these points
      return TLeaveOutReason::None;
    }
  }
  firstPlaced.Restore();
  if (!placed)
    return reason; // nothing was judged again: the first judgement stands
  const TLeaveOutReason again = JudgeFoundPoints(previous); // the first points, as the field's stars measured them
  return reason == TLeaveOutReason::None ? again : reason;
}

// Multipoint by block correlation: a light kept within the limit over the frame's centre, where
// its field's stars stand, may still pass it in a corner none of them reaches, where the
// similarity carries its points' misses furthest (a blurred light whose points lay up to 0.05
// px beside their stars, placed by their centres and measured 0.094 +- 0.006 px, was 0.095 px
// off over the frame's central 90 % and 0.102 in a corner). The points' fit reads each point's
// own miss from the stars about it (there within 0.015 px of the truth at each point; the
// light so placed lay 0.016 px off), a point whose reading rests on one star excepted: the
// points are moved by those misses and taken where they pass and the same fit reads them
// nearer by both errors (ReadNearer), or within the limit out to the corners where it read the
// first ones past it (ReadWithinToCorners: a blurred light's three seen points moved within
// 0.012 px of the truth, the fourth, unseen, read 0.06 +- 0.04 px as before and beside it the
// largest miss after the move, so that the first points, 0.108 px off in a corner, stood);
// else the points stand as they were judged.
TLeaveOutReason TBatchEngine::PlaceByPointMisses(const TAlignmentPoints &previous, TLeaveOutReason reason) {
  const TFieldMiss measured = MeasuredMiss;
  if (reason != TLeaveOutReason::None || !MultiShapeMode || !CrossCorrelation() || CheckThisFile || !JudgesStars() ||
      ReferenceStars.empty() || !measured.Measured || measured.Reading != 0 || measured.PointMisses.empty())
    return reason;
  const int work = BatchWorkSlot;
  const int target = BatchTargetSlot;
  auto &ip = MultiShapePoints[S(work)];
  const std::size_t n = std::min({S(std::max(0, MultiMarkCount(target))), MultiShapePoints[S(target)].size(),
                                  ReferenceStars.size(), S(MaxMarkPairs), measured.PointMisses.size()});
  if (n < 3 || std::any_of(MarkPairs.begin(), MarkPairs.begin() + static_cast<std::ptrdiff_t>(n),
                           [&](auto j) { return S(static_cast<int>(j)) >= ip.size(); }))
    return reason;
  const TPlacedPoints first(work);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = MarkPairs[i];
    ip[j] = TShapePoint{first.Points[j].X + measured.PointMisses[i].X, first.Points[j].Y + measured.PointMisses[i].Y};
  }
  FitPlacedPoints(target, work, n);
  ShiftQuality = first.Quality;
  if (JudgeFoundPoints(previous) == TLeaveOutReason::None && MeasuredMiss.Measured &&
      (ReadNearer(MeasuredMiss, measured) || ReadWithinToCorners(MeasuredMiss, measured))) {
    MoveRectanglesOntoStars(work, MultiMarkCount(work)); // the next light is searched around these points
    return TLeaveOutReason::None;
  }
  first.Restore();
  return JudgeFoundPoints(previous); // the points as they were, as the field's stars measured them
}

// The marks' image points (RegistrationPoints' B points, each on its star's centre) moved by
// the target star's offset from the target point, its centre found the same way within a few
// pixels of that point; false when a target star is not found there.
bool TBatchEngine::PlaceByStarCentres() {
  const int target = BatchTargetSlot;
  const float noise = BatchMarkCount == 2 ? SkyNoise(target, BrightnessPlane(target)) + 0.001f : -1.0f;
  constexpr int Reach = 8; // the target point lies on its star (the correlation's block centre)
  constexpr double MaxOffset = 3;
  for (int mark = 1; mark <= std::min(2, BatchMarkCount); ++mark) {
    const TPointF a = mark == 1 ? RegistrationPoints.P1A : RegistrationPoints.P2A;
    TPointF &b = mark == 1 ? RegistrationPoints.P1B : RegistrationPoints.P2B;
    TPointF centre;
    if (!std::isfinite(b.X) || !std::isfinite(b.Y) ||
        !StarCentreNear(target, a, Reach, noise, BayerSpecial, mark == 1 ? StarSearchRadius1 : StarSearchRadius2,
                        centre))
      return false;
    const double dx = a.X - centre.X, dy = a.Y - centre.Y;
    if (!(std::hypot(dx, dy) <= MaxOffset))
      return false;
    b = {static_cast<float>(b.X + dx), static_cast<float>(b.Y + dy)};
  }
  return true;
}

void TBatchEngine::SearchAroundPrevious() {
  SearchAroundPrevious(CrossCorrelation());
}

void TBatchEngine::SearchAroundPrevious(bool correlate) {
  const int work = BatchWorkSlot;
  const int target = BatchTargetSlot;
  const FIT &img = SlotImage[S(work)];
  const float noise = BatchMarkCount == 2 ? SkyNoise(work, BrightnessPlane(work)) + 0.001f : -1.0f;
  for (int mark = 1; mark <= std::min(2, BatchMarkCount); ++mark) {
    TPointF &b = mark == 1 ? RegistrationPoints.P1B : RegistrationPoints.P2B;
    int hx = 0, hy = 0;
    SearchHalfSizes(target, mark, hx, hy);
    const int cx = static_cast<int>(std::lround(b.X)), cy = static_cast<int>(std::lround(b.Y));
    const TImageRect r{std::max(0, cx - hx), std::max(0, cy - hy), std::min(img.Width - 1, cx + hx),
                       std::min(img.Height - 1, cy + hy)};
    if (r.Right < r.Left || r.Bottom < r.Top)
      continue;
    if (correlate) {
      float ratio = 1;
      TPointF found = b;
      MeasureMarkShift(target, work, mark, r, BayerSpecial, ratio, static_cast<float>(LevelRanges[1] / LevelRanges[0]),
                       found);
      b = found;
    } else {
      const int radius = mark == 1 ? StarSearchRadius1 : StarSearchRadius2;
      LocateStarPoint(work, r.Left, r.Right, r.Top, r.Bottom, noise, BayerSpecial, radius);
      b = {LocatedPointX, LocatedPointY};
    }
  }
}

bool TBatchEngine::PointsAgreeWithReference() const {
  if (!MultiShapeMode) {
    const TAlignmentPoints &p = RegistrationPoints;
    return DistancesAgree(p.P1A, p.P2A, p.P1B, p.P2B);
  }
  // Each target mark against the image star it was paired with.
  const auto &targetPoints = MultiShapePoints[S(BatchTargetSlot)];
  const auto &imagePoints = MultiShapePoints[S(BatchWorkSlot)];
  const int n = std::min(MultiMarkCount(BatchTargetSlot), MaxMarkPairs);
  std::vector<TPointF> reference, image;
  for (int i = 0; i < n && S(i) < targetPoints.size(); ++i) {
    const std::size_t j = MarkPairs[S(i)];
    if (j >= imagePoints.size())
      return false; // a mark without a partner is no registration
    reference.push_back({targetPoints[S(i)].X, targetPoints[S(i)].Y});
    image.push_back({imagePoints[j].X, imagePoints[j].Y});
  }
  return PointDistancesAgree(reference, image);
}

void TBatchEngine::LeaveOutFile(TLeaveOutReason reason) {
  UncountQuality(QualitySums, FileQuality);
  SkipFile = true;
  LeftOutFiles += 1;
  BatchStatus.SpareLine = LeftOutText(reason, CurrentInputName);
  host_->StatusChanged();
  ReferencePending = false;
}

void TBatchEngine::RegisterWithoutCheck(int code, bool first, bool searched) {
  const int work = BatchWorkSlot;
  const int target = BatchTargetSlot;
  const bool fromList = InShiftList && ShiftListPos >= 0;
  if (!MultiShapeMode) {
    if (fromList && S(ShiftListPos) < ShiftRecords.size()) {
      const TShiftRecord &r = ShiftRecords[S(ShiftListPos)];
      RegistrationPoints.P1A = {r.RefX1, r.RefY1};
      RegistrationPoints.P1B = {r.ImageX1, r.ImageY1};
      if (BatchMarkCount == 2) {
        RegistrationPoints.P2A = {r.RefX2, r.RefY2};
        RegistrationPoints.P2B = {r.ImageX2, r.ImageY2};
      }
    } else if (!fromList && !searched) {
      SearchAroundPrevious();
    }
    RegistrationPoints.P1A = Plus(RegistrationPoints.P1A, CometOffset);
    RegistrationPoints.P2A = Plus(RegistrationPoints.P2A, CometOffset);
  } else if (fromList && S(ShiftListPos) < ShiftPoints.size()) {
    LoadMarksFromShiftList(ShiftPoints[S(ShiftListPos)], work, target);
    ComputeMarkTransform(target, work);
  }
  const bool alignFirst = ShiftListLoaded && AlignFirstListFile;
  if (code == StepAddToTarget) {
    if (first && !BayerSpecial)
      CreateSampleWeights();
    CollectCcdTemperature(work);
    if (StackFunction > 2)
      return;
    if (MultiShapeMode)
      BuildWarpGrid(target, work, 0, SlotImage[S(target)].Height - 1);
    if (BayerSpecial) {
      if (first && !CreateBayerTarget(work)) {
        host_->Message(GetLangText(199456, "Die Bayer Spezial Funktion konnte nicht initialisiert werden!"));
        BatchStop = true;
        return;
      }
      AddBayerFrame(work, BatchMarkCount, RegistrationPoints.P1A, RegistrationPoints.P2A, RegistrationPoints.P1B,
                    RegistrationPoints.P2B);
    } else if (first) {
      if (alignFirst)
        MatchToTarget();
    } else {
      CombineImagesShifted(target, work, target, BatchMarkCount, RegistrationPoints.P1A, RegistrationPoints.P2A,
                           RegistrationPoints.P1B, RegistrationPoints.P2B, StackFunction);
      NoteLightAdded(BatchMarkCount, RegistrationPoints.P1A, RegistrationPoints.P2A, RegistrationPoints.P1B,
                     RegistrationPoints.P2B);
      ShowNewLevels(target);
    }
  } else if (!first || alignFirst) {
    MatchToTarget();
  }
}

// A later registering step of a file that "An Zieldatei anpassen" has resampled onto the
// target's grid: that step searched the light as it was recorded, judged what it found and
// put the file into the run's shift list, so its registration is the file's. Searching the
// resampled light again could only do worse (a hot pixel or a hit beside a marked star is
// spread over its neighbours there and no longer looks like one), and a second judgement
// could leave out a light the list already holds. The image points are the reference points
// (moved by the comet's drift, as the resampling moved them); the light is stacked as it
// lies, and the next file is searched around the points found on this one.
void TBatchEngine::RegisterMatchedFile(int code) {
  const int work = BatchWorkSlot;
  const int target = BatchTargetSlot;
  searchedPoints_ = RegistrationPoints;
  const TPointF a1 = Plus(RegistrationPoints.P1A, CometOffset), a2 = Plus(RegistrationPoints.P2A, CometOffset);
  RegistrationPoints.P1B = a1;
  RegistrationPoints.P2B = a2;
  if (MultiShapeMode) {
    // The identity of the transfers that follow the marks' transform (they take the comet's
    // offset out of its translation), without a residual field.
    MarkTransform = TMarkTransform{CometOffset.X, CometOffset.Y, 1, 0};
    const FIT &t = SlotImage[S(target)];
    WarpGridWidth = t.Width / 4 + 2;
    WarpGridHeight = t.Height / 4 + 2;
    WarpGrid.assign(S(WarpGridWidth) * S(WarpGridHeight), TWarpCell{});
  }
  // A second "An Zieldatei anpassen" has nothing left to do; a collecting function stacks
  // the file at the end with the points the list holds.
  if (code != StepAddToTarget)
    return;
  CollectCcdTemperature(work);
  if (StackFunction > 2)
    return;
  if (BayerSpecial) {
    AddBayerFrame(work, BatchMarkCount, a1, a2, a1, a2);
    return;
  }
  CombineImagesShifted(target, work, target, BatchMarkCount, a1, a2, a1, a2, StackFunction);
  NoteLightAdded(BatchMarkCount, a1, a2, a1, a2);
  ShowNewLevels(target);
}

void TBatchEngine::NoteLightAdded(int markCount, TPointF p1A, TPointF p2A, TPointF p1B, TPointF p2B) {
  const FIT &t = SlotImage[S(BatchTargetSlot)];
  // (The light's range as its search measured it.)
  if (SumRanges > 0 && StackFunction == 0 && SearchedRange > 0)
    SumRanges += SearchedRange;
  SumCovered = CoveredAfterAdding(SumCovered, TransferTransform(markCount, p1A, p2A, p1B, p2B), t.Width, t.Height);
}

// Resamples the work image onto the target's geometry (one mark: an in-place shift); false
// when it could not.
bool TBatchEngine::MatchToTarget() {
  const int work = BatchWorkSlot;
  const int target = BatchTargetSlot;
  const TAlignmentPoints &p = RegistrationPoints;
  if (BatchMarkCount == 1) {
    ShiftImage(work, static_cast<double>(p.P1B.X) - p.P1A.X, static_cast<double>(p.P1B.Y) - p.P1A.Y);
  } else {
    if (MultiShapeMode)
      BuildWarpGrid(target, work, 0, SlotImage[S(target)].Height - 1);
    const int copy = FindFreeSlot();
    if (copy < 1 || !CopySlot(target, copy)) {
      if (copy < 1)
        host_->Message(GetLangText(8969, "Es sind zu viele Bilder geöffnet"));
      BatchStop = true;
      return false;
    }
    const bool warped = WarpImage(work, copy, BatchMarkCount, p.P1A, p.P2A, p.P1B, p.P2B);
    if (warped) {
      const std::string name = SlotFileName[S(work)];
      CopySlot(copy, work);
      SlotFileName[S(work)] = name;
    }
    FreeSlot(copy);
    if (!warped)
      return false;
  }
  // A file of a loaded shift list goes on with its record (see MatchedFromShiftList).
  matchedOntoTarget_ = !InShiftList;
  ShowNewLevels(work);
  return true;
}

// ---- The star check ----

// Rectangle marks of the given half sizes centred on a point.
static TImageRect RectAround(TPointF p, int hx, int hy) {
  const int cx = static_cast<int>(std::lround(p.X)), cy = static_cast<int>(std::lround(p.Y));
  return {cx - hx, cy - hy, cx + hx, cy + hy};
}

// The image window's rectangles centred on the current image points, sized as the target's
// rectangles at the window's zoom (a zoom below 17 % counts as 100 %).
void TBatchEngine::CentreMarksOnImagePoints() {
  const int work = BatchWorkSlot;
  const int zoom = DisplaySettings[S(work)].Zoom;
  const double scale = zoom < 17 ? 1.0 : 100.0 / zoom;
  const TSlotMarks &tm = SlotMarks[S(BatchTargetSlot)];
  TSlotMarks &im = SlotMarks[S(work)];
  for (int mark = 1; mark <= std::min(2, BatchMarkCount); ++mark) {
    const bool rect = mark == 1 ? tm.Shape1Visible : tm.Shape2Visible;
    if (!rect)
      continue;
    const TImageRect &r = mark == 1 ? tm.Shape1 : tm.Shape2;
    const int hx = static_cast<int>(std::lround((r.Right - r.Left + 1) * scale / 2));
    const int hy = static_cast<int>(std::lround((r.Bottom - r.Top + 1) * scale / 2));
    (mark == 1 ? im.Shape1 : im.Shape2) =
        RectAround(mark == 1 ? RegistrationPoints.P1B : RegistrationPoints.P2B, hx, hy);
    (mark == 1 ? im.Shape1Visible : im.Shape2Visible) = true;
  }
}

// The target's rectangles moved onto the reference points, keeping their sizes.
void TBatchEngine::PlaceTargetMarksAtReference() {
  TSlotMarks &tm = SlotMarks[S(BatchTargetSlot)];
  for (int mark = 1; mark <= std::min(2, BatchMarkCount); ++mark) {
    if (!(mark == 1 ? tm.Shape1Visible : tm.Shape2Visible))
      continue;
    TImageRect &r = mark == 1 ? tm.Shape1 : tm.Shape2;
    r = RectAround(mark == 1 ? RegistrationPoints.P1A : RegistrationPoints.P2A, (r.Right - r.Left) / 2,
                   (r.Bottom - r.Top) / 2);
  }
}

void TBatchEngine::RunStarCheck() {
  const int work = BatchWorkSlot;
  const int target = BatchTargetSlot;
  const float ratio = static_cast<float>(LevelRanges[1] / LevelRanges[0]);
  for (;;) {
    if (!MultiShapeMode && !ReferencePending) {
      CentreMarksOnImagePoints();
      // The marks copied from the target and centred on the found points are what the
      // user is asked to confirm or correct.
      host_->ShowMarks(work);
    }
    MarksMoved = false;
    CheckContinue = false;
    StarCheck.Visible = true;
    StarCheck.NoMoreChecksVisible = !ReferencePending && !DriftMeasureRun;
    UpdateStarCheckWindow();
    // Only what the user changes during the wait counts as a moved mark.
    MarkersChanged = false;
    host_->WaitStarCheck();
    StarCheck.Visible = false;
    UpdateStarCheckWindow();
    if (BatchStop || SkipFile)
      return;
    if (MultiShapeMode)
      BatchMarkCount = std::max(BatchMarkCount, MarkCount(target));
    const TSlotMarks &tm = SlotMarks[S(target)];
    if (!ReferencePending && (tm.Point1Visible || tm.Point2Visible) && MarkersChanged) {
      MarksMoved = true;
      StarCheck.NoMoreChecks = false;
      CheckThisFile = true;
    }
    const bool marksEdited = MarkersChanged;
    MarkersChanged = false; // the marks are taken into account from here on
    if (MultiShapeMode) {
      if (ReferencePending || MarksMoved) {
        ShiftQuality = QualityReset;
        MatchMultipointMarks(target, work, BayerSpecial, ratio);
      } else if (marksEdited) {
        // The user corrected the rectangles the search had placed: their stars are found
        // again and paired afresh, and the new match counts instead of the search's.
        std::fill(MultiShapeLocated[S(work)].begin(), MultiShapeLocated[S(work)].end(), std::uint8_t{0});
        UncountQuality(QualitySums, FileQuality);
        ShiftQuality = QualityReset;
        MatchMultipointMarks(target, work, BayerSpecial, ratio);
      }
    } else if ((ReferencePending || MarksMoved || DriftMeasureRun) && (tm.Shape1Visible || tm.Point1Visible)) {
      ShiftQuality = QualityReset;
      TAlignmentPoints found;
      FindAlignmentPoints(target, work, BayerSpecial, ratio, found);
      if (ReferencePending) {
        RegistrationPoints.P1A = RegistrationPoints.P1B = found.P1A;
        RegistrationPoints.P2A = RegistrationPoints.P2B = found.P2A;
      } else {
        RegistrationPoints.P1B = found.P1B;
        RegistrationPoints.P2B = found.P2B;
        if (!HasCometOffset(CometOffset)) {
          RegistrationPoints.P1A = found.P1A;
          RegistrationPoints.P2A = found.P2A;
        }
      }
      if (tm.Point1Visible || tm.Point2Visible)
        MarksMoved = false;
      if (!CrossCorrelation() && !HasCometOffset(CometOffset))
        PlaceTargetMarksAtReference();
    } else if (!ReferencePending && !MultiShapeMode) {
      // The user confirmed or corrected the image's marks: measure them.
      TAlignmentPoints found;
      FindAlignmentPoints(target, work, BayerSpecial, ratio, found);
      if (found.Count >= 1) {
        RegistrationPoints.P1B = found.P1B;
        RegistrationPoints.P2B = found.P2B;
      }
    }
    const int imageMarks = MarkCount(work);
    if (ReferencePending
            ? MarkCount(target) >= BatchMarkCount && !AskAboutFaintMarks()
            : (!MarksMoved || (ShiftQuality >= QualityThreshold && !CheckThisFile)) && imageMarks >= BatchMarkCount)
      return;
  }
}

void TBatchEngine::ApplyRegistered(int code, bool first) {
  const int work = BatchWorkSlot;
  const int target = BatchTargetSlot;
  if (first || DriftMeasureRun) {
    if (code == StepAddToTarget && StackFunction < 3 && InitWeights) {
      if (BayerSpecial) {
        if (!CreateBayerTarget(target)) {
          host_->Message(GetLangText(199456, "Die Bayer Spezial Funktion konnte nicht initialisiert werden!"));
          BatchStop = true;
          return;
        }
        AddBayerFrame(target, BatchMarkCount, RegistrationPoints.P1A, RegistrationPoints.P2A, RegistrationPoints.P1A,
                      RegistrationPoints.P2A);
        InitWeights = false;
      } else {
        CreateSampleWeights();
      }
    }
    return;
  }
  if (code == StepAddToTarget) {
    RegistrationPoints.P1A = Plus(RegistrationPoints.P1A, CometOffset);
    RegistrationPoints.P2A = Plus(RegistrationPoints.P2A, CometOffset);
    if (StackFunction < 3) {
      if (MultiShapeMode)
        BuildWarpGrid(target, work, 0, SlotImage[S(target)].Height - 1);
      if (BayerSpecial) {
        AddBayerFrame(work, BatchMarkCount, RegistrationPoints.P1A, RegistrationPoints.P2A, RegistrationPoints.P1B,
                      RegistrationPoints.P2B);
      } else {
        CombineImagesShifted(target, work, target, BatchMarkCount, RegistrationPoints.P1A, RegistrationPoints.P2A,
                             RegistrationPoints.P1B, RegistrationPoints.P2B, StackFunction);
        NoteLightAdded(BatchMarkCount, RegistrationPoints.P1A, RegistrationPoints.P2A, RegistrationPoints.P1B,
                       RegistrationPoints.P2B);
        ShowNewLevels(target);
      }
    }
  } else {
    MatchToTarget();
  }
}

// ---- The run's shift list ----

void TBatchEngine::RecordShiftList() {
  if (DriftMeasureRun)
    return;
  if (BatchWorkSlot != BatchTargetSlot && BatchMarkCount > 0) {
    ExpectedRotation = MatchRotation;
    ResidualVarianceSum += 0.3 + MatchResidualVariance;
    ResidualVarianceCount += 1;
  }
  if (BatchMarkCount > 0 && BatchMarkCount < 3) {
    RegistrationPoints.P1A = Minus(RegistrationPoints.P1A, CometOffset);
    RegistrationPoints.P2A = Minus(RegistrationPoints.P2A, CometOffset);
  }
  const std::size_t pos = S(std::max(0, ShiftListPos));
  if (BatchMarkCount > 2 && ShiftPoints.size() < S(StackFileCount) + 52)
    ShiftPoints.resize(S(StackFileCount) + 52, std::vector<TShiftPoint>(S(BatchMarkCount)));
  if (pos >= StackFileList.size() || pos >= ImageQuality.size() || pos >= ShiftRecords.size()) {
    const std::size_t n = static_cast<std::size_t>(1.5 * static_cast<double>(pos)) + 8;
    StackFileList.resize(std::max(StackFileList.size(), n));
    ImageQuality.resize(std::max(ImageQuality.size(), n));
    ShiftRecords.resize(std::max(ShiftRecords.size(), n));
  }
  const std::string &name = CurrentInputName;
  if (BatchMarkCount < 1) {
    if (ShiftListLoaded)
      return;
    StackFileList[pos] = name;
  } else {
    if (InShiftList)
      return;
    if (ShiftListLoaded) {
      const std::size_t end = std::min(StackFileList.size() - 1, S(StackFileCount));
      for (std::size_t i = end; i > pos; --i) {
        StackFileList[i] = StackFileList[i - 1];
        ImageQuality[i] = ImageQuality[i - 1];
        ShiftRecords[i] = ShiftRecords[i - 1];
        if (i < ShiftPoints.size())
          ShiftPoints[i] = ShiftPoints[i - 1];
      }
    }
    if (CrossCorrelation()) {
      if (pos == 0)
        QualityFactor = StackFunction == 0 ? 1.4 - 0.02 * std::min(20.0, ShiftQuality) : 1.0;
      else
        QualityFactor = std::sqrt(std::pow(QualityFactor / (static_cast<double>(pos) + 1), 2) + 1);
    }
    StackFileList[pos] = name;
    ImageQuality[pos] = static_cast<float>(ShiftQuality * QualityFactor);
    if (BatchMarkCount < 3) {
      const TAlignmentPoints &p = RegistrationPoints;
      ShiftRecords[pos] = {p.P1A.X, p.P1A.Y, p.P2A.X, p.P2A.Y, p.P1B.X, p.P1B.Y, p.P2B.X, p.P2B.Y};
    } else if (pos < ShiftPoints.size()) {
      std::vector<TShiftPoint> &list = ShiftPoints[pos];
      const TSlotMarks &tm = SlotMarks[S(BatchTargetSlot)];
      const TSlotMarks &im = SlotMarks[S(BatchWorkSlot)];
      list.clear();
      // The located star centres (sub-pixel) where the marks have them, else the
      // rectangles' centres: the list must stack as this run did.
      const auto &tp = MultiShapePoints[S(BatchTargetSlot)];
      const auto &ip = MultiShapePoints[S(BatchWorkSlot)];
      const auto centre = [](const std::vector<TShapePoint> &points, const std::vector<TImageRect> &rects,
                             std::size_t i) {
        if (i < points.size())
          return TPointF{points[i].X, points[i].Y};
        const TImageRect &r = rects[i];
        return TPointF{(r.Left + r.Right) / 2.0f, (r.Top + r.Bottom) / 2.0f};
      };
      for (std::size_t k = 0; k < tm.Extra.size() && k < MarkPairs.size(); ++k) {
        const std::size_t j = MarkPairs[k];
        if (j >= im.Extra.size())
          continue;
        const TPointF a = centre(tp, tm.Extra, k);
        const TPointF b = centre(ip, im.Extra, j);
        list.push_back({a.X, a.Y, b.X, b.Y});
      }
    }
  }
  ShiftListPos += 1;
  StackFileCount += 1;
  ShiftListCount += 1;
  ShiftListChanged = true;
}

// ---- The drift-measuring run ----

// The confirmed star points: A1, A2 and the rectangle sizes on the first image, B1, B2 on
// the second.
void TBatchEngine::StoreDriftStars(bool first) {
  if (first) {
    DriftPositions.Stars1[0] = RegistrationPoints.P1A;
    DriftPositions.Stars1[1] = RegistrationPoints.P2A;
    const TSlotMarks &tm = SlotMarks[S(BatchTargetSlot)];
    for (int k = 0; k < 2; ++k) {
      const bool rect = k == 0 ? tm.Shape1Visible : tm.Shape2Visible;
      const TImageRect &r = k == 0 ? tm.Shape1 : tm.Shape2;
      DriftShapeSize[k][0] = rect ? r.Right - r.Left + 1 : 0;
      DriftShapeSize[k][1] = rect ? r.Bottom - r.Top + 1 : 0;
    }
  } else {
    DriftPositions.Stars2[0] = RegistrationPoints.P1B;
    DriftPositions.Stars2[1] = RegistrationPoints.P2B;
  }
}

// The target shows its star marks again where the first image had them (the comet's mark
// replaced them there): rectangles of the stored size, or cross marks.
void TBatchEngine::RestoreDriftReferenceMarks() {
  const int target = BatchTargetSlot;
  host_->HideMarkers(target);
  TSlotMarks &tm = SlotMarks[S(target)];
  tm = TSlotMarks{};
  for (int k = 0; k < std::min(2, BatchMarkCount); ++k) {
    const TPointF a = DriftPositions.Stars1[k];
    const int cx = static_cast<int>(std::lround(a.X)), cy = static_cast<int>(std::lround(a.Y));
    const int w = DriftShapeSize[k][0], h = DriftShapeSize[k][1];
    if (w > 0 && h > 0) {
      (k == 0 ? tm.Shape1 : tm.Shape2) = {cx - w / 2, cy - h / 2, cx - w / 2 + w - 1, cy - h / 2 + h - 1};
      (k == 0 ? tm.Shape1Visible : tm.Shape2Visible) = true;
    } else {
      (k == 0 ? tm.Point1X : tm.Point2X) = cx;
      (k == 0 ? tm.Point1Y : tm.Point2Y) = cy;
      (k == 0 ? tm.Point1Visible : tm.Point2Visible) = true;
    }
  }
  host_->ShowMarks(target);
}

// The image's marks give way to one mark on the comet; its position is stored with the
// image's recording time and serial number.
void TBatchEngine::MeasureCometPosition() {
  const int work = BatchWorkSlot;
  const int k = std::min(DriftImagesMeasured, 1);
  if (!SlotHasWindow[S(work)])
    host_->ShowImage(work);
  host_->HideMarkers(work);
  SlotMarks[S(work)] = TSlotMarks{};
  StarCheck.Prompt = CometPrompt();
  CometPromptActive = true;
  for (;;) {
    CheckContinue = false;
    StarCheck.Visible = true;
    StarCheck.NoMoreChecksVisible = false;
    StarCheck.SkipVisible = false;
    UpdateStarCheckWindow();
    host_->WaitStarCheck();
    StarCheck.Visible = false;
    UpdateStarCheckWindow();
    if (BatchStop || SkipFile)
      break;
    if (MarkCount(work) != 1)
      continue;
    TAlignmentPoints found;
    ShiftQuality = QualityReset;
    // The comet's size must not become the stars' search radius.
    const int radius1 = StarSearchRadius1, radius2 = StarSearchRadius2;
    FindAlignmentPoints(work, work, BayerSpecial, 1.0f, found);
    StarSearchRadius1 = radius1;
    StarSearchRadius2 = radius2;
    if (found.Count < 1)
      continue; // a second mark alone, or nothing found: ask again
    DriftPositions.Comet[k] = found.P1A;
    DriftPositions.Time[k] = CurrentTime;
    DriftPositions.Serial[k] = CurrentSerial;
    DriftImagesMeasured = k + 1;
    break;
  }
  CometPromptActive = false;
  MarkersChanged = false;
}

bool TBatchEngine::AskForSecondDriftImage() {
  host_->Message(GetLangText(1254944, "Für die 2. Kometenposition bitte ein Bild nahe am Ende der Serie auswählen!"));
  std::string name = CurrentInputName;
  if (!host_->ChooseImageFile(name) || name.empty()) {
    BatchStop = true;
    return false;
  }
  CurrentInputName = name;
  return true;
}

// The end of a drift-measuring run: unless stopped, the drift from the two comet positions
// into CometDrift and the edits of "Zur Zieldatei addieren"; the star check's buttons back.
void TBatchEngine::FinishDriftMeasurement() {
  if (!BatchStop && DriftImagesMeasured >= 2) {
    DriftPositions.StarMarks = std::clamp(BatchMarkCount, 0, 2);
    const bool perMinute = BatchDialogControls.TimestampChecked;
    const TDriftResult r = ComputeCometDrift(DriftPositions, perMinute);
    if (!r.Computed) {
      host_->Message(r.Message);
    } else {
      CometDrift = r.Drift;
      DriftComputed = true;
      const double x = perMinute ? r.Drift.XPerMinute : r.Drift.XPerImage;
      const double y = perMinute ? r.Drift.YPerMinute : r.Drift.YPerImage;
      for (int n = 2; n <= std::min(BatchStepCount, MaxBatchSteps) && S(n) < BatchSteps.size(); ++n)
        if (BatchStepCodes[S(n)] == StepAddToTarget) {
          BatchSteps[S(n)].Values[0] = FormatFixed(x, 8);
          BatchSteps[S(n)].Values[1] = FormatFixed(y, 8);
        }
    }
  }
  DriftMeasureRun = false;
  CometPromptActive = false;
  StarCheck.SkipVisible = true;
  host_->ShowBatchDialog();
}

} // namespace quenlith
