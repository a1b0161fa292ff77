#pragma once
// The pictures of the main tool bar's buttons, 24 x 24 with transparency, drawn once.
#include <QImage>

namespace quenlith {

enum class TToolPicture {
  Open,
  Save,
  Mirror,
  UpsideDown,
  RotateRight,
  Invert,
  Copy,
  Crop,
  Centroid,         // shift method: brightness centroid
  CrossCorrelation, // shift method: cross-correlation
  Histogram,
  FitsHeader,
  InfoPanel,
  Exit,
  Undo,
};

inline constexpr int ToolPictureSize = 24;

QImage ToolBarPicture(TToolPicture picture);

} // namespace quenlith
