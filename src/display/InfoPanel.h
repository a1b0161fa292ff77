#pragma once
// The engine side of the main window's info panel: what lies around the mouse in an image
// window (a 15 x 15 neighbourhood with its statistics, the magnifier picture and the
// profiles through it), the texts of a measured star, the comparison of two stars, and
// the picture of a star box. The panel's widgets only show what these routines give.
#include "display/ImageMarks.h"
#include "display/Raster.h"
#include "display/StarBox.h"

#include <array>
#include <cstdint>
#include <string>

namespace quenlith {

// ---- Panel state ----
extern bool InfoPanelBlank; // the panel is already cleared
// Rises by one before every update a mouse move starts; an update that sees it change while
// it pumps events gives up (a newer one has begun).
extern int InfoPanelRequest;
// Name with plane, X, Y, fwhmA, fwhmB, Flux, Magnitude of the last FormatStarInfo; also the
// rows of the PSF table.
extern std::array<std::string, 7> StarInfoTexts;

// The panel's own texts, in this order; CompleteInfoPanelTexts appends a blank to each when
// the first does not end in one (done once, when the panel first shows).
enum TInfoText {
  TextLockedPsf,
  TextFwhmA,
  TextFwhmB,
  TextFlux,
  TextMag,
  TextToLock,
  TextRelMag,
  TextDistance,
  TextRMag,
  InfoTextCount
};
extern std::array<std::string, InfoTextCount> InfoPanelTexts;
void CompleteInfoPanelTexts();
// With a language file whose section 3 has key [1.9], the nine texts are replaced by keys
// [1.9] .. [1.17] as found (before CompleteInfoPanelTexts).
void TranslateInfoPanelTexts();
// The language id of text k (0..8): section 3, key [1.(9 + k)].
constexpr std::uint32_t InfoTextLangId(int k) {
  return 3u + (1u << 8) + (static_cast<std::uint32_t>(9 + k) << 16);
}

// Starts the update of a mouse move: its request number.
int BeginInfoPanelUpdate();
// True while the update of that number may go on: no newer one started and its slot (an
// image slot; negative slots are the panel's own pictures) is still in use.
bool InfoPanelUpdateCurrent(int request, int slot);

// ---- The neighbourhood under the mouse ----
inline constexpr int MagnifierRadius = 7;
inline constexpr int MagnifierSize = 2 * MagnifierRadius + 1;

struct TNeighbourhood {
  int PlaneCount = 1;
  int ColorModel = 0;
  int Count = 0; // valid values of the plane the mean is taken over
  double Mean = 0;
  double Rms = 0; // 0 when the variance is not positive
  float Min = 0;
  float Max = 0;
  // Planes 1..3 of the 15 x 15 window centred on the pixel, NoData outside the image.
  std::array<std::array<float, MagnifierSize * MagnifierSize>, 3> Values{};
};
// The PSF editor's point-spread function (64 x 64, row-major), shown by the panel as slot -3
// while PsfEditorShown is set.
inline constexpr int PsfEditorSize = 64;
extern std::array<float, PsfEditorSize * PsfEditorSize> PsfEditorValues;
extern bool PsfEditorShown;
// The same 15 x 15 window from the PSF editor's array (one plane); false while it is not shown.
bool ReadPsfEditorNeighbourhood(int x, int y, TNeighbourhood &nb);
// Rows y - 7..y + 7 and columns x - 7..x + 7 of the slot, clipped to the image. Grey and YUV
// images: plane 1. RGB images: extremes over all three planes, mean and rms over plane 2.
// Only valid pixels count. False for an unused slot.
bool ReadNeighbourhood(int slot, int x, int y, TNeighbourhood &nb);
// "DC:"/"DCg:"/"DCy: " with the mean, "rms:", "max:", "min:", each with its value (5
// significant digits).
std::array<std::string, 4> StatisticsTexts(const TNeighbourhood &nb);
// The magnifier: 15 x 15 Rgb24, level = round((value - min) 255 / (max - min)) with a flat
// neighbourhood counting max as min + 1; grey from plane 1, RGB images in colour. Pixels
// without a valid value keep the panel's face colour.
void DrawMagnifier(const TNeighbourhood &nb, Raster &picture);

// A profile through the magnifier: 15 points at x = 2, 6, ..., 58 of a 60 x 60 picture,
// y = 58 - round(56/255 level); invalid pixels break the line.
struct TProfileLine {
  TColor Colour = 0;
  std::array<int, MagnifierSize> Y{};
  std::array<bool, MagnifierSize> Valid{};
};
inline constexpr int ProfilePictureSize = 60;
inline constexpr TColor ProfileBackground = 0xE0E0E0;
inline constexpr int ProfileX(int i) {
  return 2 + 4 * i;
}
// The middle row (horizontal) or column: one black line for grey, one dark grey line for
// YUV, red, green ($00C000) and blue lines for RGB. Returns the number of lines (0..3).
int ProfileLines(const TNeighbourhood &nb, bool vertical, std::array<TProfileLine, 3> &lines);

// ---- A measured star ----
// The fixed format of `precision` significant digits and `decimals` decimals
// (FormatFixedDigits); "-" for NaN and infinities.
std::string FixedText(double v, int precision, int decimals);
// Fills StarInfoTexts from the box: file name (with the plane's name or YUV letter for
// boxes of several planes), X and Y in image pixels (6, 2), fwhmA and fwhmB (4, 2), Flux
// (9, 2), Magnitude -2.5 log10(Flux) (4, 2) or "-" when Flux <= 0.
void FormatStarInfo(const TLockedpart &box);
// The comparison of star M with the locked star L: the relative magnitude (4, 2) and the
// distance of the fitted centres in image pixels (4, 2). False, the texts untouched, unless
// both fluxes are positive.
bool CompareStars(const TLockedpart &locked, const TLockedpart &comparison, std::string &relMag, std::string &distance);
// The name of the box's measuring plane as the plane button shows it ("Rot", "Grün",
// "Blau"; Y, U, V for YUV).
std::string MeasurePlaneName(const TLockedpart &box);

// The picture of a star box, only when its Changed flag is set (then cleared): Rgbx32,
// 15 x 15 showing box pixels 8..22 for DisplaySize 16, else 31 x 31 of pixels 0..30; the
// panel's face colour where a pixel is not valid or lies outside the circle (c - 15)^2 +
// (r - 15)^2 < radiusSq (1000 draws the whole view). One plane in grey for one-plane and
// YUV boxes and whenever fitMarks is given (the PSF window shows): blue the grey level, red
// and green grey/2 + 64 x the mark. RGB boxes otherwise in colour. A box whose Max is not
// above Min gives the face colour only. False when nothing was drawn (Changed not set).
struct TStarAxis {
  bool Shown = false;
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
};
bool DrawStarBox(TLockedpart &box, int radiusSq, Raster &picture, const std::uint8_t *fitMarks, TStarAxis &axis);

inline constexpr TColor PanelFaceColour = 0xF0F0F0; // clBtnFace

} // namespace quenlith
