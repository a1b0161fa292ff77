#pragma once
// The recursive Gaussian (Young and van Vliet, third order) and the two filter functions of
// the generic filter dialog built on a blurred auxiliary image: 3 "Gauss schärfen" and
// 5 "Gauss glätten".
//
// ApplyRecursiveGauss costs the same few operations per pixel at every radius. It works in
// double precision on float planes; NoData pixels are skipped (the line holds the last
// valid value over them) and stay NoData, or keep their source value when filtering in
// place. Columns are filtered first, then rows, each over bands of lines on every core;
// the result does not depend on the number of workers.
#include <cstddef>
#include <optional>
#include <string>

namespace quenlith {

class TFilterContext;

// Where a blur from srcSlot into dstSlot works: both used and of one size, the rectangle
// left..right x top..bottom clamped into the image and not empty, channel 0 (planes 1..plane
// count, at most 3) or one plane 1..3. nullopt when there is nothing to blur.
struct TBlurFrame {
  int Width = 0, Height = 0;
  int Left = 0, Right = -1, Top = 0, Bottom = -1;
  int FirstPlane = 1, LastPlane = 0;
  std::size_t Length = 0; // values of a whole plane
};
std::optional<TBlurFrame> BlurFrame(int srcSlot, int dstSlot, int channel, int left, int right, int top, int bottom);

// Coefficients of the recursive filter for a radius (sigma = radius / 1.49); the feedback
// weights are already divided by b0.
struct TRecursiveGaussCoefficients {
  double B = 1.0;
  double A1 = 0.0, A2 = 0.0, A3 = 0.0; // b1 / b0, b2 / b0, b3 / b0
  int StartCount = 1;                  // N: samples after the first valid one in the start mean
};
TRecursiveGaussCoefficients RecursiveGaussCoefficients(float radius);

// Blurs the rectangle left..right x top..bottom (inclusive, clamped to the image) of the
// source's planes 1..plane count (channel 0) or of one plane (1..3) into the target, which
// must be an image of the source's size (it may be the source itself). Pixels outside the
// rectangle are not written. strength % (clamped to 0..100) blends blurred and unblurred.
// With showProgress the progress slot's window shows "fGauss" + progressText, 0..50 % for
// the columns and 50..100 % for the rows. AbortRequested ends a pass after the band of
// lines it is working on. False when the images do not fit, the rectangle is empty, or the
// blur was stopped.
bool ApplyRecursiveGauss(int srcSlot, int dstSlot, int channel, int left, int right, int top, int bottom, float radius,
                         bool showProgress, int progressSlot, int strength, const std::string &progressText);

// The kernel on one plane of width x height values: the columns x0..x1 over rows y0..y1 of
// src are filtered into mid (NoData where src has none), then the rows of mid are filtered
// into dst (written only where src is valid, blended by s). mid may be dst, but neither may
// be src unless mid is a separate plane and dst is src. Bands of lines run through
// ParallelRows; stop (when given) is read between bands.
struct TGaussPlane {
  const float *Src = nullptr;
  float *Mid = nullptr;
  float *Dst = nullptr;
  int Width = 0, Height = 0;
  int X0 = 0, X1 = -1, Y0 = 0, Y1 = -1;
  double Strength = 1.0;
};
// One pass over the lines [first, end) in blocks of lanes: columns (vertical) or rows.
void RecursiveGaussColumns(const TGaussPlane &p, const TRecursiveGaussCoefficients &c, int first, int end);
void RecursiveGaussRows(const TGaussPlane &p, const TRecursiveGaussCoefficients &c, int first, int end);
// Their SSE twins, with the same bits: blocks of sixteen valid lines in vector registers,
// any other block on the plain code above.
void RecursiveGaussColumnsSse(const TGaussPlane &p, const TRecursiveGaussCoefficients &c, int first, int end);
void RecursiveGaussRowsSse(const TGaussPlane &p, const TRecursiveGaussCoefficients &c, int first, int end);

// The dialog's blurred auxiliary image (FilterHelperSlot) for slider 1, blurred again only
// when the cached radius differs. Before each blur the source's planes are copied into it,
// so that outside the processing region it equals the source. False when no slot is free
// (HelperSlotValid stays false) or the blur was stopped.
bool ProvideGaussHelper(TFilterContext &ctx);

// The dialog's bodies of functions 3 and 5.
void ComputeGaussSharpen(TFilterContext &ctx);
void ComputeGaussSmooth(TFilterContext &ctx);

} // namespace quenlith
