#pragma once
// Statistics of a rectangle of an image, per colour plane: count, mean, variance, and the
// minimum and maximum with the first position of each (rows top to bottom, columns left to
// right; a later equal value does not move a position). Only valid pixels (above -1e9)
// count; NaN counts as no data. Sums are 64-bit floats, taken about the plane's first
// valid value, so that a nearly constant plane far from 0 keeps its small variance; a
// variance that rounding would still push below 0 is 0. Rows run on every core; the
// result is the same bits on any number of threads and on the plain and vector paths.
//
// The text of the statistics window and the rules by which its memo shows that text
// (lines, tab columns) live here too, so that they are tested without a display.
#include "core/Slots.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quenlith {

struct TPlaneStatistics {
  std::int32_t Count = 0; // valid pixels
  std::int32_t MinX = 0, MinY = 0;
  std::int32_t MaxX = 0, MaxY = 0;
  float Min = 1e20f;
  float Max = -1e20f;
  double Variance = 0.0; // 0 unless Count > 1
  double Mean = 0.0;     // 0 unless Count > 1
};

struct RegionStatistics {
  std::int32_t PlaneCount = 0;
  TImageRect Rect; // inclusive image coordinates
  std::int32_t MinX = 0, MinY = 0;
  std::int32_t MaxX = 0, MaxY = 0;
  float Min = 1e20f; // over the planes' results
  float Max = -1e20f;
  std::array<TPlaneStatistics, 4> Planes{}; // planes 1..3; entry 0 unused
};

// Statistics of rect (clipped to the image) of every plane of slot. False, with empty
// statistics, for an unused slot or planes shorter than the image.
bool ComputeRegionStatistics(int slot, const TImageRect &rect, RegionStatistics &stats);

// True when the processing region covers the whole image of slot.
bool RegionIsWholeImage(int slot);

// The text of the statistics window for the processing region of slot: the file name,
// the region when it is not the whole image, and per plane with more than one valid
// pixel its six lines ("Mittelwert", "Varianz", "Std.Abweichung", "Minimum", "Maximum",
// "Pixelanzahl"). Lines end with CR LF but the last; planes are parted by CR LF LF.
std::string RegionStatisticsText(int slot);

// The memo lines of a statistics text: cut at every CR (the CR and the character after it
// dropped), each piece with one leading blank; each further LF adds a line of one blank; a
// rest of more than one character is the last line, with the same blank. Then every tab becomes the blanks
// that start the text after it one column after the largest tab position.
std::vector<std::string> InfoMemoLines(const std::string &text);
// Length in characters (UTF-8 code points) of the longest line.
std::size_t LongestLineLength(const std::vector<std::string> &lines);

// ---- Row kernels (twins: same results, bit for bit) ----
// One row of valid-pixel sums about shift, by column lane (index mod 4), and the first
// positions of the row's extremes.
struct TStatisticsRow {
  std::int64_t Count = 0;
  std::array<double, 4> Sum{};
  std::array<double, 4> SumSquares{};
  float Min = 1e20f;
  float Max = -1e20f;
  std::int32_t MinIndex = -1; // first index of Min in the row; -1 when no value beat 1e20
  std::int32_t MaxIndex = -1;
};
// Adds values[first..count-1] to acc (lane = index mod 4); first is a multiple of 4.
void StatisticsRowPlain(const float *values, std::int32_t first, std::int32_t count, double shift, TStatisticsRow &acc);
void StatisticsRowSse(const float *values, std::int32_t count, double shift, TStatisticsRow &acc);

} // namespace quenlith
