#pragma once
// IT8 colour charts: the reference file of an IT8.7 target, which lists the CIE XYZ values
// measured on each patch, becomes a synthetic 1040 x 700 colour image with every patch
// painted in its sRGB colour (0..255, not limited above), to be compared with a photograph
// of the chart. Pixels no patch covers are NoData.
//
// The file is text whose first line begins with "IT8". Its samples are the lines after the
// line "BEGIN_DATA" up to the line "END_DATA"; without "END_DATA" the file's last line is
// not used, and empty lines are skipped. A sample names its patch first: "GS" and a number
// n is a grey patch, 30 pixels from x = 40 (n + 1), rows 560..629; else a row letter r
// ("A" = 1) and a column number n, 30 x 30 pixels from x = 40 (n + 1), y = 40 r. Patches are
// clipped to the image; a later sample for the same patch wins. X, Y and Z are the fields
// XYZ_X, XYZ_Y, XYZ_Z of the data format the file declares between "BEGIN_DATA_FORMAT" and
// "END_DATA_FORMAT" (LAB_L, LAB_A, LAB_B, relative to D50, where it declares no XYZ), read
// as blank- or tab-separated fields; a file that declares neither is read by fixed columns:
// the patch name in characters 1-4, X, Y, Z in characters 12-17, 20-25 and 28-33.
#include "core/Slots.h"

#include <array>
#include <string>

namespace quenlith {

inline constexpr int It8ChartWidth = 1040;
inline constexpr int It8ChartHeight = 700;
// IT8 reference files are a few kilobytes; larger files are not taken for one.
inline constexpr std::uint64_t MaxIt8FileBytes = 16u << 20;

enum class It8Status { Ok, CannotRead, NotIt8, BadNumber };

struct TIt8Chart {
  std::array<Plane, 3> Planes; // R, G, B, each It8ChartWidth x It8ChartHeight
  int Samples = 0;             // sample lines painted (inside the image or not)
  std::string BadText;         // BadNumber: the field that is not a number
  std::string BadLine;         // and its line
};

// The colour of a patch: x, y, z = X, Y, Z / 100; illuminant 50 moves the white point to
// D65 by scaling x by 95.047 / 96.422 and z by 108.883 / 82.521 (any other value takes the
// data as D65); the sRGB matrix, negatives to 0, the IEC 61966-2-1 transfer, x 255.
std::array<float, 3> It8PatchColour(double X, double Y, double Z, int illuminant);

// Reads an IT8 reference file into chart.
It8Status ReadIT8Chart(const std::string &fileName, int illuminant, TIt8Chart &chart);

// ImportIT8Chart: the "IT8 Farbtafel" commands once their file is chosen. The chart goes
// into the first free slot, named like the file with the FITS extension, and is shown in a
// new window. No free slot, a file that is no IT8 file or a sample that is not a number:
// one message, no window, and the slot stays free; the result is false.
bool ImportIT8Chart(int illuminant, const std::string &fileName);

} // namespace quenlith
