/*
 * Reads and writes JPEG through libjpeg, with pictures going into a Raster or straight into the
 * float planes of a slot. HeaderScope runs first and fills a THeader, from which the callers size
 * their buffers; DecodeScope then decodes the same bytes and refuses a size that differs from it.
 * Rows leave DecodeScope through a TRowSink, either directly to their place or in bands that
 * FlushBand gives to TBandPlanes. Writing goes from a Raster through EncodeRow into a malloc'ed
 * buffer, which EncodeJpeg copies and frees. LoadJpegFile turns to the camera-RAW reader when the
 * JPEG cannot be read or decoded.
 */
#include "formats/Jpeg.h"

#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FileReplace.h"
#include "core/FitsHeader.h"
#include "core/Language.h"
#include "core/PlaneScan.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/Render.h"
#include "formats/CameraRaw.h"
#include "formats/Exif.h"
#include "formats/FileDate.h"
#include "formats/PlaneAllocation.h"
#include "formats/SampleRows.h"

#include <algorithm>
#include <array>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <jerror.h>
#include <jpeglib.h>

namespace quenlith {

namespace {

// ---- libjpeg inside one jump scope ----
// Each *Scope function below calls setjmp once and holds only plain C data, so the jump
// out of libjpeg's error handler skips no destructor. Everything they need is allocated
// before they are called.

struct TJpegError {
  // Must stay the first member: the handlers cast the jpeg_error_mgr pointer back to TJpegError,
  // which works because both begin at the same address.
  jpeg_error_mgr Pub;
  std::jmp_buf Jump;
  bool AllRowsRead; // set once the last scanline is out
  char Message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The message is formatted before the jump,
// while cinfo still holds its parameters; the code after setjmp destroys cinfo.
extern "C" void JpegErrorExit(j_common_ptr cinfo) {
  auto *err = reinterpret_cast<TJpegError *>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->Message);
  std::longjmp(err->Jump, 1);
}

// Warnings pass silently, except data that end before the last row: such a file is
// refused instead of being padded with grey. (A missing end marker after complete rows
// is harmless.)
extern "C" void JpegEmitMessage(j_common_ptr cinfo, int level) {
  // libjpeg passes -1 for a warning and 0 or more for trace messages, so traces match neither test
  // and are dropped.
  const int code = cinfo->err->msg_code;
  if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) &&
      !reinterpret_cast<TJpegError *>(cinfo->err)->AllRowsRead)
    JpegErrorExit(cinfo);
  if (level < 0)
    cinfo->err->num_warnings++;
}

// Replaces the standard handler, which would print to stderr.
extern "C" void JpegOutputMessage(j_common_ptr) {}

// jpeg_std_error fills in the whole handler table, so the replacements have to be set after it.
// The scopes call this before creating their libjpeg object, because the creation itself can
// already report an error.
jpeg_error_mgr *InitError(TJpegError *err) {
  jpeg_std_error(&err->Pub);
  err->Pub.error_exit = JpegErrorExit;
  err->Pub.emit_message = JpegEmitMessage;
  err->Pub.output_message = JpegOutputMessage;
  err->Message[0] = '\0';
  err->AllRowsRead = false;
  return &err->Pub;
}

struct THeader {
  int Width = 0;
  int Height = 0;
  int Components = 0;
  // The size after scaling, rounded up by libjpeg: a width of 4001 at half size gives 2001.
  int OutWidth = 0;
  int OutHeight = 0;
  int OutComponents = 0;
};

bool HeaderScope(const unsigned char *data, unsigned long size, int denom, THeader *out, TJpegError *err) {
  jpeg_decompress_struct cinfo;
  // Zeroed before setjmp, so that after a failure inside jpeg_create_decompress the destroy call
  // finds no memory manager to release.
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = InitError(err);
  if (setjmp(err->Jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  // Refuses a header that promises far more pixels than the data can hold, before a caller
  // allocates memory for them.
  if (JpegLeastDataBytes(cinfo) > size) {
    std::snprintf(err->Message, sizeof err->Message, "JPEG data too short for %u x %u pixels", cinfo.image_width,
                  cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  out->Width = static_cast<int>(cinfo.image_width);
  out->Height = static_cast<int>(cinfo.image_height);
  out->Components = cinfo.num_components;
  cinfo.scale_num = 1;
  cinfo.scale_denom = static_cast<unsigned>(denom);
  // The colour space must be chosen before the dimensions are calculated, as out_color_components
  // follows from it. A CMYK picture passes here with RGB requested and fails in DecodeScope, since
  // libjpeg has no such conversion.
  cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_calc_output_dimensions(&cinfo);
  out->OutWidth = static_cast<int>(cinfo.output_width);
  out->OutHeight = static_cast<int>(cinfo.output_height);
  out->OutComponents = cinfo.out_color_components;
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Where decoded rows go: straight into a whole picture (Flush null: row y at Base + y *
// Stride), or into a band of BandRows rows handed to Flush after each batch.
struct TRowSink {
  unsigned char *Base;
  std::size_t Stride;
  unsigned BandRows;
  bool (*Flush)(void *context, unsigned firstRow, unsigned rows);
  void *Context;
};

bool DecodeScope(const unsigned char *data, unsigned long size, int denom, const THeader *expect, const TRowSink *sink,
                 TJpegError *err) {
  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = InitError(err);
  if (setjmp(err->Jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.scale_num = 1;
  cinfo.scale_denom = static_cast<unsigned>(denom);
  cinfo.out_color_space = expect->OutComponents == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Has to come before jpeg_start_decompress, which allocates the working buffers.
  LimitJpegMemory(cinfo);
  jpeg_start_decompress(&cinfo);
  // The caller's buffer was sized from expect; rows of another width or number would be written
  // past its end.
  if (static_cast<int>(cinfo.output_width) != expect->OutWidth ||
      static_cast<int>(cinfo.output_height) != expect->OutHeight || cinfo.output_components != expect->OutComponents) {
    std::snprintf(err->Message, sizeof err->Message, "JPEG size changed while decoding");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  JSAMPROW rows[16];
  unsigned bandFirst = 0; // the first row of the band being filled
  while (cinfo.output_scanline < cinfo.output_height) {
    const unsigned first = cinfo.output_scanline;
    unsigned n = std::min(16u, cinfo.output_height - first);
    // A batch stops at the end of the band. With 40 rows and bands of 16, the batches are 16, 16
    // and 8 rows, and the last band is flushed with 8 because the picture ends there.
    if (sink->Flush)
      n = std::min(n, sink->BandRows - (first - bandFirst));
    for (unsigned k = 0; k < n; ++k)
      rows[k] = sink->Base + (sink->Flush ? first - bandFirst + k : first + k) * sink->Stride;
    unsigned done = 0;
    // jpeg_read_scanlines may return fewer rows than asked for. The memory source does not
    // suspend, and data that end too early leave through JpegEmitMessage, so the loop cannot stand
    // still.
    while (done < n)
      done += jpeg_read_scanlines(&cinfo, rows + done, n - done);
    const unsigned filled = first + n - bandFirst;
    if (sink->Flush && (filled == sink->BandRows || first + n == cinfo.output_height)) {
      if (!sink->Flush(sink->Context, bandFirst, filled)) {
        std::snprintf(err->Message, sizeof err->Message, "JPEG rows could not be stored");
        jpeg_destroy_decompress(&cinfo);
        return false;
      }
      bandFirst = first + n;
    }
  }
  // Set before jpeg_finish_decompress, which reads on to the end marker; a file without that
  // marker warns there and would otherwise be refused although its rows are complete.
  err->AllRowsRead = true;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// A destination that grows a malloc'ed buffer the caller owns (and frees) in every case.
struct TMemoryDestination {
  // First member for the same reason as in TJpegError: the callbacks cast cinfo->dest back to this
  // struct.
  jpeg_destination_mgr Pub;
  unsigned char *Buffer;
  std::size_t Size;
  std::size_t Used;
};

extern "C" void InitDestination(j_compress_ptr cinfo) {
  auto *d = reinterpret_cast<TMemoryDestination *>(cinfo->dest);
  d->Size = 65536;
  // The pointer goes into the struct at once, so that EncodeJpeg can free the buffer even if
  // compression fails later.
  d->Buffer = static_cast<unsigned char *>(std::malloc(d->Size));
  if (!d->Buffer)
    ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  d->Pub.next_output_byte = d->Buffer;
  d->Pub.free_in_buffer = d->Size;
}

// libjpeg calls this when the buffer is completely full. A buffer of 65536 bytes becomes 131072,
// with writing resumed at offset 65536 and 65536 bytes free. If realloc fails, the old block stays
// valid and in d->Buffer, and the caller frees it.
extern "C" boolean GrowDestination(j_compress_ptr cinfo) {
  auto *d = reinterpret_cast<TMemoryDestination *>(cinfo->dest);
  const std::size_t size = d->Size * 2;
  auto *grown = static_cast<unsigned char *>(std::realloc(d->Buffer, size));
  if (!grown)
    ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
  d->Pub.next_output_byte = grown + d->Size;
  d->Pub.free_in_buffer = size - d->Size;
  d->Buffer = grown;
  d->Size = size;
  return TRUE;
}

extern "C" void TermDestination(j_compress_ptr cinfo) {
  auto *d = reinterpret_cast<TMemoryDestination *>(cinfo->dest);
  // A buffer of 131072 bytes with 31072 still free holds 100000 bytes of JPEG data.
  d->Used = d->Size - d->Pub.free_in_buffer;
}

// Rows handed to the encoder: straight from the picture, or converted into scratch.
struct TEncodeSource {
  const std::uint8_t *Base;
  std::size_t Stride;
  int Width;
  int Mode; // 0 rows as they are, 1 indices through the palette to grey, 2 to RGB
  const std::uint32_t *Palette;
  unsigned char *Scratch;
};

JSAMPROW EncodeRow(const TEncodeSource *src, int y) {
  const std::uint8_t *row = src->Base + static_cast<std::size_t>(y) * src->Stride;
  // The cast is there because libjpeg's row type is not const; the encoder does not write to its
  // input rows.
  if (src->Mode == 0)
    return const_cast<JSAMPROW>(row);
  for (int x = 0; x < src->Width; ++x) {
    const std::uint32_t e = src->Palette[row[x]];
    // Palette entries hold red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. Mode 1 takes
    // the red byte as the grey value, which presumes entries with three equal parts.
    if (src->Mode == 1) {
      src->Scratch[x] = static_cast<unsigned char>((e >> 16) & 0xFF);
    } else {
      src->Scratch[3 * x] = static_cast<unsigned char>((e >> 16) & 0xFF);
      src->Scratch[3 * x + 1] = static_cast<unsigned char>((e >> 8) & 0xFF);
      src->Scratch[3 * x + 2] = static_cast<unsigned char>(e & 0xFF);
    }
  }
  return src->Scratch;
}

bool EncodeScope(const TEncodeSource *src, int width, int height, J_COLOR_SPACE space, int components, bool greyOutput,
                 int quality, TMemoryDestination *dest, TJpegError *err) {
  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = InitError(err);
  if (setjmp(err->Jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  dest->Pub.init_destination = InitDestination;
  dest->Pub.empty_output_buffer = GrowDestination;
  dest->Pub.term_destination = TermDestination;
  cinfo.dest = &dest->Pub;
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  // Needs in_color_space, from which it picks the colour space of the file. It resets the
  // parameters, so the grey choice and the quality have to follow it.
  jpeg_set_defaults(&cinfo);
  // Colour rows are reduced to their luminance by libjpeg; input with one component is already
  // stored as grey by the defaults.
  if (greyOutput && components > 1)
    jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = EncodeRow(src, static_cast<int>(cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// ---- Files ----

bool ReadWholeFile(const std::string &fileName, std::vector<std::uint8_t> &data) {
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(fileName.c_str(), "rb"), std::fclose);
  if (!file || fseeko(file.get(), 0, SEEK_END) != 0)
    return false;
  // A failed ftello gives -1 and is refused together with empty files. Where AvailableMemory gives
  // 0, the comparison with the memory is left out.
  const off_t size = ftello(file.get());
  // libjpeg takes the size as unsigned long; no JPEG of 65535 x 65535 pixels needs more.
  if (size <= 0 || static_cast<std::uint64_t>(size) > (std::uint64_t{1} << 32) ||
      (AvailableMemory() != 0 && static_cast<std::uint64_t>(size) >= AvailableMemory()) ||
      fseeko(file.get(), 0, SEEK_SET) != 0)
    return false;
  data.resize(static_cast<std::size_t>(size));
  return std::fread(data.data(), 1, data.size(), file.get()) == data.size();
}

// A file the JPEG decoder refuses goes to the camera-RAW reader.
bool LoadJpegAsCameraRaw(int slot, const std::string &fileName) {
  // Takes back the size and the used mark, so that the RAW reader does not start from what the
  // JPEG attempt left in the slot.
  SlotImage[static_cast<std::size_t>(slot)].SourceFileSize = 0;
  SlotUsed[static_cast<std::size_t>(slot)] = false;
  return LoadCameraRawFile(slot, fileName);
}

void InsertExifCards(int slot, const TExif &exif, double &observationDate) {
  // The digitized date is tried first, then the original one, and either of them adds date cards.
  // The plain DateTime is the last resort and sets observationDate without adding cards.
  if (ParseDateText(exif.DateTimeDigitized, observationDate) || ParseDateText(exif.DateTimeOriginal, observationDate))
    InsertDateTimeCards(slot, observationDate);
  else
    ParseDateText(exif.DateTime, observationDate);
  if (!exif.Make.empty())
    InsertInstrumentCard(slot, exif.Make + " " + exif.Model);
  // EXPTIME comes from the exposure time when there is one, and the shutter speed gets its own
  // card; without an exposure time the shutter speed takes the EXPTIME card instead.
  if (!exif.ExposureTime.empty()) {
    InsertHeaderCard(slot, "EXPTIME =  " + exif.ExposureTime);
    if (!exif.ShutterSpeed.empty())
      InsertHeaderCard(slot, "SHUTTER =  " + exif.ShutterSpeed);
  } else if (!exif.ShutterSpeed.empty()) {
    InsertHeaderCard(slot, "EXPTIME =  " + exif.ShutterSpeed);
  }
  if (exif.ISO != 0)
    InsertHeaderCard(slot, "COMMENT    ISO " + std::to_string(exif.ISO));
  if (!exif.ApertureValue.empty())
    InsertHeaderCard(slot, "COMMENT    Aperture " + exif.ApertureValue);
  if (!exif.Artist.empty())
    InsertAuthorCard(slot, exif.Artist);
}

// Decoded bands of 8-bit rows into the planes of an image: with several workers the
// planes are made whole and each band (many rows) is converted, counted and checked for
// colour on every core; with one the rows of each band are converted in turn and appended,
// so that the planes are written once and never cleared first.
class TBandPlanes {
public:
  TBandPlanes(int width, int height, int channels) : width_(width), height_(height) {
    layout_.Width = width;
    layout_.Height = height;
    layout_.Channels = channels;
    layout_.BytesPerSample = 1;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Fixed for the life of the object, because Add relies on the planes having either their full
    // length or just the reserved room.
    append_ = ParallelWorkerCount() == 1;
    for (int c = 0; c < channels; ++c) {
      // Channel c goes to plane c + 1, the numbering of a slot's image; entry 0 stays empty.
      Plane &plane = planes_[static_cast<std::size_t>(c + 1)];
      if (append_)
        ReservePlane(plane, n);
      else
        AllocatePlane(plane, n);
    }
    if (append_) {
      scratch_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(channels));
      table_.resize(256 * static_cast<std::size_t>(channels));
    }
    counts_.Start(channels, 255);
  }

  // Rows a decoded band should hold: some 8 MB for many workers.
  int BandRows() const {
    if (append_)
      return 16;
    // A row of 18000 bytes gives 8388608 / 18000 = 466 rows, cut to 464, a multiple of 16. The
    // division guards against a zero row length, and the clamp keeps very wide pictures at 16 rows
    // and narrow ones at 4096.
    const std::uint64_t rows = (std::uint64_t{8} << 20) / std::max<std::uint64_t>(layout_.RowBytes(), 1);
    return static_cast<int>(std::clamp<std::uint64_t>(rows / 16 * 16, 16, 4096));
  }

  // Rows firstRow.. firstRow + rows - 1, their samples at band, a row after the other.
  void Add(const std::uint8_t *band, int firstRow, int rows) {
    // When appending, the bands have to arrive from top to bottom without gaps: firstRow is not
    // used there, and each row goes to the end of its plane.
    const int channels = layout_.Channels;
    float *planes[3] = {nullptr, nullptr, nullptr};
    if (!append_) {
      for (int c = 0; c < channels; ++c)
        planes[c] = planes_[static_cast<std::size_t>(c + 1)].data();
      // The call stands left of || so that it runs for each band; the other way round, the first
      // coloured band would stop the conversion of the later ones. The same order is kept in the
      // row loop below.
      differs_ = ConvertSampleBlock(band, layout_, firstRow, rows, planes, &counts_) || differs_;
      return;
    }
    const auto convert = UseSSE2 && !PlainPathsForced() ? ConvertSampleRowSse : ConvertSampleRowPlain;
    const auto w = static_cast<std::size_t>(width_);
    std::uint32_t *tables[3] = {nullptr, nullptr, nullptr};
    // Cleared for each band because the counts are added to counts_ after each band; old entries
    // would be counted twice.
    std::fill(table_.begin(), table_.end(), 0u);
    for (int c = 0; c < channels; ++c) {
      planes[c] = scratch_.data() + static_cast<std::size_t>(c) * w;
      tables[c] = table_.data() + 256 * static_cast<std::size_t>(c);
    }
    for (int y = 0; y < rows; ++y) {
      differs_ = convert(band + static_cast<std::size_t>(y) * w * static_cast<std::size_t>(channels), layout_, width_,
                         planes, 0, tables) ||
                 differs_;
      for (int c = 0; c < channels; ++c) {
        Plane &plane = planes_[static_cast<std::size_t>(c + 1)];
        // The constructor reserved room for the whole picture, so appending does not move the
        // plane.
        plane.insert(plane.end(), planes[c], planes[c] + w);
      }
    }
    for (int c = 0; c < channels; ++c)
      counts_.AddCounts(c + 1, tables[c], 256, 0);
  }

  // The image into the slot: grey when no pixel had unequal channels, the display
  // statistics from the counts.
  void Commit(int slot) {
    // An RGB JPEG without a single coloured pixel has three equal planes, so the first is enough
    // and the slot becomes a grey image.
    const bool grey = layout_.Channels == 1 || !differs_;
    if (grey) {
      // Swapping with an empty plane gives the memory back; clear would keep the capacity.
      Plane().swap(planes_[2]);
      Plane().swap(planes_[3]);
    }
    FIT &img = SlotImage[static_cast<std::size_t>(slot)];
    img.Width = width_;
    img.Height = height_;
    img.ColorModel = 0;
    img.IsColor = !grey;
    img.PlaneCount = grey ? 1 : 3;
    // Moves the planes out, so Commit can be called once per object and Add not after it.
    img.Planes = std::move(planes_);
    img.Derived = false;
    SlotUsed[static_cast<std::size_t>(slot)] = true;
    CreateBasicHeader(slot);
    counts_.ResetDisplayAndHistogram(slot, 255);
  }

private:
  int width_, height_;
  TSampleLayout layout_;
  bool append_ = false;
  bool differs_ = false;
  std::array<Plane, 4> planes_;
  std::vector<float> scratch_;
  std::vector<std::uint32_t> table_;
  TIntegerCounts counts_;
};

struct TBandFill {
  TBandPlanes *Planes;
  const std::uint8_t *Band;
};

// Turns an exception, such as failed memory in Add, into false. Thrown through DecodeScope it
// would skip jpeg_destroy_decompress; as false it makes DecodeScope release the decoder and report
// the failure.
extern "C" bool FlushBand(void *context, unsigned firstRow, unsigned rows) {
  auto *b = static_cast<TBandFill *>(context);
  try {
    b->Planes->Add(b->Band, static_cast<int>(firstRow), static_cast<int>(rows));
    return true;
  } catch (...) {
    return false;
  }
}

// Decodes straight into the slot's planes band by band: no picture of the whole size.
bool DecodeIntoSlot(const std::uint8_t *data, std::size_t size, int denom, int slot) {
  THeader h;
  TJpegError err;
  if (!HeaderScope(data, static_cast<unsigned long>(size), denom, &h, &err) || h.OutWidth < 1 || h.OutHeight < 1 ||
      (h.OutComponents != 1 && h.OutComponents != 3) || !IsSlotNumber(slot))
    return false;
  const int channels = h.OutComponents;
  if (std::int64_t{h.OutWidth} * h.OutHeight > MaxRasterPixels)
    return false;
  // Too little memory is thrown rather than returned as false, so LoadJpegFile does not go on to
  // the camera-RAW reader for it.
  if (!PictureFitsInMemory(h.OutWidth, h.OutHeight, 0, channels))
    throw std::bad_alloc();
  // The planes live outside the slot until Commit, so a decode that fails halfway leaves the
  // slot's image untouched.
  TBandPlanes planes(h.OutWidth, h.OutHeight, channels);
  // A small picture needs no more than its own height as a band.
  const int bandRows = std::min(planes.BandRows(), h.OutHeight);
  const std::size_t rowBytes = static_cast<std::size_t>(h.OutWidth) * static_cast<std::size_t>(channels);
  // Decoded rows, one right after the other (a grey JPEG's samples are its grey values).
  const std::unique_ptr<std::uint8_t[]> band(new std::uint8_t[rowBytes * static_cast<std::size_t>(bandRows)]);
  TBandFill context{&planes, band.get()};
  const TRowSink sink{band.get(), rowBytes, static_cast<unsigned>(bandRows), FlushBand, &context};
  if (!DecodeScope(data, static_cast<unsigned long>(size), denom, &h, &sink, &err))
    return false;
  planes.Commit(slot);
  return true;
}

bool DecodeWithHeader(const std::uint8_t *data, std::size_t size, const THeader &h, int denom, Raster &picture,
                      std::string &error) {
  if (h.OutWidth < 1 || h.OutHeight < 1 || (h.OutComponents != 1 && h.OutComponents != 3) ||
      std::int64_t{h.OutWidth} * h.OutHeight > MaxRasterPixels) {
    error = "Unsupported JPEG layout";
    return false;
  }
  const RasterFormat format = h.OutComponents == 1 ? RasterFormat::Indexed8 : RasterFormat::Rgb24;
  // A picture of the same shape is decoded over (series of frames need no new memory).
  const bool reuse =
      !picture.Empty() && picture.Width == h.OutWidth && picture.Height == h.OutHeight && picture.Format == format;
  // Left over from the former picture; the decoder writes no alpha, so it would not belong to the
  // new rows.
  if (reuse)
    picture.Alpha.clear();
  else if (!picture.Allocate(h.OutWidth, h.OutHeight, format, RasterInit::Uninitialised)) {
    error = "Unsupported JPEG layout";
    return false;
  }
  // Set for a reused picture as well, whose palette may have been changed since. The decoded
  // samples serve as indices into it.
  if (format == RasterFormat::Indexed8)
    SetBitmapPalette(picture, GreyPalette);
  TJpegError err;
  // A null Flush makes DecodeScope write each row to its final place, with the picture's own
  // stride; BandRows is not read then.
  const TRowSink sink{picture.Data(), picture.Stride, 0, nullptr, nullptr};
  if (!DecodeScope(data, static_cast<unsigned long>(size), denom, &h, &sink, &err)) {
    error = err.Message;
    // A failed decode gives up the picture even when it was reused, as its rows may already be
    // partly overwritten.
    picture.Release();
    return false;
  }
  return true;
}

} // namespace

// Counts the 8 x 8 blocks of the components and assumes at least one bit for each with Huffman
// coding: a grey picture of 8000 x 8000 has 1000000 blocks and needs 125000 bytes. Arithmetic
// coding can pack blocks far tighter, so there the bound is just 61 bytes. Needs a header that has
// been read; without component data the result is 0.
std::uint64_t JpegLeastDataBytes(const jpeg_decompress_struct &cinfo) {
  std::uint64_t blocks = 0;
  for (int c = 0; c < cinfo.num_components && cinfo.comp_info; ++c)
    blocks += std::uint64_t{cinfo.comp_info[c].width_in_blocks} * cinfo.comp_info[c].height_in_blocks;
  return cinfo.arith_code ? blocks / 16384 : blocks / 8;
}

void LimitJpegMemory(jpeg_decompress_struct &cinfo) {
  const std::uint64_t available = AvailableMemory();
  // An answer of 0 leaves libjpeg's own limit in place. The field is a long, hence the cap at
  // LONG_MAX.
  if (available > 0 && cinfo.mem)
    cinfo.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(available, LONG_MAX));
}

bool ReadJpegInfo(const std::uint8_t *data, std::size_t size, TJpegInfo &info) {
  info = {};
  if (!data || size == 0 || size > (std::size_t{1} << 32))
    return false;
  THeader h;
  TJpegError err;
  if (!HeaderScope(data, static_cast<unsigned long>(size), 1, &h, &err))
    return false;
  info.Width = h.Width;
  info.Height = h.Height;
  info.Components = h.Components;
  return true;
}

bool DecodeJpeg(const std::uint8_t *data, std::size_t size, bool halfSize, Raster &picture, std::string &error) {
  if (!data || size == 0 || size > (std::size_t{1} << 32)) {
    error = "Empty JPEG data";
    return false;
  }
  const int denom = halfSize ? 2 : 1;
  THeader h;
  TJpegError err;
  if (!HeaderScope(data, static_cast<unsigned long>(size), denom, &h, &err)) {
    error = err.Message;
    return false;
  }
  // h was made with the same denom, so its output size matches what DecodeScope will produce.
  return DecodeWithHeader(data, size, h, denom, picture, error);
}

bool DecodeJpegFile(const std::string &fileName, bool halfSize, Raster &picture, std::string &error) {
  std::vector<std::uint8_t> data;
  if (!ReadWholeFile(fileName, data)) {
    error = "Unable to open file '" + fileName + "'";
    return false;
  }
  const int denom = halfSize ? 2 : 1;
  THeader h;
  TJpegError err;
  if (!HeaderScope(data.data(), static_cast<unsigned long>(data.size()), denom, &h, &err)) {
    error = err.Message;
    return false;
  }
  return DecodeWithHeader(data.data(), data.size(), h, denom, picture, error);
}

bool LoadJpegFile(int slot, const std::string &fileName, double &observationDate) {
  observationDate = -1.0;
  if (slot < 0 || slot >= SlotTableSize)
    return false;
  std::vector<std::uint8_t> data;
  THeader full;
  TJpegError err;
  if (!ReadWholeFile(fileName, data) ||
      !HeaderScope(data.data(), static_cast<unsigned long>(data.size()), 1, &full, &err))
    return LoadJpegAsCameraRaw(slot, fileName);

  // Kilobytes of the float planes, as the question has always counted them.
  const std::int64_t planes = full.Components == 1 ? 1 : 3;
  // The division comes before the height, so each row is rounded down: 6000 x 4000 in colour gives
  // 72000 / 1024 = 70, times 4000 = 280000.
  const std::int64_t kb = planes * full.Width * 4 / 1024 * full.Height;
  int denom = 1;
  bool cancelled = false;
  if (kb > JpegHalfSizeQuestionKB) {
    const DialogAnswer a =
        MessageDialog(GetLangText(13833, "Die Datei ist sehr groß, soll sie in halber Größe geladen werden?"),
                      DialogKind::Warning, DialogButtons::YesNoCancel);
    // No keeps the full size; an answer other than Yes and No cancels the load.
    if (a == DialogAnswer::Yes)
      denom = 2;
    else if (a != DialogAnswer::No)
      cancelled = true;
  }

  const bool decoded = !cancelled && DecodeIntoSlot(data.data(), data.size(), denom, slot);
  std::int64_t fileSize = 0;
  // Also done after a cancelled or failed decode, so the date and size are given back in these
  // cases too. A date from the EXIF data can replace this one further down.
  ScanFileDate(fileName, observationDate, fileSize);
  // The slot holds the size in 32 bits; larger files are recorded as INT32_MAX.
  SlotImage[static_cast<std::size_t>(slot)].SourceFileSize =
      static_cast<std::int32_t>(std::min<std::int64_t>(fileSize, INT32_MAX));
  // Checked before decoded, which is false here too; otherwise cancelling would start the
  // camera-RAW reader.
  if (cancelled)
    return false;
  if (!decoded)
    return LoadJpegAsCameraRaw(slot, fileName);

  TExif exif;
  exif.ReadFromBytes(data.data(), data.size());
  // The cards go into the header that Commit created, so this must follow a successful decode.
  InsertExifCards(slot, exif, observationDate);
  return true;
}

// Looks for a date text in the first 1024 bytes without parsing the EXIF structure. fileSize is
// set as soon as the file can be measured, so it is useful even when the result is false.
bool ScanFileDate(const std::string &fileName, double &dateTime, std::int64_t &fileSize) {
  dateTime = -1.0;
  fileSize = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(fileName.c_str(), "rb"), std::fclose);
  if (!file || fseeko(file.get(), 0, SEEK_END) != 0)
    return false;
  fileSize = static_cast<std::int64_t>(ftello(file.get()));
  if (fileSize <= 1050 || fseeko(file.get(), 0, SEEK_SET) != 0)
    return false;
  // The 26 bytes beyond the search range let a text that starts at 1023 be tested up to t[19],
  // byte 1042, without leaving the array.
  unsigned char head[1050];
  if (std::fread(head, 1, sizeof head, file.get()) != sizeof head)
    return false;
  std::size_t pos = 0;
  while (pos < 1024) {
    // Skips to the next zero byte and then to the first byte after the zeros, so a candidate is
    // text that follows a zero. Text at the very start of the file is therefore not tried.
    while (pos < 1024 && head[pos] != 0)
      ++pos;
    while (pos < 1024 && head[pos] == 0)
      ++pos;
    if (pos >= 1024)
      break;
    const unsigned char *t = head + pos; // t[0..19]: "yyyy:mm:dd hh:mm:ss" and a zero
    if (t[4] == ':' && t[7] == ':' && t[10] == ' ' && t[13] == ':' && t[16] == ':' && t[19] == 0) {
      const std::string text(reinterpret_cast<const char *>(t), 19);
      // The first text of the right shape decides; if it does not parse, the search ends without a
      // date.
      if (!ParseDateText(text, dateTime)) {
        dateTime = -1.0;
        return false;
      }
      return true;
    }
  }
  return false;
}

bool EncodeJpeg(const Raster &picture, int quality, bool greyscale, std::vector<std::uint8_t> &out) {
  out.clear();
  // libjpeg accepts no side longer than JPEG_MAX_DIMENSION; such a picture is refused before the
  // encoder starts.
  if (picture.Empty() || picture.Width < 1 || picture.Height < 1 || picture.Width > JPEG_MAX_DIMENSION ||
      picture.Height > JPEG_MAX_DIMENSION)
    return false;
  TEncodeSource src{picture.Data(), picture.Stride, picture.Width, 0, picture.Palette.data(), nullptr};
  J_COLOR_SPACE space = JCS_RGB;
  int components = 3;
  std::vector<unsigned char> scratch;
  switch (picture.Format) {
  case RasterFormat::Indexed8:
    src.Mode = greyscale ? 1 : 2;
    break;
  case RasterFormat::Rgb24:
    break;
  case RasterFormat::Rgbx32:
    // Four bytes a pixel, the fourth being ignored by the encoder, so these rows need no
    // conversion.
    space = JCS_EXT_RGBX;
    components = 4;
    break;
  default:
    return false;
  }
  // Colour pictures written as grey keep the luminance of libjpeg's colour conversion.
  if (greyscale && picture.Format == RasterFormat::Indexed8) {
    space = JCS_GRAYSCALE;
    components = 1;
  }
  if (src.Mode != 0) {
    // Three bytes a pixel serve both palette modes; the grey mode uses the first third.
    scratch.resize(static_cast<std::size_t>(picture.Width) * 3);
    src.Scratch = scratch.data();
  }
  if (src.Mode == 2) {
    space = JCS_RGB;
    components = 3;
  }
  // Zeroed so that Buffer is null until InitDestination runs; free then does nothing if the
  // encoder fails before that.
  TMemoryDestination dest{};
  TJpegError err;
  quality = std::clamp(quality, 1, 100);
  bool ok = EncodeScope(&src, picture.Width, picture.Height, space, components, greyscale, quality, &dest, &err);
  if (ok) {
    // The copy can run out of memory, and the malloc'ed buffer has no owner that would free it
    // while the exception passes.
    try {
      out.assign(dest.Buffer, dest.Buffer + dest.Used);
    } catch (...) {
      std::free(dest.Buffer);
      throw;
    }
  }
  std::free(dest.Buffer);
  return ok;
}

bool WriteJpegFile(const Raster &picture, int quality, bool greyscale, const std::string &fileName) {
  std::vector<std::uint8_t> bytes;
  bool ok = EncodeJpeg(picture, quality, greyscale, bytes);
  if (ok)
    ok = WriteFileReplacing(fileName, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
  // One message serves a picture that could not be encoded and a file that could not be written.
  if (!ok)
    MessageDialog("Die Datei " + fileName + "\n konnte nicht gespeichert werden.", DialogKind::Error);
  return ok;
}

int EstimateJpegSize(const Raster &picture, int paletteMode, int quality) {
  std::vector<std::uint8_t> bytes;
  // An indexed picture is measured as grey for palette modes below 3 and as colour from 3 on,
  // since the choice changes the size.
  const bool grey = picture.Format == RasterFormat::Indexed8 && paletteMode < 3;
  if (!EncodeJpeg(picture, quality, grey, bytes))
    return -1;
  // Whole kilobytes, rounded down: 1500 bytes give 1. The encoder really runs, so this takes as
  // long as encoding the picture for a file.
  return static_cast<int>(bytes.size() / 1024);
}

int EstimateJpegSize(int slot, int quality) {
  if (!IsSlotNumber(slot))
    return -1;
  // Measures the slot's picture as it is displayed, with the slot's own palette mode.
  return EstimateJpegSize(SlotPicture(slot), DisplaySettings[static_cast<std::size_t>(slot)].PaletteMode, quality);
}

} // namespace quenlith
