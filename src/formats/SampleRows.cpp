/*
 * Turns rows of interleaved 8-bit or 16-bit samples into float planes, optionally counting how
 * often each sample occurs. ReadSampleRows and ConvertSampleBlock differ only in where the bytes
 * come from: each hands a fetch function to ConvertRowsInBands, which splits the rows into bands
 * and picks the vector or the plain row kernel. Bands write disjoint plane rows and keep their own
 * flags, chunk buffer and count tables, so they share nothing writable until the results are
 * merged at the end.
 */
#include "formats/SampleRows.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"

#include <algorithm>
#include <vector>

namespace quenlith {

namespace {

// Bytes a band reads at a time: large enough for few system calls, small enough to stay
// in the cache while it is converted.
constexpr std::uint64_t ChunkBytes = 256 * 1024;

// Puts the value together byte by byte, so neither the machine's byte order nor the alignment of p
// matters. Bytes 0x12 0x34 give 0x1234 when Big, else 0x3412.
template <int Bytes, bool Big> inline unsigned Sample(const std::uint8_t *p) {
  if constexpr (Bytes == 1)
    return p[0];
  else if constexpr (Big)
    return (static_cast<unsigned>(p[0]) << 8) | p[1];
  else
    return (static_cast<unsigned>(p[1]) << 8) | p[0];
}

// Sample size, byte order and channel count are template parameters, so the pixel loops carry no
// tests for them.
template <int Bytes, bool Big, int Channels>
bool ConvertRow(const std::uint8_t *src, int count, float *const planes[3], std::size_t offset,
                std::uint32_t *const counts[3]) {
  constexpr int step = Bytes * Channels;
  bool differs = false;
  if constexpr (Channels == 1) {
    float *d = planes[0] + offset;
    for (int x = 0; x < count; ++x)
      d[x] = static_cast<float>(Sample<Bytes, Big>(src + static_cast<std::size_t>(x) * step));
  } else {
    float *r = planes[0] + offset;
    float *g = planes[1] + offset;
    float *b = planes[2] + offset;
    for (int x = 0; x < count; ++x) {
      const std::uint8_t *p = src + static_cast<std::size_t>(x) * step;
      const unsigned sr = Sample<Bytes, Big>(p);
      const unsigned sg = Sample<Bytes, Big>(p + Bytes);
      const unsigned sb = Sample<Bytes, Big>(p + 2 * Bytes);
      r[x] = static_cast<float>(sr);
      g[x] = static_cast<float>(sg);
      b[x] = static_cast<float>(sb);
      // The integer samples are compared, and with | rather than ||, so the loop has no branch
      // that depends on the picture.
      differs |= (sr != sg) | (sr != sb);
    }
  }
  // Counting is a second pass over the source bytes, one channel at a time; a channel whose table
  // is null is skipped.
  if (counts)
    for (int c = 0; c < Channels; ++c) {
      std::uint32_t *n = counts[c];
      if (!n)
        continue;
      const std::uint8_t *p = src + c * Bytes;
      for (int x = 0; x < count; ++x, p += step)
        ++n[Sample<Bytes, Big>(p)];
    }
  return differs;
}

using RowConverter = bool (*)(const std::uint8_t *, int, float *const[3], std::size_t, std::uint32_t *const[3]);

// A single byte has no byte order, so big is ignored for 8-bit samples.
template <int Channels> RowConverter ConverterFor(int bytes, bool big) {
  if (bytes == 1)
    return ConvertRow<1, false, Channels>;
  return big ? ConvertRow<2, true, Channels> : ConvertRow<2, false, Channels>;
}

} // namespace

bool ConvertSampleRowPlain(const std::uint8_t *src, const TSampleLayout &l, int count, float *const planes[3],
                           std::size_t offset, std::uint32_t *const counts[3]) {
  const RowConverter convert =
      l.Channels == 3 ? ConverterFor<3>(l.BytesPerSample, l.BigEndian) : ConverterFor<1>(l.BytesPerSample, l.BigEndian);
  return convert(src, count, planes, offset, counts);
}

namespace {

// Rows [0, rows) in bands on every core into plane rows firstRow on: fetch(y, n, chunk)
// gives the bytes of rows y..y + n - 1 (read into chunk, a buffer of at least n rows, or
// found elsewhere), nullptr when they cannot be had. The counts of every band are added
// to counts in band order, missing values without data with them.
template <class Fetch>
bool ConvertRowsInBands(const TSampleLayout &layout, int firstRow, int rows, float *const planes[3], bool &differs,
                        TIntegerCounts *counts, std::uint64_t missing, Fetch fetch) {
  differs = false;
  const std::uint64_t rowBytes = layout.RowBytes();
  // No rows is a success with nothing to do; rows of zero bytes are a failure. Leaving here also
  // keeps the division by rowBytes below valid.
  if (rows <= 0 || rowBytes == 0)
    return rows <= 0;
  const auto convert = UseSSE2 && !PlainPathsForced() ? ConvertSampleRowSse : ConvertSampleRowPlain;
  // Whole rows only: 6000 pixels of three 16-bit channels are 36000 bytes, so a chunk takes 7
  // rows. A row longer than ChunkBytes gives 0, which is raised to 1.
  const int rowsPerChunk = static_cast<int>(std::clamp<std::uint64_t>(ChunkBytes / rowBytes, 1, 1u << 20));
  const int channels = layout.Channels == 3 ? 3 : 1;
  // Counts: one table a channel and band, so at most 16 bands.
  const std::size_t tableSize = counts ? (layout.BytesPerSample == 1 ? 256u : 65536u) : 0u;
  // A band gets about 65536 pixels or more: at width 6000 the grain is 10 rows. With counts it is
  // raised to a sixteenth of the rows, rounded up, so 4000 rows give 250. This bounds the tables:
  // 16 bands of three 16-bit channels take 12 MiB.
  int grain = std::max(1, static_cast<int>((1 << 16) / std::max(layout.Width, 1)));
  if (tableSize > 0)
    grain = std::max(grain, (rows + 15) / 16);
  // ParallelReduceRows below must get the same range and grain as this split, because first /
  // bands.Height is used there as the band's index into bandCounts.
  const TRowBands bands = SplitRows(0, rows, grain);
  std::vector<std::uint32_t> bandCounts(tableSize * static_cast<std::size_t>(channels) *
                                        static_cast<std::size_t>(bands.Count));
  struct TPartial {
    bool Ok = true;
    bool Differs = false;
  };
  const TPartial total = ParallelReduceRows(
      0, rows, TPartial{},
      [&](int first, int end, TPartial &part) {
        // The pointers stay null when no counts are wanted, and the kernels then skip counting.
        std::uint32_t *tables[3] = {nullptr, nullptr, nullptr};
        if (tableSize > 0)
          for (int c = 0; c < channels; ++c)
            tables[c] = bandCounts.data() +
                        (static_cast<std::size_t>(first / bands.Height) * static_cast<std::size_t>(channels) +
                         static_cast<std::size_t>(c)) *
                            tableSize;
        std::vector<std::uint8_t> chunk;
        for (int y = first; y < end && part.Ok; y += rowsPerChunk) {
          const int n = std::min(rowsPerChunk, end - y);
          const std::uint8_t *bytes = fetch(y, n, chunk);
          if (!bytes) {
            part.Ok = false;
            break;
          }
          // The |= runs convert for each row; a short-circuiting || would leave rows unconverted
          // once a difference was found.
          for (int k = 0; k < n; ++k)
            part.Differs |=
                convert(bytes + static_cast<std::size_t>(k) * rowBytes, layout, layout.Width, planes,
                        static_cast<std::size_t>(firstRow + y + k) * static_cast<std::size_t>(layout.Width), tables);
        }
      },
      [](TPartial &sum, const TPartial &part) {
        sum.Ok = sum.Ok && part.Ok;
        sum.Differs = sum.Differs || part.Differs;
      },
      grain);
  differs = total.Differs;
  // One failed band fails the whole call. Rows converted before that stay in the planes, but the
  // counts are dropped because they would be incomplete.
  if (!total.Ok) {
    if (counts)
      counts->Drop();
    return false;
  }
  if (counts) {
    std::vector<std::uint32_t> sum(tableSize);
    // One sum table serves the channels in turn, so it is cleared for each. AddCounts gets channel
    // numbers from 1, and each channel gets the same number of missing values.
    for (int c = 0; c < channels; ++c) {
      std::fill(sum.begin(), sum.end(), 0u);
      for (int b = 0; b < bands.Count; ++b) {
        const std::uint32_t *t = bandCounts.data() + (static_cast<std::size_t>(b) * static_cast<std::size_t>(channels) +
                                                      static_cast<std::size_t>(c)) *
                                                         tableSize;
        for (std::size_t k = 0; k < tableSize; ++k)
          sum[k] += t[k];
      }
      counts->AddCounts(c + 1, sum.data(), tableSize, missing);
    }
  }
  return true;
}

} // namespace

bool ReadSampleRows(const InFile &file, const TSampleLayout &layout, int rows, float *const planes[3], bool &differs,
                    TIntegerCounts *counts) {
  const std::uint64_t rowBytes = layout.RowBytes();
  // Pixels without data in each channel: height 3000 with 2990 rows read at width 4000 gives
  // 40000. More rows than the height count as none missing.
  const std::uint64_t missing =
      static_cast<std::uint64_t>(std::max(layout.Height - rows, 0)) * static_cast<std::uint64_t>(layout.Width);
  return ConvertRowsInBands(
      layout, 0, rows, planes, differs, counts, missing,
      [&](int y, int n, std::vector<std::uint8_t> &chunk) -> const std::uint8_t * {
        const std::size_t bytes = static_cast<std::size_t>(n) * rowBytes;
        // The buffer only grows, so a shorter last chunk reuses it.
        if (chunk.size() < bytes)
          chunk.resize(bytes);
        return file.ReadAt(layout.Offset + static_cast<std::uint64_t>(y) * rowBytes, chunk.data(), bytes) ? chunk.data()
                                                                                                          : nullptr;
      });
}

bool ConvertSampleBlock(const std::uint8_t *src, const TSampleLayout &layout, int firstRow, int rows,
                        float *const planes[3], TIntegerCounts *counts) {
  const std::uint64_t rowBytes = layout.RowBytes();
  bool differs = false;
  // The fetch points straight into src and leaves the chunk buffer unused. Its y counts from the
  // start of src; firstRow shifts only the rows written in the planes.
  ConvertRowsInBands(layout, firstRow, rows, planes, differs, counts, 0, [&](int y, int, std::vector<std::uint8_t> &) {
    return src + static_cast<std::size_t>(y) * rowBytes;
  });
  return differs;
}

} // namespace quenlith
