#pragma once
// Function 6 of the generic filter dialog, "Unscharfe Maskierung": unsharp masking with a
// large radius that keeps colours. The auxiliary image is a grey copy of the source turned
// into its background estimate (background only, fraction 0.35); each pixel then loses
// strength times its background above the base level and is scaled by 1.5 strength + 1.
// A colour pixel changes all its planes by one ratio, so hues keep their ratios. Moving
// only the strength reuses the auxiliary image.

namespace quenlith {

class TFilterContext;

// Builds the auxiliary image when it is missing or was made for another radius (region of
// at least 3 x 3 pixels); false when no slot is free or the estimate was stopped.
bool ProvideUnsharpHelper(TFilterContext &ctx);
// The dialog's body of function 6.
void ComputeUnsharpMask(TFilterContext &ctx);
// Registers the body with the generic filter dialog.
void InstallUnsharpMaskBody();

} // namespace quenlith
