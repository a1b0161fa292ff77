#pragma once
// Elementary geometric changes of a slot: rotation about the centre by any angle with
// three ways of treating the new corners, left-right mirroring and top-bottom flipping in
// place with the world-coordinate cards kept consistent, and cutting a rectangle out into
// the same or another slot. The image-size cards are rewritten by UpdateNaxisCards
// (core/FitsHeader.h); extremes, display settings and history are the caller's.
#include <string_view>

namespace quenlith {

// The three buttons of the "Ausschnitt" dialog.
inline constexpr int RotateFullImage = 1;     // "Volles Bild": the canvas grows to hold it all
inline constexpr int RotateCutInside = 2;     // "Bild ausschneiden": largest upright inner rectangle
inline constexpr int RotateCutAndRescale = 3; // "... und zurück skalieren": same size, content enlarged

// A used slot whose planes 1..PlaneCount (1 to 3) hold at least Width x Height values.
bool HasProperPlanes(int slot);
// Two different such slots of the same size and plane count (a source and its copy).
bool SameShapeSlots(int srcSlot, int dstSlot);

// Rotates srcSlot about its centre by angleDegrees (clockwise on the screen) into
// dstSlot, which must be a used copy of srcSlot (same size and plane count). Samples with
// the given interpolation method; InterpolationMethod is restored on every exit path.
// Pixels that map outside the source become NoData. Any other sizeMode keeps the size at
// scale 1. Returns false, changing nothing, when the slots are the same, dst is not used,
// the two differ in shape or the angle is not finite.
bool RotateImage(int srcSlot, int dstSlot, int method, int sizeMode, double angleDegrees);

// Left-right in place; CRPIX1 := Width - CRPIX1 + 1 and the first pixel axis of the
// linear transform negated (CDELT1, or PC1_1 and PC2_1 where a PC matrix is present, and
// CD1_1 and CD2_1). Cards that are missing stay missing. The header window reloads.
void MirrorImage(int slot);
// Top-bottom in place; the same for the second pixel axis (CRPIX2, CDELT2 or PC1_2 and
// PC2_2, CD1_2 and CD2_2).
void FlipImage(int slot);
// Replaces the number of the card that begins with key (columns 11..30, 0 when
// unreadable) by its negative in the header's floating-point form; a missing key or a
// key found only in card 0 changes nothing.
void NegateHeaderValue(int slot, std::string_view key);

// Cuts the inclusive rectangle x0..x1, y0..y1 (clamped to the source) out of srcSlot into
// dstSlot, in place when they are the same. Another destination gets the source's header
// cards, colour flag and plane count. The result takes the source's colour model and loses
// its mosaic pattern. False, changing nothing, for dstSlot <= 0, an empty or inverted
// rectangle or a source without proper planes.
bool CropToSlot(int srcSlot, int dstSlot, int x0, int y0, int x1, int y1);

} // namespace quenlith
