#pragma once
// The live functions of the generic filter dialog: 1 "Unsmear", 2 "Hintergrund ebnen",
// 7 "Farbsättigung", 13 "Deinterlace", 15 "Zeilen gleichhell", 18 "Farbhöfe verringern" and
// 19 "CIELAB Helligkeit + Kontrast". Each reads the source image and writes the work image
// (a copy of the source of the same size); a preview stops between bands of rows as soon as
// a newer preview began. EqualizeLines and AdjustCIELAB are also called by the batch engine.
#include "core/Slots.h"

#include <functional>

namespace quenlith {

class TFilterContext;

void PreviewUnsmear(TFilterContext &ctx);
void PreviewFlattenGradient(TFilterContext &ctx);
void PreviewSaturation(TFilterContext &ctx);
void PreviewDeinterlace(TFilterContext &ctx);
void PreviewEqualizeLines(TFilterContext &ctx);
void PreviewHaloReduction(TFilterContext &ctx);
void PreviewCielab(TFilterContext &ctx);

// Makes the rows of the source equally bright into the work image (same size), measured in
// the columns RegionX0..RegionX1 that the caller has set; on a one-plane mosaic only its
// green pixels are sampled. relative: each row against the row above (offsets accumulate
// and decay); otherwise each row's quantile at target % moves to the mean of all rows. A
// second pass over the columns of the work window's second selection frame runs when no
// batch runs and that frame shows. keepGoing (when given) is asked between bands of rows;
// false stops the work. False when the images do not fit or the work was stopped.
bool EqualizeLines(int srcSlot, int workSlot, bool relative, float target,
                   const std::function<bool()> &keepGoing = nullptr);

// Brightness, contrast and saturation changed in CIELAB for each pixel of the rectangle
// whose first source plane is valid (source and work RGB colour images of the same size);
// other pixels keep their work values. The arithmetic is double precision by the fixed
// formulas of the dialog (which are not an identity at the neutral settings: red comes out
// brighter). False for grey images or images that do not fit.
struct TCielabParams {
  double Saturation = 1.0;
  double Contrast = 1.0;
  double Brightness = 0.0;
  double White = 1.0;
  double Black = 0.0;
};
bool AdjustCIELAB(int srcSlot, int workSlot, const TImageRect &rect, const TCielabParams &params,
                  const std::function<bool()> &keepGoing = nullptr);
// One pixel of AdjustCIELAB (r, g, b in, out).
void AdjustCielabPixel(const TCielabParams &params, double rgb[3]);

// Registers the bodies of the Gaussian and live functions with the dialog's run frame.
void InstallGaussAndLiveFilters();

} // namespace quenlith
