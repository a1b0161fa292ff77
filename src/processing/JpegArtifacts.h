#pragma once
// The JPEG quality of an image, estimated from its file size, its 8 x 8 block grid and
// re-compression round trips, and the removal of block artefacts as a weighted mean of 49
// shifted re-compressions at that quality. All encoding and decoding happens in memory
// (libjpeg-turbo) on 8-bit renderings of the slot: values times 255 / BitmapWhiteLevel.
// A codec failure is a false result; nothing here throws but std::bad_alloc.
#include <functional>
#include <string>
#include <vector>

namespace quenlith {

// max(overall maximum, 255): the white level of the renderings.
float BitmapWhiteLevel(int slot);

// The qualities compatible with the source file size, kept between the estimators of one run.
struct TJpegQualityRange {
  int Low = 1;
  int High = 100;
};
extern TJpegQualityRange JpegQualityRange;

// Low and high quality whose re-compressed size brackets the slot's SourceFileSize
// (1 and 100 when the size is unknown). Stops early when AbortRequested is set.
void EstimateJpegQualityBySize(int slot, int &low, int &high);
// Quality from the strength of the 8-row period of the row differences, limited to
// JpegQualityRange (which it may narrow); trust is cleared when the block boundary itself
// is the strongest phase. An image of fewer than 9 rows takes the range's low value.
void EstimateJpegQualityByBlocks(int slot, int &quality, bool &trust);
// The quality near JpegQualityRange.Low whose re-compression changes the rendering least;
// flag 20 when it lies below the upper end of the searched range, else 0.
void RefineJpegQuality(int slot, int &quality, int &flag);
// The estimate of the command: by size, by blocks, refined when the block estimate is not
// trusted. Unless stopped, it becomes the slot's SourceJpegQuality. A known quality is returned as it is.
int EstimateJpegQuality(int slot);

// Writes the artefact-reduced planes of source into target (same size and plane count):
// quality clamped to 1..100; progress in the window of progressSlot. No-data source pixels
// stay as they are. Esc ends after the current group of passes with the passes done.
// False, target untouched, when the images do not match or the codec fails.
bool ReduceJpegArtifacts(int source, int target, int quality, int progressSlot);

// Plane pointers of an image: 1 (grey) or 3 (R, G, B) planes of Width x Height values,
// rendered with 255 / White.
struct TJpegPlanes {
  int Width = 0;
  int Height = 0;
  int Planes = 0;
  const float *P[3] = {};
  float White = 255.0f;
};
// The planes of a slot (empty view for a slot without a usable image).
TJpegPlanes SlotPlaneView(int slot);
// ReduceJpegArtifacts on plane views: out[p] receives plane p (may not alias the source).
// Between groups of passes it processes events and returns false when one of the watched
// slots no longer holds an image of the same size.
bool ReduceJpegArtifactsPlanes(const TJpegPlanes &source, float *const out[3], int quality, int progressSlot,
                               const std::vector<int> &watched);

// The colour road: the grey of the RGB slot source (plain weights) is filtered; from quality
// 30 each plane of result takes source + the change of the grey, below it the filtered grey
// plus the smoothed colour differences (a Gaussian of radius 35 / (quality + 5)).
bool ReduceColourJpegArtifacts(int source, int result, int quality);

// "JPG Artefakte reduzieren": the estimate (status text while it runs), the quality box,
// the filtered copy in a new window with its history. caption: the item's caption without
// "&"; busyLock(true/false) is called around the computation, once the result window shows.
bool JpegArtifactCommand(const std::string &caption, const std::function<void(bool)> &busyLock);

} // namespace quenlith
