#pragma once
// Draws an artificial star of known position and width into a grey image, for the hidden
// commands that measure how accurately stars are found and images registered.
namespace quenlith {

// Sets (does not add) the pixels of plane 1 within nint(4 sigma) + 2 of the sub-pixel
// position (x, y) to 10000 times the mean of exp(-r^2 / sigma^2) over up to 10 x 10
// sub-pixels (finer near the centre). Pixels outside the image are skipped. Colour and
// empty slots, sigma <= 0 (or not finite) and a position that is not finite leave the
// image alone.
void AddSyntheticStar(int slot, double x, double y, double sigma);

} // namespace quenlith
