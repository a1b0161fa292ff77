#include "formats/SampleRows.h"

#include "core/RowParallel.h"

#include <algorithm>
#include <vector>

namespace quenlith {

namespace {

// Bytes a band reads at a time: large enough for few system calls, small enough to stay
// in the cache while it is converted.
constexpr std::uint64_t ChunkBytes = 256 * 1024;

template <int Bytes, bool Big> inline float Sample(const std::uint8_t *p) {
  if constexpr (Bytes == 1)
    return static_cast<float>(p[0]);
  else if constexpr (Big)
    return static_cast<float>((static_cast<unsigned>(p[0]) << 8) | p[1]);
  else
    return static_cast<float>((static_cast<unsigned>(p[1]) << 8) | p[0]);
}

template <int Bytes, bool Big, int Channels>
bool ConvertRow(const std::uint8_t *src, int count, float *const planes[3], std::size_t offset) {
  constexpr int step = Bytes * Channels;
  if constexpr (Channels == 1) {
    float *d = planes[0] + offset;
    for (int x = 0; x < count; ++x)
      d[x] = Sample<Bytes, Big>(src + static_cast<std::size_t>(x) * step);
    return false;
  } else {
    float *r = planes[0] + offset;
    float *g = planes[1] + offset;
    float *b = planes[2] + offset;
    bool differs = false;
    for (int x = 0; x < count; ++x) {
      const std::uint8_t *p = src + static_cast<std::size_t>(x) * step;
      r[x] = Sample<Bytes, Big>(p);
      g[x] = Sample<Bytes, Big>(p + Bytes);
      b[x] = Sample<Bytes, Big>(p + 2 * Bytes);
      differs |= (r[x] != g[x]) | (r[x] != b[x]);
    }
    return differs;
  }
}

using RowConverter = bool (*)(const std::uint8_t *, int, float *const[3], std::size_t);

template <int Channels> RowConverter ConverterFor(int bytes, bool big) {
  if (bytes == 1)
    return ConvertRow<1, false, Channels>;
  return big ? ConvertRow<2, true, Channels> : ConvertRow<2, false, Channels>;
}

RowConverter ConverterFor(const TSampleLayout &l) {
  return l.Channels == 3 ? ConverterFor<3>(l.BytesPerSample, l.BigEndian)
                         : ConverterFor<1>(l.BytesPerSample, l.BigEndian);
}

} // namespace

bool ConvertSampleRow(const std::uint8_t *src, const TSampleLayout &layout, int count, float *const planes[3],
                      std::size_t offset) {
  return ConverterFor(layout)(src, count, planes, offset);
}

bool ReadSampleRows(const InFile &file, const TSampleLayout &layout, int rows, float *const planes[3], bool &differs) {
  differs = false;
  const std::uint64_t rowBytes = layout.RowBytes();
  if (rows <= 0 || rowBytes == 0)
    return rows <= 0;
  const RowConverter convert = ConverterFor(layout);
  const int rowsPerChunk = static_cast<int>(std::clamp<std::uint64_t>(ChunkBytes / rowBytes, 1, 1u << 20));
  struct TPartial {
    bool Ok = true;
    bool Differs = false;
  };
  const TPartial total = ParallelReduceRows(
      0, rows, TPartial{},
      [&](int first, int end, TPartial &part) {
        std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min(rowsPerChunk, end - first)) * rowBytes);
        for (int y = first; y < end && part.Ok; y += rowsPerChunk) {
          const int n = std::min(rowsPerChunk, end - y);
          if (!file.ReadAt(layout.Offset + static_cast<std::uint64_t>(y) * rowBytes, chunk.data(),
                           static_cast<std::size_t>(n) * rowBytes)) {
            part.Ok = false;
            break;
          }
          for (int k = 0; k < n; ++k)
            part.Differs |= convert(chunk.data() + static_cast<std::size_t>(k) * rowBytes, layout.Width, planes,
                                    static_cast<std::size_t>(y + k) * static_cast<std::size_t>(layout.Width));
        }
      },
      [](TPartial &sum, const TPartial &part) {
        sum.Ok = sum.Ok && part.Ok;
        sum.Differs = sum.Differs || part.Differs;
      });
  differs = total.Differs;
  return total.Ok;
}

} // namespace quenlith
