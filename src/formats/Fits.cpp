#include "formats/Fits.h"

#include "core/AsciiText.h"
#include "core/Cpu.h"
#include "core/DisplayOptions.h"
#include "core/DisplaySettings.h"
#include "core/FileReplace.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/PlaneScan.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "formats/FitsRows.h"
#include "formats/InFile.h"
#include "formats/PlaneAllocation.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlith {

int PreviewSourceWidth = 0;
int PreviewSourceHeight = 0;

namespace {

constexpr std::size_t BlockSize = 2880;
constexpr std::size_t CardsPerBlock = BlockSize / FitsCardLength;
// A header longer than this (about 100000 cards) is not a header; a non-FITS file is
// never read whole.
constexpr std::size_t MaxHeaderBlocks = 2880;
// Rows are converted in pieces of about this many bytes.
constexpr std::size_t ChunkBytes = 1 << 18;

const char *const DynamicRangeQuestion =
    "Die Bilddynamik ist sehr gro\xC3\x9F und mit 16 Bit k\xC3\xB6nnen Verluste beim "
    "Speichern auftreten. Soll das Bild mit 32 Bit gespeichert werden?";

bool FitsFlipRows() {
  return OptionSet(OptionFitsFlipRows);
}

FIT &Img(int slot) {
  return SlotImage[static_cast<size_t>(slot)];
}
TDisplaySettings &Display(int slot) {
  return DisplaySettings[static_cast<size_t>(slot)];
}

// The name follows the text, so that of several files the one that failed is known.
void ShowHeaderMessage(const std::string &fileName) {
  MessageDialog(GetLangText(13577, "Der Header konnte nicht erkannt werden!") + "\n" + fileName, DialogKind::Error);
}

void ShowWriteFailure(const std::string &fileName) {
  MessageDialog("Die Datei " + fileName + "\n konnte nicht gespeichert werden.", DialogKind::Error);
}

// ---------------------------------------------------------------- cards

std::string_view Cols(std::string_view card, std::size_t first, std::size_t count) {
  if (card.size() < first)
    return {};
  return card.substr(first - 1, count);
}

bool KeyIs(std::string_view card, std::string_view key8) {
  return card.substr(0, 8) == key8;
}

// Header bytes outside printable ASCII become blanks, so that every column stays where it was.
void MakePrintable(std::string &card) {
  for (char &c : card)
    if (c < 32 || c > 126)
      c = ' ';
}

bool ParseNumber(std::string_view text, double &value) {
  return TryStrToFloatAnySep(text, value) && std::isfinite(value);
}

// What the header says about the data.
struct TFitsLayout {
  int Bitpix = 0;
  int Naxis = -1; // -1: no NAXIS card
  std::int64_t Width = 1;
  std::int64_t Height = 1;
  std::int64_t Depth = 1; // NAXIS3 of a colour image
  bool IsColor = false;
  double Bzero = 0;
  double Bscale = 1;
  // BLANK keyword: in integer files the stored value of no-data pixels, in float files
  // (where it is not standard) a physical value.
  bool BlankSeen = false;
  bool BlankIsInteger = false;
  std::int64_t BlankStored = 0;
  double BlankValue = 1e-30;
  // "COMMENT BLANK ": the physical value of no-data pixels in the program's float files.
  bool CommentBlankSeen = false;
  double CommentBlankValue = 0;
  double MasterDarkRms = 0;
  std::array<std::string, 3> Qnhp;
  bool HistParSeen = false;
  double HistParBlack = 0, HistParWhite = 1, HistParGamma = 1;
  int HistParType = 0;
};

void ReadHistParCard(TFitsLayout &layout, std::string_view card) {
  double black = 0, white = 0, gamma = 0;
  if (!ParseNumber(Cols(card, 23, 8), black) || !ParseNumber(Cols(card, 36, 8), white) ||
      !ParseNumber(Cols(card, 49, 4), gamma))
    return;
  layout.HistParSeen = true;
  layout.HistParBlack = black;
  layout.HistParWhite = white;
  layout.HistParGamma = gamma;
  layout.HistParType = Cols(card, 58, 1) == "1" ? 1 : 0;
}

// Interprets one card. A thumbnail read (full false) looks only at the size cards.
void InterpretCard(TFitsLayout &layout, std::string_view card, bool full) {
  std::int64_t v = 0;
  if (KeyIs(card, "BITPIX  ")) {
    layout.Bitpix = HeaderCardInt(card);
  } else if (KeyIs(card, "NAXIS   ")) {
    layout.Naxis = TryHeaderCardInt64(card, v) && v >= 0 && v <= 999 ? static_cast<int>(v) : 0;
    if (layout.Naxis == 3)
      layout.IsColor = true;
  } else if (KeyIs(card, "NAXIS1  ")) {
    layout.Width = TryHeaderCardInt64(card, v) ? v : 0;
  } else if (KeyIs(card, "NAXIS2  ")) {
    layout.Height = TryHeaderCardInt64(card, v) ? v : 0;
  } else if (KeyIs(card, "NAXIS3  ")) {
    if (layout.IsColor)
      layout.Depth = TryHeaderCardInt64(card, v) ? v : 0;
  } else if (!full) {
    return;
  } else if (KeyIs(card, "BZERO   ")) {
    layout.Bzero = HeaderCardFloat(card, 0);
  } else if (KeyIs(card, "BSCALE  ")) {
    layout.Bscale = HeaderCardFloat(card, 1);
  } else if (KeyIs(card, "BLANK   ")) {
    layout.BlankSeen = true;
    layout.BlankIsInteger = TryHeaderCardInt64(card, layout.BlankStored);
    layout.BlankValue = HeaderCardFloat(card, 1e-30);
  } else if (KeyIs(card, "COMMENT ")) {
    const std::string_view rest = card.substr(8);
    if (!layout.BlankSeen && rest.substr(0, 6) == "BLANK ") {
      double b = 0;
      if (ParseNumber(Cols(card, 15, 20), b)) {
        layout.CommentBlankSeen = true;
        layout.CommentBlankValue = b;
      }
    } else if (rest.substr(0, 4) == "QNHP" && rest.size() > 4 && rest[4] >= '3' && rest[4] <= '5') {
      layout.Qnhp[static_cast<size_t>(rest[4] - '3')] = std::string(card);
    } else if (rest.substr(0, 14) == "QNHistPar Min ") {
      ReadHistParCard(layout, card);
    } else if (rest.substr(0, 9) == "MDarkRMS ") {
      double rms = 0;
      layout.MasterDarkRms = ParseNumber(Cols(card, 18, 20), rms) ? rms : 0;
    }
  }
}

struct THeaderScan {
  TFitsCardList Cards;
  bool SimpleFirst = false;
  bool EndFound = false;
  std::uint64_t DataOffset = 0; // the block after the one holding END
  TFitsLayout Layout;
};

// Reads the header block by block until END, the end of the file or the size limit.
// keepCards limits the cards stored and interpreted (the rest are read and dropped).
THeaderScan ScanHeader(InFile &file, std::size_t keepCards, bool full) {
  THeaderScan scan;
  std::vector<char> block(BlockSize);
  for (std::size_t b = 0; b < MaxHeaderBlocks; ++b) {
    const std::size_t got = file.ReadSome(static_cast<std::uint64_t>(b) * BlockSize, block.data(), BlockSize);
    const std::size_t cards = got / FitsCardLength;
    for (std::size_t i = 0; i < cards; ++i) {
      std::string card(block.data() + i * FitsCardLength, FitsCardLength);
      MakePrintable(card);
      if (b == 0 && i == 0) {
        scan.SimpleFirst = KeyIs(card, "SIMPLE  ");
        if (!scan.SimpleFirst)
          return scan;
      }
      const bool end = KeyIs(card, "END     ");
      if (scan.Cards.size() < keepCards) {
        InterpretCard(scan.Layout, card, full);
        scan.Cards.push_back(std::move(card));
      }
      if (end) {
        scan.EndFound = true;
        scan.DataOffset = static_cast<std::uint64_t>(b + 1) * BlockSize;
        return scan;
      }
    }
    if (got < BlockSize)
      return scan;
  }
  return scan;
}

// The checks every read makes before it allocates: sizes, sample type, room for the data
// in the file and for another image in the program.
bool LayoutIsReadable(const THeaderScan &scan, std::uint64_t fileSize, int planesToRead) {
  const TFitsLayout &l = scan.Layout;
  if (!scan.SimpleFirst || !scan.EndFound || l.Naxis < 1)
    return false;
  if (l.Width < 1 || l.Height < 1 || l.Width > INT32_MAX || l.Height > INT32_MAX || l.Width > FitsMaxPixels / l.Height)
    return false;
  if (l.Bitpix != 8 && l.Bitpix != 16 && l.Bitpix != 32 && l.Bitpix != -32 && l.Bitpix != -64)
    return false;
  if (l.IsColor && l.Depth < 1)
    return false;
  const std::uint64_t planeBytes =
      static_cast<std::uint64_t>(l.Width) * static_cast<std::uint64_t>(l.Height) * (std::abs(l.Bitpix) / 8);
  if (scan.DataOffset > fileSize || planeBytes * static_cast<std::uint64_t>(planesToRead) > fileSize - scan.DataOffset)
    return false;
  return CountImages() < SlotLimit;
}

int PlanesToRead(const TFitsLayout &l) {
  return l.IsColor ? static_cast<int>(std::min<std::int64_t>(l.Depth, 3)) : 1;
}

// ---------------------------------------------------------------- samples

TSampleRule MakeSampleRule(const TFitsLayout &l) {
  TSampleRule r;
  r.Bitpix = l.Bitpix;
  r.Bscale = l.Bscale;
  r.Bzero = l.Bzero;
  r.Scale = l.Bzero != 0 || l.Bscale != 1;
  const bool integer = l.Bitpix > 0;
  if (l.BlankSeen && integer && l.BlankIsInteger) {
    r.BlankStoredOn = true;
    r.BlankStored = l.BlankStored;
  } else if (l.BlankSeen && !integer) {
    r.BlankValueOn = true;
    r.BlankValue = StoreFitsValue(l.BlankValue);
  } else if (l.CommentBlankSeen) {
    r.BlankValueOn = true;
    r.BlankValue = StoreFitsValue(l.CommentBlankValue);
  }
  BuildSampleTable(r);
  return r;
}

// A sample without scaling for the preview: singles above MaxFloatValue lowered to it,
// doubles limited to +-MaxFloatValue, NaN as no data.
float PreviewSample(const unsigned char *p, int bitpix) {
  switch (bitpix) {
  case 8:
    return p[0];
  case 16:
    return static_cast<std::int16_t>(Load16(p));
  case 32:
    return static_cast<float>(static_cast<std::int32_t>(Load32(p)));
  case -32: {
    const float f = std::bit_cast<float>(Load32(p));
    return std::isnan(f) ? NoData : std::min(f, MaxFloatValue);
  }
  case -64: {
    const double d = std::bit_cast<double>(Load64(p));
    return std::isnan(d) ? NoData : static_cast<float>(std::clamp(d, -1e18, 1e18));
  }
  default:
    return 0;
  }
}

// The plane row that file row r of an image of the given height fills.
std::size_t PlaneRow(std::int64_t fileRow, std::int64_t height, bool flip) {
  return static_cast<std::size_t>(flip ? fileRow : height - 1 - fileRow);
}

// What the conversion learnt of a plane for the display statistics: how often each stored
// sample occurs (8 and 16 bits: every statistic follows from the counts and the table), or
// the extremes of the values.
struct TPlaneRead {
  // Unfilled when sized: the workers that sum the bands' tables write every count.
  std::vector<std::uint64_t, UnfilledAllocator<std::uint64_t>> Counts;
  TPlaneExtremes Extremes;
};

// Reads and converts the planes in row bands on every core. Each band reads its own rows
// (pread) in pieces of about ChunkBytes and converts them straight into their plane rows:
// the planes are unfilled, so each is written once, by the band's worker (the first touch
// of its pages). Any number of workers gives the same planes, counts and extremes.
bool ReadPlanes(InFile &file, const THeaderScan &scan, int planes, const TSampleRule &rule, std::array<Plane, 4> &out,
                std::array<TPlaneRead, 4> &reads) {
  const TFitsLayout &l = scan.Layout;
  const auto width = static_cast<std::size_t>(l.Width);
  const auto height = static_cast<int>(l.Height);
  const std::size_t sampleBytes = static_cast<std::size_t>(std::abs(l.Bitpix) / 8);
  const std::size_t rowBytes = width * sampleBytes;
  const std::uint64_t planeBytes = static_cast<std::uint64_t>(rowBytes) * static_cast<std::uint64_t>(height);
  const int rowsPerPiece = static_cast<int>(std::clamp<std::size_t>(ChunkBytes / rowBytes, 1, 1 << 20));
  const bool flip = FitsFlipRows();
  const bool vector = UseSSE2 && !PlainPathsForced();
  const auto convert = vector ? ConvertSamplesSse : ConvertSamplesPlain;
  const auto extremes = vector ? MinMaxRowSse : MinMaxRowPlain;
  // Counts of 8 and 16-bit samples: one table per band, so at most 16 bands; a single
  // worker takes the plane as one band (one table to clear and nothing to sum).
  const std::size_t tableSize = rule.Table.size();
  int grain = std::max(1, static_cast<int>((1 << 16) / std::max<std::size_t>(width, 1)));
  if (tableSize > 0)
    grain = std::max(grain, (height + 15) / 16);
  if (ParallelWorkerCount() == 1)
    grain = std::max(height, 1);
  const TRowBands bands = SplitRows(0, height, grain);
  // The bands' count tables (up to 4 MB) stay with the calling thread between reads, and
  // each band clears its own on its worker: a load per file of a master run would otherwise
  // fault in and clear fresh memory on the calling thread every time.
  thread_local std::vector<std::uint32_t> callerCounts;
  if (callerCounts.size() < tableSize * static_cast<std::size_t>(bands.Count))
    callerCounts.resize(tableSize * static_cast<std::size_t>(bands.Count));
  // The workers reach the caller's tables through this pointer (a thread_local named inside
  // the bands would be each worker's own).
  std::uint32_t *const bandCounts = callerCounts.data();

  struct TBand {
    bool Failed = false;
    float Lo = 1e20f, Hi = -1e20f;
  };
  // Converts plane rows [first, end) of plane p straight into the plane, reading the file
  // rows they come from in pieces (a buffer the reads fill, never cleared first).
  const auto convertRows = [&](int p, int first, int end, TBand &band, std::uint32_t *counts) {
    const std::uint64_t offset = scan.DataOffset + static_cast<std::uint64_t>(p - 1) * planeBytes;
    const std::unique_ptr<unsigned char[]> bytes(
        new unsigned char[static_cast<std::size_t>(std::min(rowsPerPiece, end - first)) * rowBytes]);
    for (int y = first; y < end;) {
      const int rows = std::min(rowsPerPiece, end - y);
      // The file rows of plane rows y..y + rows - 1: the same ones, or those counted from
      // the bottom when the first file row is the picture's bottom row.
      const int fileFirst = flip ? y : height - y - rows;
      if (!file.ReadAt(offset + static_cast<std::uint64_t>(fileFirst) * rowBytes, bytes.get(),
                       static_cast<std::size_t>(rows) * rowBytes)) {
        band.Failed = true;
        return;
      }
      for (int k = 0; k < rows; ++k, ++y) {
        const int piece = flip ? k : rows - 1 - k;
        float *dst = out[static_cast<std::size_t>(p)].data() + static_cast<std::size_t>(y) * width;
        convert(bytes.get() + static_cast<std::size_t>(piece) * rowBytes, dst, width, rule, counts);
        if (!counts)
          extremes(dst, width, band.Lo, band.Hi);
      }
    }
  };
  for (int p = 1; p <= planes; ++p) {
    Plane &plane = out[static_cast<size_t>(p)];
    AllocatePlane(plane, width * static_cast<std::size_t>(height));
    const TBand total = ParallelReduceRows(
        0, height, TBand{},
        [&](int first, int end, TBand &band) {
          std::uint32_t *counts = nullptr;
          if (tableSize > 0) {
            counts = bandCounts + static_cast<std::size_t>(first / bands.Height) * tableSize;
            std::fill(counts, counts + tableSize, 0u);
          }
          convertRows(p, first, end, band, counts);
        },
        [](TBand &sum, const TBand &band) {
          sum.Failed = sum.Failed || band.Failed;
          sum.Lo = std::min(sum.Lo, band.Lo);
          sum.Hi = std::max(sum.Hi, band.Hi);
        },
        grain);
    if (total.Failed)
      return false;
    TPlaneRead &read = reads[static_cast<size_t>(p)];
    if (tableSize > 0) {
      // Integer sums: the same counts whatever the split of the table over the workers.
      read.Counts.resize(tableSize);
      constexpr int Chunk = 4096;
      ParallelRows(0, static_cast<int>((tableSize + Chunk - 1) / Chunk), [&](int c0, int c1) {
        const auto from = static_cast<std::size_t>(c0) * Chunk;
        const auto to = std::min(static_cast<std::size_t>(c1) * Chunk, tableSize);
        std::fill(read.Counts.begin() + static_cast<std::ptrdiff_t>(from),
                  read.Counts.begin() + static_cast<std::ptrdiff_t>(to), std::uint64_t{0});
        for (int b = 0; b < bands.Count; ++b) {
          const std::uint32_t *src = bandCounts + static_cast<std::size_t>(b) * tableSize;
          for (std::size_t k = from; k < to; ++k)
            read.Counts[k] += src[k];
        }
      });
    } else {
      TScanTotals t;
      t.Lo = total.Lo;
      t.Hi = total.Hi;
      read.Extremes = ExtremesOf(t);
    }
  }
  return true;
}

// ---------------------------------------------------------------- display cards

char HexDigit(unsigned v) {
  return "0123456789ABCDEF"[v & 15];
}

bool ParseHex(std::string_view hex, std::size_t digits, std::uint32_t &value) {
  if (hex.size() != digits)
    return false;
  std::uint32_t v = 0;
  for (char c : hex) {
    const int d = HexDigitValue(c);
    if (d < 0)
      return false;
    v = v << 4 | static_cast<unsigned>(d);
  }
  value = v;
  return true;
}

// Rounded and right-aligned in 8 columns; eight nines when it needs more.
std::string Fixed8(float v) {
  const double d = std::isfinite(v) ? std::clamp(static_cast<double>(v), -1e15, 1e15) : 0.0;
  const std::string s = std::to_string(static_cast<std::int64_t>(std::nearbyint(d)));
  if (s.size() > 8)
    return "99999999";
  return std::string(8 - s.size(), ' ') + s;
}

// Decodes one QNHP card into its channel; stops at the first field that does not decode.
void ApplyQnhpCard(int slot, int channel, std::string_view card) {
  TDisplaySettings &d = Display(slot);
  TChannelLevels &ch = d.Channels[static_cast<size_t>(channel)];
  std::uint32_t flags = 0;
  const std::string_view typeText = Cols(card, 15, 1);
  if (typeText.size() != 1 || !ParseHex(Cols(card, 16, 1), 1, flags) || Cols(card, 17, 1).size() != 1)
    return;
  const int palette = Cols(card, 17, 1)[0] - 'A';
  if (palette < 1 || palette > 11)
    return;
  d.PaletteMode = palette;
  float black = 0, white = 0;
  if (!HexToFloatBits(Cols(card, 18, 8), black) || !std::isfinite(black))
    return;
  ch.Black = black;
  if (!HexToFloatBits(Cols(card, 26, 8), white) || !std::isfinite(white))
    return;
  ch.White = white;
  ch.Rounded = (flags & 1) != 0;
  d.LumaOnly = (flags & 2) != 0;
  d.SqrtAxis = (flags & 4) != 0;
  d.RangeFollowsLevels = (flags & 8) != 0;
  double g = 0;
  switch (typeText[0]) {
  case '1':
    if (!HexToRangeValue(Cols(card, 34, 4), 0.2, 5.0, g))
      return;
    ch.Gamma = static_cast<float>(g);
    break;
  case '2':
    if (!HexToRangeValue(Cols(card, 34, 4), 0, -1, g))
      return;
    ch.Gamma = static_cast<float>(g);
    break;
  case '3':
    ch.Gamma = -10;
    ch.CurveStart = {black, 0};
    ch.CurveEnd = {white, 1};
    for (std::size_t j = 1; j <= 5; ++j) {
      double x = 0, y = 0;
      if (!HexToRangeValue(Cols(card, 26 + 8 * j, 4), black, white, x) ||
          !HexToRangeValue(Cols(card, 30 + 8 * j, 4), 0, 1, y))
        return;
      ch.CurvePoints[j - 1] = {static_cast<float>(x), static_cast<float>(y)};
    }
    break;
  default:
    return;
  }
  d.RangeHigh = std::max(d.RangeHigh, white);
  d.RangeLow = std::min(d.RangeLow, black);
}

// The display settings of a read: the file's display cards, else defaults from the data.
// The statistics come from what the conversion learnt (the sample counts give all of them
// without a pass) and from one pass over each remaining plane that collects its histogram
// together with the share above the square-root threshold and the quantiles AutoLevels needs.
void ApplyDisplayCards(int slot, const TFitsLayout &l, const TSampleRule &rule,
                       const std::array<TPlaneRead, 4> &reads) {
  FIT &img = Img(slot);
  const int planes = std::min(img.PlaneCount, 3);
  const auto scan = [&](int p, TScanPlan plan) {
    const TPlaneRead &read = reads[static_cast<size_t>(p)];
    if (!read.Counts.empty())
      return ScanValueCounts(rule.Table.data(), read.Counts.data(), read.Counts.size(), plan);
    plan.Extremes = false; // found while converting
    return ScanPlane(slot, p, plan);
  };
  std::array<TPlaneExtremes, 4> extremes{};
  for (int p = 1; p <= planes; ++p) {
    TScanPlan plan;
    plan.Extremes = true;
    const TPlaneRead &read = reads[static_cast<size_t>(p)];
    extremes[static_cast<size_t>(p)] = read.Counts.empty() ? read.Extremes : ExtremesOf(scan(p, plan).Totals);
  }
  StoreSlotExtremes(slot, extremes);
  ResetDisplayLevels(slot, 0);

  TDisplaySettings &d = Display(slot);
  for (int c = 0; c < 3; ++c)
    if (!l.Qnhp[static_cast<size_t>(c)].empty())
      ApplyQnhpCard(slot, c, l.Qnhp[static_cast<size_t>(c)]);
  if (l.Qnhp[0].empty() && l.HistParSeen) {
    TChannelLevels &ch = d.Channels[0];
    ch.White = static_cast<float>(l.HistParWhite);
    ch.Black = static_cast<float>(l.HistParBlack);
    ch.Gamma = static_cast<float>(l.HistParGamma);
    ch.Rounded = l.HistParType == 1;
    CopyDisplayChannelSettings(slot);
  }
  if (!l.Qnhp[0].empty() && !l.Qnhp[1].empty())
    d.SeparateChannel = 1;

  const bool displayCardsSeen = !l.Qnhp[0].empty() || l.HistParSeen;
  const bool copyChannels = l.Qnhp[0].empty() || l.Qnhp[1].empty();
  const int brightness = BrightnessPlane(slot);
  TScanPlan quantiles;
  if (!displayCardsSeen) {
    const float min = img.PlaneMin[static_cast<size_t>(brightness)];
    quantiles.Quantiles = CurrentQuantileRule();
    quantiles.QuantileMin = min;
    quantiles.QuantileScale = QuantileScaleFor(min, img.PlaneMax[static_cast<size_t>(brightness)]);
  }
  TPlaneScan brightnessScan;
  bool brightnessCounted = false;
  std::vector<TCountedCells> counted;
  const auto count = [&](int p, TScanPlan plan) {
    if (p == brightness && !displayCardsSeen && !brightnessCounted) {
      plan.Quantiles = quantiles.Quantiles;
      plan.QuantileMin = quantiles.QuantileMin;
      plan.QuantileScale = quantiles.QuantileScale;
    }
    TPlaneScan result = scan(p, plan);
    for (int a = 0; a < plan.Axes; ++a)
      counted.push_back({p, plan.Axis[static_cast<size_t>(a)], result.Totals.Cells[static_cast<size_t>(a)]});
    const std::int32_t percent = result.PercentAbove();
    if (plan.Quantiles != TQuantileRule::None) {
      brightnessScan = std::move(result);
      brightnessCounted = true;
    }
    return percent;
  };
  // The axes of the count with the record as it will be once SqrtAxis is known.
  const auto axesWith = [&](bool sqrtAxis) {
    const TDisplaySettings saved = d;
    d.SqrtAxis = sqrtAxis;
    if (copyChannels)
      CopyDisplayChannelSettings(slot);
    std::array<THistogramAxis, 4> axes{};
    PredictHistogramAxes(slot, false, axes);
    d = saved;
    return axes;
  };

  if (l.Qnhp[0].empty()) {
    // The share above the threshold decides between two axes: the plane is counted on both.
    const int p = img.IsColor ? 2 : 1;
    const TChannelLevels &ch = d.Channels[0];
    TScanPlan plan;
    plan.Percent = true;
    plan.Threshold = ch.Black + 0.2f * (ch.White - ch.Black);
    plan.Axes = 2;
    plan.Axis = {axesWith(false)[static_cast<size_t>(p)], axesWith(true)[static_cast<size_t>(p)]};
    d.SqrtAxis = count(p, plan) < 50;
  }
  if (copyChannels)
    CopyDisplayChannelSettings(slot);
  const std::array<THistogramAxis, 4> axes = axesWith(d.SqrtAxis);
  for (int p = 1; p <= planes; ++p) {
    const THistogramAxis &axis = axes[static_cast<size_t>(p)];
    if (std::none_of(counted.begin(), counted.end(),
                     [&](const TCountedCells &c) { return c.Plane == p && SameAxis(c.Axis, axis); })) {
      TScanPlan plan;
      plan.Axes = 1;
      plan.Axis[0] = axis;
      count(p, plan);
    }
  }
  ComputeHistogramWith(slot, false, counted);
  if (!displayCardsSeen) {
    if (!brightnessCounted)
      brightnessScan = scan(brightness, quantiles);
    TQuantileLevels levels;
    PlaneQuantilesFromBins(slot, brightness, brightnessScan.QuantileBins.data(), brightnessScan.Totals.QuantileTotal,
                           img.PlaneMin[static_cast<size_t>(brightness)], img.PlaneMax[static_cast<size_t>(brightness)],
                           AutoLevelsLowPercent(), AutoLevelsHighPercent(), levels);
    AutoLevelsWith(slot, false, levels);
  }
}

// ---------------------------------------------------------------- writing

std::string WithFitsExtension(const std::string &name) {
  const std::size_t slash = name.find_last_of('/');
  const std::size_t dot = name.find_last_of('.');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  std::string ext = hasExt ? name.substr(dot) : std::string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (ext == ".FIT" || ext == ".FTS")
    return name;
  return (hasExt ? name.substr(0, dot) : name) + FitsExtension;
}

bool SlotHoldsImage(int slot) {
  if (slot < 1 || !IsUsedSlot(slot))
    return false;
  const FIT &img = Img(slot);
  if (img.Width < 1 || img.Height < 1 || (img.PlaneCount != 1 && img.PlaneCount != 3))
    return false;
  const std::size_t n = static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height);
  for (int p = 1; p <= img.PlaneCount; ++p)
    if (img.Planes[static_cast<size_t>(p)].size() < n)
      return false;
  return true;
}

// Whether every valid value is an integer within lo..hi, the rows on every core. Blocks
// without an early exit inside let the compiler vectorise the test; a band stops once any
// band has found a value that is none.
bool ValidValuesAreIntegersIn(const FIT &img, float lo, float hi) {
  constexpr std::size_t block = 4096;
  const auto width = static_cast<std::size_t>(img.Width);
  std::atomic<bool> failed{false};
  for (int p = 1; p <= img.PlaneCount && !failed; ++p) {
    const float *d = img.Planes[static_cast<size_t>(p)].data();
    ParallelRows(
        0, img.Height,
        [&](int first, int last) {
          const std::size_t end = static_cast<std::size_t>(last) * width;
          for (std::size_t i = static_cast<std::size_t>(first) * width; i < end && !failed; i += block) {
            const std::size_t stop = std::min(end, i + block);
            bool good = true;
            for (std::size_t j = i; j < stop; ++j) {
              const float v = d[j];
              const float c = v > lo ? (v < hi ? v : hi) : lo; // NaN gives lo; no-data counts as good below
              good &= !(v > NoDataLimit) || (v == c && static_cast<float>(static_cast<std::int32_t>(c)) == c);
            }
            if (!good)
              failed = true;
          }
        },
        16);
  }
  return !failed;
}

// Camera frames and other 16-bit integer data: the BZERO (32768 for 0..65535, else 0 for
// -32768..32767) with which BSCALE 1 stores every valid value exactly, the stored -32768
// staying free for BLANK when the image has pixels without data. False when the data are
// no such integers.
bool ExactSixteenBitZero(const FIT &img, bool blanks, double &bzero) {
  const double minV = img.MinValue, maxV = img.MaxValue;
  for (const double zero : {32768.0, 0.0}) {
    const double lowest = zero - 32768.0 + (blanks ? 1.0 : 0.0);
    if (minV >= lowest && maxV <= zero + 32767.0 &&
        ValidValuesAreIntegersIn(img, static_cast<float>(lowest), static_cast<float>(zero + 32767.0))) {
      bzero = zero;
      return true;
    }
  }
  return false;
}

// The value a header number reads back as, so that writer and reader scale alike.
double AsWritten(double v) {
  const std::string text = FormatHeaderExponent(v);
  double back = v;
  std::from_chars(text.data(), text.data() + text.size(), back);
  return back;
}

// "NAXIS" or "NAXIS" + digits as the keyword.
bool IsAxisKey(std::string_view card) {
  if (card.substr(0, 5) != "NAXIS")
    return false;
  const std::string_view rest = card.substr(5, 3);
  std::size_t i = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
    ++i;
  while (i < rest.size() && rest[i] == ' ')
    ++i;
  return i == rest.size();
}

// The header's own cards for the planes: SIMPLE, BITPIX, NAXIS, NAXIS1..3 in front and
// CTYPE3 after NAXIS3 for a colour image; older copies of these cards anywhere else go.
void AlignAxisCards(int slot, int bitpix) {
  TFitsCardList &list = SlotHeader[static_cast<size_t>(slot)];
  const FIT &img = Img(slot);
  const bool color = img.PlaneCount == 3;
  const auto fixed = [](const char *key, const std::string &value) {
    std::string card = key;
    card.resize(8, ' ');
    return card + "= " + std::string(value.size() < 20 ? 20 - value.size() : 0, ' ') + value;
  };
  TFitsCardList cards = {fixed("SIMPLE", "T"), fixed("BITPIX", std::to_string(bitpix)),
                         fixed("NAXIS", color ? "3" : "2"), fixed("NAXIS1", std::to_string(img.Width)),
                         fixed("NAXIS2", std::to_string(img.Height))};
  if (color) {
    cards.push_back(fixed("NAXIS3", "3"));
    cards.push_back(img.ColorModel == 1 ? "CTYPE3  = 'YUV     '" : "CTYPE3  = 'RGB     '");
  }
  const std::size_t end = static_cast<std::size_t>(FindEndCard(slot));
  for (std::size_t i = 0; i < end && i < list.size(); ++i) {
    const std::string &card = list[i];
    if (KeyIs(card, "SIMPLE  ") || KeyIs(card, "BITPIX  ") || KeyIs(card, "CTYPE3  ") || IsAxisKey(card))
      continue;
    cards.push_back(card);
  }
  cards.push_back("END");
  cards.resize(std::max<std::size_t>({cards.size() + 8, list.size(), 30}));
  list = std::move(cards);
}

// Header and data as bytes, collected in a buffer and written in large pieces.
class FitsWriter {
public:
  explicit FitsWriter(TFileReplacer &out) : out_(out), buffer_(new unsigned char[ChunkBytes]) {}
  // Room for count bytes (at most ChunkBytes); nullptr when a write failed.
  unsigned char *Reserve(std::size_t count) {
    if (used_ + count > ChunkBytes && !Flush())
      return nullptr;
    unsigned char *p = buffer_.get() + used_;
    used_ += count;
    written_ += count;
    return p;
  }
  bool Put(const void *data, std::size_t count) {
    const auto *src = static_cast<const unsigned char *>(data);
    while (count > 0) {
      const std::size_t n = std::min(count, ChunkBytes);
      unsigned char *p = Reserve(n);
      if (!p)
        return false;
      std::memcpy(p, src, n);
      src += n;
      count -= n;
    }
    return true;
  }
  bool Flush() {
    const bool ok = out_.Write(buffer_.get(), used_);
    used_ = 0;
    return ok;
  }
  std::uint64_t Written() const { return written_; }

private:
  TFileReplacer &out_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;
};

// Writes at an offset of the file, leaving its position alone; safe from several threads.
bool WriteAt(int fd, std::uint64_t offset, const void *data, std::size_t count) {
  const auto *p = static_cast<const char *>(data);
  while (count > 0) {
    const ssize_t n = ::pwrite(fd, p, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteFitsFile(int slot, const std::string &fileName, const TWriteScale &scale) {
  const FIT &img = Img(slot);
  const TFitsCardList &list = SlotHeader[static_cast<size_t>(slot)];
  TFileReplacer out(fileName);
  if (!out.IsOpen())
    return false;
  FitsWriter w(out);

  const std::size_t end = static_cast<std::size_t>(FindEndCard(slot));
  std::size_t cards = 0;
  for (std::size_t i = 0; i <= end && i < list.size(); ++i, ++cards) {
    std::string card = list[i].substr(0, FitsCardLength);
    card.resize(FitsCardLength, ' ');
    MakePrintable(card);
    if (!w.Put(card.data(), card.size()))
      return false;
  }
  const std::string blankCard(FitsCardLength, ' ');
  for (; cards % CardsPerBlock != 0; ++cards)
    if (!w.Put(blankCard.data(), blankCard.size()))
      return false;

  if (!w.Flush())
    return false;

  // The data in row bands on every core: each band encodes its rows and writes them where
  // they belong in the file.
  const auto width = static_cast<std::size_t>(img.Width);
  const std::size_t sampleBytes = scale.Bitpix == 16 ? 2 : 4;
  const std::size_t rowBytes = width * sampleBytes;
  const std::uint64_t planeBytes = static_cast<std::uint64_t>(rowBytes) * static_cast<std::uint64_t>(img.Height);
  const std::size_t rowsPerPiece = std::max<std::size_t>(1, ChunkBytes / rowBytes);
  const bool flip = FitsFlipRows();
  const auto encode = UseSSE2 && !PlainPathsForced() ? EncodeSamplesSse : EncodeSamplesPlain;
  const int grain = std::max(1, static_cast<int>((1 << 16) / width));
  std::uint64_t offset = w.Written();
  for (int p = 1; p <= img.PlaneCount; ++p) {
    const float *plane = img.Planes[static_cast<size_t>(p)].data();
    const bool written = ParallelReduceRows(
        0, img.Height, true,
        [&](int first, int end, bool &ok) {
          std::vector<unsigned char> bytes(std::min<std::size_t>(rowsPerPiece, static_cast<std::size_t>(end - first)) *
                                           rowBytes);
          for (int row = first; row < end && ok;) {
            const std::size_t rows = std::min<std::size_t>(rowsPerPiece, static_cast<std::size_t>(end - row));
            for (std::size_t k = 0; k < rows; ++k)
              encode(plane + PlaneRow(row + static_cast<int>(k), img.Height, flip) * width, width, scale,
                     bytes.data() + k * rowBytes);
            ok = WriteAt(out.Fd(), offset + static_cast<std::uint64_t>(row) * rowBytes, bytes.data(), rows * rowBytes);
            row += static_cast<int>(rows);
          }
        },
        [](bool &all, bool ok) { all = all && ok; }, grain);
    if (!written)
      return false;
    offset += planeBytes;
  }
  const std::size_t tail = static_cast<std::size_t>((BlockSize - (offset % BlockSize)) % BlockSize);
  const std::vector<char> zeros(tail, 0);
  if (!WriteAt(out.Fd(), offset, zeros.data(), zeros.size()))
    return false;
  return out.Commit();
}

std::string TodayText() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  return FormatShortDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
}

} // namespace

// ---------------------------------------------------------------- pieces

std::uint32_t SwapBytes32(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

std::string FloatBitsToHex(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  std::string s(8, '0');
  for (int i = 0; i < 8; ++i)
    s[static_cast<size_t>(i)] = HexDigit(bits >> (28 - 4 * i));
  return s;
}

bool HexToFloatBits(std::string_view hex, float &value) {
  std::uint32_t bits = 0;
  if (!ParseHex(hex, 8, bits))
    return false;
  value = std::bit_cast<float>(bits);
  return true;
}

std::string RangeValueToHex(double value, double min, double max) {
  const double scaled = (value - min) * 65535.0 / (max - min);
  unsigned v = 0;
  if (scaled > 65535.0)
    v = 65535;
  else if (scaled > 0) // NaN (an empty range) gives 0 as well
    v = static_cast<unsigned>(std::nearbyint(scaled));
  return {HexDigit(v >> 12), HexDigit(v >> 8), HexDigit(v >> 4), HexDigit(v)};
}

bool HexToRangeValue(std::string_view hex, double min, double max, double &value) {
  std::uint32_t v = 0;
  if (!ParseHex(hex, 4, v))
    return false;
  value = min + (max - min) * v / 65535.0;
  return true;
}

std::string MakeHistParCard(int slot) {
  const TChannelLevels &ch = Display(slot).Channels[0];
  const bool gammaMode = ch.Gamma > 0.1f;
  const std::string gamma = gammaMode ? FormatFixed(std::min(static_cast<double>(ch.Gamma), 9.99), 2) : "1.00";
  std::string card = "COMMENT QNHistPar Min " + Fixed8(ch.Black) + " Max " + Fixed8(ch.White) + " Gam " + gamma +
                     " Typ " + (gammaMode && ch.Rounded ? "1" : "0");
  card.resize(FitsCardLength, ' ');
  return card;
}

std::string MakeQnhpCard(int slot, int channel) {
  const TDisplaySettings &d = Display(slot);
  const TChannelLevels &ch = d.Channels[static_cast<size_t>(std::clamp(channel, 0, 2))];
  const char type = ch.Gamma > 0.1f ? '1' : ch.Gamma >= -5.0f ? '2' : '3';
  const unsigned flags =
      (ch.Rounded ? 1u : 0u) | (d.LumaOnly ? 2u : 0u) | (d.SqrtAxis ? 4u : 0u) | (d.RangeFollowsLevels ? 8u : 0u);
  std::string card = "COMMENT QNHP";
  card += static_cast<char>('3' + std::clamp(channel, 0, 2));
  card += ' ';
  card += type;
  card += HexDigit(flags);
  card += static_cast<char>('A' + std::clamp(d.PaletteMode, 0, 25));
  card += FloatBitsToHex(ch.Black) + FloatBitsToHex(ch.White);
  if (type == '1') {
    card += RangeValueToHex(ch.Gamma, 0.2, 5.0);
  } else if (type == '2') {
    card += RangeValueToHex(-ch.Gamma, 0, 1);
  } else {
    for (const TCurvePoint &pt : ch.CurvePoints)
      card += RangeValueToHex(pt.X, ch.Black, ch.White) + RangeValueToHex(pt.Y, 0, 1);
  }
  card.resize(FitsCardLength, ' ');
  return card;
}

// ---------------------------------------------------------------- SaveFits

bool SaveFits(int slot, int bitpix, const std::string &fileNameIn, bool writeDisplayCards, bool askFor32Bit) {
  const std::string fileName = WithFitsExtension(fileNameIn);
  if (!SlotHoldsImage(slot)) {
    ShowWriteFailure(fileName);
    return false;
  }
  if (bitpix != 16 && bitpix != 32)
    bitpix = -32;
  FIT &img = Img(slot);
  UpdateNaxisCards(slot);
  // The extremes (as UpdateMinMax) and whether any pixel lacks data, NaN included, in one pass.
  std::array<TPlaneExtremes, 4> extremes{};
  bool blanks = false;
  for (int p = 1; p <= img.PlaneCount; ++p) {
    TScanPlan plan;
    plan.Extremes = true;
    plan.CountValid = true;
    const TPlaneScan scan = ScanPlane(slot, p, plan);
    extremes[static_cast<size_t>(p)] = ExtremesOf(scan.Totals);
    blanks = blanks || scan.Totals.Valid < static_cast<std::int64_t>(img.Planes[static_cast<size_t>(p)].size());
  }
  StoreSlotExtremes(slot, extremes);

  if (askFor32Bit && bitpix == 16) {
    const double noise = std::max(static_cast<double>(PlaneNoise(slot, BrightnessPlane(slot))), 1e-4);
    if ((static_cast<double>(img.MaxValue) - img.MinValue) / noise > 15000 &&
        YesNoCancelBox(GetLangText(18208, "Warnung"), GetLangText(13065, DynamicRangeQuestion)) == DialogAnswer::Yes)
      bitpix = 32;
  }

  // The blank value lies below the darkest valid pixel; integer files name the integer it
  // is stored as in BLANK, float files keep the value in "COMMENT BLANK ".
  const double maxV = img.MaxValue;
  const double minV = img.MinValue;
  double blank = minV;
  if (blanks) {
    blank = minV - (maxV - minV) * 1e-4 - 1e-5;
    double c = std::nearbyint(std::clamp(blank - 0.5, -9e18, 9e18));
    if (c == 0)
      c = -1;
    blank = c;
  }
  double bzero = 0, bscale = 1;
  if (bitpix == 16 || bitpix == 32) {
    const double levels = bitpix == 16 ? 65530.0 : 6.553e8;
    const double top = bitpix == 16 ? 32766.0 : 3.276e8;
    const double bottom = bitpix == 16 ? 32767.0 : 3.276e8;
    bscale = (maxV - blank) / levels;
    // A scale of 0 (a constant image) is not valid FITS; any scale reads a constant back.
    if (!(bscale > 0) || !std::isfinite(bscale))
      bscale = 1;
    if (top * bscale < maxV)
      bzero = maxV - top * bscale;
    else if (-bottom * bscale > blank)
      bzero = blank + bottom * bscale;
    bzero = AsWritten(bzero);
    bscale = AsWritten(bscale);
    // Where the range scaling is not exact although the data are 16-bit integers, they keep
    // their values: BSCALE 1, and the blank at the stored -32768.
    double exactZero = 0;
    if (bitpix == 16 && bscale != 1.0 && ExactSixteenBitZero(img, blanks, exactZero)) {
      bscale = 1.0;
      bzero = exactZero;
      if (blanks)
        blank = exactZero - 32768.0;
    }
  }
  TWriteScale scale;
  scale.Bitpix = bitpix;
  scale.Bzero = bzero;
  scale.Inverse = bscale > 0 ? 1.0 / bscale : 1.0;
  scale.Blanks = blanks;
  if (bitpix == 16 || bitpix == 32) {
    const double lo = bitpix == 16 ? -32768.0 : -2147483648.0;
    const double hi = bitpix == 16 ? 32767.0 : 2147483647.0;
    scale.StoredBlank =
        static_cast<std::int64_t>(RoundHalfEvenSmall(std::clamp((blank - bzero) * scale.Inverse, lo, hi)));
  } else {
    // The blank must stay below every valid pixel also as a single.
    float b = static_cast<float>(blank);
    if (blanks && !(b < img.MinValue))
      b = std::nextafter(img.MinValue, -std::numeric_limits<float>::infinity());
    scale.BlankFloat = b;
  }

  // Cards: the program's own cards of an earlier save go, the scaling cards stay only
  // for integer files.
  const TFitsCardList &list = SlotHeader[static_cast<size_t>(slot)];
  for (int i = 0, end = FindEndCard(slot); i < end;) {
    const std::string &card = list[static_cast<size_t>(i)];
    const bool scaling = card.compare(0, 6, "BZERO ") == 0 || card.compare(0, 6, "BSCALE") == 0;
    if (card.size() > 5 && ((scaling && bitpix == -32) || card.compare(0, 6, "BLANK ") == 0 ||
                            card.compare(0, 14, "COMMENT BLANK ") == 0 || card.compare(0, 11, "COMMENT QNH") == 0)) {
      DeleteHeaderCard(slot, i);
      --end;
      continue;
    }
    ++i;
  }
  AlignAxisCards(slot, bitpix);
  if (bitpix != -32) {
    SetHeaderValue(slot, "BZERO", "", bzero, true, false, false);
    SetHeaderValue(slot, "BSCALE", "", bscale, true, false, false);
  }
  if (blanks) {
    if (bitpix != -32)
      SetHeaderValue(slot, "BLANK", "", static_cast<double>(scale.StoredBlank), true, true, false);
    else
      SetHeaderValue(slot, "COMMENT BLANK " + FormatHeaderExponent(scale.BlankFloat), "", 0, false, false, true);
  }
  std::string comment =
      "COMMENT " + MakeAsciiShortString(GetLangText(13321, "Bearbeitet mit Quenlith am"), 80) + " " + TodayText();
  comment.resize(std::min<std::size_t>(comment.size(), FitsCardLength));
  SetHeaderValue(slot, comment, " ", 0, false, false, true);
  if (writeDisplayCards) {
    const std::string histPar = MakeHistParCard(slot);
    SetHeaderValue(slot, histPar.substr(0, 22), histPar.substr(22), 0, false, false, true);
    const int channels = Display(slot).SeparateChannel > 0 ? 3 : 1;
    for (int c = 0; c < channels; ++c) {
      const std::string card = MakeQnhpCard(slot, c);
      SetHeaderValue(slot, card.substr(0, 14), card.substr(14), 0, false, false, true);
    }
  }
  if (img.MasterDarkRms > 0)
    SetHeaderValue(slot, "COMMENT MDarkRMS ", FormatHeaderExponent(img.MasterDarkRms), 0, false, false, true);

  const bool ok = WriteFitsFile(slot, fileName, scale);
  if (HeaderWindowVisible)
    HeaderWindowSlot = 0;
  if (!ok) {
    ShowWriteFailure(fileName);
    return false;
  }
  SlotFileName[static_cast<size_t>(slot)] = fileName;
  return true;
}

// ---------------------------------------------------------------- ReadFits

bool ReadFits(int slot, const std::string &fileName, bool headerOnly) {
  if (!IsSlotNumber(slot))
    return false;
  InFile file(fileName);
  if (!file.IsOpen())
    return false;
  THeaderScan scan = ScanHeader(file, SIZE_MAX, true);
  TFitsCardList &header = SlotHeader[static_cast<size_t>(slot)];

  if (headerOnly) {
    if (!scan.SimpleFirst)
      return false;
    if (!scan.EndFound)
      scan.Cards.push_back("END");
    scan.Cards.resize(std::max<std::size_t>(scan.Cards.size(), 30));
    header = std::move(scan.Cards);
    return true;
  }

  const TFitsLayout &l = scan.Layout;
  const int planes = PlanesToRead(l);
  if (!LayoutIsReadable(scan, file.Size(), planes)) {
    ShowHeaderMessage(fileName);
    return false;
  }
  std::array<Plane, 4> data;
  std::array<TPlaneRead, 4> reads;
  const TSampleRule rule = MakeSampleRule(l);
  if (!ReadPlanes(file, scan, planes, rule, data, reads)) {
    ShowHeaderMessage(fileName);
    return false;
  }

  FIT &img = Img(slot);
  img.Width = static_cast<std::int32_t>(l.Width);
  img.Height = static_cast<std::int32_t>(l.Height);
  img.IsColor = l.IsColor;
  img.MasterDarkRms = l.MasterDarkRms;
  img.ColorModel = 0;
  if (l.IsColor) {
    const std::size_t n = static_cast<std::size_t>(l.Width) * static_cast<std::size_t>(l.Height);
    for (int p = planes + 1; p <= 3; ++p)
      data[static_cast<size_t>(p)].assign(n, NoData);
    img.PlaneCount = 3;
  } else {
    img.PlaneCount = 1;
  }
  img.Planes = std::move(data);
  scan.Cards.resize(std::max<std::size_t>(scan.Cards.size(), 30));
  header = std::move(scan.Cards);
  if (l.IsColor) {
    const int ctype = FindHeaderKey(slot, "CTYPE3  = ");
    if (ctype >= 1 && header[static_cast<size_t>(ctype)].find("YUV") != std::string::npos)
      img.ColorModel = 1;
  }
  SlotUsed[static_cast<size_t>(slot)] = true;
  SlotFileName[static_cast<size_t>(slot)] = fileName;
  img.Derived = false;
  ApplyDisplayCards(slot, l, rule, reads);
  return true;
}

// ---------------------------------------------------------------- thumbnail

bool ReadFitsThumbnail(int slot, const std::string &fileName) {
  if (!IsSlotNumber(slot))
    return false;
  InFile file(fileName);
  if (!file.IsOpen())
    return false;
  THeaderScan scan = ScanHeader(file, 30, false);
  const TFitsLayout &l = scan.Layout;
  const int planes = PlanesToRead(l);
  if (!LayoutIsReadable(scan, file.Size(), planes)) {
    ShowHeaderMessage(fileName);
    return false;
  }
  PreviewSourceWidth = static_cast<int>(l.Width);
  PreviewSourceHeight = static_cast<int>(l.Height);

  // The reduced size keeps the aspect ratio within 280 x 186.
  const double w = static_cast<double>(l.Width), h = static_cast<double>(l.Height);
  std::int64_t tw = 0, th = 0;
  double factor = 0;
  if (w / h <= static_cast<double>(PreviewMaxWidth) / PreviewMaxHeight) {
    th = PreviewMaxHeight;
    tw = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::nearbyint(w * PreviewMaxHeight / h)));
    factor = PreviewMaxHeight / h;
  } else {
    tw = PreviewMaxWidth;
    th = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::nearbyint(h * PreviewMaxWidth / w)));
    factor = PreviewMaxWidth / w;
  }
  const double step = 0.999 / factor;
  const int bitpix = l.Bitpix;
  const std::size_t sampleBytes = static_cast<std::size_t>(std::abs(bitpix) / 8);
  const std::size_t rowBytes = static_cast<std::size_t>(l.Width) * sampleBytes;
  const std::uint64_t planeBytes = rowBytes * static_cast<std::uint64_t>(l.Height);
  std::vector<std::size_t> columns(static_cast<std::size_t>(tw));
  for (std::size_t c = 0; c < columns.size(); ++c)
    columns[c] = std::min<std::size_t>(static_cast<std::size_t>(static_cast<double>(c) * step),
                                       static_cast<std::size_t>(l.Width - 1));

  std::array<Plane, 4> data;
  const std::size_t n = static_cast<std::size_t>(tw * th);
  std::vector<unsigned char> row(rowBytes);
  for (int p = 1; p <= planes; ++p) {
    Plane &plane = data[static_cast<size_t>(p)];
    plane.resize(n);
    for (std::int64_t r = 0; r < th; ++r) {
      const auto pictureRow =
          std::min<std::int64_t>(static_cast<std::int64_t>(static_cast<double>(r) * step), l.Height - 1);
      const std::int64_t fileRow = FitsFlipRows() ? pictureRow : l.Height - 1 - pictureRow;
      const std::uint64_t offset = scan.DataOffset + static_cast<std::uint64_t>(p - 1) * planeBytes +
                                   static_cast<std::uint64_t>(fileRow) * rowBytes;
      if (!file.ReadAt(offset, row.data(), rowBytes)) {
        ShowHeaderMessage(fileName);
        return false;
      }
      float *dst = plane.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(tw);
      for (std::size_t c = 0; c < columns.size(); ++c)
        dst[c] = PreviewSample(row.data() + columns[c] * sampleBytes, bitpix);
    }
  }
  if (l.IsColor)
    for (int p = planes + 1; p <= 3; ++p)
      data[static_cast<size_t>(p)].assign(n, NoData);

  FIT &img = Img(slot);
  img = FIT{};
  img.Width = static_cast<std::int32_t>(tw);
  img.Height = static_cast<std::int32_t>(th);
  img.IsColor = l.IsColor;
  img.PlaneCount = l.IsColor ? 3 : 1;
  img.Planes = std::move(data);
  scan.Cards.resize(std::max<std::size_t>(scan.Cards.size(), 30));
  SlotHeader[static_cast<size_t>(slot)] = std::move(scan.Cards);
  SlotUsed[static_cast<size_t>(slot)] = true;
  SlotFileName[static_cast<size_t>(slot)] = fileName;

  // Extremes of the preview (the scratch slot is not covered by UpdateMinMax).
  float mn = MaxFloatValue, mx = -MaxFloatValue;
  for (int p = 1; p <= img.PlaneCount; ++p) {
    float pmn = MaxFloatValue, pmx = -MaxFloatValue;
    for (float v : img.Planes[static_cast<size_t>(p)])
      if (IsValid(v)) {
        pmn = std::min(pmn, v);
        pmx = std::max(pmx, v);
      }
    img.PlaneMin[static_cast<size_t>(p)] = pmn <= pmx ? pmn : 0.0f;
    img.PlaneMax[static_cast<size_t>(p)] = pmn <= pmx ? pmx : 1.0f;
    mn = std::min(mn, pmn);
    mx = std::max(mx, pmx);
  }
  img.MinValue = mn <= mx ? mn : 0.0f;
  img.MaxValue = mn <= mx ? mx : 1.0f;

  ResetDisplaySettings(slot, 0);
  TDisplaySettings &d = Display(slot);
  if (OptionSet(OptionBlackAlwaysZero) && img.MinValue < 0) {
    const float shift = -img.MinValue;
    for (int p = 1; p <= img.PlaneCount; ++p)
      for (float &v : img.Planes[static_cast<size_t>(p)])
        if (IsValid(v))
          v += shift;
    for (int p = 1; p <= img.PlaneCount; ++p) {
      img.PlaneMin[static_cast<size_t>(p)] += shift;
      img.PlaneMax[static_cast<size_t>(p)] += shift;
    }
    img.MaxValue -= img.MinValue;
    img.MinValue = 0;
    d.RangeLow = 0;
    d.RangeHigh = img.MaxValue;
    d.Channels[0].Black = 0;
    d.Channels[0].White = img.MaxValue;
  }
  d.Channels[0].Rounded = true;
  CopyDisplayChannelSettings(slot);
  ComputeHistogram(slot, true, false);
  AutoLevels(slot, false);
  return true;
}

} // namespace quenlith
