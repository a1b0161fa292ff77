/*
 * Lowers JPEG block artefacts by compressing 49 shifted copies of the 8-bit rendering, decoding
 * them and averaging them back in register, with each 4 x 4 block weighted by how little it varies
 * inside. ReduceJpegArtifactsPlanes does this on bare planes; ReduceJpegArtifacts applies it to
 * slots, and ReduceColourJpegArtifacts runs it on the grey of an RGB image and hands the
 * correction back to the channels. The quality for the compression comes from the estimators,
 * which run in the order size, block edges, refinement, because they pass a range on through the
 * global JpegQualityRange. JpegArtifactCommand estimates, asks the user, duplicates the image and
 * filters into the copy. Events are handled between the steps, so slots are checked again before
 * results are stored.
 */
#include "processing/JpegArtifacts.h"

#include "core/ColourModels.h"
#include "core/Cpu.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "display/ChannelProgress.h"
#include "display/Raster.h"
#include "formats/Jpeg.h"
#include "processing/NoiseFilters.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

namespace quenlith {

// Working range of the estimate in progress: EstimateJpegQuality fills it from the file size,
// EstimateJpegQualityByBlocks clamps to it or replaces it, and RefineJpegQuality searches around
// its Low. It holds for the image estimated last, not for each slot.
TJpegQualityRange JpegQualityRange;

namespace {

// The splitting of a pass index into Dx and Dy uses the literal 7, which is 2 * ShiftReach + 1,
// and the scale measurement skips a margin of 3; both have to follow a change of this value.
inline constexpr int ShiftReach = 3; // passes shifted by -3..3 in x and y
inline constexpr int PassCount = (2 * ShiftReach + 1) * (2 * ShiftReach + 1);
// Also the number of decoded pictures held in memory at once. 49 passes make six groups of 8 and a
// last group of 1.
inline constexpr int MaxPassGroup = 8;

// Gate for the slot functions here: it admits 1 to 3 planes, which are counted from index 1, each
// with at least Width * Height samples. The loops further down index raw plane pointers without
// bounds checks and depend on this.
bool UsableImage(int slot) {
  if (slot <= 0 || !IsUsedSlot(slot))
    return false;
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  if (img.Width < 1 || img.Height < 1 || img.PlaneCount < 1 || img.PlaneCount > 3)
    return false;
  const size_t n = static_cast<size_t>(img.Width) * static_cast<size_t>(img.Height);
  for (int p = 1; p <= img.PlaneCount; ++p)
    if (img.Planes[static_cast<size_t>(p)].size() < n)
      return false;
  return true;
}

// Round trip of a picture through the codec at a quality; false when either side fails.
bool RoundTrip(const Raster &picture, int quality, Raster &decoded, std::vector<std::uint8_t> &buffer) {
  std::string error;
  // The caller's buffer is emptied but handed back in on each call, so a series of round trips can
  // reuse its memory.
  buffer.clear();
  return EncodeJpeg(picture, quality, picture.Format == RasterFormat::Indexed8, buffer) &&
         DecodeJpeg(buffer.data(), buffer.size(), false, decoded, error);
}

// The 8-bit rendering of planes (1: grey, 3: RGB) scaled by 255 / white.
bool RenderPlanes(const TJpegPlanes &view, Raster &picture) {
  const bool colour = view.Planes == 3;
  if (!picture.Allocate(view.Width, view.Height, colour ? RasterFormat::Rgb24 : RasterFormat::Indexed8,
                        RasterInit::Uninitialised))
    return false;
  picture.Palette = GreyPalette;
  // The lower bound keeps a white level of zero from dividing by zero. With white 1000 the scale
  // is 0.255, so a sample of 500 maps to 127.5 before it becomes a byte.
  const float scale = 255.0f / std::max(view.White, 1e-30f);
  const bool sse = UseSSE && !PlainPathsForced();
  const size_t w = static_cast<size_t>(view.Width);
  ParallelRows(0, view.Height, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      const size_t o = static_cast<size_t>(y) * w;
      if (colour)
        (sse ? FloatsToRgbSse : FloatsToRgbPlain)(view.P[0] + o, view.P[1] + o, view.P[2] + o, picture.Row(y),
                                                  view.Width, scale);
      else
        (sse ? FloatsToBytesSse : FloatsToBytesPlain)(view.P[0] + o, picture.Row(y), view.Width, scale);
    }
  });
  return true;
}

// The rendering moved by (dx, dy); what the move uncovers keeps the unmoved bytes. dst keeps
// its memory from the last pass when the size is the same.
void ShiftPicture(const Raster &src, int dx, int dy, Raster &dst) {
  if (dst.Width != src.Width || dst.Height != src.Height || dst.Format != src.Format || dst.Empty())
    dst.Allocate(src.Width, src.Height, src.Format, RasterInit::Uninitialised);
  dst.Palette = src.Palette;
  const size_t bpp = static_cast<size_t>(BytesPerPixel(src.Format));
  const int w = src.Width, h = src.Height;
  // Columns [x0, x1) receive moved pixels, the rest stay unmoved. With w = 10, dx = 2 gives 2..10,
  // filled from source columns 0..7; dx = -3 gives 0..7, filled from source columns 3..9. A shift
  // wider than the picture leaves the span empty.
  const int x0 = std::clamp(dx, 0, w), x1 = std::clamp(w + dx, 0, w);
  for (int y = 0; y < h; ++y) {
    const int sy = y - dy;
    std::uint8_t *out = dst.Row(y);
    const std::uint8_t *same = src.Row(y);
    // A row whose source row lies outside the picture, or that has no moved columns, is copied
    // whole from its own place, so no uninitialised byte of dst reaches the encoder.
    if (sy < 0 || sy >= h || x1 <= x0) {
      std::copy_n(same, static_cast<size_t>(w) * bpp, out);
      continue;
    }
    std::copy_n(same, static_cast<size_t>(x0) * bpp, out);
    std::copy_n(src.Row(sy) + static_cast<size_t>(x0 - dx) * bpp, static_cast<size_t>(x1 - x0) * bpp,
                out + static_cast<size_t>(x0) * bpp);
    std::copy_n(same + static_cast<size_t>(x1) * bpp, static_cast<size_t>(w - x1) * bpp,
                out + static_cast<size_t>(x1) * bpp);
  }
}

// The SSE2 twin of the blockiness of a grey picture's blocks, four blocks (16 bytes) at a
// time over rows [r0, r1) of one block row, as long as the right neighbour of the last byte
// lies inside; the sums are whole numbers, so their order does not matter. Returns the
// blocks done.
int GreyBlockCostsSse(const Raster &d, int r0, int r1, int w, int offset, std::uint16_t *cost) {
  const __m128i zero = _mm_setzero_si128();
  // Bytes 0-2 of each block: the fourth one's differences belong to the next block's edge.
  const __m128i first = _mm_set_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1);
  // _mm_sad_epu8 adds up eight bytes per 64-bit lane, which is two blocks. Masking one block of
  // each lane at a time, even and then odd, keeps the two sums apart.
  const __m128i even = _mm_unpacklo_epi64(first, first); // blocks 0 and 2
  const __m128i odd = _mm_slli_si128(even, 4);           // blocks 1 and 3
  const auto absDiff = [](__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); };
  int bx = 0;
  // The load at p + 1 reaches byte bx * 4 + 16, which must be below w. With w = 33 the groups at
  // bx = 0 and 4 run, the second one ending exactly on byte 32.
  for (; bx * 4 + 17 <= w; bx += 4) {
    __m128i sumEven = zero, sumOdd = zero; // 64-bit lanes: blocks 0, 2 and 1, 3
    for (int r = r0; r < r1; ++r) {
      const std::uint8_t *p = d.Row(r) + static_cast<size_t>(bx) * 4;
      const std::uint8_t *q = d.Row(r + 1) + static_cast<size_t>(bx) * 4;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
      const __m128i below = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
      const __m128i h = absDiff(a, right), v = absDiff(a, below);
      sumEven = _mm_add_epi64(sumEven, _mm_add_epi64(_mm_sad_epu8(_mm_and_si128(h, even), zero),
                                                     _mm_sad_epu8(_mm_and_si128(v, even), zero)));
      sumOdd = _mm_add_epi64(
          sumOdd, _mm_add_epi64(_mm_sad_epu8(_mm_and_si128(h, odd), zero), _mm_sad_epu8(_mm_and_si128(v, odd), zero)));
    }
    alignas(16) std::int64_t e[2], o[2];
    _mm_store_si128(reinterpret_cast<__m128i *>(e), sumEven);
    _mm_store_si128(reinterpret_cast<__m128i *>(o), sumOdd);
    // Interleaves the lanes back into block order: the even sums hold blocks 0 and 2, the odd sums
    // blocks 1 and 3.
    const std::int64_t rows = r1 - r0, blocks[4] = {e[0], o[0], e[1], o[1]};
    // The 1 keeps the cost of a flat block above zero, since the weight is 1 / cost^2. Three rows
    // of six differences reach 4590 at most, so with the largest offset of 19 per row the cost is
    // at most 4648 and fits 16 bits.
    for (int k = 0; k < 4; ++k)
      cost[bx + k] = static_cast<std::uint16_t>(std::min<std::int64_t>(1 + blocks[k] + rows * offset, 65535));
  }
  return bx;
}

// Blockiness of each 4 x 4 block of a decoded picture (its grey or green byte).
void BlockCosts(const Raster &d, int offset, std::vector<std::uint16_t> &cost, int &blocksX) {
  // A colour picture is rated by its byte 1 alone, and the resulting weight then serves all three
  // channels.
  const int bpp = BytesPerPixel(d.Format), channel = bpp == 1 ? 0 : 1;
  const int w = d.Width, h = d.Height;
  blocksX = (w + 3) / 4;
  const int blocksY = (h + 3) / 4;
  cost.assign(static_cast<size_t>(blocksX) * static_cast<size_t>(blocksY), 1);
  // With w = 10 there are 3 blocks across, of which 2 lie fully inside; the third reads columns 8,
  // 9, 9, 9, and the repeated column adds differences of zero.
  const auto at = [&](int x, int y) {
    return static_cast<int>(d.Row(y)[static_cast<size_t>(std::min(x, w - 1)) * bpp + channel]);
  };
  // Blocks whose four columns lie inside read the rows directly; the last ones repeat the
  // last column.
  const int inner = w >= 4 ? (w - 4) / 4 + 1 : 0;
  const bool vector = bpp == 1 && UseSSE2 && !PlainPathsForced();
  for (int by = 0; by < blocksY; ++by) {
    // A block compares rows 0-1, 1-2 and 2-3 but not 3-4, just as the step from column 3 to 4 is
    // left out. The seams of the codec's 8 x 8 blocks fall on these skipped steps, so the cost
    // measures ringing and detail inside a block, not the jump between blocks. The limit h - 1
    // keeps row r + 1 inside the picture.
    const int rowEnd = std::min(by * 4 + 3, h - 1);
    int bx = 0;
    if (vector)
      bx = GreyBlockCostsSse(d, by * 4, rowEnd, w, offset,
                             cost.data() + static_cast<size_t>(by) * static_cast<size_t>(blocksX));
    // Continues at the block where the vector part stopped, or at 0 without it, with the same
    // whole-number sums.
    for (; bx < inner; ++bx) {
      int sum = 1;
      for (int r = by * 4; r < rowEnd; ++r) {
        const std::uint8_t *p = d.Row(r) + static_cast<size_t>(bx) * 4 * bpp + channel;
        const std::uint8_t *q = d.Row(r + 1) + static_cast<size_t>(bx) * 4 * bpp + channel;
        const int a0 = p[0], a1 = p[bpp], a2 = p[2 * bpp], a3 = p[3 * bpp];
        sum += std::abs(a0 - a1) + std::abs(a1 - a2) + std::abs(a2 - a3) + std::abs(a0 - q[0]) + std::abs(a1 - q[bpp]) +
               std::abs(a2 - q[2 * bpp]) + offset;
      }
      cost[static_cast<size_t>(by) * static_cast<size_t>(blocksX) + static_cast<size_t>(bx)] =
          static_cast<std::uint16_t>(std::min(sum, 65535));
    }
    for (int bx = inner; bx < blocksX; ++bx) {
      int sum = 1;
      for (int r = by * 4; r < std::min(by * 4 + 3, h - 1); ++r) {
        const int x = bx * 4;
        const int a0 = at(x, r), a1 = at(x + 1, r), a2 = at(x + 2, r), a3 = at(x + 3, r);
        sum += std::abs(a0 - a1) + std::abs(a1 - a2) + std::abs(a2 - a3) + std::abs(a0 - at(x, r + 1)) +
               std::abs(a1 - at(x + 1, r + 1)) + std::abs(a2 - at(x + 2, r + 1)) + offset;
      }
      cost[static_cast<size_t>(by) * static_cast<size_t>(blocksX) + static_cast<size_t>(bx)] =
          static_cast<std::uint16_t>(std::min(sum, 65535));
    }
  }
}

// One decoded grey row added into the sums of an output row: for x in [xa, xb), the byte
// and block weight at x + dx: weight[x] += wt, sum[x] += wt * byte, in float.
void AddGreyPassRowPlain(const std::uint8_t *row, const float *blockWeight, int dx, int xa, int xb, float *weight,
                         float *sum) {
  // x counts output pixels and sx is the same picture point in the shifted copy. The caller limits
  // xa and xb so that sx stays within the row.
  for (int x = xa; x < xb; ++x) {
    const int sx = x + dx;
    const float wt = blockWeight[sx / 4];
    weight[x] += wt;
    sum[x] += wt * row[sx];
  }
}

// The SSE2 twin: four pixels at a time, the same float operations per pixel.
void AddGreyPassRowSse(const std::uint8_t *row, const float *blockWeight, int dx, int xa, int xb, float *weight,
                       float *sum) {
  const __m128i zero = _mm_setzero_si128();
  int x = xa;
  for (; x + 4 <= xb; x += 4) {
    const int sx = x + dx;
    std::int32_t bytes = 0;
    // Exactly four bytes are copied, so nothing beyond the last pixel of the row is read.
    std::memcpy(&bytes, row + sx, 4);
    const __m128 v = _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), zero));
    // Four neighbouring pixels can straddle two blocks, because dx need not be a multiple of 4, so
    // each pixel looks up its own weight.
    const __m128 wt = _mm_set_ps(blockWeight[(sx + 3) / 4], blockWeight[(sx + 2) / 4], blockWeight[(sx + 1) / 4],
                                 blockWeight[sx / 4]);
    _mm_storeu_ps(weight + x, _mm_add_ps(_mm_loadu_ps(weight + x), wt));
    _mm_storeu_ps(sum + x, _mm_add_ps(_mm_loadu_ps(sum + x), _mm_mul_ps(wt, v)));
  }
  AddGreyPassRowPlain(row, blockWeight, dx, x, xb, weight, sum);
}

// Working set of one pass, kept from group to group so that its memory is reused. Shifted is used
// only in the first pass of each thread's band; the other members belong to their own pass until
// the group has been added up.
struct TPass {
  int Dx = 0, Dy = 0;
  Raster Shifted; // the band's moved rendering: fresh pages cost more than the copy
  Raster Decoded;
  std::vector<std::uint16_t> Cost;
  std::vector<float> Weight; // 1 / cost^2 of each block
  int BlocksX = 0;
  bool Ok = false;
};

// Tells whether a watched slot still holds an image of the expected size. A negative slot number
// stands for nothing to watch and passes.
bool StillSame(int slot, int width, int height) {
  return slot < 0 || (UsableImage(slot) && SlotImage[static_cast<size_t>(slot)].Width == width &&
                      SlotImage[static_cast<size_t>(slot)].Height == height);
}

} // namespace

float BitmapWhiteLevel(int slot) {
  // The floor of 255 keeps an image whose maximum is lower, say 180, from being brightened: its
  // samples go to bytes one to one. The slot is not checked here.
  return std::max(SlotImage[static_cast<size_t>(slot)].MaxValue, 255.0f);
}

// The view borrows the slot's plane pointers, so it is good only as long as those planes are
// neither replaced nor resized. An image of two planes is viewed as one plane, its first.
TJpegPlanes SlotPlaneView(int slot) {
  TJpegPlanes v;
  if (!UsableImage(slot))
    return v;
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  v.Width = img.Width;
  v.Height = img.Height;
  v.Planes = img.PlaneCount == 3 ? 3 : 1;
  for (int p = 0; p < v.Planes; ++p)
    v.P[p] = img.Planes[static_cast<size_t>(p + 1)].data();
  v.White = BitmapWhiteLevel(slot);
  return v;
}

// Writes to out only after all passes have been added up, so a false return leaves out untouched.
// Each sample is read from src before the same sample of out is written, so the two may share
// memory. The slots in watched are those whose memory src or out depends on, or that must outlive
// the event handling.
bool ReduceJpegArtifactsPlanes(const TJpegPlanes &src, float *const out[3], int quality, int progressSlot,
                               const std::vector<int> &watched) {
  if (src.Width < 1 || src.Height < 1)
    return false;
  quality = std::clamp(quality, 1, 100);
  // Added per compared row, so three times per full block; it evens out the weights as quality
  // falls. At quality 100 a flat block costs 1 and one with differences totalling 60 costs 61, a
  // weight ratio of 3721. At quality 75 the offset is 5, the costs are 16 and 76, and the ratio
  // drops to about 23.
  const int offset = (100 - quality) / 5;
  const int w = src.Width, h = src.Height;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  const std::string caption = GetLangText(1289, "JPEG Artefakte reduzieren");
  Raster rendering;
  if (!RenderPlanes(src, rendering))
    return false;
  std::vector<float> weight(n, 0.0f);
  std::vector<std::vector<float>> sums(static_cast<size_t>(src.Planes), std::vector<float>(n, 0.0f));
  const int bpp = BytesPerPixel(rendering.Format);
  const auto stillHere = [&] {
    for (int slot : watched)
      if (!StillSame(slot, w, h))
        return false;
    return true;
  };

  // Passes go in groups of MaxPassGroup whatever the worker count: a group's decoded
  // pictures are added row by row while the rows of the sums stay in the cache.
  const int group = MaxPassGroup;
  std::vector<TPass> passes(static_cast<size_t>(group));
  for (int first = 0; first < PassCount; first += group) {
    const int count = std::min(group, PassCount - first);
    // Each pass of the group shifts, compresses, decodes and rates its blocks on its own.
    ParallelRows(0, count, [&](int a, int b) {
      std::vector<std::uint8_t> buffer;
      for (int k = a; k < b; ++k) {
        TPass &pass = passes[static_cast<size_t>(k)];
        const int index = first + k;
        // Index 0 is the shift (-3, -3), 24 the unshifted picture and 48 the shift (3, 3).
        pass.Dx = index % 7 - ShiftReach;
        pass.Dy = index / 7 - ShiftReach;
        // One shifted picture per band, kept from group to group.
        Raster &shifted = passes[static_cast<size_t>(a)].Shifted;
        ShiftPicture(rendering, pass.Dx, pass.Dy, shifted);
        // A decoded picture of another size or pixel format would be indexed wrongly in the sums,
        // so it counts as a failed pass.
        pass.Ok = RoundTrip(shifted, quality, pass.Decoded, buffer) && pass.Decoded.Width == w &&
                  pass.Decoded.Height == h && BytesPerPixel(pass.Decoded.Format) == bpp;
        if (pass.Ok) {
          BlockCosts(pass.Decoded, offset, pass.Cost, pass.BlocksX);
          pass.Weight.resize(pass.Cost.size());
          for (size_t i = 0; i < pass.Cost.size(); ++i) {
            const float c = pass.Cost[i];
            pass.Weight[i] = 1.0f / (c * c);
          }
        }
      }
    });
    // One failed pass ends the whole run before anything of its group is added.
    for (int k = 0; k < count; ++k)
      if (!passes[static_cast<size_t>(k)].Ok)
        return false;
    // Accumulated in pass order, row by row: the same sums on any number of threads.
    const bool vector = UseSSE2 && !PlainPathsForced();
    // The threads divide the output rows, so each row of the sums has one writer and needs no
    // lock. Adding within a row in order of k matters because float sums depend on their order.
    ParallelRows(0, h, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y)
        for (int k = 0; k < count; ++k) {
          const TPass &pass = passes[static_cast<size_t>(k)];
          const int sy = y + pass.Dy;
          if (sy < 0 || sy >= h)
            continue;
          const std::uint8_t *row = pass.Decoded.Row(sy);
          const float *weightRow = pass.Weight.data() + static_cast<size_t>(sy / 4) * static_cast<size_t>(pass.BlocksX);
          // These limits match the moved columns of ShiftPicture, and the row test above matches
          // its rows, so the unmoved filler at the edges is never averaged in. With w = 10 and Dx
          // = 2, x runs over 0..7 and reads decoded columns 2..9.
          const int xa = std::max(0, -pass.Dx), xb = std::min(w, w - pass.Dx);
          const size_t at = static_cast<size_t>(y) * static_cast<size_t>(w);
          if (src.Planes == 1 && bpp == 1) {
            (vector ? AddGreyPassRowSse : AddGreyPassRowPlain)(row, weightRow, pass.Dx, xa, xb, weight.data() + at,
                                                               sums[0].data() + at);
            continue;
          }
          for (int x = xa; x < xb; ++x) {
            const int sx = x + pass.Dx;
            const float wt = weightRow[sx / 4];
            const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
            weight[i] += wt;
            for (int p = 0; p < src.Planes; ++p)
              sums[static_cast<size_t>(p)][i] += wt * row[static_cast<size_t>(sx) * bpp + static_cast<size_t>(p)];
          }
        }
    });
    const int done = first + count;
    if (progressSlot > 0)
      ShowChannelProgress(progressSlot, progressSlot, 1, done * 100.0f / PassCount, false, false, true, true, caption);
    else
      ProcessPendingEvents();
    // Handling events can let the user close or change a watched image. Since src may point into
    // such a slot, this check has to come before its planes are read again.
    if (!stillHere())
      return false;
    // An abort is no failure: the groups finished so far are averaged and written. After the first
    // group alone, which has Dy -3 and once -2, rows 0 and 1 have no weight yet and keep their
    // source values.
    if (AbortRequested)
      break;
  }

  // Scale between the byte sums and the planes, measured where the rendering is neither
  // dark nor clipped; without enough such pixels the rendering's own scale.
  const int mp = src.Planes == 3 ? 1 : 0;
  const float *s = src.P[mp];
  const float *t = sums[static_cast<size_t>(mp)].data();
  struct TRatio {
    double Sum = 0;
    long long Count = 0;
  };
  const float lo = 0.2f * src.White, hi = src.White;
  // The margins of 3 at the start and 4 at the end restrict the measurement to pixels that every
  // shift covers.
  const TRatio ratio = ParallelReduceRows(
      3, h - 4, TRatio{},
      [&](int y0, int y1, TRatio &r) {
        for (int y = y0; y < y1; ++y)
          for (int x = 3; x < w - 4; ++x) {
            const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
            if (s[i] > lo && s[i] < hi && weight[i] > 0.0f) {
              // Averaged byte value per plane unit: with white 1000, a sample of 400 whose
              // averaged byte is 102 gives 0.255. Dividing by this mean afterwards turns bytes
              // back into plane units.
              r.Sum += static_cast<double>(t[i]) / (static_cast<double>(s[i]) * weight[i]);
              ++r.Count;
            }
          }
      },
      [](TRatio &total, const TRatio &part) {
        total.Sum += part.Sum;
        total.Count += part.Count;
      });
  const double m = ratio.Count > 10 ? ratio.Sum / static_cast<double>(ratio.Count) : 255.0 / src.White;

  ParallelRows(0, h, [&](int y0, int y1) {
    for (size_t i = static_cast<size_t>(y0) * static_cast<size_t>(w);
         i < static_cast<size_t>(y1) * static_cast<size_t>(w); ++i)
      for (int p = 0; p < src.Planes; ++p) {
        const float v = src.P[p][i];
        // Samples without a valid value or without any weight pass through unchanged.
        out[p][i] = weight[i] > 0.0f && IsValid(v)
                        ? static_cast<float>(sums[static_cast<size_t>(p)][i] / (m * static_cast<double>(weight[i])))
                        : v;
      }
  });
  if (progressSlot > 0)
    HideChannelProgress(progressSlot);
  return true;
}

bool ReduceJpegArtifacts(int source, int target, int quality, int progressSlot) {
  if (!UsableImage(source) || !UsableImage(target))
    return false;
  const FIT &s = SlotImage[static_cast<size_t>(source)];
  const FIT &t = SlotImage[static_cast<size_t>(target)];
  const TJpegPlanes view = SlotPlaneView(source);
  // The target may have more planes than the view, and those keep their contents.
  if (s.Width != t.Width || s.Height != t.Height || t.PlaneCount < view.Planes)
    return false;
  // Into buffers first: target may be the source, and a failure leaves it untouched.
  std::vector<Plane> result(static_cast<size_t>(view.Planes));
  for (Plane &r : result)
    r.resize(s.Planes[1].size()); // every sample written below
  float *out[3] = {};
  for (int p = 0; p < view.Planes; ++p)
    out[p] = result[static_cast<size_t>(p)].data();
  if (!ReduceJpegArtifactsPlanes(view, out, quality, progressSlot, {source, target}))
    return false;
  for (int p = 0; p < view.Planes; ++p)
    SlotImage[static_cast<size_t>(target)].Planes[static_cast<size_t>(p + 1)] =
        std::move(result[static_cast<size_t>(p)]);
  return true;
}

// ---- Quality estimates ----

void EstimateJpegQualityBySize(int slot, int &low, int &high) {
  // The full range 1..100 is the answer when there is no usable image, no known file size or no
  // rendering.
  low = 1;
  high = 100;
  if (!UsableImage(slot) || SlotImage[static_cast<size_t>(slot)].SourceFileSize <= 0)
    return;
  // File size and rendering are taken once at the start. The slot is not read again during the
  // search, which handles events after each encoding.
  const std::int64_t fileSize = SlotImage[static_cast<size_t>(slot)].SourceFileSize;
  Raster rendering;
  if (!SlotToBitmap(slot, rendering, BitmapWhiteLevel(slot)))
    return;
  std::map<int, std::size_t> sizes;
  // The steps of 10, 5, 2 and 1 meet some qualities twice, so each size is encoded once and
  // remembered. A failed encoding counts as size 0, which fits, and the search moves on upwards.
  const auto sizeAt = [&](int q) {
    if (auto it = sizes.find(q); it != sizes.end())
      return it->second;
    std::vector<std::uint8_t> out;
    const std::size_t size = EncodeJpeg(rendering, q, rendering.Format == RasterFormat::Indexed8, out) ? out.size() : 0;
    sizes[q] = size;
    ProcessPendingEvents();
    return size;
  };
  // Climbs until the encoded size exceeds the file, goes back one step and climbs again with a
  // finer one. If 77 is the highest quality that fits, the stops are 80, 80, 79 and 78, and the
  // search returns to 70, 75, 77 and 77.
  int q = 0, step = 10, last = 0;
  for (;;) {
    do {
      q = std::min(q + step, 100);
      last = q;
    } while (!AbortRequested && sizeAt(q) <= static_cast<std::size_t>(fileSize) && q < 100);
    q -= step;
    if (step == 1 || AbortRequested)
      break;
    step = step == 10 ? 5 : (step == 5 ? 2 : 1);
  }
  // In that example last is 78 and p is 77, so low is 77 and high is 23 / 11 + 77 = 79. An abort
  // leaves step coarse and the range wide: at step 10 with last = 50 it is 31..54.
  const int p = last - step;
  low = std::max(p - step + 1, 1);
  high = std::min((100 - p) / 11 + last - 1, 100);
}

// Looks for the horizontal block edges: the mean difference of each row to the next is sorted by
// row number modulo 8, and the phase that stands out shows how strong the edges are. The result is
// kept within JpegQualityRange, which must therefore be filled first. A false trust makes
// EstimateJpegQuality call RefineJpegQuality.
void EstimateJpegQualityByBlocks(int slot, int &quality, bool &trust) {
  quality = 101;
  trust = true;
  if (!UsableImage(slot))
    return;
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  // Below 9 rows there is not one full set of eight row steps, so the low end of the size estimate
  // has to do.
  if (img.Height < 9) {
    quality = JpegQualityRange.Low;
    return;
  }
  // A multiple of 8 no larger than Height - 1: each phase gets the same number of samples, and row
  // y + 1 exists for every y. A height of 9 gives 8 steps, one per phase.
  const int rows = (img.Height - 1) / 8 * 8;
  const size_t w = static_cast<size_t>(img.Width);
  std::vector<float> diff(static_cast<size_t>(rows)), phase;
  for (int p = 1; p <= img.PlaneCount && !AbortRequested; ++p) {
    const float *v = img.Planes[static_cast<size_t>(p)].data();
    ParallelRows(0, rows, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) {
        double sum = 0;
        for (size_t x = 0; x < w; ++x)
          sum +=
              std::fabs(static_cast<double>(v[static_cast<size_t>(y) * w + x]) - v[static_cast<size_t>(y + 1) * w + x]);
        diff[static_cast<size_t>(y)] = static_cast<float>(sum / static_cast<double>(w));
      }
    });
    float q[8];
    for (int f = 0; f < 8; ++f) {
      phase.clear();
      for (int i = f; i < rows; i += 8)
        phase.push_back(diff[static_cast<size_t>(i)]);
      q[f] = Quantile(static_cast<int>(phase.size()), phase.data(), 0.7f);
    }
    const int strongest = static_cast<int>(std::max_element(q, q + 8) - q);
    double others = 0;
    for (int f = 0; f < 8; ++f)
      if (f != strongest)
        others += q[f];
    // With a strongest phase of 4 and a mean of 2 for the others the contrast is 2.3, which gives
    // quality 43. The 0.3 keeps the divisor above zero when all phases are alike. The lowest
    // result of all planes wins.
    const double contrast = q[strongest] - others / 7.0 + 0.3;
    if (contrast > 0)
      quality = std::min(quality, SafeRoundToInt(100.0 / contrast, 0, 101));
    // Phase 7 is the step from row 7 to row 8, so the edges lie on the grid that the codec lays
    // from the top row. Only then does a new compression use the same blocks, which
    // RefineJpegQuality relies on.
    if (p <= 2 && strongest == 7)
      trust = false;
    ProcessPendingEvents();
  }
  // Edges far stronger than the file size suggests overrule it: with Low at 77, a result of 30 is
  // below 37 and becomes the whole range. Clearing the file size makes a later size estimate for
  // this image return the full range. A result of 43 would instead be raised to 77 below.
  if (quality < JpegQualityRange.Low - 40) {
    SlotImage[static_cast<size_t>(slot)].SourceFileSize = 0;
    JpegQualityRange = {quality, quality};
  }
  quality = std::clamp(quality, JpegQualityRange.Low, std::max(JpegQualityRange.Low, JpegQualityRange.High));
}

// Compresses the rendering at each quality from Low - 3 to Low + 2 and takes the one that changes
// it least, since compressing again at the original quality on the same grid alters little. With
// Low at 77 it tries 74 to 79.
void RefineJpegQuality(int slot, int &quality, int &flag) {
  const int from = JpegQualityRange.Low < 4 ? 1 : std::max(JpegQualityRange.Low - 3, 1);
  const int to = std::min(JpegQualityRange.Low + 2, 100);
  quality = to;
  flag = 0;
  Raster rendering, decoded;
  if (!UsableImage(slot) || !SlotToBitmap(slot, rendering, BitmapWhiteLevel(slot)))
    return;
  const int bpp = BytesPerPixel(rendering.Format);
  std::vector<std::uint8_t> buffer;
  // Above any possible mean byte difference, which is at most 255, so the first successful round
  // trip is taken. The strict comparison below keeps the lower quality on a tie.
  double best = 1000;
  for (int q = from; q <= to; ++q) {
    if (AbortRequested) {
      quality = to;
      break;
    }
    if (!RoundTrip(rendering, q, decoded, buffer) || decoded.Width != rendering.Width ||
        decoded.Height != rendering.Height || BytesPerPixel(decoded.Format) != bpp)
      continue;
    const size_t rowBytes = static_cast<size_t>(rendering.Width) * bpp;
    const auto total = ParallelReduceRows(
        0, rendering.Height, std::int64_t{0},
        [&](int y0, int y1, std::int64_t &sum) {
          for (int y = y0; y < y1; ++y)
            for (size_t i = 0; i < rowBytes; ++i)
              sum += std::abs(static_cast<int>(rendering.Row(y)[i]) - static_cast<int>(decoded.Row(y)[i]));
        },
        [](std::int64_t &a, std::int64_t b) { a += b; });
    const double error = static_cast<double>(total) / bpp /
                         (static_cast<double>(rendering.Width) * static_cast<double>(rendering.Height));
    if (error < best) {
      best = error;
      quality = q;
    }
    ProcessPendingEvents();
  }
  // The error tends to fall as quality rises, so a minimum at the top end proves nothing, while
  // one below it points to a match. The caller takes the refined value only when flag is above 9;
  // after an abort or when all round trips fail it stays 0.
  flag = quality < to ? 20 : 0;
}

int EstimateJpegQuality(int slot) {
  if (!UsableImage(slot))
    return 0;
  const int known = SlotImage[static_cast<size_t>(slot)].SourceJpegQuality;
  // A quality already stored with the image is returned without any search.
  if (known >= 1)
    return known;
  AbortRequested = false;
  BusyCursor busy;
  ShowStatusText(GetLangText(1033, "Versuche die Qualität des JPEGs zu bestimmen") + " " +
                 GetLangText(9 + (3 << 8), "(Abbruch mit ESC)"));
  EstimateJpegQualityBySize(slot, JpegQualityRange.Low, JpegQualityRange.High);
  int estimate = 0;
  bool trust = true;
  EstimateJpegQualityByBlocks(slot, estimate, trust);
  if (!trust) {
    int refined = 0, flag = 0;
    RefineJpegQuality(slot, refined, flag);
    if (flag > 9)
      estimate = refined;
  }
  ShowStatusText("");
  // Stored for the next call only after a complete run; an aborted estimate is still returned but
  // will be worked out again.
  if (!AbortRequested && UsableImage(slot))
    SlotImage[static_cast<size_t>(slot)].SourceJpegQuality = estimate;
  return estimate;
}

// ---- Colour images ----

bool ReduceColourJpegArtifacts(int source, int result, int quality) {
  const TJpegPlanes view = SlotPlaneView(source);
  if (view.Planes != 3 || !UsableImage(result))
    return false;
  const FIT &r = SlotImage[static_cast<size_t>(result)];
  if (r.Width != view.Width || r.Height != view.Height || r.PlaneCount != 3)
    return false;
  quality = std::clamp(quality, 1, 100);
  const size_t n = static_cast<size_t>(view.Width) * static_cast<size_t>(view.Height);
  // The grey of the plain weights over the valid channels, kept here rather than in a slot.
  std::vector<float> grey(n), filtered(n);
  const float greyMax = ParallelReduceRows(
      0, view.Height, NoData,
      [&](int y0, int y1, float &top) {
        static constexpr double W[3] = {0.299, 0.587, 0.114};
        for (size_t i = static_cast<size_t>(y0) * static_cast<size_t>(view.Width);
             i < static_cast<size_t>(y1) * static_cast<size_t>(view.Width); ++i) {
          double sum = 0, weights = 0;
          for (int k = 0; k < 3; ++k)
            if (IsValid(view.P[k][i])) {
              sum += W[k] * view.P[k][i];
              weights += W[k];
            }
          // Dividing by the weights actually used keeps the grey level right when a channel is
          // missing: with red invalid, green 100 and blue 50 give 64.4 / 0.701, about 91.9.
          grey[i] = weights > 0 ? static_cast<float>(sum / weights) : NoData;
          top = std::max(top, grey[i]);
        }
      },
      [](float &a, float b) { a = std::max(a, b); });
  TJpegPlanes greyView;
  greyView.Width = view.Width;
  greyView.Height = view.Height;
  greyView.Planes = 1;
  greyView.P[0] = grey.data();
  greyView.White = std::max(greyMax, 255.0f);
  float *out[3] = {filtered.data(), nullptr, nullptr};
  if (!ReduceJpegArtifactsPlanes(greyView, out, quality, result, {source, result}))
    return false;

  std::array<Plane, 3> planes;
  // From quality 30 up the colour differences are kept in full and only the grey's correction is
  // added: a sample of 120 with grey 100 filtered to 97 becomes 117.
  if (quality >= 30) {
    for (int k = 0; k < 3; ++k) {
      planes[static_cast<size_t>(k)].resize(n);
      const float *s = view.P[k];
      float *d = planes[static_cast<size_t>(k)].data();
      ParallelRows(0, view.Height, [&](int y0, int y1) {
        for (size_t i = static_cast<size_t>(y0) * static_cast<size_t>(view.Width);
             i < static_cast<size_t>(y1) * static_cast<size_t>(view.Width); ++i)
          d[i] = IsValid(s[i]) && IsValid(grey[i]) ? s[i] + (filtered[i] - grey[i]) : s[i];
      });
    }
  } else {
    // The colour differences, smoothed by the colour-noise filter's thresholded Gaussian.
    // No threshold is known for this road; one above any difference the data can hold
    // lets every valid neighbour count, so it is a plain separable Gaussian.
    const TGaussThresholdKernel kernel = MakeGaussThresholdKernel(35.0 / (quality + 5));
    // The corners are inclusive, hence the - 1.
    const TImageRect whole{0, 0, view.Width - 1, view.Height - 1};
    for (int k = 0; k < 3; ++k) {
      std::vector<float> difference(n);
      const float *s = view.P[k];
      // A sample without a channel value or grey has no colour difference and goes in as NoData,
      // and the loop after the smoothing gives it its source value back.
      for (size_t i = 0; i < n; ++i)
        difference[i] = IsValid(s[i]) && IsValid(grey[i]) ? s[i] - grey[i] : NoData;
      planes[static_cast<size_t>(k)].resize(n);
      if (!GaussThresholdPlane(difference.data(), planes[static_cast<size_t>(k)].data(), view.Width, view.Height, whole,
                               kernel, std::numeric_limits<float>::max()))
        return false;
      float *d = planes[static_cast<size_t>(k)].data();
      // Filtered grey plus smoothed difference: grey 97 and a difference smoothed from 20 to 18
      // give 115.
      for (size_t i = 0; i < n; ++i)
        d[i] = IsValid(s[i]) && IsValid(grey[i]) && IsValid(d[i]) ? filtered[i] + d[i] : s[i];
    }
  }
  if (!UsableImage(result) || SlotImage[static_cast<size_t>(result)].Width != view.Width ||
      SlotImage[static_cast<size_t>(result)].Height != view.Height)
    return false;
  for (int k = 0; k < 3; ++k)
    SlotImage[static_cast<size_t>(result)].Planes[static_cast<size_t>(k + 1)] =
        std::move(planes[static_cast<size_t>(k)]);
  return true;
}

// ---- The command ----

bool JpegArtifactCommand(const std::string &caption, const std::function<void(bool)> &busyLock) {
  const int slot = ActiveSlot();
  if (slot <= 0)
    return false;
  const int estimate = EstimateJpegQuality(slot);
  std::string text = std::to_string(estimate);
  if (!InputBoxAnswer(GetLangText(1289, "JPEG Artefakte reduzieren"),
                      GetLangText(1545, "Qualität des JPEG: (1-100, die Vorgabe ist geschätzt)"), text))
    return false;
  // Text that is not a number becomes 0 and is then raised to 1, the strongest setting.
  const int quality = std::clamp(StrToIntDef(text, 0), 1, 100);
  // Has to come before the duplication, so that source and copy both hold RGB planes for the
  // filter.
  if (IsYuvImage(slot))
    YuvToRgb(slot);
  if (!DuplicateActiveImage())
    return false;
  // Copied to locals because the two globals are set back to -1 at the end.
  const int source = SourceSlot, result = ResultSlot;
  ShowImageWindow(result);
  if (busyLock)
    busyLock(true);
  // Releases the lock on every way out of the function, exceptions included. It holds only a
  // reference, so busyLock must outlive it, which a parameter of this function does.
  struct TUnlock {
    const std::function<void(bool)> &Lock;
    ~TUnlock() {
      if (Lock)
        Lock(false);
    }
  } unlock{busyLock};
  bool ok = false;
  if (SlotImage[static_cast<size_t>(source)].PlaneCount == 3)
    ok = ReduceColourJpegArtifacts(source, result, quality);
  else
    ok = ReduceJpegArtifacts(source, result, quality, result);
  if (ok && UsableImage(result)) {
    AddHistory(result, caption + " " + text, 0);
    ComputeHistogram(result, false, true);
    RefreshHistogramWindow();
    RedrawImage(result);
  }
  SourceSlot = -1;
  ResultSlot = -1;
  return ok;
}

} // namespace quenlith
