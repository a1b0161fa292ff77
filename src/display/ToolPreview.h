#pragma once
// The previews the mouse tools draw over the picture of the slot in which a two-click
// action runs (ToolSlot): the text waiting to be placed, the arrow from its tail to the
// mouse, the guide lines, and the circle of the distortion dialog. The renderer calls
// DrawToolPreviews after every rendering of that slot; a preview is taken off again by
// copying PreviewRect back from the clean copy of the picture (ToolBackupBitmap).
#include "display/Raster.h"
#include "display/Render.h"

#include <functional>
#include <string>

namespace quenlith {

// The distortion dialog's circle: centre as fractions of (picture size - 1), radius as a
// fraction of the picture width, and the ratio of the vertical to the horizontal radius.
struct TEllipsePreview {
  double CentreX = 0.5;
  double CentreY = 0.5;
  double Radius = 0.0;
  double Aspect = 1.0;
};

struct TToolPreviewHooks {
  // The text in the text tool's font at fontSize points as an Indexed8 coverage mask
  // (0 untouched, 255 covered); false when there is nothing to draw.
  std::function<bool(const std::string &text, int fontSize, Raster &mask)> renderText;
  // True, with the circle filled in, while the distortion dialog wants its circle shown.
  std::function<bool(TEllipsePreview &ellipse)> distortionEllipse;
  // The picture of the open command's source was drawn (the background dialog restarts
  // its preview timer).
  std::function<void(int slot)> sourcePictureShown;
};
TToolPreviewHooks &ToolPreviewHooks();

// The previews of the current tool over the slot's picture; nothing unless slot is
// ToolSlot. rendered: the picture was built anew, so no guide line is on it any more.
void DrawToolPreviews(int slot, Raster &picture, bool rendered);

// The coverage mask blended into the picture at (left, top) in a colour (Indexed8 pictures
// take its grey level); returns the part covered, widened by 2 to the right and below.
TPreviewRect DrawTextPreview(Raster &picture, const Raster &mask, int left, int top, TColor colour);
// The outline of an ellipse with the given corners (inclusive) and pen width in yellow;
// returns the corners widened by the pen width.
TPreviewRect DrawEllipsePreview(Raster &picture, int left, int top, int right, int bottom, int penWidth);
// The corners of the distortion circle on a picture of the given size.
TPreviewRect EllipseCorners(const TEllipsePreview &ellipse, int pictureWidth, int pictureHeight);

} // namespace quenlith
