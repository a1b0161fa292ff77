#pragma once
// Combining a second image with the active one by a shift set by hand: the state the
// manual combining window works on, its 24-bit overlay preview and its result. UI thread.
#include <cstdint>
#include <string>
#include <vector>

namespace quenlith {

// The image shown and changed, and the image added or subtracted (-1 when none).
extern int ManualFirstSlot;
extern int ManualSecondSlot;
// The level taken off the second image's values in the preview (its median).
extern double ManualSecondLevel;
// The preview's view: first-image column x shows at preview column x + ManualScrollX,
// first-image row y at preview row y - ManualScrollY.
extern int ManualScrollX;
extern int ManualScrollY;
// The first image's display white and black point of the last preview.
extern double ManualWhite;
extern double ManualBlack;
extern bool ManualPreviewEnabled;

// What the window's fields say.
enum class TManualMethod { Add = 0, Subtract = 1, Shift = 2 };
struct TManualCombineParams {
  TManualMethod Method = TManualMethod::Add;
  double Dx = 0;     // whole + tenths, horizontal
  double Dy = 0;     // whole + tenths, vertical
  double Weight = 1; // the second image's weight (percent / 100)
  bool MoreContrast = false;
};

// Sets the slots and the second image's level (50 % quantile of its plane 1).
void PrepareManualCombine(int firstSlot, int secondSlot);
// Back to no slots.
void ResetManualCombine();

// The preview of width x height pixels, three bytes each (blue, green, red), rows top
// down: 0 0 0 (transparent) outside the first image, else 1..255. Updates ManualWhite and
// ManualBlack. Empty when a slot holds no image.
std::vector<std::uint8_t> ManualCombinePreview(const TManualCombineParams &params, int width, int height);

// The result of "Ok" in resultSlot, a fresh copy of the first image: shifted
// ("verschieben"), or with the shifted second image times the weight added or subtracted
// (a weight of 0 or less keeps the copy); histogram, levels, the history texts (weightText
// closes the card, e.g. "Gewichtung 2.Bild: 100") and its window. resultSlot, or -1 when a
// slot holds no image.
int ManualCombineResult(const TManualCombineParams &params, int resultSlot, const std::string &weightText);

// The weight arrows' step at the current value a: 1 up to 4, 2 up to 13, 3 below 30, 5 up
// to 150, else a div 30.
int ManualWeightStep(int a);
// A sub-pixel arrow: value + delta limited to -1..1.
double ManualTenthStep(double value, double delta);

} // namespace quenlith
