/*
 * Computes count, mean, variance and extremes of a rectangle on each plane of an image slot and
 * turns them into the text and lines of a window. ComputeRegionStatistics checks the slot and
 * clips the rectangle; each plane then gets a reference value, is summed row by row in parallel
 * bands, and is merged into the overall extremes. RegionStatisticsText runs this for the current
 * region and formats the numbers, while InfoMemoLines and LongestLineLength work on text alone.
 * Slots, file names and region are shared globals read without a lock, so they must not change
 * during a call.
 */
#include "core/RegionStatistics.h"

#include "core/Cpu.h"
#include "core/Language.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/PlaneNames.h"
#include "core/RowParallel.h"

#include <algorithm>
#include <cmath>

namespace quenlith {

namespace {

const char *const CrLf = "\r\n";

// A band's share of one plane: lane sums (the row record's) and the band's first extremes.
struct TBandStatistics {
  // Count and lane sums run on through all rows of the band; the extremes and indexes in this
  // record are reset for each row.
  TStatisticsRow Sums;
  // A band without a valid pixel keeps these start values and so beats nothing in TakeExtremes.
  float Min = 1e20f;
  float Max = -1e20f;
  std::int32_t MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
};

// Extremes of a later part (band, plane) replace the earlier ones only when they beat them,
// so that the first positions stay.
template <class To, class From> void TakeExtremes(To &to, const From &from) {
  if (from.Min < to.Min) {
    to.Min = from.Min;
    to.MinX = from.MinX;
    to.MinY = from.MinY;
  }
  if (from.Max > to.Max) {
    to.Max = from.Max;
    to.MaxX = from.MaxX;
    to.MaxY = from.MaxY;
  }
}

// The first valid value of the rectangle in scan order; the sums are taken about it.
bool FirstValid(const float *plane, std::size_t width, const TImageRect &r, float &value) {
  for (int y = r.Top; y <= r.Bottom; ++y) {
    const float *row = plane + static_cast<std::size_t>(y) * width;
    for (int x = r.Left; x <= r.Right; ++x)
      if (IsValid(row[x])) {
        value = row[x];
        return true;
      }
  }
  // Without a valid pixel, value stays untouched and the caller returns its empty result.
  return false;
}

// Needs r clipped to the image and not empty. Sums deviations d from the first valid value: 1000,
// 1001, 1002 give d = 0, 1, 2 with sum 3 and squares 5, so the mean is 1000 + 3/3 = 1001 and the
// variance 5/3 - 1 = 0.667.
TPlaneStatistics PlaneStatistics(const float *plane, std::size_t width, const TImageRect &r, bool vector) {
  TPlaneStatistics result;
  float first = 0.0f;
  if (!FirstValid(plane, width, r, first))
    return result;
  // All bands must subtract the same shift, or their sums could not be added; hence it is found
  // before the rows are split.
  const double shift = first;
  const std::int32_t columns = r.Right - r.Left + 1;
  const TBandStatistics total = ParallelReduceRows(
      r.Top, r.Bottom + 1, TBandStatistics{},
      [&](int y0, int y1, TBandStatistics &band) {
        TStatisticsRow &acc = band.Sums;
        for (int y = y0; y < y1; ++y) {
          // Starts at the rectangle's left column, so kernel indexes and lanes count from r.Left,
          // which is added back to the positions below.
          const float *row = plane + static_cast<std::size_t>(y) * width + static_cast<std::size_t>(r.Left);
          // Only the extremes start afresh, so that the indexes refer to this row; the sums must
          // not be cleared here.
          acc.Min = 1e20f;
          acc.Max = -1e20f;
          acc.MinIndex = acc.MaxIndex = -1;
          if (vector)
            StatisticsRowSse(row, columns, shift, acc);
          else
            StatisticsRowPlain(row, 0, columns, shift, acc);
          // An index of -1 means no value of the row beat the start value; on a tie with an
          // earlier row the strict comparison keeps the earlier position.
          if (acc.MinIndex >= 0 && acc.Min < band.Min) {
            band.Min = acc.Min;
            band.MinX = r.Left + acc.MinIndex;
            band.MinY = y;
          }
          if (acc.MaxIndex >= 0 && acc.Max > band.Max) {
            band.Max = acc.Max;
            band.MaxX = r.Left + acc.MaxIndex;
            band.MaxY = y;
          }
        }
      },
      [](TBandStatistics &t, const TBandStatistics &b) {
        // Lanes are added to like lanes and folded together only at the end, so each partial sum
        // is built the same way whichever kernel filled it.
        t.Sums.Count += b.Sums.Count;
        for (std::size_t k = 0; k < 4; ++k) {
          t.Sums.Sum[k] += b.Sums.Sum[k];
          t.Sums.SumSquares[k] += b.Sums.SumSquares[k];
        }
        TakeExtremes(t, b);
      },
      16);
  const TStatisticsRow &sums = total.Sums;
  // Capped to fit the result's 32-bit field; the divisions below use the full count.
  result.Count = static_cast<std::int32_t>(std::min<std::int64_t>(sums.Count, INT32_MAX));
  TakeExtremes(result, total);
  // With a single valid pixel the extremes are set, but mean and variance stay 0.
  if (sums.Count > 1) {
    const double n = static_cast<double>(sums.Count);
    // Keep this pairing: floating-point addition in another order can change the last bits.
    const double sum = (sums.Sum[0] + sums.Sum[1]) + (sums.Sum[2] + sums.Sum[3]);
    const double squares = (sums.SumSquares[0] + sums.SumSquares[1]) + (sums.SumSquares[2] + sums.SumSquares[3]);
    const double offset = sum / n;
    result.Mean = shift + offset;
    // E[d^2] - E[d]^2 of the shifted values is the variance; rounding may leave a hair
    // below 0 on a constant plane, which would make the deviation NaN.
    result.Variance = std::max(squares / n - offset * offset, 0.0);
  }
  return result;
}

std::string FileNameWithoutFolder(const std::string &name) {
  const std::size_t cut = name.find_last_of('/');
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

std::string General8(double v) {
  return FormatGeneral(v, 8);
}

std::string Position(int x, int y) {
  return "   @ " + std::to_string(x) + "," + std::to_string(y);
}

// Skips UTF-8 continuation bytes (binary 10xxxxxx), so a two-byte letter such as 0xC3 0xBC counts
// as one column.
std::size_t CodePoints(const std::string &s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80)
      ++n;
  return n;
}

} // namespace

// The index i is absolute, so the lanes go on correctly when the vector kernel hands over its
// rest: for count 10 it does 0..7, and this loop adds index 8 to lane 0 and 9 to lane 1.
void StatisticsRowPlain(const float *values, std::int32_t first, std::int32_t count, double shift,
                        TStatisticsRow &acc) {
  for (std::int32_t i = first; i < count; ++i) {
    const float v = values[i];
    if (!IsValid(v))
      continue;
    const double d = static_cast<double>(v) - shift;
    acc.Sum[static_cast<std::size_t>(i & 3)] += d;
    acc.SumSquares[static_cast<std::size_t>(i & 3)] += d * d;
    ++acc.Count;
    if (v < acc.Min) {
      acc.Min = v;
      acc.MinIndex = i;
    }
    // Tested apart from the minimum, not as its else branch, because the first valid value
    // normally sets both.
    if (v > acc.Max) {
      acc.Max = v;
      acc.MaxIndex = i;
    }
  }
}

// True does not mean that pixels were found: a rectangle wholly outside the image gives true with
// PlaneCount set and each Count 0, so callers must look at Count.
bool ComputeRegionStatistics(int slot, const TImageRect &rect, RegionStatistics &stats) {
  stats = RegionStatistics{};
  if (slot < 0 || !IsUsedSlot(slot))
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (img.Width < 1 || img.Height < 1)
    return false;
  const int planes = std::clamp(img.PlaneCount, 1, 3);
  // Multiplied as size_t, since width times height could overflow an int.
  const std::size_t length = static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height);
  for (int p = 1; p <= planes; ++p)
    if (img.Planes[static_cast<std::size_t>(p)].size() < length)
      return false;
  stats.PlaneCount = planes;
  TImageRect r = rect;
  // In an image 100 wide, Left -5 and Right 120 become 0 and 99; Left 150 stays 150 and exceeds
  // Right 99, which marks the rectangle as empty.
  r.Left = std::max(r.Left, 0);
  r.Top = std::max(r.Top, 0);
  r.Right = std::min(r.Right, img.Width - 1);
  r.Bottom = std::min(r.Bottom, img.Height - 1);
  stats.Rect = r;
  if (r.Left > r.Right || r.Top > r.Bottom)
    return true;
  const bool vector = UseSSE && !PlainPathsForced();
  for (int p = 1; p <= planes; ++p) {
    TPlaneStatistics &ps = stats.Planes[static_cast<std::size_t>(p)];
    ps =
        PlaneStatistics(img.Planes[static_cast<std::size_t>(p)].data(), static_cast<std::size_t>(img.Width), r, vector);
    // On a tie between planes the lower plane's position stays.
    TakeExtremes(stats, ps);
  }
  return true;
}

bool RegionIsWholeImage(int slot) {
  if (slot < 0 || !IsSlotNumber(slot))
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  // The bounds are inclusive: a 640 x 480 image is covered by 0, 0, 639, 479.
  return RegionX0 == 0 && RegionY0 == 0 && RegionX1 == img.Width - 1 && RegionY1 == img.Height - 1;
}

std::string RegionStatisticsText(int slot) {
  if (slot < 1 || slot > SlotLimit)
    return std::string();
  std::string text = FileNameWithoutFolder(SlotFileName[static_cast<std::size_t>(slot)]) + CrLf;
  const TImageRect rect = RegionToRect();
  RegionStatistics stats;
  // The result need not be tested: on failure PlaneCount is 0, the plane loop does nothing and the
  // text ends after its heading.
  ComputeRegionStatistics(slot, rect, stats);
  if (!RegionIsWholeImage(slot))
    text += FormatRectText(rect) + CrLf;
  text += CrLf;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  static const char *const labels[6] = {"Mittelwert", "Varianz", "Std.Abweichung", "Minimum", "Maximum", "Pixelanzahl"};
  std::array<std::string, 6> label;
  // The label number goes into the top byte of the text id: k = 2 gives 33554432 + 1114890 =
  // 34669322.
  for (std::uint32_t k = 1; k <= 6; ++k)
    label[k - 1] = GetLangText((k << 24) + 1114890u, labels[k - 1]);
  bool first = true;
  for (int p = 1; p <= stats.PlaneCount; ++p) {
    const TPlaneStatistics &ps = stats.Planes[static_cast<std::size_t>(p)];
    if (ps.Count <= 1)
      continue;
    // Written before each further plane because the pixel count line has no line end; the extra LF
    // becomes a blank line in InfoMemoLines. The flag, not p, decides, since plane 1 may have been
    // skipped.
    if (!first)
      text += "\r\n\n";
    first = false;
    if (img.IsColor) {
      const std::size_t i = static_cast<std::size_t>(p - 1);
      text += (img.ColorModel == 1 ? YuvPlaneLetters[i] : PlaneColourNames[i]) + ":" + CrLf;
    }
    // The tab only marks the column; InfoMemoLines replaces it with blanks that align the colons.
    auto line = [&](int k, const std::string &value) { text += label[static_cast<std::size_t>(k)] + "\t: " + value; };
    line(0, General8(ps.Mean) + CrLf);
    line(1, General8(ps.Variance) + CrLf);
    line(2, General8(std::sqrt(ps.Variance)) + CrLf);
    line(3, General8(ps.Min) + Position(ps.MinX, ps.MinY) + CrLf);
    line(4, General8(ps.Max) + Position(ps.MaxX, ps.MaxY) + CrLf);
    line(5, std::to_string(ps.Count));
  }
  return text;
}

// For "A\t: 1\r\n\nBB\t: 2" the pieces are " A\t: 1", " " and " BB\t: 2". The tabs stand at 2 and
// 3, so column is 3 and they become 3 - 2 + 1 = 2 blanks and 1 blank, which puts both colons at
// position 4.
std::vector<std::string> InfoMemoLines(const std::string &text) {
  std::vector<std::string> lines;
  std::string rest = text;
  std::size_t cr;
  while ((cr = rest.find('\r')) != std::string::npos) {
    lines.push_back(std::string(" ").append(rest, 0, cr));
    // The limit keeps the count within the string when the CR is its last character.
    rest.erase(0, std::min(cr + 2, rest.size()));
    while (!rest.empty() && rest[0] == '\n') {
      lines.emplace_back(" ");
      rest.erase(0, 1);
    }
  }
  // The last line (the pixel count, which ends without CR LF) gets the same leading blank as
  // every other line, so that its label and value stand in the columns of the lines above.
  if (rest.size() > 1)
    lines.push_back(" " + rest);
  // Tab columns: the text after every tab starts one column after the largest tab position.
  std::size_t column = 0;
  bool anyTab = false;
  for (const std::string &l : lines) {
    const std::size_t t = l.find('\t');
    if (t != std::string::npos) {
      column = std::max(column, CodePoints(l.substr(0, t)));
      anyTab = true;
    }
  }
  if (anyTab)
    for (std::string &l : lines) {
      const std::size_t t = l.find('\t');
      if (t != std::string::npos)
        l.replace(t, 1, std::string(column - CodePoints(l.substr(0, t)) + 1, ' '));
    }
  return lines;
}

// Counts code points, as the tab columns do; 0 for an empty list.
std::size_t LongestLineLength(const std::vector<std::string> &lines) {
  std::size_t n = 0;
  for (const std::string &l : lines)
    n = std::max(n, CodePoints(l));
  return n;
}

} // namespace quenlith
