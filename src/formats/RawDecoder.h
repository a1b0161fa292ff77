#pragma once
// The camera-RAW decoder: a small layer over LibRaw (its thread-safe build) that keeps the
// decoder's contract the loader was written against: a set of options, an error code
// (0 = decoded; LibRaw's negative codes reported as positive numbers), a metadata record
// and a buffer of Width x Height pixels of unsigned 16-bit samples, top row first, owned
// by the result and released with it. A pixel has four samples (PixelStep 4), except in a
// full-size mosaic of raw counts that LibRaw's sensor data hold as they are: there the
// buffer is the visible part of the sensor data, one sample a pixel (PixelStep 1), rows
// RowStep samples apart (the sensor's masked margins lie between them).
//
// Mosaic (no colour interpolation): sample 0 holds the sensor value, the raw count
// (Unscaled) or the count with the black level subtracted and scaled to 16 bits with the
// camera's white balance (scaled); the sensor keeps its own orientation so that the
// colour-filter pattern stays valid. A half-size mosaic gives each 2 x 2 block's mean.
// Colour: samples 0, 1, 2 are linear 16-bit R, G, B (sRGB primaries, camera white
// balance, demosaiced), turned upright as the camera recorded it.
//
// The file name is passed apart from the options and is never read as one; names with
// blanks, brackets, a leading "-" or any other Unicode character work. A file that ends
// before its pixel data does is refused (error LibRawIoError), as is a picture whose
// buffer would not fit into the memory still available.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quenlith {

struct TRawDecodeOptions {
  bool ColorInterpolate = false;  // demosaiced R, G, B; else the mosaic ("-D" or "-d")
  bool Unscaled = true;           // mosaic only: raw counts ("-D"); else scaled ("-d")
  bool CameraWhiteBalance = true; // "-w": the white balance the camera recorded
  bool IdentifyOnly = false;      // "-i": the metadata record alone, no pixels
  bool HalfSize = false;          // "-h": every 2 x 2 block of sensor pixels becomes one
  bool Highlights = false;        // "-x": clipped highlights are blended, not clipped
};

// What the decoder reports about the file. Texts are the file's bytes (not yet fit for a
// header card).
struct TRawMetaData {
  std::int32_t Width = 0; // the decoded size: the buffer's, upright for colour
  std::int32_t Height = 0;
  std::int64_t TimeStamp = -1; // the camera's clock in seconds since 1970-01-01 read as UTC; -1 none
  std::uint32_t Filters = 0;   // LibRaw's colour-filter code; 0 when there is no mosaic
  std::int32_t Shrink = 0;     // the full sensor size is the decoded size shifted left by this
  std::int32_t Valid = 0;      // above 0 when the record is filled
  std::uint32_t Black = 0;     // black level common to all colours (raw counts)
  double Iso = 0;
  double Exposure = 0; // seconds
  double Aperture = 0; // f-number
  double FocalLength = 0;
  std::array<double, 4> WhiteBalance{};                // camera multipliers, green 1; 0 = none
  std::array<std::array<double, 4>, 3> CameraMatrix{}; // camera colours to sRGB
  std::array<double, 9> CameraXyz{};                   // XYZ to camera colours, row by row; 0 = none
  std::string Maker;
  std::string Model;
  std::string Artist;
};

// LibRaw's error codes, positive.
inline constexpr int LibRawFileUnsupported = 2;
inline constexpr int LibRawOutOfMemory = 100007;
inline constexpr int LibRawIoError = 100009;

class TRawImage {
public:
  TRawImage();
  ~TRawImage();
  TRawImage(const TRawImage &) = delete;
  TRawImage &operator=(const TRawImage &) = delete;

  int ErrorCode = 0;
  TRawMetaData Meta;
  // Meta.Width x Meta.Height pixels; nullptr when no pixels were decoded. Pixel (x, y)
  // starts at Pixels()[y * RowStep() + x * PixelStep()].
  const std::uint16_t *Pixels() const { return pixels_; }
  int PixelStep() const { return pixelStep_; }
  std::size_t RowStep() const { return rowStep_; }
  // Releases the decoder and the buffer (the destructor does the same).
  void FreeImage();

  // The decoder and what it holds (opaque outside the decoder).
  struct State;

private:
  friend int DecodeRawFile(const std::string &fileName, const TRawDecodeOptions &options, TRawImage &image);
  std::unique_ptr<State> state_;
  const std::uint16_t *pixels_ = nullptr;
  int pixelStep_ = 4;
  std::size_t rowStep_ = 0;
};

// Decodes fileName into image (whatever it held is released first). Returns image.ErrorCode.
int DecodeRawFile(const std::string &fileName, const TRawDecodeOptions &options, TRawImage &image);

} // namespace quenlith
