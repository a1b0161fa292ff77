#include "formats/Ppm.h"

#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/PlaneScan.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "formats/Fits.h"
#include "formats/InFile.h"
#include "formats/PlaneAllocation.h"
#include "formats/SampleRows.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace quenlith {

namespace {

struct TPpmHeader {
  TSampleLayout Layout;
  int MaxValue = 0;
};

enum class THeaderResult { NotPpm, Damaged, Read };

// The header's tokens: bytes above 32 are kept; a byte below limit ends the token, as do
// 11 bytes. A blank ends the tokens of limit 33 (after the magic, the width), only a
// control character those of limit 32 (the height, the maximum).
struct TTokenReader {
  const std::uint8_t *Bytes;
  std::size_t Size;
  std::size_t Pos = 0;
  bool PastEnd = false;
  std::string Next(int limit) {
    std::string token;
    for (int i = 0; i < 11; ++i) {
      if (Pos >= Size) {
        PastEnd = true;
        break;
      }
      const std::uint8_t b = Bytes[Pos++];
      if (b > 32)
        token += static_cast<char>(b);
      if (b < limit)
        break;
    }
    return token;
  }
};

bool NumberIn(const std::string &token, int lo, int hi, int &value) {
  return TryStrToInt(token, value) && value >= lo && value <= hi;
}

THeaderResult ReadHeader(const InFile &file, TPpmHeader &h) {
  std::uint8_t bytes[64];
  const std::size_t n = file.ReadSome(0, bytes, sizeof bytes);
  if (n < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6'))
    return THeaderResult::NotPpm;
  TTokenReader tokens{bytes + 2, n - 2};
  tokens.Next(33); // what follows the magic on its line
  const std::string width = tokens.Next(33);
  const std::string height = tokens.Next(32);
  const std::string maximum = tokens.Next(32);
  TSampleLayout &l = h.Layout;
  if (tokens.PastEnd || !NumberIn(width, 1, PpmMaxSide, l.Width) || !NumberIn(height, 1, PpmMaxSide, l.Height) ||
      !NumberIn(maximum, 1, 65535, h.MaxValue))
    return THeaderResult::Damaged;
  l.Channels = bytes[1] == '6' ? 3 : 1;
  l.BytesPerSample = h.MaxValue < 256 ? 1 : 2;
  l.BigEndian = true;
  l.Offset = 2 + tokens.Pos;
  return THeaderResult::Read;
}

// Whole rows the file holds (at most the height); -1 when it ends inside a row, and 0 when
// it holds no row at all (a header alone is no picture, however large it claims to be).
int RowsInFile(const InFile &file, const TSampleLayout &l) {
  const std::uint64_t rowBytes = l.RowBytes();
  const std::uint64_t data = file.Size() > l.Offset ? file.Size() - l.Offset : 0;
  const std::uint64_t rows = data / rowBytes;
  if (rows >= static_cast<std::uint64_t>(l.Height))
    return l.Height;
  return data % rowBytes == 0 ? static_cast<int>(rows) : -1;
}

// A cut file loads with its missing rows as pixels without data, but a tiny file must not
// make the program fill gigabytes of them: the planes may be at most 64 times the file's
// size plus 64 MB. A complete file (at most 8 bytes of plane per byte of file) always fits.
bool MissingRowsBounded(const InFile &file, const TSampleLayout &l, int rows) {
  if (rows >= l.Height)
    return true;
  const std::uint64_t planes = static_cast<std::uint64_t>(l.Width) * static_cast<std::uint64_t>(l.Height) *
                               static_cast<std::uint64_t>(l.Channels) * sizeof(float);
  return planes <= 64 * file.Size() + (std::uint64_t{64} << 20);
}

// The name follows the text, so that of several files the one that failed is known.
bool HeaderMessage(const std::string &fileName) {
  MessageDialog(GetLangText(13577, "Der Header konnte nicht erkannt werden!") + "\n" + fileName, DialogKind::Error);
  return false;
}

int RoundToInt(double v) {
  return static_cast<int>(std::nearbyint(v));
}

} // namespace

bool ReadPpm(int slot, const std::string &fileName) {
  if (!IsSlotNumber(slot))
    return false;
  InFile file(fileName);
  if (!file.IsOpen())
    return false;
  TPpmHeader h;
  if (ReadHeader(file, h) != THeaderResult::Read)
    return HeaderMessage(fileName);
  const TSampleLayout &l = h.Layout;
  const int rows = RowsInFile(file, l);
  if (rows <= 0 || !MissingRowsBounded(file, l, rows))
    return HeaderMessage(fileName);

  const std::uint64_t pixels = static_cast<std::uint64_t>(l.Width) * static_cast<std::uint64_t>(l.Height);
  if (!FitsInMemory(pixels * sizeof(float) * static_cast<std::uint64_t>(l.Channels)))
    throw std::bad_alloc();
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  img.Width = l.Width;
  img.Height = l.Height;
  img.IsColor = l.Channels == 3;
  img.PlaneCount = l.Channels;
  SlotUsed[static_cast<std::size_t>(slot)] = true;
  float *planes[3] = {nullptr, nullptr, nullptr};
  for (int p = 1; p <= 3; ++p) {
    Plane &plane = img.Planes[static_cast<std::size_t>(p)];
    if (p <= l.Channels) {
      AllocatePlane(plane, static_cast<std::size_t>(pixels));
      planes[p - 1] = plane.data();
    } else {
      Plane().swap(plane);
    }
  }
  bool differs = false;
  // The display statistics come from the samples counted while converting.
  TIntegerCounts counts;
  counts.Start(l.Channels, l.BytesPerSample == 1 ? 255 : 65535);
  if (!ReadSampleRows(file, l, rows, planes, differs, &counts))
    return HeaderMessage(fileName);
  // Rows the file does not hold are pixels without data.
  const std::size_t present = static_cast<std::size_t>(rows) * static_cast<std::size_t>(l.Width);
  for (int p = 0; p < l.Channels; ++p)
    std::fill(planes[p] + present, planes[p] + pixels, NoData);
  if (img.IsColor && !differs) {
    Plane().swap(img.Planes[2]);
    Plane().swap(img.Planes[3]);
    img.IsColor = false;
    img.PlaneCount = 1;
  }
  img.Derived = false;
  CreateBasicHeader(slot);
  counts.ResetDisplayAndHistogram(slot, h.MaxValue);
  SlotFileName[static_cast<std::size_t>(slot)] = fileName;
  return true;
}

bool ReadPpmThumbnail(Raster &bitmap, const std::string &fileName) {
  InFile file(fileName);
  if (!file.IsOpen())
    return false;
  TPpmHeader h;
  if (ReadHeader(file, h) != THeaderResult::Read)
    return false;
  const TSampleLayout &l = h.Layout;
  PreviewSourceWidth = l.Width;
  PreviewSourceHeight = l.Height;
  const int rows = RowsInFile(file, l);
  if (rows <= 0 || !MissingRowsBounded(file, l, rows))
    return false;
  int width = 0;
  int height = 0;
  double factor = 0;
  if (static_cast<double>(l.Width) / l.Height <= 280.0 / 186.0) {
    height = 186;
    width = std::max(1, RoundToInt(l.Width * 186.0 / l.Height));
    factor = 186.0 / l.Height;
  } else {
    width = 280;
    height = std::max(1, RoundToInt(l.Height * 280.0 / l.Width));
    factor = 280.0 / l.Width;
  }
  // Slightly below the exact ratio, so that the last column and row stay inside.
  const double step = 0.999 / factor;
  if (!bitmap.Allocate(width, height, l.Channels == 3 ? RasterFormat::Rgb24 : RasterFormat::Indexed8))
    return false;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(l.RowBytes()));
  const int sampleStep = l.BytesPerSample * l.Channels;
  for (int r = 0; r < height; ++r) {
    const int fileRow = std::min(static_cast<int>(r * step), l.Height - 1);
    // Rows past the end of the file stay black.
    if (fileRow >= rows)
      continue;
    if (!file.ReadAt(l.Offset + static_cast<std::uint64_t>(fileRow) * l.RowBytes(), row.data(), row.size()))
      return false;
    std::uint8_t *out = bitmap.Row(r);
    for (int c = 0; c < width; ++c) {
      const int x = std::min(static_cast<int>(c * step), l.Width - 1);
      // The first byte of each sample: the high byte of 16-bit ones.
      const std::uint8_t *p = row.data() + static_cast<std::size_t>(x) * static_cast<std::size_t>(sampleStep);
      if (l.Channels == 3) {
        out[3 * c] = p[0];
        out[3 * c + 1] = p[l.BytesPerSample];
        out[3 * c + 2] = p[2 * l.BytesPerSample];
      } else {
        out[c] = p[0];
      }
    }
  }
  if (l.Channels == 1)
    SetBitmapPalette(bitmap, GreyPalette);
  return true;
}

} // namespace quenlith
