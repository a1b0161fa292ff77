/*
 * Turns a file chosen in the open dialog into a small RGB picture plus the file's full pixel size.
 * MakeFilePreview follows a shell link, reserves a scratch slot and picks a reader by extension;
 * pictures read into a Raster pass through FromRaster, those loaded into the slot through
 * SlotPreview, and both end in FillReduced. JPEG data take their own path, JpegStart, JpegRows and
 * JpegEnd on one TJpegSession, where JpegEnd is due even after a failed start. Several readers
 * hand the full size back in shared globals such as PreviewSourceWidth, so these are read straight
 * after the call and two previews must not run at once.
 */
#include "formats/OpenPreview.h"

#include "core/Language.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "display/Raster.h"
#include "formats/Bmp.h"
#include "formats/CameraRaw.h"
#include "formats/Fits.h"
#include "formats/Jpeg.h"
#include "formats/OpenableFiles.h"
#include "formats/Png.h"
#include "formats/Ppm.h"
#include "formats/UserRaw.h"

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <jerror.h>
#include <jpeglib.h>

#include "display/Render.h"
#include "formats/Tiff.h"

namespace quenlith {

namespace {

// Files larger than this are not read whole for a preview.
constexpr std::uint64_t MaxPreviewFileBytes = 1ull << 31;

std::string UpperExtension(const std::string &fileName) {
  // Keeps the whole extension (".jpeg" gives ".JPEG"); callers cut it to four characters
  // themselves. A std::string argument selects this overload, a string_view the one declared in
  // OpenableFiles.h.
  std::string ext = std::filesystem::path(fileName).extension().string();
  for (char &c : ext)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

bool ReadWholeFile(const std::string &fileName, std::vector<std::uint8_t> &data) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(std::filesystem::path(fileName), ec);
  // An empty file is refused here too, so on success data holds at least one byte.
  if (ec || size == 0 || size > MaxPreviewFileBytes)
    return false;
  std::ifstream in(std::filesystem::path(fileName), std::ios::binary);
  if (!in)
    return false;
  data.resize(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char *>(data.data()), static_cast<std::streamsize>(size));
  // A file that shrank or failed while being read gives a short count and is refused; data then
  // still has the full size, with zeros behind the bytes read.
  return static_cast<std::uintmax_t>(in.gcount()) == size;
}

// Nearest-neighbour reduction of a large picture to at most twice the preview box, so the
// dialog never holds a full copy of a large file's picture.
constexpr int KeepWidth = 2 * PreviewBoxWidth;
constexpr int KeepHeight = 2 * PreviewBoxHeight;

// pixelAt(sx, sy, d) must write the three bytes R, G, B of source pixel (sx, sy) to d. One factor
// serves both sides, so the proportions stay: 1120 x 372 exceeds the kept width of 560, f becomes
// 0.5 and the result is 560 x 186. Smaller pictures are copied pixel for pixel, never enlarged.
template <class PixelAt> void FillReduced(int width, int height, TPreviewImage &out, PixelAt pixelAt) {
  int w = width;
  int h = height;
  if (w > KeepWidth || h > KeepHeight) {
    const double f = std::min(static_cast<double>(KeepWidth) / w, static_cast<double>(KeepHeight) / h);
    // A very long, thin picture would round to nothing: 10000 x 1 gives f = 0.056 and a height of
    // 0, which max lifts to 1.
    w = std::max(1, static_cast<int>(w * f));
    h = std::max(1, static_cast<int>(h * f));
  }
  out.Width = w;
  out.Height = h;
  out.Rgb.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3, 0);
  std::uint8_t *d = out.Rgb.data();
  for (int y = 0; y < h; ++y) {
    // Since y < h, the result stays below height; with 372 rows reduced to 186, row 100 reads
    // source row 200. The product is formed in 64 bits because y * height can exceed an int in
    // tall pictures.
    const int sy = static_cast<int>(static_cast<std::int64_t>(y) * height / h);
    for (int x = 0; x < w; ++x, d += 3) {
      const int sx = static_cast<int>(static_cast<std::int64_t>(x) * width / w);
      pixelAt(sx, sy, d);
    }
  }
}

// ---- libjpeg ----

struct TJpegError {
  // Must stay the first member: libjpeg only knows the address of Manager, and the handlers cast
  // that pointer back to the whole TJpegError.
  jpeg_error_mgr Manager;
  std::jmp_buf Jump;
  bool Truncated;
};

// libjpeg requires that error_exit does not return. The jump lands in the setjmp made last, so
// each phase that calls into libjpeg sets its own before the first call that can fail; a target
// whose function has returned would be invalid.
[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<TJpegError *>(cinfo->err)->Jump, 1);
}

// Negative levels are warnings. Replacing the default handler also keeps libjpeg's messages off
// stderr; other warnings are ignored and decoding goes on.
void JpegMessage(j_common_ptr cinfo, int level) {
  // A file that ends early decodes as grey: refuse it instead of showing a half picture.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF)
    reinterpret_cast<TJpegError *>(cinfo->err)->Truncated = true;
}

struct TJpegSession {
  jpeg_decompress_struct Info;
  TJpegError Error;
  // True while Info holds libjpeg memory. It lives in the caller's session, so JpegEnd can still
  // rely on it after a jump.
  bool Created;
};

// The phases below hold no C++ objects, so the jump out of libjpeg skips no destructor.
bool JpegStart(TJpegSession &s, const std::uint8_t *data, std::size_t size, int scale) {
  // jpeg_std_error fills in every default handler, so our two must be set after it, and all of
  // them before jpeg_create_decompress, which can already report an error.
  s.Info.err = jpeg_std_error(&s.Error.Manager);
  s.Error.Manager.error_exit = JpegErrorExit;
  s.Error.Manager.emit_message = JpegMessage;
  s.Error.Truncated = false;
  s.Created = false;
  if (setjmp(s.Error.Jump))
    return false;
  jpeg_create_decompress(&s.Info);
  s.Created = true;
  jpeg_mem_src(&s.Info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&s.Info, TRUE);
  // The size claimed by the header is compared with the bytes present before jpeg_start_decompress
  // allocates for it. This return leaves Created true, so the caller still has to run JpegEnd.
  if (JpegLeastDataBytes(s.Info) > size)
    return false;
  LimitJpegMemory(s.Info);
  s.Info.scale_num = 1;
  s.Info.scale_denom = static_cast<unsigned int>(scale);
  s.Info.dct_method = JDCT_ISLOW;
  // libjpeg converts YCCK to CMYK but neither of them to RGB, so such files come out with four
  // channels and DecodeJpegPreview merges them.
  if (s.Info.jpeg_color_space == JCS_CMYK || s.Info.jpeg_color_space == JCS_YCCK)
    s.Info.out_color_space = JCS_CMYK;
  else if (s.Info.num_components == 1)
    s.Info.out_color_space = JCS_GRAYSCALE;
  else
    s.Info.out_color_space = JCS_RGB;
  jpeg_calc_output_dimensions(&s.Info);
  jpeg_start_decompress(&s.Info);
  return true;
}

bool JpegRows(TJpegSession &s, std::uint8_t *out, std::size_t stride) {
  if (setjmp(s.Error.Jump))
    return false;
  // jpeg_read_scanlines advances output_scanline, which both ends the loop and places each row in
  // out. The buffer must hold output_height rows of stride bytes.
  while (s.Info.output_scanline < s.Info.output_height) {
    JSAMPROW row = out + static_cast<std::size_t>(s.Info.output_scanline) * stride;
    jpeg_read_scanlines(&s.Info, &row, 1);
  }
  // Finishing reads on to the end marker, so Truncated is tested only afterwards; a file cut off
  // behind its last row is caught here as well.
  jpeg_finish_decompress(&s.Info);
  return !s.Error.Truncated;
}

// Clearing Created makes a second call harmless, and a session whose creation failed is left
// alone.
void JpegEnd(TJpegSession &s) {
  if (s.Created)
    jpeg_destroy_decompress(&s.Info);
  s.Created = false;
}

} // namespace

// The limits are multiples of the box sides less one (371 = 2 * 186 - 1, 559 = 2 * 280 - 1), so
// reduction never takes the deciding side below the box: height 372 is halved to exactly 186. For
// 1600 x 1200 the proportion is 1.33, the height decides, and 1200 <= 1487 gives 4, a picture of
// 400 x 300. A height of 0 or less falls through to the width test.
int JpegPreviewScale(int width, int height) {
  if (height > 0 && static_cast<double>(width) / height <= 1.5053763440860215) {
    if (height <= 371)
      return 1;
    if (height <= 743)
      return 2;
    if (height <= 1487)
      return 4;
    return 8;
  }
  if (width <= 559)
    return 1;
  if (width <= 1119)
    return 2;
  if (width <= 2239)
    return 4;
  return 8;
}

bool DecodeJpegPreview(const std::uint8_t *data, std::size_t size, int scale, TPreviewImage &picture, int &width,
                       int &height) {
  // Both sizes stay 0 on each return of false, and picture is touched only once all rows have been
  // decoded.
  width = height = 0;
  if (!data || size < 4 || (scale != 1 && scale != 2 && scale != 4 && scale != 8))
    return false;
  TJpegSession s{};
  if (!JpegStart(s, data, size, scale)) {
    JpegEnd(s);
    return false;
  }
  const int outW = static_cast<int>(s.Info.output_width);
  const int outH = static_cast<int>(s.Info.output_height);
  const int comps = s.Info.output_components;
  const int fullW = static_cast<int>(s.Info.image_width);
  const int fullH = static_cast<int>(s.Info.image_height);
  if (outW < 1 || outH < 1 || (comps != 1 && comps != 3 && comps != 4)) {
    JpegEnd(s);
    return false;
  }
  std::vector<std::uint8_t> rows;
  const std::size_t stride = static_cast<std::size_t>(outW) * static_cast<std::size_t>(comps);
  // TJpegSession has no destructor, so when the row buffer cannot be allocated libjpeg's memory
  // must be released by hand before the exception goes on.
  try {
    rows.resize(stride * static_cast<std::size_t>(outH));
  } catch (...) {
    JpegEnd(s);
    throw;
  }
  const bool ok = JpegRows(s, rows.data(), stride);
  JpegEnd(s);
  if (!ok)
    return false;

  picture.Width = outW;
  picture.Height = outH;
  picture.Rgb.resize(static_cast<std::size_t>(outW) * static_cast<std::size_t>(outH) * 3);
  const std::uint8_t *src = rows.data();
  std::uint8_t *dst = picture.Rgb.data();
  const std::size_t n = static_cast<std::size_t>(outW) * static_cast<std::size_t>(outH);
  if (comps == 3) {
    std::memcpy(dst, src, n * 3);
  } else if (comps == 1) {
    for (std::size_t i = 0; i < n; ++i, dst += 3)
      dst[0] = dst[1] = dst[2] = src[i];
  } else {
    // Adobe writes CMYK inverted: each channel times black gives the colour.
    for (std::size_t i = 0; i < n; ++i, src += 4, dst += 3) {
      // With a black value of 128, a channel of 200 becomes 200 * 128 / 255 = 100. The product is
      // computed as int and the quotient is at most 255, so the cast loses nothing.
      dst[0] = static_cast<std::uint8_t>(src[0] * src[3] / 255);
      dst[1] = static_cast<std::uint8_t>(src[1] * src[3] / 255);
      dst[2] = static_cast<std::uint8_t>(src[2] * src[3] / 255);
    }
  }
  width = fullW;
  height = fullH;
  return true;
}

bool ReadJpegPreview(const std::string &fileName, TPreviewImage &picture, int &width, int &height) {
  width = height = 0;
  std::vector<std::uint8_t> data;
  if (!ReadWholeFile(fileName, data))
    return false;
  TJpegSession s{};
  int fullW = 0;
  int fullH = 0;
  // The scale depends on the full size, which is known only from the header. This first session
  // reads it and decodes no rows into a buffer; DecodeJpegPreview then starts a fresh session at
  // the chosen scale.
  if (JpegStart(s, data.data(), data.size(), 8)) {
    fullW = static_cast<int>(s.Info.image_width);
    fullH = static_cast<int>(s.Info.image_height);
  }
  JpegEnd(s);
  if (fullW < 1 || fullH < 1)
    return false;
  return DecodeJpegPreview(data.data(), data.size(), JpegPreviewScale(fullW, fullH), picture, width, height);
}

std::string ShellLinkTarget(const std::string &linkFile) {
  static constexpr std::uint8_t marker[8] = {0x60, 0x5F, 0xA4, 0x10, 0, 0, 0, 0};
  std::ifstream in(std::filesystem::path(linkFile), std::ios::binary);
  if (!in)
    return {};
  std::vector<char> buffer(MaxShellLinkScan);
  in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  // Files shorter than the buffer set the stream's fail bit, which is normal here; gcount tells
  // how much of the buffer is valid.
  const std::size_t count = static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0));
  std::size_t matched = 0;
  std::size_t i = 0;
  // A byte that does not fit leaves matched as it is, so other bytes may lie between those of the
  // marker. When the loop ends with all eight seen, i stands just behind the last one, where the
  // name starts.
  for (; i < count && matched < 8; ++i)
    if (static_cast<std::uint8_t>(buffer[i]) == marker[matched])
      ++matched;
  if (matched < 8)
    return {};
  std::string name;
  for (; i < count && buffer[i] != 0 && name.size() < MaxShellLinkName; ++i)
    name += buffer[i];
  return name;
}

std::string PreviewLabelText(int width, int height) {
  if (width < 1 || height < 1)
    return GetLangText(9225, "Keine Vorschau");
  return std::to_string(width) + " x " + std::to_string(height) + " " + GetLangText(1549, "Pixel");
}

namespace {

void FromRaster(const Raster &r, TPreviewImage &out) {
  if (r.Empty())
    return;
  FillReduced(r.Width, r.Height, out, [&r](int x, int y, std::uint8_t *d) {
    const std::uint8_t *row = r.Row(y);
    switch (r.Format) {
    case RasterFormat::Indexed8: {
      const std::uint32_t e = r.Palette[row[x]];
      d[0] = static_cast<std::uint8_t>(EntryRed(e));
      d[1] = static_cast<std::uint8_t>(EntryGreen(e));
      d[2] = static_cast<std::uint8_t>(EntryBlue(e));
      break;
    }
    case RasterFormat::Rgb24:
      std::memcpy(d, row + 3 * x, 3);
      break;
    case RasterFormat::Rgbx32:
      std::memcpy(d, row + 4 * x, 3);
      break;
    case RasterFormat::Grey16: {
      std::uint16_t v;
      std::memcpy(&v, row + 2 * x, 2);
      // Only the high byte of a 16-bit sample is shown, 0x1234 as 0x12, with no stretching of the
      // range.
      d[0] = d[1] = d[2] = static_cast<std::uint8_t>(v >> 8);
      break;
    }
    case RasterFormat::Rgb48:
      for (int c = 0; c < 3; ++c) {
        std::uint16_t v;
        std::memcpy(&v, row + 6 * x + 2 * c, 2);
        d[c] = static_cast<std::uint8_t>(v >> 8);
      }
      break;
    }
  });
}

// The scratch slot's thumbnail rendering.
bool SlotPreview(int slot, TPreviewImage &out) {
  Raster r;
  // The bitmap must be Indexed8 or hold three bytes per pixel in R, G, B order; the reduction
  // below treats every format other than Indexed8 that way.
  if (!RenderSlotToBitmap(slot, r, true) || r.Empty())
    return false;
  FillReduced(r.Width, r.Height, out, [&r](int x, int y, std::uint8_t *d) {
    const std::uint8_t *row = r.Row(y);
    if (r.Format == RasterFormat::Indexed8) {
      const std::uint32_t e = r.Palette[row[x]];
      // Palette entries carry red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7:
      // 0x00FF8000 gives 255, 128, 0.
      d[0] = static_cast<std::uint8_t>(e >> 16);
      d[1] = static_cast<std::uint8_t>(e >> 8);
      d[2] = static_cast<std::uint8_t>(e);
    } else {
      d[0] = row[3 * x];
      d[1] = row[3 * x + 1];
      d[2] = row[3 * x + 2];
    }
  });
  return true;
}

// Frees the scratch slot on every way out.
struct ScratchSlot {
  int Slot = FindFreeSlot();
  ~ScratchSlot() {
    // Slot is negative when none was free, and a reader that failed early may never have marked it
    // used; in either case there is nothing to free.
    if (Slot >= 0 && IsUsedSlot(Slot))
      FreeSlot(Slot);
  }
};

} // namespace

TVideoFrameReader AviPreviewReader = nullptr;

bool MakeFilePreview(const std::string &fileName, TOpenPreview &preview) {
  preview = TOpenPreview{};
  std::string name = fileName;
  std::string type = UpperExtension(name);
  std::error_code ec;
  // Only one link is followed: a target that is itself a link is not resolved again. A link
  // without a readable target keeps its own name and type.
  if (type == ".LNK" && std::filesystem::is_regular_file(std::filesystem::path(name), ec)) {
    const std::string target = ShellLinkTarget(name);
    if (!target.empty()) {
      name = target;
      type = UpperExtension(target).substr(0, 4);
    }
  }
  // Tested again because the name may now be a link's target, which can be gone or be a folder.
  if (!std::filesystem::is_regular_file(std::filesystem::path(name), ec))
    return false;
  // Cutting to four characters folds the long spellings into the branches below: ".JPEG" becomes
  // ".JPE", ".TIFF" ".TIF" and ".FITS" ".FIT".
  const std::string type4 = type.substr(0, 4);
  ScratchSlot scratch;
  int w = 0;
  int h = 0;

  // A user RAW extension whose format reads the file; otherwise the file goes on by type.
  bool userRaw = false;
  if (scratch.Slot >= 0 && !type.empty() && RawExtensionList.find(type) != std::string::npos) {
    // Cleared first so that sizes left by an earlier file cannot pass for this one's.
    PreviewSourceWidth = PreviewSourceHeight = 0;
    userRaw = ReadUserRaw(scratch.Slot, name, true) && SlotPreview(scratch.Slot, preview.Picture);
    if (userRaw) {
      w = PreviewSourceWidth;
      h = PreviewSourceHeight;
    }
  }

  // The picture is already made; the empty branch keeps the file from being read again by its
  // type.
  if (userRaw) {
  } else if (type4 == ".FTS" || type4 == ".FIT") {
    if (scratch.Slot < 0)
      return false;
    PreviewSourceWidth = PreviewSourceHeight = 0;
    if (ReadFitsThumbnail(scratch.Slot, name) && SlotPreview(scratch.Slot, preview.Picture)) {
      w = PreviewSourceWidth;
      h = PreviewSourceHeight;
    }
  } else if (type4 == ".JPG" || type4 == ".JPE") {
    // The result can be ignored: on failure w and h are 0, which the check at the end turns into
    // no preview.
    ReadJpegPreview(name, preview.Picture, w, h);
  } else if (type4 == ".BMP" || type4 == ".PNG") {
    Raster picture;
    const bool ok = type4 == ".BMP" ? ReadBmpFile(name, picture) : ReadPngFile(name, picture);
    if (ok && !picture.Empty()) {
      w = picture.Width;
      h = picture.Height;
      FromRaster(picture, preview.Picture);
    }
  } else if (type4 == ".AVI") {
    Raster frame;
    if (AviPreviewReader && AviPreviewReader(name, frame) && !frame.Empty()) {
      w = frame.Width;
      h = frame.Height;
      FromRaster(frame, preview.Picture);
    }
  } else if (type4 == ".TIF") {
    Raster picture;
    if (ReadTiffThumbnail(PreviewBoxWidth, PreviewBoxHeight, name, w, h, picture))
      FromRaster(picture, preview.Picture);
    else
      w = h = 0;
  } else if (type4 == ".PPM") {
    Raster picture;
    if (ReadPpmThumbnail(picture, name)) {
      w = PreviewSourceWidth;
      h = PreviewSourceHeight;
      FromRaster(picture, preview.Picture);
    }
  } else if (scratch.Slot >= 0 && IsOpenableFileName(name)) {
    // Any other openable file is a camera RAW file, decoded at half size.
    const bool demosaic = OptionFlags[OptionRawInterpolation] != 0;
    if (LoadCameraRaw(scratch.Slot, name, demosaic, true, false) && SlotPreview(scratch.Slot, preview.Picture)) {
      // The decoded size is shifted back up to the full one. With a width of 2000, a RawShrink of
      // 1 and interpolation on, w is 4000 - 2 = 3998; with interpolation off it is 4000.
      const int border = demosaic && RawShrink > 0 ? 2 : 0;
      w = (RawImageWidth << RawShrink) - border;
      h = (RawImageHeight << RawShrink) - border;
    }
  }
  // Failed branches meet here. A size without a picture, or a picture without a size, is dropped
  // whole, so the caller gets both or an empty preview.
  if (w < 1 || h < 1 || preview.Picture.Empty()) {
    preview = TOpenPreview{};
    return false;
  }
  preview.Width = w;
  preview.Height = h;
  return true;
}

} // namespace quenlith
