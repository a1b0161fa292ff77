#pragma once
// AVI videos as series of frames: TAviFrameSource opens the first video stream of a file,
// decodes any frame by its number and keeps it as a picture of the frame's size; callers
// turn the picture into a slot with BitmapToSlot.
//
// The layer runs on FFmpeg (libavformat, libavcodec, libswscale) in a library of its own,
// linked only by what reads videos. The file is read through our own file handle and only
// the AVI demuxer is used, so a file name is never taken for a URL or protocol.
// Pictures: uncompressed grey (Y800) and 8-bit palette streams arrive as Indexed8 with
// their palette, taken from the stream header (the grey ramp for grey ones); every other
// stream as Rgb24. Rows run top to bottom.
// Frame numbers are stream positions, 0 .. FrameCount - 1. Reading the next frame goes on
// decoding; any other number seeks to the key frame at or before it and decodes forward.
// A position without its own data (a dropped frame) shows the frame before it.
// Nothing here shows a message: a damaged, truncated or unknown file is a false result.
#include "display/Raster.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quenlith {

// What the first RIFF's header list says about one video stream.
struct TAviStreamHeader {
  std::uint32_t Scale = 0; // dwScale / dwRate seconds per frame
  std::uint32_t Rate = 0;
  std::uint32_t Start = 0;  // position of the first frame
  std::uint32_t Length = 0; // frames
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::uint16_t BitCount = 0;
  std::uint32_t Compression = 0; // biCompression, a FOURCC or 0 for RGB
  int PaletteCount = 0;          // entries the header holds (palette streams only)
  TPalette Palette{};            // entries past PaletteCount are black
};

// The header of the stream-th stream of an AVI file held in memory (at least its header
// list). False when the data hold no such video stream or its header is cut short.
bool ParseAviStreamHeader(const std::uint8_t *data, std::size_t size, int stream, TAviStreamHeader &header);
// dwScale x 1000 / dwRate milliseconds, truncated; 0 for a rate of 0.
int AviFrameDurationMs(std::uint32_t scale, std::uint32_t rate);

struct TAviDecoder; // the FFmpeg side: file, demuxer, decoder, converters, last frame

struct TAviFrameSource {
  std::int32_t FrameIndex = 0;      // the caller's current frame; AviOpen sets it to 0
  std::int32_t FrameCount = 0;      // start + length of the stream; numbers below it are valid
  std::int32_t FrameDurationMs = 0; // dwScale x 1000 / dwRate, truncated (nothing waits on it)
  Raster Bitmap;                    // the last frame read
  std::unique_ptr<TAviDecoder> Decoder;

  TAviFrameSource();
  ~TAviFrameSource();
  TAviFrameSource(const TAviFrameSource &) = delete;
  TAviFrameSource &operator=(const TAviFrameSource &) = delete;
};

// Opens the video and reads frame 0 into Bitmap. False, with the reader closed, for a file
// that cannot be opened, has no video stream or no decoder, or whose frame 0 does not decode.
bool AviOpen(TAviFrameSource &reader, const std::string &fileName);
// Decodes frame index into Bitmap. False for an index outside 0 .. FrameCount - 1 or a
// frame that does not decode; Bitmap then keeps its previous picture.
bool AviReadFrame(TAviFrameSource &reader, std::int32_t index);
// Releases everything the reader holds; any number of times, also after a failed open.
void AviClose(TAviFrameSource &reader);

// The first frame of a video for the open dialog's preview (open, read, close).
bool ReadAviFirstFrame(const std::string &fileName, Raster &picture);

} // namespace quenlith
