#pragma once
// The built-in table of digital cameras with their XYZ-to-camera colour matrices, the
// lookup of a camera by the model name of the "INSTRUME" card, and the conversion of an
// image's camera colours to XYZ and of XYZ to RGB.
//
// The table (CameraTable.csv, compiled in) keeps its rows in a fixed order: the first row
// whose name, in upper case, begins the model name in upper case wins, so a longer name
// stands before a shorter one it begins. Rows without values carry the name only; for such
// a camera the profile comes from the matrix the RAW decoder reported for the image
// (FIT::CameraXyz), and without one there is no profile.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

struct TCamValue {
  std::string Name;
  std::int16_t Black = 0;
  std::int16_t Pattern = -1;            // -1 unknown, 0 RGGB, 1 GRBG, 2 GBRG, 3 BGGR, larger: a white level
  std::array<std::int16_t, 9> Matrix{}; // XYZ to camera, row by row, x 10000
  bool HasValues = false;               // Black, Pattern and Matrix are known
};

// The rows in table order (built once from the compiled-in CSV).
const std::vector<TCamValue> &CameraTable();
// The index of the first row matching the model (case-insensitive prefix), -1 when none.
int FindCameraRow(std::string_view model);

// The camera-to-XYZ matrix of the camera looked up last (only the first three columns are
// used) and that camera's Pattern value.
extern std::array<std::array<double, 4>, 3> CameraToRgbMatrix;
extern int CameraPatternIndex;

// Looks the camera up; true, with CameraToRgbMatrix and CameraPatternIndex set, when its
// first matching row has values. Otherwise false and nothing changed.
bool FindCameraProfile(std::string_view model);

// Where a slot's profile comes from: the table, the matrix the RAW decoder reported for
// the image (the table row has no values or there is none), or nowhere.
enum class TProfileRoad { None, Table, RawFile };
// The profile of a slot's "INSTRUME" camera by the road above; sets CameraToRgbMatrix (and
// CameraPatternIndex: the row's Pattern, -1 on the RAW-file road) unless the road is None.
// A decoder matrix without profile (see SetCameraMatrix, or a singular one) gives None.
TProfileRoad FindSlotCameraProfile(int slot);

// The columns of xyzToCam scaled by the D65 white (0.95047, 1, 1.08883), each row then
// divided by its sum (the camera's response to that white), and CameraToRgbMatrix := the
// pseudo-inverse: camera colours to XYZ relative to the D65 white, the axes the XYZ step
// reads, so that camera profile and XYZ step together give the colours of the usual DNG
// road (white balance, inverse of XYZ-to-camera, XYZ to sRGB). Rows of the result sum to 1.
// A matrix with a row whose response to the white is zero or negligible against the row's
// size has no profile: CameraToRgbMatrix then stays as it was (no table row is such).
void SetCameraMatrix(const std::array<double, 9> &xyzToCam);
// A := M^T M reduced by Gauss-Jordan elimination without row exchanges; result[p][i] :=
// sum_j M[p][j] A^-1[i][j], i.e. the transpose of the pseudo-inverse (M^T M)^-1 M^T. A
// singular A gives infinite or undefined values.
void PseudoInverse3x3(const double m[3][3], double result[3][3]);

// The message texts: "Das Bild muss in Farbe sein." and the missing profile with the
// model name in place of [INSTRUME] (both translated).
std::string NeedsColourText();
std::string MissingProfileText(std::string_view model);
// The history text of the profile, the caption of "Kamera RAW-Farben nach RGB" (the menu
// sets it to its translated caption without "&").
extern std::string CameraProfileCaption;

// Camera colours of a colour slot to RGB, in place: a grey slot gets NeedsColourText, a
// camera without profile MissingProfileText (both through the message hook) and false,
// nothing changed. A YUV image is converted to RGB first; every pixel whose three values
// are valid becomes CameraToRgbMatrix x (R, G, B) (no-data pixels stay); then the XYZ step
// (ConvertXyzToRgb), the histogram and the history text.
bool ApplyCameraColorProfile(int slot, bool adjustLevels);

// XYZ planes of a colour slot to RGB (D65) in place, scaled into the image's own range
// with a square-root gamma; pixels with a no-data channel stay. An image without range
// (flat) keeps its pixels: only its colour model and palette become RGB. With
// adjustLevels the display levels follow the same curve. False for a grey slot.
bool ConvertXyzToRgb(int slot, bool adjustLevels);

// "Kamera RAW-Farben nach RGB": a copy of the active image with the profile applied and
// shown (a grey copy gets the message and is shown unchanged); without a profile the
// message and no copy. SourceSlot and ResultSlot are -1 afterwards. True when the command
// went its way (the menu then enters it among the last used commands).
bool RunCameraProfileCommand();
// "Farbraum von XYZ nach RGB": a copy of the active colour image converted and shown; for
// a grey image the copy is released again. True when a result was shown.
bool RunXyzToRgbCommand();

} // namespace quenlith
