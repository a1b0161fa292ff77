#pragma once
// What the histogram window paints: the bars of a slot's histograms into a picture, the
// colours of bars, markers and labels, and the transfer curve of the edited block.
//
// The bar picture is (W + 5) x (H + 4) pixels with a black frame. Bin i (0..500) belongs
// to column round((i + 1) * W / 500) + 2; where two bins fall into the column of the bar
// before, they make one bar with the taller of the two. A bar of count c is
// round(sqrt(c / M) * H) pixels high (M the largest count), standing on row H + 2. Grey
// images draw each bar in its column; colour images draw three heights per bar, one
// column further left, in the colours of the channels that overlap.
#include "display/HistogramView.h"
#include "display/Raster.h"

#include <cstdint>
#include <vector>

namespace quenlith {

struct THistogramBar {
  int Column = 0;
  int FirstBin = 0;
  int BinCount = 1; // 1 or 2
};
// The bars of a plot of width W, left to right.
std::vector<THistogramBar> HistogramBarLayout(int W);

// Colour scheme of the bars: 4 for a YUV image, else the SeparateChannel (0 all, 1..3).
int BarScheme(int slot);
// $00BBGGRR colour of the bars where the channels of code overlap (bits 1 R or Y, 2 G or
// U, 4 B or V; 1..7) in scheme 0..4.
TColor BarColour(int scheme, int code);
inline constexpr TColor GreyBarColour = 0x606060;
// Markers and handles, and the value labels, by SeparateChannel 0..3.
TColor MarkerColour(int separate);
TColor ValueLabelColour(int separate);
// The swatches of the R, G and B buttons (channel 1..3).
TColor ChannelSwatchColour(int channel);

// Draws the slot's bars into bitmap (Rgb24, (W + 5) x (H + 4)) on the background colour.
// False (bitmap emptied) for an unused slot or a size that cannot be allocated.
bool DrawHistogramBars(int slot, int W, int H, TColor background, Raster &bitmap);

// The transfer curve of the edited block in paint-box pixels, one point per column
// between the markers (the zoomed view in curve mode); empty when the markers are less
// than three pixels apart or there is no image.
struct TPlotPixel {
  int X = 0;
  int Y = 0;
};
std::vector<TPlotPixel> TransferCurve(const THistogramView &v, int slot, int paintWidth);
// The curve's height f (0..1) at plot x; what TransferCurve draws.
double TransferValueAt(const THistogramView &v, int slot, double plotX);

} // namespace quenlith
