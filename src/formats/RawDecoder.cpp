#include "formats/RawDecoder.h"

#include "core/RowParallel.h"
#include "formats/PlaneAllocation.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

namespace quenlith {

struct TRawImage::State {
  std::unique_ptr<LibRaw> Decoder;
  std::unique_ptr<std::uint16_t[]> Own; // pixels made here: a mosaic or a turned colour picture
  bool EndOfFile = false;
};

TRawImage::TRawImage() = default;
TRawImage::~TRawImage() = default;

void TRawImage::FreeImage() {
  pixels_ = nullptr;
  pixelStep_ = 4;
  rowStep_ = 0;
  state_.reset();
}

namespace {

using Pixel = std::uint16_t[4];

// LibRaw reports a read past the end of the file with the offset -1; other data errors
// (a damaged stretch inside the file) are left to the decoder, as dcraw does.
void OnDataError(void *data, const char *, const int offset) {
  if (offset < 0)
    *static_cast<bool *>(data) = true;
}
void OnMemoryError(void *, const char *, const char *) {}

std::string Text(const char *bytes, std::size_t capacity) {
  return std::string(bytes, strnlen(bytes, capacity));
}

// LibRaw keeps these numbers as floats; their shortest decimal form is what the camera
// wrote (1/100 s, not 0.0099999998).
double Decimal(float v) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  double d = 0;
  if (ec != std::errc() || std::from_chars(text, end, d).ec != std::errc())
    return v;
  return d;
}

// LibRaw turns the file's date text into seconds through the local time zone; turned back
// the same way, the seconds read as UTC show the camera's own clock.
std::int64_t CameraClock(time_t stamp) {
  if (stamp <= 0)
    return -1;
  std::tm local{};
  if (!localtime_r(&stamp, &local))
    return -1;
  return static_cast<std::int64_t>(timegm(&local));
}

// The black level common to every colour: the base level, the smallest per-colour offset
// and the smallest entry of a repeating black pattern.
std::uint32_t CommonBlack(const libraw_colordata_t &c) {
  std::uint64_t black = c.black;
  black += *std::min_element(c.cblack, c.cblack + 4);
  const std::uint64_t patternCount = static_cast<std::uint64_t>(c.cblack[4]) * c.cblack[5];
  if (patternCount > 0 && patternCount <= LIBRAW_CBLACK_SIZE - 6)
    black += *std::min_element(c.cblack + 6, c.cblack + 6 + patternCount);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(black, 0xFFFFFFFFu));
}

void FillMetaData(const LibRaw &lr, TRawMetaData &m) {
  const libraw_data_t &d = lr.imgdata;
  m.Valid = 1;
  m.Width = d.sizes.width;
  m.Height = d.sizes.height;
  m.TimeStamp = CameraClock(d.other.timestamp);
  m.Filters = d.idata.filters;
  m.Black = CommonBlack(d.color);
  m.Iso = Decimal(d.other.iso_speed);
  m.Exposure = Decimal(d.other.shutter);
  m.Aperture = Decimal(d.other.aperture);
  m.FocalLength = Decimal(d.other.focal_len);
  const double green = d.color.cam_mul[1];
  for (int c = 0; c < 4; ++c)
    m.WhiteBalance[static_cast<std::size_t>(c)] = green > 0 ? d.color.cam_mul[c] / green : d.color.cam_mul[c];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      m.CameraMatrix[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = d.color.rgb_cam[r][c];
  // LibRaw's XYZ-to-camera matrix: from its own camera table; a DNG of a camera it does not
  // know brings its ColorMatrix tags instead (the D65 one when there are two).
  const libraw_dng_color_t &dng = d.color.dng_color[d.color.dng_color[1].illuminant == 21 ? 1 : 0];
  const bool fromTable =
      std::any_of(&d.color.cam_xyz[0][0], &d.color.cam_xyz[0][0] + 9, [](float v) { return v != 0; });
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      m.CameraXyz[static_cast<std::size_t>(r * 3 + c)] = fromTable ? d.color.cam_xyz[r][c] : dng.colormatrix[r][c];
  m.Maker = Text(d.idata.make, sizeof d.idata.make);
  m.Model = Text(d.idata.model, sizeof d.idata.model);
  m.Artist = Text(d.other.artist, sizeof d.other.artist);
}

// The bytes a decode holds at its peak: the raw data, the four-sample picture and, when
// demosaicing, LibRaw's working copies; the loader's float planes come on top.
bool FitsIntoMemory(const LibRaw &lr, const TRawDecodeOptions &o) {
  const libraw_image_sizes_t &s = lr.imgdata.sizes;
  const std::uint64_t raw = static_cast<std::uint64_t>(s.raw_width) * s.raw_height * 2;
  std::uint64_t pixels = static_cast<std::uint64_t>(s.width) * s.height;
  if (o.HalfSize)
    pixels /= 4;
  const std::uint64_t picture = pixels * 8;
  const std::uint64_t planes = pixels * 4 * (o.ColorInterpolate ? 3 : 1);
  const std::uint64_t work = o.ColorInterpolate ? 2 * picture : 0;
  return FitsInMemory(raw + picture + planes + work);
}

// Sample 0 of every pixel from the first `channels` samples LibRaw left: in a full-size
// mosaic each pixel has its one colour set and the others 0 (their sum, divideBy 1); a
// half-size mosaic has all colours of its block, as has a picture without filter pattern
// (their mean, rounded).
void MosaicToSampleZero(Pixel *image, int width, int height, int channels, int divideBy) {
  ParallelRows(0, height, [=](int first, int end) {
    const auto d = static_cast<std::uint32_t>(divideBy);
    for (int y = first; y < end; ++y) {
      Pixel *p = image + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
      for (int x = 0; x < width; ++x) {
        std::uint32_t sum = 0;
        for (int c = 0; c < channels; ++c)
          sum += p[x][c];
        p[x][0] = static_cast<std::uint16_t>(std::min<std::uint32_t>((sum + d / 2) / d, 0xFFFF));
      }
    }
  });
}

// A full-size mosaic of one value a pixel, taken from the sensor data as they are: no half
// size, no rotated Fuji layout, no zeros to repair (what raw2image does beyond copying).
bool PlainMosaic(const LibRaw &lr) {
  const libraw_image_sizes_t &s = lr.imgdata.sizes;
  const libraw_rawdata_t &raw = lr.imgdata.rawdata;
  return raw.raw_image && lr.imgdata.idata.filters != 0 && !lr.imgdata.params.half_size &&
         raw.ioparams.fuji_width == 0 && !raw.ioparams.zero_is_bad &&
         static_cast<int>(s.top_margin) + s.height <= s.raw_height &&
         static_cast<int>(s.left_margin) + s.width <= s.raw_width && s.raw_pitch >= 2u * s.raw_width;
}

// Pixels of four samples that are all written before they are read: not cleared, and on
// huge pages where the system gives them (most page faults of a large picture saved).
std::unique_ptr<std::uint16_t[]> NewPixels(std::size_t pixels) {
  std::unique_ptr<std::uint16_t[]> p(new std::uint16_t[pixels * 4]);
  AdviseHugePages(p.get(), pixels * 8);
  return p;
}

// The picture turned as LibRaw's own writer turns it: bit 4 swaps rows and columns, bit 2
// mirrors the rows, bit 1 the columns.
void TurnUpright(const Pixel *image, int iwidth, int iheight, int flip, std::uint16_t *dst, int &width, int &height) {
  width = (flip & 4) ? iheight : iwidth;
  height = (flip & 4) ? iwidth : iheight;
  const int w = width;
  ParallelRows(0, height, [=](int first, int end) {
    for (int row = first; row < end; ++row)
      for (int col = 0; col < w; ++col) {
        int r = row;
        int c = col;
        if (flip & 4)
          std::swap(r, c);
        if (flip & 2)
          r = iheight - 1 - r;
        if (flip & 1)
          c = iwidth - 1 - c;
        const Pixel &p = image[static_cast<std::size_t>(r) * static_cast<std::size_t>(iwidth) + c];
        std::memcpy(dst + (static_cast<std::size_t>(row) * static_cast<std::size_t>(w) + col) * 4, p, 8);
      }
  });
}

// Where the decoded pixels lie: pixels[y * rowStep + x * pixelStep].
struct TPixelView {
  const std::uint16_t *Pixels = nullptr;
  int PixelStep = 4;
  std::size_t RowStep = 0;
};

int Decode(const std::string &fileName, const TRawDecodeOptions &o, TRawImage::State &state, TRawMetaData &meta,
           TPixelView &view) {
  const std::uint16_t *&pixels = view.Pixels;
  LibRaw &lr = *state.Decoder;
  lr.set_dataerror_handler(OnDataError, &state.EndOfFile);
  lr.set_memerror_handler(OnMemoryError, nullptr);
  libraw_output_params_t &p = lr.imgdata.params;
  p.use_camera_wb = o.CameraWhiteBalance ? 1 : 0;
  p.half_size = o.HalfSize ? 1 : 0;
  // Half size means a full colour pixel per block, as dcraw's "-h" has it.
  p.four_color_rgb = o.HalfSize ? 1 : 0;
  p.highlight = o.Highlights ? 2 : 0;

  int ret = lr.open_file(fileName.c_str());
  if (ret != LIBRAW_SUCCESS)
    return ret;
  FillMetaData(lr, meta);
  if (o.IdentifyOnly)
    return LIBRAW_SUCCESS;
  if (!FitsIntoMemory(lr, o))
    return LIBRAW_UNSUFFICIENT_MEMORY;
  ret = lr.unpack();
  if (ret != LIBRAW_SUCCESS)
    return ret;
  if (state.EndOfFile)
    return LIBRAW_IO_ERROR;

  // The black level as the file has it (processing subtracts it from the picture).
  meta.Black = CommonBlack(lr.imgdata.rawdata.color);
  const libraw_image_sizes_t &s = lr.imgdata.sizes;
  const bool mosaic = !o.ColorInterpolate;
  if (mosaic && o.Unscaled && PlainMosaic(lr)) {
    // The sensor data serve as they are: the visible part, one sample a pixel.
    meta.Shrink = 0;
    meta.Width = s.width;
    meta.Height = s.height;
    view.PixelStep = 1;
    view.RowStep = s.raw_pitch / 2;
    pixels = lr.imgdata.rawdata.raw_image + static_cast<std::size_t>(s.top_margin) * view.RowStep + s.left_margin;
    return LIBRAW_SUCCESS;
  }
  if (mosaic && o.Unscaled) {
    ret = lr.raw2image();
  } else {
    if (mosaic) {
      // The sensor grid stays as it is: no demosaicing, no colour conversion, no turning.
      p.no_interpolation = 1;
      p.output_color = 0;
      p.use_fuji_rotate = 0;
    }
    ret = lr.dcraw_process();
  }
  if (ret != LIBRAW_SUCCESS)
    return ret;
  if (!lr.imgdata.image)
    return LIBRAW_OUT_OF_ORDER_CALL;
  // LibRaw halves a picture only where it has a filter pattern (as the file has it:
  // processing a halved picture clears the pattern).
  const bool pattern = meta.Filters != 0;
  meta.Shrink = o.HalfSize && pattern ? 1 : 0;

  Pixel *image = lr.imgdata.image;
  int width = s.iwidth;
  int height = s.iheight;
  if (mosaic) {
    // raw2image leaves the second green in sample 3; processing a full-size mosaic moves
    // it to sample 1 and leaves a stale copy in sample 3, so only `colors` samples count.
    const int colors = std::clamp(lr.imgdata.idata.colors, 1, 4);
    if (!pattern)
      MosaicToSampleZero(image, width, height, colors, colors);
    else if (meta.Shrink)
      MosaicToSampleZero(image, width, height, 4, 4);
    else
      MosaicToSampleZero(image, width, height, o.Unscaled ? 4 : colors, 1);
  } else if (s.flip != 0) {
    state.Own = NewPixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    TurnUpright(image, width, height, s.flip, state.Own.get(), width, height);
    // LibRaw's picture is no longer needed; the turned copy takes its place.
    lr.free_image();
    pixels = state.Own.get();
  }
  if (!pixels)
    pixels = &image[0][0];
  meta.Width = width;
  meta.Height = height;
  view.RowStep = static_cast<std::size_t>(width) * 4;
  return LIBRAW_SUCCESS;
}

} // namespace

int DecodeRawFile(const std::string &fileName, const TRawDecodeOptions &options, TRawImage &image) {
  image.FreeImage();
  image.Meta = TRawMetaData{};
  image.ErrorCode = 0;
  int ret = LIBRAW_SUCCESS;
  try {
    image.state_ = std::make_unique<TRawImage::State>();
    // LibRaw's object is large (hundreds of KB): it lives on the heap.
    image.state_->Decoder = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    TPixelView view;
    ret = Decode(fileName, options, *image.state_, image.Meta, view);
    image.pixels_ = view.Pixels;
    image.pixelStep_ = view.PixelStep;
    image.rowStep_ = view.RowStep;
  } catch (const std::bad_alloc &) {
    ret = LIBRAW_UNSUFFICIENT_MEMORY;
  }
  if (ret != LIBRAW_SUCCESS) {
    const TRawMetaData meta = image.Meta;
    image.FreeImage();
    image.Meta = meta;
    image.ErrorCode = ret < 0 ? -ret : ret;
  } else if (options.IdentifyOnly) {
    image.FreeImage();
  }
  return image.ErrorCode;
}

} // namespace quenlith
