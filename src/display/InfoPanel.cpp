/*
 * Supplies the texts and small pictures of the info panel. A reader copies the pixels around a
 * position, from an image slot or the PSF editor, into a TNeighbourhood with its statistics; the
 * statistics texts, the magnifier and the profile lines are then made from that copy alone, both
 * drawings scaled to its Min and Max. Star boxes take a separate path that formats, compares and
 * draws a TLockedpart. An update takes a request number first and can later check whether it is
 * still the current one.
 */
#include "display/InfoPanel.h"

#include "core/Language.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/PlaneNames.h"
#include "core/Slots.h"

#include <algorithm>
#include <cmath>

namespace quenlith {

bool InfoPanelBlank = false;
int InfoPanelRequest = 0;
std::array<std::string, 7> StarInfoTexts;
std::array<std::string, InfoTextCount> InfoPanelTexts = {
    "Locked PSF", "fwhmA:", "fwhmB:", "Flux:", "Mag:", "<L> to lock", "<M> rel Mag", "Abstand:", "rMag:"};

std::array<float, PsfEditorSize * PsfEditorSize> PsfEditorValues{};
bool PsfEditorShown = false;

// Entry 0 serves as the probe: without a translation for it all the present texts stay, with one
// every entry is replaced, even by an empty string.
void TranslateInfoPanelTexts() {
  if (!LangActive || LookupLangText(InfoTextLangId(0)).empty())
    return;
  for (int k = 0; k < InfoTextCount; ++k)
    InfoPanelTexts[static_cast<std::size_t>(k)] = LookupLangText(InfoTextLangId(k));
}

// Entry 0 also stands for the whole set here: once it ends in a space, a second call adds nothing.
// Translating replaces the texts, so the spaces have to be added after it.
void CompleteInfoPanelTexts() {
  if (!InfoPanelTexts[0].empty() && InfoPanelTexts[0].back() == ' ')
    return;
  for (std::string &t : InfoPanelTexts)
    t += ' ';
}

int BeginInfoPanelUpdate() {
  return ++InfoPanelRequest;
}

// Taking request 5 makes request 4 stale, so an older update can stop before it overwrites newer
// content. It also ends when its slot has been freed meanwhile; a slot below 1 skips that test.
bool InfoPanelUpdateCurrent(int request, int slot) {
  return request == InfoPanelRequest && (slot < 1 || IsUsedSlot(slot));
}

namespace {

// Maps min to 0 and max to 255: with 100..200 the value 160 gives 153. The span is the divisor, so
// callers must pass a max above min.
int Level(float v, float min, float max) {
  const double level = (static_cast<double>(v) - min) * 255.0 / (static_cast<double>(max) - min);
  return SafeRoundToInt(level, 0, 255);
}

std::size_t Cell(int x, int y) {
  return static_cast<std::size_t>(y * MagnifierSize + x);
}

// A three-plane image with another colour model does not count as RGB; it is drawn and measured
// from plane 1 alone.
bool RgbImage(const TNeighbourhood &nb) {
  return nb.PlaneCount == 3 && nb.ColorModel == 0;
}

// Does no bounds check; x and y must lie inside the allocated picture.
void PutRgb(Raster &picture, int x, int y, TColor c) {
  std::uint8_t *px =
      picture.Row(y) + static_cast<std::size_t>(x) * static_cast<std::size_t>(BytesPerPixel(picture.Format));
  px[0] = static_cast<std::uint8_t>(ColorRed(c));
  px[1] = static_cast<std::uint8_t>(ColorGreen(c));
  px[2] = static_cast<std::uint8_t>(ColorBlue(c));
  if (picture.Format == RasterFormat::Rgbx32)
    px[3] = 255;
}

void Fill(Raster &picture, TColor c) {
  for (int y = 0; y < picture.Height; ++y)
    for (int x = 0; x < picture.Width; ++x)
      PutRgb(picture, x, y, c);
}

} // namespace

// The centre may lie outside the image: cells beyond the border simply stay NoData. When the slot
// is unusable, nb is left untouched.
bool ReadNeighbourhood(int slot, int x, int y, TNeighbourhood &nb) {
  if (slot < 1 || !IsUsedSlot(slot))
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  nb.PlaneCount = std::clamp(img.PlaneCount, 1, 3);
  nb.ColorModel = img.ColorModel;
  const std::size_t size =
      static_cast<std::size_t>(std::max(img.Width, 0)) * static_cast<std::size_t>(std::max(img.Height, 0));
  const bool rgb = RgbImage(nb);
  // Mean and rms come from green for RGB and from plane 1 otherwise, while Min and Max span all
  // three RGB planes so that the colours share one scale.
  const int meanPlane = rgb ? 2 : 1;
  double sum = 0, sumSq = 0;
  int count = 0;
  // The bounds start inverted; if no usable value turns up they stay so, and the hi >= lo tests
  // below give 0 for both.
  float lo = 1e20f, hi = -1e20f;
  // Runs over all three planes even for a grey image, so values from an earlier read of nb are
  // cleared.
  for (int p = 1; p <= 3; ++p) {
    auto &dst = nb.Values[static_cast<std::size_t>(p - 1)];
    dst.fill(NoData);
    // A plane holding fewer than Width * Height values is left as NoData, which keeps the index
    // below within its data.
    if (p > nb.PlaneCount || PlaneLength(slot, p) < size)
      continue;
    const float *src = img.Planes[static_cast<std::size_t>(p)].data();
    for (int r = 0; r < MagnifierSize; ++r) {
      // 64-bit arithmetic keeps positions near the int limits from overflowing before the range
      // test.
      const std::int64_t iy = std::int64_t{y} - MagnifierRadius + r;
      if (iy < 0 || iy >= img.Height)
        continue;
      for (int c = 0; c < MagnifierSize; ++c) {
        const std::int64_t ix = std::int64_t{x} - MagnifierRadius + c;
        if (ix < 0 || ix >= img.Width)
          continue;
        const float v =
            src[static_cast<std::size_t>(iy) * static_cast<std::size_t>(img.Width) + static_cast<std::size_t>(ix)];
        // Stored before the validity test: the cell keeps its raw value, and only the statistics
        // skip no-data and non-finite values.
        dst[Cell(c, r)] = v;
        if (!IsValid(v) || !std::isfinite(v))
          continue;
        if (p == 1 || rgb) {
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
        if (p == meanPlane) {
          sum += v;
          sumSq += static_cast<double>(v) * v;
          ++count;
        }
      }
    }
  }
  nb.Count = count;
  nb.Mean = count > 0 ? sum / count : 0.0;
  // The spread about the mean, not the root of the mean square: values 1 and 3 give mean 2, 10 / 2
  // - 4 = 1 and rms 1.
  const double variance = count > 0 ? sumSq / count - nb.Mean * nb.Mean : 0.0;
  // Rounding can leave a flat neighbourhood a tiny negative variance.
  nb.Rms = variance > 0 ? std::sqrt(variance) : 0.0;
  nb.Min = hi >= lo ? lo : 0.0f;
  nb.Max = hi >= lo ? hi : 0.0f;
  return true;
}

// Gives the editor's square grid the form of a one-plane image, so the same texts and drawings
// work on it. The statistics follow the rules of ReadNeighbourhood; nb is untouched while the
// editor is not shown.
bool ReadPsfEditorNeighbourhood(int x, int y, TNeighbourhood &nb) {
  if (!PsfEditorShown)
    return false;
  nb.PlaneCount = 1;
  nb.ColorModel = 0;
  double sum = 0, sumSq = 0;
  int count = 0;
  float lo = 1e20f, hi = -1e20f;
  for (auto &plane : nb.Values)
    plane.fill(NoData);
  for (int r = 0; r < MagnifierSize; ++r) {
    const std::int64_t iy = std::int64_t{y} - MagnifierRadius + r;
    if (iy < 0 || iy >= PsfEditorSize)
      continue;
    for (int c = 0; c < MagnifierSize; ++c) {
      const std::int64_t ix = std::int64_t{x} - MagnifierRadius + c;
      if (ix < 0 || ix >= PsfEditorSize)
        continue;
      const float v = PsfEditorValues[static_cast<std::size_t>(iy * PsfEditorSize + ix)];
      nb.Values[0][Cell(c, r)] = v;
      if (!IsValid(v) || !std::isfinite(v))
        continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      sum += v;
      sumSq += static_cast<double>(v) * v;
      ++count;
    }
  }
  nb.Count = count;
  nb.Mean = count > 0 ? sum / count : 0.0;
  const double variance = count > 0 ? sumSq / count - nb.Mean * nb.Mean : 0.0;
  nb.Rms = variance > 0 ? std::sqrt(variance) : 0.0;
  nb.Min = hi >= lo ? lo : 0.0f;
  nb.Max = hi >= lo ? hi : 0.0f;
  return true;
}

// The label of the mean names the plane it was taken from. The order is fixed: mean, rms, max,
// min.
std::array<std::string, 4> StatisticsTexts(const TNeighbourhood &nb) {
  std::string mean;
  if (nb.PlaneCount == 3 && nb.ColorModel == 1)
    mean = "DCy: " + FormatGeneral(nb.Mean, 5);
  else if (nb.PlaneCount == 3)
    mean = GetLangText(393475, "DCg:") + " " + FormatGeneral(nb.Mean, 5);
  else
    mean = GetLangText(65795, "DC:") + " " + FormatGeneral(nb.Mean, 5);
  return {mean, GetLangText(131331, "rms:") + " " + FormatGeneral(nb.Rms, 5),
          GetLangText(196867, "max:") + " " + FormatGeneral(nb.Max, 5),
          GetLangText(262403, "min:") + " " + FormatGeneral(nb.Min, 5)};
}

void DrawMagnifier(const TNeighbourhood &nb, Raster &picture) {
  picture.Allocate(MagnifierSize, MagnifierSize, RasterFormat::Rgb24);
  Fill(picture, PanelFaceColour);
  const float min = nb.Min;
  // A flat neighbourhood gets a span of 1, which avoids a division by zero and draws its cells at
  // level 0.
  const float max = nb.Max > nb.Min ? nb.Max : nb.Min + 1.0f;
  const bool rgb = RgbImage(nb);
  for (int r = 0; r < MagnifierSize; ++r)
    for (int c = 0; c < MagnifierSize; ++c) {
      const float v1 = nb.Values[0][Cell(c, r)];
      // Without a valid plane 1 the cell keeps the panel colour; a gap in plane 2 or 3 of an RGB
      // image only counts as level 0.
      if (!IsValid(v1))
        continue;
      if (!rgb) {
        const int g = Level(v1, min, max);
        PutRgb(picture, c, r, MakeColor(g, g, g));
        continue;
      }
      int level[3];
      for (int p = 0; p < 3; ++p) {
        const float v = nb.Values[static_cast<std::size_t>(p)][Cell(c, r)];
        level[p] = IsValid(v) ? Level(v, min, max) : 0;
      }
      PutRgb(picture, c, r, MakeColor(level[0], level[1], level[2]));
    }
}

// Cuts through the centre cell, along the middle column when vertical, else the middle row.
// Returns how many entries of lines were filled; the others keep their old content.
int ProfileLines(const TNeighbourhood &nb, bool vertical, std::array<TProfileLine, 3> &lines) {
  const float min = nb.Min;
  const float max = nb.Max > nb.Min ? nb.Max : nb.Min + 1.0f;
  const bool rgb = RgbImage(nb);
  const int count = rgb ? 3 : 1;
  static constexpr TColor RgbColours[3] = {MakeColor(255, 0, 0), MakeColor(0, 0xC0, 0), MakeColor(0, 0, 255)};
  for (int p = 0; p < count; ++p) {
    TProfileLine &line = lines[static_cast<std::size_t>(p)];
    line.Colour = rgb ? RgbColours[p] : (nb.PlaneCount == 3 ? TColor{6316128} : TColor{0});
    for (int i = 0; i < MagnifierSize; ++i) {
      const float v =
          nb.Values[static_cast<std::size_t>(p)][vertical ? Cell(MagnifierRadius, i) : Cell(i, MagnifierRadius)];
      line.Valid[static_cast<std::size_t>(i)] = IsValid(v);
      const double scale = (ProfilePictureSize - 4) / 255.0;
      // Y grows downwards, so level 0 lies at 58 and brighter values above it. Invalid points also
      // get 58 and are told apart by Valid.
      line.Y[static_cast<std::size_t>(i)] =
          IsValid(v) ? 58 - static_cast<int>(std::nearbyint(scale * Level(v, min, max))) : 58;
    }
  }
  return count;
}

std::string FixedText(double v, int precision, int decimals) {
  if (!std::isfinite(v))
    return "-";
  return FormatFixedDigits(v, precision, decimals);
}

std::string MeasurePlaneName(const TLockedpart &box) {
  // Held within 1..3 before it becomes an index: 0 names the first plane and 7 the third.
  const std::size_t p = static_cast<std::size_t>(std::clamp(box.MeasurePlane, 1, 3) - 1);
  return box.ColorModel == 1 ? YuvPlaneLetters[p] : PlaneColourNames[p];
}

void FormatStarInfo(const TLockedpart &box) {
  StarInfoTexts[0] = box.FileName;
  if (box.PlaneCount > 1)
    StarInfoTexts[0] += "  " + MeasurePlaneName(box);
  // The centroid counts from the box corner, so BoxX 100 and CentroidX 15.25 give 115.25.
  StarInfoTexts[1] = FixedText(static_cast<double>(box.BoxX) + box.CentroidX, 6, 2);
  StarInfoTexts[2] = FixedText(static_cast<double>(box.BoxY) + box.CentroidY, 6, 2);
  StarInfoTexts[3] = FixedText(box.FwhmA, 4, 2);
  StarInfoTexts[4] = FixedText(box.FwhmB, 4, 2);
  StarInfoTexts[5] = FixedText(box.Flux, 9, 2);
  // The logarithm needs a positive flux: 100 gives -5, while zero, negative or NaN gives "-".
  StarInfoTexts[6] = box.Flux > 0 ? FixedText(-2.5 * std::log10(static_cast<double>(box.Flux)), 4, 2) : "-";
}

// The magnitude is the comparison star's minus the locked one's, so a brighter comparison star
// gives a negative value: fluxes 1000 and 100 give -7.5 + 5 = -2.5. Both texts stay as they were
// when either flux is not positive, NaN included.
bool CompareStars(const TLockedpart &locked, const TLockedpart &comparison, std::string &relMag,
                  std::string &distance) {
  if (!(locked.Flux > 0) || !(comparison.Flux > 0))
    return false;
  const double mag =
      -2.5 * std::log10(static_cast<double>(comparison.Flux)) - -2.5 * std::log10(static_cast<double>(locked.Flux));
  const double dx = (locked.BoxX + static_cast<double>(locked.CentroidX)) -
                    (comparison.BoxX + static_cast<double>(comparison.CentroidX));
  const double dy = (locked.BoxY + static_cast<double>(locked.CentroidY)) -
                    (comparison.BoxY + static_cast<double>(comparison.CentroidY));
  relMag = FixedText(mag, 4, 2);
  distance = FixedText(std::sqrt(dx * dx + dy * dy), 4, 2);
  return true;
}

// Changed acts as the redraw request: when it is clear, picture and axis keep their last content
// and the result is false. A caller that passes another radiusSq or other fitMarks must set it to
// see the effect.
bool DrawStarBox(TLockedpart &box, int radiusSq, Raster &picture, const std::uint8_t *fitMarks, TStarAxis &axis) {
  if (!box.Changed)
    return false;
  axis = TStarAxis{};
  const bool central = box.DisplaySize == 16;
  // The central view shows box cells 8..22, the full one 0..30; both have cell 15 in the middle.
  const int n = central ? 15 : 31;
  const int offset = central ? 8 : 0;
  picture.Allocate(n, n, RasterFormat::Rgbx32);
  Fill(picture, PanelFaceColour);
  // A box without a value range shows only the background, yet still counts as drawn and clears
  // Changed.
  if (box.Max > box.Min) {
    const int planes = std::clamp(box.PlaneCount, 1, 3);
    const int plane = std::clamp(box.MeasurePlane, 1, planes);
    const bool grey = planes == 1 || box.ColorModel == 1 || fitMarks != nullptr;
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) {
        const int bx = offset + c, by = offset + r;
        // The circle's edge is excluded: with radiusSq 49 a cell exactly 7 away from (15, 15)
        // stays background.
        if ((bx - 15) * (bx - 15) + (by - 15) * (by - 15) >= radiusSq)
          continue;
        const float v = box.At(plane, bx, by);
        if (!IsValid(v))
          continue;
        if (grey) {
          const int g = Level(v, box.Min, box.Max);
          if (!fitMarks) {
            PutRgb(picture, c, r, MakeColor(g, g, g));
          } else {
            // Blue keeps the level while red and green are halved and raised by 64 per mark: level
            // 200 gives 100 unmarked, 164 for mark 1, and 255 for mark 3 after the cap. Marks are
            // indexed by box cell, so the array covers the full box in the central view too.
            const int rg = std::min(g / 2 + 64 * fitMarks[by * StarBoxSize + bx], 255);
            PutRgb(picture, c, r, MakeColor(rg, rg, g));
          }
          continue;
        }
        int level[3];
        for (int p = 1; p <= 3; ++p) {
          const float pv = box.At(p, bx, by);
          level[p - 1] = IsValid(pv) ? Level(pv, box.Min, box.Max) : 0;
        }
        PutRgb(picture, c, r, MakeColor(level[0], level[1], level[2]));
      }
    if (fitMarks && std::isfinite(box.Angle) && std::isfinite(box.CentroidX) && std::isfinite(box.CentroidY)) {
      // Half the picture size to each side of the centroid along Angle (radians): 7.5 for n = 15.
      // Subtracting offset turns box cells into picture pixels, and the ends may lie outside the
      // picture.
      const double ca = std::cos(box.Angle) * n / 2, sa = std::sin(box.Angle) * n / 2;
      axis.Shown = true;
      axis.X0 = SafeRoundToInt(box.CentroidX - ca - offset, -1000, 1000);
      axis.Y0 = SafeRoundToInt(box.CentroidY - sa - offset, -1000, 1000);
      axis.X1 = SafeRoundToInt(box.CentroidX + ca - offset, -1000, 1000);
      axis.Y1 = SafeRoundToInt(box.CentroidY + sa - offset, -1000, 1000);
    }
  }
  box.Changed = false;
  return true;
}

} // namespace quenlith
