#pragma once
// The open dialog's preview: a small picture and the full size of the file selected in the
// dialog. FITS, TIFF and the other formats with thumbnail readers are read reduced, JPEG
// files are decoded by libjpeg at 1/2, 1/4 or 1/8 scale, BMP and PNG files are read whole,
// AVI videos show their first frame.
// A shell link (".lnk") is followed to its target. Damaged, truncated or unknown files
// give no preview (Width and Height 0); nothing here shows a message or throws anything
// but std::bad_alloc.
#include "display/Raster.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quenlith {

// The preview box of the open dialog.
inline constexpr int PreviewBoxWidth = 280;
inline constexpr int PreviewBoxHeight = 186;

// A picture of 8-bit R, G, B bytes, rows of 3 x Width bytes, top first.
struct TPreviewImage {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Rgb;
  bool Empty() const { return Width < 1 || Height < 1; }
};

struct TOpenPreview {
  int Width = 0; // the file's full size; below 1: no preview
  int Height = 0;
  TPreviewImage Picture;
};

// The preview of a file (the target of a shell link). False when there is none.
bool MakeFilePreview(const std::string &fileName, TOpenPreview &preview);

// The first frame of an ".AVI" video for the preview. The video layer is a library of its
// own, so the program installs its reader here; without one videos have no preview.
using TVideoFrameReader = bool (*)(const std::string &fileName, Raster &frame);
extern TVideoFrameReader AviPreviewReader;

// The target named in a shell link: after the eight bytes 60 5F A4 10 00 00 00 00 have
// been seen in this order (each after the previous one, not necessarily adjacent), the
// bytes up to the next zero byte. Only the first MaxShellLinkScan bytes are searched and
// names end after MaxShellLinkName bytes; empty when nothing is found.
inline constexpr std::size_t MaxShellLinkScan = 1 << 20;
inline constexpr std::size_t MaxShellLinkName = 4096;
std::string ShellLinkTarget(const std::string &linkFile);

// The libjpeg scale denominator (1, 2, 4 or 8) of a JPEG of this size in the preview: by
// the height when the picture is no wider than the box's proportion 280/186, else by the
// width.
int JpegPreviewScale(int width, int height);
// Decodes a JPEG held in memory at 1/scale of its size into an RGB picture; width and
// height receive the full size. False for data that do not decode in full (a file that
// ends before its last scan included).
bool DecodeJpegPreview(const std::uint8_t *data, std::size_t size, int scale, TPreviewImage &picture, int &width,
                       int &height);
// The same for a file, at the scale JpegPreviewScale chooses.
bool ReadJpegPreview(const std::string &fileName, TPreviewImage &picture, int &width, int &height);

// The preview label: width + " x " + height + " " + "Pixel", or "Keine Vorschau" for a
// size below 1 (translated texts).
std::string PreviewLabelText(int width, int height);

} // namespace quenlith
