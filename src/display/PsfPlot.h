#pragma once
// The PSF windows' engine side: the radial profile plot of the locked star (the fitted
// curve beside every box pixel at its distance from the fitted centre) and the rules of
// the table of measured stars.
//
// Plot: in a bitmap of width Wb and height Hb, view scale s = DisplaySize / Wb and offset
// o = 0 for DisplaySize 32, 7.5 for 16. The curve is y(x) = (Hb - 40) exp(-h^2), h = (x s + o
// - CentroidX) / SigmaA, for x from 1 while x < Wb - 3 in steps of 1, a step that moves y by
// more than 0.9 pixel taken back once to 0.8 / |dy|; each point a dot of diameter 1.49 at (x,
// Hb - 22 - y). Every valid pixel of the measuring plane is a dot of diameter 2.49 at its
// radius along the fitted axes (left of the centre when it lies behind axis A) and its height
// (Hb - 40)(value - Background) / Amplitude, coloured by the fit's mark. A fit without a
// positive, finite SigmaA, SigmaB and Amplitude gives no dots; coordinates are limited to a
// band around the bitmap before they are rounded anywhere.
#include "display/Raster.h"
#include "display/StarBox.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quenlith {

inline constexpr int PsfPlotWidth = 201;
inline constexpr int PsfPlotHeight = 121;
inline constexpr TColor PsfCurveColour = 0xFF00FF;
inline constexpr TColor PsfFittedColour = 0xFFFFFF;    // mark 1
inline constexpr TColor PsfSaturatedColour = 0x101070; // mark 2
inline constexpr TColor PsfUnusedColour = 0x202020;    // other pixels
inline constexpr double PsfCurveDiameter = 1.49;
inline constexpr double PsfPixelDiameter = 2.49;

struct TPsfDot {
  double X = 0;
  double Y = 0;
  double Diameter = 0;
  TColor Colour = 0;
};

// The dots of the plot, the curve first, then the pixels row by row. marks: the fit's 32 x
// 32 pixel marks (nullptr: all unused). False, no dots, for an unusable fit or a plot
// smaller than 8 x 8.
bool PsfPlotDots(const TLockedpart &box, const std::uint8_t *marks, int width, int height, std::vector<TPsfDot> &dots);
// The colour of a pixel's dot by its mark.
TColor PsfMarkColour(std::uint8_t mark);

// ---- The table of measured stars ----
inline constexpr int PsfTableColumns = 7;
using TPsfRow = std::array<std::string, PsfTableColumns>;
// "Dateiname", "X", "Y", "fwhmA", "fwhmB", "Flux", "Magnitude".
extern const TPsfRow PsfTableHeaders;

// The row a new entry goes to: the first data row (from 1; row 0 holds the headers) whose
// first cell is empty, else rowCount (a row to be appended).
int PsfRowForNewEntry(const std::vector<TPsfRow> &rows);
// Adds the cells at that row (appending one when all are filled); returns the row.
int AddPsfTableRow(std::vector<TPsfRow> &rows, const TPsfRow &cells);
// Delete over the selected rows top..bottom (from row 1 on): a row whose first cell is not
// empty is emptied; an empty row is removed (the rows below move up and the selection
// shrinks), except that a table of fewer than 3 rows keeps its last data row, emptied.
// Returns the new bottom of the selection.
int DeletePsfTableRows(std::vector<TPsfRow> &rows, int top, int bottom);
// The cells of rows top..bottom and columns left..right: tab between cells, CR LF between
// rows. Out-of-range parts are left out.
std::string PsfTableCopyText(const std::vector<TPsfRow> &rows, int top, int left, int bottom, int right);

} // namespace quenlith
