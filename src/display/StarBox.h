#pragma once
// The star box: a 32 x 32 cut-out of every plane around a pixel, with what a profile fit
// finds in it. The main module keeps three of them: the locked star of the info panel, the
// comparison star, and the stamp tool's source. Box pixel (0, 0) is image pixel
// (BoxX, BoxY) = (centre - 15, centre - 15); box pixels outside the image hold NoData.
#include <array>
#include <string>

namespace quenlith {

inline constexpr int StarBoxSize = 32;

struct TLockedpart {
  int PlaneCount = 0;
  int DisplaySize = 32; // 16: the info panel shows the central part magnified twice
  int ColorModel = 0;
  int BoxX = 0;
  int BoxY = 0;
  int MeasurePlane = 1;
  int HoldCount = 0;
  float Min = 1e20f; // over all planes; +-1e20 while no valid pixel was seen
  float Max = -1e20f;
  float FwhmA = 0.0f;
  float FwhmB = 0.0f;
  std::array<float, 4> PlaneMin{}; // planes 1..3
  std::array<float, 4> PlaneMax{};
  std::array<float, 4> PlaneSaturation{};
  bool Measured = false;
  bool Changed = false;
  float CentroidX = 0.0f;
  float CentroidY = 0.0f;
  float Background = 0.0f;
  float Amplitude = 0.0f;
  float SigmaA = 0.0f;
  float SigmaB = 0.0f;
  float FitAux = 0.0f;
  float Flux = 0.0f;
  float Angle = 0.0f;
  std::string FileName;
  std::array<std::array<float, StarBoxSize * StarBoxSize>, 3> Pixels{}; // planes 1..3, row-major

  float &At(int plane, int x, int y) {
    return Pixels[static_cast<std::size_t>(plane - 1)][static_cast<std::size_t>(y * StarBoxSize + x)];
  }
  float At(int plane, int x, int y) const {
    return Pixels[static_cast<std::size_t>(plane - 1)][static_cast<std::size_t>(y * StarBoxSize + x)];
  }
};

extern TLockedpart StarBox;        // the locked star (key L)
extern TLockedpart ComparisonStar; // the star measured with key M
extern TLockedpart StampSource;    // the stamp tool's source

// The info panel's "x2" button shows (SpeedButtonLI2 visible with caption "x2"): new
// boxes are cut with DisplaySize 16. Mirrored by the panel.
extern bool StarViewDoubled;

// Cuts the 32 x 32 box whose centre pixel (15, 15) is image pixel (x, y): plane count,
// colour model and file name (without folder) from the slot, NoData where the box leaves
// the image, per-plane saturation levels (plane maximum less 0.5 % of the plane's range),
// the extremes, and the measuring plane (the given one limited to the plane count; for
// 0 or less, 2 for an RGB box of three planes and 1 otherwise). DisplaySize 16 or 32 as
// given; 0 takes 16 while StarViewDoubled, else 32. Sets HoldCount 5 and Changed. False,
// the box untouched, for an unused slot or planes shorter than the image.
bool CutStarBox(int slot, int x, int y, TLockedpart &box, int plane, int displaySize = 0);
// Per plane and overall minimum and maximum of the valid pixels; a plane without valid
// pixels leaves the overall values alone.
void StarBoxMinMax(TLockedpart &box);
// The quantile at fraction (0..1) of the valid pixels of the plane on the box border (rows
// 0 and 31, columns 0 and 31 of rows 1..30); PlaneMin of the plane when none is valid.
float StarBoxBackground(const TLockedpart &box, int plane, float fraction);
// Adds value k to every valid pixel of plane k (1..3), then StarBoxMinMax.
void OffsetStarBox(TLockedpart &box, float value1, float value2, float value3);

} // namespace quenlith
