#pragma once
// The PSF editor of the deconvolution window: point-spread functions on a 64 x 64 grid of
// floats on the PSF's own scale (a sharp shape reaches 176 to 256 per cell), cell (31, 31)
// the centre.
//
// Shapes (cone, Gauss, disc, ring, line) of radius R, axis ratio q and rotation theta are
// sampled 4 x 4 times per cell; the shape slider (0..160) blends neighbouring shapes. Two
// such PSFs are mixed by "+", "-" or "x" into the working PSF, which the hand tools
// (draw, smooth, decrease) then change directly. The grid is shown as a 64 x 64 8-bit
// picture at zoom 1, 2 or 4 with scroll positions 0..100.
//
// Plain functions of their arguments, no slots, except InsertImageIntoPsf (reads a slot) and
// MakeImageFromPsf (fills a free slot; UI thread).
#include <array>
#include <cstdint>
#include <string>

namespace quenlith {

inline constexpr int PsfGridSize = 64;
inline constexpr int PsfGridCentre = 31;
using TPsfGrid = std::array<float, PsfGridSize * PsfGridSize>;
using TPsfPicture = std::array<std::uint8_t, PsfGridSize * PsfGridSize>;

inline float &PsfCell(TPsfGrid &g, int x, int y) {
  return g[static_cast<std::size_t>(y) * PsfGridSize + static_cast<std::size_t>(x)];
}

// ---- Shapes ----
enum class PsfShape { Cone = 0, Gauss = 1, Disc = 2, Ring = 3, Line = 4 };
inline constexpr int PsfShapeStep = 40;                           // slider positions per shape
inline constexpr int PsfShapeMax = 4 * PsfShapeStep;              // "Strich"
inline constexpr int PsfShapeDefault = PsfShapeStep;              // "Gauss"
inline constexpr double PsfParamMin = 0.002, PsfParamMax = 500.0; // R and q, both exclusive

// One shape into grid (overwritten). thetaRad in radians.
void MakeConePsf(TPsfGrid &grid, double radius, double ratio, double thetaRad);
void MakeGaussPsf(TPsfGrid &grid, double radius, double ratio, double thetaRad);
void MakeDiscPsf(TPsfGrid &grid, double radius, double ratio, double thetaRad);
void MakeRingPsf(TPsfGrid &grid, double radius, double ratio, double thetaRad);
void MakeLinePsf(TPsfGrid &grid, double radius, double ratio, double thetaRad);
void MakeShapePsf(PsfShape shape, TPsfGrid &grid, double radius, double ratio, double thetaRad);

// The controls of one PSF: shape position 0..160, the texts of radius and ratio fields and
// the rotation in degrees.
struct TPsfShapeParams {
  int ShapePosition = PsfShapeDefault;
  std::string Radius = "1.5";
  std::string Ratio = "1.00";
  std::string Rotation = "0";
};
// The PSF of the controls (a blend of the two neighbouring shapes between their positions).
// False, with out unchanged, when a field is no number, R or q is not inside 0.002..500 or
// the shape position is outside 0..160.
bool BuildPsfShape(const TPsfShapeParams &params, TPsfGrid &out);

// The slider positions and their field texts.
inline constexpr int RadiusPositionMin = 2, RadiusPositionMax = 126, RadiusPositionDefault = 50;
inline constexpr int RatioPositionMin = 2, RatioPositionMax = 62, RatioPositionDefault = 32;
inline constexpr int RotationPositionMin = -30, RotationPositionMax = 30;
double RadiusFromPosition(int position); // (position / 50)^2 + 0.5
std::string RadiusText(int position);    // two decimals
double RatioFromPosition(int position);  // d = 0.02 a^2 + 1, a = position - 32; d or 1/d
std::string RatioText(int position);     // one decimal from 10 on, else two
std::string RotationText(int position);  // 3 * position degrees
// The slider position of a typed field text (the inverse of the functions above), the
// nearest position inside the slider's range; false for a text that is no finite number
// (and for a radius or ratio not above 0).
bool RadiusPositionOf(const std::string &text, int &position);
bool RatioPositionOf(const std::string &text, int &position);
bool RotationPositionOf(const std::string &text, int &position);

// The full width at half maximum in pixels that a shape position (0..120, with the line
// above 120 there is none) gives at radius R and ratio 1. R is the radius of the shape
// formulas: for the Gauss the distance at which it falls to 1/e (sigma x sqrt 2), so its
// FWHM is 2 sqrt(ln 2) R = 1.665 R; the cone (reaching 0 at 2 R) and the disc have 2 R,
// the ring its outer diameter; blends are measured on the blended profile. NaN when there
// is none or R is outside 0.002..500.
double PsfShapeFwhm(int shapePosition, double radius);
// The text beside the radius field: "FWHM 2.50 Pixel" (two decimals); empty when the
// field is no usable radius or the shape has no FWHM.
std::string PsfFwhmText(int shapePosition, const std::string &radiusText);

// ---- Mixing ----
enum class PsfMix { Add, Subtract, Multiply };
inline constexpr int PsfMixMax = 140;
// The working PSF from PSF 1 and PSF 2 with the "Stärke" position 0..140.
void CombinePsfs(const TPsfGrid &psf1, const TPsfGrid &psf2, int mixPosition, PsfMix mode, TPsfGrid &out);

// ---- Display ----
// Zoom factor 1, 2 or 4; scroll positions 0..100. The cell shown at picture pixel (px, py):
// false when the pixel is outside the picture or the cell outside the grid.
bool PsfDisplayToCell(int zoom, int scrollH, int scrollV, int px, int py, int &cx, int &cy);
// The 8-bit picture: levels from the smallest valid value (at most 255) to the largest (at
// least 0), round half to even, clamped; no-data cells black.
void RenderPsf(const TPsfGrid &grid, int zoom, int scrollH, int scrollV, TPsfPicture &picture);
// The next zoom of the " x1" -> " x2" -> " x4" button, and its caption.
int NextPsfZoom(int zoom);
std::string PsfZoomCaption(int zoom);
// Hand tools reach r = 3 cells at x1, 1 at x2, 0 at x4.
int PsfToolRadius(int zoom);

// ---- Hand tools (on the working PSF, around cell (cx, cy) inside the grid) ----
enum class PsfTool { Draw, Smooth, Decrease };
// Draw: the cell := 255. Smooth: cells within r + 1 drawn to the weighted mean of their
// 3 x 3 neighbourhood. Decrease: cells within r + 0.5 lowered by up to 15; with clampAtZero
// a result below 0 becomes 0. False (nothing changed) for a cell outside the grid.
bool ApplyPsfTool(TPsfGrid &grid, PsfTool tool, int cx, int cy, int radius, bool clampAtZero);

// ---- Images ----
// The centre 64 x 64 of plane 1 of slot, times 255 / its maximum (1 when the maximum is not
// above 0), less the border median when autoScale; 0 outside the image, no-data stays
// no-data. False for an unused slot.
bool InsertImageIntoPsf(int slot, bool autoScale, TPsfGrid &grid);
// A new 64 x 64 grey image of the grid in the first free slot, named "PSF_0.fit" turned into
// the next free numbered PSF name; -1 when no slot is free. The caller opens its window.
int MakeImageFromPsf(const TPsfGrid &grid);

} // namespace quenlith
