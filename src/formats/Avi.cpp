#include "formats/Avi.h"

#include "core/RowParallel.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace quenlith {

// ---- The stream header ----

namespace {

constexpr std::uint32_t FourCC(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(a)) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(d)) << 24;
}

constexpr std::uint32_t TagRiff = FourCC('R', 'I', 'F', 'F');
constexpr std::uint32_t TagAvi = FourCC('A', 'V', 'I', ' ');
constexpr std::uint32_t TagList = FourCC('L', 'I', 'S', 'T');
constexpr std::uint32_t TagHdrl = FourCC('h', 'd', 'r', 'l');
constexpr std::uint32_t TagStrl = FourCC('s', 't', 'r', 'l');
constexpr std::uint32_t TagStrh = FourCC('s', 't', 'r', 'h');
constexpr std::uint32_t TagStrf = FourCC('s', 't', 'r', 'f');
constexpr std::uint32_t TagVids = FourCC('v', 'i', 'd', 's');

// The header list of a large file is a few kilobytes and comes first; more than this, or
// behind more chunks than this, is no AVI header.
constexpr std::uint64_t MaxHeaderBytes = 16u << 20;
constexpr int MaxChunksBeforeHeader = 64;

std::uint32_t U32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t U16(const std::uint8_t *p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// One chunk of a RIFF list: its id, and its body [Body, Body + Size) cut to the data.
struct TChunk {
  std::uint32_t Id = 0;
  std::size_t Body = 0;
  std::size_t Size = 0;  // bytes of the body present in the data
  bool Complete = false; // the whole body is present
};

// Walks the chunks of [begin, end): f(chunk) returns true to stop.
template <class F> bool ForEachChunk(const std::uint8_t *data, std::size_t begin, std::size_t end, F f) {
  std::uint64_t off = begin;
  while (off + 8 <= end) {
    TChunk c;
    c.Id = U32(data + off);
    const std::uint64_t size = U32(data + off + 4);
    c.Body = static_cast<std::size_t>(off + 8);
    const std::uint64_t bodyEnd = off + 8 + size;
    c.Complete = bodyEnd <= end;
    c.Size = static_cast<std::size_t>(std::min<std::uint64_t>(bodyEnd, end) - (off + 8));
    if (f(c))
      return true;
    off = bodyEnd + (size & 1);
  }
  return false;
}

bool IsList(const std::uint8_t *data, const TChunk &c, std::uint32_t type) {
  return c.Id == TagList && c.Size >= 4 && U32(data + c.Body) == type;
}

bool ReadStrh(const std::uint8_t *p, std::size_t n, TAviStreamHeader &h) {
  if (n < 36 || U32(p) != TagVids)
    return false;
  h.Scale = U32(p + 20);
  h.Rate = U32(p + 24);
  h.Start = U32(p + 28);
  h.Length = U32(p + 32);
  return true;
}

bool ReadStrf(const std::uint8_t *p, std::size_t n, TAviStreamHeader &h) {
  if (n < 40)
    return false;
  const std::uint32_t headerSize = U32(p);
  const std::int32_t width = static_cast<std::int32_t>(U32(p + 4));
  const std::int32_t height = static_cast<std::int32_t>(U32(p + 8));
  if (width <= 0 || height == 0 || height == INT32_MIN)
    return false;
  h.Width = width;
  h.Height = height < 0 ? -height : height; // negative: rows stored top-down
  h.BitCount = U16(p + 14);
  h.Compression = U32(p + 16);
  const std::uint32_t used = U32(p + 32);
  h.Palette.fill(PaletteEntry(0, 0, 0));
  h.PaletteCount = 0;
  if (h.BitCount == 0 || h.BitCount > 8 || headerSize < 40 || headerSize >= n)
    return true;
  std::uint64_t count = used ? used : (1u << h.BitCount);
  count = std::min<std::uint64_t>({count, 256, (n - headerSize) / 4});
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t *q = p + headerSize + 4 * i; // RGBQUAD: blue, green, red, reserved
    h.Palette[static_cast<std::size_t>(i)] = PaletteEntry(q[2], q[1], q[0]);
  }
  h.PaletteCount = static_cast<int>(count);
  return true;
}

} // namespace

bool ParseAviStreamHeader(const std::uint8_t *data, std::size_t size, int stream, TAviStreamHeader &header) {
  if (!data || size < 12 || stream < 0 || U32(data) != TagRiff || U32(data + 8) != TagAvi)
    return false;
  TAviStreamHeader h;
  bool found = false;
  ForEachChunk(data, 12, size, [&](const TChunk &list) {
    if (!IsList(data, list, TagHdrl))
      return false;
    int index = 0;
    ForEachChunk(data, list.Body + 4, list.Body + list.Size, [&](const TChunk &strl) {
      if (!IsList(data, strl, TagStrl))
        return false;
      if (index++ != stream)
        return false;
      bool haveStrh = false;
      bool haveStrf = false;
      ForEachChunk(data, strl.Body + 4, strl.Body + strl.Size, [&](const TChunk &c) {
        if (c.Id == TagStrh && !haveStrh)
          haveStrh = c.Complete && ReadStrh(data + c.Body, c.Size, h);
        else if (c.Id == TagStrf && !haveStrf)
          haveStrf = c.Complete && ReadStrf(data + c.Body, c.Size, h);
        return haveStrh && haveStrf;
      });
      found = haveStrh && haveStrf;
      return true;
    });
    return true;
  });
  if (found)
    header = h;
  return found;
}

int AviFrameDurationMs(std::uint32_t scale, std::uint32_t rate) {
  if (rate == 0)
    return 0;
  const std::uint64_t ms = static_cast<std::uint64_t>(scale) * 1000u / rate;
  return static_cast<int>(std::min<std::uint64_t>(ms, INT_MAX));
}

// ---- The decoder ----

namespace {

// The file through our own handle, so that FFmpeg never interprets the name.
int ReadPacket(void *opaque, std::uint8_t *buffer, int size) {
  std::FILE *f = static_cast<std::FILE *>(opaque);
  const std::size_t n = std::fread(buffer, 1, static_cast<std::size_t>(size), f);
  if (n == 0)
    return std::ferror(f) ? AVERROR(EIO) : AVERROR_EOF;
  return static_cast<int>(n);
}

std::int64_t SeekFile(void *opaque, std::int64_t offset, int whence) {
  std::FILE *f = static_cast<std::FILE *>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st;
    return fstat(fileno(f), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
  }
  whence &= ~AVSEEK_FORCE;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
    return -1;
  if (fseeko(f, static_cast<off_t>(offset), whence) != 0)
    return -1;
  return static_cast<std::int64_t>(ftello(f));
}

// The start of the file up to the end of its header list (at most MaxHeaderBytes).
bool ReadHeaderBytes(std::FILE *f, std::vector<std::uint8_t> &bytes) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || st.st_size < 12)
    return false;
  const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
  std::uint8_t head[12];
  std::uint64_t off = 12;
  std::uint64_t end = 0;
  for (int chunk = 0; chunk < MaxChunksBeforeHeader && off + 12 <= fileSize && off < MaxHeaderBytes; ++chunk) {
    if (fseeko(f, static_cast<off_t>(off), SEEK_SET) != 0 || std::fread(head, 1, 12, f) != 12)
      return false;
    const std::uint64_t size = U32(head + 4);
    if (U32(head) == TagList && U32(head + 8) == TagHdrl) {
      end = std::min({off + 8 + size, fileSize, MaxHeaderBytes});
      break;
    }
    off += 8 + size + (size & 1);
  }
  if (end == 0)
    return false;
  bytes.resize(static_cast<std::size_t>(end));
  return fseeko(f, 0, SEEK_SET) == 0 && std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
}

const AVInputFormat *AviDemuxer() {
  static const AVInputFormat *format = [] {
    // The reader shows no messages; FFmpeg's own reports of damaged files would only reach stderr.
    av_log_set_level(AV_LOG_QUIET);
    return av_find_input_format("avi");
  }();
  return format;
}

} // namespace

struct TAviDecoder {
  std::FILE *File = nullptr;
  AVIOContext *Io = nullptr;
  AVFormatContext *Format = nullptr;
  AVCodecContext *Codec = nullptr;
  AVPacket *Packet = nullptr;
  AVFrame *Frame = nullptr;   // the frame being received
  AVFrame *Best = nullptr;    // the latest frame at or before the wanted position
  AVFrame *Pending = nullptr; // a frame received past the wanted position (for the next read)
  bool HavePending = false;
  std::int64_t PendingAt = 0; // its position
  int Stream = -1;
  TAviStreamHeader Header;
  bool HaveHeader = false;
  std::int64_t Shown = -1; // the position whose picture is in the reader's Bitmap; -1 none
  // Frames of codecs that reorder (B-frames) come out in display order, but an AVI keeps
  // decode order only: their time stamps are off by the decoder's delay, and a key frame's
  // chunk position need not be its display position (open groups of pictures). Their
  // positions are counted instead, from the first frame of the stream.
  bool Reorders = false;
  std::int64_t Expected = -1; // position of the next frame when counting; -1 until known
  bool DemuxEnded = false;    // every packet read and the decoder drained
  bool DrainSent = false;
  std::int64_t FailedPosition = -1; // position of the last packet that did not decode

  // Converters to Rgb24, one per band, for the frame size and format they were made for.
  std::vector<SwsContext *> Converters;
  int ConvWidth = 0, ConvHeight = 0, ConvFormat = -1;

  ~TAviDecoder() { Release(); }

  void ReleaseConverters() {
    for (SwsContext *&c : Converters)
      sws_freeContext(c);
    Converters.clear();
    ConvFormat = -1;
  }

  // Each thing once, in the reverse order of opening.
  void Release() {
    ReleaseConverters();
    av_frame_free(&Pending);
    av_frame_free(&Best);
    av_frame_free(&Frame);
    av_packet_free(&Packet);
    avcodec_free_context(&Codec);
    avformat_close_input(&Format); // also frees the format context of a failed open
    if (Io) {
      av_freep(&Io->buffer);
      avio_context_free(&Io);
    }
    if (File) {
      std::fclose(File);
      File = nullptr;
    }
  }

  bool Open(const std::string &fileName);
  bool CountFrames(std::int32_t &count);
  bool Seek(std::int64_t position);
  int NextFrame(AVFrame *out, std::int64_t &at);
  bool Decode(std::int64_t position, bool continuing, bool &shownStays);
  // The position of a frame just received (before Expected moves on).
  std::int64_t PositionOf(const AVFrame *f) const {
    const std::int64_t ts = f->best_effort_timestamp;
    return Reorders || ts == AV_NOPTS_VALUE ? std::max<std::int64_t>(Expected, 0) : ts;
  }
  std::int64_t KeyFrameBefore(std::int64_t position);
  bool ToPicture(const AVFrame *f, Raster &picture);
};

bool TAviDecoder::Open(const std::string &fileName) {
  File = std::fopen(fileName.c_str(), "rb");
  if (!File)
    return false;
  std::vector<std::uint8_t> head;
  const bool haveHead = ReadHeaderBytes(File, head);
  if (fseeko(File, 0, SEEK_SET) != 0)
    return false;
  constexpr int ioBufferSize = 1 << 16;
  auto *buffer = static_cast<std::uint8_t *>(av_malloc(ioBufferSize));
  if (!buffer)
    throw std::bad_alloc();
  Io = avio_alloc_context(buffer, ioBufferSize, 0, File, ReadPacket, nullptr, SeekFile);
  if (!Io) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  Format = avformat_alloc_context();
  if (!Format)
    throw std::bad_alloc();
  Format->pb = Io;
  Format->flags |= AVFMT_FLAG_CUSTOM_IO;
  const AVInputFormat *avi = AviDemuxer();
  if (!avi || avformat_open_input(&Format, nullptr, avi, nullptr) < 0)
    return false; // avformat_open_input has freed the context
  for (unsigned i = 0; i < Format->nb_streams; ++i)
    if (Format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      Stream = static_cast<int>(i);
      break;
    }
  if (Stream < 0)
    return false;
  for (unsigned i = 0; i < Format->nb_streams; ++i)
    Format->streams[i]->discard = static_cast<int>(i) == Stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  HaveHeader = haveHead && ParseAviStreamHeader(head.data(), head.size(), Stream, Header);

  const AVCodecParameters *par = Format->streams[Stream]->codecpar;
  const AVCodec *codec = avcodec_find_decoder(par->codec_id);
  if (!codec || par->width < 1 || par->height < 1)
    return false;
  // The decoder's frame and the picture must fit before the decoder allocates anything.
  const std::int64_t pixels = static_cast<std::int64_t>(par->width) * par->height;
  if (pixels > MaxRasterPixels / 3 || !PictureFitsInMemory(par->width, par->height, 2 * 3 * pixels, 0))
    return false;
  Codec = avcodec_alloc_context3(codec);
  Packet = av_packet_alloc();
  Frame = av_frame_alloc();
  Best = av_frame_alloc();
  Pending = av_frame_alloc();
  if (!Codec || !Packet || !Frame || !Best || !Pending)
    throw std::bad_alloc();
  if (avcodec_parameters_to_context(Codec, par) < 0)
    return false;
  const AVCodecDescriptor *desc = avcodec_descriptor_get(par->codec_id);
  Reorders = desc && (desc->props & AV_CODEC_PROP_REORDER);
  Codec->thread_count = 1; // one decoder thread
  // A frame's own size (a JPEG's, say) far beyond the header's is refused, with room for
  // the decoders' padded sizes.
  Codec->max_pixels = 4 * pixels + (1 << 16);
  Codec->pkt_timebase = Format->streams[Stream]->time_base;
  return avcodec_open2(Codec, codec, nullptr) >= 0;
}

// The frame count when the header does not give it: every packet of the stream, once.
bool TAviDecoder::CountFrames(std::int32_t &count) {
  std::int64_t last = -1;
  std::int64_t n = 0;
  while (av_read_frame(Format, Packet) >= 0) {
    if (Packet->stream_index == Stream) {
      const std::int64_t ts = Packet->dts != AV_NOPTS_VALUE ? Packet->dts : Packet->pts;
      last = std::max(last, ts != AV_NOPTS_VALUE ? ts : n);
      ++n;
    }
    av_packet_unref(Packet);
  }
  count = static_cast<std::int32_t>(std::clamp<std::int64_t>(last + 1, 0, INT32_MAX));
  return Seek(0);
}

std::int64_t TAviDecoder::KeyFrameBefore(std::int64_t position) {
  AVStream *st = Format->streams[Stream];
  const int i = av_index_search_timestamp(st, position, AVSEEK_FLAG_BACKWARD);
  const AVIndexEntry *e = i >= 0 ? avformat_index_get_entry(st, i) : nullptr;
  return e ? e->timestamp : std::numeric_limits<std::int64_t>::min();
}

bool TAviDecoder::Seek(std::int64_t position) {
  if (av_seek_frame(Format, Stream, position, AVSEEK_FLAG_BACKWARD) < 0 &&
      av_seek_frame(Format, Stream, 0, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0 &&
      avformat_seek_file(Format, Stream, INT64_MIN, 0, 0, 0) < 0)
    return false;
  avcodec_flush_buffers(Codec);
  av_frame_unref(Pending);
  HavePending = false;
  DemuxEnded = DrainSent = false;
  Expected = -1;
  return true;
}

// The next decoded frame into out and its position: 1, or 0 at the end of the stream, or
// < 0 on an error that ends the read.
int TAviDecoder::NextFrame(AVFrame *out, std::int64_t &at) {
  if (HavePending) {
    av_frame_move_ref(out, Pending);
    HavePending = false;
    at = PendingAt;
    return 1;
  }
  for (;;) {
    const int r = avcodec_receive_frame(Codec, out);
    if (r >= 0) {
      at = PositionOf(out);
      Expected = at + 1;
      return 1;
    }
    if (r == AVERROR_EOF) {
      DemuxEnded = true;
      return 0;
    }
    if (r != AVERROR(EAGAIN))
      return r;
    if (DrainSent)
      return 0;
    const int got = av_read_frame(Format, Packet);
    if (got < 0) {
      // The end of the file, or a file cut short: what the decoder still holds comes out.
      DrainSent = true;
      avcodec_send_packet(Codec, nullptr);
      continue;
    }
    if (Packet->stream_index == Stream && Packet->size > 0) {
      const std::int64_t at = Packet->dts != AV_NOPTS_VALUE ? Packet->dts : Packet->pts;
      if (Expected < 0)
        Expected = at != AV_NOPTS_VALUE ? at : (HaveHeader ? Header.Start : 0);
      // A frame that does not decode is skipped; a read that wanted it reports false.
      if (avcodec_send_packet(Codec, Packet) < 0)
        FailedPosition = at;
    }
    av_packet_unref(Packet);
  }
}

// Decodes up to position: Best then holds the latest frame at or before it. continuing:
// the decoder goes on from the shown position (below position). shownStays: no frame was
// decoded before the next one, which lies beyond position (a dropped frame after the shown
// one), so the shown picture stays.
bool TAviDecoder::Decode(std::int64_t position, bool continuing, bool &shownStays) {
  shownStays = false;
  av_frame_unref(Best);
  bool haveBest = false;
  std::int64_t bestAt = 0;
  FailedPosition = -1;
  for (;;) {
    std::int64_t at = 0;
    const int r = NextFrame(Frame, at);
    if (r < 0)
      return false;
    if (r == 0)
      break;
    if (at <= position || (!haveBest && !continuing && at > position && position < Header.Start)) {
      av_frame_unref(Best);
      av_frame_move_ref(Best, Frame);
      haveBest = true;
      bestAt = at;
      if (at >= position)
        break;
      continue;
    }
    // A frame past the wanted position: the position had no data of its own.
    av_frame_move_ref(Pending, Frame);
    HavePending = true;
    PendingAt = at;
    if (!haveBest && continuing) {
      shownStays = true;
      return FailedPosition < 0;
    }
    break;
  }
  if (!haveBest)
    return false;
  // The wanted frame itself failed to decode, or the stream ended before reaching it.
  if (FailedPosition > bestAt && FailedPosition <= position)
    return false;
  if (bestAt < position && !HavePending)
    return false;
  return true;
}

// ---- Pictures ----

namespace {

// The rows of a one-plane frame whose bytes are the picture's already.
void CopyRows(const AVFrame *f, Raster &picture, int bytesPerRow) {
  ParallelRows(0, f->height, [&](int first, int end) {
    for (int y = first; y < end; ++y)
      std::memcpy(picture.Row(y), f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0],
                  static_cast<std::size_t>(bytesPerRow));
  });
}

} // namespace

bool TAviDecoder::ToPicture(const AVFrame *f, Raster &picture) {
  const int w = f->width;
  const int h = f->height;
  if (w < 1 || h < 1 || !f->data[0])
    return false;
  const auto format = static_cast<AVPixelFormat>(f->format);
  const bool indexed = format == AV_PIX_FMT_GRAY8 || format == AV_PIX_FMT_PAL8;
  const RasterFormat wanted = indexed ? RasterFormat::Indexed8 : RasterFormat::Rgb24;
  // Frames of a video share their size: the picture is written in place once it has it.
  Raster fresh;
  const bool inPlace = !picture.Empty() && picture.Width == w && picture.Height == h && picture.Format == wanted;
  if (!inPlace && !fresh.Allocate(w, h, wanted, RasterInit::Uninitialised))
    return false;
  Raster &out = inPlace ? picture : fresh;
  if (format == AV_PIX_FMT_GRAY8) {
    out.Palette = GreyPalette;
    CopyRows(f, out, w);
  } else if (format == AV_PIX_FMT_PAL8) {
    if (HaveHeader && Header.PaletteCount > 0) {
      out.Palette = Header.Palette;
    } else if (f->data[1]) {
      // No palette in the header: the one the decoder was given.
      const auto *pal = reinterpret_cast<const std::uint32_t *>(f->data[1]);
      for (int i = 0; i < 256; ++i)
        out.Palette[static_cast<std::size_t>(i)] = pal[i] | 0xFF000000u;
    }
    CopyRows(f, out, w);
  } else if (format == AV_PIX_FMT_RGB24) {
    CopyRows(f, out, 3 * w);
  } else {
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
    if (!desc)
      return false;
    // Rows convert independently when the chroma is not subsampled vertically, and through
    // the 4:2:0 converters when a band starts on an even row: then the rows go in bands on
    // every core, each band as a picture of its own. Other formats may filter chroma across
    // rows, so they convert as one band.
    const bool banded = desc->log2_chroma_h == 0 || format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
    const int unit = banded ? 1 << desc->log2_chroma_h : h;
    const int units = (h + unit - 1) / unit;
    const TRowBands bands = SplitRows(0, units);
    if (ConvFormat != f->format || ConvWidth != w || ConvHeight != h) {
      ReleaseConverters();
      for (int b = 0; b < bands.Count; ++b) {
        const int rows = std::min(h, bands.BandEnd(b) * unit) - bands.BandBegin(b) * unit;
        SwsContext *c =
            sws_getContext(w, rows, format, w, rows, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!c) {
          ReleaseConverters();
          return false;
        }
        Converters.push_back(c);
      }
      ConvFormat = f->format;
      ConvWidth = w;
      ConvHeight = h;
    }
    ParallelRows(0, units, [&](int firstUnit, int endUnit) {
      const int band = (firstUnit - bands.Begin) / std::max(bands.Height, 1);
      const int y0 = firstUnit * unit;
      const int y1 = std::min(h, endUnit * unit);
      const std::uint8_t *src[4] = {};
      int srcStride[4] = {};
      const bool planar = desc->flags & AV_PIX_FMT_FLAG_PLANAR;
      for (int p = 0; p < 4 && f->data[p]; ++p) {
        // Planes start at the band's first row, chroma planes at it shifted by the subsampling.
        const int shift = p == 1 || p == 2 ? desc->log2_chroma_h : 0;
        const std::ptrdiff_t row = p == 0 || planar ? y0 >> shift : 0;
        src[p] = f->data[p] + row * f->linesize[p];
        srcStride[p] = f->linesize[p];
      }
      std::uint8_t *dst[4] = {out.Row(y0), nullptr, nullptr, nullptr};
      int dstStride[4] = {static_cast<int>(out.Stride), 0, 0, 0};
      sws_scale(Converters[static_cast<std::size_t>(band)], src, srcStride, 0, y1 - y0, dst, dstStride);
    });
  }
  if (!inPlace)
    picture = std::move(fresh);
  return true;
}

// ---- The reader ----

TAviFrameSource::TAviFrameSource() = default;
TAviFrameSource::~TAviFrameSource() {
  AviClose(*this);
}

bool AviOpen(TAviFrameSource &reader, const std::string &fileName) {
  AviClose(reader);
  reader.Decoder = std::make_unique<TAviDecoder>();
  TAviDecoder &d = *reader.Decoder;
  try {
    if (!d.Open(fileName)) {
      AviClose(reader);
      return false;
    }
    const AVStream *st = d.Format->streams[d.Stream];
    std::int64_t count = 0;
    if (d.HaveHeader && d.Header.Length > 0) {
      count = static_cast<std::int64_t>(d.Header.Start) + d.Header.Length;
      reader.FrameDurationMs = AviFrameDurationMs(d.Header.Scale, d.Header.Rate);
    } else {
      std::int32_t counted = 0;
      if (!d.CountFrames(counted)) {
        AviClose(reader);
        return false;
      }
      count = counted;
      reader.FrameDurationMs = d.HaveHeader
                                   ? AviFrameDurationMs(d.Header.Scale, d.Header.Rate)
                                   : AviFrameDurationMs(static_cast<std::uint32_t>(std::max(st->time_base.num, 0)),
                                                        static_cast<std::uint32_t>(std::max(st->time_base.den, 0)));
    }
    reader.FrameCount = static_cast<std::int32_t>(std::min<std::int64_t>(count, INT32_MAX));
    reader.FrameIndex = 0;
    if (reader.FrameCount > 0 && AviReadFrame(reader, 0))
      return true;
  } catch (...) {
    AviClose(reader);
    throw;
  }
  AviClose(reader);
  return false;
}

bool AviReadFrame(TAviFrameSource &reader, std::int32_t index) {
  if (index < 0 || index >= reader.FrameCount || !reader.Decoder || !reader.Decoder->Codec)
    return false;
  TAviDecoder &d = *reader.Decoder;
  if (index == d.Shown && !reader.Bitmap.Empty())
    return true;
  // Going on from the shown frame needs no seek when no key frame lies between the two.
  // Frames of a codec that reorders are counted from the first frame, so with those a read
  // backwards starts again from there.
  const bool continuing =
      d.Shown >= 0 && index > d.Shown && !d.DemuxEnded && (d.Reorders || d.KeyFrameBefore(index) <= d.Shown);
  if (!continuing && !d.Seek(d.Reorders ? 0 : index)) {
    d.Shown = -1;
    return false;
  }
  bool shownStays = false;
  const bool ok = d.Decode(index, continuing, shownStays);
  if (!ok) {
    // The decoder is somewhere past the shown frame now: the next read seeks.
    d.Shown = -1;
    return false;
  }
  if (!shownStays && !d.ToPicture(d.Best, reader.Bitmap)) {
    d.Shown = -1;
    return false;
  }
  d.Shown = index;
  return true;
}

void AviClose(TAviFrameSource &reader) {
  reader.Decoder.reset();
  reader.Bitmap.Release();
}

bool ReadAviFirstFrame(const std::string &fileName, Raster &picture) {
  TAviFrameSource reader;
  if (!AviOpen(reader, fileName))
    return false;
  picture = std::move(reader.Bitmap);
  AviClose(reader);
  return true;
}

} // namespace quenlith
