/*
 * Loads a camera raw file into an image slot as float planes with header cards and display levels.
 * LoadCameraRaw has DecodeRawFile fill a TRawImage, copies the metadata into the slot's FIT and
 * its header, and passes the 16-bit samples to RawBufferToPlanes. That step expects the slot's
 * size, colour flag and RawBias to be set already. At full size it also counts the sample values
 * while converting, and DisplayFromCounts derives the statistics from the counts; previews and
 * slot 0 get theirs from the finished planes. The size and shrink globals are shared state that
 * successive loads overwrite.
 */
#include "formats/CameraRaw.h"

#include "core/AsciiText.h"
#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/PlaneScan.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "formats/ColourSensorServices.h"
#include "formats/PlaneAllocation.h"
#include "formats/RawDecoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <vector>

namespace quenlith {

// The decoder's buffer size, before a colour picture loses its border. LoadCameraRaw sets it only
// after a successful decode, so a failed one leaves the sizes of an earlier file, whereas
// RawShrink is reset before decoding.
int RawImageWidth = 0;
int RawImageHeight = 0;
int RawShrink = 0;

namespace {

// What a mosaic without "RScale" loses: the scaled values of the decoder start near 0,
// and the fixed offset has always been taken off them.
constexpr float ScaledMosaicBias = 300.0f;
// A colour picture loses one pixel on each side, so 3 is the smallest side that leaves anything.
constexpr int MinRawSide = 3;
constexpr int MaxRawSide = 40000;
constexpr std::size_t InstrumentLength = 68;
// Shape of the 280 x 186 preview box; comparing a picture with it tells which side limits the
// scale.
constexpr double PreviewAspect = 280.0 / 186.0;

// The decoder's messages end with the file's name without its folder.
std::string NameWithoutFolder(const std::string &fileName) {
  const std::size_t slash = fileName.find_last_of('/');
  return slash == std::string::npos ? fileName : fileName.substr(slash + 1);
}

std::string DecoderErrorText(int code, const std::string &fileName) {
  if (LangActive)
    return LookupLangText(16649) + std::to_string(code) + LookupLangText(16905) + "\r\n" + NameWithoutFolder(fileName);
  return "Fehler " + std::to_string(code) + " beim öffnen der Datei\r\n" + NameWithoutFolder(fileName);
}

// For a file that was decoded but whose samples could not be turned into planes, so there is no
// decoder code to show.
std::string ConversionErrorText(const std::string &fileName) {
  if (LangActive)
    return LookupLangText(16649) + LookupLangText(16905) + "\r\n" + NameWithoutFolder(fileName);
  return "Fehler beim öffnen der Datei\r\n" + NameWithoutFolder(fileName);
}

// "Raw Bild geladen, nur Bias [] subtrahiert" with the bias put right after the "[".
std::string BiasHistoryText(std::uint32_t bias) {
  // A bias of 128 gives "[128]". A translated text without a "[" gets the number appended instead,
  // so the value is not lost.
  std::string text = GetLangText(167838465, "Raw Bild geladen, nur Bias [] subtrahiert");
  const std::size_t open = text.find('[');
  const std::string value = std::to_string(bias);
  if (open == std::string::npos)
    return text + " " + value;
  return text.insert(open + 1, value);
}

void InsertMetadataCards(int slot, const TRawMetaData &m) {
  // -1 means that the file has no time stamp; the date cards are then left out.
  if (m.TimeStamp != -1)
    InsertDateTimeCards(slot, UnixTimeToDateTime(m.TimeStamp));
  // Maker and model come from the file: the card routines make them plain ASCII, double
  // their quotes and keep the card within 80 columns.
  const std::string instrument = m.Maker.empty() ? m.Model : m.Maker + " " + m.Model;
  InsertInstrumentCard(slot, MakeAsciiShortString(instrument, static_cast<int>(InstrumentLength)));
  // Date and instrument cards do not depend on Valid, the exposure data and the artist do. Each
  // number must also be positive and finite, which keeps zeros, infinities and NaN out of the
  // header.
  if (m.Valid <= 0)
    return;
  if (m.Exposure > 0 && std::isfinite(m.Exposure))
    InsertHeaderCard(slot, "EXPTIME =  " + FormatHeaderExponent(m.Exposure));
  if (m.Iso > 0 && std::isfinite(m.Iso))
    InsertHeaderCard(slot, "COMMENT    ISO " + FormatFixed(m.Iso, 0));
  if (m.Aperture > 0 && std::isfinite(m.Aperture))
    InsertHeaderCard(slot, "COMMENT    Aperture " + FormatFixed(m.Aperture, 1));
  if (m.FocalLength > 0 && std::isfinite(m.FocalLength))
    InsertHeaderCard(slot, "COMMENT    Focal Length " + FormatFixed(m.FocalLength, 0));
  if (!m.Artist.empty())
    InsertAuthorCard(slot, m.Artist);
}

// The clamp comes first because converting a double outside the int range is undefined. In the
// default rounding mode halves go to the even neighbour, so 2.5 gives 2.
int RoundToInt(double v) {
  return static_cast<int>(std::nearbyint(std::clamp(v, -2.0e9, 2.0e9)));
}

// The half-size preview: output row r takes buffer row round(r * step) + 1 from column 1;
// along the row an accumulator adds step after each pixel and the source moves on by its
// rounded whole part. Rows and columns past the buffer's end take its last one.
void FillPreview(FIT &img, const TRawImage &raw, int samples, int width, int height) {
  const std::uint16_t *pixels = raw.Pixels();
  const int bufferWidth = raw.Meta.Width;
  const int bufferHeight = raw.Meta.Height;
  const auto pixelStep = static_cast<std::size_t>(raw.PixelStep());
  int pw = 0;
  int ph = 0;
  RawPreviewSize(width, height, pw, ph);
  // Source pixels per preview pixel, taken from the side that fills the box and used in both
  // directions. For 4290 x 2860 the ratio is 1.5, so the height decides: 2860 / 186 is about
  // 15.38.
  const double step = static_cast<double>(width) / height <= PreviewAspect ? static_cast<double>(height) / ph
                                                                           : static_cast<double>(width) / pw;
  const std::size_t n = static_cast<std::size_t>(pw) * static_cast<std::size_t>(ph);
  // Each swap puts a new plane of n pixels into the slot; the old one goes away with the
  // temporary.
  for (int p = 1; p <= samples; ++p)
    Plane(n).swap(img.Planes[static_cast<std::size_t>(p)]);
  for (int r = 0; r < ph; ++r) {
    const int row = std::min(RoundToInt(r * step) + 1, bufferHeight - 1);
    const std::uint16_t *src = pixels + static_cast<std::size_t>(row) * raw.RowStep();
    int col = std::min(1, bufferWidth - 1);
    double acc = 0;
    for (int c = 0; c < pw; ++c) {
      const std::size_t o = static_cast<std::size_t>(r) * static_cast<std::size_t>(pw) + static_cast<std::size_t>(c);
      for (int p = 1; p <= samples; ++p)
        img.Planes[static_cast<std::size_t>(p)][o] =
            static_cast<float>(src[static_cast<std::size_t>(col) * pixelStep + static_cast<std::size_t>(p - 1)]);
      // The rounding remainder is carried along, so errors do not add up. With a step of 1.4 the
      // first move is 1 and leaves 0.4; the next sum, 1.8, moves 2 and leaves -0.2. For small
      // steps k can be 0, and the column is then repeated.
      acc += step;
      const int k = RoundToInt(acc);
      if (k > 0) {
        col = std::min(col + k, bufferWidth - 1);
        acc -= k;
      }
    }
  }
  img.Width = pw;
  img.Height = ph;
}

} // namespace

// Turns seconds since 1 January 1970 into days with a fraction, that date being day 25569: 43200
// seconds give 25569.5.
double UnixTimeToDateTime(std::int64_t seconds) {
  return static_cast<double>(seconds) / 86400.0 + 25569.0;
}

// Fits the picture into 280 x 186 and keeps its shape: 3000 x 2000 gives 279 x 186, 4000 x 2000
// gives 280 x 140. An empty picture gives 0 x 0. Small pictures are enlarged to the box as well.
void RawPreviewSize(int width, int height, int &previewWidth, int &previewHeight) {
  if (width < 1 || height < 1) {
    previewWidth = previewHeight = 0;
    return;
  }
  if (static_cast<double>(width) / height <= PreviewAspect) {
    previewHeight = 186;
    previewWidth = RoundToInt(static_cast<double>(width) * 186.0 / height);
  } else {
    previewWidth = 280;
    previewHeight = RoundToInt(static_cast<double>(height) * 280.0 / width);
  }
  // A sliver (3 x 40000) still gets one pixel across.
  previewWidth = std::max(previewWidth, 1);
  previewHeight = std::max(previewHeight, 1);
}

// The source has four samples a pixel, of which the fourth is skipped. A null p2 asks for a grey
// row made from the first sample alone; if p2 is given, p3 must be too.
void RawRowToPlanesPlain(const std::uint16_t *src, float *p1, float *p2, float *p3, int count, float bias) {
  if (!p2) {
    for (int x = 0; x < count; ++x)
      p1[x] = static_cast<float>(src[4 * x]) - bias;
    return;
  }
  for (int x = 0; x < count; ++x) {
    p1[x] = static_cast<float>(src[4 * x]) - bias;
    p2[x] = static_cast<float>(src[4 * x + 1]) - bias;
    p3[x] = static_cast<float>(src[4 * x + 2]) - bias;
  }
}

namespace {

// The 16-bit samples of every plane counted as they are converted: band by band into
// tables of their own (summed in band order, the same on any number of workers), so that
// extremes, histograms and the automatic levels come from the counts and no pass over the
// planes is needed. A band for every SampleValues pixels, at most CountedBands, keep the
// tables small beside the planes.
constexpr std::size_t SampleValues = 65536;
constexpr int CountedBands = 16;

// Planes stays 0 when nothing is counted, and RawBufferToPlanes tests exactly that. With a table
// for each band, workers do not share counters and need no locks.
struct TSampleCounts {
  int Planes = 0;
  int Bands = 0;
  // At most 16 bands x 3 planes x 65536 counters of 4 bytes, 12 MiB. A counter cannot overflow, as
  // even 40000 x 40000 pixels are fewer than 2^32.
  std::vector<std::uint32_t> Band; // [band][plane][value]

  // Planes count from 0 here but from 1 in the slot, hence the p - 1 in DisplayFromCounts.
  std::uint32_t *Of(int band, int plane) {
    return Band.data() +
           (static_cast<std::size_t>(band) * static_cast<std::size_t>(Planes) + static_cast<std::size_t>(plane)) *
               SampleValues;
  }
  // The counts of one plane over all bands.
  std::vector<std::uint64_t> Total(int plane) {
    std::vector<std::uint64_t> total(SampleValues, 0);
    for (int b = 0; b < Bands; ++b) {
      const std::uint32_t *counts = Of(b, plane);
      for (std::size_t k = 0; k < SampleValues; ++k)
        total[k] += counts[k];
    }
    return total;
  }
};

// src must point at the plane's own sample of the first pixel. A 16-bit sample is itself the
// index, so it cannot leave the table.
void CountRow(const std::uint16_t *src, std::size_t pixelStep, int count, std::uint32_t *counts) {
  for (int x = 0; x < count; ++x)
    ++counts[src[static_cast<std::size_t>(x) * pixelStep]];
}

// What ResetDisplaySettings(slot, 0), ComputeHistogram(slot, false, false) and
// AutoLevels(slot, false) give, from the counts of the samples whose planes hold
// sample - bias.
void DisplayFromCounts(int slot, TSampleCounts &counts, float bias) {
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  // values[k] is what the conversion made of sample k. Formula and bias must stay the same as in
  // the row converters, or the statistics would no longer describe the planes.
  std::vector<float> values(SampleValues);
  for (std::size_t k = 0; k < SampleValues; ++k)
    values[k] = static_cast<float>(k) - bias;
  std::array<std::vector<std::uint64_t>, 4> totals;
  for (int p = 1; p <= counts.Planes; ++p)
    totals[static_cast<std::size_t>(p)] = counts.Total(p - 1);
  // Runs a plan over the 65536 possible values weighted by their counts, so the cost does not grow
  // with the picture.
  const auto scan = [&](int p, const TScanPlan &plan) {
    return ScanValueCounts(values.data(), totals[static_cast<std::size_t>(p)].data(), SampleValues, plan);
  };
  std::array<TPlaneExtremes, 4> extremes{};
  for (int p = 1; p <= counts.Planes; ++p) {
    TScanPlan plan;
    plan.Extremes = true;
    extremes[static_cast<std::size_t>(p)] = ExtremesOf(scan(p, plan).Totals);
  }
  // From here the steps keep the order of the path over the planes in RawBufferToPlanes: display
  // reset, histogram, levels. The histogram scan has to wait for its predicted axes.
  StoreSlotExtremes(slot, extremes);
  ResetDisplayLevels(slot, 0);
  std::array<THistogramAxis, 4> axes{};
  PredictHistogramAxes(slot, false, axes);
  std::vector<TCountedCells> counted;
  for (int p = 1; p <= counts.Planes; ++p) {
    TScanPlan plan;
    plan.Axes = 1;
    plan.Axis[0] = axes[static_cast<std::size_t>(p)];
    counted.push_back({p, plan.Axis[0], scan(p, plan).Totals.Cells[0]});
  }
  ComputeHistogramWith(slot, false, counted);
  const int brightness = BrightnessPlane(slot);
  const float min = img.PlaneMin[static_cast<std::size_t>(brightness)];
  const float max = img.PlaneMax[static_cast<std::size_t>(brightness)];
  // Only the brightness plane needs quantiles. Their bins are scaled by its minimum and maximum,
  // so this scan cannot be merged with the one that finds the extremes.
  TScanPlan plan;
  plan.Quantiles = CurrentQuantileRule();
  plan.QuantileMin = min;
  plan.QuantileScale = QuantileScaleFor(min, max);
  const TPlaneScan quantiles = scan(brightness, plan);
  TQuantileLevels levels;
  PlaneQuantilesFromBins(slot, brightness, quantiles.QuantileBins.data(), quantiles.Totals.QuantileTotal, min, max,
                         AutoLevelsLowPercent(), AutoLevelsHighPercent(), levels);
  AutoLevelsWith(slot, false, levels);
}

} // namespace

// For buffers of one sample a pixel. Nothing is clamped: a sample of 250 with a bias of 300
// becomes -50.
void RawMosaicRowToPlanePlain(const std::uint16_t *src, float *dst, int count, float bias) {
  for (int x = 0; x < count; ++x)
    dst[x] = static_cast<float>(src[x]) - bias;
}

bool RawBufferToPlanes(int slot, const TRawImage &raw, bool subtractBias, bool halfSize) {
  if (!IsSlotNumber(slot))
    return false;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  float bias = ScaledMosaicBias;
  if (subtractBias) {
    // The slot's own bias replaces the fixed offset. It is cleared once taken over, so that it is
    // not subtracted a second time, and a bias of 0 leaves no history card.
    bias = static_cast<float>(img.RawBias);
    if (img.RawBias != 0)
      InsertHeaderCard(slot, "HISTORY " + BiasHistoryText(img.RawBias));
    img.RawBias = 0;
  }
  TSampleCounts counts;
  try {
    const std::uint16_t *pixels = raw.Pixels();
    const int bufferWidth = raw.Meta.Width;
    const int bufferHeight = raw.Meta.Height;
    // Rows are addressed with the slot's size, so it must equal the buffer's; otherwise the loops
    // would read beyond the samples.
    if (!pixels || img.Width != bufferWidth || img.Height != bufferHeight || img.Width < MinRawSide ||
        img.Width > MaxRawSide || img.Height < MinRawSide || img.Height > MaxRawSide)
      return false;
    // A buffer of one sample a pixel holds a mosaic's sensor values.
    if (raw.PixelStep() != 4 && (raw.PixelStep() != 1 || img.IsColor))
      return false;
    // A colour picture loses its outer pixels, whose demosaicing lacks neighbours.
    const int border = img.IsColor ? 1 : 0;
    const int samples = img.IsColor ? 3 : 1;
    img.PlaneCount = samples;
    // With a border of 1, a 6000 x 4000 buffer gives planes of 5998 x 3998.
    const int width = img.Width - 2 * border;
    const int height = img.Height - 2 * border;
    SlotUsed[static_cast<std::size_t>(slot)] = true;

    if (halfSize) {
      FillPreview(img, raw, samples, width, height);
    } else {
      // A picture too large for memory takes the same way out as a failed allocation: the handler
      // below empties the planes and returns false.
      const std::uint64_t n = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
      if (!FitsInMemory(n * sizeof(float) * static_cast<std::uint64_t>(samples)))
        throw std::bad_alloc();
      for (int p = 1; p <= samples; ++p)
        AllocatePlane(img.Planes[static_cast<std::size_t>(p)], static_cast<std::size_t>(n));
      // A grey picture empties planes 2 and 3, which may still hold an earlier colour picture.
      for (int p = samples + 1; p <= 3; ++p)
        Plane().swap(img.Planes[static_cast<std::size_t>(p)]);
      float *p1 = img.Planes[1].data();
      float *p2 = samples == 3 ? img.Planes[2].data() : nullptr;
      float *p3 = samples == 3 ? img.Planes[3].data() : nullptr;
      const bool sse = UseSSE2 && !PlainPathsForced();
      const auto convert = sse ? RawRowToPlanesSse : RawRowToPlanesPlain;
      const auto convertMosaic = sse ? RawMosaicRowToPlaneSse : RawMosaicRowToPlanePlain;
      const std::size_t rowStep = raw.RowStep();
      const auto pixelStep = static_cast<std::size_t>(raw.PixelStep());
      // The slot's statistics come from the counts where the slot keeps statistics.
      const int bandCount = static_cast<int>(std::clamp<std::uint64_t>(n / SampleValues, 1, CountedBands));
      const int grain = (height + bandCount - 1) / bandCount;
      const TRowBands bands = SplitRows(0, height, grain);
      // For slot 0 counts.Planes stays 0, which turns off the counting loop below and later
      // selects the statistics over the planes.
      if (slot > 0) {
        counts.Planes = samples;
        counts.Bands = bands.Count;
        counts.Band.assign(static_cast<std::size_t>(bands.Count) * static_cast<std::size_t>(samples) * SampleValues, 0);
      }
      ParallelRows(
          0, height,
          [&](int first, int end) {
            // Finds the counting table for this block of rows. ParallelRows must get the same
            // range and grain as SplitRows, or two workers could end up counting in one table.
            const int band = (first - bands.Begin) / bands.Height;
            for (int y = first; y < end; ++y) {
              const std::size_t o = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
              // y counts rows of the result; the source starts one row down and one pixel in when
              // there is a border.
              const std::uint16_t *src = pixels + static_cast<std::size_t>(y + border) * rowStep +
                                         static_cast<std::size_t>(border) * pixelStep;
              if (pixelStep == 1)
                convertMosaic(src, p1 + o, width, bias);
              else
                convert(src, p1 + o, p2 ? p2 + o : nullptr, p3 ? p3 + o : nullptr, width, bias);
              for (int p = 0; p < counts.Planes; ++p)
                CountRow(src + p, pixelStep, width, counts.Of(band, p));
            }
          },
          grain);
      // The slot takes the reduced size only now, because until here its size was that of the
      // buffer. FillPreview does the same for its own size.
      img.Width = width;
      img.Height = height;
    }
  } catch (const std::bad_alloc &) {
    for (auto &p : img.Planes)
      Plane().swap(p);
    return false;
  }
  img.Derived = false;
  if (counts.Planes > 0 && !halfSize) {
    DisplayFromCounts(slot, counts, bias);
  } else {
    ResetDisplaySettings(slot, 0);
    ComputeHistogram(slot, false, false);
    AutoLevels(slot, false);
  }
  return true;
}

// A full load reports errors in a dialog. halfSize makes a preview and keeps quiet about decoding
// and conversion errors. identifyOnly stops after the header cards, and its result says whether
// the file has a time stamp.
bool LoadCameraRaw(int slot, const std::string &fileName, bool colorInterpolate, bool halfSize, bool identifyOnly) {
  if (CountImages() >= SlotLimit || !IsSlotNumber(slot)) {
    MessageDialog(GetLangText(8969, "Es sind zu viele Bilder geöffnet"));
    return false;
  }
  SlotFileName[static_cast<std::size_t>(slot)] = fileName;
  RawShrink = 0;
  const bool unscaled = OptionFlags[OptionRawUnscaled] != 0;
  const bool highlight = OptionFlags[OptionRawHighlight] != 0;
  TRawDecodeOptions options;
  options.ColorInterpolate = colorInterpolate;
  options.Unscaled = unscaled;
  options.IdentifyOnly = identifyOnly;
  // Identifying takes precedence over the half-size request, as no pixels are wanted then.
  // Highlight handling in the decoder is requested only for scaled values.
  options.HalfSize = !identifyOnly && halfSize;
  if (options.HalfSize)
    RawShrink = 2;
  options.Highlights = !unscaled && highlight;

  // The decoder's picture is released when this ends, on every way out.
  TRawImage raw;
  if (DecodeRawFile(fileName, options, raw) != 0) {
    if (!halfSize)
      MessageDialog(DecoderErrorText(raw.ErrorCode, fileName), DialogKind::Error);
    return false;
  }

  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const TRawMetaData &m = raw.Meta;
  img.IsRawMosaic = !colorInterpolate;
  RawImageWidth = m.Width;
  RawImageHeight = m.Height;
  RawShrink = m.Shrink;
  img.CfaPattern = m.Filters;
  // Entries that are not finite become 0, so that no NaN gets into the slot's matrix.
  for (std::size_t i = 0; i < 9; ++i)
    img.CameraXyz[i] = std::isfinite(m.CameraXyz[i]) ? static_cast<float>(m.CameraXyz[i]) : 0.0f;
  img.RawBias = m.Black;
  if (!colorInterpolate) {
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t c = 0; c < 4; ++c)
        img.CameraMatrix[r][c] = static_cast<float>(m.CameraMatrix[r][c]);
    if (unscaled)
      for (std::size_t c = 0; c < 4; ++c)
        img.WhiteBalance[c] = static_cast<float>(m.WhiteBalance[c]);
  }
  // Written as a negated comparison so that NaN is replaced too; w < 0.01f would let it through.
  // Factors that are tiny, zero or negative become 1.
  for (float &w : img.WhiteBalance)
    if (!(w >= 0.01f))
      w = 1.0f;

  // RawBufferToPlanes compares this size with the buffer and takes the number of planes from
  // IsColor, so all three must be set before it runs.
  img.IsColor = colorInterpolate;
  img.Width = RawImageWidth;
  img.Height = RawImageHeight;
  CreateBasicHeader(slot);
  InsertMetadataCards(slot, m);
  if (identifyOnly)
    return m.TimeStamp != -1;

  // Only an unscaled mosaic has the file's own black level subtracted; other loads lose the fixed
  // offset.
  const bool ok = RawBufferToPlanes(slot, raw, !colorInterpolate && unscaled, halfSize);
  if (halfSize)
    return ok;
  if (!ok)
    MessageDialog(ConversionErrorText(fileName), DialogKind::Error);
  else if (highlight)
    RecoverHighlightsService(slot, -1);
  return ok;
}

// Full load with the demosaicing choice taken from the options. RawBufferToPlanes handles a lack
// of memory only during the conversion itself; if it strikes in DisplayFromCounts, for example,
// the exception ends here as false without a message.
bool LoadCameraRawFile(int slot, const std::string &fileName) {
  try {
    return LoadCameraRaw(slot, fileName, OptionFlags[OptionRawInterpolation] != 0, false, false);
  } catch (const std::bad_alloc &) {
    return false;
  }
}

} // namespace quenlith
