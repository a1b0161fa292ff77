#pragma once
// Colour images from grey ones: three grey images as the planes of an RGB (or YUV) image,
// either through their display curves or aligned on the middle one by the marks, and the
// combination of a grey luminance image L with a colour image whose brightness is made to
// follow L. UI thread.
#include <string>

namespace quenlith {

// target := a three-plane colour image of red's size: plane p from the image of channel p,
// each mapped through its own display curve to 0..65535. Where a channel image is smaller,
// the plane is no-data beyond it. fileName becomes the target's name (derived flag clear).
// False (target left free) when a slot holds no image or no scratch slot is free.
bool ComposeDisplayScaled(int red, int green, int blue, int target, const std::string &fileName);

// target := a three-plane image of the middle image's geometry: plane 2 is the middle
// image, planes 1 and 3 the first and third image resampled onto it by the marks of their
// windows (FindAlignmentPoints, WarpChannel). yuv sets the YUV colour model. False when a
// slot holds no image.
bool ComposeAlignedChannels(int first, int middle, int third, int target, bool yuv, const std::string &fileName);

// L+RGB: resultSlot holds the colour image resampled into L's geometry (three planes). Its
// colours are rescaled so that the brightness follows L: scaled, with matched black levels,
// a noise-dependent saturation and a floor of L's 0.1 % level less 2 sigma; unscaled, with
// the simpler saturation rule. Pixels where the colour image's luminance or L has no signal
// become grey copies of L. False (result unchanged) when a slot holds no proper image or no
// slot is free for the luminance.
bool CombineLrgb(int lSlot, int resultSlot, bool scaled);

} // namespace quenlith
