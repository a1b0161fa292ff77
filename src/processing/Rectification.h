#pragma once
// Field-distortion correction ("Bildfeld Entzerrung"): three remappings of a whole image into
// a result of the same size, chosen by the dialog's tab.
//   Kissen:   radial polynomial rsrc = A r^4 + B r^3 + C r^2 + D r, radii in half diagonals,
//             around the centre (fractions of the size); "Nur horizontal" moves columns only.
//   Planet:   the visible hemisphere of a disc as a longitude-latitude map, brightened towards
//             the limb by "Randkontrast".
//   Panorama: an equidistant fisheye (90 degrees at the radius) as a panorama, with the
//             horizon tilted by "Y Horizont".
// Samples with the current interpolation method; a result pixel whose source position is not
// inside (0 <= xs < W - 0.9, 0 <= ys < H - 0.9), or is no finite number, becomes NoData in
// every plane. The settings live in RectifyDialog (the dialog mirrors it; batch runs fill it
// with LoadRectifySettings). A field that is no number gives one error message and false.
#include "core/Slots.h"

#include <array>
#include <string>

namespace quenlith {

inline constexpr int RectifyTabKissen = 0;
inline constexpr int RectifyTabPlanet = 1;
inline constexpr int RectifyTabPanorama = 2;

// The dialog's fields as typed: Edit[1..4] A, B, C, D; [5], [6] Mitte X, Y; [7] Planet
// "X  Breite", [8] "Y Faktor", [12] "Randkontrast"; [9] Panorama "X  Breite (180°)",
// [10] "Y Faktor", [11] "Y Horizont".
struct TRectifyFields {
  int Tab = RectifyTabKissen;
  std::array<std::string, 13> Edit{"",     "0.00", "0.00", "0.00", "1.00", "0.5", "0.5",
                                   "1.00", "1.00", "1.00", "1.00", "0.5",  "1.5"};
  bool OnlyHorizontal = false;       // "Nur horizontal"
  bool OnlyHorizontalVisible = true; // on the first tab only
  bool FineSteps = false;            // "Feinabstimmung"
  bool PreviewEnabled = true;        // off while a settings file is read
  bool Computing = false;            // ApplyRectification runs
};
extern TRectifyFields RectifyDialog;

// The planet map's scale, set by every ApplyRectification (the globe view cuts its texture
// with it).
extern double PlanetMapScale;

// Entry i = 1 - (1 - i / 10000)^(1/4).
inline constexpr int LimbGainSteps = 10000;
extern std::array<float, LimbGainSteps + 1> LimbGainTable;
void BuildLimbGainTable();

// dst must have the source's size and planes. False for unusable slots, a field that is no
// number (reported once), or Esc (the rows done so far stay).
bool ApplyRectification(int srcSlot, int dstSlot);

// The source positions of one result row of the first tab (two-dimensional): for each x,
// r = |(x, y) - centre| x K and the position centre + ((x, y) - centre) x poly(r) / r (the
// centre itself at r = 0), computed in double and stored as float; a position that is not
// inside (see above) is stored as no number in both. Returns true when some position is
// not inside. The twins give the same bits.
struct TKissenMap {
  double A = 0, B = 0, C = 0, D = 1;
  double Cx = 0, Cy = 0;
  double K = 1;
};
bool KissenRowPositionsPlain(const TKissenMap &m, int y, int w, int h, float *xs, float *ys);
bool KissenRowPositionsSse(const TKissenMap &m, int y, int w, int h, float *xs, float *ys);

// The .qnk file (extension forced): false when it does not exist or cannot be read.
bool LoadRectifySettings(const std::string &fileName);
// Eight lines of the active tab, CR LF; false when the file could not be written.
bool SaveRectifySettings(const std::string &fileName);
// The name with its extension replaced by ".qnk".
std::string QnkFileName(const std::string &fileName);

// The dialog computes at its show unless the first tab shows the identity as first typed.
bool RectifyIdentityShowing();

// An up/down step of edit number tag: 0.01 (tag 9: 0.02, tag 12: 0.1), times 0.2 for tags
// above 4 with fine steps; text "0.00" for a result below 1e-8 in magnitude. False (text
// unchanged) when the field holds no number.
bool StepRectifyField(std::string &text, int tag, bool up, bool fine);

// Fits the disc of the source at 15 % over the whole image and writes X Breite, Y Faktor and
// the centre with three decimals; false (fields unchanged) when an edge distance is 10 or less.
bool FitPlanetDisc(int srcSlot);

// The outline over the source on the Planet and Panorama tabs: centre (fractions), radius
// (fraction of the width) and aspect; false on the first tab or when a field is no number.
bool RectifyOutline(double &centreX, double &centreY, double &radius, double &aspect);

// The map rectangle (right and bottom included) of a rendered w x h picture of the planet map.
TImageRect PlanetMapRect(int w, int h, double xWidth, double yFactor, double scale);

} // namespace quenlith
