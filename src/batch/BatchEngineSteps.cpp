// The step table of the batch engine: what each step code does to the work image, the
// calibration cache of darks and flats, the histogram function and the saving of results.
#include "batch/BatchControl.h"
#include "batch/BatchDialogRules.h"
#include "batch/BatchEngine.h"
#include "batch/BatchSeries.h"
#include "batch/BatchSteps.h"
#include "colour/ColorCorrection.h"
#include "colour/NeuralFilters.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Geometry.h"
#include "core/Histogram.h"
#include "core/Interpolation.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/PlaneNames.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "display/ApplyStretch.h"
#include "display/Raster.h"
#include "formats/Bmp.h"
#include "formats/ColourSensorServices.h"
#include "formats/Fits.h"
#include "formats/Jpeg.h"
#include "formats/LoadSave.h"
#include "formats/OpenableFiles.h"
#include "formats/Png.h"
#include "formats/SaveOptions.h"
#include "formats/Tiff.h"
#include "frequency/FFT.h"
#include "frequency/FrequencyCurves.h"
#include "frequency/InterferenceFilters.h"
#include "frequency/WaveletSettings.h"
#include "measure/ColorConversion.h"
#include "measure/DarkFlat.h"
#include "measure/ImageTransfer.h"
#include "processing/BackgroundAuto.h"
#include "processing/BackgroundFlatten.h"
#include "processing/Borders.h"
#include "processing/Enlarge2xHiF.h"
#include "processing/GaussFilters.h"
#include "processing/LiveFilters.h"
#include "processing/MedianFilter.h"
#include "processing/NoiseFilters.h"
#include "processing/PixelMath.h"
#include "processing/Rectification.h"
#include "processing/Resize.h"
#include "processing/StarFilters.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace quenlith {

namespace {

// Changes an int to an index type. A negative number would turn into a huge index, so slot numbers
// below 1, such as the -1 of Copy(), must be sorted out before they get here.
std::size_t S(int v) {
  return static_cast<std::size_t>(v);
}

FIT &Img(int slot) {
  return SlotImage[S(slot)];
}

const bmenuitem &CurrentStep() {
  return BatchSteps[S(BatchCurrentStep)];
}

// Value k (1..4) of the running step as a number; a text that is none raises the
// conversion error.
double P(int k) {
  // k counts from 1 while the array counts from 0, so P(1) reads Values[0].
  return StrToFloatAnySep(CurrentStep().Values[S(k - 1)]);
}
// Whole-number counterpart of P, with the same counting of k from 1.
int PI(int k) {
  return StrToInt(CurrentStep().Values[S(k - 1)]);
}
// The first value of the step as a file name without the blanks around it. "  a.fit " has b = 2
// and e = 6, so 5 characters from position 2 remain; a text of blanks alone gives an empty name.
// Blanks inside the name stay.
std::string FileValue() {
  std::string v = CurrentStep().Values[0];
  const auto b = v.find_first_not_of(' ');
  const auto e = v.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
}

// The error_code form of exists gives false when the file system reports an error, so an
// unreachable path counts as missing instead of ending the step with an exception.
bool Exists(const std::string &name) {
  std::error_code ec;
  return !name.empty() && std::filesystem::exists(std::filesystem::path(name), ec);
}

// Cuts at the last slash of either kind; a path without one is returned whole.
std::string NamePart(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Planes of an image in use: 1 or 3.
int PlanesOf(int slot) {
  return Img(slot).IsColor ? 3 : 1;
}

// Replaces each valid pixel by f of its value and leaves invalid ones as they are, so gaps in the
// image survive. Planes count from 1. The loop ends at the shorter of Width * Height and the real
// plane size, so a short plane is not overrun.
template <class F> void ForEachValid(int slot, F f) {
  FIT &img = Img(slot);
  const std::size_t n = S(img.Width) * S(img.Height);
  for (int p = 1; p <= PlanesOf(slot); ++p) {
    Plane &plane = img.Planes[S(p)];
    const std::size_t m = std::min(n, plane.size());
    for (std::size_t i = 0; i < m; ++i)
      if (IsValid(plane[i]))
        plane[i] = f(plane[i]);
  }
}

// The mirror of step 21: every row of every plane reversed.
void MirrorLeftRight(int slot) {
  FIT &img = Img(slot);
  const int w = img.Width;
  for (int p = 1; p <= PlanesOf(slot); ++p) {
    Plane &plane = img.Planes[S(p)];
    // A plane with fewer than Width * Height values is left alone, as the row pointers below would
    // run past its end.
    if (plane.size() < S(w) * S(img.Height))
      continue;
    for (int y = 0; y < img.Height; ++y) {
      float *row = plane.data() + S(y) * S(w);
      std::reverse(row, row + w);
    }
  }
}

} // namespace

// A free slot holding a copy of the work image, -1 when none is free.
int TBatchEngine::Copy() {
  const int copy = FindFreeSlot();
  if (copy < 1)
    return -1;
  if (!CopySlot(BatchWorkSlot, copy)) {
    // CopySlot may have filled part of the slot before it failed; freeing it keeps the slot from
    // being lost to the rest of the run.
    if (IsUsedSlot(copy))
      FreeSlot(copy);
    return -1;
  }
  return copy;
}

// A result slot made by a routine becomes the work image (the work slot keeps its number,
// window and name); the result slot is freed.
void TBatchEngine::Replace(int newSlot) {
  // Kept aside before the copy and put back after it, so that the work image is still known by its
  // own name. newSlot must differ from the work slot, because it is freed at the end.
  const std::string name = SlotFileName[S(BatchWorkSlot)];
  CopySlot(newSlot, BatchWorkSlot);
  SlotFileName[S(BatchWorkSlot)] = name;
  FreeSlot(newSlot);
}

void TBatchEngine::StepFailed(int code) {
  host_->Message("Fehler: " + TranslatedStepName(code));
}

// Carries out one step on the work image. The steps read their numbers before they call Copy(), so
// a conversion error leaves no copied slot behind. Where a copy is made, it is the source, the
// work slot takes the result, and the copy is freed afterwards. w and h hold the size before the
// step and are out of date once a case has resized the image.
void TBatchEngine::RunStep(int code) {
  const int work = BatchWorkSlot;
  const int w = Img(work).Width;
  const int h = Img(work).Height;
  const bmenuitem &step = CurrentStep();
  switch (code) {
  case 1: {
    // Values 3 and 4 are the columns to cut at the two sides, 1 and 2 the rows; their sign is
    // ignored. Both ends are inclusive: with w = 1000 and the values 10 and 20, x runs from 10 to
    // 979, which leaves 970 columns. Nothing left over is reported as a failure.
    const int x0 = std::abs(PI(3)), x1 = w - std::abs(PI(4)) - 1;
    const int y0 = std::abs(PI(1)), y1 = h - std::abs(PI(2)) - 1;
    if (x1 < x0 || y1 < y0 || !CropToSlot(work, work, x0, y0, x1, y1))
      StepFailed(code);
    break;
  }
  case 2:
    AddBorder(work, PI(1), PI(2), PI(3), PI(4), NoData);
    break;
  case 3: {
    const int kernel = std::clamp(step.Selection, 0, 5);
    const bool box = (step.Flags & 1) != 0;
    const bool anti = !step.Option.empty();
    // Bit 2 of Flags means that the values are a size in pixels; without it they are factors.
    if ((step.Flags & 2) != 0) {
      int nw = SafeRoundToInt(P(1), -1, 1 << 20);
      int nh = SafeRoundToInt(P(2), -1, 1 << 20);
      if ((step.Flags & 4) != 0 && nw > 0 && nh > 0) {
        // Fits the image into nw x nh with its proportions kept, by comparing the two ratios as
        // 64-bit products, which an int could overflow. A 3000 x 2000 image for 1000 x 1000 gives
        // 3000000 >= 2000000, so the width decides and nh becomes 667. For 2000 x 3000 the height
        // decides and nw becomes 667.
        if (static_cast<std::int64_t>(w) * nh >= static_cast<std::int64_t>(nw) * h)
          nh = SafeRoundToInt(static_cast<double>(nw) * h / w, 0, 1 << 20);
        else
          nw = SafeRoundToInt(static_cast<double>(nh) * w / h, 0, 1 << 20);
      }
      if (nw < 1 || nh < 1 || !ResizeImage(work, kernel, nw, 1.0, 1.0, nh, true, anti, box))
        StepFailed(code);
    } else {
      const double fx = P(1), fy = P(2);
      // Written as negated tests so that a factor that is not a number fails too. Each side must
      // keep at least one pixel: 0.001 of 800 is 0.8 and is refused.
      if (!(fx * w >= 1.0) || !(fy * h >= 1.0) || !ResizeImage(work, kernel, w, fx, fy, h, false, anti, box))
        StepFailed(code);
    }
    break;
  }
  case 4: {
    const float v = static_cast<float>(P(1));
    AddValueInRect(work, v, v, v);
    break;
  }
  case 5:
    MultiplyValueInRect(work, P(1), P(1), P(1));
    break;
  case 6:
    InvertImage(work);
    break;
  case 7:
    ClampBelow(work, static_cast<float>(PI(1)));
    break;
  case 8:
    ClampAbove(work, static_cast<float>(PI(1)));
    break;
  case 9:
    ApplyRecursiveGauss(work, work, 0, 0, w - 1, 0, h - 1, static_cast<float>(P(1)), false, work, 100, "");
    break;
  case 10:
  case 14:
    RunRegistration(code);
    break;
  case 11:
  case 12:
    RunCalibration(code);
    break;
  case 13: {
    const int rgb = GenerateColorImage(work);
    if (rgb < 1 || !IsUsedSlot(rgb))
      StepFailed(code);
    else
      Replace(rgb);
    break;
  }
  case 15:
  case 29:
    RemoveOutlierPixels(work, 0, w - 1, code == 15 ? 3.0 : 1.5, 0, h - 1);
    break;
  case 16: {
    const int grey = FindFreeSlot();
    if (grey >= 1 && ColorToGray(work, grey, false)) {
      Replace(grey);
      // Set after Replace, when the grey image already sits in the work slot and its temporary
      // slot is free; the histogram is then taken from the new data.
      DisplaySettings[S(work)].PaletteMode = PaletteGrey;
      ComputeHistogram(work, true, true);
    } else if (IsUsedSlot(grey)) {
      FreeSlot(grey);
    }
    break;
  }
  case 17:
    AddValueInRect(work, static_cast<float>(P(1)), static_cast<float>(P(2)), static_cast<float>(P(3)));
    break;
  case 18:
    MultiplyValueInRect(work, P(1), P(2), P(3));
    break;
  case 19: {
    const double angle = P(1);
    // Without a free slot the rotation is left out and the image goes on unchanged.
    if (const int copy = Copy(); copy > 0) {
      RotateImage(copy, work, InterpolationMethod, 1, angle);
      FreeSlot(copy);
    }
    break;
  }
  case 20: {
    const std::string file = FileValue();
    const int mask = FindFreeSlot();
    if (mask < 1)
      break;
    // The mask is loaded before Copy() searches for a slot. FindFreeSlot only names a slot, so
    // searching twice before loading could give the same number for both.
    if (!LoadQuietly(mask, file)) {
      host_->Message(NotLoadedMessage(file));
      break;
    }
    if (const int copy = Copy(); copy > 0) {
      MaskImage(copy, mask, work, !step.Option.empty());
      FreeSlot(copy);
    }
    FreeSlot(mask);
    break;
  }
  case 21:
    MirrorLeftRight(work);
    break;
  case 22: {
    const float pct = static_cast<float>(std::clamp(P(1), 0.0, 100.0));
    std::array<float, 4> level{};
    for (int p = 1; p <= PlanesOf(work); ++p) {
      TQuantileLevels q;
      // The same percentage is passed for both limits, and only the lower result is used.
      RegionQuantiles(work, p, 0, w - 1, 0, h - 1, pct, pct, q);
      level[S(p)] = static_cast<float>(q.LowLevel);
    }
    FIT &img = Img(work);
    const std::size_t n = S(w) * S(h);
    // Each plane loses its own level. With a level of 120 a pixel of 150 becomes 30 and one of 100
    // becomes -20; values below zero are not cut off.
    for (int p = 1; p <= PlanesOf(work); ++p)
      for (std::size_t i = 0; i < std::min(n, img.Planes[S(p)].size()); ++i)
        if (IsValid(img.Planes[S(p)][i]))
          img.Planes[S(p)][i] -= level[S(p)];
    break;
  }
  case 23:
    // The sign is lost: -3 and 3 both become 9.
    ForEachValid(work, [](float v) { return v * v; });
    break;
  case 26:
    // Zero and negative values pass unchanged, since the root of a negative number is not a number
    // and would spoil the pixel.
    ForEachValid(work, [](float v) { return v > 0.0f ? std::sqrt(v) : v; });
    break;
  case 24:
  case 25:
  case 27: {
    // Read for code 27 alone, so the first value of a step 24 or 25 is never converted and cannot
    // raise an error.
    const int radius = code == 27 ? PI(1) : 0;
    const int copy = Copy();
    if (copy < 1) {
      StepFailed(code);
      break;
    }
    if (code == 24) {
      ApplyColorCorrection(copy, work);
    } else if (code == 25) {
      ApplyRectification(copy, work);
    } else {
      TFlattenParams params;
      params.Radius = radius;
      params.Rect = TImageRect{RegionX0, RegionY0, RegionX1, RegionY1};
      params.HideProgress = true;
      params.Fraction = FlattenFraction;
      FlattenBackground(copy, work, params);
    }
    FreeSlot(copy);
    break;
  }
  case 28: {
    std::string mode = CurrentStep().Values[0];
    // Trims the text in place. When it holds only blanks, the first erase empties it, and in the
    // next line npos + 1 wraps to 0, which is a valid start for an erase on an empty string.
    mode.erase(0, mode.find_first_not_of(' '));
    mode.erase(mode.find_last_not_of(' ') + 1);
    // Any text other than "2", an empty one included, selects the 1D filter. That one writes into
    // the work slot, while the 2D filter returns a slot of its own, which Replace takes over.
    if (mode != "2") {
      if (const int copy = Copy(); copy > 0) {
        AutoInterferenceFilter1D(copy, work);
        FreeSlot(copy);
      }
    } else if (const int result = AutoInterferenceFilter2D(work, AutoFilterSigma); result > 0) {
      Replace(result);
    }
    break;
  }
  case 30: {
    if (!Img(work).IsColor)
      break;
    const double threshold = P(1), radius = P(2);
    if (const int copy = Copy(); copy > 0) {
      FilterColourNoise(copy, work, 0, w - 1, 0, h - 1, radius, threshold, false);
      FreeSlot(copy);
    }
    break;
  }
  case 31: {
    const int sharpening = PI(1);
    // Cleared so that a request set before this step does not carry over into it; the other steps
    // that reset this flag follow the same rule.
    AbortRequested = false;
    if (const int copy = Copy(); copy > 0) {
      Enlarge2xHiF(copy, work, true, 0, sharpening);
      FreeSlot(copy);
    }
    break;
  }
  case 32: {
    const std::string file = FileValue();
    const double scale = P(2);
    // The file is checked first, so no slot is taken when it is missing. A missing file and a
    // missing slot both end as -1 and are reported alike.
    const int copy = Exists(file) ? Copy() : -1;
    if (copy < 1) {
      StepFailed(code);
      break;
    }
    StopRequested = false;
    ApplyNNFilter(copy, work, file, false, scale);
    FreeSlot(copy);
    break;
  }
  case 33:
    RunSplit();
    break;
  case 34:
    RunHistogramFunction();
    break;
  case 35: {
    if (!Img(work).IsColor)
      break;
    // The value is a percentage: 100 leaves the colours alone, 0 makes the pixel grey, and more
    // than 100 strengthens them.
    const float s = static_cast<float>(P(1) / 100.0);
    FIT &img = Img(work);
    const std::size_t n = S(w) * S(h);
    float *r = img.Planes[1].data();
    float *g = img.Planes[2].data();
    float *b = img.Planes[3].data();
    if (img.Planes[1].size() < n || img.Planes[2].size() < n || img.Planes[3].size() < n)
      break;
    for (std::size_t i = 0; i < n; ++i) {
      // The weights add up to 1, so moving the channels towards or away from l keeps the
      // brightness. For 200, 100, 100 l is 129.9; with s = 0.5 red becomes 164.95 and the other
      // two 114.95.
      const float l = 0.299f * r[i] + 0.587f * g[i] + 0.114f * b[i];
      // Pixels with a brightness of -10000 or less are left alone, and so are those that are not a
      // number, for which the comparison is false.
      if (l > -1e4f) {
        r[i] = l + (r[i] - l) * s;
        g[i] = l + (g[i] - l) * s;
        b[i] = l + (b[i] - l) * s;
      }
    }
    break;
  }
  case 36: {
    const float target = static_cast<float>(P(1));
    AbortRequested = false;
    if (const int copy = Copy(); copy > 0) {
      EqualizeLines(copy, work, step.Option.empty(), target);
      FreeSlot(copy);
    }
    break;
  }
  case 37:
  case 38:
    AbortRequested = false;
    if (const int copy = Copy(); copy > 0) {
      // The formula gives 5 for code 37 and 3 for code 38.
      FlattenBackgroundAuto(copy, work, 79 - 2 * code, false);
      FreeSlot(copy);
    }
    break;
  case 39: {
    const double t = P(1), radius = P(2), mix = P(3);
    AbortRequested = false;
    if (const int copy = Copy(); copy > 0) {
      // Measured on the copy before the filter runs. The strength is a multiple of this noise: t =
      // 30 gives about 1 times the noise. mix is a percentage, so 50 is passed as 0.5.
      const double noise = EstimatePlaneNoise(copy, BrightnessPlane(copy));
      ApplyBilateralNoiseFilter(copy, work, false, t * 0.033333 * noise, radius, mix / 100.0, work);
      FreeSlot(copy);
    }
    break;
  }
  case 40: {
    const float radius = static_cast<float>(P(1)), lower = static_cast<float>(P(2)), hide = static_cast<float>(P(3));
    AbortRequested = false;
    if (const int copy = Copy(); copy > 0) {
      ReduceStarRadius(copy, work, host_->StepOptionChecked(), radius, lower, hide);
      FreeSlot(copy);
    }
    break;
  }
  case 41:
    ApplyWaveletFile(work, work, FileValue());
    break;
  case 42:
    ApplyFrequencyResponseFile(work, FileValue());
    break;
  case 43: {
    const int count = PI(1), centre = PI(2);
    AbortRequested = false;
    if (const int copy = Copy(); copy > 0) {
      ApplyMedianFilter(copy, work, count, false, centre);
      FreeSlot(copy);
    }
    break;
  }
  case 44: {
    const int spectrum = FFT2DForward(work, 0, 0);
    if (spectrum > 0 && IsUsedSlot(spectrum)) {
      // The transform may hand back the work slot itself. Replace would then free the work image,
      // so it is called for a different slot only.
      if (spectrum != work)
        Replace(spectrum);
      ComplexToAmplitudePhase(work);
    }
    break;
  }
  case 45: {
    // Mean 0, with the first value as standard deviation. Each valid pixel of each plane draws its
    // own number from the shared generator, which simply runs on, so the pattern is not repeated
    // from image to image.
    std::normal_distribution<float> noise(0.0f, static_cast<float>(P(1)));
    ForEachValid(work, [&](float v) { return v + noise(NoiseGenerator); });
    break;
  }
  default:
    break;
  }
  // RunSplit frees the work slot, so the range is renewed only if an image is still there.
  if (IsUsedSlot(work))
    UpdateMinMax(work);
}

// Applies the dark (code 11) or the flat (code 12) of the running step. The loaded image is
// remembered under the step number, so following images use it without reading the file again, and
// two calibration steps of a table can hold different files.
void TBatchEngine::RunCalibration(int code) {
  const int step = BatchCurrentStep;
  const std::string file = FileValue();
  // A reference, so the assignments to cached below change the cache entry itself.
  int &cached = CalibrationCache[S(std::clamp(step, 0, CalibrationCacheSize))];
  // A remembered number counts only while its slot is in use; otherwise the file is loaded again.
  int cal = cached > 0 && IsUsedSlot(cached) ? cached : -1;
  if (cal < 0) {
    cal = FindFreeSlot();
    if (cal < 1) {
      cached = -1;
      return;
    }
    if (!LoadQuietly(cal, file)) {
      host_->Message(NotLoadedMessage(file));
      // No slot is remembered after a failed load, so the next image tries the file again. The
      // current image stays uncalibrated.
      cached = -1;
      return;
    }
  }
  const bmenuitem &s = CurrentStep();
  if (code == 11) {
    SubtractImage(BatchWorkSlot, cal, s.Flags > 0, !s.Option.empty());
  } else {
    const int index = OptionIndexForTag(21);
    // A negative index means that the option was not found, and it must not reach OptionFlags; the
    // level is then not kept.
    const bool keepLevel = index >= 0 && OptionFlags[S(index)] != 0;
    DivideByFlat(BatchWorkSlot, BatchWorkSlot, cal, keepLevel, !s.Option.empty());
    if (keepLevel) {
      ComputeHistogram(BatchWorkSlot, true, true);
      AutoLevels(BatchWorkSlot, false);
    }
  }
  // The calibration image stays loaded only if the memory check passes. Otherwise its slot is
  // given back and the next image has to load the file anew.
  if (EnoughMemoryForSlot(cal)) {
    cached = cal;
  } else {
    FreeSlot(cal);
    cached = -1;
  }
}

// Loads display settings from the step's file, shifts their levels to the wanted range and then
// works the curve into the pixel data. If the settings cannot be loaded, the data stay untouched.
void TBatchEngine::RunHistogramFunction() {
  const int work = BatchWorkSlot;
  const bmenuitem &s = CurrentStep();
  if (!LoadDisplaySettings(work, FileValue(), false))
    return;
  TDisplaySettings &d = DisplaySettings[S(work)];
  const std::string &lowText = s.Values[1];
  // A second value starting with A in either case asks for automatic levels. It is tested before
  // P(2) and P(3), because such a text is no number and would raise the conversion error.
  if (!lowText.empty() && (lowText[0] == 'A' || lowText[0] == 'a')) {
    AutoLevels(work, true);
    CopyDisplayChannelSettings(work);
  } else {
    const double lo = P(2), hi = P(3);
    for (TChannelLevels &c : d.Channels) {
      // Black and White are taken into local values first, because map goes on using them while
      // the loop overwrites the channel's own fields.
      const double b = c.Black;
      // The lower limit avoids a division by zero when White equals Black.
      const double range = std::max(static_cast<double>(c.White) - b, 0.001);
      // Straight line that takes Black to lo and White to hi. With Black 100, White 1100, lo 0 and
      // hi 255, a value of 600 becomes 500 * 255 / 1000 = 127.5. Curve points and end points go
      // through the same line, so the curve keeps its shape relative to the levels.
      const auto map = [&](float v) { return static_cast<float>(lo + (v - b) * (hi - lo) / range); };
      for (TCurvePoint &pt : c.CurvePoints) {
        pt.X = map(pt.X);
        pt.Y = map(pt.Y);
      }
      c.CurveStart.X = map(c.CurveStart.X);
      c.CurveStart.Y = map(c.CurveStart.Y);
      c.CurveEnd.X = map(c.CurveEnd.X);
      c.CurveEnd.Y = map(c.CurveEnd.Y);
      c.Black = map(c.Black);
      c.White = map(c.White);
    }
  }
  ApplyDisplayCurveToData(work, P(4));
}

// Saves the three planes of a colour image as separate grey files and then frees the work slot. A
// grey image is freed without being saved here, so the caller must not expect a work image
// afterwards.
void TBatchEngine::RunSplit() {
  const int work = BatchWorkSlot;
  if (Img(work).IsColor) {
    const bool yuv = Img(work).ColorModel == 1;
    const std::string input = NamePart(CurrentInputName);
    const std::string ext = ResultExtension(TargetBaseName, TargetExtension);
    for (int p = 1; p <= 3; ++p) {
      const int slot = FindFreeSlot();
      if (slot < 1)
        break;
      // Starts from an empty image so that nothing from an earlier use of the slot gets into the
      // plane file.
      SlotImage[S(slot)] = FIT{};
      CopyPlane(work, p, slot, 1);
      FIT &img = Img(slot);
      img.IsColor = false;
      img.PlaneCount = 1;
      CopyHeader(work, slot);
      // The copied header belongs to the colour image, so it is turned into one for a single plane
      // after copying.
      MakeHeader2D(slot);
      CopyDisplaySettings(work, slot);
      DisplaySettings[S(slot)].PaletteMode = PaletteGrey;
      const std::string &prefix = yuv ? YuvPlaneFilePrefixes[S(p - 1)] : PlaneFilePrefixes[S(p - 1)];
      std::string name = input;
      // Only the last extension goes: "a.b.fit" becomes "a.b".
      if (const std::size_t dot = name.find_last_of('.'); dot != std::string::npos)
        name.erase(dot);
      // The parts are joined as they are, so TargetFolder has to end with its own separator.
      name = TargetFolder + prefix + name + ext;
      SlotFileName[S(slot)] = name;
      UpdateMinMax(slot);
      if (!SaveImage(slot, name))
        FileSaveFailed = true;
      // Freed in every round, so one spare slot is enough for all three planes.
      FreeSlot(slot);
    }
  }
  FreeSlot(work);
}

// Writes a slot in the format that the name's extension stands for and returns whether it worked.
// Failures are reported from here through SaveFailed, so callers need only act on the result.
bool TBatchEngine::SaveImage(int slot, const std::string &name) {
  const std::string upper = UpperExtension(name);
  // Only the first four characters of the extension take part in the choice.
  const char format = ResultFormat(upper.substr(0, std::min<std::size_t>(4, upper.size())));
  // The writers' own messages are held back: a full disk must not open one box per file. The
  // failure is named in the status window and told once in the run.
  std::string message;
  bool ok = false;
  try {
    ok = WithMessagesHeld(
        [&] {
          switch (format) {
          case 'B':
          case 'J':
          case 'P':
            // These three formats are written from SaveBitmap, a shared buffer that is filled anew
            // for each save. If it cannot be made, the save has failed and no writer is called.
            if (!SlotToBitmap(slot, SaveBitmap, 255.0f))
              return false;
            if (format == 'B')
              return WriteBmp(SaveBitmap, name);
            if (format == 'J')
              return WriteJpegFile(SaveBitmap, JpegQuality, !Img(slot).IsColor, name);
            {
              PngWriteOptions options;
              options.Interlaced = OptionFlags[S(OptionPngInterlaced)] != 0;
              return WritePng(SaveBitmap, name, options);
            }
          case 'T':
            return SaveTiff(slot, 2, name);
          default:
            // Every letter without a case of its own ends up as FITS.
            return SaveFits(slot, FitsSaveFormat, name, false, false);
          }
        },
        &message);
  } catch (const std::exception &) {
    // A standard exception counts as a failed save like any other, so the run can go on with the
    // next file. Text collected up to then is dropped.
    ok = false;
    message.clear();
  }
  if (!ok)
    SaveFailed(name, message, MoreInputAfterThis());
  return ok;
}

} // namespace quenlith
